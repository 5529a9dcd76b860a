// Where a file's messages lie in time, found without building them.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "busrover/bus/message_kind.h"
#include "busrover/log/status.h"

namespace busrover {

struct MdfModel;

// Time stamps in microseconds relative to the measurement start.
struct TimeRange {
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();

    // A time stamp in seconds. One that a table cannot place on its index
    // (not a number, or beyond int64 microseconds) bounds nothing.
    void add(double seconds) {
        const double us = seconds * 1e6;
        if (!(std::fabs(us) < 9.2e18)) return;
        first = std::min(first, us);
        last = std::max(last, us);
    }
    void add(const TimeRange& other) {
        first = std::min(first, other.first);
        last = std::max(last, other.last);
    }
    bool empty() const { return first > last; }
};

// The range of the time stamps of the messages of one kind (1 to 4): every
// stamp the kind's table holds lies within it, and first and last are
// stamps of such messages. A data group of a single channel group with
// records of one size in a plain data block stands for itself by its first
// and last record, as loggers write them in time order; any other data
// group (several channel groups, variable-length records, compressed or
// listed data, end records of another kind or with a stamp that bounds
// nothing) is read through once,
// decoding records but keeping nothing. out is replaced. False when memory
// ran out (status: OutOfMemory); a stream's exception passes through.
bool kind_time_range(MdfModel* model, MessageKind kind, TimeRange* out, Status* status = nullptr);

// The earliest time stamp (seconds from the start) of a bus message of any
// kind, NaN aside; a data group without bus messages (an ECU's signals)
// counts for nothing. A data group of one channel group stands for itself
// by its first such message, as loggers write it in time order, unless its
// records have one size in a plain data block and the last one is earlier:
// that group, like a data group of several channel groups, is read through.
// False when memory ran out (status: OutOfMemory); *found is false when
// there is no such message.
bool first_message_time(MdfModel* model, double* first, bool* found, Status* status = nullptr);

}  // namespace busrover
