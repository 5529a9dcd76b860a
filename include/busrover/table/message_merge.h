// The messages of a whole file in one time order, read as the caller asks.
//
// Each data group is read in time order on its own, and the groups are
// merged: by time stamp (time_before: a NaN after every number), then the
// earlier data group first, then data order. Every data group costs one
// pass when the merge is made, over time stamps only: loggers write each
// channel group's records in time order (interleaved with the other
// groups' in an unsorted data group), and those channel groups are then
// read as the caller advances, each with a cursor of its own. A channel
// group that goes back in time or holds a NaN stamp is collected and sorted
// on its own (one more pass for a large one), as are small ones, up to a
// budget for the whole file. The sequence is that of a stable sort of every
// data group, merged: the order of the tables (collect_rows).
//
// Memory: a few cursors per data group and the collected channel groups,
// not the file's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "busrover/bus/message_kind.h"
#include "busrover/log/status.h"
#include "busrover/table/message_rows.h"

namespace busrover {

struct MdfModel;

// A set of message kinds, by MessageKind 1 to 4.
struct KindSet {
    uint32_t bits = 0;
    void add(MessageKind k) { bits |= 1u << static_cast<uint32_t>(k); }
    bool has(uint32_t kind) const { return kind < 32 && (bits >> kind) & 1u; }
    bool empty() const { return bits == 0; }
    // The four kinds a reader decodes.
    static KindSet frames() {
        KindSet all;
        for (MessageKind k : {MessageKind::CanDataFrame, MessageKind::CanRemoteFrame, MessageKind::CanErrorFrame,
                              MessageKind::LinFrame})
            all.add(k);
        return all;
    }
};

// Opaque: the cursors and collected messages of one merge.
struct MessageMerge;

// Plans the merge of the model's messages of the given kinds and reads each
// source's first message. Null when memory runs out (status: OutOfMemory); a stream's exception
// passes through. The merge reads the model's data groups until freed: it
// must not outlive the model, and one thread at a time uses the two.
//
// unchecked_records lets a caller that sees every message before it hands
// any on (one batch of a table) spare the file the pass over the time
// stamps: when the kinds are in one data group of one channel group,
// stored in one data block of at most that many records, the group is read
// as it is, and message_merge_order_unchecked says so. The caller then
// checks that no time stamp comes before its predecessor's and none is
// NaN; if one does, it drops what it has and reads a merge made without
// the option, which sorts the group.
MessageMerge* message_merge_create(MdfModel* model, KindSet kinds, Status* status = nullptr,
                                   uint64_t unchecked_records = 0);

// True when the merge reads its data group without having checked its order.
bool message_merge_order_unchecked(const MessageMerge* merge);

// Appends up to count next messages in time order to out. Returns how many
// (fewer than count only at the end, 0 once ended), or -1 when memory ran
// out (status: OutOfMemory; the messages appended before then are in out).
int64_t message_merge_next(MessageMerge* merge, MessageRows* out, std::size_t count, Status* status = nullptr);

// CAN data frame records that a fixed plan of their channel group decodes
// (core/bus/bus_message.h), with their data bytes in the record: count
// records, stride bytes apart from first on, each readable for the plan.
struct FixedCanFrame;
struct FixedCanRun {
    const FixedCanFrame* frame = nullptr;
    const uint8_t* first = nullptr;
    uint64_t stride = 0;
    uint64_t count = 0;
};

// The merge's next messages as records, when one source is left and it is
// such a channel group read in order: the records that lie side by side in
// its read-ahead window (a few thousand at most), which the caller decodes
// itself, as the messages message_merge_next would give next; the merge
// goes on after them. They stay valid until the merge is used again, and
// the caller takes every one. False, and nothing taken, when the next
// message is not such a record; the caller then asks message_merge_next
// for it.
bool message_merge_fixed_can_run(MessageMerge* merge, FixedCanRun* out);

// Ignores null.
void message_merge_free(MessageMerge* merge);

struct MessageMergeDeleter {
    void operator()(MessageMerge* merge) const { message_merge_free(merge); }
};
using MessageMergePtr = std::unique_ptr<MessageMerge, MessageMergeDeleter>;

}  // namespace busrover
