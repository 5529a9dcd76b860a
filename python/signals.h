// Physical signals of a file's frames, decoded by the core's signal decoder
// against a database the Python package compiled (busrover._signals).
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover::python {

class MdfWrapper;

// args: (kind, messages, channels).
//   kind: 1 (CAN data frames) or 4 (LIN frames).
//   messages: [(name, identifier, extended, j1939, length, bus_channel or -1,
//       [(name, start_bit, length, motorola, value_type, scale, offset,
//         multiplexer index or -1, (multiplexer values...), j1939_limits, raw)])]
//       value_type 0 unsigned, 1 signed, 2 float32, 3 float64.
//   channels: None, or the bus channels whose frames are decoded.
// Returns (unmatched, [(message index, time stamps (datetime64[us] since the
// epoch), bus channels (uint8), identifiers (uint32, J1939 messages; else
// None), [(values, missing (bool) or None) per signal])]) for the messages
// that have frames. values are float64 (NaN where missing, missing None),
// or int64 or uint64 (with missing). The columns fill without the interpreter lock.
Py::Object decode_signals(MdfWrapper& file, const Py::Tuple& args);

}  // namespace busrover::python
