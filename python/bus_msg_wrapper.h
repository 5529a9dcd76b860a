// BusMsgWrapper: the Python object carrying one decoded bus message. It owns
// a copy of the message, independent of the cursor storage it came from.
#pragma once

#include <optional>

#include "CXX/Extensions.hxx"
#include "core/bus/bus_message.h"

namespace busrover::python {

class cBusMsgWrapper : public Py::PythonClass<cBusMsgWrapper> {
public:
    cBusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);

    static void init_type();

    // A new wrapper holding a copy of message (kinds 1 to 4); ValueError
    // "Unknown message type" for any other kind.
    static Py::Object make(const BusMessage& message);

    // The time stamp of a wrapper known to hold a message; for sorting.
    static double timestamp_of(PyObject* wrapper);

    // The message, or a Python exception for a wrapper made by calling the type.
    const BusMessage& message() const;
    // The data bytes, cut to the capacity of the message's variant.
    uint64_t data_size() const;

private:
    std::optional<BusMessage> copy;
};

}  // namespace busrover::python
