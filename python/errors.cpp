#include "errors.h"

#include <cstring>

namespace busrover::python {

namespace {

// busrover.<name>, a new reference; RuntimeError (borrowed, made new) when
// the package cannot give it, so that the failure being raised is not lost
// behind a failed lookup.
PyObject* package_class(const char* name) {
    if (PyObject* package = PyImport_ImportModule("busrover")) {
        PyObject* cls = PyObject_GetAttrString(package, name);
        Py_DECREF(package);
        if (cls && PyExceptionClass_Check(cls)) return cls;
        Py_XDECREF(cls);
    }
    PyErr_Clear();
    Py_INCREF(PyExc_RuntimeError);
    return PyExc_RuntimeError;
}

void set_package_error(const char* name, const char* text) {
    PyObject* cls = package_class(name);
    PyErr_SetString(cls, text);
    Py_DECREF(cls);
}

const char* class_of(Cause cause) {
    switch (cause) {
        case Cause::Damaged: return "DamagedFileError";
        case Cause::Unsupported: return "UnsupportedFileError";
        case Cause::NoPassword:
        case Cause::WrongPassword: return "PasswordError";
        case Cause::Limit: return "LimitError";
        default: return "Error";
    }
}

// How a user raises the bound that refused: busrover.Limits takes the same
// names as the core's limits.
std::string with_limit_hint(const Status& status) {
    std::string text = status.message;
    if (status.cause != Cause::Limit || !status.setting) return text;
    const bool plural = std::strcmp(status.setting, "max_nesting") == 0;  // "containers are nested ..."
    text += "; pass limits=busrover.Limits(";
    text += status.setting;
    text += plural ? "=...) to accept them" : "=...) to accept it";
    return text;
}

}  // namespace

void raise_status(const Status& status) {
    switch (status.cause) {
        case Cause::OutOfMemory: throw Py::MemoryError(status.message);
        case Cause::Interrupted:
        case Cause::CallerFailed:
            if (PyErr_Occurred()) throw Py::Exception();
            break;
        default: break;
    }
    set_package_error(class_of(status.cause), with_limit_hint(status).c_str());
    throw Py::Exception();
}

void raise_error(const std::string& text) {
    set_error(text.c_str());
    throw Py::Exception();
}

void set_error(const char* text) { set_package_error("Error", text); }

}  // namespace busrover::python
