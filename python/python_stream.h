// IOWrapper: holds a readable Python binary stream and owns a Stream adapter
// whose operations call the stream's read, tell and seek. The MdfFile keeps
// the IOWrapper alive for as long as the adapter can be used.
#pragma once

#include <memory>

#include "CXX/Extensions.hxx"
#include "busrover/stream/stream.h"

namespace busrover::python {

class IOWrapper;

// The adapter record: the operation table, then the owner.
struct PythonStreamAdapter : Stream {
    IOWrapper* owner;
};

class IOWrapper : public Py::PythonClass<IOWrapper> {
public:
    IOWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
    ~IOWrapper() override;

    static void init_type();

    // The adapter; it belongs to this object, so nothing in a stream stack closes it.
    Stream* adapter_stream() { return adapter.get(); }
    Py::Object& python_stream() { return source; }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(source.ptr());
        return 0;
    }
    // The adapter then finds no stream methods and raises AttributeError.
    void clear() { source = Py::None(); }

private:
    std::unique_ptr<PythonStreamAdapter> adapter;
    Py::Object source;
};

}  // namespace busrover::python
