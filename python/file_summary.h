// What a file is made of, for people looking at it (`busrover info`): the
// container layers that were peeled, the identification, the start and the
// data and channel groups with their kinds and record counts, all from the
// model the file was opened into.
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover::python {

class MdfWrapper;

// args: () or (records,). Returns a dict of plain values:
//   "layers": [{"kind": "compressed" | "encrypted", "key_id": int, "size": int}]
//       outermost first; size is the decoded content in bytes
//   "file_id": "MDF" | "UnFinMF", "version": "4.10", "version_number": 410,
//   "program": the writer's 8-character tag, stripped
//   "finalized": bool, "unfinalized_flags": int, "custom_unfinalized_flags": int
//       (the flags as the file has them, before the open repaired anything)
//   "start_ns": int, ns since the Unix epoch (UTC)
//   "records_from": "cycle counters" or "data"
//   "data_groups": [{"record_id_size": int, "channel_groups":
//       [{"record_id": int, "kind": str, "name": str, "records": int | None}]}]
// kind is the message kind the reader decodes the group as ("CAN_DataFrame",
// "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame", ...), "variable-length
// data" for a group carrying another group's payloads, else "other".
//
// records is the group's cycle count while the file says its counters are
// up to date. Otherwise the records are counted in the data the way the
// reader walks it, without decoding them; with records false they are not,
// and records is None.
Py::Object file_layout(MdfWrapper& file, const Py::Tuple& args);

}  // namespace busrover::python
