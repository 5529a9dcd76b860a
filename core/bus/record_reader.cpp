#include "core/bus/record_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "busrover/log/log.h"
#include "core/mdf/blocks.h"
#include "core/stream/byte_order.h"
#include "busrover/stream/interrupt.h"

namespace busrover {

namespace {

constexpr uint32_t kRecordsPerInterruptCheck = 255;

// The window over the section of a signal data block a description names,
// opened on first use; null when the block holds no data section.
inline ReadWindow* signal_window(RecordCursor* c, const Block* block) {
    for (SignalSource& source : c->signal_sources)
        if (source.block == block) return source.stream ? &source.window : nullptr;
    SignalSource& source = c->signal_sources.emplace_back();
    source.block = block;
    // Records (a data block) are no signal data: such a link reads as none.
    if (!block_as<DataBlock>(block)) source.stream.reset(data_section_open(const_cast<Block*>(block)));
    source.window.stream = source.stream.get();
    // Values come at offsets in any order: each read takes what it needs,
    // and the file's cache below reads ahead where the offsets run on.
    source.window.exact = true;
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

void append_empty_entry(RecordCursor* c) {
    const uint64_t entry = c->view.variable_length;
    store_le32(grow_to(c->variable_buffer, entry + 4) + entry, 0);
    c->view.variable_length = entry + 4;
}

// Appends the variable-length value whose u32 length is at section offset
// `at` of w: the length, then the bytes there are, at most limit of them (a
// length that runs past the data is cut to the bytes there). Returns the
// bytes the value occupies, length field included (those up to the end of
// the data when it ends first), and the length claimed in *claimed; 0, with
// no entry appended, when not even the length is there.
uint64_t append_entry(RecordCursor* c, ReadWindow& w, uint64_t at, uint32_t* claimed, uint64_t limit) {
    const uint8_t* lp = window_fetch(w, at, 4);
    if (!lp) return 0;
    const uint32_t length = load_le32(lp);
    *claimed = length;
    const uint64_t want = std::min<uint64_t>(length, limit);
    const uint64_t entry = c->view.variable_length;
    grow_to(c->variable_buffer, entry + 4);
    const uint64_t got = want ? window_copy(w, at + 4, want, c->variable_buffer, entry + 4) : 0;
    store_le32(c->variable_buffer.data() + entry, static_cast<uint32_t>(got));
    c->view.variable_length = entry + 4 + got;
    return 4 + (got < want ? got : uint64_t{length});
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

PendingValue& pending_at(ValueStream& s, size_t i) { return s.pending[(s.head + i) & (s.pending.size() - 1)]; }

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
bool append_group_value(RecordCursor* c, uint64_t at, const ChannelDescription& d, const ChannelGroupBlock* vlsd,
                        unsigned id_size, uint64_t* consumed) {
    ValueStream* stream = nullptr;
    uint64_t offset = 0;
    if (c->values_tracked) {
        stream = &value_stream(c, vlsd->record_id);
        offset = value_offset(c->view, d);
        uint64_t position;
        uint32_t length;
        if (stream->count && take_pending(*stream, offset, &position)) {
            if (append_entry(c, c->data_window, position, &length, c->value_limit) == 0) append_empty_entry(c);
            return true;
        }
    }
    uint64_t id = 0;
    if (id_size) {
        const uint8_t* p = window_fetch(c->data_window, at, id_size);
        if (!p) return false;
        id = load_le(p, id_size);
    }
    if (id != vlsd->record_id) return false;
    if (stream && offset > stream->next_offset) {
        // A later record starts after the following one and within the data.
        const uint64_t size = data_size(c);
        const uint8_t* lp = window_fetch(c->data_window, at + id_size, 4);
        if (lp && offset - stream->next_offset >= 4 + uint64_t{load_le32(lp)} &&
            offset - stream->next_offset <= size - at) {
            append_empty_entry(c);
            return true;
        }
    }
    uint32_t length = 0;
    const uint64_t used = append_entry(c, c->data_window, at + id_size, &length, c->value_limit);
    if (used == 0) return false;
    *consumed += id_size + used;
    if (stream) stream->next_offset += 4 + uint64_t{length};
    return true;
}

// ---- records ---------------------------------------------------------------------

// Sets up the view on the record at `record`, readable bytes from its start.
void set_view(RecordCursor* c, const RecordLayout* layout, const uint8_t* record, uint64_t readable) {
    c->view.record = record;
    c->view.record_length = static_cast<uint64_t>(layout->record_size);
    c->view.readable = readable;
    c->view.variable_length = 0;
    c->view.descriptions = layout->descriptions;
}

// Copies the payload into the record buffer and sets up the view.
void take_record(RecordCursor* c, const RecordLayout* layout, const uint8_t* payload) {
    const auto size = static_cast<uint64_t>(layout->record_size);
    // Slack past the record for channel_value's 8-byte loads.
    uint8_t* record = grow_to(c->record_buffer, size + 8);
    if (size) std::memcpy(record, payload, size);
    set_view(c, layout, record, c->record_buffer.size());
}

// Collects the variable-length values of the record just taken, one entry
// per description with variable-length data: from signal data, or (unsorted
// data only) from the value records of a variable-length signal group, which
// follow from `at` on; *consumed grows by the bytes taken from there. Any
// other block gives an empty entry.
void collect_values(RecordCursor* c, const RecordLayout* layout, uint64_t at, unsigned id_size, bool unsorted,
                    uint64_t* consumed) {
    for (const VariableChannel& v : c->variable_channels[layout->index]) {
        const ChannelDescription& d = *v.description;
        if (v.group && unsorted) {
            if (!append_group_value(c, at + *consumed, d, v.group, id_size, consumed)) return;
            continue;
        }
        ReadWindow* w = signal_window(c, v.data);  // null for a block holding no data
        const uint64_t offset = w ? value_offset(c->view, d) : 0;
        uint32_t length;
        if (!w || append_entry(c, *w, offset, &length, c->signal_value_limit) == 0) append_empty_entry(c);
    }
}

// The reading of a finalized file's data group ended because its data block
// holds fewer bytes than its length says (the file was cut, or cut while
// open): said once per data group, with how many bytes are missing.
void report_short_data(DataGroupBlock* group, const RecordCursor* c) {
    const ReadWindow& w = c->data_window;
    auto* block = block_as<DataBlock>(group->data);
    if (!group->whole_data_expected || group->short_data_reported || !block || !w.ended || interrupt_pending()) return;
    const uint64_t stated = data_section_size(block);
    const uint64_t delivered = w.start + w.fill;
    if (delivered >= stated) return;
    group->short_data_reported = true;
    BUSROVER_LOG(LogLevel::Warning,
                 "Data group at offset %llu is missing %llu bytes of its data: the data block at offset %llu "
                 "states %llu bytes, the file holds %llu",
                 static_cast<unsigned long long>(group->file_position),
                 static_cast<unsigned long long>(stated - delivered),
                 static_cast<unsigned long long>(block->file_position), static_cast<unsigned long long>(stated),
                 static_cast<unsigned long long>(delivered));
}

void finish_record(RecordCursor* c, const RecordLayout* layout) {
    c->view.variable = c->variable_buffer.data();
    c->view.record_index = c->record_counts[layout->index]++;
    const BusLayout& bus = c->bus[layout->index];
    c->message_kind = static_cast<uint32_t>(bus.message_kind);
    c->decoder = bus.decoder;
    const FramePlan& plan = c->plans[layout->index];
    c->view.plan = plan.descriptions ? &plan : nullptr;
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
    const uint8_t* p = window_fetch(c->data_window, c->position, id_size + size);
    if (!p) return nullptr;
    // Values in signal data come through windows of their own, so nothing
    // moves this one before the next record: the decoders may read the
    // record where it lies when the window holds the slack of their loads.
    const uint64_t held = c->data_window.fill - (c->position - c->data_window.start) - id_size;
    if (held >= size + 8) set_view(c, layout, p + id_size, held);
    else take_record(c, layout, p + id_size);
    c->record_start = c->position;
    uint64_t consumed = id_size + size;
    if (layout->has_variable_data) collect_values(c, layout, c->position, id_size, false, &consumed);
    c->position += consumed;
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
            const uint8_t* p = window_fetch(c->data_window, at, id_size);
            if (!p) return nullptr;
            id = load_le(p, id_size);
        }
        const RecordLayout* layout = find_layout(table, c, id);
        if (!layout) return nullptr;
        if (layout->record_size < 0) {
            // A variable-length signal record on its own: skip it, and
            // remember it for a record that refers to it later.
            const uint8_t* lp = window_fetch(c->data_window, at + id_size, 4);
            if (!lp) return nullptr;
            const uint32_t length = load_le32(lp);
            if (c->values_tracked) {
                ValueStream& stream = value_stream(c, id);
                remember_value(stream, stream.next_offset, at + id_size);
                stream.next_offset += 4 + uint64_t{length};
            }
            ++c->record_counts[layout->index];
            c->position = at + id_size + 4 + length;
            continue;
        }
        const auto size = static_cast<uint64_t>(layout->record_size);
        if (id_size + size == 0) return nullptr;  // would not advance
        if (size == 0) {
            // A record of its id alone holds no value: counted, not given.
            // A sorted group of such records holds none either, so a file
            // reads the same before and after it is sorted.
            ++c->record_counts[layout->index];
            c->position = at + id_size;
            continue;
        }
        const RecordUse use = layout->index < c->use.size() ? c->use[layout->index] : RecordUse::Whole;
        if (use == RecordUse::Passed) {
            // Its value records, which follow, are passed on their own.
            if (!window_fetch(c->data_window, at, id_size + size)) return nullptr;
            ++c->record_counts[layout->index];
            c->position = at + id_size + size;
            continue;
        }
        const uint8_t* p = window_fetch(c->data_window, at + id_size, size);
        if (!p) return nullptr;
        // Collecting values reads on through the window; without them the
        // record may be read where it lies, as in read_sorted.
        const uint64_t held = c->data_window.fill - (at + id_size - c->data_window.start);
        if (!layout->has_variable_data && held >= size + 8) set_view(c, layout, p, held);
        else take_record(c, layout, p);
        c->record_start = at;
        uint64_t consumed = id_size + size;
        if (layout->has_variable_data) {
            if (use == RecordUse::Whole) {
                collect_values(c, layout, at, id_size, true, &consumed);
            } else {
                for (std::size_t i = c->variable_channels[layout->index].size(); i > 0; --i) append_empty_entry(c);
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
const char* undecodable_reason(const std::vector<ChannelDescription>& descriptions, bool classified, MessageKind kind,
                               const ChannelGroupBlock* cg) {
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

void report_undecodable(ChannelGroupBlock* cg, const std::vector<ChannelDescription>& descriptions, const char* why) {
    if (cg->undecodable_reported) return;
    cg->undecodable_reported = true;
    // Named by the bus event its channels name (the text before the first
    // "."), and by its acquisition name: loggers give every group of a bus
    // the same one.
    std::string_view event;
    for (const ChannelDescription& d : descriptions) {
        const size_t dot = d.name.find('.');
        if (dot != std::string::npos) {
            event = std::string_view(d.name).substr(0, std::min(dot, size_t{200}));
            break;
        }
    }
    std::string_view acquisition = block_text(cg->acquisition_name.get());
    acquisition = acquisition.substr(0, std::min(acquisition.find('\0'), size_t{200}));
    BUSROVER_LOG(LogLevel::Warning,
                 "Channel group \"%.*s\" (acquisition name \"%.*s\", record id %llu, at offset %llu) is not "
                 "decoded: %s",
                 static_cast<int>(event.size()), event.data(), static_cast<int>(acquisition.size()), acquisition.data(),
                 static_cast<unsigned long long>(cg->record_id), static_cast<unsigned long long>(cg->file_position),
                 why);
}

}  // namespace

// ---- bus layouts -------------------------------------------------------------------

bool bus_layouts(const DataGroupBlock* group, std::vector<BusLayout>* out) {
    out->clear();
    if (!group) return true;
    try {
        out->resize(group->channel_groups.size());
        for (const auto& [id, layout] : group->record_layouts) {
            ChannelGroupBlock* cg = layout.channel_group;
            const auto* source = cg ? block_as<SourceInfoBlock>(cg->acquisition_source) : nullptr;
            if (!layout.descriptions || !source || source->source_type != 2 || layout.index >= out->size()) continue;
            BusLayout& bus = (*out)[layout.index];
            FrameDecoder decoder = nullptr;
            MessageKind kind = MessageKind::None;
            const bool classified = bus_classify(*layout.descriptions, &decoder, &kind);
            if (classified) {
                bus.decoder = decoder ? decoder : default_frame_decoder;
                bus.message_kind = kind;
            }
            if (const char* why = undecodable_reason(*layout.descriptions, classified, kind, cg)) {
                bus.decoder = default_frame_decoder;
                report_undecodable(cg, *layout.descriptions, why);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        out->clear();
        return false;
    }
}

bool record_layouts_have_kind(const DataGroupBlock* group, MessageKind kind) {
    std::vector<BusLayout> bus;
    if (!bus_layouts(group, &bus)) return false;
    for (const BusLayout& b : bus)
        if (b.message_kind == kind) return true;
    return false;
}

// ---- cursors -----------------------------------------------------------------------

RecordCursor* cursor_create(DataGroupBlock* group) {
    if (!group) return nullptr;
    auto* c = new (std::nothrow) RecordCursor{};
    if (!c) return nullptr;
    c->data_group = group;
    try {
        if (!bus_layouts(group, &c->bus)) throw std::bad_alloc();
        c->record_counts.assign(c->bus.size(), 0);
        c->plans.resize(c->bus.size());
        c->variable_channels.resize(c->bus.size());
        for (const auto& [id, layout] : group->record_layouts) {
            if (layout.index >= c->bus.size()) continue;
            if (layout.descriptions)
                for (const ChannelDescription& d : *layout.descriptions)
                    if (d.variable_length_data)
                        c->variable_channels[layout.index].push_back(
                            {&d, d.variable_length_data, block_as<ChannelGroupBlock>(d.variable_length_data)});
            const BusLayout& bus = c->bus[layout.index];
            // A group without a plan is read the generic way.
            if (layout.descriptions && bus.decoder != default_frame_decoder && layout.record_size > 0)
                frame_plan_build(*layout.descriptions, bus.message_kind, static_cast<uint64_t>(layout.record_size),
                                 &c->plans[layout.index]);
        }
    } catch (const std::bad_alloc&) {
        delete c;
        return nullptr;
    }
    c->data.reset(records_section_open(group));
    c->data_window.stream = c->data.get();
    return c;
}

void cursor_free(RecordCursor* cursor) { std::unique_ptr<RecordCursor> owned(cursor); }

void cursor_advise_through(RecordCursor* cursor) {
    if (cursor && cursor->data) stream_advise(cursor->data.get(), cursor->position, UINT64_MAX);
}

bool cursor_set_use(RecordCursor* cursor, uint32_t layout_index, RecordUse use) {
    if (!cursor) return false;
    try {
        if (cursor->use.size() <= layout_index) cursor->use.resize(size_t{layout_index} + 1, RecordUse::Whole);
    } catch (const std::bad_alloc&) {
        return false;
    }
    cursor->use[layout_index] = use;
    return true;
}

const RecordView* read_record(DataGroupBlock* group, RecordCursor* cursor) {
    if (!group || !cursor) return nullptr;
    if (!cursor->status.ok()) status_clear(&cursor->status);  // once per record: only when set
    if (!cursor->data || group->record_id_size > kMaxRecordIdSize) return nullptr;
    // A stop asked for (Ctrl-C) ends the records here, as their end would.
    if (cursor->until_interrupt_check-- == 0) {
        if (interrupt_requested()) {
            cursor->until_interrupt_check = 0;  // asked again at once: it answers true
            return nullptr;
        }
        cursor->until_interrupt_check = kRecordsPerInterruptCheck;
    }
    // A pass that starts again counts the records again.
    if (cursor->position == 0) std::fill(cursor->record_counts.begin(), cursor->record_counts.end(), 0);
    try {
        const RecordView* view =
            group->channel_groups.size() > 1 ? read_unsorted(group, cursor) : read_sorted(group, cursor);
        if (!view) report_short_data(group, cursor);
        return view;
    } catch (const std::bad_alloc&) {
        status_fail(&cursor->status, Cause::OutOfMemory, "Out of memory while reading records");
        return nullptr;
    }
}

const RecordView* read_record_run(DataGroupBlock* group, RecordCursor* cursor, uint64_t* count, uint64_t* stride) {
    *count = 0;
    const RecordView* view = read_record(group, cursor);
    if (!view) return nullptr;
    *count = 1;
    *stride = group->record_id_size + view->record_length;
    // A record read where it lies, in a sorted group: the window holds the
    // records after it too, and nothing moves the window before the caller
    // has read them. A run is cut to a few thousand records so that a stop
    // asked for is still seen soon.
    constexpr uint64_t kMostRecords = 4096;
    const RecordLayoutTable& table = group->record_layouts;
    if (group->channel_groups.size() > 1 || table.size() != 1 || table.begin()->second.has_variable_data ||
        view->record == cursor->record_buffer.data() || view->readable < view->record_length + 8)
        return view;
    const uint64_t more = std::min((view->readable - view->record_length - 8) / *stride, kMostRecords - 1);
    cursor->position += more * *stride;
    cursor->record_start += more * *stride;
    cursor->record_counts[table.begin()->second.index] += more;
    // The run's records count toward the next question whether to stop.
    cursor->until_interrupt_check -= static_cast<uint32_t>(std::min<uint64_t>(more, cursor->until_interrupt_check));
    *count += more;
    return view;
}

}  // namespace busrover
