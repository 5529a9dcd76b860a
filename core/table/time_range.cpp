#include "busrover/table/time_range.h"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"

namespace busrover {

namespace {

// Moves the cursor to the last record of a group of one channel group whose
// records all have one size in a plain data block; *empty when it has none.
// False when the group is not of that shape: compressed or listed data has
// no place to jump to.
bool seek_last_record(DataGroupBlock* group, RecordCursor* cursor, bool* empty) {
    const RecordLayoutTable& table = group->record_layouts;
    *empty = true;
    if (group->channel_groups.size() != 1 || table.size() != 1) return false;
    const RecordLayout& layout = table.begin()->second;
    if (layout.record_size <= 0) return false;
    if (!group->data) return true;  // no data: no records
    auto* data = block_as<DataBlock>(group->data);
    if (!data) return false;
    const uint64_t stride = uint64_t{group->record_id_size} + static_cast<uint64_t>(layout.record_size);
    const uint64_t count = data_section_size(data) / stride;
    *empty = count == 0;
    if (count) cursor_seek(cursor, (count - 1) * stride);
    return true;
}

// Decodes the record at the cursor into its message; *kind is the decoder's
// result. False at the end of the data.
bool decode_next(DataGroupBlock* group, RecordCursor* cursor, uint32_t* kind) {
    const RecordView* view = read_record(group, cursor);
    if (cursor_out_of_memory(cursor)) throw std::bad_alloc();
    if (!view) return false;
    const FrameDecoder decoder = cursor->decoder ? cursor->decoder : default_frame_decoder;
    *kind = decoder(view, &cursor->message);
    return true;
}

// The first and last record of a group whose records all have one size.
// False when the group is not of that shape or an end record is not of the
// kind: the caller then reads it through.
bool bound_by_ends(DataGroupBlock* group, MessageKind kind, TimeRange& range) {
    CursorPtr cursor(cursor_create(group));
    if (!cursor) throw std::bad_alloc();
    bool empty;
    if (!seek_last_record(group, cursor.get(), &empty)) return false;
    if (empty) return true;
    const uint64_t last = cursor->position;
    const uint32_t index = group->record_layouts.begin()->second.index;
    if (index >= cursor->bus.size() || cursor->bus[index].message_kind != kind) return false;
    TimeRange ends;
    for (const uint64_t position : {uint64_t{0}, last}) {
        cursor_seek(cursor.get(), position);
        uint32_t decoded;
        if (!decode_next(group, cursor.get(), &decoded) || decoded != static_cast<uint32_t>(kind)) return false;
        // An end that bounds nothing (NaN) says nothing about the others.
        TimeRange end;
        end.add(cursor->message.timestamp);
        if (end.empty()) return false;
        ends.add(end);
    }
    range.add(ends);
    return true;
}

bool is_bus_message(uint32_t kind) { return kind >= 1 && kind <= 4; }

bool has_bus_messages(const DataGroupBlock* group) {
    std::vector<BusLayout> bus;
    if (!bus_layouts(group, &bus)) throw std::bad_alloc();
    for (const BusLayout& b : bus)
        if (is_bus_message(static_cast<uint32_t>(b.message_kind))) return true;
    return false;
}

}  // namespace

bool kind_time_range(MdfModel* model, MessageKind kind, TimeRange* out, Status* status) {
    *out = TimeRange{};
    try {
        BlockList* groups = mdf_model_data_groups(model);
        if (!groups) return true;
        const auto wanted = static_cast<uint32_t>(kind);
        for (const BlockRef& ref : *groups) {
            auto* group = block_as<DataGroupBlock>(ref);
            if (!group || !record_layouts_have_kind(group, kind) || bound_by_ends(group, kind, *out)) continue;
            const bool read = for_each_message(group, [&](uint32_t decoded, const BusMessage& m) {
                if (decoded == wanted) out->add(m.timestamp);
                return true;
            });
            if (!read) throw std::bad_alloc();
        }
        return true;
    } catch (const std::bad_alloc&) {
        return status_fail(status, Cause::OutOfMemory, "Out of memory while reading records");
    }
}

bool first_message_time(MdfModel* model, double* first, bool* found, Status* status) {
    double earliest = std::numeric_limits<double>::infinity();
    *found = false;
    const auto take = [&](double t) {
        earliest = std::min(earliest, t);
        *found = true;
    };
    try {
        static const BlockList kNone;
        const BlockList* groups = mdf_model_data_groups(model);
        for (const BlockRef& ref : groups ? *groups : kNone) {
            auto* group = block_as<DataGroupBlock>(ref);
            if (!group || !has_bus_messages(group)) continue;
            if (group->record_layouts.size() == 1) {
                // The first message whose time is a number, then the last
                // record where it is at hand.
                CursorPtr cursor(cursor_create(group));
                if (!cursor) throw std::bad_alloc();
                uint32_t kind = 0;
                bool more;
                while ((more = decode_next(group, cursor.get(), &kind)))
                    if (is_bus_message(kind) && !std::isnan(cursor->message.timestamp)) break;
                if (!more) continue;  // none
                const double head = cursor->message.timestamp;
                take(head);
                bool empty;
                if (!seek_last_record(group, cursor.get(), &empty) || empty) continue;
                if (!decode_next(group, cursor.get(), &kind) || !is_bus_message(kind) ||
                    !(cursor->message.timestamp < head))
                    continue;
            }
            // Read through: a clock that stepped back, or channel groups interleaved.
            const bool read = for_each_message(group, [&](uint32_t kind, const BusMessage& m) {
                if (is_bus_message(kind) && !std::isnan(m.timestamp)) take(m.timestamp);
                return true;
            });
            if (!read) throw std::bad_alloc();
        }
    } catch (const std::bad_alloc&) {
        return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    }
    *first = *found ? earliest : 0;
    return true;
}

}  // namespace busrover
