#include "save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <random>
#include <string>

#include "busrover/bus/sort.h"
#include "busrover/mdf/model.h"
#include "binding.h"

namespace busrover::python {

namespace {

Py::Object module_attribute(const char* module_name, const char* attribute) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) throw Py::Exception();
    return attribute_of(Py::Module(module, true), attribute);
}

Py::Object call(const Py::Object& callable, std::initializer_list<Py::Object> arguments) {
    Py::Tuple args(static_cast<int>(arguments.size()));
    int i = 0;
    for (const Py::Object& a : arguments) args[i++] = a;
    return Py::Callable(callable).apply(args);
}

Py::Object call_method(const Py::Object& object, const char* name, std::initializer_list<Py::Object> arguments = {}) {
    return call(attribute_of(object, name), arguments);
}

Py::Object integer(long long v) { return Py::Object(PyLong_FromLongLong(v), true); }

// ---- a writable Python stream as a core stream -------------------------------------

// Positions are relative to where the Python stream stood when the save
// began. Exceptions raised by the stream's methods pass through the writer
// to the caller of save.
struct PythonOutput : Stream {
    PyObject* target = nullptr;  // borrowed: the caller holds it
    int64_t base = 0;
    int64_t position = 0;  // relative to base
    int64_t end = 0;       // the furthest byte written
};

PythonOutput* output_of(Stream* s) { return static_cast<PythonOutput*>(s); }
Py::Object target_of(Stream* s) { return Py::Object(output_of(s)->target); }
int64_t base_of(Stream* s) { return output_of(s)->base; }

int64_t to_int64(const Py::Object& result) {
    if (!PyLong_Check(result.ptr())) return -1;
    const long long value = PyLong_AsLongLong(result.ptr());
    if (value == -1 && PyErr_Occurred()) throw Py::Exception();
    return value;
}

// Raw streams may take part of the bytes: the rest is offered again. None
// (a non-blocking stream that takes nothing now) or 0 ends the write short.
int64_t output_write(Stream* s, const void* buffer, uint64_t count) {
    const auto* p = static_cast<const char*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        Py::Object chunk(PyBytes_FromStringAndSize(p + done, static_cast<Py_ssize_t>(count - done)), true);
        if (!chunk.ptr()) throw Py::Exception();
        const Py::Object result = call_method(target_of(s), "write", {chunk});
        const int64_t n = result.isNone() ? 0 : to_int64(result);
        if (n <= 0 || static_cast<uint64_t>(n) > count - done) break;
        done += static_cast<uint64_t>(n);
    }
    PythonOutput* out = output_of(s);
    out->position += static_cast<int64_t>(done);
    out->end = std::max(out->end, out->position);
    return static_cast<int64_t>(done);
}

int64_t output_tell(Stream* s) {
    const int64_t at = to_int64(call_method(target_of(s), "tell"));
    return at < 0 ? -1 : at - base_of(s);
}

int64_t output_seek(Stream* s, int64_t offset, int32_t origin) {
    if (origin == SeekStart) {
        if (offset < 0 || offset > INT64_MAX - base_of(s)) return -1;
        offset += base_of(s);
    }
    const int64_t at = to_int64(call_method(target_of(s), "seek", {integer(offset), integer(origin)}));
    if (at < base_of(s)) return -1;
    output_of(s)->position = at - base_of(s);
    return output_of(s)->position;
}

constexpr StreamOps kPythonOutputOps{nullptr, output_write, output_tell, output_seek, nullptr, nullptr};

void write_or_raise(MdfModel* model, Stream* out) {
    Status status;
    bool saved;
    {
        NativeWork work(false);  // the stream is Python's: the lock stays
        saved = mdf_model_save(model, out, &status);
    }
    raise_if_interrupted();
    if (!saved) raise_status(status);
}

// Writes to a seekable stream from its current position on and leaves it
// after the last byte written.
void save_to_seekable(MdfModel* model, const Py::Object& target) {
    PythonOutput out;
    out.ops = &kPythonOutputOps;
    out.target = target.ptr();
    out.base = to_int64(call_method(target, "tell"));
    if (out.base < 0) raise_error("Could not write the MDF file");
    write_or_raise(model, &out);
    call_method(target, "seek", {integer(out.base + out.end)});
}

// Closes a Python file after a failure; the failure's exception stays the
// one raised, whatever the close does.
void close_after_failure(const Py::Object& file) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* closed = PyObject_CallMethod(file.ptr(), "close", nullptr);
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// one_pass: the target gets the file in one pass even when it says it can
// seek (a device may answer every seek with 0).
void save_to_stream(MdfModel* model, const Py::Object& target, bool one_pass = false) {
    if (!call_method(target, "writable").isTrue()) throw Py::ValueError("target stream is not writable");
    if (!one_pass && call_method(target, "seekable").isTrue()) {
        save_to_seekable(model, target);
        return;
    }
    // The writer places blocks out of order: a pipe or socket gets the file
    // through a temporary file, only once it is complete.
    Py::Object spool = call(module_attribute("tempfile", "TemporaryFile"), {});
    try {
        save_to_seekable(model, spool);
        call_method(spool, "seek", {integer(0)});
        call(module_attribute("shutil", "copyfileobj"), {spool, target});
    } catch (...) {
        close_after_failure(spool);
        throw;
    }
    call_method(spool, "close");
}

// ---- a path ------------------------------------------------------------------------------

// A new, empty file beside path, named so that it is hidden and
// recognisable, created here exclusively (never an existing file, nor one
// that appears meanwhile) and open for writing.
Stream* create_temporary_beside(const std::string& path, std::string* temporary) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        *temporary = dir + "." + name + suffix;
        if (Stream* out = file_stream_create_new(temporary->c_str(), 0666)) return out;
        if (errno != EEXIST) break;
    }
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.empty() ? "." : dir.c_str());
    throw Py::Exception();
}

// Removes the temporary file unless the save went through.
struct TemporaryFile {
    std::string path;
    bool keep = false;
    ~TemporaryFile() {
        if (!keep && !path.empty()) std::remove(path.c_str());
    }
};

Py::Object os_call(const char* name, std::initializer_list<Py::Object> arguments) {
    return call(module_attribute("os", name), arguments);
}

Py::Object text_of(const std::string& path) {
    Py::Object text(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())), true);
    if (!text.ptr()) throw Py::Exception();
    return text;
}

// The status of the file path names (symbolic links followed), or None
// when there is none.
Py::Object status_of(const Py::Object& path) {
    try {
        return os_call("stat", {path});
    } catch (Py::Exception& e) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        e.clear();
        return Py::None();
    }
}

bool is_regular(const Py::Object& status) {
    return call(module_attribute("stat", "S_ISREG"), {attribute_of(status, "st_mode")}).isTrue();
}

// A device, a pipe or anything else that is not a regular file is written
// in place, as a stream: replacing it would put a regular file where the
// device node or the pipe was.
void save_in_place(MdfModel* model, const Py::Object& target) {
    Py::Object file = call(module_attribute("builtins", "open"), {target, Py::String("wb")});
    try {
        save_to_stream(model, file, true);
    } catch (...) {
        close_after_failure(file);
        throw;
    }
    call_method(file, "close");
}

// The directory's entries are on the disk (the rename, the new name).
void sync_directory(const std::string& file) {
    const size_t slash = file.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // a directory that cannot be opened cannot be synced either; the rename stands
    ::fsync(fd);
    ::close(fd);
}

void save_to_path(MdfModel* model, const Py::Object& target, bool native) {
    std::string checked;
    if (!path_bytes(target, &checked)) throw Py::ValueError("target path contains a NUL character");
    const Py::Object existing = status_of(target);
    if (!existing.isNone() && !is_regular(existing)) {
        save_in_place(model, target);
        return;
    }
    // A symbolic link stays: the file it names is replaced.
    std::string path;
    if (!path_bytes(call(module_attribute("os.path", "realpath"), {target}), &path))
        throw Py::ValueError("target path contains a NUL character");
    TemporaryFile temporary;
    Stream* out = create_temporary_beside(path, &temporary.path);
    bool saved = false, synced = false;
    Status status;
    int32_t closed;
    try {
        NativeWork work(native);
        saved = mdf_model_save(model, out, &status);
        // Buffered bytes reach the file at the sync and the close, whose
        // failure is a failed save; the file is on the disk before it
        // takes the target's name.
        synced = saved && file_stream_sync(out);
        closed = stream_close_free(out);
    } catch (...) {
        stream_close_free(out);
        throw;
    }
    // A stop (Ctrl-C) leaves the target as it was, even once all is written.
    raise_if_interrupted();
    if (PyErr_CheckSignals() != 0) throw Py::Exception();
    if (!saved) raise_status(status);
    if (!synced || closed != 0) raise_error("Could not write the MDF file");
    const Py::Object written = text_of(temporary.path);
    if (!existing.isNone()) {
        // The target keeps its permissions, and its owner where this
        // process may give it.
        os_call("chmod", {written, call(module_attribute("stat", "S_IMODE"), {attribute_of(existing, "st_mode")})});
        try {
            os_call("chown", {written, attribute_of(existing, "st_uid"), attribute_of(existing, "st_gid")});
        } catch (Py::Exception& e) {
            if (!PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
            e.clear();
        }
    }
    os_call("replace", {written, text_of(path)});
    temporary.keep = true;
    sync_directory(path);
}

}  // namespace

Py::Object file_identity(const Py::Object& source) {
    try {
        Py::Object status;
        const bool stream = !PyUnicode_Check(source.ptr()) && !is_instance_of(source, "pathlib", "Path");
        if (stream && !is_instance_of(source, "io", "IOBase")) return Py::None();
        try {
            status = stream ? call(module_attribute("os", "fstat"), {call_method(source, "fileno")})
                            : call(module_attribute("os", "stat"), {source});
        } catch (Py::Exception& e) {
            e.clear();  // no file behind it (a memory stream, a path that does not exist)
            return stream ? source : Py::None();
        }
        Py::Tuple identity(2);
        identity[0] = attribute_of(status, "st_dev");
        identity[1] = attribute_of(status, "st_ino");
        return identity;
    } catch (Py::Exception& e) {
        e.clear();
        return Py::None();
    }
}

void save_mdf(Stream* stream, bool native, const Py::Object& source_identity, const Py::Object& target) {
    const bool path = PyUnicode_Check(target.ptr()) || is_instance_of(target, "pathlib", "Path");
    if (!path && !is_instance_of(target, "io", "IOBase"))
        throw Py::TypeError("target must be a path or a writable binary stream");
    if (!source_identity.isNone() && (target.is(source_identity) || file_identity(target) == source_identity))
        throw Py::ValueError("Cannot save over the file that is open");

    // A model of its own: sorting rewrites it.
    MdfModelPtr model;
    Status status;
    bool sorted = false;
    {
        NativeWork work(native);
        model.reset(mdf_model_open(stream, &status));
        sorted = model && mdf_model_sort(model.get());
    }
    raise_if_interrupted();
    if (!model) raise_status(status);
    if (!sorted) throw Py::MemoryError("Could not sort the data groups");
    if (path) {
        save_to_path(model.get(), target, native);
    } else {
        save_to_stream(model.get(), target);
    }
}

}  // namespace busrover::python
