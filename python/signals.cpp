#include "signals.h"

#include <cstddef>
#include <string>
#include <vector>

#include "busrover/signals/signal_decoder.h"
#include "busrover/table/message_rows.h"
#include "binding.h"
#include "frames_to_pandas.h"
#include "gil.h"
#include "mdf_file.h"

namespace busrover::python {

namespace {

int64_t integer_of(const Py::Object& value, const char* what) {
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Py::TypeError(std::string(what) + " must be an int");
    }
    return v;
}

uint32_t u32_of(const Py::Object& value, const char* what) {
    const int64_t v = integer_of(value, what);
    if (v < 0 || v > 0xFFFFFFFFll) throw Py::ValueError(std::string(what) + " is out of range");
    return static_cast<uint32_t>(v);
}

double double_of(const Py::Object& value, const char* what) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Py::TypeError(std::string(what) + " must be a number");
    }
    return v;
}

std::string text_of(const Py::Object& value) { return Py::String(value.str()).as_std_string("utf-8"); }

Py::Tuple tuple_of(const Py::Object& value, std::size_t size, const char* what) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_Size(value.ptr()) != static_cast<Py_ssize_t>(size))
        throw Py::TypeError(std::string(what) + " must be a tuple of " + std::to_string(size));
    return Py::Tuple(value);
}

Py::List list_of(const Py::Object& value, const char* what) {
    if (!PyList_Check(value.ptr())) throw Py::TypeError(std::string(what) + " must be a list");
    return Py::List(value);
}

SignalSpec signal_of(const Py::Object& value, std::vector<bool>* raw) {
    const Py::Tuple t = tuple_of(value, 11, "a signal");
    SignalSpec s;
    s.name = text_of(t[0]);
    s.start_bit = u32_of(t[1], "start bit");
    s.length = u32_of(t[2], "length");
    s.byte_order = Py::Object(t[3]).isTrue() ? SignalByteOrder::Motorola : SignalByteOrder::Intel;
    const uint32_t type = u32_of(t[4], "value type");
    if (type > 3) throw Py::ValueError("value type must be 0 to 3");
    s.value_type = static_cast<SignalValueType>(type);
    s.scale = double_of(t[5], "scale");
    s.offset = double_of(t[6], "offset");
    const int64_t mux = integer_of(t[7], "multiplexer");
    if (mux < -1 || mux > 0x7FFFFFFF) throw Py::ValueError("multiplexer is out of range");
    s.multiplexer = static_cast<int32_t>(mux);
    const Py::Object values_object(t[8]);
    if (!PyTuple_Check(values_object.ptr())) throw Py::TypeError("multiplexer values must be a tuple");
    const Py::Tuple values(values_object);
    for (Py_ssize_t i = 0; i < values.size(); ++i) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(Py::Object(values[i]).ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw Py::ValueError("multiplexer values must be ints from 0 to 2**64 - 1");
        }
        s.multiplexer_values.push_back(v);
    }
    s.j1939_limits = Py::Object(t[9]).isTrue();
    raw->push_back(Py::Object(t[10]).isTrue());
    return s;
}

struct Request {
    std::vector<MessageSpec> messages;
    std::vector<std::vector<bool>> raw;  // per message, per signal
};

Request request_of(const Py::Object& messages_object) {
    Request request;
    const Py::List messages = list_of(messages_object, "messages");
    for (Py_ssize_t i = 0; i < messages.size(); ++i) {
        const Py::Tuple t = tuple_of(messages[i], 7, "a message");
        MessageSpec m;
        m.name = text_of(t[0]);
        m.identifier = u32_of(t[1], "identifier");
        m.extended = Py::Object(t[2]).isTrue();
        m.j1939 = Py::Object(t[3]).isTrue();
        m.length = u32_of(t[4], "length");
        const int64_t channel = integer_of(t[5], "bus channel");
        if (channel < -1 || channel > 255) throw Py::ValueError("bus channel must be -1 to 255");
        m.bus_channel = static_cast<int32_t>(channel);
        const Py::List signals = list_of(t[6], "signals");
        request.raw.emplace_back();
        for (Py_ssize_t k = 0; k < signals.size(); ++k) m.signals.push_back(signal_of(signals[k], &request.raw.back()));
        request.messages.push_back(std::move(m));
    }
    return request;
}

// The collected rows as the decoder's view. The fixed fields are read in
// place; the payloads are laid out back to back, and the flags anew, the
// frames of channels not asked for marked as carrying no data.
struct RowsView {
    std::vector<uint8_t> flags;
    std::vector<uint8_t> payload;
    std::vector<uint64_t> offsets;
    FrameView view;

    RowsView(const MessageRows& collected, const std::vector<bool>& wanted_channels) {
        const std::vector<PackedMessage>& rows = collected.rows;
        if (!gather_payloads(collected, &payload, &offsets)) throw std::bad_alloc();
        payload.push_back(0);  // a valid address when no frame carries bytes
        flags.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const PackedMessage& row = rows[i];
            const bool wanted = wanted_channels.empty() || wanted_channels[row.channel];
            flags[i] = static_cast<uint8_t>(((row.flags & MessageFlag::Ide) ? FrameViewFlag::Extended : 0) |
                                            (wanted ? 0 : FrameViewFlag::NoData));
        }
        view.count = rows.size();
        if (rows.empty()) return;
        const auto* base = reinterpret_cast<const uint8_t*>(rows.data());
        view.channels = {base + offsetof(PackedMessage, channel), sizeof(PackedMessage)};
        view.identifiers = {base + offsetof(PackedMessage, identifier), sizeof(PackedMessage)};
        view.lengths = {base + offsetof(PackedMessage, size), sizeof(PackedMessage)};
        view.flags = {flags.data(), 1};
        view.payload = payload.data();
        view.payload_offsets = {reinterpret_cast<const uint8_t*>(offsets.data()), sizeof(uint64_t)};
    }
};

ColumnType column_type_of(SignalColumnType type) {
    switch (type) {
        case SignalColumnType::Int64: return ColumnType::Int64;
        case SignalColumnType::UInt64: return ColumnType::UInt64;
        case SignalColumnType::Float64: break;
    }
    return ColumnType::Float64;
}

// One column to fill: where its values and its missing flags go.
struct Target {
    std::size_t message, signal;
    bool raw;
    void* values;
    uint8_t* missing;
    int64_t absent = 0;
};

}  // namespace

Py::Object decode_signals(MdfWrapper& file, const Py::Tuple& args) {
    if (args.size() != 3) throw Py::TypeError("_signals() takes (kind, messages, channels)");
    const int64_t kind_code = integer_of(args[0], "kind");
    if (kind_code != static_cast<int64_t>(MessageKind::CanDataFrame) &&
        kind_code != static_cast<int64_t>(MessageKind::LinFrame))
        throw Py::ValueError("kind must be 1 (CAN data frames) or 4 (LIN frames)");
    Request request = request_of(args[1]);
    std::vector<bool> wanted;
    if (!Py::Object(args[2]).isNone()) {
        wanted.assign(256, false);
        const Py::List channels = list_of(args[2], "channels");
        for (Py_ssize_t i = 0; i < channels.size(); ++i) {
            const int64_t c = integer_of(channels[i], "a channel");
            if (c >= 0 && c < 256) wanted[static_cast<std::size_t>(c)] = true;
        }
    }

    MessageRows collected;
    SignalFrames grouped;
    std::string error;
    bool out_of_memory = false, ok = false;
    const uint64_t start_ns = collect_table_rows(file, static_cast<MessageKind>(kind_code), &collected);
    {
        WithoutInterpreter unlocked(collected.rows.size() >= kRowsWorthReleasing);
        const RowsView rows(collected, wanted);
        ok = signal_frames_group(std::move(request.messages), rows.view, &grouped, &error, &out_of_memory);
    }
    if (out_of_memory) throw Py::MemoryError(error);
    if (!ok) throw Py::ValueError(error);

    const Py::Object numpy = import("numpy");
    Py::List results;
    std::vector<Target> targets;
    std::size_t total_rows = 0;
    for (std::size_t m = 0; m < grouped.messages.size(); ++m) {
        const MessageFrames& f = grouped.frames[m];
        const std::size_t n = f.rows.size();
        if (n == 0) continue;
        total_rows += n * grouped.messages[m].signals.size();
        const Py::Object stamps = new_array(numpy, n, ColumnType::DateTimeUs);
        auto* stamp = static_cast<int64_t*>(array_data(stamps, Element::Unsigned8));
        for (std::size_t r = 0; r < n; ++r) stamp[r] = index_microseconds(start_ns, collected.rows[f.rows[r]].timestamp);
        const Py::Object channels = new_array(numpy, n, ColumnType::UInt8);
        std::memcpy(array_data(channels, Element::Unsigned1), f.channels.data(), n);
        Py::Object identifiers = Py::None();
        if (grouped.messages[m].j1939) {
            identifiers = new_array(numpy, n, ColumnType::UInt32);
            std::memcpy(array_data(identifiers, Element::Unsigned4), f.identifiers.data(), n * sizeof(uint32_t));
        }
        Py::List signal_columns;
        for (std::size_t s = 0; s < grouped.messages[m].signals.size(); ++s) {
            const bool raw = request.raw[m][s];
            const ColumnType type = column_type_of(signal_column_type(grouped.messages[m].signals[s], raw));
            Py::Tuple pair(2);
            pair[0] = new_array(numpy, n, type);
            Target target{m, s, raw, array_data(pair[0], element_of(type)), nullptr};
            if (type == ColumnType::Float64) {
                pair[1] = Py::None();
            } else {
                pair[1] = new_array(numpy, n, ColumnType::Bool);
                target.missing = static_cast<uint8_t*>(array_data(pair[1], Element::Boolean1));
            }
            targets.push_back(target);
            signal_columns.append(pair);
        }
        Py::Tuple entry(5);
        entry[0] = Py::Long(static_cast<long>(m));
        entry[1] = stamps;
        entry[2] = channels;
        entry[3] = identifiers;
        entry[4] = signal_columns;
        results.append(entry);
    }
    {
        // The arrays are new and reachable from no Python code yet.
        WithoutInterpreter unlocked(total_rows >= kRowsWorthReleasing);
        for (Target& t : targets) t.absent = signal_fill(grouped, t.message, t.signal, t.raw, t.values, t.missing);
    }
    for (const Target& t : targets)
        if (t.absent < 0) throw Py::MemoryError("out of memory while decoding signals");  // the indices are ours
    Py::Tuple out(2);
    PyObject* unmatched = PyLong_FromUnsignedLongLong(grouped.unmatched);
    if (!unmatched) throw Py::Exception();
    out[0] = Py::Object(unmatched, true);
    out[1] = results;
    return out;
}

}  // namespace busrover::python
