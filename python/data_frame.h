// Bus messages of one kind as a pandas DataFrame.
//
// A table is built in two phases. Collecting reads every data group that
// holds the kind with one cursor each and copies the messages into compact
// native rows, then sorts them stably by time; it touches no Python object,
// so it may run without the interpreter lock (a Python stream underneath
// calls back into Python on its own). Filling then creates the numpy columns,
// writes them through their raw data pointers and hands them to pandas.
#pragma once

#include <cstdint>
#include <vector>

#include "CXX/Extensions.hxx"
#include "core/bus/bus_message.h"

namespace busrover {
struct MdfModel;
}

namespace busrover::python {

// One message, as much of it as a table shows. Payloads of up to 8 bytes
// are held in the row; longer ones in the byte pool of the collection.
struct FrameRow {
    double timestamp;  // seconds relative to the measurement start
    uint32_t identifier;
    uint8_t bus_channel;
    uint8_t code;         // DLC (CAN), received data byte count (LIN), error type (error frames)
    uint8_t data_length;  // low 8 bits of the data length
    uint8_t flags;        // FrameFlag bits
    uint8_t size;         // payload bytes held: the data length, at most the variant's capacity
    union {
        uint8_t bytes[8];
        uint64_t pool_offset;
    } data;
};

namespace FrameFlag {
inline constexpr uint8_t Ide = 1, Dir = 2, Edl = 4, Esi = 8, Brs = 16;
}

struct FrameRows {
    std::vector<FrameRow> rows;
    std::vector<uint8_t> pool;

    const uint8_t* payload(const FrameRow& row) const {
        return row.size > sizeof row.data.bytes ? pool.data() + row.data.pool_offset : row.data.bytes;
    }
};

// The messages of kind (CanDataFrame without remote frames, CanErrorFrame
// or LinFrame) of every data group, sorted by time: stable, so equal time
// stamps keep data-group order, then data order; NaN time stamps come last.
// Calls no Python API. Throws std::bad_alloc when memory runs out; an
// exception of a stream passes through.
FrameRows collect_frame_rows(MdfModel* model, MessageKind kind);

class cMdfWrapper;

// Microseconds since the Unix epoch of a time stamp relative to a start
// given in nanoseconds, truncated toward zero; INT64_MIN (numpy's NaT) when
// the time is not a number or out of range.
int64_t absolute_microseconds(uint64_t start_ns, double timestamp);

// What a column's numpy array must look like to be written through its
// raw data pointer.
enum class Element { Unsigned1, Unsigned4, Unsigned8, Boolean1, Object, Signed8, Float8 };

// Column types; the numbers are the codes the dtype names are chosen by.
enum class ColumnType { Bool = 1, UInt8 = 2, UInt32 = 3, UInt64 = 4, DateTimeUs = 5, Object = 6, Int64 = 7, Float64 = 8 };

// The module `name`, imported; its ImportError on failure.
Py::Object import(const char* name);

// numpy.empty(n, dtype) of a column type.
Py::Object new_array(const Py::Object& numpy, std::size_t n, ColumnType type);

// The address of a fresh numpy array's first element, after checking from
// its array interface that the array holds the elements this code writes,
// in native byte order, one after the other.
void* array_data(const Py::Object& array, Element expected);

// Rows from which filling native columns lets the interpreter lock
// go: taking it back can wait a switch interval (5 ms) while another thread
// runs Python code, so only a millisecond or more of work is worth it.
constexpr std::size_t kRowsWorthReleasing = 65536;

// The element a column type's array holds.
Element element_of(ColumnType type);

// The table of get_data_frame / _can (CanDataFrame), _can_error
// (CanErrorFrame) and _lin (LinFrame). Collecting holds the file's lock and,
// for a path source, runs without the interpreter lock.
Py::Object data_frame(cMdfWrapper& file, MessageKind kind);

}  // namespace busrover::python
