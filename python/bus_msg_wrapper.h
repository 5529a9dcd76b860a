// BusMsgWrapper: the Python object carrying one decoded bus message. It owns
// a copy of the message, independent of the cursor storage it came from.
#pragma once

#include <cstdint>

#include "CXX/Extensions.hxx"
#include "core/bus/bus_message.h"

namespace busrover::python {

// Everything Python can reach of a message, packed: files hold millions of
// messages, so the copy lives inside the Python object itself (one
// allocation of 64 bytes) and attributes become Python objects only when
// read. Payloads over eight bytes (CAN FD) go to a separate allocation.
struct HeldMessage {
    enum Flag : uint8_t { Ide = 1, Dir = 2, Edl = 4, Esi = 8, Brs = 16, IdeStored = 32 };  // IdeStored: error frames

    double timestamp;
    uint32_t identifier;
    uint8_t kind;     // MessageKind 1 to 4; 0 for an instance holding no message
    uint8_t channel;  // bus channel
    uint8_t dlc;      // CAN: the DLC channel; LIN: the data-length channel
    uint8_t flags;    // Flag bits
    uint8_t size;     // data bytes held: the data length cut to the variant's capacity
    uint8_t detail;   // CAN error frame: error type; LIN: received data byte count
    union {
        uint8_t inline_bytes[8];
        uint8_t* heap_bytes;    // size > 8, in a wrapper
        uint64_t spill_offset;  // size > 8, queued natively: where the bytes are kept
    };

    const uint8_t* data() const { return size > sizeof inline_bytes ? heap_bytes : inline_bytes; }
};

class cBusMsgWrapper : public Py::PythonClass<cBusMsgWrapper> {
public:
    cBusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);

    static void init_type();

    // A new wrapper holding a copy of message (kinds 1 to 4), or null with a
    // Python exception set: ValueError "Unknown message type" for any other
    // kind, MemoryError. Calls nothing in Python; made once per message.
    static PyObject* make(const BusMessage& message);

    // The fields of a message of kind 1 to 4, without its data bytes: fields
    // gets everything but the bytes (size says how many); the bytes are
    // returned, pointing into message.
    static const uint8_t* pack(const BusMessage& message, HeldMessage* fields);

    // A new wrapper from packed fields and their size data bytes, or null
    // with a Python exception set.
    static PyObject* make(const HeldMessage& fields, const uint8_t* bytes);

    // The copy inside a wrapper of this type (or a subclass); kind 0 when it
    // holds no message.
    static const HeldMessage& held_of(PyObject* wrapper);
};

}  // namespace busrover::python
