#include "frames_to_arrow.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// The Python exception pending on this thread, as a failure of a stream's
// source: its class and text for the consumer's message, cleared here since
// the consumer raises its own. A KeyboardInterrupt is raised again as soon
// as Python runs, so that Ctrl-C during a consumer's read still stops the
// program.
void fail_with_pending_exception(Status* status) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Py::Object owned_type(type, true), owned_value(value, true), owned_traceback(traceback, true);
    std::string text = "unknown error";
    try {
        if (type) text = Py::Object(type).getAttr("__name__").str().as_std_string("utf-8");
        if (value) {
            const std::string detail = Py::Object(value).str().as_std_string("utf-8");
            if (!detail.empty()) text += ": " + detail;
        }
    } catch (const Py::BaseException&) {
        PyErr_Clear();
    }
    Cause cause = Cause::CallerFailed;
    if (type && PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) {
        cause = Cause::Interrupted;
        PyErr_SetInterrupt();
    } else if (type && PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
        cause = Cause::OutOfMemory;
    }
    status_fail(status, cause, "Reading the MDF file for the Arrow stream failed: %s", text.c_str());
}

// The batches of one stream of a file's table, read from the file as the
// consumer asks for them. The stream holds the MdfFile (and so its model
// and source) until the consumer releases it, so it reads on after the
// program has dropped the file and the table. A consumer may call in with
// or without the interpreter lock, from any thread.
struct FileBatchSource : BatchSource {
    PyObject* file_object = nullptr;  // a reference, dropped with the interpreter lock taken
    MdfWrapper* file = nullptr;
    MessageBatchesPtr batches;
};

bool file_source_next(BatchSource* source, std::shared_ptr<const ColumnarBatch>* out, Status* status) {
    auto* s = static_cast<FileBatchSource*>(source);
    WithInterpreter interpreter;
    try {
        std::shared_ptr<ColumnarBatch> batch;
        Status read;
        bool made;
        {
            FileGuard guard(*s->file);
            // Reading needs no interpreter lock: a Python stream's adapter takes it for each call.
            NativeWork work(true);
            made = message_batches_next(s->batches.get(), &batch, &read);
        }
        // A signal handler's exception (Ctrl-C) stopped the merge early: not the end of the table.
        if (PyErr_Occurred()) throw Py::Exception();
        if (!made) {
            *status = read;
            return false;
        }
        *out = std::move(batch);
        return true;
    } catch (const Py::BaseException&) {
    } catch (const std::bad_alloc&) {
        return status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
    }
    fail_with_pending_exception(status);
    return false;
}

void file_source_free(BatchSource* source) {
    std::unique_ptr<FileBatchSource> s(static_cast<FileBatchSource*>(source));
    // After the interpreter has gone, so have the file and its model: what
    // is left is not freed.
    if (!Py_IsInitialized()) {
        (void)s->batches.release();
        (void)s.release();
        return;
    }
    WithInterpreter interpreter;
    {
        // The merge's cursors belong to the file's reading state.
        std::unique_lock<std::recursive_mutex> hold(s->file->file_lock(), std::defer_lock);
        lock_without_interpreter(hold);
        s->batches.reset();
    }
    Py_DECREF(s->file_object);
}

const BatchSourceOps kFileSourceOps = {
    .next = &file_source_next,
    .free = &file_source_free,
};

// What a table read from a file as it is consumed needs to begin a stream.
struct FileTable {
    Py::Object file_object;
    MdfWrapper* file;
    MessageKind kind;
    std::size_t batch_rows;
};

class ArrowTable : public Py::PythonClass<ArrowTable> {
public:
    ArrowTable(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
        : Py::PythonClass<ArrowTable>(self, args, kwds) {}

    static void init_type();

    // Either a finished table, whose batches every stream shares, or a file
    // that each stream reads afresh.
    std::shared_ptr<const ColumnarTable> table;
    std::optional<FileTable> from_file;

    // The schema of the table's record batches.
    Py::Object schema_capsule() const {
        auto schema = std::make_unique<ArrowSchema>();
        schema->release = nullptr;
        if (!columnar_export_schema(columns(), schema.get())) throw Py::MemoryError("Could not export the schema");
        return capsule_of(std::move(schema), kSchemaCapsule, &free_schema_capsule);
    }

    // A stream of the table's record batches. The table's own schema is the
    // only one it offers, so a requested schema is not applied: the
    // interface leaves casting to the consumer.
    Py::Object stream_capsule() const {
        auto stream = std::make_unique<ArrowArrayStream>();
        stream->release = nullptr;
        if (from_file) {
            if (!columnar_export_source(columns(), file_source(), stream.get()))
                throw Py::MemoryError("Could not export the table");
        } else if (!columnar_export_stream(held(), stream.get())) {
            throw Py::MemoryError("Could not export the table");
        }
        return capsule_of(std::move(stream), kStreamCapsule, &free_stream_capsule);
    }

    Py::Object num_rows() const { return Py::Long(static_cast<long long>(size().first)); }
    Py::Object num_batches() const { return Py::Long(static_cast<long long>(size().second)); }

    Py::Object repr() const {
        std::string text = "<busrover.ArrowTable";
        if (from_file) text += " read from its MdfFile as consumed:";
        else text += " " + std::to_string(held()->rows()) + " rows:";
        for (const ColumnSpec& c : columns()) text += " " + c.name;
        return Py::String(text + ">");
    }

    int traverse(visitproc visit, void* arg) {
        if (from_file) Py_VISIT(from_file->file_object.ptr());
        return 0;
    }
    // The file stays: a stream may begin at any time.
    void clear() {}

private:
    const std::shared_ptr<const ColumnarTable>& held() const {
        if (!table) raise_error("Object was not initialised");
        return table;
    }

    const std::vector<ColumnSpec>& columns() const {
        if (!from_file) return held()->columns;
        const std::vector<ColumnSpec>& columns = message_table_columns(from_file->kind);
        if (columns.empty()) throw Py::MemoryError("Out of memory while reading the MDF file");
        return columns;
    }

    // A new source of the file's batches: the merge is planned now, so that
    // a file that cannot be read raises here, with its own exception.
    BatchSourcePtr file_source() const {
        auto source = std::make_unique<FileBatchSource>();
        source->ops = &kFileSourceOps;
        source->file = from_file->file;
        Status status;
        {
            FileGuard guard(*source->file);
            NativeWork work(true);
            MdfModel* model = source->file->model_ptr();
            source->batches.reset(message_batches_create(model, from_file->kind, mdf_model_start_ns(model),
                                                         from_file->batch_rows, &status));
        }
        raise_if_interrupted();
        if (!source->batches) raise_status(status);
        source->file_object = Py::new_reference_to(from_file->file_object);
        return BatchSourcePtr(source.release());
    }

    // Rows and batches: a file's are counted through the merge each time.
    std::pair<int64_t, int64_t> size() const {
        if (!from_file) return {held()->rows(), static_cast<int64_t>(held()->batches.size())};
        int64_t rows = 0, batches = 0;
        Status status;
        bool counted;
        {
            FileGuard guard(*from_file->file);
            NativeWork work(true);
            counted = message_table_size(from_file->file->model_ptr(), from_file->kind, from_file->batch_rows, &rows,
                                         &batches, &status);
        }
        raise_if_interrupted();
        if (!counted) raise_status(status);
        return {rows, batches};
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
    enable_gc<ArrowTable>(type);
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

// The whole table, read and filled in one go, natively, for a caller that
// keeps all of it anyway: a failure raises the file's own exception.
std::shared_ptr<ColumnarTable> read_table(MdfWrapper& file, MessageKind kind) {
    std::shared_ptr<ColumnarTable> table;
    Status status;
    {
        FileGuard guard(file);
        // Reading needs no interpreter lock: a Python stream's adapter takes it for each call.
        NativeWork work(true);
        table = read_message_table(file.model_ptr(), kind, mdf_model_start_ns(file.model_ptr()), kDefaultBatchRows,
                                   &status);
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
    args[0] = arrow_table_object(read_table(file, kind));
    return call_checked(attribute_of(helpers, "to_pandas"), args, "busrover._arrow.to_pandas");
}

Py::Object to_arrow(MdfWrapper& file, PyObject* file_object, const Py::Tuple& args, const Py::Dict& kwds) {
    static const char* keywords[] = {"kind", "max_batch_rows", nullptr};
    PyObject* kind_object = nullptr;
    Py_ssize_t batch_rows = static_cast<Py_ssize_t>(kDefaultBatchRows);
    if (!PyArg_ParseTupleAndKeywords(args.ptr(), kwds.ptr(), "|On:to_arrow", const_cast<char**>(keywords), &kind_object,
                                     &batch_rows))
        throw Py::Exception();
    if (batch_rows < 1) throw Py::ValueError("max_batch_rows must be at least 1");
    const MessageKind kind = kind_object ? table_kind(Py::Object(kind_object)) : MessageKind::CanDataFrame;

    auto [result, native] = new_instance<ArrowTable>();
    native->from_file = FileTable{Py::Object(file_object), &file, kind, static_cast<std::size_t>(batch_rows)};
    return result;
}

}  // namespace busrover::python
