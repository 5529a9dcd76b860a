/*
 * Decodes physical signals from the open file's frames against a message and signal description
 * passed in from Python. decode_signals validates the arguments into core message specs plus
 * per-signal output options (request_of, signal_of, choices_of), then groups the file's frames by
 * message while holding the file's guard and without Python work. The grouped frames then become
 * one result entry per message that has frames: numpy arrays filled a batch at a time, or one
 * Arrow table per message. Request.outputs stays indexed by message and by signal in step with
 * grouped.messages. Each message's grouped frames are released as soon as its columns are built.
 */
#include "signals.h"

#include <cstddef>
#include <string>
#include <vector>

#include "busrover/mdf/model.h"
#include "busrover/signals/signal_decoder.h"
#include "busrover/signals/signal_table.h"
#include "binding.h"
#include "frames_to_arrow.h"
#include "frames_to_pandas.h"
#include "gil.h"
#include "mdf_file.h"

namespace busrover::python {

namespace {

// PyLong_AsLongLong signals both a non-int and an overflow as -1 with an error set, and both
// become this TypeError. A real -1 passes because no error is set.
int64_t integer_of(const Py::Object& value, const char* what) {
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Py::TypeError(std::string(what) + " must be an int");
    }
    return v;
}

// Accepts 0 to 4294967295. For example, -1 or 2**32 raises ValueError, while a non-int raises
// TypeError from integer_of.
uint32_t u32_of(const Py::Object& value, const char* what) {
    const int64_t v = integer_of(value, what);
    if (v < 0 || v > 0xFFFFFFFFll) throw Py::ValueError(std::string(what) + " is out of range");
    return static_cast<uint32_t>(v);
}

// An int or anything convertible to float is accepted. A genuine -1.0 is told apart from failure
// only by the pending error.
double double_of(const Py::Object& value, const char* what) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Py::TypeError(std::string(what) + " must be a number");
    }
    return v;
}

// Uses str() of the value, so a non-string name is taken in its printed form rather than rejected.
std::string text_of(const Py::Object& value) { return Py::String(value.str()).as_std_string("utf-8"); }

// The size must match exactly. Tuple subclasses pass the check, and lists do not.
Py::Tuple tuple_of(const Py::Object& value, std::size_t size, const char* what) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_Size(value.ptr()) != static_cast<Py_ssize_t>(size))
        throw Py::TypeError(std::string(what) + " must be a tuple of " + std::to_string(size));
    return Py::Tuple(value);
}

Py::List list_of(const Py::Object& value, const char* what) {
    if (!PyList_Check(value.ptr())) throw Py::TypeError(std::string(what) + " must be a list");
    return Py::List(value);
}

// A value table as (names, ((raw value, code of its name), ...)), or None.
void choices_of(const Py::Object& value, SignalOutput* out) {
    // None leaves names and choices empty, which the rest of the code reads as "no value table".
    if (value.isNone()) return;
    const Py::Tuple t = tuple_of(value, 2, "a value table");
    const Py::Object names_object(t[0]), pairs_object(t[1]);
    if (!PyTuple_Check(names_object.ptr()) || !PyTuple_Check(pairs_object.ptr()))
        throw Py::TypeError("a value table must be a tuple of names and a tuple of pairs");
    const Py::Tuple names(names_object), pairs(pairs_object);
    // At least one name is required, since empty names would mean there is no table. With 3 names,
    // codes 0 to 2 are valid and 3 raises.
    if (names.size() == 0) throw Py::ValueError("a value table needs a name");
    for (Py_ssize_t i = 0; i < names.size(); ++i) out->names.push_back(text_of(names[i]));
    for (Py_ssize_t i = 0; i < pairs.size(); ++i) {
        const Py::Tuple pair = tuple_of(pairs[i], 2, "a value table entry");
        const int64_t code = integer_of(pair[1], "a name's code");
        if (code < 0 || code >= names.size()) throw Py::ValueError("a name's code is out of range");
        out->choices.push_back({integer_of(pair[0], "a raw value"), static_cast<int32_t>(code)});
    }
}

// Reads the 13 fields in the order the header lists. It appends exactly one SignalOutput, so
// outputs[k] matches the message's signal k.
SignalSpec signal_of(const Py::Object& value, std::vector<SignalOutput>* outputs) {
    const Py::Tuple t = tuple_of(value, 13, "a signal");
    SignalSpec s;
    s.name = text_of(t[0]);
    s.start_bit = u32_of(t[1], "start bit");
    s.length = u32_of(t[2], "length");
    // Any truthy value selects Motorola, and any falsy value selects Intel.
    s.byte_order = Py::Object(t[3]).isTrue() ? SignalByteOrder::Motorola : SignalByteOrder::Intel;
    const uint32_t type = u32_of(t[4], "value type");
    if (type > 3) throw Py::ValueError("value type must be 0 to 3");
    s.value_type = static_cast<SignalValueType>(type);
    s.scale = double_of(t[5], "scale");
    s.offset = double_of(t[6], "offset");
    const int64_t mux = integer_of(t[7], "multiplexer");
    // -1 means the signal has no multiplexer index. Values from -1 up to INT32_MAX fit the int32
    // field.
    if (mux < -1 || mux > 0x7FFFFFFF) throw Py::ValueError("multiplexer is out of range");
    s.multiplexer = static_cast<int32_t>(mux);
    const Py::Object values_object(t[8]);
    if (!PyTuple_Check(values_object.ptr())) throw Py::TypeError("multiplexer values must be a tuple");
    const Py::Tuple values(values_object);
    for (Py_ssize_t i = 0; i < values.size(); ++i) {
        // Negative numbers, overflows and non-ints all set an error here, and each is reported as
        // this ValueError.
        const unsigned long long v = PyLong_AsUnsignedLongLong(Py::Object(values[i]).ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw Py::ValueError("multiplexer values must be ints from 0 to 2**64 - 1");
        }
        s.multiplexer_values.push_back(v);
    }
    s.j1939_limits = Py::Object(t[9]).isTrue();
    SignalOutput output;
    output.raw = Py::Object(t[10]).isTrue();
    output.unit = text_of(t[11]);
    choices_of(t[12], &output);
    // The raw column type decides this check. A signal that decodes to float has no integer raw
    // values for the table to match.
    if (!output.names.empty() && signal_column_type(s, true) == SignalColumnType::Float64)
        throw Py::ValueError("signal " + s.name + " is a float: its value table cannot name its values");
    outputs->push_back(std::move(output));
    return s;
}

// messages is later moved into frame grouping. outputs stays behind and is looked up by message
// index when columns are built.
struct Request {
    std::vector<MessageSpec> messages;
    std::vector<std::vector<SignalOutput>> outputs;  // per message, per signal
};

// Any malformed entry throws, and the partly built request is discarded.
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
        // -1 means no particular bus channel. Valid channels are 0 to 255.
        if (channel < -1 || channel > 255) throw Py::ValueError("bus channel must be -1 to 255");
        m.bus_channel = static_cast<int32_t>(channel);
        const Py::List signals = list_of(t[6], "signals");
        // This message's output list is added before its signals are parsed, so outputs.back() is
        // the list signal_of appends to. On success outputs always has as many lists as there are
        // messages.
        request.outputs.emplace_back();
        for (Py_ssize_t k = 0; k < signals.size(); ++k)
            m.signals.push_back(signal_of(signals[k], &request.outputs.back()));
        request.messages.push_back(std::move(m));
    }
    return request;
}

ColumnType column_type_of(SignalColumnType type) {
    switch (type) {
        case SignalColumnType::Int64: return ColumnType::Int64;
        case SignalColumnType::UInt64: return ColumnType::UInt64;
        case SignalColumnType::Float64: break;
    }
    // Float64, and any value outside the three named cases, ends up here.
    return ColumnType::Float64;
}

// One column to fill: where its values and its missing flags (or a value
// table's codes) go.
struct Target {
    std::size_t message, signal;
    const SignalOutput* output;
    // Points into the new numpy array's data. For value-table columns it holds the int32 codes.
    void* values;
    // Null for float columns, where NaN marks missing, and for value-table columns, where -1 marks
    // none.
    uint8_t* missing;
    // Result of the fill. A negative value means the fill failed and is raised as MemoryError
    // after the run.
    int64_t absent = 0;
    // Counts raw values the value table has no name for. Only code fills set it.
    uint64_t unknown = 0;
};

// The columns of one message that come from its rows, not its signals.
struct RowColumns {
    std::size_t message;
    int64_t* stamps;
    uint8_t* channels;
    uint32_t* identifiers;  // J1939 messages only
    Py::Tuple entry;        // what the message's result becomes
    // Index and count of this message's signal targets, e.g. first_target 4 and targets 3 cover
    // targets[4..6].
    std::size_t first_target, targets;
};

Py::Object unsigned_of(uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) throw Py::Exception();
    return Py::Object(o, true);
}

// Cells (rows × columns) of one batch of messages: their arrays are made,
// then filled on up to two threads without the interpreter lock, then their
// grouped frames let go before the next batch's arrays are made. The memory
// the frames held then serves those arrays (fresh pages cost more than
// filling them), and the grouped frames and the columns never stand side
// by side whole; a batch holds enough cells for a second thread to pay.
constexpr uint64_t kBatchCells = 4 * kSignalCellsForTwoThreads;

// The columns as numpy arrays, a batch of messages at a time.
Py::List numpy_columns(SignalFrames& grouped, const Request& request, uint64_t start_ns) {
    const Py::Object numpy = import("numpy");
    Py::List results;
    std::vector<RowColumns> batch;
    std::vector<Target> targets;
    std::vector<uint64_t> weights;
    std::size_t next = 0;
    while (next < grouped.messages.size()) {
        batch.clear();
        targets.clear();
        uint64_t cells = 0;
        // A message is added while the running total is still below kBatchCells. The message that
        // crosses the limit is included, so a batch can exceed it, and one very large message
        // forms a batch of its own.
        for (; next < grouped.messages.size() && cells < kBatchCells; ++next) {
            const std::size_t m = next;
            const std::size_t n = grouped.frames[m].size();
            // Messages with no frames get no entry; entry[0] carries the message index so callers
            // can match results.
            if (n == 0) continue;
            const MessageSpec& message = grouped.messages[m];
            // Counts the row columns as one extra column, e.g. 1000 rows and 4 signals give 5000
            // cells.
            cells += n * (message.signals.size() + 1);
            // Entry layout is index, stamps, channels, identifiers or None, signal columns, then
            // unknown counts (slot 5, filled after the run). first_target is taken before this
            // message's targets are pushed.
            RowColumns rows{m, nullptr, nullptr, nullptr, Py::Tuple(6), targets.size(), message.signals.size()};
            Py::Tuple& entry = rows.entry;
            entry[0] = Py::Long(static_cast<long>(m));
            entry[1] = new_array(numpy, n, ColumnType::DateTimeUs);
            rows.stamps = static_cast<int64_t*>(array_data(entry[1], Element::Unsigned8));
            entry[2] = new_array(numpy, n, ColumnType::UInt8);
            rows.channels = static_cast<uint8_t*>(array_data(entry[2], Element::Unsigned1));
            entry[3] = Py::None();
            if (message.j1939) {
                entry[3] = new_array(numpy, n, ColumnType::UInt32);
                rows.identifiers = static_cast<uint32_t*>(array_data(entry[3], Element::Unsigned4));
            }
            Py::List signal_columns;
            for (std::size_t s = 0; s < message.signals.size(); ++s) {
                const SignalOutput& output = request.outputs[m][s];
                Py::Tuple pair(2);
                Target target{m, s, &output, nullptr, nullptr};
                if (!output.names.empty()) {
                    // Codes of the value table's names, -1 where there is none.
                    pair[0] = new_array(numpy, n, ColumnType::Int32);
                    // No missing array is needed here, because the code -1 already marks rows with
                    // no name.
                    pair[1] = Py::None();
                    target.values = array_data(pair[0], Element::Signed4);
                } else {
                    const ColumnType type = column_type_of(signal_column_type(message.signals[s], output.raw));
                    pair[0] = new_array(numpy, n, type);
                    target.values = array_data(pair[0], element_of(type));
                    if (type == ColumnType::Float64) {
                        pair[1] = Py::None();
                    } else {
                        pair[1] = new_array(numpy, n, ColumnType::Bool);
                        target.missing = static_cast<uint8_t*>(array_data(pair[1], Element::Boolean1));
                    }
                }
                targets.push_back(target);
                signal_columns.append(pair);
            }
            entry[4] = signal_columns;
            batch.push_back(std::move(rows));
        }
        // Work items: each message's row columns, then every signal column.
        weights.clear();
        // The item numbering the worker uses: items below batch.size() are row columns and the
        // rest are targets in order. Each weight is its message's row count.
        for (const RowColumns& rows : batch) weights.push_back(grouped.frames[rows.message].size());
        for (const Target& t : targets) weights.push_back(grouped.frames[t.message].size());
        {
            // The arrays are new and reachable from no Python code yet.
            WithoutInterpreter unlocked(cells >= kRowsWorthReleasing);
            signal_run_split(weights, [&](std::size_t item) {
                // Each item writes only to its own arrays, so items can run concurrently without
                // sharing writes.
                if (item < batch.size()) {
                    const RowColumns& rows = batch[item];
                    const MessageFrames& f = grouped.frames[rows.message];
                    for (std::size_t r = 0; r < f.size(); ++r) {
                        rows.stamps[r] = index_microseconds(start_ns, f.rows[r].time);
                        rows.channels[r] = f.rows[r].channel;
                    }
                    if (rows.identifiers)
                        std::memcpy(rows.identifiers, f.identifiers.data(), f.size() * sizeof(uint32_t));
                    return;
                }
                Target& t = targets[item - batch.size()];
                t.absent = t.output->names.empty()
                               ? signal_fill(grouped, t.message, t.signal, t.output->raw, t.values, t.missing)
                               : signal_fill_codes(grouped, t.message, t.signal, t.output->choices,
                                                   static_cast<int32_t*>(t.values), &t.unknown);
            });
            // Runs after every item has finished and before the lock returns. The next batch's
            // arrays can then reuse the memory those frames held.
            for (const RowColumns& rows : batch) grouped.frames[rows.message] = MessageFrames{};
        }
        // Failures are checked only after the parallel run. The first failed column raises, and
        // every column built so far is dropped.
        for (RowColumns& rows : batch) {
            Py::List unknown;
            for (std::size_t i = rows.first_target; i < rows.first_target + rows.targets; ++i) {
                const Target& t = targets[i];
                if (t.absent < 0)
                    throw Py::MemoryError("out of memory while decoding signals");  // the indices are ours
                unknown.append(unsigned_of(t.unknown));
            }
            rows.entry[5] = unknown;
            results.append(rows.entry);
        }
    }
    return results;
}

// The tables as ArrowTables, built without the interpreter lock on up to
// two threads, each message's grouped frames let go once its table is built.
Py::List arrow_columns(SignalFrames& grouped, const Request& request, uint64_t start_ns) {
    struct Built {
        std::size_t message;
        std::shared_ptr<ColumnarTable> table;
        std::vector<uint64_t> unknown;
    };
    std::vector<Built> built;
    std::vector<uint64_t> weights;
    std::size_t total_rows = 0;
    // A message's weight is its cell count, rows × (signals + 1), the same measure numpy_columns
    // uses for batching.
    for (std::size_t m = 0; m < grouped.messages.size(); ++m) {
        const std::size_t n = grouped.frames[m].size();
        if (n == 0) continue;
        weights.push_back(n * (grouped.messages[m].signals.size() + 1));
        total_rows += weights.back();
        built.push_back({m, nullptr, {}});
    }
    {
        WithoutInterpreter unlocked(total_rows >= kRowsWorthReleasing);
        // Each item builds one message's table and releases that message's frames right away,
        // inside the worker.
        signal_run_split(weights, [&](std::size_t item) {
            Built& b = built[item];
            b.table = signal_message_table(grouped, b.message, request.outputs[b.message], start_ns, &b.unknown);
            grouped.frames[b.message] = MessageFrames{};
        });
    }
    Py::List results;
    for (Built& b : built) {
        // A null table is the only failure signal from signal_message_table here.
        if (!b.table) throw Py::MemoryError("out of memory while decoding signals");  // the outputs are ours
        Py::List unknown;
        for (uint64_t u : b.unknown) unknown.append(unsigned_of(u));
        Py::Tuple entry(3);
        entry[0] = Py::Long(static_cast<long>(b.message));
        entry[1] = arrow_table_object(std::move(b.table));
        entry[2] = unknown;
        results.append(entry);
    }
    return results;
}

}  // namespace

Py::Object decode_signals(MdfWrapper& file, const Py::Tuple& args) {
    // Expects exactly four positional values. Any other count raises TypeError.
    if (args.size() != 4) throw Py::TypeError("_signals() takes (kind, messages, channels, arrow)");
    const int64_t kind_code = integer_of(args[0], "kind");
    if (kind_code != static_cast<int64_t>(MessageKind::CanDataFrame) &&
        kind_code != static_cast<int64_t>(MessageKind::LinFrame))
        throw Py::ValueError("kind must be 1 (CAN data frames) or 4 (LIN frames)");
    Request request = request_of(args[1]);
    // Left empty, it means frames from every channel are decoded. Otherwise it holds 256 flags.
    std::vector<bool> wanted;
    if (!Py::Object(args[2]).isNone()) {
        wanted.assign(256, false);
        const Py::List channels = list_of(args[2], "channels");
        for (Py_ssize_t i = 0; i < channels.size(); ++i) {
            const int64_t c = integer_of(channels[i], "a channel");
            // Channels outside 0 to 255 are silently ignored, e.g. [1, 300] selects only channel
            // 1.
            if (c >= 0 && c < 256) wanted[static_cast<std::size_t>(c)] = true;
        }
    }
    const bool arrow = Py::Object(args[3]).isTrue();

    SignalFrames grouped;
    std::string error;
    bool out_of_memory = false, ok = false;
    uint64_t start_ns = 0;
    {
        // Reading and grouping call no Python (a Python stream's adapter
        // takes the interpreter itself).
        FileGuard guard(file);
        NativeWork work(true);
        // The message specs move into grouping; later code reads them back through
        // grouped.messages. start_ns is read under the same guard.
        ok = signal_frames_group_file(std::move(request.messages), file.model_ptr(),
                                      static_cast<MessageKind>(kind_code), wanted, &grouped, &error, &out_of_memory);
        start_ns = mdf_model_start_ns(file.model_ptr());
    }
    // An interruption takes precedence over any grouping error. Out-of-memory is reported before
    // other failures.
    raise_if_interrupted();
    if (out_of_memory) throw Py::MemoryError(error);
    if (!ok) throw Py::ValueError(error);

    Py::Tuple out(2);
    // Counts the frames that matched no requested message.
    out[0] = unsigned_of(grouped.unmatched);
    out[1] = arrow ? arrow_columns(grouped, request, start_ns) : numpy_columns(grouped, request, start_ns);
    return out;
}

}  // namespace busrover::python
