#include "python/iteration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "python/binding.h"
#include "python/bus_msg_wrapper.h"

namespace busrover::python {

namespace {

// The kinds Python selects, as a bit set indexed by MessageKind 1 to 4.
struct KindSet {
    uint32_t bits = 0;
    void add(MessageKind k) { bits |= 1u << static_cast<uint32_t>(k); }
    bool has(uint32_t kind) const { return kind < 32 && (bits >> kind) & 1u; }
    bool empty() const { return bits == 0; }
};

constexpr std::array<MessageKind, 4> kSelectable = {MessageKind::CanDataFrame, MessageKind::CanRemoteFrame,
                                                    MessageKind::CanErrorFrame, MessageKind::LinFrame};

// The kind a member stands for, from how its text ends.
MessageKind kind_from_member_text(std::string_view text) {
    static constexpr std::pair<std::string_view, MessageKind> kNames[] = {
        {"CAN_DataFrame", MessageKind::CanDataFrame},
        {"CAN_RemoteFrame", MessageKind::CanRemoteFrame},
        {"CAN_ErrorFrame", MessageKind::CanErrorFrame},
        {"LIN_Frame", MessageKind::LinFrame},
    };
    for (const auto& [name, kind] : kNames)
        if (text.size() >= name.size() && text.substr(text.size() - name.size()) == name) return kind;
    return MessageKind::None;
}

std::string utf8_of(const Py::Object& text) {
    PyObject* bytes = PyUnicode_AsUTF8String(text.ptr());
    if (!bytes) throw Py::Exception();
    Py::Object owned(bytes, true);
    return std::string(PyBytes_AsString(bytes), static_cast<size_t>(PyBytes_Size(bytes)));
}

KindSet select_kinds(const Py::Tuple& args) {
    KindSet kinds;
    if (args.size() == 0) {
        for (MessageKind k : kSelectable) kinds.add(k);
        return kinds;
    }
    if (args.size() != 1) throw Py::ValueError("Did only expect a single argument");
    PyObject* package = PyImport_ImportModule("busrover");
    if (!package) throw Py::Exception();
    Py::Module busrover_package(package, true);
    Py::Object message_types(busrover_package.getAttr("MessageTypes"));
    const Py::Object selector(args[0]);
    if (selector.ptr() != message_types.ptr() && !PyNumber_Check(selector.ptr()))
        throw Py::TypeError("Unexpected type as input");
    for (const char* member_name : {"CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"}) {
        Py::Object member(message_types.getAttr(member_name));
        PyObject* r = PyNumber_And(selector.ptr(), member.ptr());
        if (!r) throw Py::Exception();
        Py::Object masked(r, true);
        const std::string member_text = utf8_of(member.str());
        if (utf8_of(masked.str()) != member_text) continue;
        const MessageKind kind = kind_from_member_text(member_text);
        if (kind != MessageKind::None) kinds.add(kind);
    }
    return kinds;
}

bool group_has_wanted_kind(const DataGroupBlock* group, KindSet kinds) {
    for (const auto& [id, layout] : group->record_layouts)
        if (kinds.has(static_cast<uint32_t>(layout.message_kind))) return true;
    return false;
}

// Orders wrappers by time stamp like their <, with NaN after every number so
// that the order stays strict and weak.
bool earlier(PyObject* a, PyObject* b) {
    const double ta = cBusMsgWrapper::timestamp_of(a);
    const double tb = cBusMsgWrapper::timestamp_of(b);
    if (std::isnan(ta)) return false;
    if (std::isnan(tb)) return true;
    return ta < tb;
}

// The wrappers of one data group, in data order.
Py::List collect_group(DataGroupBlock* group, KindSet kinds) {
    Py::List list;
    CursorPtr cursor(cursor_create(group));
    MessageIterator it;
    for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) {
        if (!kinds.has(it.kind)) continue;
        PyObject* made = cBusMsgWrapper::make(*it.message);
        if (!made) throw Py::Exception();
        Py::Object wrapper(made, true);
        if (PyList_Append(list.ptr(), wrapper.ptr()) < 0) throw Py::Exception();
    }
    return list;
}

// Sorts a list of wrappers in place by time stamp, stably, so equal time
// stamps keep their data order. Works on the item pointers: no comparison
// goes through Python.
void sort_by_time(Py::List& list) {
    const Py_ssize_t n = PyList_Size(list.ptr());
    std::vector<PyObject*> items(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items[static_cast<size_t>(i)] = PyList_GetItem(list.ptr(), i);
    // Interleaved records are mostly written in time order already.
    if (std::is_sorted(items.begin(), items.end(), earlier)) return;
    std::stable_sort(items.begin(), items.end(), earlier);
    // Each store releases the reference of the slot it overwrites, which may
    // be an item not yet stored again: hold a reference to every item first,
    // then let each store take one of them.
    for (PyObject* item : items) Py_INCREF(item);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SetItem(list.ptr(), i, items[static_cast<size_t>(i)]);
}

}  // namespace

Py::Object first_measurement(MdfModel* model) {
    double first = std::numeric_limits<double>::max();
    if (BlockList* groups = mdf_model_data_groups(model)) {
        for (const BlockRef& ref : *groups) {
            CursorPtr cursor(cursor_create(block_as<DataGroupBlock>(ref)));
            MessageIterator it;
            message_iterator_init(&it, cursor.get());
            // Only the first record counts, decoded or not: an undecoded
            // record contributes what a fresh cursor's message holds.
            if (it.message && it.message->timestamp < first) first = it.message->timestamp;
        }
    }
    if (first == std::numeric_limits<double>::max()) throw Py::RuntimeError("No valid records in file");
    return Py::Float((first + mdf_model_start_time(model, true)) * 1e9);
}

Py::Object message_iterator(MdfModel* model, const Py::Tuple& args) {
    const KindSet kinds = select_kinds(args);
    std::vector<Py::Object> lists;
    if (BlockList* groups = mdf_model_data_groups(model); groups && !kinds.empty()) {
        for (const BlockRef& ref : *groups) {
            DataGroupBlock* group = block_as<DataGroupBlock>(ref);
            if (!group || !group_has_wanted_kind(group, kinds)) continue;
            // One pass over the data group, whatever the number of kinds wanted.
            Py::List list = collect_group(group, kinds);
            // Records of several channel groups come interleaved; a group with
            // a single layout is taken to be in time order already.
            if (group->record_layouts.size() > 1) sort_by_time(list);
            lists.push_back(list);
        }
    }
    PyObject* heapq = PyImport_ImportModule("heapq");
    if (!heapq) throw Py::Exception();
    Py::Module heapq_module(heapq, true);
    Py::Object merge(heapq_module.getAttr("merge"));
    if (!merge.isCallable()) throw Py::TypeError("Could not import callable heapq.merge");
    Py::Tuple merge_args(static_cast<int>(lists.size()));
    for (size_t i = 0; i < lists.size(); ++i) merge_args[static_cast<int>(i)] = lists[i];
    return Py::Callable(merge).apply(merge_args);
}

}  // namespace busrover::python
