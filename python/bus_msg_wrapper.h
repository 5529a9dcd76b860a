// BusMsgWrapper: the Python object carrying one decoded bus message. It owns
// a copy of the message, independent of the cursor storage it came from.
//
// Files hold millions of messages, so the copy is the packed message inside
// the Python object itself (one allocation of 64 bytes), and attributes
// become Python objects only when read. Payloads over eight bytes (CAN FD)
// go to a separate allocation.
#pragma once

#include <cstdint>

#include "CXX/Extensions.hxx"
#include "busrover/table/message_rows.h"

namespace busrover::python {

class BusMsgWrapper : public Py::PythonClass<BusMsgWrapper> {
public:
    BusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);

    static void init_type();

    // A new wrapper from packed fields (kind 1 to 4) and their size data
    // bytes, or null with a Python exception set. Calls nothing in Python;
    // made once per message.
    static PyObject* make(const PackedMessage& fields, const uint8_t* bytes);
};

}  // namespace busrover::python
