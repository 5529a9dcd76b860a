#include "core/bus/record_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/mdf/blocks.h"

namespace busrover {

namespace {

// Bytes the cursor reads ahead from the data section at a time.
constexpr uint64_t kWindowSize = 64 * 1024;

uint64_t load_le(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

uint32_t load_u32(const uint8_t* p) { return static_cast<uint32_t>(load_le(p, 4)); }

void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes the buffer at least n bytes long (it never shrinks), doubling so that
// a run of growing records reallocates rarely.
uint8_t* grow_to(std::vector<uint8_t>& buffer, uint64_t n) {
    if (buffer.size() < n) buffer.resize(std::max<uint64_t>(n, buffer.size() * 2));
    return buffer.data();
}

DataBlock* data_of(DataGroupBlock* group) { return block_as<DataBlock>(group->data); }

// ---- read-ahead windows ----------------------------------------------------------

// Refills the window from data-section offset `at` of block, reading up to
// want bytes (at least the kWindowSize the window holds anyway). The window
// grows only as far as bytes actually arrive, so a length that claims more
// than the file holds costs no more memory than the file.
void window_refill(ReadWindow& w, DataSectionBlock* block, uint64_t at, uint64_t want) {
    w.source = block;
    w.start = at;
    w.fill = 0;
    const uint64_t size = data_section_size(block);
    if (at > size) return;
    want = std::min(std::max(want, kWindowSize), size - at);
    Stream* s = data_section_stream(block);
    if (stream_seek(s, static_cast<int64_t>(at), SeekStart) != static_cast<int64_t>(at)) return;
    while (w.fill < want) {
        if (w.bytes.size() == w.fill)
            w.bytes.resize(std::min(want, std::max<uint64_t>(kWindowSize, w.bytes.size() * 2)));
        const uint64_t room = std::min<uint64_t>(w.bytes.size(), want) - w.fill;
        const int64_t n = stream_read(s, w.bytes.data() + w.fill, room);
        if (n <= 0) break;
        w.fill += static_cast<uint64_t>(n);
    }
}

// Pointer to count bytes at data-section offset `at` of block, or null when
// the data ends first. Valid until the window is used again. count > 0.
const uint8_t* fetch(ReadWindow& w, DataSectionBlock* block, uint64_t at, uint64_t count) {
    if (w.source == block && at >= w.start) {
        const uint64_t into = at - w.start;
        if (into <= w.fill && w.fill - into >= count) return w.bytes.data() + into;
    }
    const uint64_t size = data_section_size(block);
    if (at > size || size - at < count) return nullptr;
    window_refill(w, block, at, count);
    return w.fill >= count ? w.bytes.data() : nullptr;
}

// Copies up to count bytes from data-section offset `at` of block into out
// at out_offset; returns how many there were (fewer at the end of the data).
uint64_t copy_available(ReadWindow& w, DataSectionBlock* block, uint64_t at, uint64_t count,
                        std::vector<uint8_t>& out, uint64_t out_offset) {
    uint64_t copied = 0;
    while (copied < count) {
        const uint64_t piece = std::min(count - copied, kWindowSize);
        const uint8_t* p = fetch(w, block, at + copied, piece);
        uint64_t got = piece;
        if (!p) {
            // Fewer than piece bytes remain: take what there is.
            window_refill(w, block, at + copied, piece);
            got = std::min(piece, w.fill);
            if (got == 0) break;
            p = w.bytes.data();
        }
        std::memcpy(grow_to(out, out_offset + copied + got) + out_offset + copied, p, got);
        copied += got;
        if (got < piece) break;
    }
    return copied;
}

// ---- variable-length values ------------------------------------------------------

// Appends the signal data entry a record refers to: u32 length, then the bytes.
// A length that runs past the signal data is cut to the bytes there are.
void append_signal_data(RecordCursor* c, SignalDataBlock* sd, const ChannelDescription& d) {
    const uint64_t offset = extract_bits(c->view.record, c->view.record_length, d.bit_position,
                                         d.bit_count, d.little_endian != 0);
    const uint64_t size = data_section_size(sd);
    uint64_t length = 0;
    if (offset <= size && size - offset >= 4) {
        if (const uint8_t* p = fetch(c->signal_window, sd, offset, 4))
            length = std::min<uint64_t>(load_u32(p), size - offset - 4);
    }
    const uint64_t entry = c->view.variable_length;
    grow_to(c->variable_buffer, entry + 4);
    const uint64_t got =
        length ? copy_available(c->signal_window, sd, offset + 4, length, c->variable_buffer, entry + 4) : 0;
    store_u32(c->variable_buffer.data() + entry, static_cast<uint32_t>(got));
    c->view.variable_length = entry + 4 + got;
}

void append_empty_entry(RecordCursor* c) {
    const uint64_t entry = c->view.variable_length;
    store_u32(grow_to(c->variable_buffer, entry + 4) + entry, 0);
    c->view.variable_length = entry + 4;
}

// Unsorted data: the value is the record that follows, when it belongs to the
// variable-length group. Returns the bytes consumed, 0 when the following
// record is something else (collecting stops there).
uint64_t append_following_record(RecordCursor* c, DataBlock* data, uint64_t at,
                                 const ChannelGroupBlock* vlsd, unsigned id_size) {
    uint64_t id = 0;
    if (id_size) {
        const uint8_t* p = fetch(c->data_window, data, at, id_size);
        if (!p) return 0;
        id = load_le(p, id_size);
    }
    if (id != vlsd->record_id) return 0;
    const uint8_t* lp = fetch(c->data_window, data, at + id_size, 4);
    if (!lp) return 0;
    const uint32_t length = load_u32(lp);
    const uint64_t entry = c->view.variable_length;
    grow_to(c->variable_buffer, entry + 4);
    const uint64_t got = copy_available(c->data_window, data, at + id_size + 4, length, c->variable_buffer, entry + 4);
    store_u32(c->variable_buffer.data() + entry, static_cast<uint32_t>(got));
    c->view.variable_length = entry + 4 + got;
    return id_size + 4 + got;
}

// ---- records ---------------------------------------------------------------------

// Copies the payload into the record buffer and sets up the view.
void take_record(RecordCursor* c, const RecordLayout* layout, const uint8_t* payload) {
    const auto size = static_cast<uint64_t>(layout->record_size);
    if (size) std::memcpy(grow_to(c->record_buffer, size), payload, size);
    c->view.record = c->record_buffer.data();
    c->view.record_length = size;
    c->view.variable_length = 0;
    c->view.descriptions = layout->descriptions;
}

void finish_record(RecordCursor* c, const RecordLayout* layout) {
    c->view.variable = c->variable_buffer.data();
    c->message_kind = static_cast<uint32_t>(layout->message_kind);
    c->decoder = layout->decoder;
}

// At most one channel group: every record has the group's layout. With a
// record id size above 0 the id bytes before each record are skipped.
const RecordView* read_sorted(DataGroupBlock* group, RecordCursor* c, DataBlock* data) {
    const RecordLayoutTable& table = group->record_layouts;
    if (table.size() != 1) return nullptr;
    const RecordLayout* layout = &table.begin()->second;
    if (layout->record_size <= 0) return nullptr;  // a record must occupy bytes
    const unsigned id_size = group->record_id_size;
    const auto size = static_cast<uint64_t>(layout->record_size);
    const uint8_t* p = fetch(c->data_window, data, c->position, id_size + size);
    if (!p) return nullptr;
    take_record(c, layout, p + id_size);
    if (layout->has_variable_data) {
        for (const ChannelDescription& d : *layout->descriptions) {
            if (!d.variable_length_data) continue;
            if (auto* sd = block_as<SignalDataBlock>(d.variable_length_data))
                append_signal_data(c, sd, d);
            else
                append_empty_entry(c);
        }
    }
    c->position += id_size + size;
    finish_record(c, layout);
    return &c->view;
}

const RecordLayout* find_layout(const RecordLayoutTable& table, RecordCursor* c, uint64_t id) {
    if (c->last_layout && c->last_layout->record_id == id) return c->last_layout;
    const auto it = table.find(id);
    if (it == table.end()) return nullptr;
    c->last_layout = &it->second;
    return c->last_layout;
}

// Several channel groups: each record starts with its record id.
const RecordView* read_unsorted(DataGroupBlock* group, RecordCursor* c, DataBlock* data) {
    const RecordLayoutTable& table = group->record_layouts;
    const unsigned id_size = group->record_id_size;
    for (;;) {
        const uint64_t at = c->position;
        uint64_t id = 0;
        if (id_size) {
            const uint8_t* p = fetch(c->data_window, data, at, id_size);
            if (!p) return nullptr;
            id = load_le(p, id_size);
        }
        const RecordLayout* layout = find_layout(table, c, id);
        if (!layout) return nullptr;
        if (layout->record_size < 0) {
            // A variable-length signal record on its own: skip it.
            const uint8_t* lp = fetch(c->data_window, data, at + id_size, 4);
            if (!lp) return nullptr;
            c->position = at + id_size + 4 + load_u32(lp);
            continue;
        }
        const auto size = static_cast<uint64_t>(layout->record_size);
        if (id_size + size == 0) return nullptr;  // would not advance
        const uint8_t* p = size ? fetch(c->data_window, data, at + id_size, size) : nullptr;
        if (size && !p) return nullptr;
        take_record(c, layout, p);
        uint64_t consumed = id_size + size;
        if (layout->has_variable_data) {
            for (const ChannelDescription& d : *layout->descriptions) {
                if (!d.variable_length_data) continue;
                if (const auto* vlsd = block_as<ChannelGroupBlock>(d.variable_length_data)) {
                    const uint64_t used = append_following_record(c, data, at + consumed, vlsd, id_size);
                    if (used == 0) break;  // the following record is not this value
                    consumed += used;
                } else if (auto* sd = block_as<SignalDataBlock>(d.variable_length_data)) {
                    append_signal_data(c, sd, d);
                } else {
                    append_empty_entry(c);
                }
            }
        }
        c->position = at + consumed;
        finish_record(c, layout);
        return &c->view;
    }
}

}  // namespace

// ---- layouts -----------------------------------------------------------------------

bool build_record_layouts(DataGroupBlock* group) {
    if (!group) return false;
    RecordLayoutTable& table = group->record_layouts;
    try {
        table.clear();
        RecordLayout first;
        for (const BlockRef& ref : group->channel_groups) {
            auto* cg = block_as<ChannelGroupBlock>(ref);
            if (!cg) continue;
            RecordLayout layout;
            layout.record_id = cg->record_id;
            if (cg->variable_length) {
                layout.record_size = -1;
            } else {
                layout.record_size = int64_t{cg->data_bytes} + cg->invalidation_bytes;
                layout.descriptions = channel_group_descriptions(cg);
                if (!layout.descriptions) {
                    table.clear();
                    return false;
                }
                for (const ChannelDescription& d : *layout.descriptions)
                    if (d.variable_length_data) layout.has_variable_data = true;
                layout.decoder = default_frame_decoder;
                const auto* source = block_as<SourceInfoBlock>(cg->acquisition_source);
                FrameDecoder decoder = nullptr;
                MessageKind kind = MessageKind::None;
                if (source && source->source_type == 2 &&
                    bus_classify(*layout.descriptions, &decoder, &kind)) {
                    layout.decoder = decoder ? decoder : default_frame_decoder;
                    layout.message_kind = kind;
                }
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
        table.clear();
        return false;
    }
}

bool record_layouts_have_kind(const DataGroupBlock* group, MessageKind kind) {
    if (!group) return false;
    for (const auto& [id, layout] : group->record_layouts)
        if (layout.message_kind == kind) return true;
    return false;
}

// ---- cursors -----------------------------------------------------------------------

RecordCursor* cursor_create(DataGroupBlock* group) {
    if (!group) return nullptr;
    auto* c = new (std::nothrow) RecordCursor{};
    if (c) c->data_group = group;
    return c;
}

void cursor_free(RecordCursor* cursor) { std::unique_ptr<RecordCursor> owned(cursor); }

const RecordView* read_record(DataGroupBlock* group, RecordCursor* cursor) {
    if (!group || !cursor) return nullptr;
    DataBlock* data = data_of(group);
    if (!data || group->record_id_size > kMaxRecordIdSize) return nullptr;
    try {
        if (group->channel_groups.size() > 1) return read_unsorted(group, cursor, data);
        return read_sorted(group, cursor, data);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- raw records -------------------------------------------------------------------

int64_t read_raw_record(DataGroupBlock* group, uint64_t position, RawRecord* out) {
    if (!group || !out) return -1;
    DataBlock* data = data_of(group);
    if (!data || group->record_id_size > kMaxRecordIdSize) return -1;
    const unsigned id_size = group->record_id_size;
    Stream* s = data_section_stream(data);
    if (position > data_section_size(data) ||
        stream_seek(s, static_cast<int64_t>(position), SeekStart) != static_cast<int64_t>(position))
        return -1;
    try {
        uint8_t raw[8];
        if (id_size && stream_read(s, raw, id_size) != id_size) return -1;
        const uint64_t id = id_size ? load_le(raw, id_size) : 0;
        out->payload.clear();
        const auto it = group->record_layouts.find(id);
        if (it == group->record_layouts.end()) return -1;
        uint64_t count;
        uint64_t head = id_size;
        if (it->second.record_size < 0) {
            if (stream_read(s, raw, 4) != 4) return -1;
            count = load_u32(raw);
            out->payload.assign(raw, raw + 4);
            head += 4;
        } else {
            count = static_cast<uint64_t>(it->second.record_size);
        }
        // Grow with the bytes that arrive, not with the length the file claims.
        const uint64_t start = out->payload.size();
        uint64_t got = 0;
        while (got < count) {
            const uint64_t piece = std::min(count - got, std::max<uint64_t>(kWindowSize, got));
            out->payload.resize(start + got + piece);
            const int64_t n = stream_read(s, out->payload.data() + start + got, piece);
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
        if (got < count) return -1;
        out->payload.resize(start + count);
        out->record_id = id;
        return static_cast<int64_t>(head + count);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

RawRecordIterator* raw_record_iterator_create(MdfModel* model, DataGroupBlock* group) {
    if (!group) return nullptr;
    auto* it = new (std::nothrow) RawRecordIterator{};
    if (!it) return nullptr;
    it->model = model;
    it->data_group = group;
    return it;
}

const RawRecord* raw_record_iterator_next(RawRecordIterator* iterator) {
    if (!iterator) return nullptr;
    const int64_t n = read_raw_record(iterator->data_group, iterator->position, &iterator->current);
    if (n <= 0) return nullptr;
    iterator->position += static_cast<uint64_t>(n);
    return &iterator->current;
}

void raw_record_iterator_free(RawRecordIterator* iterator) {
    std::unique_ptr<RawRecordIterator> owned(iterator);
}

}  // namespace busrover
