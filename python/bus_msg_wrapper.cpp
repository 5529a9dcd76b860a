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
        const cBusMsgWrapper* wrapper = require_native<cBusMsgWrapper>(self);
        const BusMessage& m = wrapper->message();
        if (attribute == Timestamp) return PyFloat_FromDouble(m.timestamp);
        if (attribute == Id) return PyLong_FromUnsignedLong(m.identifier);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.data),
                                         static_cast<Py_ssize_t>(wrapper->data_size()));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* msg_richcompare(PyObject* self, PyObject* other, int op) {
    try {
        if (Py_TYPE(other) != cBusMsgWrapper::type_object() || Py_TYPE(self) != cBusMsgWrapper::type_object())
            throw Py::RuntimeError("Cannot compare different types");
        const double a = require_native<cBusMsgWrapper>(self)->message().timestamp;
        const double b = require_native<cBusMsgWrapper>(other)->message().timestamp;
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
        const cBusMsgWrapper* wrapper = require_native<cBusMsgWrapper>(self);
        const BusMessage& m = wrapper->message();
        char head[96];
        const int n = std::snprintf(head, sizeof head, "%.6f - %08X - ", m.timestamp, m.identifier);
        std::string text(head, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof head - 1) : 0);
        static constexpr char hex[] = "0123456789ABCDEF";
        const uint64_t size = wrapper->data_size();
        for (uint64_t i = 0; i < size; ++i) {
            text.push_back(hex[m.data[i] >> 4]);
            text.push_back(hex[m.data[i] & 0xF]);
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

const BusMessage& cBusMsgWrapper::message() const {
    if (!copy) throw Py::RuntimeError("BusMsgWrapper holds no message");
    return *copy;
}

uint64_t cBusMsgWrapper::data_size() const {
    const BusMessage& m = message();
    if (!m.data) return 0;
    switch (static_cast<MessageKind>(m.kind)) {
        case MessageKind::CanDataFrame:
        case MessageKind::CanRemoteFrame: return std::min<uint64_t>(m.data_length, kCanDataCapacity);
        case MessageKind::LinFrame: return std::min<uint64_t>(m.data_length, kLinDataCapacity);
        default: return 0;
    }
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
    BusMessage& m = wrapper->copy.emplace(message);
    switch (kind) {
        case MessageKind::CanErrorFrame:
            m.data = nullptr;
            m.data_length = 0;
            break;
        case MessageKind::LinFrame: m.data = m.lin.data; break;
        default: m.data = m.can.data; break;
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
