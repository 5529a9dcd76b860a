// MdfFile: one bus-logging file opened for reading.
//
// Owns the model, the stream stack the model reads through (a 262144-byte
// cache on top, then the decoded container layer or the source itself) and,
// for a Python stream source, the IOWrapper whose adapter lies at the bottom.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "CXX/Extensions.hxx"
#include "busrover/bus/message_kind.h"
#include "busrover/container/container_open.h"
#include "busrover/mdf/model.h"
#include "busrover/stream/stream.h"
#include "errors.h"
#include "gil.h"

namespace busrover::python {

class MdfWrapper : public Py::PythonClass<MdfWrapper> {
public:
    MdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
    ~MdfWrapper() override;

    // Registers the type; data_frames tells whether numpy, pandas and
    // datetime imported, which decides the method table.
    static void init_type(bool data_frames);

    // get_data_frame / _can, _can_error, _lin (dtype_backend=None or "pyarrow").
    Py::Object get_data_frame(MessageKind kind, PyObject* args, PyObject* kwds);
    Py::Object get_first_measurement();
    Py::Object get_metadata();
    Py::Object get_iterator(const Py::Tuple& args);
    Py::Object time_bounds(const Py::Tuple& args);
    Py::Object save(const Py::Tuple& args);
    Py::Object layout(const Py::Tuple& args);
    Py::Object signals(const Py::Tuple& args);

    const std::vector<ContainerLayer>& container_layers() const { return layers; }

    MdfModel* model_ptr() { return model.get(); }

    // True for a path source: reading it calls no Python. Reading needs the
    // interpreter lock from no source (a Python stream's adapter takes it
    // for each call); opening and saving keep it for a Python stream.
    bool native_source() const { return io_wrapper.isNone(); }

    // Guards the model and the stream stack, which keep reading state (the
    // cache window, lazily loaded blocks): one thread at a time, taken with
    // a FileGuard. Recursive, so that Python code run while it is held (a
    // Python stream's read, a log handler) that calls back into this file
    // finds it busy and is refused, rather than waiting for itself.
    std::recursive_mutex& file_lock() { return lock; }
    bool& busy_flag() { return busy; }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(io_wrapper.ptr());
        Py_VISIT(source_identity.ptr());  // a memory stream is its own identity
        return 0;
    }
    // The stream stack reads through the IOWrapper's adapter for as long as
    // this object lives, so that reference stays; a cycle through a Python
    // stream is broken by clearing the IOWrapper or the stream itself.
    void clear() { source_identity = Py::None(); }

private:
    // Released in reverse order on destruction: the IOWrapper first, then the
    // stream stack, then the model (which no longer reads the stream).
    MdfModelPtr model;
    StreamPtr stream;
    Py::Object io_wrapper;
    // The file behind the data source, which save must not overwrite.
    Py::Object source_identity;
    // The container layers peeled off the source, outermost first.
    std::vector<ContainerLayer> layers;
    std::recursive_mutex lock;
    bool busy = false;  // set while a FileGuard holds the lock
};

// Holds a file's lock for a scope. It waits only with the interpreter lock
// released: the holder may need the interpreter before it lets go (a Python
// stream, a log handler), so waiting while holding it could deadlock.
// Finding the file busy once the lock is ours means this thread is already
// inside it, called back from Python code it ran; carrying on would move
// the reading state under the outer call and give it wrong data.
// What a stream's or log handler's call back into the file it is reading is
// refused with, from the same thread, instead of waiting for itself.
inline constexpr const char* kInUseByThisThread =
    "MdfFile is in use by this thread: a stream or log handler called back into the file it is reading";

class FileGuard {
public:
    explicit FileGuard(MdfWrapper& file) : hold(file.file_lock(), std::try_to_lock), busy(file.busy_flag()) {
        if (!hold.owns_lock()) lock_without_interpreter(hold);
        if (busy) raise_error(kInUseByThisThread);
        busy = true;
    }
    ~FileGuard() { busy = false; }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

private:
    std::unique_lock<std::recursive_mutex> hold;
    bool& busy;
};

}  // namespace busrover::python
