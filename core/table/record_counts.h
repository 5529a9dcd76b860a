// How many records each channel group of a data group holds, counted in the
// data: for a file whose cycle counters are stale (an unfinalized file).
#pragma once

#include <cstdint>
#include <vector>

namespace busrover {

struct DataGroupBlock;

// Records per channel group, by position in the data group's list (counts
// is replaced, one entry per channel group), counted the way read_record
// walks them. One channel group: records of one size back to back, each
// after its record id if the group has ids, a trailing part of a record not
// counting; a plain data block is counted by its length, up to the end of
// the stream it lies in (an unfinalized file's last block may claim more),
// other data by reading it through. Several: one pass by record id, which
// ends at an unknown id or a short record, as reading does; the records of
// a variable-length signal group count for that group. False when memory
// ran out; a stream's exception passes through.
bool count_records(DataGroupBlock* group, std::vector<uint64_t>* counts);

}  // namespace busrover
