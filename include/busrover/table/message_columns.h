// The table of one message kind as Arrow columns: the rows of the merge
// laid out column by column, in record batches of bounded size, with no
// object per row anywhere.
//
// The columns are those of the pandas tables, in their order, with the
// time stamp first as a column of its own ("TimeStamp", microseconds since
// the Unix epoch in UTC, missing where the time is not a number or beyond
// int64 microseconds): fixed-width integers as they are, flags as booleans
// and the data bytes as one binary value per row.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "busrover/bus/message_kind.h"
#include "busrover/columnar/columnar_table.h"
#include "busrover/table/message_rows.h"

namespace busrover {

// The columns of the table of kind (CanDataFrame, CanErrorFrame or
// LinFrame), in order; an empty list for any other kind, and for every kind
// when memory runs out making the lists (the first call makes them).
const std::vector<ColumnSpec>& message_table_columns(MessageKind kind);

// absolute_microseconds of ns nanoseconds (whole) from the start, for the
// sums beyond int64 nanoseconds.
bool microseconds_beyond_int64_ns(uint64_t start_ns, double ns, int64_t* out);

namespace detail {

// x to the nearest whole number, halves to even, as nearbyint rounds in the
// default rounding mode, without a library call per row: below 2^52 a sum
// with 2^52 has no bits below the unit, so the addition rounds; from 2^52
// on every double is whole (NaN passes through).
inline double round_to_whole(double x) {
    constexpr double k = 4503599627370496.0;  // 2^52
    if (x >= 0 && x < k) return (x + k) - k;
    if (x < 0 && x > -k) return (x - k) + k;
    return x;
}

}  // namespace detail

// The time of a message as whole microseconds since the Unix epoch: the
// start (ns since the epoch) plus the time stamp (seconds from the start)
// taken to the nearest nanosecond, then floored to the microsecond. A stamp
// stored as 0.500937 s (the double just below it) is 500937 µs, not one
// microsecond early. False when the stamp is not a number or the sum does
// not fit int64 nanoseconds. Inline, as the loops that fill a column of
// stamps call it once a row.
inline bool absolute_microseconds(uint64_t start_ns, double seconds, int64_t* out) {
    // Rounded to the nanosecond as a double: the product of a stamp and 1e9
    // lies within a few ulps of a whole nanosecond for any stamp a logger
    // writes, so rounding removes the error of the stored binary fraction.
    const double ns = detail::round_to_whole(seconds * 1e9);
    if (std::fabs(ns) < 4e18 && start_ns < uint64_t{4'000'000'000'000'000'000}) {
        // Every time a logger writes: the sum fits int64 nanoseconds.
        const int64_t total = static_cast<int64_t>(start_ns) + static_cast<int64_t>(ns);
        // Floored: an unsigned division for the times after the epoch,
        // which needs no correction for a remainder below zero.
        *out = total >= 0 ? static_cast<int64_t>(static_cast<uint64_t>(total) / 1000)
                          : -static_cast<int64_t>(static_cast<uint64_t>(-(total + 1)) / 1000) - 1;
        return true;
    }
    return microseconds_beyond_int64_ns(start_ns, ns, out);
}

// Rows per record batch unless the caller asks otherwise: batches of a
// megarow keep each buffer bounded while costing nothing per batch that
// matters.
inline constexpr std::size_t kDefaultBatchRows = std::size_t{1} << 20;

// The table of kind from its rows (in the order given), in batches of at
// most batch_rows rows (at least 1). Null when kind has no table (status:
// Invalid) or memory runs out (OutOfMemory).
std::shared_ptr<ColumnarTable> message_table(const MessageRows& rows, MessageKind kind, uint64_t start_ns,
                                             std::size_t batch_rows = kDefaultBatchRows, Status* status = nullptr);

// The table of kind of the model's messages, made a batch at a time as the
// caller asks: each batch is filled from the merge in runs of a few
// thousand rows, so that memory holds one batch and one run, not the
// table. The batches are those read_message_table holds, in order.
struct MessageBatches;

// Plans the merge (a pass over the time stamps of each data group). Null
// when kind has no table (status: Invalid) or memory runs out
// (OutOfMemory); a stream's exception passes through. The batches read the
// model until freed: like the merge, they must not outlive it, and one
// thread at a time uses the two.
MessageBatches* message_batches_create(MdfModel* model, MessageKind kind, uint64_t start_ns,
                                       std::size_t batch_rows = kDefaultBatchRows, Status* status = nullptr);

// The next batch into *out, null after the last. False when memory runs out
// (OutOfMemory); a stream's exception passes through, after which the
// batches are only to be freed. The merge's stop at an interrupt is an end.
bool message_batches_next(MessageBatches* batches, std::shared_ptr<ColumnarBatch>* out, Status* status = nullptr);

// Ignores null.
void message_batches_free(MessageBatches* batches);

struct MessageBatchesDeleter {
    void operator()(MessageBatches* batches) const { message_batches_free(batches); }
};
using MessageBatchesPtr = std::unique_ptr<MessageBatches, MessageBatchesDeleter>;

// The whole table of kind at once, read through message_batches. Null when
// kind has no table (status: Invalid) or memory runs out (OutOfMemory); a
// stream's exception passes through.
std::shared_ptr<ColumnarTable> read_message_table(MdfModel* model, MessageKind kind, uint64_t start_ns,
                                                  std::size_t batch_rows = kDefaultBatchRows, Status* status = nullptr);

// The rows and record batches of the table of kind, counted through the
// merge without filling any column. False as message_batches_create.
bool message_table_size(MdfModel* model, MessageKind kind, std::size_t batch_rows, int64_t* rows, int64_t* batches,
                        Status* status = nullptr);

}  // namespace busrover
