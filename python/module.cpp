// Module entry: the one BusroverModule of the process, the logging bridge
// before any type, then the three types, and MdfFile in the module dictionary.
#include "module.h"

#include <memory>

#include "frames_to_arrow.h"
#include "binding.h"
#include "bus_msg_wrapper.h"
#include "python_stream.h"
#include "message_iterator.h"
#include "mdf_file.h"

namespace busrover::python {

namespace {

// True when name imports; a failed import is cleared so it never reaches the importer.
bool importable(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(module);
    return true;
}

}  // namespace

BusroverModule::BusroverModule() : Py::ExtensionModule<BusroverModule>("busrover"), logger(Py::None()) {
    if (!setup_logging()) raise_error("Could not setup logging");
    // MdfFile first: its optional imports run before the other types are readied.
    const bool data_frames = importable("numpy") && importable("pandas") && importable("datetime");
    MdfWrapper::init_type(data_frames);
    BusMsgWrapper::init_type();
    init_iterator_type();
    IOWrapper::init_type();
    init_arrow_table_type();
    initialize("");
    Py::Dict dict(moduleDictionary());
    dict["MdfFile"] = MdfWrapper::type();
    dict["ArrowTable"] = arrow_table_type();
}

namespace {

PyObject* init_module() {
    try {
        // Built once per process, thread-safely, and never destroyed: the
        // types and the logging sink refer to it for the life of the process.
        // It keeps its own reference to the module object, so the object is
        // never handed out after the interpreter released it.
        static BusroverModule* module = std::make_unique<BusroverModule>().release();
        return Py::new_reference_to(module->module());
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace

}  // namespace busrover::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_busrover() {
    return busrover::python::init_module();
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_busrover_d() {
    return busrover::python::init_module();
}
