#include "busrover/table/message_rows.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "core/stream/byte_order.h"

namespace busrover {

const uint8_t* pack_message(const BusMessage& message, PackedMessage* out) {
    PackedMessage& m = *out;
    m = PackedMessage{};
    const auto kind = static_cast<MessageKind>(message.kind);
    m.timestamp = message.timestamp;
    m.identifier = message.identifier;
    m.kind = static_cast<uint8_t>(kind);
    m.data_length = static_cast<uint8_t>(message.data_length);  // the decoders keep its low 8 bits
    // The data length is the file's word; the message has no more bytes than
    // its variant holds.
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (kind == MessageKind::LinFrame) {
        const LinFrameTail& lin = message.lin;
        m.channel = lin.bus_channel;
        m.dlc = m.data_length;
        m.flags = lin.dir ? MessageFlag::Dir : 0;
        m.detail = lin.received_data_byte_count;
        data = lin.data;
        size = std::min<uint64_t>(message.data_length, kLinDataCapacity);
    } else if (kind == MessageKind::CanErrorFrame) {
        const CanErrorTail& error = message.error;
        m.channel = error.bus_channel;
        m.dlc = error.dlc;
        m.flags =
            static_cast<uint8_t>((error.ide ? MessageFlag::Ide : 0) | (error.dir ? MessageFlag::Dir : 0) |
                                 (error.edl ? MessageFlag::Edl : 0) | (error.esi ? MessageFlag::Esi : 0) |
                                 (error.brs ? MessageFlag::Brs : 0) | (error.ide_stored ? MessageFlag::IdeStored : 0));
        m.detail = static_cast<uint8_t>(error.error_type);  // 0 to 5
        // Without a data bytes channel the length names no bytes.
        data = message.data ? error.data : nullptr;
        size = std::min<uint64_t>(message.data_length, kCanDataCapacity);
    } else {
        const CanFrameTail& can = message.can;
        m.channel = can.bus_channel;
        m.dlc = can.dlc;
        m.flags = static_cast<uint8_t>((can.ide ? MessageFlag::Ide : 0) | (can.dir ? MessageFlag::Dir : 0) |
                                       (can.edl ? MessageFlag::Edl : 0) | (can.esi ? MessageFlag::Esi : 0) |
                                       (can.brs ? MessageFlag::Brs : 0));
        data = can.data;
        size = std::min<uint64_t>(message.data_length, kCanDataCapacity);
    }
    m.size = static_cast<uint8_t>(data ? size : 0);
    return data;
}

void MessageRows::push(const BusMessage& message) {
    // Packed in place: a copy of a row just written field by field would
    // wait on the processor's store forwarding.
    PackedMessage& row = rows.emplace_back();
    const uint8_t* bytes = pack_message(message, &row);
    if (row.size > sizeof row.inline_bytes) {
        row.pool_offset = pool.size();
        try {
            pool.insert(pool.end(), bytes, bytes + row.size);
        } catch (...) {
            rows.pop_back();
            throw;
        }
    } else if (row.size) {
        // The bytes lie in the message's own tail, which holds eight at
        // least: one load, the bytes past the size cleared.
        uint64_t word = load_le64(bytes);
        if (row.size < 8) word &= (uint64_t{1} << (8 * row.size)) - 1;
        store_le64(row.inline_bytes, word);
    }
}

void MessageRows::sort_by_time(std::size_t first) {
    const auto earlier = [](const PackedMessage& a, const PackedMessage& b) {
        return time_before(a.timestamp, b.timestamp);
    };
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(std::min(first, rows.size()));
    if (!std::is_sorted(begin, rows.end(), earlier)) std::stable_sort(begin, rows.end(), earlier);
}

bool gather_payloads(const MessageRows& rows, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets,
                     Status* status) {
    try {
        offsets->clear();
        offsets->reserve(rows.rows.size() + 1);
        uint64_t total = 0;
        offsets->push_back(0);
        for (const PackedMessage& row : rows.rows) offsets->push_back(total += row.size);
        bytes->resize(total);
        uint8_t* out = bytes->data();
        for (const PackedMessage& row : rows.rows) {
            if (row.size) std::memcpy(out, rows.bytes_of(row), row.size);
            out += row.size;
        }
        return true;
    } catch (const std::bad_alloc&) {
        bytes->clear();
        offsets->clear();
        return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    }
}

std::size_t announced_rows(MdfModel* model, MessageKind kind) {
    BlockList* groups = mdf_model_data_groups(model);
    const int64_t file_size = model ? stream_size(model->stream) : -1;
    if (!groups || file_size <= 0) return 0;
    const uint64_t limit = static_cast<uint64_t>(file_size) / 16;
    uint64_t rows = 0;
    for (const BlockRef& ref : *groups) {
        const DataGroupBlock* group = block_as<DataGroupBlock>(ref);
        if (!record_layouts_have_kind(group, kind)) continue;
        for (const BlockRef& cg_ref : group->channel_groups)
            if (const ChannelGroupBlock* cg = block_as<ChannelGroupBlock>(cg_ref); cg && !cg->variable_length)
                rows += std::min(cg->cycle_count, limit);
        if (rows >= limit) return static_cast<std::size_t>(limit);
    }
    return static_cast<std::size_t>(rows);
}

namespace {

// Merges neighbouring sorted runs pairwise until one is left; a merge keeps
// the earlier run's rows first on equal time stamps, so data-group order
// holds. starts holds each run's first row and, last, the end.
void merge_runs(std::vector<PackedMessage>& rows, std::vector<std::size_t> starts) {
    const auto earlier = [](const PackedMessage& a, const PackedMessage& b) {
        return time_before(a.timestamp, b.timestamp);
    };
    const auto at = [&rows](std::size_t i) { return rows.begin() + static_cast<std::ptrdiff_t>(i); };
    while (starts.size() > 2) {
        const std::size_t runs = starts.size() - 1;
        std::vector<std::size_t> merged;
        for (std::size_t g = 0; g < runs; g += 2) {
            merged.push_back(starts[g]);
            if (g + 1 < runs) std::inplace_merge(at(starts[g]), at(starts[g + 1]), at(starts[g + 2]), earlier);
        }
        merged.push_back(starts.back());
        starts.swap(merged);
    }
}

}  // namespace

bool collect_rows(MdfModel* model, MessageKind kind, MessageRows* out, Status* status) {
    out->clear();
    try {
        // Every group is sorted on its own (most are in time order already),
        // then the groups are merged.
        std::vector<std::size_t> starts;
        out->rows.reserve(announced_rows(model, kind));
        const auto wanted = static_cast<uint32_t>(kind);
        if (BlockList* groups = mdf_model_data_groups(model)) {
            for (const BlockRef& ref : *groups) {
                DataGroupBlock* group = block_as<DataGroupBlock>(ref);
                if (!record_layouts_have_kind(group, kind)) continue;
                starts.push_back(out->rows.size());
                const bool read = for_each_message(group, [&](uint32_t decoded, const BusMessage& m) {
                    // A remote frame is no row of the data frames.
                    if (decoded == wanted && !(kind == MessageKind::CanDataFrame && m.can.remote)) out->push(m);
                    return true;
                });
                if (!read) throw std::bad_alloc();  // no end of the data
                out->sort_by_time(starts.back());
            }
        }
        starts.push_back(out->rows.size());
        merge_runs(out->rows, std::move(starts));
        return true;
    } catch (const std::bad_alloc&) {
        out->clear();
        return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    }
}

}  // namespace busrover
