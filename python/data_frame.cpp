#include "python/data_frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"

namespace busrover::python {

// ---- collecting ------------------------------------------------------------------

namespace {

void copy_payload(FrameRows& out, FrameRow& row, const uint8_t* data, uint64_t length, std::size_t capacity) {
    // The data length is the file's word; the message holds no more than its variant.
    const std::size_t size = data ? static_cast<std::size_t>(std::min<uint64_t>(length, capacity)) : 0;
    row.size = static_cast<uint8_t>(size);
    if (size <= sizeof row.data.bytes) {
        if (size) std::memcpy(row.data.bytes, data, size);
        return;
    }
    row.data.pool_offset = out.pool.size();
    out.pool.insert(out.pool.end(), data, data + size);
}

// The row of a message of the wanted kind, or false when the message is
// not one (a remote frame among CAN data frames).
bool to_row(FrameRows& out, const BusMessage& m, MessageKind kind) {
    FrameRow row{};
    row.timestamp = m.timestamp;
    row.identifier = m.identifier;
    row.data_length = static_cast<uint8_t>(m.data_length);
    switch (kind) {
        case MessageKind::CanDataFrame:
            if (m.can.remote) return false;
            row.bus_channel = m.can.bus_channel;
            row.code = m.can.dlc;
            row.flags = static_cast<uint8_t>((m.can.ide ? FrameFlag::Ide : 0) | (m.can.dir ? FrameFlag::Dir : 0) |
                                             (m.can.edl ? FrameFlag::Edl : 0) | (m.can.esi ? FrameFlag::Esi : 0) |
                                             (m.can.brs ? FrameFlag::Brs : 0));
            copy_payload(out, row, m.data, m.data_length, kCanDataCapacity);
            break;
        case MessageKind::CanErrorFrame:
            row.bus_channel = m.error.bus_channel;
            row.code = static_cast<uint8_t>(m.error.error_type);
            break;
        case MessageKind::LinFrame:
            row.bus_channel = m.lin.bus_channel;
            row.code = m.lin.received_data_byte_count;
            row.flags = m.lin.dir ? FrameFlag::Dir : 0;
            copy_payload(out, row, m.data, m.data_length, kLinDataCapacity);
            break;
        default:
            return false;
    }
    out.rows.push_back(row);
    return true;
}

// Time order with NaN after every number, so that the order stays strict
// and weak (a NaN compared as the plain < does would break the sort).
bool earlier(const FrameRow& a, const FrameRow& b) {
    if (std::isnan(a.timestamp)) return false;
    if (std::isnan(b.timestamp)) return true;
    return a.timestamp < b.timestamp;
}

}  // namespace

FrameRows collect_frame_rows(MdfModel* model, MessageKind kind) {
    FrameRows out;
    // Where each data group's rows begin: every group is sorted on its own
    // (most are in time order already), then the groups are merged.
    std::vector<std::size_t> starts;
    if (BlockList* groups = mdf_model_data_groups(model)) {
        for (const BlockRef& ref : *groups) {
            DataGroupBlock* group = block_as<DataGroupBlock>(ref);
            if (!record_layouts_have_kind(group, kind)) continue;
            starts.push_back(out.rows.size());
            CursorPtr cursor(cursor_create(group));
            MessageIterator it;
            for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it))
                if (it.kind == static_cast<uint32_t>(kind)) to_row(out, *it.message, kind);
        }
    }
    starts.push_back(out.rows.size());
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const auto first = out.rows.begin() + static_cast<std::ptrdiff_t>(starts[g]);
        const auto last = out.rows.begin() + static_cast<std::ptrdiff_t>(starts[g + 1]);
        if (!std::is_sorted(first, last, earlier)) std::stable_sort(first, last, earlier);
    }
    // Pairwise merges of neighbouring runs; a merge keeps the earlier run's
    // rows first on equal time stamps, so data-group order holds.
    while (starts.size() > 2) {
        const std::size_t runs = starts.size() - 1;
        std::vector<std::size_t> merged;
        for (std::size_t g = 0; g < runs; g += 2) {
            merged.push_back(starts[g]);
            if (g + 1 < runs) {
                const auto base = out.rows.begin();
                std::inplace_merge(base + static_cast<std::ptrdiff_t>(starts[g]),
                                   base + static_cast<std::ptrdiff_t>(starts[g + 1]),
                                   base + static_cast<std::ptrdiff_t>(starts[g + 2]), earlier);
            }
        }
        merged.push_back(starts.back());
        starts.swap(merged);
    }
    return out;
}

int64_t absolute_microseconds(uint64_t start_ns, double timestamp) {
    constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
    // The start's whole microseconds stay an integer: added to the time
    // stamp as a double they would lose the last digits at today's epoch
    // values (a double near 1.7e15 µs resolves only 0.25 µs).
    const auto start_us = static_cast<int64_t>(start_ns / 1000);
    const double v = timestamp * 1e6 + static_cast<double>(start_ns % 1000) / 1000.0;
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return kNaT;
    int64_t total;
    if (__builtin_add_overflow(start_us, static_cast<int64_t>(std::floor(v)), &total)) return kNaT;
    // Truncation toward zero: for a time before the epoch round up instead.
    if (total < 0 && __builtin_add_overflow(start_us, static_cast<int64_t>(std::ceil(v)), &total)) return kNaT;
    return total;
}

// ---- filling -------------------------------------------------------------------

namespace {

// What a column's numpy array must look like to be written through its
// raw data pointer.
enum class Element { Unsigned1, Unsigned4, Unsigned8, Boolean1, Object };

// Column types; the numbers are the codes the dtype names are chosen by.
enum class ColumnType { Bool = 1, UInt8 = 2, UInt32 = 3, UInt64 = 4, DateTimeUs = 5, Object = 6 };

const char* dtype_name(ColumnType type) {
    switch (type) {
        case ColumnType::Bool: return "bool";
        case ColumnType::UInt8: return "uint8";
        case ColumnType::UInt32: return "uint32";
        case ColumnType::UInt64: return "uint64";
        case ColumnType::DateTimeUs: return "datetime64[us]";
        case ColumnType::Object: return "object";
    }
    throw Py::ValueError("Unsupported data type");
}

Element element_of(ColumnType type) {
    switch (type) {
        case ColumnType::Bool: return Element::Boolean1;
        case ColumnType::UInt8: return Element::Unsigned1;
        case ColumnType::UInt32: return Element::Unsigned4;
        case ColumnType::UInt64:
        case ColumnType::DateTimeUs: return Element::Unsigned8;
        case ColumnType::Object: return Element::Object;
    }
    throw Py::ValueError("Unsupported data type");
}

Py::Object import(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) throw Py::Exception();
    return Py::Object(module, true);
}

// Calls callable(*args, **kwargs); kwargs may be null.
Py::Object call(const Py::Object& callable, const Py::Tuple& args, PyObject* kwargs = nullptr) {
    PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), kwargs);
    if (!r) throw Py::Exception();
    return Py::Object(r, true);
}

Py::Object new_array(const Py::Object& numpy, std::size_t n, ColumnType type) {
    Py::Tuple dtype_args(1);
    dtype_args[0] = Py::String(dtype_name(type));
    Py::Tuple args(2);
    PyObject* length = PyLong_FromSize_t(n);
    if (!length) throw Py::Exception();
    args[0] = Py::Object(length, true);
    args[1] = call(numpy.getAttr("dtype"), dtype_args);
    return call(numpy.getAttr("empty"), args);
}

// The address of a fresh numpy array's first element, after checking from
// its array interface that the array holds the elements this code writes,
// in native byte order, one after the other.
void* array_data(const Py::Object& array, Element expected) {
    Py::Object interface(array.getAttr("__array_interface__"));
    if (!PyDict_Check(interface.ptr())) throw Py::TypeError("__array_interface__ is not a dict");
    Py::Dict info(interface);
    Py::Object typestr_object(info["typestr"]);
    if (!PyUnicode_Check(typestr_object.ptr())) throw Py::TypeError("__array_interface__ typestr is not a str");
    PyObject* encoded = PyUnicode_AsUTF8String(typestr_object.ptr());
    if (!encoded) throw Py::Exception();
    Py::Object owned(encoded, true);
    const std::string typestr(PyBytes_AsString(encoded), static_cast<std::size_t>(PyBytes_Size(encoded)));

    // An object array's type string is "|O": its elements are object pointers.
    if (expected == Element::Object) {
        if (typestr.size() < 2 || typestr[1] != 'O')
            throw Py::RuntimeError("numpy array does not match the expected type (object)");
    } else {
        if (typestr.size() < 3)
            throw Py::RuntimeError(
                "Could not get numpy pointer type information, type string must be at least 3 characters long");
        if (typestr[0] == '>') throw Py::RuntimeError("numpy array does not use native endian format");
        const bool boolean = expected == Element::Boolean1;
        if (boolean && typestr[1] != 'b')
            throw Py::RuntimeError("numpy array does not match the expected type (boolean)");
        if (!boolean && typestr[1] != 'u' && typestr[1] != 'M')
            throw Py::RuntimeError("numpy array does not match the expected type (unsigned)");
        const char bytes = expected == Element::Unsigned4 ? '4' : expected == Element::Unsigned8 ? '8' : '1';
        if (typestr[2] != bytes) throw Py::RuntimeError("numpy array does not use the expected number of bytes");
    }
    // Strides of None mean one element after the other.
    if (info.hasKey("strides") && !Py::Object(info["strides"]).isNone())
        throw Py::RuntimeError("numpy array is not contiguous");

    Py::Object data(info["data"]);
    if (!PyTuple_Check(data.ptr())) throw Py::TypeError("__array_interface__ data is not a tuple");
    Py::Tuple pair(data);
    const unsigned long long address = PyLong_AsUnsignedLongLong(Py::Object(pair[0]).ptr());
    if (PyErr_Occurred()) throw Py::Exception();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

struct Column {
    const char* name;
    ColumnType type;
    uint32_t (*value)(const FrameRow&);  // fixed-width columns only
};

uint32_t flag(const FrameRow& row, uint8_t bit) { return (row.flags & bit) != 0; }

// The columns of each table, in position order (the index "TimeStamp" aside).
const std::vector<Column>& columns_of(MessageKind kind) {
    using R = const FrameRow&;
    static const Column bus = {"BusChannel", ColumnType::UInt8, [](R r) -> uint32_t { return r.bus_channel; }};
    static const Column id = {"ID", ColumnType::UInt32, [](R r) { return r.identifier; }};
    static const Column data_length = {"DataLength", ColumnType::UInt8, [](R r) -> uint32_t { return r.data_length; }};
    static const Column dir = {"Dir", ColumnType::Bool, [](R r) { return flag(r, FrameFlag::Dir); }};
    static const Column data_bytes = {"DataBytes", ColumnType::Object, nullptr};
    static const std::vector<Column> can = {
        bus,
        id,
        {"IDE", ColumnType::Bool, [](R r) { return flag(r, FrameFlag::Ide); }},
        {"DLC", ColumnType::UInt8, [](R r) -> uint32_t { return r.code; }},
        data_length,
        dir,
        {"EDL", ColumnType::Bool, [](R r) { return flag(r, FrameFlag::Edl); }},
        {"ESI", ColumnType::Bool, [](R r) { return flag(r, FrameFlag::Esi); }},
        {"BRS", ColumnType::Bool, [](R r) { return flag(r, FrameFlag::Brs); }},
        data_bytes,
    };
    static const std::vector<Column> error = {
        bus,
        {"ErrorType", ColumnType::UInt8, [](R r) -> uint32_t { return r.code; }},
    };
    static const std::vector<Column> lin = {
        bus,
        id,
        {"ReceivedDataBytesCount", ColumnType::UInt8, [](R r) -> uint32_t { return r.code; }},
        data_length,
        dir,
        data_bytes,
    };
    return kind == MessageKind::CanDataFrame ? can : kind == MessageKind::LinFrame ? lin : error;
}

// Keeps the cyclic garbage collector off while the per-row lists are made:
// they hold only ints, yet every few hundred new lists would start a
// collection that walks all lists made so far. Restores the previous state.
class CollectorPause {
public:
    CollectorPause() : gc_(import("gc")) {
        Py::Object enabled = call(gc_.getAttr("isenabled"), Py::Tuple(0));
        was_enabled_ = enabled.isTrue();
        if (was_enabled_) call(gc_.getAttr("disable"), Py::Tuple(0));
    }
    ~CollectorPause() {
        if (!was_enabled_) return;
        // May run while an exception is pending: keep it across the call.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* enable = PyObject_GetAttrString(gc_.ptr(), "enable");
        PyObject* r = enable ? PyObject_CallObject(enable, nullptr) : nullptr;
        Py_XDECREF(r);
        Py_XDECREF(enable);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    Py::Object gc_;
    bool was_enabled_ = false;
};

// Stores one new list of ints per row into the object array's slots.
void fill_data_bytes(const FrameRows& collected, PyObject** slots) {
    // 0 to 255 as int objects, made once: a list item costs a reference.
    static const std::array<PyObject*, 256> ints = [] {
        std::array<PyObject*, 256> table{};
        for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = PyLong_FromLong(i);
        return table;
    }();
    for (PyObject* i : ints)
        if (!i) throw Py::MemoryError("Could not create the byte values");

    CollectorPause pause;
    for (std::size_t i = 0; i < collected.rows.size(); ++i) {
        const FrameRow& row = collected.rows[i];
        PyObject* list = PyList_New(row.size);
        if (!list) throw Py::Exception();
        const uint8_t* bytes = collected.payload(row);
        for (Py_ssize_t k = 0; k < row.size; ++k) {
            PyObject* value = ints[bytes[k]];
            Py_INCREF(value);
            PyList_SetItem(list, k, value);
        }
        // The array came from numpy.empty, which fills object slots with None.
        PyObject* previous = slots[i];
        slots[i] = list;
        Py_XDECREF(previous);
    }
}

Py::Object build_frame(const FrameRows& collected, MessageKind kind, uint64_t start_ns) {
    const Py::Object numpy = import("numpy");
    const Py::Object pandas = import("pandas");
    const Py::Object datetime = import("datetime");
    const std::size_t n = collected.rows.size();

    const Py::Object stamps = new_array(numpy, n, ColumnType::DateTimeUs);
    auto* stamp = static_cast<int64_t*>(array_data(stamps, Element::Unsigned8));
    for (std::size_t i = 0; i < n; ++i) stamp[i] = absolute_microseconds(start_ns, collected.rows[i].timestamp);

    const std::vector<Column>& columns = columns_of(kind);
    std::vector<Py::Object> arrays;
    for (const Column& column : columns) {
        Py::Object array = new_array(numpy, n, column.type);
        void* data = array_data(array, element_of(column.type));
        if (column.type == ColumnType::Object) {
            fill_data_bytes(collected, static_cast<PyObject**>(data));
        } else if (column.type == ColumnType::UInt32) {
            auto* out = static_cast<uint32_t*>(data);
            for (std::size_t i = 0; i < n; ++i) out[i] = column.value(collected.rows[i]);
        } else {  // uint8 and bool: one byte each
            auto* out = static_cast<uint8_t*>(data);
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(column.value(collected.rows[i]));
        }
        arrays.push_back(array);
    }

    Py::Tuple index_args(1);
    index_args[0] = stamps;
    Py::Dict index_keywords;
    index_keywords["tz"] = datetime.getAttr("timezone").getAttr("utc");
    Py::Object index = call(pandas.getAttr("DatetimeIndex"), index_args, index_keywords.ptr());
    index.setAttr("name", Py::String("TimeStamp"));

    Py::Dict frame_keywords;
    frame_keywords["index"] = index;
    Py::Object frame = call(pandas.getAttr("DataFrame"), Py::Tuple(0), frame_keywords.ptr());
    const Py::Object insert = frame.getAttr("insert");
    for (std::size_t c = 0; c < columns.size(); ++c) {
        Py::Tuple args(3);
        args[0] = Py::Long(static_cast<long>(c));
        args[1] = Py::String(columns[c].name);
        args[2] = arrays[c];
        call(insert, args);
    }
    return frame;
}

}  // namespace

Py::Object data_frame(MdfModel* model, MessageKind kind) {
    const FrameRows collected = collect_frame_rows(model, kind);
    const HeaderBlock* header = mdf_model_header(model);
    return build_frame(collected, kind, header ? header->start_time_ns : 0);
}

}  // namespace busrover::python
