#include "time_bounds.h"

#include <cmath>

#include "busrover/mdf/model.h"
#include "busrover/table/time_range.h"
#include "binding.h"

namespace busrover::python {

namespace {

Py::Object owned(PyObject* object) {
    if (!object) throw Py::Exception();
    return Py::asObject(object);
}

// start_us + whole, as a Python int (no overflow whatever the file says).
Py::Object absolute(const Py::Object& start_us, double whole) {
    Py::Object offset = owned(PyLong_FromDouble(whole));
    return owned(PyNumber_Add(start_us.ptr(), offset.ptr()));
}

}  // namespace

Py::Object time_bounds(MdfModel* model, const Py::Tuple& args) {
    if (args.size() != 1) throw Py::TypeError("_time_bounds() takes exactly one argument: the message kind");
    const long code = PyLong_AsLong(args[0].ptr());
    if (code == -1 && PyErr_Occurred()) throw Py::Exception();
    if (code < 1 || code > 4) throw Py::ValueError("Unknown message kind");
    const auto kind = static_cast<MessageKind>(code);

    TimeRange range;
    Status status;
    bool found;
    {
        NativeWork work(false);  // a scan reads every record: it stops at Ctrl-C
        found = kind_time_range(model, kind, &range, &status);
    }
    raise_if_interrupted();
    if (!found) raise_status(status);
    if (range.empty()) return Py::None();
    // The table adds the start's sub-microsecond part before it truncates,
    // which moves a stamp by less than one microsecond: the bounds take the
    // whole microseconds below and above that.
    const Py::Object start_us = owned(PyLong_FromUnsignedLongLong(mdf_model_start_ns(model) / 1000));
    Py::Tuple result(2);
    result[0] = absolute(start_us, std::floor(range.first));
    result[1] = absolute(start_us, std::ceil(range.last) + 1);
    return result;
}

}  // namespace busrover::python
