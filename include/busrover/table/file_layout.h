// What a file is made of, as plain data: its identification, its start, and
// the channel groups of each data group with what they hold and how many
// records. For showing a file (the command line's info), not for reading it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "busrover/bus/message_kind.h"
#include "busrover/log/status.h"

namespace busrover {

struct MdfModel;

struct ChannelGroupLayout {
    uint64_t record_id = 0;
    // The bus messages its records decode to; None for a group that is no
    // bus group this reader knows.
    MessageKind kind = MessageKind::None;
    bool variable_length = false;  // holds the variable-length values of another group
    std::string name;              // the acquisition name, up to its first zero
    uint64_t records = 0;          // 0 when not counted (see FileLayout::records_counted)
};

struct DataGroupLayout {
    uint8_t record_id_size = 0;
    std::vector<ChannelGroupLayout> channel_groups;
};

struct FileLayout {
    // The 8-character fields of the identification, without their padding.
    std::string file_id, version, program;
    uint16_t version_number = 0;
    uint16_t unfinalized_flags = 0;  // as the file has them, before any repair
    uint16_t custom_unfinalized_flags = 0;
    uint64_t start_ns = 0;  // measurement start, ns since the Unix epoch
    // The records come from the cycle counters; false for an unfinalized
    // file whose flags say its logger did not keep them.
    bool cycle_counts_valid = true;
    // Each group's records are known: from the counters, or counted in the
    // data when the counters are stale and counting was asked for.
    bool records_counted = true;
    std::vector<DataGroupLayout> data_groups;

    // "MDF" with no unfinalized flags of either kind.
    bool finalized() const { return file_id == "MDF" && unfinalized_flags == 0 && custom_unfinalized_flags == 0; }
};

// The layout of model into out (replaced). count: count the records in the
// data when the cycle counters are stale (one pass over each data group),
// else leave them unknown. False when memory ran out (status: OutOfMemory;
// out is then empty); a stream's exception passes through.
bool file_layout(MdfModel* model, bool count, FileLayout* out, Status* status = nullptr);

}  // namespace busrover
