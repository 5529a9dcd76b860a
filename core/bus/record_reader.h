// Reading the records of a data group for the bus decoders.
//
// The layouts of a data group's records (core/mdf/records.h) say where each
// record ends; the bus layer adds its own table, by layout index: the decoder
// and message kind of each channel group, from classifying bus-sourced
// groups by their channel names (bus_layouts).
//
// Variable-length values are either in signal data (a section of their own)
// or, in unsorted data, records of a variable-length signal channel group of
// the same data group. Either way the record holds the value's offset: into
// the signal data, or into the group's value stream (its records in data
// order, each a u32 length and the bytes, ids left out). Loggers write such
// a value record right after the record using it or before it; the cursor
// follows the value stream's offsets to tell which.
//
// A RecordCursor reads one record at a time into reusable buffers and
// presents it as a RecordView (bus_message.h) for the decoder. It reads the
// data section through one stream, whatever blocks hold it, and a read-ahead
// window over that, so most records cost a copy out of memory and, for
// unsorted data, one table lookup.
//
// Reading never throws on its own and never reports: a short read, an unknown
// record id or exhausted memory ends the data group (read_record returns
// null). Exceptions thrown by a stream operation pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bus/bus_message.h"
#include "busrover/log/status.h"
#include "core/mdf/channel_description.h"
#include "core/mdf/data_section.h"
#include "core/mdf/records.h"
#include "busrover/stream/stream.h"

namespace busrover {

struct Block;
struct ChannelGroupBlock;
struct DataGroupBlock;

inline constexpr uint64_t kUnknownSize = ~uint64_t{0};

// What the bus layer makes of one channel group.
struct BusLayout {
    FrameDecoder decoder = default_frame_decoder;
    MessageKind message_kind = MessageKind::None;  // 0: not a recognised bus group
};

// The decoder and kind of each channel group of the data group, indexed like
// RecordLayout::index. Bus-sourced groups are classified by their channel
// names; a bus group whose records cannot be decoded (no time master, no
// identifier, no bus event the reader decodes) gets the default decoder and
// a warning naming it and the reason, once per channel group. False when
// memory runs out.
bool bus_layouts(const DataGroupBlock* group, std::vector<BusLayout>* out);

// True when some channel group of the data group is of the given kind.
bool record_layouts_have_kind(const DataGroupBlock* group, MessageKind kind);

// The signal data a cursor has opened: the block a description names, the
// stream over its section and the window over that.
struct SignalSource {
    const Block* block = nullptr;
    StreamPtr stream;
    ReadWindow window;
};

// How many records of one variable-length signal group a cursor remembers
// while no record has claimed them; beyond that it forgets the oldest, so
// crafted data cannot make it grow without bound.
inline constexpr size_t kMaxPendingValues = 4096;

// What a pass needs of the records of one channel group of an unsorted
// data group. A record read without its values presents an empty entry for
// each variable-length channel; the value records that follow it are passed
// and remembered like any record standing on its own. A passed record is
// counted and stepped over, never presented.
enum class RecordUse : uint8_t { Whole = 0, WithoutValues = 1, Passed = 2 };

// One record of a variable-length signal group passed by the cursor.
struct PendingValue {
    uint64_t offset = 0;    // in the group's value stream
    uint64_t position = 0;  // data-section offset of its u32 length
    bool used = false;      // claimed; leaves once it is the oldest or the newest
};

// Where the cursor stands in the value stream of one variable-length signal
// group of an unsorted data group.
struct ValueStream {
    uint64_t record_id = 0;
    uint64_t next_offset = 0;  // offset of the group's next record
    // Records passed on their own, oldest first, offsets increasing: a ring
    // of a power-of-two size up to kMaxPendingValues.
    std::vector<PendingValue> pending;
    size_t head = 0;
    size_t count = 0;
};

// A channel of a layout with variable-length data, found once per cursor:
// the records of such a group need no look through all their channels.
struct VariableChannel {
    const ChannelDescription* description = nullptr;
    Block* data = nullptr;                     // its data link
    const ChannelGroupBlock* group = nullptr;  // the link as a channel group, or null
};

// How much of each variable-length value a cursor copies into its view. A
// message holds at most kCanDataCapacity bytes of data; one byte more keeps a
// value too long for any message recognisable as too long. Copying no more
// bounds the cost of a record by its channels, however long the values it
// points at (many channels pointing at one large value cost little).
inline constexpr uint64_t kMessageValueLimit = kCanDataCapacity + 1;
inline constexpr uint64_t kWholeValues = ~uint64_t{0};

// The reading state of one pass over one data group. Belongs to its creator,
// must not outlive the data group nor be used across a rebuild of its
// layouts.
struct RecordCursor {
    DataGroupBlock* data_group = nullptr;
    uint64_t position = 0;      // data-section offset of the next record
    uint64_t record_start = 0;  // data-section offset of the record presented last
    RecordView view;
    std::vector<uint8_t> record_buffer;    // only grows; view.record points here
    std::vector<uint8_t> variable_buffer;  // only grows; view.variable points here
    uint32_t message_kind = 0;             // of the current record's layout
    FrameDecoder decoder = nullptr;        // of the current record's layout
    BusMessage message{};                  // the decoder's output
    // Decoder and kind by layout index, made with the cursor, and how the
    // decoder reads each bus group's records (no steps: the generic way).
    std::vector<BusLayout> bus;
    std::vector<FramePlan> plans;
    // The channels with variable-length data, in order, by layout index.
    std::vector<std::vector<VariableChannel>> variable_channels;
    // Records read so far by layout index, since position 0: the index of
    // the next record of each channel group (the records of a variable-length
    // signal group standing on their own count too).
    std::vector<uint64_t> record_counts;

    // The data group's data section, whatever blocks hold it, opened when
    // the cursor is made; null when the group has none. Records are copied
    // out of a window over it, and signal data entries out of a window over
    // their own section, so that a record costs a copy from memory instead
    // of a seek and read.
    StreamPtr data;
    ReadWindow data_window;
    uint64_t data_size = kUnknownSize;  // found when first needed
    std::vector<SignalSource> signal_sources;
    // The layout of the previous unsorted record: consecutive records often
    // share their id.
    const RecordLayout* last_layout = nullptr;
    // Unsorted data: one entry per variable-length signal group met so far,
    // belonging to the position value_streams_at. A cursor set to another
    // position starts them afresh when that is 0; anywhere else it cannot
    // know the offsets (values_tracked false) and takes each value from the
    // record that follows, where that is one.
    std::vector<ValueStream> value_streams;
    uint64_t value_streams_at = 0;
    bool values_tracked = true;
    // By layout index, for unsorted data; every record is whole when empty.
    std::vector<RecordUse> use;
    // At most this many bytes of each value are copied: of values in the
    // data group's own records (each read once, as the reading passes
    // them), and of values in signal data (which records may point at
    // again and again). An entry then holds the bytes copied.
    uint64_t value_limit = kMessageValueLimit;
    uint64_t signal_value_limit = kMessageValueLimit;
    // Records read before the next question whether to stop: asking costs
    // a call and a thread-local look-up (the clock itself is read on every
    // 16th question only), much for a record that costs a few nanoseconds,
    // and a few hundred records take microseconds.
    uint32_t until_interrupt_check = 0;
    // Why the last read_record returned null when the data had not ended
    // (memory ran out): a caller must not take that for the end. Ok after a
    // record, and at the end of the data.
    Status status;
};

// Sets what the cursor makes of the records of the channel group with the
// given layout index (unsorted data only). False when memory runs out.
bool cursor_set_use(RecordCursor* cursor, uint32_t layout_index, RecordUse use);

// A cursor at position 0; null for an absent group or exhausted memory (so
// for a group that is there, null means memory ran out).
// A group without a data section gives a cursor that reads no record.
RecordCursor* cursor_create(DataGroupBlock* group);
// Frees the cursor; ignores null.
void cursor_free(RecordCursor* cursor);

// Tells the stream under the cursor that every record from its position on
// is about to be read (stream_advise): a hint that changes nothing read.
void cursor_advise_through(RecordCursor* cursor);

// Moves the cursor to a data-section offset: the next read_record reads
// the record that starts there. Offset 0 starts a pass afresh.
inline void cursor_seek(RecordCursor* cursor, uint64_t position) {
    cursor->position = position;
    cursor->last_layout = nullptr;
}

struct CursorDeleter {
    void operator()(RecordCursor* cursor) const { cursor_free(cursor); }
};
using CursorPtr = std::unique_ptr<RecordCursor, CursorDeleter>;

// Reads the record at the cursor's position: on success the view (valid
// until the next call), the cursor's message kind and decoder set from the
// record's layout and the position moved past the record (and past the
// variable-length records it consumed). Null at the end of the data.
//
// A data group with several channel groups is read by record id; a
// variable-length signal record standing on its own is skipped (and
// remembered for a later record whose offset names it). With one
// channel group every record has its layout, and a record id before each
// record (record id size above 0) is skipped. A record id size above 8, or a
// record that would occupy no bytes, yields no records. Null when memory
// runs out too: the cursor's status tells the two apart.
const RecordView* read_record(DataGroupBlock* group, RecordCursor* cursor);

// read_record, then the records of the same channel group that follow it
// side by side in the cursor's window: *count records (1 or more), each
// *stride bytes after the one before (its record id between), all presented
// by the view as it presents the first but for the record, readable and
// record_index of record i, which are view->record + i * stride,
// view->readable - i * stride and view->record_index + i. Every record has
// at least record_length + 8 readable bytes. The cursor moves past all of
// them, as count calls of read_record would. Records of a group with
// several channel groups or with variable-length values come one at a time.
// Null, with *count 0, where read_record gives null.
const RecordView* read_record_run(DataGroupBlock* group, RecordCursor* cursor, uint64_t* count, uint64_t* stride);

// True when the cursor stopped because memory ran out.
inline bool cursor_out_of_memory(const RecordCursor* cursor) {
    return cursor && cursor->status.cause == Cause::OutOfMemory;
}

}  // namespace busrover
