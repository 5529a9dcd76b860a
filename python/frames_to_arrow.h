// ArrowTable: a columnar table handed to pyarrow, Polars or pandas through
// the Arrow PyCapsule interface (__arrow_c_stream__, __arrow_c_schema__).
//
// The object holds either a finished table, whose buffers every export
// shares, or the MdfFile a table of one kind is read from: each stream
// (each __arrow_c_stream__ call) then reads the file afresh, one record
// batch per get_next of the consumer, so that memory holds the batch being
// made and what the consumer keeps. The buffers are freed when the last
// array taken from them is released.
#pragma once

#include <memory>

#include "CXX/Extensions.hxx"
#include "busrover/bus/message_kind.h"
#include "busrover/columnar/columnar_table.h"

namespace busrover::python {

void init_arrow_table_type();
Py::Object arrow_table_type();

// A new ArrowTable object holding table.
Py::Object arrow_table_object(std::shared_ptr<const ColumnarTable> table);

class MdfWrapper;

// MdfFile.to_arrow(kind="CAN_DataFrame", max_batch_rows=1048576): the table
// of kind (its name, or a MessageTypes member with a table) as an
// ArrowTable read from the file as it is consumed; file_object is file's
// Python object, which the table and its streams keep alive. Each batch is
// filled holding the file's lock, without the interpreter lock.
Py::Object to_arrow(MdfWrapper& file, PyObject* file_object, const Py::Tuple& args, const Py::Dict& kwds);

// The table of kind as a pandas DataFrame with Arrow-backed columns
// (get_data_frame(dtype_backend="pyarrow")): the ArrowTable, converted by
// busrover._arrow.
Py::Object arrow_data_frame(MdfWrapper& file, MessageKind kind);

}  // namespace busrover::python
