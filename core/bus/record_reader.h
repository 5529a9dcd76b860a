// Reading the records of a data group.
//
// A data group's data block holds its records back to back. In sorted data
// (one channel group) every record has the group's size; in unsorted data
// (several channel groups in one block) each record starts with a record id
// of the data group's record id size that says which channel group, and so
// which layout, it belongs to. Variable-length values are either in signal
// data blocks or, in unsorted data, records of a variable-length signal
// channel group of the same data group. Either way the record holds the
// value's offset: into the signal data, or into the group's value stream (its
// records in data order, each a u32 length and the bytes, ids left out).
// Loggers write such a value record right after the record using it or
// before it; the cursor follows the value stream's offsets to tell which.
//
// Each data group keeps a RecordLayoutTable, built when it loads: record id ->
// size, channel descriptions and the bus decoder of the channel group. A
// RecordCursor reads one record at a time into reusable buffers and presents
// it as a RecordView (bus_message.h) for the decoder. The cursor reads the
// data section through a read-ahead window, so most records cost a copy out of
// memory and, for unsorted data, one table lookup.
//
// Reading never throws on its own and never reports: a short read, an unknown
// record id or exhausted memory ends the data group (read_record returns
// null). Exceptions thrown by a stream operation pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/bus/bus_message.h"
#include "core/mdf/channel_description.h"
#include "core/stream/stream.h"

namespace busrover {

struct Block;
struct DataGroupBlock;
struct MdfModel;

inline constexpr uint64_t kUnknownSize = ~uint64_t{0};

struct RecordLayout {
    uint64_t record_id = 0;
    // Payload bytes of a record: the channel group's data bytes plus
    // invalidation bytes; -1 for a group of variable-length signal values,
    // whose records carry a u32 length.
    int64_t record_size = 0;
    // The channel group's descriptions (owned by the channel group); null
    // for a variable-length signal group.
    const std::vector<ChannelDescription>* descriptions = nullptr;
    // Null for a variable-length signal group.
    FrameDecoder decoder = nullptr;
    MessageKind message_kind = MessageKind::None;
    // Some description carries variable-length data.
    bool has_variable_data = false;
};

using RecordLayoutTable = std::unordered_map<uint64_t, RecordLayout>;

// Rebuilds the data group's layout table from its channel groups (their
// descriptions are rebuilt too). Bus-sourced groups are classified by their
// channel names. False only when memory runs out (the table is then empty).
bool build_record_layouts(DataGroupBlock* group);

// True when the group's table holds a layout of the given kind.
bool record_layouts_have_kind(const DataGroupBlock* group, MessageKind kind);

// Largest record id size the reader accepts; a data group with a larger one
// yields no records.
inline constexpr uint8_t kMaxRecordIdSize = 8;

// Read-ahead over one data section stream: bytes[0] is the section's byte
// at offset start, fill bytes are valid.
struct ReadWindow {
    std::vector<uint8_t> bytes;
    uint64_t start = 0;
    uint64_t fill = 0;
    Stream* stream = nullptr;  // the section read (not owned)
};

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

// The reading state of one pass over one data group. Belongs to its creator,
// must not outlive the data group nor be used across a rebuild of its
// layouts.
struct RecordCursor {
    DataGroupBlock* data_group = nullptr;
    uint64_t position = 0;  // data-section offset of the next record
    RecordView view;
    std::vector<uint8_t> record_buffer;    // only grows; view.record points here
    std::vector<uint8_t> variable_buffer;  // only grows; view.variable points here
    uint32_t message_kind = 0;             // of the current record's layout
    FrameDecoder decoder = nullptr;        // of the current record's layout
    BusMessage message{};                  // the decoder's output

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
};

// A cursor at position 0; null for an absent group or exhausted memory.
// A group without a data section gives a cursor that reads no record.
RecordCursor* cursor_create(DataGroupBlock* group);
// Frees the cursor; ignores null.
void cursor_free(RecordCursor* cursor);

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
// record that would occupy no bytes, yields no records.
const RecordView* read_record(DataGroupBlock* group, RecordCursor* cursor);

// One record as stored: its id and its payload without the id (for a
// variable-length signal record: the u32 length followed by the bytes).
struct RawRecord {
    uint64_t record_id = 0;
    std::vector<uint8_t> payload;
};

// Reads the record starting at position without interpreting it. Returns
// the bytes it occupies (id included), or -1 when the data ends there (no
// data block, position outside the data, unknown id, short read).
int64_t read_raw_record(DataGroupBlock* group, uint64_t position, RawRecord* out);

struct RawRecordIterator {
    RawRecord current;
    MdfModel* model = nullptr;
    DataGroupBlock* data_group = nullptr;
    uint64_t position = 0;
    StreamPtr data;  // the group's data section
    ReadWindow window;
};

// Null for an absent group or exhausted memory.
RawRecordIterator* raw_record_iterator_create(MdfModel* model, DataGroupBlock* group);
// The next record, or null at the end.
const RawRecord* raw_record_iterator_next(RawRecordIterator* iterator);
void raw_record_iterator_free(RawRecordIterator* iterator);

}  // namespace busrover
