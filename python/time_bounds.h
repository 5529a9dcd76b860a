// The time range of one kind of message in a file, found without reading
// every record where the file's layout allows it.
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover {
struct MdfModel;
}

namespace busrover::python {

// args: (kind,) with kind a message kind 1 to 4. Returns None when the file
// holds no message of that kind, else (first, last) in microseconds since
// the Unix epoch: every time stamp the data-frame table of the kind holds
// (NaT left out) lies within them, and each bound is at most two
// microseconds from the table's earliest or latest stamp.
// (kind_time_range finds them.)
Py::Object time_bounds(MdfModel* model, const Py::Tuple& args);

}  // namespace busrover::python
