/*
 * Builds a data group's table of record layouts, keyed by record id, from its channel groups, and
 * reads raw records with it. build_record_layouts must run before any read, because raw_read takes
 * each record's size from that table. Reads go through a ReadWindow over a stream from
 * records_section_open: read_raw_record opens one for a single record, while the iterator keeps
 * one and advances by each record's length.
 */
#include "core/mdf/records.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/mdf/blocks.h"
#include "core/stream/byte_order.h"

namespace busrover {

// ---- layouts -----------------------------------------------------------------------

bool build_record_layouts(DataGroupBlock* group) {
    if (!group) return false;
    RecordLayoutTable& table = group->record_layouts;
    try {
        table.clear();
        RecordLayout first;
        uint32_t index = 0;
        for (const BlockRef& ref : group->channel_groups) {
            auto* cg = block_as<ChannelGroupBlock>(ref);
            // index counts every entry of channel_groups, kept or skipped, so a layout's index is
            // its position in that list.
            const uint32_t at = index++;
            if (!cg) continue;
            RecordLayout layout;
            layout.record_id = cg->record_id;
            layout.channel_group = cg;
            layout.index = at;
            if (cg->variable_length) {
                // A record_size of -1 marks records that carry their own length; such a layout
                // gets no descriptions.
                layout.record_size = -1;
            } else {
                // With 8 data bytes and 1 invalidation byte, records are 9 bytes long, not
                // counting the record id.
                layout.record_size = int64_t{cg->data_bytes} + cg->invalidation_bytes;
                layout.descriptions = channel_group_descriptions(cg);
                if (!layout.descriptions) {
                    table.clear();
                    return false;
                }
                for (const ChannelDescription& d : *layout.descriptions)
                    if (d.variable_length_data) layout.has_variable_data = true;
            }
            if (table.empty()) first = layout;
            table.try_emplace(layout.record_id, layout);  // the first of an id stays
        }
        if (group->record_id_size == 0 && !table.empty()) {
            // Records without an id: one layout, keyed 0, the first group's.
            table.clear();
            first.record_id = 0;
            table.emplace(0, first);
        }
        return true;
    } catch (const std::bad_alloc&) {
        // A failure always leaves an empty table, never a partial one.
        table.clear();
        return false;
    }
}

Stream* records_section_open(DataGroupBlock* group) {
    Block* holder = group ? group->data.get() : nullptr;
    // A group whose data is a signal data block holds no records, so no stream is opened for it.
    return block_as<SignalDataBlock>(holder) ? nullptr : data_section_open(holder);
}

void records_section_advise(DataGroupBlock* group) {
    if (StreamPtr section{records_section_open(group)}) stream_advise(section.get(), 0, UINT64_MAX);
}

void signal_data_advise(DataGroupBlock* group) {
    if (!group) return;
    std::vector<Block*> advised;
    for (const auto& [id, layout] : group->record_layouts) {
        if (!layout.descriptions) continue;
        for (const ChannelDescription& d : *layout.descriptions) {
            Block* data = d.variable_length_data;
            // Records (a data block, a channel group of unsorted data) are no signal data.
            if (!data || block_as<DataBlock>(data) || !block_holds_data(data) ||
                std::find(advised.begin(), advised.end(), data) != advised.end())
                continue;
            if (StreamPtr section{data_section_open(data)}) stream_advise(section.get(), 0, UINT64_MAX);
            // The holder is recorded even when opening failed, so each holder is tried only once.
            advised.push_back(data);
        }
    }
}

// ---- the raw walk ------------------------------------------------------------------

namespace {

// The record at position, read through w (a window over the group's data).
int64_t raw_read(DataGroupBlock* group, ReadWindow& w, uint64_t position, RawRecord* out) {
    const unsigned id_size = group->record_id_size;
    // The id is read little-endian from id_size bytes; a size above kMaxRecordIdSize fails the
    // read.
    if (id_size > kMaxRecordIdSize) return -1;
    try {
        uint64_t id = 0;
        if (id_size) {
            const uint8_t* p = window_fetch(w, position, id_size);
            if (!p) return -1;
            id = load_le(p, id_size);
        }
        out->payload.clear();
        const auto it = group->record_layouts.find(id);
        if (it == group->record_layouts.end()) return -1;
        uint64_t count;
        uint64_t head = id_size;
        if (it->second.record_size < 0) {
            const uint8_t* p = window_fetch(w, position + id_size, 4);
            if (!p) return -1;
            count = load_le32(p);
            // The 4 length bytes begin the payload and are copied before window_copy, which may
            // refill the window and leave p dangling. With id_size 1 and length 10, the payload is
            // 14 bytes and 15 is returned.
            out->payload.assign(p, p + 4);
            head += 4;
        } else {
            count = static_cast<uint64_t>(it->second.record_size);
        }
        // Grows with the bytes that arrive, not with the length the file claims.
        const uint64_t start = out->payload.size();
        if (window_copy(w, position + head, count, out->payload, start) < count) return -1;
        // window_copy grows the payload but never shrinks it, so this trims bytes left over from a
        // longer earlier record.
        out->payload.resize(start + count);
        out->record_id = id;
        return static_cast<int64_t>(head + count);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

}  // namespace

int64_t read_raw_record(DataGroupBlock* group, uint64_t position, RawRecord* out) {
    if (!group || !out) return -1;
    // Each call opens its own section and window, so each record read this way costs an open.
    StreamPtr data(records_section_open(group));
    if (!data) return -1;
    ReadWindow window;
    window.stream = data.get();
    return raw_read(group, window, position, out);
}

RawRecordIterator* raw_record_iterator_create(MdfModel* model, DataGroupBlock* group) {
    if (!group) return nullptr;
    auto* it = new (std::nothrow) RawRecordIterator{};
    if (!it) return nullptr;
    it->model = model;
    it->data_group = group;
    // A section that cannot be opened still yields an iterator, whose next answers null.
    it->data.reset(records_section_open(group));
    it->window.stream = it->data.get();
    return it;
}

const RawRecord* raw_record_iterator_next(RawRecordIterator* iterator) {
    if (!iterator || !iterator->data) return nullptr;
    const int64_t n = raw_read(iterator->data_group, iterator->window, iterator->position, &iterator->current);
    // A failed read leaves the position where it was; a record of 0 bytes also ends the walk,
    // since it would never advance.
    if (n <= 0) return nullptr;
    iterator->position += static_cast<uint64_t>(n);
    return &iterator->current;
}

void raw_record_iterator_free(RawRecordIterator* iterator) { std::unique_ptr<RawRecordIterator> owned(iterator); }

}  // namespace busrover
