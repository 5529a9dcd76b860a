// MdfFile: one bus-logging file opened for reading.
//
// Owns the model, the stream stack the model reads through (a 262144-byte
// cache on top, then the decoded container layer or the source itself) and,
// for a Python stream source, the IOWrapper whose adapter lies at the bottom.
#pragma once

#include <memory>

#include "CXX/Extensions.hxx"
#include "core/stream/stream.h"

namespace busrover {
struct MdfModel;
}

namespace busrover::python {

struct ModelCloser {
    void operator()(MdfModel* model) const noexcept;
};

class cMdfWrapper : public Py::PythonClass<cMdfWrapper> {
public:
    cMdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
    ~cMdfWrapper() override;

    // Registers the type; data_frames tells whether numpy, pandas and
    // datetime imported, which decides the method table.
    static void init_type(bool data_frames);

    Py::Object get_data_frame();
    Py::Object get_data_frame_can_error();
    Py::Object get_data_frame_lin();
    Py::Object get_first_measurement();
    Py::Object get_metadata();
    Py::Object get_iterator(const Py::Tuple& args);

    MdfModel* model_ptr() { return model.get(); }

private:
    // Released in reverse order on destruction: the IOWrapper first, then the
    // stream stack, then the model (which no longer reads the stream).
    std::unique_ptr<MdfModel, ModelCloser> model;
    StreamPtr stream;
    Py::Object io_wrapper;
};

}  // namespace busrover::python
