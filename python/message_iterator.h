// get_iterator and get_first_measurement over an opened model.
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover {
struct MdfModel;
}

namespace busrover::python {

class MdfWrapper;

// The time of the first measurement in ns since the Unix epoch, as a float;
// RuntimeError "No valid records in file" when no data group has a record.
Py::Object first_measurement(MdfWrapper& file);

// An iterator over the file's messages of the selected kinds in time order,
// read as the caller advances: each data group in time order (stably), the
// groups merged with the earlier data group first on equal time stamps, a NaN
// time stamp after every number. args: () for every kind, or one MessageTypes
// selector. file_object is the Python object of file, which the iterator
// keeps alive.
Py::Object message_iterator(MdfWrapper& file, PyObject* file_object, const Py::Tuple& args);

// Registers the iterator's type.
void init_iterator_type();

}  // namespace busrover::python
