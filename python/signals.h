// Physical signals of a file's frames, decoded by the core's signal decoder
// against a database the Python package compiled (busrover._signals).
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover::python {

class MdfWrapper;

// args: (kind, messages, channels, arrow).
//   kind: 1 (CAN data frames) or 4 (LIN frames).
//   messages: [(name, identifier, extended, j1939, length, bus_channel or -1,
//       [(name, start_bit, length, motorola, value_type, scale, offset,
//         multiplexer index or -1, (multiplexer values...), j1939_limits, raw,
//         unit, value table or None)])]
//       value_type 0 unsigned, 1 signed, 2 float32, 3 float64; a value table
//       is (names, ((raw value, code of its name), ...)).
//   channels: None, or the bus channels whose frames are decoded.
//   arrow: whether each message's columns come as one ArrowTable.
// Returns (unmatched, [...]) with an entry for each message that has frames:
// numpy columns: (message index, time stamps (datetime64[us] since the
// epoch), bus channels (uint8), identifiers (uint32, J1939 messages; else
// None), [(values, missing (bool) or None) per signal], [unknown per
// signal]), values float64 (NaN where missing, missing None), int64 or
// uint64 (with missing), or for a value table int32 codes of its names
// (-1: none; unknown counts the raw values it lacks); arrow: (message index,
// ArrowTable, [unknown per signal]). The columns fill without the
// interpreter lock.
Py::Object decode_signals(MdfWrapper& file, const Py::Tuple& args);

}  // namespace busrover::python
