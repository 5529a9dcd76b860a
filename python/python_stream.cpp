#include "python_stream.h"

#include <cstring>
#include <string>

#include "binding.h"

namespace busrover::python {

namespace {

Py::Object& source_of(Stream* s) { return static_cast<PythonStreamAdapter*>(s)->owner->python_stream(); }

// Python exceptions raised by the stream's methods are thrown on as
// Py::Exception: they pass through the core code that was reading and reach
// the Python caller of the operation in progress.
Py::Object call_method(Stream* s, const char* name, const Py::Tuple& args) {
    const std::string what = std::string("the stream's ") + name;
    return call_checked(attribute_of(source_of(s), name), args, what.c_str());
}

// Each operation takes the interpreter lock itself: native work reading
// through the adapter (iterating, building a table) may then run with the
// lock released, and a Python stream that waits for the network (fetching
// ahead on a thread of its own) overlaps with decoding. The lock is taken
// first and let go last, after every Python object of the call is gone.
int64_t adapter_read(Stream* s, void* buffer, uint64_t count) {
    WithInterpreter held;
    Py::Tuple args(1);
    args[0] = Py::Object(PyLong_FromUnsignedLongLong(count), true);
    Py::Object result(call_method(s, "read", args));
    if (result.isNone()) return -1;  // a non-blocking stream with nothing available
    if (!PyBytes_Check(result.ptr())) raise_error("Unexpected data type");
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(result.ptr(), &data, &length) < 0) throw Py::Exception();
    // More than asked would overrun the caller's buffer; cutting would lose
    // bytes and leave the stream's position off. Refuse it.
    if (static_cast<uint64_t>(length) > count) raise_error("Stream returned more data than requested");
    if (length > 0) std::memcpy(buffer, data, static_cast<size_t>(length));
    return length;
}

int64_t number_result(const Py::Object& result) {
    if (!PyNumber_Check(result.ptr())) return -1;
    const long long value = PyLong_AsLongLong(Py::Long(result).ptr());
    if (value == -1 && PyErr_Occurred()) throw Py::Exception();
    return value;
}

int64_t adapter_tell(Stream* s) {
    WithInterpreter held;
    return number_result(call_method(s, "tell", Py::Tuple(0)));
}

int64_t adapter_seek(Stream* s, int64_t offset, int32_t origin) {
    WithInterpreter held;
    const long whence = (origin >= 0 && origin <= 2) ? origin : -1;
    Py::Tuple args(2);
    args[0] = Py::Object(PyLong_FromLongLong(offset), true);
    args[1] = Py::Object(PyLong_FromLong(whence), true);
    return number_result(call_method(s, "seek", args));
}

// The stream's advise(offset, length), for a stream that has one (a remote
// file fetching ahead); length may reach past the end, meaning to the end.
int64_t adapter_advise(Stream* s, uint64_t offset, uint64_t length) {
    WithInterpreter held;
    Py::Tuple args(2);
    args[0] = Py::Object(PyLong_FromUnsignedLongLong(offset), true);
    args[1] = Py::Object(PyLong_FromUnsignedLongLong(length), true);
    call_method(s, "advise", args);
    return 0;
}

// Read-only. Neither close nor free: the record belongs to the IOWrapper, and
// the Python stream to its caller. A stream without an advise method gets
// the table without the slot, so that a hint costs it no call.
constexpr StreamOps kAdapterOps{adapter_read, nullptr, adapter_tell, adapter_seek, nullptr, nullptr};
constexpr StreamOps kAdvisedAdapterOps{adapter_read, nullptr, adapter_tell,  adapter_seek,
                                       nullptr,      nullptr, adapter_advise};

}  // namespace

IOWrapper::IOWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<IOWrapper>(self, args, kwds) {
    if (kwds.hasKey("data_source")) {
        Py::Object value(kwds["data_source"]);
        if (value.isNone()) throw Py::ValueError("Invalid argument for the data source");
        source = value;
    } else if (args.size() > 0) {
        source = args[0];
    } else {
        throw Py::ValueError("Missing argument for the data source");
    }
    adapter = std::make_unique<PythonStreamAdapter>();
    adapter->ops = source.hasAttr("advise") ? &kAdvisedAdapterOps : &kAdapterOps;
    adapter->owner = this;
}

// Members go in reverse order of declaration: the source first, then the adapter.
IOWrapper::~IOWrapper() = default;

void IOWrapper::init_type() {
    Py::PythonType& type =
        prepare_type<IOWrapper>(behaviors(), "busrover.IOWrapper", "Wrapper for python Data streams");
    enable_gc<IOWrapper>(type);
    type.readyType();
}

}  // namespace busrover::python
