#include "python/bus_msg_wrapper.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "python/binding.h"

namespace busrover::python {

namespace {

// Slot handlers. They must not assume a native object: an instance made with
// BusMsgWrapper.__new__ alone has none.

PyObject* msg_getattro(PyObject* self, PyObject* name) {
    try {
        // Compared in place: no text conversion on this hot path.
        enum { Other, Timestamp, Id, Data } attribute = Other;
        if (PyUnicode_Check(name)) {
            if (PyUnicode_CompareWithASCIIString(name, "timestamp") == 0) attribute = Timestamp;
            else if (PyUnicode_CompareWithASCIIString(name, "id") == 0) attribute = Id;
            else if (PyUnicode_CompareWithASCIIString(name, "data") == 0) attribute = Data;
        }
        if (attribute == Other) return PyObject_GenericGetAttr(self, name);
        const cBusMsgWrapper::Copy& m = require_native<cBusMsgWrapper>(self)->held();
        if (attribute == Timestamp) return PyFloat_FromDouble(m.timestamp);
        if (attribute == Id) return PyLong_FromUnsignedLong(m.identifier);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.data()), m.size);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* msg_richcompare(PyObject* self, PyObject* other, int op) {
    try {
        if (Py_TYPE(other) != cBusMsgWrapper::type_object() || Py_TYPE(self) != cBusMsgWrapper::type_object())
            throw Py::RuntimeError("Cannot compare different types");
        const double a = require_native<cBusMsgWrapper>(self)->held().timestamp;
        const double b = require_native<cBusMsgWrapper>(other)->held().timestamp;
        bool r = false;
        switch (op) {
            case Py_LT: r = a < b; break;
            case Py_LE: r = a <= b; break;
            case Py_EQ: r = a == b; break;
            case Py_NE: r = !(a == b); break;
            case Py_GT: r = a > b; break;
            case Py_GE: r = a >= b; break;
            default: Py_RETURN_NOTIMPLEMENTED;
        }
        return PyBool_FromLong(r);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* msg_str(PyObject* self) {
    try {
        const cBusMsgWrapper::Copy& m = require_native<cBusMsgWrapper>(self)->held();
        // "%.6f" of a large time stamp runs to hundreds of digits (1e300
        // has 301): size the text by the formatter's own count.
        const int n = std::snprintf(nullptr, 0, "%.6f - %08X - ", m.timestamp, m.identifier);
        if (n < 0) throw Py::RuntimeError("Could not format message");
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(text.data(), text.size(), "%.6f - %08X - ", m.timestamp, m.identifier);
        text.resize(static_cast<size_t>(n));
        text.reserve(text.size() + 2 * size_t{m.size});
        static constexpr char hex[] = "0123456789ABCDEF";
        const uint8_t* data = m.data();
        for (unsigned i = 0; i < m.size; ++i) {
            text.push_back(hex[data[i] >> 4]);
            text.push_back(hex[data[i] & 0xF]);
        }
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace

cBusMsgWrapper::cBusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cBusMsgWrapper>(self, args, kwds) {}

const cBusMsgWrapper::Copy& cBusMsgWrapper::held() const {
    if (!copy) throw Py::RuntimeError("BusMsgWrapper holds no message");
    return *copy;
}

Py::Object cBusMsgWrapper::make(const BusMessage& message) {
    const auto kind = static_cast<MessageKind>(message.kind);
    if (kind != MessageKind::CanDataFrame && kind != MessageKind::CanRemoteFrame &&
        kind != MessageKind::CanErrorFrame && kind != MessageKind::LinFrame)
        throw Py::ValueError("Unknown message type");
    // What calling the type without arguments does, minus the argument
    // objects: this runs once per message of a file.
    PyTypeObject* type = type_object();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (!object) throw Py::Exception();
    Py::Object instance(object, true);
    auto* python_instance = reinterpret_cast<Py::PythonClassInstance*>(object);
    // The constructor ignores its arguments; these live as long as the process.
    static Py::Tuple& no_args = *std::make_unique<Py::Tuple>(0).release();
    static Py::Dict& no_keywords = *std::make_unique<Py::Dict>().release();
    auto native = std::make_unique<cBusMsgWrapper>(python_instance, no_args, no_keywords);
    cBusMsgWrapper* wrapper = native.get();
    python_instance->m_pycxx_object = native.release();
    Copy& m = wrapper->copy.emplace();
    m.timestamp = message.timestamp;
    m.identifier = message.identifier;
    // The data length is the file's word; the message has no more bytes than
    // its variant holds.
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (kind == MessageKind::LinFrame) {
        data = message.lin.data;
        size = std::min<uint64_t>(message.data_length, kLinDataCapacity);
    } else if (kind != MessageKind::CanErrorFrame) {
        data = message.can.data;
        size = std::min<uint64_t>(message.data_length, kCanDataCapacity);
    }
    m.size = static_cast<uint8_t>(size);
    if (size > sizeof m.inline_data) {
        m.heap_data = std::make_unique<uint8_t[]>(size);
        std::memcpy(m.heap_data.get(), data, size);
    } else if (size) {
        std::memcpy(m.inline_data, data, size);
    }
    return instance;
}

double cBusMsgWrapper::timestamp_of(PyObject* wrapper) {
    return native_of<cBusMsgWrapper>(wrapper)->copy->timestamp;
}

void cBusMsgWrapper::init_type() {
    Py::PythonType& type = prepare_type<cBusMsgWrapper>(behaviors(), "busrover.BusMsgWrapper", "Wrapper for messages");
    set_slot(type, Py_tp_getattro, reinterpret_cast<void*>(&msg_getattro));
    set_slot(type, Py_tp_richcompare, reinterpret_cast<void*>(&msg_richcompare));
    set_slot(type, Py_tp_str, reinterpret_cast<void*>(&msg_str));
    type.readyType();
}

}  // namespace busrover::python
