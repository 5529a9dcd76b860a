/*
 * Counts the records of each channel group in a data group by reading its data instead of trusting
 * stored counters. One channel group with one record layout is counted by dividing the section
 * length by the record stride; section_bytes finds that length. Otherwise a cursor passes every
 * layout and read_record walks to the end, and the cursor's per-group tallies are copied out.
 */
#include "core/table/record_counts.h"

#include <algorithm>
#include <new>

#include "core/bus/record_reader.h"
#include "core/mdf/blocks.h"
#include "core/mdf/records.h"

namespace busrover {

namespace {

// Bytes of the group's data section as a reader gets them; damaged
// compressed or listed blocks end it as they end reading.
uint64_t section_bytes(DataGroupBlock* group) {
    if (auto* data = block_as<DataBlock>(group->data)) {
        const int64_t end = stream_size(data->source);
        if (end < 0 || static_cast<uint64_t>(end) <= data->data_start) return 0;
        // The least of the declared section size, what the stream still holds past data_start, and
        // readable; a block claiming 4096 bytes in a stream ending 1000 bytes past data_start
        // gives 1000.
        return std::min({data_section_size(data), static_cast<uint64_t>(end) - data->data_start, data->readable});
    }
    StreamPtr section(records_section_open(group));
    if (!section) return 0;
    std::vector<uint8_t> buffer(65536);
    uint64_t total = 0;
    for (int64_t n; (n = stream_read(section.get(), buffer.data(), buffer.size())) > 0;)
        total += static_cast<uint64_t>(n);
    return total;
}

}  // namespace

bool count_records(DataGroupBlock* group, std::vector<uint64_t>* counts) {
    try {
        counts->assign(group->channel_groups.size(), 0);
        const RecordLayoutTable& table = group->record_layouts;
        // Oversized record ids or no data leave every count at zero and still return true.
        if (group->record_id_size > kMaxRecordIdSize || !group->data) return true;
        if (group->channel_groups.size() <= 1) {
            if (table.size() != 1) return true;
            const RecordLayout& layout = table.begin()->second;
            if (layout.record_size <= 0 || layout.index >= counts->size()) return true;
            // A record id of 1 byte and a record size of 8 give stride 9, so 100 bytes count 11
            // records and the last byte is dropped.
            const uint64_t stride = uint64_t{group->record_id_size} + static_cast<uint64_t>(layout.record_size);
            (*counts)[layout.index] = section_bytes(group) / stride;
            return true;
        }
        // Every record passed: the cursor counts them without copying any.
        CursorPtr cursor(cursor_create(group));
        if (!cursor) return false;
        for (const auto& [id, layout] : table)
            if (!cursor_set_use(cursor.get(), layout.index, RecordUse::Passed)) return false;
        while (read_record(group, cursor.get())) {}
        if (cursor_out_of_memory(cursor.get())) return false;
        for (std::size_t i = 0; i < counts->size() && i < cursor->record_counts.size(); ++i)
            (*counts)[i] = cursor->record_counts[i];
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace busrover
