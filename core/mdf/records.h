// The records of a data group as the file lays them out.
//
// A data group's data section holds its records back to back. In sorted
// data (one channel group) every record has the group's size; in unsorted
// data (several channel groups in one section) each record starts with a
// record id of the data group's record id size that says which channel
// group, and so which layout, it belongs to. A record of a variable-length
// signal channel group carries a u32 length and that many bytes.
//
// Each data group keeps a RecordLayoutTable, built when it loads: record id
// -> payload size and channel descriptions of the channel group. What the
// records mean (bus events, decoders) is the bus layer's business; it keys
// its own tables by a layout's index.
//
// The raw walk reads records as stored, without interpreting them (the
// sorting of unsorted data uses it). Nothing here throws on its own;
// exceptions from stream operations pass through.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/mdf/channel_description.h"
#include "core/mdf/data_section.h"
#include "busrover/stream/stream.h"

namespace busrover {

struct ChannelGroupBlock;
struct DataGroupBlock;
struct MdfModel;

struct RecordLayout {
    uint64_t record_id = 0;
    // Payload bytes of a record: the channel group's data bytes plus
    // invalidation bytes; -1 for a group of variable-length signal values,
    // whose records carry a u32 length.
    int64_t record_size = 0;
    // The channel group's descriptions (owned by the channel group); null
    // for a variable-length signal group.
    const std::vector<ChannelDescription>* descriptions = nullptr;
    // Some description carries variable-length data.
    bool has_variable_data = false;
    // The channel group and its position in the data group's list.
    ChannelGroupBlock* channel_group = nullptr;
    uint32_t index = 0;
};

using RecordLayoutTable = std::unordered_map<uint64_t, RecordLayout>;

// Rebuilds the data group's layout table from its channel groups (their
// descriptions are rebuilt too). False only when memory runs out (the table
// is then empty).
bool build_record_layouts(DataGroupBlock* group);

// A stream over the data section of a data group's data block (DT, DZ, DL
// or HL; signal data there reads as no data); null when there is none.
Stream* records_section_open(DataGroupBlock* group);

// Tells the stream the group's records are read from that they are about
// to be read through (stream_advise), from the section's start: a reader
// about to read several groups advises them all, in the order it reads
// them, so that a stream fetching from far away may have the next group's
// bytes on their way while it reads one. A hint only; nothing for a group
// without records.
void records_section_advise(DataGroupBlock* group);
// The same for the signal data sections the group's variable-length
// channels point at (each once), which a reader of its values reads
// alongside its records.
void signal_data_advise(DataGroupBlock* group);

// Largest record id size a reader accepts; a data group with a larger one
// yields no records.
inline constexpr uint8_t kMaxRecordIdSize = 8;

// One record as stored: its id and its payload without the id (for a
// variable-length signal record: the u32 length followed by the bytes).
struct RawRecord {
    uint64_t record_id = 0;
    std::vector<uint8_t> payload;
};

// Reads the record starting at position without interpreting it. Returns
// the bytes it occupies (id included), or -1 when the data ends there (no
// data section, position outside the data, unknown id, short read).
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
