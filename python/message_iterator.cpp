#include "message_iterator.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "busrover/mdf/model.h"
#include "busrover/table/message_merge.h"
#include "busrover/table/time_range.h"
#include "binding.h"
#include "bus_msg_wrapper.h"
#include "mdf_file.h"

namespace busrover::python {

namespace {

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
    if (args.size() == 0) return KindSet::frames();
    if (args.size() != 1) throw Py::TypeError("get_iterator() takes at most one argument: a MessageTypes selector");
    PyObject* package = PyImport_ImportModule("busrover");
    if (!package) throw Py::Exception();
    Py::Module busrover_package(package, true);
    Py::Object message_types(attribute_of(busrover_package, "MessageTypes"));
    const Py::Object selector(args[0]);
    if (selector.ptr() != message_types.ptr() && !PyNumber_Check(selector.ptr()))
        throw Py::TypeError("Unexpected type as input");
    KindSet kinds;
    for (const char* member_name : {"CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"}) {
        Py::Object member(attribute_of(message_types, member_name));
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

// Messages decoded per hold of the file's lock and, for a path source, per
// release of the interpreter lock. Taking the interpreter lock back costs up
// to a switch interval (5 ms by default) while another thread runs Python
// code, so each release must cover far more work than that wait: batches
// grow from a size that keeps the first message quick to one that takes a
// few milliseconds to decode. The largest batch holds about 1.3 MB of
// decoded messages (more for long CAN FD frames).
constexpr size_t kFirstBatch = 4096;
constexpr size_t kLargestBatch = 32768;

// The iterator get_iterator returns. It keeps its MdfFile alive and reads
// through its own cursors, so iterators of one file are independent.
class BusMsgIterator : public Py::PythonClass<BusMsgIterator> {
public:
    BusMsgIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
        : Py::PythonClass<BusMsgIterator>(self, args, kwds), file_object(Py::None()) {}

    static void init_type();
    static Py::Object create(MdfWrapper& file, PyObject* file_object, KindSet kinds);

    // A new reference to the next message, or null at the end (no exception)
    // or on failure (exception set).
    PyObject* next();

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(file_object.ptr());
        return 0;
    }
    // The file stays: the merge reads it.
    void clear() {}

private:
    void fill();
    void plan(KindSet kinds);

    Py::Object file_object;  // keeps the file, its model and its lock alive
    MdfWrapper* file = nullptr;
    MessageMergePtr merge;
    bool ended = true;
    MessageRows batch;  // the next messages, decoded; a wrapper is made as each is taken
    size_t taken = 0;
    size_t batch_size = kFirstBatch;
    // While one thread fills the batch without the interpreter lock, another
    // may call next on the same iterator: it must not touch the batch or the
    // merge until the fill is over. filling and filler are read and written
    // with the interpreter lock held; fill_lock is held for the whole fill,
    // so the other thread waits on it with the interpreter lock let go. The
    // filling thread itself can only get here through a stream or log
    // handler calling back, and is refused rather than waiting for itself.
    bool filling = false;
    std::thread::id filler;
    std::mutex fill_lock;
};

void BusMsgIterator::fill() {
    struct Filling {
        explicit Filling(BusMsgIterator& it) : it(it), hold(it.fill_lock) {
            it.filling = true;
            it.filler = std::this_thread::get_id();
        }
        ~Filling() { it.filling = false; }
        BusMsgIterator& it;
        std::lock_guard<std::mutex> hold;  // released after the flag is down
    } filling_now(*this);
    batch.clear();
    taken = 0;
    int64_t n;
    Status status;
    {
        FileGuard guard(*file);
        // Reading and decoding needs no interpreter lock: a Python stream's
        // adapter takes it for each call.
        NativeWork work(true);
        n = message_merge_next(merge.get(), &batch, batch_size, &status);
    }
    // A stop at Ctrl-C looks like the end of the sources to the merge: the
    // iterator ends with it, after the batch read so far.
    const bool stopped = PyErr_Occurred() != nullptr;
    if (n < 0 && !stopped) raise_status(status);
    if (stopped || static_cast<size_t>(n) < batch_size) ended = true;
    batch_size = std::min(batch_size * 2, kLargestBatch);
    raise_if_interrupted();
}

PyObject* BusMsgIterator::next() {
    while (filling) {
        if (filler == std::this_thread::get_id()) raise_error(kInUseByThisThread);
        wait_without_interpreter(fill_lock);
    }
    if (taken == batch.rows.size()) {
        if (ended) return nullptr;
        fill();
        if (batch.rows.empty()) return nullptr;
    }
    const PackedMessage& row = batch.rows[taken++];
    return BusMsgWrapper::make(row, batch.bytes_of(row));
}

Py::Object BusMsgIterator::create(MdfWrapper& file, PyObject* file_object, KindSet kinds) {
    auto [result, native] = new_instance<BusMsgIterator>();
    BusMsgIterator& it = *native;
    it.file_object = Py::Object(file_object);
    it.file = &file;
    it.ended = false;
    it.plan(kinds);
    return result;
}

void BusMsgIterator::plan(KindSet kinds) {
    FileGuard guard(*file);
    Status status;
    // Deciding how each data group is read takes a pass over the unsorted
    // ones, and each source reads its first message: native work, done
    // without the interpreter (a Python stream's adapter takes it itself).
    {
        NativeWork work(true);
        merge.reset(message_merge_create(file->model_ptr(), kinds, &status));
    }
    raise_if_interrupted();
    if (!merge) raise_status(status);
}

PyObject* iterator_iter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* iterator_next(PyObject* self) {
    try {
        BusMsgIterator* native = native_of<BusMsgIterator>(self);
        return native ? native->next() : nullptr;
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace

void BusMsgIterator::init_type() {
    Py::PythonType& type =
        prepare_type<BusMsgIterator>(behaviors(), "busrover.BusMsgIterator", "Bus messages of a file in time order");
    set_slot(type, Py_tp_iter, reinterpret_cast<void*>(&iterator_iter));
    set_slot(type, Py_tp_iternext, reinterpret_cast<void*>(&iterator_next));
    enable_gc<BusMsgIterator>(type);
    type.readyType();
}

void init_iterator_type() { BusMsgIterator::init_type(); }

Py::Object first_measurement(MdfWrapper& file) {
    double first = 0, start = 0;
    bool found = false, read = false;
    Status status;
    {
        FileGuard guard(file);
        NativeWork work(true);
        read = first_message_time(file.model_ptr(), &first, &found, &status);
        start = mdf_model_start_time(file.model_ptr(), true);
    }
    raise_if_interrupted();
    if (!read) raise_status(status);
    if (!found) raise_error("No valid records in file");
    return Py::Float((first + start) * 1e9);
}

Py::Object message_iterator(MdfWrapper& file, PyObject* file_object, const Py::Tuple& args) {
    return BusMsgIterator::create(file, file_object, select_kinds(args));
}

}  // namespace busrover::python
