// The decoded signals of one message as an Arrow table (core/columnar), for
// consumers that take Arrow's columnar layout: pyarrow, Polars, pandas'
// Arrow-backed columns.
//
// Columns: TimeStamp (microseconds since the Unix epoch in UTC, null where
// the time is not a number), BusChannel, for J1939 messages SourceAddress
// and, for PDU1 groups, DestinationAddress, then one column per signal in
// the message's order. A signal is float64 or int64/uint64 as
// signal_column_type says, null where it has no value; a signal decoded by
// its value table is a dictionary column of the table's names, null where
// the row has no value or a value the table lacks. A signal's unit is the
// field's metadata "unit".
//
// Nothing here throws, and nothing calls outside the core: a table may be
// built without any interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "busrover/columnar/columnar_table.h"
#include "busrover/signals/signal_decoder.h"

namespace busrover {

// What the table shows of one signal.
struct SignalOutput {
    bool raw = false;
    std::string unit;
    // A value table: the names of the dictionary, and for every raw value
    // the code of its name. Empty: no value table is applied.
    std::vector<std::string> names;
    std::vector<SignalChoice> choices;
};

// Whether a J1939 message's frames carry a destination address (a PDU1
// group: PDU format below 240).
bool signal_j1939_pdu1(const MessageSpec& message);

// The table of message `message` of frames grouped with their times, in one
// record batch; outputs has one entry per signal. unknown gets, per signal,
// how many values its value table lacks. Null when memory runs out, the
// indices or outputs do not fit, or the frames came without times.
std::shared_ptr<ColumnarTable> signal_message_table(const SignalFrames& frames, std::size_t message,
                                                    const std::vector<SignalOutput>& outputs, uint64_t start_ns,
                                                    std::vector<uint64_t>* unknown);

}  // namespace busrover
