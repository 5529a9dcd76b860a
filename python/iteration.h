// get_iterator and get_first_measurement over an opened model.
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover {
struct MdfModel;
}

namespace busrover::python {

// The time of the first measurement in ns since the Unix epoch, as a float;
// RuntimeError "No valid records in file" when no data group has a record.
Py::Object first_measurement(MdfModel* model);

// heapq.merge over one time-ordered list of BusMsgWrapper per data group that
// holds a selected kind. args: () for every kind, or one MessageTypes selector.
Py::Object message_iterator(MdfModel* model, const Py::Tuple& args);

}  // namespace busrover::python
