// ArrowTable: a columnar table handed to pyarrow, Polars or pandas through
// the Arrow PyCapsule interface (__arrow_c_stream__, __arrow_c_schema__).
//
// The object holds the core's finished table and exports it as often as it
// is asked; every export shares the table's buffers, which are freed when
// the object and every array taken from it are released. Nothing in it
// refers to the file it was read from.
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
// ArrowTable. Reading holds the file's lock; the columns are filled
// without the interpreter lock.
Py::Object to_arrow(MdfWrapper& file, const Py::Tuple& args, const Py::Dict& kwds);

// The table of kind as a pandas DataFrame with Arrow-backed columns
// (get_data_frame(dtype_backend="pyarrow")): the ArrowTable, converted by
// busrover._arrow.
Py::Object arrow_data_frame(MdfWrapper& file, MessageKind kind);

}  // namespace busrover::python
