// BusMsgWrapper: the Python object carrying one decoded bus message. It owns
// a copy of the message, independent of the cursor storage it came from.
#pragma once

#include <memory>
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

    // What Python can reach of a message: its time stamp, identifier and data
    // bytes (cut to the capacity of the message's variant). Files hold
    // millions of messages, so the copy keeps no more than that, with up to
    // eight data bytes in place.
    struct Copy {
        double timestamp = 0;
        uint32_t identifier = 0;
        uint8_t size = 0;
        uint8_t inline_data[8] = {};
        std::unique_ptr<uint8_t[]> heap_data;  // CAN FD payloads over eight bytes

        const uint8_t* data() const { return heap_data ? heap_data.get() : inline_data; }
    };

    // The copy, or a Python exception for a wrapper made by calling the type.
    const Copy& held() const;

private:
    std::optional<Copy> copy;
};

}  // namespace busrover::python
