// Bus messages of one kind as a pandas DataFrame.
//
// A table is built in two phases. Collecting the rows in time order is the
// core's (collect_rows); it touches no Python object, so it may run without
// the interpreter lock (a Python stream underneath calls back into Python on
// its own). Filling then creates the numpy columns, writes them through
// their raw data pointers and hands them to pandas.
#pragma once

#include <cstdint>
#include <limits>

#include "CXX/Extensions.hxx"
#include "busrover/bus/message_kind.h"
#include "busrover/table/message_columns.h"
#include "busrover/table/message_rows.h"

namespace busrover::python {

class MdfWrapper;

// Microseconds since the Unix epoch of a time stamp relative to a start in
// ns since the epoch; numpy's NaT where the time has no microsecond of int64.
inline int64_t index_microseconds(uint64_t start_ns, double timestamp) {
    int64_t us;
    return absolute_microseconds(start_ns, timestamp, &us) ? us : std::numeric_limits<int64_t>::min();
}

// What a column's numpy array must look like to be written through its
// raw data pointer.
enum class Element { Unsigned1, Unsigned4, Unsigned8, Boolean1, Object, Signed4, Signed8, Float8 };

// Column types; the numbers are the codes the dtype names are chosen by.
enum class ColumnType {
    Bool = 1,
    UInt8 = 2,
    UInt32 = 3,
    UInt64 = 4,
    DateTimeUs = 5,
    Object = 6,
    Int64 = 7,
    Float64 = 8,
    Int32 = 9
};

// The element a column type's array holds.
Element element_of(ColumnType type);

// The module `name`, imported; its ImportError on failure.
Py::Object import(const char* name);

// numpy.empty(n, dtype) of a column type.
Py::Object new_array(const Py::Object& numpy, std::size_t n, ColumnType type);

// The address of a fresh numpy array's first element, after checking from
// its array interface that the array holds the elements this code writes,
// in native byte order, one after the other.
void* array_data(const Py::Object& array, Element expected);

// Rows from which filling native columns lets the interpreter lock go:
// taking it back can wait a switch interval (5 ms) while another thread runs
// Python code, so only a millisecond or more of work is worth it.
constexpr std::size_t kRowsWorthReleasing = 65536;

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
