// Decoded bus messages kept in memory: one packed form and its collections.
//
// A BusMessage is a decoder's scratch record (a union sized for 64 data
// bytes, overwritten by the next record). Anything that keeps messages (the
// rows of a table, the batch an iterator hands out, the messages of an
// unsorted channel group waiting for their turn) keeps them as
// PackedMessage: every field a reader shows, in 32 bytes, with up to eight
// data bytes in place and longer payloads in the collection's byte pool.
//
// Time order is one rule everywhere: by time stamp, a NaN after every
// number (time_before), stable, so equal stamps keep data order and, across
// data groups, the earlier data group first.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "busrover/bus/message_kind.h"
#include "busrover/log/status.h"

namespace busrover {

struct MdfModel;
// A decoder's record (the core's readers keep it only until the next one).
struct BusMessage;

// The frame flags of a packed message (CAN: IDE, Dir, EDL, ESI, BRS; LIN:
// Dir). IdeStored: an error frame's group holds its IDE.
namespace MessageFlag {
inline constexpr uint8_t Ide = 1, Dir = 2, Edl = 4, Esi = 8, Brs = 16, IdeStored = 32;
}

struct PackedMessage {
    double timestamp;  // seconds relative to the measurement start
    uint32_t identifier;
    uint8_t kind;         // MessageKind 1 to 4
    uint8_t channel;      // bus channel
    uint8_t dlc;          // CAN: the DLC; LIN: the data length
    uint8_t data_length;  // low 8 bits of the data-length channel
    uint8_t flags;        // MessageFlag bits
    uint8_t size;         // data bytes held: the data length cut to the kind's capacity
    uint8_t detail;       // CAN error frame: error type; LIN: received data byte count
    union {
        uint8_t inline_bytes[8];  // size <= 8
        uint64_t pool_offset;     // size > 8: where the collection keeps them
        uint8_t* heap_bytes;      // size > 8, for an owner that keeps them itself
    };
};
static_assert(sizeof(PackedMessage) == 32, "a row is 32 bytes");

// The fields of a decoded message of kind 1 to 4, all but the data bytes:
// out gets size, and the bytes are returned (pointing into message; null
// for none).
const uint8_t* pack_message(const BusMessage& message, PackedMessage* out);

// Time order with NaN after every number, so that the order stays strict
// and weak and a NaN time stamp has one defined place.
inline bool time_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Packed messages with their long payloads. Growing can throw
// std::bad_alloc; the functions below report it instead: false, and
// Cause::OutOfMemory in status when one is given.
struct MessageRows {
    std::vector<PackedMessage> rows;
    std::vector<uint8_t> pool;

    // Appends a decoded message (kind 1 to 4).
    void push(const BusMessage& message);
    // Appends packed fields with their size data bytes.
    void push(const PackedMessage& fields, const uint8_t* bytes) {
        PackedMessage row = fields;
        if (row.size > sizeof row.inline_bytes) {
            row.pool_offset = pool.size();
            pool.insert(pool.end(), bytes, bytes + row.size);
        } else if (row.size) {
            std::memcpy(row.inline_bytes, bytes, row.size);
        }
        rows.push_back(row);  // a failure here leaves unclaimed bytes in the pool, nothing worse
    }
    const uint8_t* bytes_of(const PackedMessage& row) const {
        return row.size > sizeof row.inline_bytes ? pool.data() + row.pool_offset : row.inline_bytes;
    }
    void clear() {
        rows.clear();
        pool.clear();
    }
    // Sorts the rows from first on into time order, stably.
    void sort_by_time(std::size_t first = 0);
};

// The rows' data bytes back to back in row order, with offsets[i] to
// offsets[i + 1] the bytes of row i (rows.size() + 1 offsets): the layout
// of a column of variable-length binary values. False when memory runs out.
bool gather_payloads(const MessageRows& rows, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets,
                     Status* status = nullptr);

// How many rows the file announces for the kind: the cycle counts of the
// channel groups in data groups that hold it. The counts are the file's
// word, stale in an unfinalized file, so this is a hint to reserve by,
// never more than a row per 16 bytes of the file.
std::size_t announced_rows(MdfModel* model, MessageKind kind);

// The messages of one kind (CanDataFrame without remote frames,
// CanErrorFrame, LinFrame) of every data group, in time order: the table
// of that kind. out is replaced. False when memory ran out (out is then
// empty); a stream's exception passes through.
bool collect_rows(MdfModel* model, MessageKind kind, MessageRows* out, Status* status = nullptr);

}  // namespace busrover
