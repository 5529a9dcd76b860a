#include "busrover/table/message_columns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace busrover {

namespace {

// What a column shows of a row.
enum class Field : uint8_t { TimeStamp, BusChannel, Identifier, Dlc, Detail, DataLength, Ide, Dir, Edl, Esi, Brs, DataBytes };

struct MessageColumn {
    ColumnSpec spec;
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
        stamp, bus, id, {{"IDE", ColumnType::Boolean}, Field::Ide}, {{"DLC", ColumnType::UInt8}, Field::Dlc},
        data_length, dir, {{"EDL", ColumnType::Boolean}, Field::Edl}, {{"ESI", ColumnType::Boolean}, Field::Esi},
        {{"BRS", ColumnType::Boolean}, Field::Brs}, data_bytes,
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
    for (const MessageColumn& c : fields_of(kind)) specs.push_back(c.spec);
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

// Fills rows [first, first + n) into a new batch; null when memory runs out.
std::shared_ptr<const ColumnarBatch> fill_batch(const MessageRows& rows, MessageKind kind, uint64_t start_ns,
                                                std::size_t first, std::size_t n) {
    std::shared_ptr<ColumnarBatch> batch = columnar_batch_create(specs_of(kind), static_cast<int64_t>(n));
    if (!batch) return nullptr;
    Targets t = targets_of(kind, *batch);
    const PackedMessage* row = rows.rows.data() + first;

    int64_t* stamps = t.stamp->values_as<int64_t>();
    for (std::size_t i = 0; i < n; ++i) {
        if (absolute_microseconds(start_ns, row[i].timestamp, &stamps[i])) continue;
        stamps[i] = 0;
        if (!t.stamp->validity && !columnar_allocate_validity(t.stamp, static_cast<int64_t>(n))) return nullptr;
        columnar_set_null(t.stamp, static_cast<int64_t>(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const PackedMessage& r = row[i];
        t.bus[i] = r.channel;
        if (t.id) t.id[i] = r.identifier;
        if (t.dlc) t.dlc[i] = r.dlc;
        if (t.detail) t.detail[i] = r.detail;
        if (t.data_length) t.data_length[i] = r.data_length;
    }
    for (int k = 0; k < 5; ++k) {
        uint8_t* bits = t.flag_bits[k];
        if (!bits) continue;
        // Eight rows to a byte; the bitmap came zeroed.
        for (std::size_t i = 0; i < n; ++i)
            bits[i >> 3] |= static_cast<uint8_t>(((row[i].flags >> k) & 1u) << (i & 7));
    }
    if (ColumnData* column = t.data_bytes) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += row[i].size;
        // Eight bytes of slack: a short payload is copied as one 8-byte word.
        if (!columnar_allocate_data(column, total + 8)) return nullptr;
        int32_t* offsets = column->values_as<int32_t>();
        uint8_t* out = column->data.get();
        int32_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const PackedMessage& r = row[i];
            offsets[i] = at;
            if (r.size <= sizeof r.inline_bytes)
                std::memcpy(out + at, r.inline_bytes, sizeof r.inline_bytes);
            else
                std::memcpy(out + at, rows.bytes_of(r), r.size);
            at += r.size;
        }
        offsets[n] = at;
    }
    return batch;
}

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

bool absolute_microseconds(uint64_t start_ns, double seconds, int64_t* out) {
    // Rounded to the nanosecond as a double: the product of a stamp and 1e9
    // lies within a few ulps of a whole nanosecond for any stamp a logger
    // writes, so rounding removes the error of the stored binary fraction.
    const double ns = std::nearbyint(seconds * 1e9);
    if (!(std::fabs(ns) < 9.3e21)) return false;  // beyond int64 microseconds anyway
    const __int128 total = static_cast<__int128>(start_ns) + static_cast<__int128>(ns);
    // Floor division: a time before the epoch belongs to the microsecond that begins before it.
    __int128 us = total / 1000;
    if (total % 1000 < 0) --us;
    if (us > INT64_MAX || us < INT64_MIN + 1) return false;  // INT64_MIN is numpy's NaT
    *out = static_cast<int64_t>(us);
    return true;
}

std::shared_ptr<ColumnarTable> message_table(const MessageRows& rows, MessageKind kind, uint64_t start_ns,
                                             std::size_t batch_rows, Status* status) {
    batch_rows = std::max<std::size_t>(batch_rows, 1);
    try {
        if (fields_of(kind).empty()) {
            status_fail(status, Cause::Invalid, "Message kind %u has no table", static_cast<unsigned>(kind));
            return nullptr;
        }
        auto table = std::make_shared<ColumnarTable>();
        table->columns = message_table_columns(kind);
        if (table->columns.empty()) throw std::bad_alloc();
        for (std::size_t first = 0; first < rows.rows.size(); first += batch_rows) {
            auto batch = fill_batch(rows, kind, start_ns, first, std::min(batch_rows, rows.rows.size() - first));
            if (!batch) throw std::bad_alloc();
            table->batches.push_back(std::move(batch));
        }
        return table;
    } catch (const std::bad_alloc&) {
        status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
        return nullptr;
    }
}

}  // namespace busrover
