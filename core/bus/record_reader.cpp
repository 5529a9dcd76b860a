#include "core/bus/record_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/mdf/blocks.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

// Bytes the cursor reads ahead from the data section at a time.
constexpr uint64_t kWindowSize = 64 * 1024;

// Makes the buffer at least n bytes long (it never shrinks), doubling so that
// a run of growing records reallocates rarely.
uint8_t* grow_to(std::vector<uint8_t>& buffer, uint64_t n) {
    if (buffer.size() < n) buffer.resize(std::max<uint64_t>(n, buffer.size() * 2));
    return buffer.data();
}

// ---- read-ahead windows ----------------------------------------------------------

// Refills the window from section offset `at`, reading up to want bytes (at
// least the kWindowSize the window holds anyway). The window grows only as
// far as bytes actually arrive, so a length that claims more than the file
// holds costs no more memory than the file.
void window_refill(ReadWindow& w, uint64_t at, uint64_t want) {
    w.start = at;
    w.fill = 0;
    Stream* s = w.stream;
    if (!s || at > static_cast<uint64_t>(INT64_MAX) ||
        stream_seek(s, static_cast<int64_t>(at), SeekStart) != static_cast<int64_t>(at))
        return;
    want = std::max(want, kWindowSize);
    while (w.fill < want) {
        if (w.bytes.size() == w.fill)
            w.bytes.resize(std::min(want, std::max<uint64_t>(kWindowSize, w.bytes.size() * 2)));
        const uint64_t room = std::min<uint64_t>(w.bytes.size(), want) - w.fill;
        const int64_t n = stream_read(s, w.bytes.data() + w.fill, room);
        if (n <= 0) break;
        w.fill += static_cast<uint64_t>(n);
    }
}

// Pointer to count bytes at section offset `at`, or null when the data ends
// first. Valid until the window is used again. count > 0.
inline const uint8_t* fetch(ReadWindow& w, uint64_t at, uint64_t count) {
    if (at >= w.start) {
        const uint64_t into = at - w.start;
        if (into <= w.fill && w.fill - into >= count) return w.bytes.data() + into;
    }
    window_refill(w, at, count);
    return w.fill >= count ? w.bytes.data() : nullptr;
}

// Copies up to count bytes from section offset `at` into out at out_offset;
// returns how many there were (fewer at the end of the data).
uint64_t copy_available(ReadWindow& w, uint64_t at, uint64_t count, std::vector<uint8_t>& out,
                        uint64_t out_offset) {
    uint64_t copied = 0;
    while (copied < count) {
        const uint64_t piece = std::min(count - copied, kWindowSize);
        const uint8_t* p = fetch(w, at + copied, piece);
        uint64_t got = piece;
        if (!p) {
            // Fewer than piece bytes remain: take what there is (the failed
            // fetch has refilled the window from there).
            got = std::min(piece, w.start == at + copied ? w.fill : 0);
            if (got == 0) break;
            p = w.bytes.data();
        }
        std::memcpy(grow_to(out, out_offset + copied + got) + out_offset + copied, p, got);
        copied += got;
        if (got < piece) break;
    }
    return copied;
}

// The window over the section of a signal data block a description names,
// opened on first use; null when the block holds no data section.
ReadWindow* signal_window(RecordCursor* c, const Block* block) {
    for (SignalSource& source : c->signal_sources)
        if (source.block == block) return source.stream ? &source.window : nullptr;
    SignalSource& source = c->signal_sources.emplace_back();
    source.block = block;
    source.stream.reset(data_section_open(const_cast<Block*>(block)));
    source.window.stream = source.stream.get();
    return source.stream ? &source.window : nullptr;
}

// The size of the data section, found once (a list is walked to its end).
uint64_t data_size(RecordCursor* c) {
    if (c->data_size == kUnknownSize) {
        const int64_t size = c->data ? stream_seek(c->data.get(), 0, SeekEnd) : 0;
        c->data_size = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    return c->data_size;
}

// ---- variable-length values ------------------------------------------------------

// Appends the signal data entry a record refers to: u32 length, then the
// bytes. A length that runs past the signal data is cut to the bytes there
// are; an offset outside it, or a block holding no data, gives length 0.
void append_signal_data(RecordCursor* c, const Block* sd, const ChannelDescription& d) {
    const uint64_t offset = extract_bits(c->view.record, c->view.record_length, d.bit_position,
                                         d.bit_count, d.little_endian != 0);
    ReadWindow* w = signal_window(c, sd);
    uint32_t length = 0;
    if (w)
        if (const uint8_t* p = fetch(*w, offset, 4)) length = load_le32(p);
    const uint64_t entry = c->view.variable_length;
    grow_to(c->variable_buffer, entry + 4);
    const uint64_t got = length ? copy_available(*w, offset + 4, length, c->variable_buffer, entry + 4) : 0;
    store_le32(c->variable_buffer.data() + entry, static_cast<uint32_t>(got));
    c->view.variable_length = entry + 4 + got;
}

void append_empty_entry(RecordCursor* c) {
    const uint64_t entry = c->view.variable_length;
    store_le32(grow_to(c->variable_buffer, entry + 4) + entry, 0);
    c->view.variable_length = entry + 4;
}

// Appends the entry of a variable-length signal record whose u32 length is
// at data-section offset `at`: the length, then the bytes there are. Returns
// the bytes of the record taken, length field included (0 when not even the
// length is there), and the length it claims in *claimed.
inline uint64_t append_value_record(RecordCursor* c, uint64_t at, uint32_t* claimed) {
    const uint8_t* lp = fetch(c->data_window, at, 4);
    if (!lp) return 0;
    const uint32_t length = load_le32(lp);
    *claimed = length;
    const uint64_t entry = c->view.variable_length;
    grow_to(c->variable_buffer, entry + 4);
    const uint64_t got = copy_available(c->data_window, at + 4, length, c->variable_buffer, entry + 4);
    store_le32(c->variable_buffer.data() + entry, static_cast<uint32_t>(got));
    c->view.variable_length = entry + 4 + got;
    return 4 + got;
}

// The offset field of a variable-length channel. Mostly a whole
// little-endian u64, loaded here at once; anything else as extract_bits
// makes of it.
uint64_t value_offset(const RecordView& v, const ChannelDescription& d) {
    const uint64_t first = d.bit_position / 8;  // below 2^61: the sum cannot wrap
    if (d.bit_count == 64 && d.little_endian && d.bit_position % 8 == 0 && first + 8 <= v.record_length)
        return load_le64(v.record + first);
    return extract_bits(v.record, v.record_length, d.bit_position, d.bit_count, d.little_endian != 0);
}

// ---- value streams of variable-length signal groups ------------------------------

ValueStream& add_value_stream(RecordCursor* c, uint64_t record_id) {
    ValueStream& s = c->value_streams.emplace_back();
    s.record_id = record_id;
    return s;
}

// An unsorted data group has one or two variable-length groups: a look along
// the list is the quickest.
inline ValueStream& value_stream(RecordCursor* c, uint64_t record_id) {
    for (ValueStream& s : c->value_streams)
        if (s.record_id == record_id) return s;
    return add_value_stream(c, record_id);
}

PendingValue& pending_at(ValueStream& s, size_t i) {
    return s.pending[(s.head + i) & (s.pending.size() - 1)];
}

void drop_oldest(ValueStream& s) {
    s.head = (s.head + 1) & (s.pending.size() - 1);
    --s.count;
}

// Remembers a record passed on its own. The ring doubles up to
// kMaxPendingValues; a full ring forgets its oldest record.
void remember_value(ValueStream& s, uint64_t offset, uint64_t position) {
    if (s.count == s.pending.size()) {
        if (s.pending.size() < kMaxPendingValues) {
            std::vector<PendingValue> grown(s.pending.empty() ? 16 : 2 * s.pending.size());
            for (size_t i = 0; i < s.count; ++i) grown[i] = pending_at(s, i);
            s.pending.swap(grown);
            s.head = 0;
        } else {
            drop_oldest(s);
        }
    }
    ++s.count;
    pending_at(s, s.count - 1) = {offset, position, false};
}

// Takes the remembered record at the offset, if there is one not yet
// claimed: its data-section position in *position.
bool take_pending(ValueStream& s, uint64_t offset, uint64_t* position) {
    if (s.count == 0) return false;
    PendingValue* found = nullptr;
    PendingValue& newest = pending_at(s, s.count - 1);
    if (newest.offset == offset) {
        found = &newest;  // a value written just before its record
    } else {
        size_t lo = 0, hi = s.count;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (pending_at(s, mid).offset < offset) lo = mid + 1;
            else hi = mid;
        }
        if (lo < s.count && pending_at(s, lo).offset == offset) found = &pending_at(s, lo);
    }
    if (!found || found->used) return false;
    found->used = true;
    *position = found->position;
    // Claimed records leave from either end; one in the middle waits there.
    while (s.count && pending_at(s, 0).used) drop_oldest(s);
    while (s.count && pending_at(s, s.count - 1).used) --s.count;
    return true;
}

// The value streams belong to the position they were left at: a cursor set
// back to the start begins them again, one set anywhere else gives up on
// offsets for this pass.
void sync_value_streams(RecordCursor* c) {
    if (c->position == c->value_streams_at) return;
    for (ValueStream& s : c->value_streams) {
        s.next_offset = 0;
        s.head = s.count = 0;
    }
    c->values_tracked = c->position == 0;
}

// Collects the value of variable-length channel d of the record just read,
// held in variable-length signal group vlsd; `at` is where the record (and
// the values it consumed) ends, *consumed grows by the bytes taken from
// there. False when collecting for this record stops.
//
// The record's field is the value's offset in the group's value stream, and
// the cursor knows the offset of every group record it has passed. So:
//  - a record passed on its own at that offset (written before its user) is
//    the value;
//  - else the record that follows, if it is the group's, is the value when
//    its offset matches;
//  - the field ahead of the following record, past its end and by no more
//    than the rest of the data could hold, names a later record: the entry
//    stays empty (the cursor reads one record at a time and does not look
//    ahead) and the following record is left to be read on its own, and
//    remembered;
//  - any other field (behind, unfilled zeros, garbage) cannot be trusted, and
//    the record that follows is the value, as writers that fill no offsets
//    mean it;
//  - a following record of another group ends the collecting for this record.
// Without known offsets (values_tracked false) the record that follows is
// the value.
bool append_group_value(RecordCursor* c, uint64_t at, const ChannelDescription& d,
                        const ChannelGroupBlock* vlsd, unsigned id_size, uint64_t* consumed) {
    ValueStream* stream = nullptr;
    uint64_t offset = 0;
    if (c->values_tracked) {
        stream = &value_stream(c, vlsd->record_id);
        offset = value_offset(c->view, d);
        uint64_t position;
        uint32_t length;
        if (stream->count && take_pending(*stream, offset, &position)) {
            if (append_value_record(c, position, &length) == 0) append_empty_entry(c);
            return true;
        }
    }
    uint64_t id = 0;
    if (id_size) {
        const uint8_t* p = fetch(c->data_window, at, id_size);
        if (!p) return false;
        id = load_le(p, id_size);
    }
    if (id != vlsd->record_id) return false;
    if (stream && offset > stream->next_offset) {
        // A later record starts after the following one and within the data.
        const uint64_t size = data_size(c);
        const uint8_t* lp = fetch(c->data_window, at + id_size, 4);
        if (lp && offset - stream->next_offset >= 4 + uint64_t{load_le32(lp)} &&
            offset - stream->next_offset <= size - at) {
            append_empty_entry(c);
            return true;
        }
    }
    uint32_t length = 0;
    const uint64_t used = append_value_record(c, at + id_size, &length);
    if (used == 0) return false;
    *consumed += id_size + used;
    if (stream) stream->next_offset += 4 + uint64_t{length};
    return true;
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
const RecordView* read_sorted(DataGroupBlock* group, RecordCursor* c) {
    const RecordLayoutTable& table = group->record_layouts;
    if (table.size() != 1) return nullptr;
    const RecordLayout* layout = &table.begin()->second;
    if (layout->record_size <= 0) return nullptr;  // a record must occupy bytes
    const unsigned id_size = group->record_id_size;
    const auto size = static_cast<uint64_t>(layout->record_size);
    const uint8_t* p = fetch(c->data_window, c->position, id_size + size);
    if (!p) return nullptr;
    take_record(c, layout, p + id_size);
    if (layout->has_variable_data) {
        for (const ChannelDescription& d : *layout->descriptions) {
            if (!d.variable_length_data) continue;
            if (block_holds_data(d.variable_length_data))
                append_signal_data(c, d.variable_length_data, d);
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
const RecordView* read_unsorted_record(DataGroupBlock* group, RecordCursor* c) {
    const RecordLayoutTable& table = group->record_layouts;
    const unsigned id_size = group->record_id_size;
    for (;;) {
        const uint64_t at = c->position;
        uint64_t id = 0;
        if (id_size) {
            const uint8_t* p = fetch(c->data_window, at, id_size);
            if (!p) return nullptr;
            id = load_le(p, id_size);
        }
        const RecordLayout* layout = find_layout(table, c, id);
        if (!layout) return nullptr;
        if (layout->record_size < 0) {
            // A variable-length signal record on its own: skip it, and
            // remember it for a record that refers to it later.
            const uint8_t* lp = fetch(c->data_window, at + id_size, 4);
            if (!lp) return nullptr;
            const uint32_t length = load_le32(lp);
            if (c->values_tracked) {
                ValueStream& stream = value_stream(c, id);
                remember_value(stream, stream.next_offset, at + id_size);
                stream.next_offset += 4 + uint64_t{length};
            }
            c->position = at + id_size + 4 + length;
            continue;
        }
        const auto size = static_cast<uint64_t>(layout->record_size);
        if (id_size + size == 0) return nullptr;  // would not advance
        const uint8_t* p = size ? fetch(c->data_window, at + id_size, size) : nullptr;
        if (size && !p) return nullptr;
        take_record(c, layout, p);
        uint64_t consumed = id_size + size;
        if (layout->has_variable_data) {
            for (const ChannelDescription& d : *layout->descriptions) {
                if (!d.variable_length_data) continue;
                if (const auto* vlsd = block_as<ChannelGroupBlock>(d.variable_length_data)) {
                    if (!append_group_value(c, at + consumed, d, vlsd, id_size, &consumed)) break;
                } else if (block_holds_data(d.variable_length_data)) {
                    append_signal_data(c, d.variable_length_data, d);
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

const RecordView* read_unsorted(DataGroupBlock* group, RecordCursor* c) {
    sync_value_streams(c);
    // Not updated when a stream operation throws: the next read starts the
    // value streams again.
    const RecordView* view = read_unsorted_record(group, c);
    c->value_streams_at = c->position;
    return view;
}

// Why the records of a bus-sourced channel group cannot be decoded, or null
// when they can (or are not meant to be: the LIN error groups, groups of
// signals that are no bus events).
const char* undecodable_reason(const std::vector<ChannelDescription>& descriptions, bool classified,
                               MessageKind kind, const ChannelGroupBlock* cg) {
    const bool decodable_kind = kind == MessageKind::CanDataFrame || kind == MessageKind::CanRemoteFrame ||
                                kind == MessageKind::CanErrorFrame || kind == MessageKind::LinFrame;
    if (!decodable_kind) {
        // Only a group that says it holds bus events is expected to decode.
        if (!cg->bus_event || (classified && kind != MessageKind::None)) return nullptr;
        return classified ? "its channels name no bus event the reader decodes"
                          : "its channel names do not name one bus event";
    }
    bool time = false, identifier = false;
    for (const ChannelDescription& d : descriptions) {
        time |= d.role == SignalRole::Timestamp;
        identifier |= d.role == SignalRole::CanId || d.role == SignalRole::LinId;
    }
    if (!time) return "it has no time master channel";
    if (!identifier && kind != MessageKind::CanErrorFrame) return "it has no identifier channel";
    return nullptr;
}

void report_undecodable(ChannelGroupBlock* cg, const std::vector<ChannelDescription>& descriptions,
                        const char* why) {
    if (cg->undecodable_reported) return;
    cg->undecodable_reported = true;
    // Named by its acquisition name, else by the bus event its channels name.
    std::string_view name = block_text(cg->acquisition_name.get());
    name = name.substr(0, std::min(name.find('\0'), size_t{200}));
    if (name.empty()) {
        for (const ChannelDescription& d : descriptions) {
            const size_t dot = d.name.find('.');
            if (dot != std::string::npos) {
                name = std::string_view(d.name).substr(0, std::min(dot, size_t{200}));
                break;
            }
        }
    }
    BUSROVER_LOG(LogLevel::Warning, "Channel group \"%.*s\" (record id %llu, at offset %llu) is not decoded: %s",
                 static_cast<int>(name.size()), name.data(), static_cast<unsigned long long>(cg->record_id),
                 static_cast<unsigned long long>(cg->file_position), why);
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
                if (source && source->source_type == 2) {
                    const bool classified = bus_classify(*layout.descriptions, &decoder, &kind);
                    if (classified) {
                        layout.decoder = decoder ? decoder : default_frame_decoder;
                        layout.message_kind = kind;
                    }
                    if (const char* why = undecodable_reason(*layout.descriptions, classified, kind, cg)) {
                        layout.decoder = default_frame_decoder;
                        report_undecodable(cg, *layout.descriptions, why);
                    }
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
    if (!c) return nullptr;
    c->data_group = group;
    c->data.reset(data_section_open(group->data.get()));
    c->data_window.stream = c->data.get();
    return c;
}

void cursor_free(RecordCursor* cursor) { std::unique_ptr<RecordCursor> owned(cursor); }

const RecordView* read_record(DataGroupBlock* group, RecordCursor* cursor) {
    if (!group || !cursor) return nullptr;
    if (!cursor->data || group->record_id_size > kMaxRecordIdSize) return nullptr;
    try {
        if (group->channel_groups.size() > 1) return read_unsorted(group, cursor);
        return read_sorted(group, cursor);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- raw records -------------------------------------------------------------------

namespace {

// The record at position, read through w (a window over the group's data).
int64_t raw_read(DataGroupBlock* group, ReadWindow& w, uint64_t position, RawRecord* out) {
    const unsigned id_size = group->record_id_size;
    if (id_size > kMaxRecordIdSize) return -1;
    try {
        uint64_t id = 0;
        if (id_size) {
            const uint8_t* p = fetch(w, position, id_size);
            if (!p) return -1;
            id = load_le(p, id_size);
        }
        out->payload.clear();
        const auto it = group->record_layouts.find(id);
        if (it == group->record_layouts.end()) return -1;
        uint64_t count;
        uint64_t head = id_size;
        if (it->second.record_size < 0) {
            const uint8_t* p = fetch(w, position + id_size, 4);
            if (!p) return -1;
            count = load_le32(p);
            out->payload.assign(p, p + 4);
            head += 4;
        } else {
            count = static_cast<uint64_t>(it->second.record_size);
        }
        // Grows with the bytes that arrive, not with the length the file claims.
        const uint64_t start = out->payload.size();
        if (copy_available(w, position + head, count, out->payload, start) < count) return -1;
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
    StreamPtr data(data_section_open(group->data.get()));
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
    it->data.reset(data_section_open(group->data.get()));
    it->window.stream = it->data.get();
    return it;
}

const RawRecord* raw_record_iterator_next(RawRecordIterator* iterator) {
    if (!iterator || !iterator->data) return nullptr;
    const int64_t n = raw_read(iterator->data_group, iterator->window, iterator->position, &iterator->current);
    if (n <= 0) return nullptr;
    iterator->position += static_cast<uint64_t>(n);
    return &iterator->current;
}

void raw_record_iterator_free(RawRecordIterator* iterator) {
    std::unique_ptr<RawRecordIterator> owned(iterator);
}

}  // namespace busrover
