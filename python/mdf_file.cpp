#include "python/mdf_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/mdf/model.h"
#include "python/binding.h"
#include "python/containers.h"
#include "python/data_frame.h"
#include "python/io_wrapper.h"
#include "python/iteration.h"
#include "python/layout.h"
#include "python/metadata.h"
#include "python/save.h"
#include "python/time_bounds.h"

namespace busrover::python {

void ModelCloser::operator()(MdfModel* model) const noexcept { mdf_model_close(model); }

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

// An attribute of limits as a non-negative integer; a missing one raises its
// AttributeError.
void take_limit(const Py::Object& limits, const char* name, uint64_t& out) {
    PyObject* value = PyObject_GetAttrString(limits.ptr(), name);
    if (!value) throw Py::Exception();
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

cMdfWrapper::cMdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cMdfWrapper>(self, args, kwds), io_wrapper(Py::None()), source_identity(Py::None()) {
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
        io_wrapper = Py::Callable(cIOWrapper::type()).apply(wrapper_args);
        current = native_of<cIOWrapper>(io_wrapper.ptr())->adapter_stream();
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

    MdfOpenStatus status;
    {
        WithoutInterpreter unlocked(native);
        model.reset(mdf_model_open(stream.get(), &status, decode_limit));
    }
    if (!model) raise_open_failure(status);
    source_identity = file_identity(data_source);
}

cMdfWrapper::~cMdfWrapper() = default;

Py::Object cMdfWrapper::get_data_frame() { return data_frame(*this, MessageKind::CanDataFrame); }

Py::Object cMdfWrapper::get_data_frame_can_error() { return data_frame(*this, MessageKind::CanErrorFrame); }

Py::Object cMdfWrapper::get_data_frame_lin() { return data_frame(*this, MessageKind::LinFrame); }

Py::Object cMdfWrapper::get_first_measurement() { return first_measurement(*this); }

Py::Object cMdfWrapper::get_metadata() {
    FileGuard guard(*this);
    return metadata_dict(model.get());
}

Py::Object cMdfWrapper::get_iterator(const Py::Tuple& args) { return message_iterator(*this, selfPtr(), args); }

Py::Object cMdfWrapper::time_bounds(const Py::Tuple& args) {
    FileGuard guard(*this);
    return python::time_bounds(model.get(), args);
}

Py::Object cMdfWrapper::save(const Py::Tuple& args) {
    if (args.size() != 1) throw Py::TypeError("save() takes exactly one argument: the target path or stream");
    // The copy that is sorted and written reads this file's stream.
    FileGuard guard(*this);
    save_mdf(stream.get(), native_source(), source_identity, args[0]);
    return Py::None();
}

Py::Object cMdfWrapper::layout(const Py::Tuple& args) { return file_layout(*this, args); }

namespace {
BUSROVER_NOARGS_METHOD(cMdfWrapper, get_data_frame)
BUSROVER_NOARGS_METHOD(cMdfWrapper, get_data_frame_can_error)
BUSROVER_NOARGS_METHOD(cMdfWrapper, get_data_frame_lin)
BUSROVER_NOARGS_METHOD(cMdfWrapper, get_first_measurement)
BUSROVER_NOARGS_METHOD(cMdfWrapper, get_metadata)
BUSROVER_VARARGS_METHOD(cMdfWrapper, get_iterator)
BUSROVER_VARARGS_METHOD(cMdfWrapper, time_bounds)
BUSROVER_VARARGS_METHOD(cMdfWrapper, save)
BUSROVER_VARARGS_METHOD(cMdfWrapper, layout)
// Stands in for the data-frame export when numpy or pandas is missing. It
// needs nothing of the file, so it answers the same on any instance.
PyObject* busrover_method_get_data_frame_unavailable(PyObject*, PyObject*) {
    // The interpreter's own writer, so a sys.stdout replaced by Python code gets it.
    PySys_WriteStdout("Export to dataframe is not available. Ensure that numpy and pandas are installed.\n");
    Py_RETURN_NONE;
}
}  // namespace

void cMdfWrapper::init_type(bool data_frames) {
    Py::PythonType& type =
        prepare_type<cMdfWrapper>(behaviors(), "busrover.MdfFile", "Read-only representation of a MDF file containing bus logging data");
    if (data_frames) {
        BUSROVER_ADD_NOARGS_METHOD(get_data_frame, "Get data frame over CAN records");
        // The same operation under a second name.
        add_method("get_data_frame_can", reinterpret_cast<PyCFunction>(&busrover_method_get_data_frame), METH_NOARGS,
                   "Get data frame over CAN records");
        BUSROVER_ADD_NOARGS_METHOD(get_data_frame_can_error, "Get data frame over CAN error records");
        BUSROVER_ADD_NOARGS_METHOD(get_data_frame_lin, "Get data frame over LIN records");
    } else {
        add_method("get_data_frame", reinterpret_cast<PyCFunction>(&busrover_method_get_data_frame_unavailable),
                   METH_NOARGS, "Get data frame over CAN records");
    }
    BUSROVER_ADD_NOARGS_METHOD(get_first_measurement, "Get the timestamp of the first measurement in the data");
    BUSROVER_ADD_NOARGS_METHOD(get_metadata, "Get metadata of the file");
    BUSROVER_ADD_VARARGS_METHOD(get_iterator, "Get iterator");
    // For busrover.dask: a file's time range without reading its messages.
    add_method("_time_bounds", reinterpret_cast<PyCFunction>(&busrover_method_time_bounds), METH_VARARGS,
               "First and last time stamp (us since the Unix epoch) of one message kind, or None");
    // For the busrover command: what the file is made of, as plain data.
    add_method("_layout", reinterpret_cast<PyCFunction>(&busrover_method_layout), METH_VARARGS,
               "Container layers, identification, start and data and channel groups with record counts");
    BUSROVER_ADD_VARARGS_METHOD(save, "Write the file as a plain, sorted and finalized MDF4 file to a path or a writable binary stream");
    enable_gc<cMdfWrapper>(type);
    type.readyType();
}

}  // namespace busrover::python
