#include "bus_msg_wrapper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "binding.h"

namespace busrover::python {

namespace {

// A BusMsgWrapper as laid out in memory: PyCXX's instance header, then the
// message. Instances made by calling the type start zero-filled (kind 0).
struct MsgInstance {
    Py::PythonClassInstance base;
    PackedMessage message;  // size > 8: heap_bytes, from PyMem_Malloc
};
static_assert(sizeof(MsgInstance) <= 64, "one small-object block per message");

enum Attribute {
    Timestamp,
    Id,
    Data,
    Channel,
    Kind,
    IsExtendedId,
    IsRemoteFrame,
    IsErrorFrame,
    IsFd,
    BitrateSwitch,
    ErrorStateIndicator,
    IsRx,
    Dlc,
    ErrorType,
    ReceivedDataByteCount,
    IdeStored,
    AttributeCount
};

constexpr const char* kAttributeNames[AttributeCount] = {
    "timestamp",
    "id",
    "data",
    "channel",
    "kind",
    "is_extended_id",
    "is_remote_frame",
    "is_error_frame",
    "is_fd",
    "bitrate_switch",
    "error_state_indicator",
    "is_rx",
    "dlc",
    "error_type",
    "received_data_byte_count",
    // For busrover.can: whether is_extended_id comes from the file (error
    // frames hold it only when their group has an IDE channel).
    "_ide_stored",
};

// Interned names, made once by init_type and kept for the process: names
// written in Python code are interned too, so most lookups end at a pointer
// comparison.
PyObject* g_attribute_names[AttributeCount] = {};

int attribute_index(PyObject* name) {
    for (int i = 0; i < AttributeCount; ++i)
        if (name == g_attribute_names[i]) return i;
    if (!PyUnicode_Check(name)) return AttributeCount;
    for (int i = 0; i < AttributeCount; ++i)
        if (PyUnicode_Compare(name, g_attribute_names[i]) == 0) return i;
    return AttributeCount;
}

// The MessageTypes member of a kind, looked up in the package on first use
// and kept for the process (the package's enum lives as long).
PyObject* kind_member(uint8_t kind) {
    static PyObject* members[5] = {};
    if (!members[kind]) {
        static constexpr const char* kMemberNames[5] = {nullptr, "CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame",
                                                        "LIN_Frame"};
        PyObject* package = PyImport_ImportModule("busrover");
        if (!package) throw Py::Exception();
        Py::Module busrover_package(package, true);
        Py::Object message_types(attribute_of(busrover_package, "MessageTypes"));
        Py::Object member(attribute_of(message_types, kMemberNames[kind]));
        members[kind] = Py::new_reference_to(member.ptr());
    }
    return Py::new_reference_to(members[kind]);
}

const uint8_t* data_of(const PackedMessage& m) {
    return m.size > sizeof m.inline_bytes ? m.heap_bytes : m.inline_bytes;
}

// The copy inside a wrapper of this type (or a subclass); kind 0 when it
// holds no message.
const PackedMessage& require_message(PyObject* self) {
    const PackedMessage& m = reinterpret_cast<const MsgInstance*>(self)->message;
    if (m.kind == 0) raise_error("BusMsgWrapper holds no message");
    return m;
}

PyObject* flag(const PackedMessage& m, uint8_t bit) { return PyBool_FromLong((m.flags & bit) != 0); }

// Slot handlers. They must not assume a message: an instance made by calling
// the type, or with BusMsgWrapper.__new__ alone, has none.

PyObject* msg_getattro(PyObject* self, PyObject* name) {
    try {
        const int attribute = attribute_index(name);
        if (attribute == AttributeCount) return PyObject_GenericGetAttr(self, name);
        const PackedMessage& m = require_message(self);
        const auto kind = static_cast<MessageKind>(m.kind);
        switch (attribute) {
            case Timestamp: return PyFloat_FromDouble(m.timestamp);
            case Id: return PyLong_FromUnsignedLong(m.identifier);
            case Data: return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data_of(m)), m.size);
            case Channel: return PyLong_FromLong(m.channel);
            case Kind: return kind_member(m.kind);
            case IsExtendedId: return flag(m, MessageFlag::Ide);
            case IsRemoteFrame: return PyBool_FromLong(kind == MessageKind::CanRemoteFrame);
            case IsErrorFrame: return PyBool_FromLong(kind == MessageKind::CanErrorFrame);
            case IsFd: return flag(m, MessageFlag::Edl);
            case BitrateSwitch: return flag(m, MessageFlag::Brs);
            case ErrorStateIndicator: return flag(m, MessageFlag::Esi);
            // Dir 0 is a received frame; an error frame whose group holds no
            // direction was seen on the bus.
            case IsRx: return PyBool_FromLong((m.flags & MessageFlag::Dir) == 0);
            case Dlc: return PyLong_FromLong(m.dlc);
            case ErrorType:
                if (kind == MessageKind::CanErrorFrame) return PyLong_FromLong(m.detail);
                Py_RETURN_NONE;
            case ReceivedDataByteCount:
                if (kind == MessageKind::LinFrame) return PyLong_FromLong(m.detail);
                Py_RETURN_NONE;
            default:  // IdeStored
                return PyBool_FromLong(kind != MessageKind::CanErrorFrame || (m.flags & MessageFlag::IdeStored));
        }
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* msg_richcompare(PyObject* self, PyObject* other, int op) {
    try {
        if (Py_TYPE(other) != BusMsgWrapper::type_object() || Py_TYPE(self) != BusMsgWrapper::type_object())
            raise_error("Cannot compare different types");
        const double a = require_message(self).timestamp;
        const double b = require_message(other).timestamp;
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
        const PackedMessage& m = require_message(self);
        // "%.6f" of a large time stamp runs to hundreds of digits (1e300
        // has 301): size the text by the formatter's own count.
        const int n = std::snprintf(nullptr, 0, "%.6f - %08X - ", m.timestamp, m.identifier);
        if (n < 0) raise_error("Could not format message");
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(text.data(), text.size(), "%.6f - %08X - ", m.timestamp, m.identifier);
        text.resize(static_cast<size_t>(n));
        text.reserve(text.size() + 2 * size_t{m.size});
        static constexpr char hex[] = "0123456789ABCDEF";
        const uint8_t* data = data_of(m);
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

void msg_dealloc(PyObject* self) {
    auto* instance = reinterpret_cast<MsgInstance*>(self);
    PackedMessage& m = instance->message;
    if (m.kind != 0 && m.size > sizeof m.inline_bytes) PyMem_Free(m.heap_bytes);
    delete instance->base.m_pycxx_object;  // made by __init__ only
    PyTypeObject* type = Py_TYPE(self);
    if (type == BusMsgWrapper::type_object()) PyObject_Free(self);
    else reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);  // a subclass
    // Every instance holds a reference to its heap type.
    Py_DECREF(type);
}

}  // namespace

BusMsgWrapper::BusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<BusMsgWrapper>(self, args, kwds) {}

PyObject* BusMsgWrapper::make(const PackedMessage& fields, const uint8_t* bytes) {
    // What the type's allocator does for a type without garbage collection,
    // without its zero-filling: every field is set here. The type's tp_free
    // (PyObject_Free) releases it.
    PyTypeObject* type = type_object();
    auto* instance = static_cast<MsgInstance*>(PyObject_Malloc(sizeof(MsgInstance)));
    if (!instance) return PyErr_NoMemory();
    PyObject* object = PyObject_Init(reinterpret_cast<PyObject*>(instance), type);  // takes a type reference
    instance->base.m_pycxx_object = nullptr;
    PackedMessage& m = instance->message;
    const uint8_t kind = fields.kind;
    m = fields;
    m.kind = 0;
    if (m.size > sizeof m.inline_bytes) {
        m.heap_bytes = static_cast<uint8_t*>(PyMem_Malloc(m.size));
        if (!m.heap_bytes) {
            Py_DECREF(object);  // kind 0: nothing to free
            return PyErr_NoMemory();
        }
        std::memcpy(m.heap_bytes, bytes, m.size);
    } else if (m.size) {
        std::memcpy(m.inline_bytes, bytes, m.size);
    }
    m.kind = kind;
    return object;
}

void BusMsgWrapper::init_type() {
    Py::PythonType& type = prepare_type<BusMsgWrapper>(behaviors(), "busrover.BusMsgWrapper", "Wrapper for messages");
    set_basic_size(type, sizeof(MsgInstance));
    for (int i = 0; i < AttributeCount; ++i)
        if (!g_attribute_names[i] && !(g_attribute_names[i] = PyUnicode_InternFromString(kAttributeNames[i])))
            throw Py::Exception();
    set_slot(type, Py_tp_getattro, reinterpret_cast<void*>(&msg_getattro));
    set_slot(type, Py_tp_richcompare, reinterpret_cast<void*>(&msg_richcompare));
    set_slot(type, Py_tp_str, reinterpret_cast<void*>(&msg_str));
    set_slot(type, Py_tp_dealloc, reinterpret_cast<void*>(&msg_dealloc));
    type.readyType();
}

}  // namespace busrover::python
