#include "frames_to_pandas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "busrover/mdf/model.h"
#include "busrover/table/message_columns.h"
#include "busrover/table/message_rows.h"
#include "binding.h"
#include "mdf_file.h"

namespace busrover::python {

// ---- filling -------------------------------------------------------------------

namespace {

const char* dtype_name(ColumnType type) {
    switch (type) {
        case ColumnType::Bool: return "bool";
        case ColumnType::UInt8: return "uint8";
        case ColumnType::UInt32: return "uint32";
        case ColumnType::UInt64: return "uint64";
        case ColumnType::DateTimeUs: return "datetime64[us]";
        case ColumnType::Object: return "object";
        case ColumnType::Int32: return "int32";
        case ColumnType::Int64: return "int64";
        case ColumnType::Float64: return "float64";
    }
    throw Py::ValueError("Unsupported data type");
}

// Calls callable(*args, **kwargs); kwargs may be null.
Py::Object call(const Py::Object& callable, const Py::Tuple& args, PyObject* kwargs = nullptr) {
    PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), kwargs);
    if (!r) throw Py::Exception();
    return Py::Object(r, true);
}

}  // namespace

Element element_of(ColumnType type) {
    switch (type) {
        case ColumnType::Bool: return Element::Boolean1;
        case ColumnType::UInt8: return Element::Unsigned1;
        case ColumnType::UInt32: return Element::Unsigned4;
        case ColumnType::UInt64:
        case ColumnType::DateTimeUs: return Element::Unsigned8;
        case ColumnType::Object: return Element::Object;
        case ColumnType::Int32: return Element::Signed4;
        case ColumnType::Int64: return Element::Signed8;
        case ColumnType::Float64: return Element::Float8;
    }
    throw Py::ValueError("Unsupported data type");
}

Py::Object import(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) throw Py::Exception();
    return Py::Object(module, true);
}

Py::Object new_array(const Py::Object& numpy, std::size_t n, ColumnType type) {
    Py::Tuple dtype_args(1);
    dtype_args[0] = Py::String(dtype_name(type));
    Py::Tuple args(2);
    PyObject* length = PyLong_FromSize_t(n);
    if (!length) throw Py::Exception();
    args[0] = Py::Object(length, true);
    args[1] = call(attribute_of(numpy, "dtype"), dtype_args);
    return call(attribute_of(numpy, "empty"), args);
}

void* array_data(const Py::Object& array, Element expected) {
    Py::Object interface(attribute_of(array, "__array_interface__"));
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
            raise_error("numpy array does not match the expected type (object)");
    } else {
        if (typestr.size() < 3)
            raise_error("Could not get numpy pointer type information, type string must be at least 3 characters long");
        if (typestr[0] == '>') raise_error("numpy array does not use native endian format");
        const bool boolean = expected == Element::Boolean1;
        if (boolean && typestr[1] != 'b') raise_error("numpy array does not match the expected type (boolean)");
        const bool signed_kind = expected == Element::Signed4 || expected == Element::Signed8;
        if (signed_kind && typestr[1] != 'i') raise_error("numpy array does not match the expected type (signed)");
        if (expected == Element::Float8 && typestr[1] != 'f')
            raise_error("numpy array does not match the expected type (float)");
        const bool unsigned_kind = !boolean && !signed_kind && expected != Element::Float8;
        if (unsigned_kind && typestr[1] != 'u' && typestr[1] != 'M')
            raise_error("numpy array does not match the expected type (unsigned)");
        const char bytes = expected == Element::Unsigned4 || expected == Element::Signed4    ? '4'
                           : expected == Element::Unsigned1 || expected == Element::Boolean1 ? '1'
                                                                                             : '8';
        if (typestr[2] != bytes) raise_error("numpy array does not use the expected number of bytes");
    }
    // Strides of None mean one element after the other.
    if (info.hasKey("strides") && !Py::Object(info["strides"]).isNone()) raise_error("numpy array is not contiguous");

    Py::Object data(info["data"]);
    if (!PyTuple_Check(data.ptr())) throw Py::TypeError("__array_interface__ data is not a tuple");
    Py::Tuple pair(data);
    const unsigned long long address = PyLong_AsUnsignedLongLong(Py::Object(pair[0]).ptr());
    if (PyErr_Occurred()) throw Py::Exception();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

namespace {

// What a column shows of a row.
enum class Field { BusChannel, Identifier, Dlc, Detail, DataLength, Ide, Dir, Edl, Esi, Brs, DataBytes };

struct Column {
    const char* name;
    ColumnType type;
    Field field;
};

// The columns of each table, in position order (the index "TimeStamp" aside).
const std::vector<Column>& columns_of(MessageKind kind) {
    static const Column bus = {"BusChannel", ColumnType::UInt8, Field::BusChannel};
    static const Column id = {"ID", ColumnType::UInt32, Field::Identifier};
    static const Column data_length = {"DataLength", ColumnType::UInt8, Field::DataLength};
    static const Column dir = {"Dir", ColumnType::Bool, Field::Dir};
    static const Column data_bytes = {"DataBytes", ColumnType::Object, Field::DataBytes};
    static const std::vector<Column> can = {
        bus,
        id,
        {"IDE", ColumnType::Bool, Field::Ide},
        {"DLC", ColumnType::UInt8, Field::Dlc},
        data_length,
        dir,
        {"EDL", ColumnType::Bool, Field::Edl},
        {"ESI", ColumnType::Bool, Field::Esi},
        {"BRS", ColumnType::Bool, Field::Brs},
        data_bytes,
    };
    static const std::vector<Column> error = {bus, {"ErrorType", ColumnType::UInt8, Field::Detail}};
    static const std::vector<Column> lin = {
        bus, id, {"ReceivedDataBytesCount", ColumnType::UInt8, Field::Detail}, data_length, dir, data_bytes,
    };
    return kind == MessageKind::CanDataFrame ? can : kind == MessageKind::LinFrame ? lin : error;
}

template <class T, class F>
void fill_column(void* data, const std::vector<PackedMessage>& rows, F value) {
    auto* out = static_cast<T*>(data);
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = static_cast<T>(value(rows[i]));
}

// Writes a fixed-width column: uint32 for the identifier, one byte (uint8
// or bool) for the rest.
void fill_fixed(void* data, Field field, const std::vector<PackedMessage>& rows) {
    using R = const PackedMessage&;
    const auto flag = [&](uint8_t bit) {
        fill_column<uint8_t>(data, rows, [bit](R r) { return (r.flags & bit) != 0; });
    };
    switch (field) {
        case Field::Identifier: fill_column<uint32_t>(data, rows, [](R r) { return r.identifier; }); break;
        case Field::BusChannel: fill_column<uint8_t>(data, rows, [](R r) { return r.channel; }); break;
        case Field::Dlc: fill_column<uint8_t>(data, rows, [](R r) { return r.dlc; }); break;
        case Field::Detail: fill_column<uint8_t>(data, rows, [](R r) { return r.detail; }); break;
        case Field::DataLength: fill_column<uint8_t>(data, rows, [](R r) { return r.data_length; }); break;
        case Field::Ide: flag(MessageFlag::Ide); break;
        case Field::Dir: flag(MessageFlag::Dir); break;
        case Field::Edl: flag(MessageFlag::Edl); break;
        case Field::Esi: flag(MessageFlag::Esi); break;
        case Field::Brs: flag(MessageFlag::Brs); break;
        case Field::DataBytes: break;
    }
}

// Keeps the cyclic garbage collector off while the per-row lists are made:
// they hold only ints, yet every few hundred new lists would start a
// collection that walks all lists made so far.
//
// done() then files the new lists with the long-lived objects before the
// collector resumes: a table is kept, so walking a million lists in the next
// young collection only to promote them would cost as much as making them.
// They stay tracked, and cycles through them are still found by full
// collections. Whatever else is not yet old at that moment (what survived
// the last few young collections) is promoted with them and waits for the
// next full collection. Where the program froze objects itself (gc.freeze)
// or had the collector off, nothing is moved.
//
// Without done() (an exception) the destructor only restores the collector.
class CollectorPause {
public:
    CollectorPause() : gc_(import("gc")) {
        paused_ = call(attribute_of(gc_, "isenabled"), Py::Tuple(0)).isTrue();
        if (paused_) call(attribute_of(gc_, "disable"), Py::Tuple(0));
    }
    void done() {
        if (!paused_) return;
        const Py::Object frozen = call(attribute_of(gc_, "get_freeze_count"), Py::Tuple(0));
        if (PyLong_AsLong(frozen.ptr()) == 0) {
            // Freezing moves every tracked object aside; thawing puts them
            // all back into the oldest generation.
            call(attribute_of(gc_, "freeze"), Py::Tuple(0));
            call(attribute_of(gc_, "unfreeze"), Py::Tuple(0));
        }
        paused_ = false;
        call(attribute_of(gc_, "enable"), Py::Tuple(0));
    }
    ~CollectorPause() {
        if (!paused_) return;
        // Runs while an exception is pending: keep it across the call.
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
    bool paused_ = false;
};

// Stores one new list of ints per row into the object array's slots.
void fill_data_bytes(const MessageRows& collected, PyObject** slots) {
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
        const PackedMessage& row = collected.rows[i];
        PyObject* list = PyList_New(row.size);
        if (!list) throw Py::Exception();
        const uint8_t* bytes = collected.bytes_of(row);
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
    pause.done();
}

Py::Object build_frame(const MessageRows& collected, MessageKind kind, uint64_t start_ns) {
    const Py::Object numpy = import("numpy");
    const Py::Object pandas = import("pandas");
    const Py::Object datetime = import("datetime");
    const std::size_t n = collected.rows.size();

    // Stamps as int64 microseconds: with the UTC dtype named, pandas keeps
    // the array as its index (datetime64 stamps with tz= are copied twice).
    const Py::Object stamps = new_array(numpy, n, ColumnType::Int64);
    auto* stamp = static_cast<int64_t*>(array_data(stamps, Element::Signed8));

    const std::vector<Column>& columns = columns_of(kind);
    std::vector<Py::Object> arrays;
    std::vector<void*> data;
    for (const Column& column : columns) {
        arrays.push_back(new_array(numpy, n, column.type));
        data.push_back(array_data(arrays.back(), element_of(column.type)));
    }
    {
        // The arrays are new and reachable from no Python code yet, and
        // the rows are native: this calls no Python, whatever the source.
        WithoutInterpreter unlocked(n >= kRowsWorthReleasing);
        for (std::size_t i = 0; i < n; ++i) stamp[i] = index_microseconds(start_ns, collected.rows[i].timestamp);
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (columns[c].type != ColumnType::Object) fill_fixed(data[c], columns[c].field, collected.rows);
    }
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c].type == ColumnType::Object) fill_data_bytes(collected, static_cast<PyObject**>(data[c]));

    Py::Tuple index_args(1);
    index_args[0] = stamps;
    Py::Dict index_keywords;
    Py::Tuple dtype_args(2);
    dtype_args[0] = Py::String("us");
    dtype_args[1] = attribute_of(attribute_of(datetime, "timezone"), "utc");
    index_keywords["dtype"] = call(attribute_of(pandas, "DatetimeTZDtype"), dtype_args, nullptr);
    index_keywords["copy"] = Py::False();
    Py::Object index = call(attribute_of(pandas, "DatetimeIndex"), index_args, index_keywords.ptr());
    index.setAttr("name", Py::String("TimeStamp"));

    // The columns go in as they are: the arrays are new and nobody else
    // holds them, so pandas need not copy them (insert would, column by
    // column).
    Py::Dict table;
    for (std::size_t c = 0; c < columns.size(); ++c) table[columns[c].name] = arrays[c];
    Py::Tuple frame_args(1);
    frame_args[0] = table;
    Py::Dict frame_keywords;
    frame_keywords["index"] = index;
    frame_keywords["copy"] = Py::False();
    Py::Object frame = call(attribute_of(pandas, "DataFrame"), frame_args, frame_keywords.ptr());
    return frame;
}

}  // namespace

uint64_t collect_table_rows(MdfWrapper& file, MessageKind kind, MessageRows* rows) {
    uint64_t start_ns = 0;
    Status status;
    bool read = false;
    {
        FileGuard guard(file);
        NativeWork work(true);
        read = collect_rows(file.model_ptr(), kind, rows, &status);
        start_ns = mdf_model_start_ns(file.model_ptr());
    }
    raise_if_interrupted();
    if (!read) raise_status(status);
    return start_ns;
}

Py::Object data_frame(MdfWrapper& file, MessageKind kind) {
    MessageRows collected;
    const uint64_t start_ns = collect_table_rows(file, kind, &collected);
    return build_frame(collected, kind, start_ns);
}

}  // namespace busrover::python
