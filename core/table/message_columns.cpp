#include "busrover/table/message_columns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "busrover/table/message_merge.h"
#include "core/bus/bus_message.h"

namespace busrover {

namespace {

// What a column shows of a row.
enum class Field : uint8_t {
    TimeStamp,
    BusChannel,
    Identifier,
    Dlc,
    Detail,
    DataLength,
    Ide,
    Dir,
    Edl,
    Esi,
    Brs,
    DataBytes
};

struct MessageColumn {
    ColumnSpec column;
    Field field;
};

const std::vector<MessageColumn>& fields_of(MessageKind kind) {
    static const MessageColumn stamp = {{"TimeStamp", ColumnType::TimestampUsUtc}, Field::TimeStamp};
    static const MessageColumn bus = {{"BusChannel", ColumnType::UInt8}, Field::BusChannel};
    static const MessageColumn id = {{"ID", ColumnType::UInt32}, Field::Identifier};
    static const MessageColumn data_length = {{"DataLength", ColumnType::UInt8}, Field::DataLength};
    static const MessageColumn dir = {{"Dir", ColumnType::Boolean}, Field::Dir};
    static const MessageColumn data_bytes = {{"DataBytes", ColumnType::Binary}, Field::DataBytes};
    static const std::vector<MessageColumn> can = {
        stamp,
        bus,
        id,
        {{"IDE", ColumnType::Boolean}, Field::Ide},
        {{"DLC", ColumnType::UInt8}, Field::Dlc},
        data_length,
        dir,
        {{"EDL", ColumnType::Boolean}, Field::Edl},
        {{"ESI", ColumnType::Boolean}, Field::Esi},
        {{"BRS", ColumnType::Boolean}, Field::Brs},
        data_bytes,
    };
    static const std::vector<MessageColumn> error = {stamp, bus, {{"ErrorType", ColumnType::UInt8}, Field::Detail}};
    static const std::vector<MessageColumn> lin = {
        stamp, bus, id, {{"ReceivedDataBytesCount", ColumnType::UInt8}, Field::Detail}, data_length, dir, data_bytes,
    };
    static const std::vector<MessageColumn> none;
    switch (kind) {
        case MessageKind::CanDataFrame: return can;
        case MessageKind::CanErrorFrame: return error;
        case MessageKind::LinFrame: return lin;
        default: return none;
    }
}

std::vector<ColumnSpec> specs_of(MessageKind kind) {
    std::vector<ColumnSpec> specs;
    for (const MessageColumn& c : fields_of(kind)) specs.push_back(c.column);
    return specs;
}

// Where each field goes in the batch being filled; null for a field the
// kind's table does not show.
struct Targets {
    ColumnData* stamp = nullptr;
    uint8_t* bus = nullptr;
    uint32_t* id = nullptr;
    uint8_t* dlc = nullptr;
    uint8_t* detail = nullptr;
    uint8_t* data_length = nullptr;
    uint8_t* flag_bits[5] = {};  // Ide, Dir, Edl, Esi, Brs: MessageFlag bit k
    ColumnData* data_bytes = nullptr;
};

Targets targets_of(MessageKind kind, ColumnarBatch& batch) {
    Targets t;
    const std::vector<MessageColumn>& fields = fields_of(kind);
    for (std::size_t c = 0; c < fields.size(); ++c) {
        ColumnData& column = batch.columns[c];
        switch (fields[c].field) {
            case Field::TimeStamp: t.stamp = &column; break;
            case Field::BusChannel: t.bus = column.values_as<uint8_t>(); break;
            case Field::Identifier: t.id = column.values_as<uint32_t>(); break;
            case Field::Dlc: t.dlc = column.values_as<uint8_t>(); break;
            case Field::Detail: t.detail = column.values_as<uint8_t>(); break;
            case Field::DataLength: t.data_length = column.values_as<uint8_t>(); break;
            case Field::Ide: t.flag_bits[0] = column.values.get(); break;
            case Field::Dir: t.flag_bits[1] = column.values.get(); break;
            case Field::Edl: t.flag_bits[2] = column.values.get(); break;
            case Field::Esi: t.flag_bits[3] = column.values.get(); break;
            case Field::Brs: t.flag_bits[4] = column.values.get(); break;
            case Field::DataBytes: t.data_bytes = &column; break;
        }
    }
    return t;
}

static_assert(MessageFlag::Ide == 1 && MessageFlag::Dir == 2 && MessageFlag::Edl == 4 && MessageFlag::Esi == 8 &&
                  MessageFlag::Brs == 16,
              "flag_bits[k] is MessageFlag bit k");

// The payloads of a batch end before int32 offsets do; the slack lets a
// short payload be copied as one 8-byte word.
constexpr std::size_t kPayloadSlack = 8;
constexpr std::size_t kMostPayload = static_cast<std::size_t>(INT32_MAX) - kPayloadSlack;
// Rows decoded straight from records at a time: their flags wait on the
// stack for the bitmaps.
constexpr std::size_t kFixedRun = 4096;
// Rows a batch is first made for when the file announces none.
constexpr std::size_t kFirstCapacity = 65536;

// Fills the batches of a kind's table from runs of rows given in order, so
// that the rows need not be held all at once. A batch is made for the rows
// the caller expects (the file's word, within the batch size), grows when
// more come and is cut to its rows when it ends; the caller takes each
// batch once it is full, and the last one at the end.
class TableBuilder {
public:
    TableBuilder(MessageKind kind, uint64_t start_ns, std::size_t batch_rows, std::size_t expected_rows)
        : kind_(kind),
          start_ns_(start_ns),
          batch_rows_(std::max<std::size_t>(batch_rows, 1)),
          expected_(expected_rows),
          columns_(message_table_columns(kind)) {}

    // Appends rows from first on, in order, until they end or the batch is
    // full. Returns how many it took, or -1 when memory runs out.
    int64_t add(const MessageRows& rows, std::size_t first) {
        const PackedMessage* row = rows.rows.data() + first;
        const std::size_t left = rows.rows.size() - first;
        std::size_t taken = 0;
        while (taken < left && !full()) {
            if (!batch_ && !open()) return -1;
            if (rows_ == capacity_ && !grow()) return -1;
            // As many rows as the batch takes, and whose payloads int32 offsets reach.
            const std::size_t n = std::min(left - taken, capacity_ - rows_);
            std::size_t bytes = 0, fits = 0;
            for (; fits < n && bytes + row[fits].size <= kMostPayload - data_used_; ++fits) bytes += row[fits].size;
            if (fits == 0) {
                payload_full_ = true;  // a row holds at most 64 bytes, so the batch has rows
                break;
            }
            if (!fill(rows, row, fits, bytes)) return -1;
            row += fits;
            taken += fits;
        }
        return static_cast<int64_t>(taken);
    }

    // Appends rows of a run of fixed CAN data frame records
    // (message_merge_fixed_can_run), decoded straight into the columns:
    // what the merge's messages would give, without a message or a packed
    // row for each. As many as the batch takes, at most kFixedRun; the run
    // is left with those that remain. Returns how many it took, or -1 when
    // memory runs out.
    int64_t add_fixed_can(FixedCanRun* run) {
        if (full()) return 0;
        if (!batch_ && !open()) return -1;
        if (rows_ == capacity_ && !grow()) return -1;
        const std::size_t n = std::min({static_cast<std::size_t>(run->count), capacity_ - rows_, kFixedRun});
        // Room for their payloads at their longest, as far as int32 offsets reach.
        if (!reserve_data(n * kCanDataCapacity)) return -1;
        const int64_t taken = fill_fixed_can(*run, n);
        if (taken > 0) {
            run->first += static_cast<std::size_t>(taken) * run->stride;
            run->count -= static_cast<uint64_t>(taken);
        }
        return taken;
    }

    // True when the open batch takes no more rows.
    bool full() const { return batch_ && (rows_ == batch_rows_ || payload_full_); }

    // True when a row came with a time stamp before its predecessor's, or
    // NaN, since the start.
    bool went_back() const { return went_back_; }

    // Drops every row taken: the builder starts again as it was made.
    void restart() {
        batch_.reset();
        targets_ = Targets{};
        done_ = rows_ = capacity_ = data_used_ = data_capacity_ = 0;
        payload_full_ = went_back_ = false;
        last_time_ = -std::numeric_limits<double>::infinity();
    }

    // Ends the open batch and hands it over in *out; null when none is open.
    // False when memory runs out.
    bool take(std::shared_ptr<ColumnarBatch>* out) {
        out->reset();
        if (!batch_) return true;
        if (!close()) return false;
        *out = std::move(batch_);
        batch_.reset();
        return true;
    }

private:
    // The rows the next batch is made for.
    std::size_t first_capacity() const {
        const std::size_t expected = expected_ > done_ ? expected_ - done_ : kFirstCapacity;
        return std::min(batch_rows_, std::max<std::size_t>(expected, 1024));
    }

    bool open() {
        capacity_ = first_capacity();
        batch_ = columnar_batch_create(columns_, static_cast<int64_t>(capacity_));
        rows_ = data_used_ = data_capacity_ = 0;
        payload_full_ = false;
        targets_ = batch_ ? targets_of(kind_, *batch_) : Targets{};
        return static_cast<bool>(batch_);
    }

    bool resize(std::size_t capacity) {
        if (!columnar_batch_resize(batch_.get(), static_cast<int64_t>(rows_), static_cast<int64_t>(capacity)))
            return false;
        capacity_ = capacity;
        targets_ = targets_of(kind_, *batch_);
        return true;
    }

    bool grow() { return resize(std::min(batch_rows_, capacity_ * 2)); }

    // Makes room for bytes more payload bytes, keeping those written.
    bool reserve_data(std::size_t bytes) {
        ColumnData* column = targets_.data_bytes;
        const std::size_t needed = data_used_ + bytes + kPayloadSlack;
        if (needed <= data_capacity_) return true;
        const std::size_t capacity = std::min(std::max(needed, data_capacity_ * 2), kMostPayload + kPayloadSlack);
        AlignedBytes grown = aligned_bytes(capacity, false);
        if (!grown) return false;
        if (data_used_) std::memcpy(grown.get(), column->data.get(), data_used_);
        column->data = std::move(grown);
        data_capacity_ = capacity;
        return true;
    }

    // Marks the time stamp of row i missing. False when memory runs out.
    bool set_null_stamp(std::size_t i) {
        ColumnData* stamp = targets_.stamp;
        stamp->values_as<int64_t>()[i] = 0;
        if (!stamp->validity && !columnar_allocate_validity(stamp, static_cast<int64_t>(capacity_))) return false;
        columnar_set_null(stamp, static_cast<int64_t>(i));
        return true;
    }

    // Fills n rows (with bytes payload bytes) after those of the batch.
    bool fill(const MessageRows& rows, const PackedMessage* row, std::size_t n, std::size_t bytes) {
        Targets& t = targets_;
        const std::size_t at = rows_;
        int64_t* stamps = t.stamp->values_as<int64_t>() + at;
        double last = last_time_;
        bool back = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double time = row[i].timestamp;
            back |= !(time >= last);
            last = time;
            if (!absolute_microseconds(start_ns_, time, &stamps[i]) && !set_null_stamp(at + i)) return false;
        }
        last_time_ = last;
        went_back_ |= back;
        for (std::size_t i = 0; i < n; ++i) {
            const PackedMessage& r = row[i];
            t.bus[at + i] = r.channel;
            if (t.id) t.id[at + i] = r.identifier;
            if (t.dlc) t.dlc[at + i] = r.dlc;
            if (t.detail) t.detail[at + i] = r.detail;
            if (t.data_length) t.data_length[at + i] = r.data_length;
        }
        fill_flags(&row->flags, sizeof *row, at, n);
        if (ColumnData* column = t.data_bytes) {
            if (!reserve_data(bytes)) return false;
            int32_t* offsets = column->values_as<int32_t>() + at;
            uint8_t* out = column->data.get();
            std::size_t used = data_used_;
            for (std::size_t i = 0; i < n; ++i) {
                const PackedMessage& r = row[i];
                offsets[i] = static_cast<int32_t>(used);
                if (r.size <= sizeof r.inline_bytes) std::memcpy(out + used, r.inline_bytes, sizeof r.inline_bytes);
                else std::memcpy(out + used, rows.bytes_of(r), r.size);
                used += r.size;
            }
            offsets[n] = static_cast<int32_t>(used);
            data_used_ = used;
        }
        rows_ += n;
        done_ += n;
        return true;
    }

    // Fills the rows of the first n records of a run of fixed CAN data frame
    // records after those of the batch, as decode_can_data_frame and
    // pack_message make them: the payload is the data length's first bytes
    // (at most 64) of the record's data bytes, zeros past them. The batch
    // has room for the rows, and for their payloads as far as int32 offsets
    // reach: it ends before a payload beyond. Returns how many rows it
    // filled, or -1 when memory runs out.
    int64_t fill_fixed_can(const FixedCanRun& run, std::size_t n) {
        // Everything the loop reads, in locals: its byte stores could
        // otherwise alias the plan and the targets, which would then be
        // loaded again for every field of every record.
        const FixedCanFrame f = *run.frame;
        const uint64_t start_ns = start_ns_;
        const std::size_t at = rows_;
        int64_t* const stamps = targets_.stamp->values_as<int64_t>() + at;
        uint32_t* const ids = targets_.id + at;
        uint8_t* const buses = targets_.bus + at;
        uint8_t* const dlcs = targets_.dlc + at;
        uint8_t* const lengths = targets_.data_length + at;
        int32_t* const offsets = targets_.data_bytes->values_as<int32_t>() + at;
        uint8_t* const out = targets_.data_bytes->data.get();
        const std::size_t data_size =
            std::min<std::size_t>(f.data == FrameStep::Bytes::Record ? f.data_size : 0, kCanDataCapacity);
        // Payloads of up to eight bytes go as one word when the record holds that many.
        const bool word_copies = data_size >= 8;
        std::size_t used = data_used_;
        uint8_t flags[kFixedRun];
        double last = last_time_;
        bool back = false;
        const uint8_t* record = run.first;
        std::size_t i = 0;
        for (; i < n; ++i, record += run.stride) {
            const double time = fixed_can_time(record, f);
            const uint8_t length = fixed_can_low8(record, f.data_length);
            const std::size_t size = std::min<std::size_t>(length, kCanDataCapacity);
            if (size > kMostPayload - used) {
                payload_full_ = true;
                break;
            }
            back |= !(time >= last);
            last = time;
            if (!absolute_microseconds(start_ns, time, stamps + i) && !set_null_stamp(at + i)) return -1;
            ids[i] = static_cast<uint32_t>(fixed_can_bits(record, f.id));
            buses[i] = fixed_can_low8(record, f.bus_channel);
            dlcs[i] = fixed_can_low8(record, f.dlc);
            lengths[i] = length;
            flags[i] = static_cast<uint8_t>((fixed_can_bits(record, f.ide) != 0 ? MessageFlag::Ide : 0) |
                                            (fixed_can_bits(record, f.dir) != 0 ? MessageFlag::Dir : 0) |
                                            (fixed_can_bits(record, f.edl) != 0 ? MessageFlag::Edl : 0) |
                                            (fixed_can_bits(record, f.esi) != 0 ? MessageFlag::Esi : 0) |
                                            (fixed_can_bits(record, f.brs) != 0 ? MessageFlag::Brs : 0));
            offsets[i] = static_cast<int32_t>(used);
            const uint8_t* bytes = record + f.data_offset;
            if (size <= 8 && word_copies) {
                std::memcpy(out + used, bytes, 8);  // the slack past the payloads takes the rest
            } else {
                const std::size_t held = std::min(size, data_size);
                if (held) std::memcpy(out + used, bytes, held);
                std::memset(out + used + held, 0, size - held);
            }
            used += size;
        }
        offsets[i] = static_cast<int32_t>(used);
        data_used_ = used;
        last_time_ = last;
        went_back_ |= back;
        fill_flags(flags, 1, at, i);
        rows_ += i;
        done_ += i;
        return static_cast<int64_t>(i);
    }

    // Sets the flag bits of n rows from row at on, the MessageFlag bits of
    // row i at flags[i * stride]: eight rows to a byte of each bitmap
    // (which came zeroed).
    void fill_flags(const uint8_t* flags, std::size_t stride, std::size_t at, std::size_t n) {
        const auto one_by_one = [this, flags, stride, at](std::size_t from, std::size_t to) {
            for (int k = 0; k < 5; ++k)
                if (uint8_t* bits = targets_.flag_bits[k])
                    for (std::size_t i = from; i < to; ++i)
                        bits[(at + i) >> 3] |= static_cast<uint8_t>(((flags[i * stride] >> k) & 1u) << ((at + i) & 7));
        };
        std::size_t i = std::min(n, (8 - at % 8) % 8);
        one_by_one(0, i);
        // Whole bytes: the flags of eight rows side by side in a word, and
        // bit k of each of its bytes gathered into one byte by a multiply
        // (each byte's bit lands on its own bit of the top byte).
        for (; i + 8 <= n; i += 8) {
            uint64_t word = 0;
            for (std::size_t j = 0; j < 8; ++j) word |= uint64_t{flags[(i + j) * stride]} << (8 * j);
            for (int k = 0; k < 5; ++k)
                if (uint8_t* bits = targets_.flag_bits[k])
                    bits[(at + i) >> 3] =
                        static_cast<uint8_t>((((word >> k) & 0x0101010101010101) * 0x0102040810204080) >> 56);
        }
        one_by_one(i, n);
    }

    // Ends the batch: its buffers are cut to its rows where the expected
    // rows were too many by more than a little.
    bool close() {
        if (capacity_ - rows_ > rows_ / 8 + 1024 && !resize(rows_)) return false;
        if (ColumnData* column = targets_.data_bytes) {
            if (data_capacity_ - data_used_ > data_used_ / 8 + 4096) {
                AlignedBytes exact = aligned_bytes(data_used_ + kPayloadSlack, false);
                if (!exact) return false;
                std::memcpy(exact.get(), column->data.get(), data_used_);
                column->data = std::move(exact);
            }
        }
        batch_->rows = static_cast<int64_t>(rows_);
        return true;
    }

    MessageKind kind_;
    uint64_t start_ns_;
    std::size_t batch_rows_;
    std::size_t expected_;
    const std::vector<ColumnSpec>& columns_;
    std::size_t done_ = 0;  // rows in batches handed over and the open one
    std::shared_ptr<ColumnarBatch> batch_;
    Targets targets_;
    std::size_t rows_ = 0, capacity_ = 0;
    std::size_t data_used_ = 0, data_capacity_ = 0;
    bool payload_full_ = false;
    double last_time_ = -std::numeric_limits<double>::infinity();
    bool went_back_ = false;
};

}  // namespace

const std::vector<ColumnSpec>& message_table_columns(MessageKind kind) {
    static const std::vector<ColumnSpec> none;
    try {
        // A list that could not be made is made again at the next call.
        static const std::vector<ColumnSpec> can = specs_of(MessageKind::CanDataFrame);
        static const std::vector<ColumnSpec> error = specs_of(MessageKind::CanErrorFrame);
        static const std::vector<ColumnSpec> lin = specs_of(MessageKind::LinFrame);
        switch (kind) {
            case MessageKind::CanDataFrame: return can;
            case MessageKind::CanErrorFrame: return error;
            case MessageKind::LinFrame: return lin;
            default: return none;
        }
    } catch (const std::bad_alloc&) {
        return none;
    }
}

bool microseconds_beyond_int64_ns(uint64_t start_ns, double ns, int64_t* out) {
    if (!(std::fabs(ns) < 9.3e21)) return false;  // beyond int64 microseconds anyway
    const __int128 total = static_cast<__int128>(start_ns) + static_cast<__int128>(ns);
    // Floor division: a time before the epoch belongs to the microsecond that begins before it.
    __int128 us = total / 1000;
    if (total % 1000 < 0) --us;
    if (us > INT64_MAX || us < INT64_MIN + 1) return false;  // INT64_MIN is numpy's NaT
    *out = static_cast<int64_t>(us);
    return true;
}

namespace {

// False when kind has no table (Invalid) or its columns could not be made (OutOfMemory).
bool has_table(MessageKind kind, Status* status) {
    if (fields_of(kind).empty())
        return status_fail(status, Cause::Invalid, "Message kind %u has no table", static_cast<unsigned>(kind));
    if (message_table_columns(kind).empty())
        return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    return true;
}

// Rows the merge hands over at a time: few enough to stay in the
// processor's cache between the merge writing them and the builder
// reading them.
constexpr std::size_t kRun = 8192;

}  // namespace

std::shared_ptr<ColumnarTable> message_table(const MessageRows& rows, MessageKind kind, uint64_t start_ns,
                                             std::size_t batch_rows, Status* status) {
    try {
        if (!has_table(kind, status)) return nullptr;
        auto table = std::make_shared<ColumnarTable>();
        table->columns = message_table_columns(kind);
        TableBuilder builder(kind, start_ns, batch_rows, rows.rows.size());
        std::size_t first = 0;
        do {
            const int64_t n = builder.add(rows, first);
            if (n < 0) throw std::bad_alloc();
            first += static_cast<std::size_t>(n);
            std::shared_ptr<ColumnarBatch> batch;
            if ((builder.full() || first == rows.rows.size()) && !builder.take(&batch)) throw std::bad_alloc();
            if (batch) table->batches.push_back(std::move(batch));
        } while (first < rows.rows.size());
        return table;
    } catch (const std::bad_alloc&) {}
    status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    return nullptr;
}

struct MessageBatches {
    MessageBatches(MdfModel* model, KindSet kinds, MessageMergePtr merge, TableBuilder builder)
        : model(model), kinds(kinds), merge(std::move(merge)), builder(std::move(builder)) {}

    MdfModel* model;
    KindSet kinds;
    MessageMergePtr merge;
    TableBuilder builder;
    MessageRows run;        // the merge's last run of rows
    std::size_t taken = 0;  // of them, in batches already
    bool merged = false;    // the merge has handed over its last rows
    bool started = false;   // the merge has handed over rows
    FixedCanRun fixed;      // records the merge handed over, not in batches yet
};

MessageBatches* message_batches_create(MdfModel* model, MessageKind kind, uint64_t start_ns, std::size_t batch_rows,
                                       Status* status) {
    try {
        if (!has_table(kind, status)) return nullptr;
        KindSet kinds;
        kinds.add(kind);
        // A group whose rows all fit the first batch has its order checked
        // as the batch is filled, not by a pass of its own over the file.
        const std::size_t one_batch = std::min(std::max<std::size_t>(batch_rows, 1), kMostPayload / kCanDataCapacity);
        MessageMergePtr merge(message_merge_create(model, kinds, status, one_batch));
        if (!merge) return nullptr;
        auto batches = std::make_unique<MessageBatches>(
            model, kinds, std::move(merge), TableBuilder(kind, start_ns, batch_rows, announced_rows(model, kind)));
        batches->run.rows.reserve(kRun);
        return batches.release();
    } catch (const std::bad_alloc&) {}
    status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    return nullptr;
}

bool message_batches_next(MessageBatches* batches, std::shared_ptr<ColumnarBatch>* out, Status* status) {
    MessageBatches& b = *batches;
    try {
        for (;;) {
            if (b.builder.full() || (b.merged && b.taken == b.run.rows.size() && b.fixed.count == 0)) {
                if (!message_merge_order_unchecked(b.merge.get()) || !b.builder.went_back()) break;
                // The group goes back in time: its rows are dropped, and it is read again, sorted.
                b.builder.restart();
                b.merge.reset(message_merge_create(b.model, b.kinds, status));
                if (!b.merge) return false;
                b.run.clear();
                b.taken = 0;
                b.merged = b.started = false;
                b.fixed = FixedCanRun{};
            }
            if (b.taken == b.run.rows.size()) {
                if (b.fixed.count > 0 || (b.kinds.has(static_cast<uint32_t>(MessageKind::CanDataFrame)) &&
                                          message_merge_fixed_can_run(b.merge.get(), &b.fixed))) {
                    if (b.builder.add_fixed_can(&b.fixed) < 0) throw std::bad_alloc();
                    continue;
                }
                b.run.clear();
                b.taken = 0;
                // One message first: after it the merge may hand over records.
                const std::size_t count = b.started ? kRun : 1;
                b.started = true;
                const int64_t n = message_merge_next(b.merge.get(), &b.run, count, status);
                if (n < 0) return false;
                b.merged = static_cast<std::size_t>(n) < count;
                continue;
            }
            const int64_t n = b.builder.add(b.run, b.taken);
            if (n < 0) throw std::bad_alloc();
            b.taken += static_cast<std::size_t>(n);
        }
        if (b.builder.take(out)) return true;
    } catch (const std::bad_alloc&) {}
    return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
}

void message_batches_free(MessageBatches* batches) { delete batches; }

std::shared_ptr<ColumnarTable> read_message_table(MdfModel* model, MessageKind kind, uint64_t start_ns,
                                                  std::size_t batch_rows, Status* status) {
    MessageBatchesPtr batches(message_batches_create(model, kind, start_ns, batch_rows, status));
    if (!batches) return nullptr;
    try {
        auto table = std::make_shared<ColumnarTable>();
        table->columns = message_table_columns(kind);
        for (;;) {
            std::shared_ptr<ColumnarBatch> batch;
            if (!message_batches_next(batches.get(), &batch, status)) return nullptr;
            if (!batch) return table;
            table->batches.push_back(std::move(batch));
        }
    } catch (const std::bad_alloc&) {}
    status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    return nullptr;
}

bool message_table_size(MdfModel* model, MessageKind kind, std::size_t batch_rows, int64_t* rows, int64_t* batches,
                        Status* status) {
    *rows = *batches = 0;
    try {
        if (!has_table(kind, status)) return false;
        batch_rows = std::max<std::size_t>(batch_rows, 1);
        KindSet kinds;
        kinds.add(kind);
        MessageMergePtr merge(message_merge_create(model, kinds, status));
        if (!merge) return false;
        MessageRows run;
        std::size_t in_batch = 0, bytes = 0;  // of the last batch
        for (;;) {
            run.clear();
            const int64_t n = message_merge_next(merge.get(), &run, kRun, status);
            if (n < 0) return false;
            // Where the builder ends a batch: at batch_rows rows, or before a
            // payload that int32 offsets would not reach.
            for (const PackedMessage& row : run.rows) {
                if (in_batch == 0 || in_batch == batch_rows || bytes + row.size > kMostPayload) {
                    ++*batches;
                    in_batch = bytes = 0;
                }
                ++in_batch;
                bytes += row.size;
            }
            *rows += n;
            if (static_cast<std::size_t>(n) < kRun) return true;
        }
    } catch (const std::bad_alloc&) {}
    return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
}

}  // namespace busrover
