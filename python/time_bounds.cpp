#include "python/time_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/blocks.h"
#include "core/mdf/model.h"
#include "python/binding.h"

namespace busrover::python {

namespace {

// Time stamps in microseconds relative to the measurement start.
struct Range {
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    // A time stamp the table cannot place on its index (NaT) bounds nothing.
    void add(double timestamp) {
        const double us = timestamp * 1e6;
        if (!(std::fabs(us) < 9.2e18)) return;
        first = std::min(first, us);
        last = std::max(last, us);
    }
    void add(const Range& other) {
        first = std::min(first, other.first);
        last = std::max(last, other.last);
    }
    bool empty() const { return first > last; }
};

CursorPtr new_cursor(DataGroupBlock* group) {
    CursorPtr cursor(cursor_create(group));
    if (!cursor) throw Py::MemoryError("Could not allocate a record cursor");
    return cursor;
}

// Every record of the group, decoded.
void scan_group(DataGroupBlock* group, MessageKind kind, Range& range) {
    CursorPtr cursor = new_cursor(group);
    MessageIterator it;
    for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it))
        if (it.kind == static_cast<uint32_t>(kind)) range.add(it.message->timestamp);
    if (cursor_out_of_memory(cursor.get())) throw Py::MemoryError("Out of memory while reading records");
}

// The first and last record of a group whose records all have one size.
// False when the group is not of that shape or an end record is not of the
// kind: the caller then scans it.
bool bound_by_ends(DataGroupBlock* group, MessageKind kind, Range& range) {
    const RecordLayoutTable& table = group->record_layouts;
    if (group->channel_groups.size() != 1 || table.size() != 1) return false;
    const RecordLayout& layout = table.begin()->second;
    if (layout.record_size <= 0) return false;
    if (!group->data) return true;  // no data: no records
    // Compressed or listed data has no place to jump to: the caller scans it.
    auto* data = block_as<DataBlock>(group->data);
    if (!data) return false;
    CursorPtr cursor = new_cursor(group);
    if (layout.index >= cursor->bus.size() || cursor->bus[layout.index].message_kind != kind) return false;
    const uint64_t stride = uint64_t{group->record_id_size} + static_cast<uint64_t>(layout.record_size);
    const uint64_t count = data_section_size(data) / stride;
    if (count == 0) return true;
    Range ends;
    for (const uint64_t position : {uint64_t{0}, (count - 1) * stride}) {
        cursor->position = position;
        cursor->last_layout = nullptr;
        const RecordView* view = read_record(group, cursor.get());
        if (cursor_out_of_memory(cursor.get())) throw Py::MemoryError("Out of memory while reading records");
        if (!view) return false;
        const FrameDecoder decoder = cursor->decoder ? cursor->decoder : default_frame_decoder;
        if (decoder(view, &cursor->message) != static_cast<uint32_t>(kind)) return false;
        ends.add(cursor->message.timestamp);
    }
    if (ends.empty()) return false;
    range.add(ends);
    return true;
}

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
    if (args.size() != 1) throw Py::ValueError("Did only expect a single argument");
    const long code = PyLong_AsLong(args[0].ptr());
    if (code == -1 && PyErr_Occurred()) throw Py::Exception();
    if (code < 1 || code > 4) throw Py::ValueError("Unknown message kind");
    const auto kind = static_cast<MessageKind>(code);

    Range range;
    if (BlockList* groups = mdf_model_data_groups(model)) {
        NativeWork work(false);  // a scan reads every record: it stops at Ctrl-C
        for (const BlockRef& ref : *groups) {
            auto* group = block_as<DataGroupBlock>(ref);
            if (!group || !record_layouts_have_kind(group, kind)) continue;
            if (!bound_by_ends(group, kind, range)) scan_group(group, kind, range);
        }
    }
    raise_if_interrupted();
    if (range.empty()) return Py::None();
    // The table adds the start's sub-microsecond part before it truncates,
    // which moves a stamp by less than one microsecond: the bounds take the
    // whole microseconds below and above that.
    const HeaderBlock* header = mdf_model_header(model);
    const uint64_t start_ns = header ? header->start_time_ns : 0;
    const Py::Object start_us = owned(PyLong_FromUnsignedLongLong(start_ns / 1000));
    Py::Tuple result(2);
    result[0] = absolute(start_us, std::floor(range.first));
    result[1] = absolute(start_us, std::ceil(range.last) + 1);
    return result;
}

}  // namespace busrover::python
