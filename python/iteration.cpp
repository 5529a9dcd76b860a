#include "python/iteration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <cmath>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "python/binding.h"
#include "python/bus_msg_wrapper.h"
#include "python/mdf_file.h"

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
    Py::Object message_types(attribute_of(busrover_package, "MessageTypes"));
    const Py::Object selector(args[0]);
    if (selector.ptr() != message_types.ptr() && !PyNumber_Check(selector.ptr()))
        throw Py::TypeError("Unexpected type as input");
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

bool group_has_wanted_kind(const DataGroupBlock* group, KindSet kinds) {
    std::vector<BusLayout> bus;
    if (!bus_layouts(group, &bus)) throw std::bad_alloc();
    for (const BusLayout& b : bus)
        if (kinds.has(static_cast<uint32_t>(b.message_kind))) return true;
    return false;
}

// Time order with NaN after every number, so that the order stays strict and
// weak and a NaN time stamp has one defined place.
inline bool time_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Where a message stands in the merged sequence: by time stamp, then by data
// group (the earlier one first), then by its place in the data group's data.
struct Head {
    double time = 0;
    uint64_t group = 0;
    uint64_t position = 0;
};

inline bool head_before(const Head& a, const Head& b) {
    if (time_before(a.time, b.time)) return true;
    if (time_before(b.time, a.time)) return false;
    if (a.group != b.group) return a.group < b.group;
    return a.position < b.position;
}

// A message kept natively until its turn: the packed fields (bytes up to
// eight in place, longer ones in the owner's arena) and its data position.
struct QueuedMessage {
    HeldMessage fields;
    uint64_t position;
};

// The messages of one channel group (or several) collected in memory.
struct MessageQueue {
    std::vector<QueuedMessage> messages;
    std::vector<uint8_t> arena;

    void push(const BusMessage& message, uint64_t position) {
        HeldMessage fields;
        const uint8_t* bytes = cBusMsgWrapper::pack(message, &fields);
        push(fields, bytes, position);
    }
    void push(const HeldMessage& fields, const uint8_t* bytes, uint64_t position) {
        QueuedMessage& q = messages.emplace_back();
        q.position = position;
        q.fields = fields;
        if (q.fields.size > sizeof q.fields.inline_bytes) {
            q.fields.spill_offset = arena.size();
            arena.insert(arena.end(), bytes, bytes + q.fields.size);
        } else if (q.fields.size) {
            std::memcpy(q.fields.inline_bytes, bytes, q.fields.size);
        }
    }
    const uint8_t* bytes_of(const QueuedMessage& q) const {
        return q.fields.size > sizeof q.fields.inline_bytes ? arena.data() + q.fields.spill_offset
                                                            : q.fields.inline_bytes;
    }
    // Stable: equal time stamps keep their data order.
    void sort() {
        const auto earlier = [](const QueuedMessage& a, const QueuedMessage& b) {
            return time_before(a.fields.timestamp, b.fields.timestamp);
        };
        if (!std::is_sorted(messages.begin(), messages.end(), earlier))
            std::stable_sort(messages.begin(), messages.end(), earlier);
    }
};

// One input of the merge: a cursor reading a data group as it goes (all of
// it, or the records of one channel group), or messages collected before.
struct Source {
    Head head;
    uint64_t group_index = 0;
    KindSet kinds;
    // Reading: the cursor and, for one channel group of an unsorted data
    // group, that group's descriptions (records of other groups are passed).
    CursorPtr cursor;
    const std::vector<ChannelDescription>* only = nullptr;
    // Collected.
    MessageQueue queue;
    size_t next = 0;

    // Moves to the next message; false when there is none.
    bool advance() {
        if (!cursor) {
            if (next >= queue.messages.size()) return false;
            const QueuedMessage& q = queue.messages[next++];
            head = Head{q.fields.timestamp, group_index, q.position};
            return true;
        }
        for (;;) {
            const RecordView* view = read_record(cursor->data_group, cursor.get());
            if (!view) {
                if (cursor_out_of_memory(cursor.get())) throw std::bad_alloc();  // no end of the data
                cursor.reset();
                return false;
            }
            const uint64_t position = cursor->record_start;
            // The layout's kind decides before any decoding.
            if ((only && view->descriptions != only) || !kinds.has(cursor->message_kind) || !cursor->decoder)
                continue;
            if (!kinds.has(cursor->decoder(view, &cursor->message))) continue;
            head = Head{cursor->message.timestamp, group_index, position};
            return true;
        }
    }

    // Copies the current message to out.
    void take(MessageQueue& out) const {
        if (cursor) return out.push(cursor->message, head.position);
        const QueuedMessage& q = queue.messages[next - 1];
        out.push(q.fields, queue.bytes_of(q), q.position);
    }
};

// Channel groups of an unsorted data group with this many messages or fewer
// are collected while their order is checked; larger ones that stay in time
// order are read as the caller advances.
constexpr uint64_t kCollectLimit = 16384;
// How many messages one iterator collects that way over all data groups, so
// that a file of many small unsorted data groups still streams (a few MB).
constexpr uint64_t kCollectBudget = 131072;

// What the pass over an unsorted data group learns about one channel group.
struct ChannelGroupPlan {
    const std::vector<ChannelDescription>* descriptions = nullptr;
    uint32_t layout_index = 0;
    const ChannelDescription* time = nullptr;  // the decoder's time stamp
    uint64_t count = 0;
    double last = -std::numeric_limits<double>::infinity();
    bool in_order = true;
    bool collecting = true;
    MessageQueue queue;
};

// The sources of an unsorted data group. Loggers write each channel group's
// records in time order, interleaved with the other groups': one native pass
// over the time stamps tells which channel groups do. Those are merged by
// time and data position, which gives the same sequence as a stable sort of
// the whole data group; a channel group that goes back in time is collected
// and sorted on its own.
void plan_unsorted(DataGroupBlock* group, uint64_t group_index, KindSet kinds,
                   std::vector<std::unique_ptr<Source>>& sources, uint64_t& budget) {
    std::vector<ChannelGroupPlan> plans;
    std::vector<BusLayout> bus;
    if (!bus_layouts(group, &bus)) throw std::bad_alloc();
    for (const auto& [id, layout] : group->record_layouts) {
        if (!layout.descriptions || layout.index >= bus.size()) continue;
        const BusLayout& b = bus[layout.index];
        if (!b.decoder || !kinds.has(static_cast<uint32_t>(b.message_kind))) continue;
        ChannelGroupPlan& plan = plans.emplace_back();
        plan.descriptions = layout.descriptions;
        plan.layout_index = layout.index;
        for (const ChannelDescription& d : *layout.descriptions)
            if (d.role == SignalRole::Timestamp) plan.time = &d;
    }
    const auto plan_of = [&plans](const std::vector<ChannelDescription>* descriptions) -> ChannelGroupPlan* {
        for (ChannelGroupPlan& plan : plans)
            if (plan.descriptions == descriptions) return &plan;
        return nullptr;
    };

    // What each pass needs of each channel group's records: the groups
    // read as the caller advances give their time stamps only.
    const auto cursor_for = [&](auto use_of) {
        CursorPtr c(cursor_create(group));
        if (!c) throw std::bad_alloc();
        for (const auto& [id, layout] : group->record_layouts) {
            if (!layout.descriptions) continue;
            const ChannelGroupPlan* p = plan_of(layout.descriptions);
            if (!cursor_set_use(c.get(), layout.index, p ? use_of(*p) : RecordUse::Passed)) throw std::bad_alloc();
        }
        return c;
    };

    CursorPtr cursor = cursor_for([](const ChannelGroupPlan&) { return RecordUse::Whole; });
    ChannelGroupPlan* plan = nullptr;
    for (;;) {
        const RecordView* view = read_record(group, cursor.get());
        if (!view) {
            if (cursor_out_of_memory(cursor.get())) throw std::bad_alloc();
            break;
        }
        const uint64_t position = cursor->record_start;
        if (!plan || plan->descriptions != view->descriptions) plan = plan_of(view->descriptions);
        if (!plan) continue;
        const double t = plan->time ? channel_value(view, plan->time) : 0.0;
        if (std::isnan(t) || t < plan->last) plan->in_order = false;
        plan->last = t;
        if (!plan->collecting) continue;
        if (++plan->count > kCollectLimit || budget == 0) {
            plan->collecting = false;
            budget += plan->queue.messages.size();
            plan->queue = MessageQueue{};
            if (!cursor_set_use(cursor.get(), plan->layout_index, RecordUse::WithoutValues)) throw std::bad_alloc();
            continue;
        }
        if (kinds.has(cursor->decoder(view, &cursor->message))) {
            plan->queue.push(cursor->message, position);
            --budget;
        }
    }

    // Channel groups too large to keep and out of time order: collected in
    // one more pass, as a whole.
    bool again = false;
    for (ChannelGroupPlan& p : plans) again |= !p.collecting && !p.in_order;
    if (again) {
        cursor = cursor_for([](const ChannelGroupPlan& p) {
            return !p.collecting && !p.in_order ? RecordUse::Whole : RecordUse::Passed;
        });
        for (;;) {
            const RecordView* view = read_record(group, cursor.get());
            if (!view) {
                if (cursor_out_of_memory(cursor.get())) throw std::bad_alloc();
                break;
            }
            const uint64_t position = cursor->record_start;
            if (!plan || plan->descriptions != view->descriptions) plan = plan_of(view->descriptions);
            if (!plan || plan->collecting || plan->in_order) continue;
            if (kinds.has(cursor->decoder(view, &cursor->message))) plan->queue.push(cursor->message, position);
        }
    }

    for (ChannelGroupPlan& p : plans) {
        auto source = std::make_unique<Source>();
        source->group_index = group_index;
        source->kinds = kinds;
        if (p.collecting || !p.in_order) {
            p.queue.sort();
            source->queue = std::move(p.queue);
        } else {
            const ChannelGroupPlan* own = &p;
            source->cursor = cursor_for([own](const ChannelGroupPlan& q) {
                return &q == own ? RecordUse::Whole : RecordUse::Passed;
            });
            source->only = p.descriptions;
        }
        sources.push_back(std::move(source));
    }
}

// The streaming merge: sources in a heap by their heads. Wrappers are made a
// batch at a time under one hold of the file's lock.
struct Merge {
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<Source*> heap;
    Source* taken = nullptr;  // gave the last message; advances on the next step

    static bool later(const Source* a, const Source* b) { return head_before(b->head, a->head); }

    void start() {
        for (auto& source : sources)
            if (source->advance()) heap.push_back(source.get());
        std::make_heap(heap.begin(), heap.end(), later);
    }

    // The next source in order, null at the end.
    Source* step() {
        if (taken) {
            if (taken->advance()) {
                // Still first: no need to go through the heap.
                if (heap.empty() || head_before(taken->head, heap.front()->head)) return taken;
                heap.push_back(taken);
                std::push_heap(heap.begin(), heap.end(), later);
            }
            taken = nullptr;
        }
        if (heap.empty()) return nullptr;
        std::pop_heap(heap.begin(), heap.end(), later);
        taken = heap.back();
        heap.pop_back();
        return taken;
    }
};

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
class cBusMsgIterator : public Py::PythonClass<cBusMsgIterator> {
public:
    cBusMsgIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
        : Py::PythonClass<cBusMsgIterator>(self, args, kwds), file_object(Py::None()) {}

    static void init_type();
    static Py::Object create(cMdfWrapper& file, PyObject* file_object, KindSet kinds);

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
    cMdfWrapper* file = nullptr;
    Merge merge;
    bool ended = true;
    MessageQueue batch;  // the next messages, decoded; a wrapper is made as each is taken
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

void cBusMsgIterator::fill() {
    struct Filling {
        explicit Filling(cBusMsgIterator& it) : it(it), hold(it.fill_lock) {
            it.filling = true;
            it.filler = std::this_thread::get_id();
        }
        ~Filling() { it.filling = false; }
        cBusMsgIterator& it;
        std::lock_guard<std::mutex> hold;  // released after the flag is down
    } filling_now(*this);
    batch.messages.clear();
    batch.arena.clear();
    taken = 0;
    FileGuard guard(*file);
    {
        // Reading and decoding calls no Python for a path source.
        NativeWork work(file->native_source());
        while (batch.messages.size() < batch_size) {
            Source* source = merge.step();
            // A stop at Ctrl-C looks like the end of the sources to the
            // merge: the iterator ends with it, after the batch read so far.
            if (!source || interrupt_pending()) {
                ended = true;
                break;
            }
            source->take(batch);
        }
    }
    batch_size = std::min(batch_size * 2, kLargestBatch);
    raise_if_interrupted();
}

PyObject* cBusMsgIterator::next() {
    while (filling) {
        if (filler == std::this_thread::get_id()) throw Py::RuntimeError(kInUseByThisThread);
        PyThreadState* state = PyEval_SaveThread();
        { std::lock_guard<std::mutex> wait(fill_lock); }
        PyEval_RestoreThread(state);
    }
    if (taken == batch.messages.size()) {
        if (ended) return nullptr;
        fill();
        if (batch.messages.empty()) return nullptr;
    }
    const QueuedMessage& q = batch.messages[taken++];
    return cBusMsgWrapper::make(q.fields, batch.bytes_of(q));
}

Py::Object cBusMsgIterator::create(cMdfWrapper& file, PyObject* file_object, KindSet kinds) {
    PyTypeObject* type = type_object();
    PyObject* object = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (!object) throw Py::Exception();
    Py::Object result(object, true);
    auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object);
    Py::Tuple no_args(0);
    Py::Dict no_keywords;
    auto native = std::make_unique<cBusMsgIterator>(instance, no_args, no_keywords);
    cBusMsgIterator& it = *native;
    instance->m_pycxx_object = native.release();
    it.file_object = Py::Object(file_object);
    it.file = &file;
    it.ended = false;
    it.plan(kinds);
    raise_if_interrupted();
    return result;
}

void cBusMsgIterator::plan(KindSet kinds) {
    MdfModel* model = file->model_ptr();
    FileGuard guard(*file);
    // Deciding how each data group is read takes a pass over the unsorted
    // ones, and each source reads its first message: native work, done
    // without the interpreter for a path source.
    NativeWork work(file->native_source());
    if (BlockList* groups = mdf_model_data_groups(model); groups && !kinds.empty()) {
        uint64_t index = 0;
        uint64_t budget = kCollectBudget;
        for (const BlockRef& ref : *groups) {
            DataGroupBlock* group = block_as<DataGroupBlock>(ref);
            const uint64_t group_index = index++;
            if (!group || !group_has_wanted_kind(group, kinds)) continue;
            if (group->record_layouts.size() > 1) {
                plan_unsorted(group, group_index, kinds, merge.sources, budget);
                continue;
            }
            // One channel group: taken to be in time order already.
            auto source = std::make_unique<Source>();
            source->group_index = group_index;
            source->kinds = kinds;
            source->cursor.reset(cursor_create(group));
            if (!source->cursor) throw std::bad_alloc();
            merge.sources.push_back(std::move(source));
        }
    }
    merge.start();
}

PyObject* iterator_iter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* iterator_next(PyObject* self) {
    try {
        cBusMsgIterator* native = native_of<cBusMsgIterator>(self);
        return native ? native->next() : nullptr;
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace

void cBusMsgIterator::init_type() {
    Py::PythonType& type =
        prepare_type<cBusMsgIterator>(behaviors(), "busrover.BusMsgIterator", "Bus messages of a file in time order");
    set_slot(type, Py_tp_iter, reinterpret_cast<void*>(&iterator_iter));
    set_slot(type, Py_tp_iternext, reinterpret_cast<void*>(&iterator_next));
    enable_gc<cBusMsgIterator>(type);
    type.readyType();
}

void init_iterator_type() { cBusMsgIterator::init_type(); }

Py::Object first_measurement(cMdfWrapper& file) {
    double first = std::numeric_limits<double>::max();
    double start = 0;
    {
        FileGuard guard(file);
        NativeWork work(file.native_source());
        if (BlockList* groups = mdf_model_data_groups(file.model_ptr())) {
            for (const BlockRef& ref : *groups) {
                DataGroupBlock* group = block_as<DataGroupBlock>(ref);
                CursorPtr cursor(cursor_create(group));
                if (group && !cursor) throw std::bad_alloc();
                MessageIterator it;
                message_iterator_init(&it, cursor.get());
                if (cursor_out_of_memory(cursor.get())) throw std::bad_alloc();
                // Only the first record counts, decoded or not: an undecoded
                // record contributes what a fresh cursor's message holds.
                if (it.message && it.message->timestamp < first) first = it.message->timestamp;
            }
        }
        start = mdf_model_start_time(file.model_ptr(), true);
    }
    raise_if_interrupted();
    if (first == std::numeric_limits<double>::max()) throw Py::RuntimeError("No valid records in file");
    return Py::Float((first + start) * 1e9);
}

Py::Object message_iterator(cMdfWrapper& file, PyObject* file_object, const Py::Tuple& args) {
    return cBusMsgIterator::create(file, file_object, select_kinds(args));
}

}  // namespace busrover::python
