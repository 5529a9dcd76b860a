// Bus messages of one kind as a pandas DataFrame.
//
// A table is built in two phases. Collecting the rows in time order is the
// core's (collect_rows); it touches no Python object, so it may run without
// the interpreter lock (a Python stream underneath calls back into Python on
// its own). Filling then creates the numpy columns, writes them through
// their raw data pointers and hands them to pandas.
#pragma once

#include "CXX/Extensions.hxx"
#include "core/bus/bus_message.h"
#include "core/table/message_rows.h"

namespace busrover::python {

class MdfWrapper;

// The table of get_data_frame / _can (CanDataFrame), _can_error
// (CanErrorFrame) and _lin (LinFrame). Collecting holds the file's lock and,
// for a path source, runs without the interpreter lock.
Py::Object data_frame(MdfWrapper& file, MessageKind kind);

// The rows of a table of kind, in time order, into rows; returns the
// measurement start (ns since the epoch). Holds the file's lock and, for a
// path source, runs without the interpreter lock. MemoryError when memory
// runs out.
uint64_t collect_table_rows(MdfWrapper& file, MessageKind kind, MessageRows* rows);

}  // namespace busrover::python
