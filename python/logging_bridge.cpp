// Core diagnostics to Python's logging: every core message becomes one call
// of the "busrover" logger's method for its level, so applications filter and
// route them with ordinary logging configuration.
#include <cstring>

#include "busrover/log/log.h"
#include "binding.h"
#include "module.h"

namespace busrover::python {

namespace {

const char* method_for_level(int32_t level) {
    switch (level) {
        case 3: return "info";
        case 4: return "warning";
        case 5: return "error";
        case 6: return "critical";
        default: return "debug";  // Verbose, Debug and anything unknown
    }
}

// The sink callback. It runs on the thread that logged, inside a call from
// Python, but maybe in native work that let the interpreter lock go (reading
// a file given by path): it takes the lock back for the call. A Python
// exception (a raising handler) is thrown on as Py::Exception and passes
// through the core code that logged; it stays set for the thread.
void forward_log_message(LogMessage* message, void* user_data) {
    WithInterpreter interpreter;
    auto* module = static_cast<BusroverModule*>(user_data);
    Py::Object logger(module->logger);
    if (logger.isNone()) return;
    // Message text only. Bytes that are not UTF-8 (a garbage block tag from a
    // file that is no MDF) are shown as escapes rather than failing the open.
    const char* text = message->buffer_start;
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
    if (!decoded) throw Py::Exception();
    Py::Object line(decoded, true);
    Py::Object method(attribute_of(logger, method_for_level(message->level)));
    if (!method.isCallable()) throw Py::TypeError("logger method is not callable");
    Py::Tuple args(1);
    args[0] = line;
    Py::Callable(method).apply(args);
}

}  // namespace

bool BusroverModule::setup_logging() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
        PyErr_Clear();
        return false;
    }
    Py::Module logging_module(logging, true);
    if (logging_module.isNone()) return false;
    Py::Object get_logger(attribute_of(logging_module, "getLogger"));
    if (!get_logger.isCallable()) throw Py::TypeError("logging.getLogger is not callable");
    Py::Tuple args(1);
    args[0] = Py::String("busrover");
    logger = Py::Callable(get_logger).apply(args);
    if (logger.isNone()) return false;
    log_set_sink(LogFlag::Message, this, &forward_log_message);
    return true;
}

}  // namespace busrover::python
