#include "busrover/table/time_range.h"

#include <new>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"

namespace busrover {

namespace {

// The first and last record of a group whose records all have one size.
// False when the group is not of that shape or an end record is not of the
// kind: the caller then reads it through.
bool bound_by_ends(DataGroupBlock* group, MessageKind kind, TimeRange& range) {
    const RecordLayoutTable& table = group->record_layouts;
    if (group->channel_groups.size() != 1 || table.size() != 1) return false;
    const RecordLayout& layout = table.begin()->second;
    if (layout.record_size <= 0) return false;
    if (!group->data) return true;  // no data: no records
    // Compressed or listed data has no place to jump to.
    auto* data = block_as<DataBlock>(group->data);
    if (!data) return false;
    CursorPtr cursor(cursor_create(group));
    if (!cursor) throw std::bad_alloc();
    if (layout.index >= cursor->bus.size() || cursor->bus[layout.index].message_kind != kind) return false;
    const uint64_t stride = uint64_t{group->record_id_size} + static_cast<uint64_t>(layout.record_size);
    const uint64_t count = data_section_size(data) / stride;
    if (count == 0) return true;
    TimeRange ends;
    for (const uint64_t position : {uint64_t{0}, (count - 1) * stride}) {
        cursor_seek(cursor.get(), position);
        const RecordView* view = read_record(group, cursor.get());
        if (cursor_out_of_memory(cursor.get())) throw std::bad_alloc();
        if (!view) return false;
        const FrameDecoder decoder = cursor->decoder ? cursor->decoder : default_frame_decoder;
        if (decoder(view, &cursor->message) != static_cast<uint32_t>(kind)) return false;
        // An end that bounds nothing (NaN) says nothing about the others.
        TimeRange end;
        end.add(cursor->message.timestamp);
        if (end.empty()) return false;
        ends.add(end);
    }
    range.add(ends);
    return true;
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

bool first_record_time(MdfModel* model, double* first, bool* found, Status* status) {
    constexpr double kNone = std::numeric_limits<double>::max();
    double earliest = kNone;
    if (BlockList* groups = mdf_model_data_groups(model)) {
        for (const BlockRef& ref : *groups) {
            const bool read = for_each_message(block_as<DataGroupBlock>(ref), [&](uint32_t, const BusMessage& m) {
                // What the decoder left, decoded or not: an undecoded
                // record leaves what a fresh cursor's message holds.
                if (m.timestamp < earliest) earliest = m.timestamp;
                return false;  // the first record only
            });
            if (!read) return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
        }
    }
    *found = earliest != kNone;
    *first = *found ? earliest : 0;
    return true;
}

}  // namespace busrover
