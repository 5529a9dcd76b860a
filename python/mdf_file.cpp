#include "mdf_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "frames_to_arrow.h"
#include "binding.h"
#include "open_source.h"
#include "frames_to_pandas.h"
#include "python_stream.h"
#include "message_iterator.h"
#include "file_summary.h"
#include "metadata.h"
#include "save.h"
#include "signals.h"
#include "time_bounds.h"

namespace busrover::python {

namespace {

// A path must name a regular file: opening a FIFO waits for a writer (with the
// interpreter lock held), a device may never end. A path that cannot be
// looked at is left to the open, which reports it as it does any other.
void refuse_unless_regular(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
    PyObject* package = PyImport_ImportModule("busrover");
    if (!package) throw Py::Exception();
    Py::Module busrover_package(package, true);
    Py::Object unsupported(attribute_of(busrover_package, "UnsupportedFileError"));
    PyErr_SetString(unsupported.ptr(), "not a regular file");
    throw Py::Exception();
}

// One cursor over the positional arguments: a parameter given by keyword does
// not take a positional one.
struct Arguments {
    const Py::Tuple& args;
    const Py::Dict& kwds;
    Py::Tuple::size_type cursor = 0;

    bool keyword(const char* name, Py::Object& out) {
        if (!kwds.hasKey(name)) return false;
        out = kwds[name];
        return true;
    }
    bool positional(Py::Object& out) {
        if (cursor >= args.size()) return false;
        out = args[cursor++];
        return true;
    }
};

Py::Dict take_passwords(Arguments& a) {
    Py::Object value;
    if (a.keyword("passwords", value)) {
        if (value.isNone()) return Py::Dict();
    } else if (!a.positional(value)) {
        return Py::Dict();
    }
    if (!PyDict_Check(value.ptr())) throw Py::TypeError("passwords must be a dict");
    return Py::Dict(value);
}

void take_cache_size(Arguments& a) {
    // Accepted and checked; the cache window is fixed whatever is passed.
    // By keyword the value must be a number; by position the integer
    // conversion alone decides, so a numeric text passes.
    Py::Object value;
    if (a.keyword("cache_size", value)) {
        if (value.isNone() || !PyNumber_Check(value.ptr())) throw Py::ValueError("Invalid argument for cache_size");
    } else if (!a.positional(value)) {
        return;
    }
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) throw Py::Exception();
    Py_DECREF(converted);
}

// An attribute of limits as a non-negative integer. Something that is not a
// set of limits at all (limits=3) is the caller's type error, not a missing
// attribute.
void take_limit(const Py::Object& limits, const char* name, uint64_t& out) {
    PyObject* value = PyObject_GetAttrString(limits.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Py::Exception();
        PyErr_Clear();
        throw Py::TypeError(std::string("limits must be a busrover.Limits (it has no ") + name + ")");
    }
    Py::Object held(value, true);
    if (!PyLong_Check(value)) throw Py::TypeError(std::string("limits.") + name + " must be an integer");
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw Py::ValueError(std::string("limits.") + name + " must be a non-negative integer below 2**64");
    }
    out = v;
}

// The keyword-only limits= (a busrover.Limits, or anything with its
// attributes); None or absent gives the defaults.
OpenLimits take_limits(Arguments& a) {
    OpenLimits limits;
    Py::Object value;
    if (!a.keyword("limits", value) || value.isNone()) return limits;
    take_limit(value, "max_pbkdf2_iterations", limits.max_pbkdf2_iterations);
    take_limit(value, "max_expansion", limits.max_expansion);
    take_limit(value, "max_nesting", limits.max_nesting);
    return limits;
}

}  // namespace

MdfWrapper::MdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<MdfWrapper>(self, args, kwds), io_wrapper(Py::None()), source_identity(Py::None()) {
    Arguments a{args, kwds};
    Py::Object data_source;
    if (a.keyword("data_source", data_source)) {
        if (data_source.isNone()) throw Py::ValueError("Invalid argument for the data source");
    } else if (!a.positional(data_source)) {
        throw Py::ValueError("Missing argument for the data source");
    }
    const Py::Dict passwords = take_passwords(a);
    take_cache_size(a);
    const OpenLimits limits = take_limits(a);

    // The stream the model will read, and whether this object owns it. A
    // failure anywhere below closes what is owned at that moment.
    StreamPtr owned;
    Stream* current = nullptr;
    if (PyUnicode_Check(data_source.ptr()) || is_instance_of(data_source, "pathlib", "Path")) {
        std::string path;
        if (!path_bytes(data_source, &path)) throw Py::FileNotFoundError("could not open file");
        refuse_unless_regular(path);
        owned.reset(file_stream_open(path.c_str(), FileAccess::Read));
        if (!owned) throw Py::FileNotFoundError("could not open file");
        current = owned.get();
    } else if (is_instance_of(data_source, "io", "IOBase")) {
        Py::Tuple wrapper_args(1);
        wrapper_args[0] = data_source;
        io_wrapper = Py::Callable(IOWrapper::type()).apply(wrapper_args);
        current = native_of<IOWrapper>(io_wrapper.ptr())->adapter_stream();
    } else {
        throw Py::ValueError("data source is not a valid type");
    }

    // A path source is read by native code alone: decoding its container
    // layers and loading its model let other Python threads run meanwhile.
    const bool native = native_source();
    // Compressed data in the file is bounded by the file as stored.
    const MdfDecodeLimit decode_limit{limits.max_expansion,
                                      static_cast<uint64_t>(std::max<int64_t>(stream_size(current), 0))};
    const bool owns_source = static_cast<bool>(owned);
    (void)owned.release();  // taken over by the open on every outcome
    stream.reset(open_source(current, owns_source, passwords, limits, native, &layers));

    Status status;
    {
        WithoutInterpreter unlocked(native);
        model.reset(mdf_model_open(stream.get(), &status, decode_limit));
    }
    if (!model) raise_status(status);
    source_identity = file_identity(data_source);
}

MdfWrapper::~MdfWrapper() = default;

Py::Object MdfWrapper::get_data_frame(MessageKind kind, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"dtype_backend", nullptr};
    PyObject* backend = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$O:get_data_frame", const_cast<char**>(keywords), &backend))
        throw Py::Exception();
    if (!backend || backend == Py_None) return data_frame(*this, kind);
    if (!PyUnicode_Check(backend) || PyUnicode_CompareWithASCIIString(backend, "pyarrow") != 0)
        throw Py::ValueError("dtype_backend must be None or 'pyarrow'");
    return arrow_data_frame(*this, kind);
}

Py::Object MdfWrapper::get_first_measurement() { return first_measurement(*this); }

Py::Object MdfWrapper::get_metadata() {
    FileGuard guard(*this);
    return metadata_dict(model.get());
}

Py::Object MdfWrapper::get_iterator(const Py::Tuple& args) { return message_iterator(*this, selfPtr(), args); }

Py::Object MdfWrapper::time_bounds(const Py::Tuple& args) {
    FileGuard guard(*this);
    return python::time_bounds(model.get(), args);
}

Py::Object MdfWrapper::save(const Py::Tuple& args) {
    if (args.size() != 1) throw Py::TypeError("save() takes exactly one argument: the target path or stream");
    // The copy that is sorted and written reads this file's stream.
    FileGuard guard(*this);
    save_mdf(stream.get(), native_source(), source_identity, args[0]);
    return Py::None();
}

Py::Object MdfWrapper::layout(const Py::Tuple& args) { return file_layout(*this, args); }

Py::Object MdfWrapper::signals(const Py::Tuple& args) { return decode_signals(*this, args); }

namespace {
// The tables take dtype_backend by keyword only.
template <MessageKind kind>
PyObject* busrover_method_table(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        MdfWrapper* native = require_native<MdfWrapper>(self);
        return Py::new_reference_to(native->get_data_frame(kind, args, kwds));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}
template <MessageKind kind>
PyCFunction table_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&busrover_method_table<kind>));
}
BUSROVER_NOARGS_METHOD(MdfWrapper, get_first_measurement)
BUSROVER_NOARGS_METHOD(MdfWrapper, get_metadata)
BUSROVER_VARARGS_METHOD(MdfWrapper, get_iterator)
BUSROVER_VARARGS_METHOD(MdfWrapper, time_bounds)
BUSROVER_VARARGS_METHOD(MdfWrapper, save)
BUSROVER_VARARGS_METHOD(MdfWrapper, layout)
PyObject* busrover_method_to_arrow(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        MdfWrapper* native = require_native<MdfWrapper>(self);
        Py::Tuple a(args);
        Py::Dict k;
        if (kwds) k = kwds;
        return Py::new_reference_to(to_arrow(*native, self, a, k));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}
BUSROVER_VARARGS_METHOD(MdfWrapper, signals)
// Stands in for the data-frame export when numpy or pandas is missing. It
// needs nothing of the file, so it answers the same on any instance.
PyObject* busrover_method_get_data_frame_unavailable(PyObject*, PyObject*) {
    // The interpreter's own writer, so a sys.stdout replaced by Python code gets it.
    PySys_WriteStdout("Export to dataframe is not available. Ensure that numpy and pandas are installed.\n");
    Py_RETURN_NONE;
}
}  // namespace

void MdfWrapper::init_type(bool data_frames) {
    Py::PythonType& type = prepare_type<MdfWrapper>(
        behaviors(), "busrover.MdfFile", "Read-only representation of a MDF file containing bus logging data");
    if (data_frames) {
        constexpr int flags = METH_VARARGS | METH_KEYWORDS;
        add_method("get_data_frame", table_method<MessageKind::CanDataFrame>(), flags,
                   "Get data frame over CAN records");
        // The same operation under a second name.
        add_method("get_data_frame_can", table_method<MessageKind::CanDataFrame>(), flags,
                   "Get data frame over CAN records");
        add_method("get_data_frame_can_error", table_method<MessageKind::CanErrorFrame>(), flags,
                   "Get data frame over CAN error records");
        add_method("get_data_frame_lin", table_method<MessageKind::LinFrame>(), flags,
                   "Get data frame over LIN records");
        // For get_signals (busrover._signals): the decoded columns of a compiled database.
        add_method("_signals", reinterpret_cast<PyCFunction>(&busrover_method_signals), METH_VARARGS,
                   "Signal columns of the messages of a compiled database");
    } else {
        add_method("get_data_frame", reinterpret_cast<PyCFunction>(&busrover_method_get_data_frame_unavailable),
                   METH_NOARGS, "Get data frame over CAN records");
    }
    // Needs neither numpy nor pandas.
    add_method("to_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&busrover_method_to_arrow)),
               METH_VARARGS | METH_KEYWORDS,
               "The table of one kind (CAN_DataFrame, CAN_ErrorFrame or LIN_Frame) as an ArrowTable");
    BUSROVER_ADD_NOARGS_METHOD(get_first_measurement, "Get the timestamp of the first measurement in the data");
    BUSROVER_ADD_NOARGS_METHOD(get_metadata, "Get metadata of the file");
    BUSROVER_ADD_VARARGS_METHOD(get_iterator, "Get iterator");
    // For busrover.dask: a file's time range without reading its messages.
    add_method("_time_bounds", reinterpret_cast<PyCFunction>(&busrover_method_time_bounds), METH_VARARGS,
               "First and last time stamp (us since the Unix epoch) of one message kind, or None");
    // For the busrover command: what the file is made of, as plain data.
    add_method("_layout", reinterpret_cast<PyCFunction>(&busrover_method_layout), METH_VARARGS,
               "Container layers, identification, start and data and channel groups with record counts");
    BUSROVER_ADD_VARARGS_METHOD(
        save, "Write the file as a plain, sorted and finalized MDF4 file to a path or a writable binary stream");
    enable_gc<MdfWrapper>(type);
    type.readyType();
}

}  // namespace busrover::python
