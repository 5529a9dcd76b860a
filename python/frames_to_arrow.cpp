#include "frames_to_arrow.h"

#include <string>

#include "busrover/mdf/model.h"
#include "busrover/table/message_columns.h"
#include "binding.h"
#include "mdf_file.h"

namespace busrover::python {

namespace {

// The capsule names the PyCapsule interface fixes.
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kStreamCapsule = "arrow_array_stream";

// A consumer moves the struct out of the capsule and marks it released; one
// that never took it leaves the release to the capsule.
void free_schema_capsule(PyObject* capsule) {
    std::unique_ptr<ArrowSchema> schema(static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule)));
    if (!schema) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (schema->release) schema->release(schema.get());
}

void free_stream_capsule(PyObject* capsule) {
    std::unique_ptr<ArrowArrayStream> stream(
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule)));
    if (!stream) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (stream->release) stream->release(stream.get());
}

// A capsule owning the struct; the struct is released and freed with it.
template <class Struct>
Py::Object capsule_of(std::unique_ptr<Struct> owned, const char* name, PyCapsule_Destructor destructor) {
    if (!owned->release) throw Py::MemoryError("Could not export the table");
    PyObject* capsule = PyCapsule_New(owned.get(), name, destructor);
    if (!capsule) {
        owned->release(owned.get());
        throw Py::Exception();
    }
    owned.release();
    return Py::Object(capsule, true);
}

class ArrowTable : public Py::PythonClass<ArrowTable> {
public:
    ArrowTable(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
        : Py::PythonClass<ArrowTable>(self, args, kwds) {}

    static void init_type();

    std::shared_ptr<const ColumnarTable> table;

    // The schema of the table's record batches.
    Py::Object schema_capsule() const {
        auto schema = std::make_unique<ArrowSchema>();
        schema->release = nullptr;
        if (!columnar_export_schema(held().columns, schema.get())) throw Py::MemoryError("Could not export the schema");
        return capsule_of(std::move(schema), kSchemaCapsule, &free_schema_capsule);
    }

    // A stream of the table's record batches. The table's own schema is the
    // only one it offers, so a requested schema is not applied: the
    // interface leaves casting to the consumer.
    Py::Object stream_capsule() const {
        auto stream = std::make_unique<ArrowArrayStream>();
        stream->release = nullptr;
        if (!columnar_export_stream(table, stream.get())) throw Py::MemoryError("Could not export the table");
        return capsule_of(std::move(stream), kStreamCapsule, &free_stream_capsule);
    }

    Py::Object num_rows() const { return Py::Long(static_cast<long long>(held().rows())); }
    Py::Object num_batches() const { return Py::Long(static_cast<long long>(held().batches.size())); }

    Py::Object repr() const {
        std::string text = "<busrover.ArrowTable " + std::to_string(held().rows()) + " rows:";
        for (const ColumnSpec& c : held().columns) text += " " + c.name;
        return Py::String(text + ">");
    }

private:
    const ColumnarTable& held() const {
        if (!table) raise_error("Object was not initialised");
        return *table;
    }
};

PyObject* method_stream(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        static const char* keywords[] = {"requested_schema", nullptr};
        PyObject* requested = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:__arrow_c_stream__", const_cast<char**>(keywords), &requested))
            return nullptr;
        return Py::new_reference_to(require_native<ArrowTable>(self)->stream_capsule());
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

BUSROVER_NOARGS_METHOD(ArrowTable, schema_capsule)
BUSROVER_NOARGS_METHOD(ArrowTable, num_rows)
BUSROVER_NOARGS_METHOD(ArrowTable, num_batches)

PyObject* table_repr(PyObject* self) {
    try {
        return Py::new_reference_to(require_native<ArrowTable>(self)->repr());
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

void ArrowTable::init_type() {
    Py::PythonType& type = prepare_type<ArrowTable>(
        behaviors(), "busrover.ArrowTable",
        "A table of one message kind in Arrow's columnar layout; read it with pyarrow.table(t), "
        "polars.DataFrame(t) or pandas.DataFrame.from_arrow(t)");
    add_method("__arrow_c_schema__", &busrover_method_schema_capsule, METH_NOARGS,
               "The schema as an 'arrow_schema' capsule");
    add_method("__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_stream)),
               METH_VARARGS | METH_KEYWORDS, "The record batches as an 'arrow_array_stream' capsule");
    BUSROVER_ADD_NOARGS_METHOD(num_rows, "Rows in the table");
    BUSROVER_ADD_NOARGS_METHOD(num_batches, "Record batches the stream hands out");
    set_slot(type, Py_tp_repr, reinterpret_cast<void*>(&table_repr));
    type.readyType();
}

}  // namespace

void init_arrow_table_type() { ArrowTable::init_type(); }

Py::Object arrow_table_type() { return ArrowTable::type(); }

Py::Object arrow_table_object(std::shared_ptr<const ColumnarTable> table) {
    auto [result, native] = new_instance<ArrowTable>();
    native->table = std::move(table);
    return result;
}

namespace {

// The kind of a table by name ("CAN_DataFrame", "CAN_ErrorFrame",
// "LIN_Frame"), or a MessageTypes member of one of them.
MessageKind table_kind(const Py::Object& kind) {
    Py::Object name = kind;
    if (!PyUnicode_Check(kind.ptr())) {
        PyObject* member_name = PyObject_GetAttrString(kind.ptr(), "name");
        if (!member_name) {
            PyErr_Clear();
            throw Py::TypeError("kind must be a table's name or a MessageTypes member");
        }
        name = Py::Object(member_name, true);
    }
    if (PyUnicode_Check(name.ptr())) {
        const std::string text = Py::String(name).as_std_string("utf-8");
        if (text == "CAN_DataFrame") return MessageKind::CanDataFrame;
        if (text == "CAN_ErrorFrame") return MessageKind::CanErrorFrame;
        if (text == "LIN_Frame") return MessageKind::LinFrame;
    }
    throw Py::ValueError("kind must be one of CAN_DataFrame, CAN_ErrorFrame, LIN_Frame, not " +
                         kind.repr().as_std_string("utf-8"));
}

// The table is read and filled in one go, natively: the merge hands its
// rows over in runs that go into the columns at once.
std::shared_ptr<ColumnarTable> read_table(MdfWrapper& file, MessageKind kind, std::size_t batch_rows) {
    std::shared_ptr<ColumnarTable> table;
    Status status;
    {
        FileGuard guard(file);
        // Reading needs no interpreter lock: a Python stream's adapter takes it for each call.
        NativeWork work(true);
        table = read_message_table(file.model_ptr(), kind, mdf_model_start_ns(file.model_ptr()), batch_rows, &status);
    }
    raise_if_interrupted();
    if (!table) raise_status(status);
    return table;
}

}  // namespace

Py::Object arrow_data_frame(MdfWrapper& file, MessageKind kind) {
    PyObject* module = PyImport_ImportModule("busrover._arrow");
    if (!module) throw Py::Exception();
    Py::Object helpers(module, true);
    Py::Tuple args(1);
    args[0] = arrow_table_object(read_table(file, kind, kDefaultBatchRows));
    return call_checked(attribute_of(helpers, "to_pandas"), args, "busrover._arrow.to_pandas");
}

Py::Object to_arrow(MdfWrapper& file, const Py::Tuple& args, const Py::Dict& kwds) {
    static const char* keywords[] = {"kind", "max_batch_rows", nullptr};
    PyObject* kind_object = nullptr;
    Py_ssize_t batch_rows = static_cast<Py_ssize_t>(kDefaultBatchRows);
    if (!PyArg_ParseTupleAndKeywords(args.ptr(), kwds.ptr(), "|On:to_arrow", const_cast<char**>(keywords), &kind_object,
                                     &batch_rows))
        throw Py::Exception();
    if (batch_rows < 1) throw Py::ValueError("max_batch_rows must be at least 1");
    const MessageKind kind = kind_object ? table_kind(Py::Object(kind_object)) : MessageKind::CanDataFrame;

    return arrow_table_object(read_table(file, kind, static_cast<std::size_t>(batch_rows)));
}

}  // namespace busrover::python
