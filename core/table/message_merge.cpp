#include "busrover/table/message_merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "busrover/stream/interrupt.h"
#include "core/bus/record_reader.h"
#include "core/mdf/data_section.h"
#include "core/mdf/model.h"
#include "core/mdf/records.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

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

// Messages collected in data order, with the data position of each.
struct Collected {
    MessageRows rows;
    std::vector<uint64_t> positions;

    void push(const BusMessage& message, uint64_t position) {
        rows.push(message);
        positions.push_back(position);
    }
    // Stable: equal time stamps keep their data order.
    void sort() {
        std::vector<PackedMessage>& r = rows.rows;
        const auto earlier = [](const PackedMessage& a, const PackedMessage& b) {
            return time_before(a.timestamp, b.timestamp);
        };
        if (std::is_sorted(r.begin(), r.end(), earlier)) return;
        std::vector<std::size_t> order(r.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&r](std::size_t a, std::size_t b) { return time_before(r[a].timestamp, r[b].timestamp); });
        std::vector<PackedMessage> sorted_rows(r.size());
        std::vector<uint64_t> sorted_positions(r.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            sorted_rows[i] = r[order[i]];
            sorted_positions[i] = positions[order[i]];
        }
        r.swap(sorted_rows);
        positions.swap(sorted_positions);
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
    Collected queue;
    std::size_t next = 0;

    // Moves to the next message; false when there is none.
    bool advance() {
        if (!cursor) {
            if (next >= queue.rows.rows.size()) return false;
            head = Head{queue.rows.rows[next].timestamp, group_index, queue.positions[next]};
            ++next;
            return true;
        }
        for (;;) {
            const RecordView* view = read_record(cursor->data_group, cursor.get());
            if (!view) {
                if (cursor_out_of_memory(cursor.get())) throw std::bad_alloc();  // no end of the data
                cursor.reset();
                return false;
            }
            // The layout's kind decides before any decoding.
            if ((only && view->descriptions != only) || !kinds.has(cursor->message_kind) || !cursor->decoder) continue;
            if (!kinds.has(cursor->decoder(view, &cursor->message))) continue;
            head = Head{cursor->message.timestamp, group_index, cursor->record_start};
            return true;
        }
    }

    // Copies the current message to out.
    void take(MessageRows& out) const {
        if (cursor) return out.push(cursor->message);
        const PackedMessage& row = queue.rows.rows[next - 1];
        out.push(row, queue.rows.bytes_of(row));
    }
};

// Channel groups with up to kCollectLimit messages are collected while
// their order is checked; larger ones that stay in time order are read as
// the caller advances. In an unsorted data group, reading one that way
// costs a pass over the whole data group, records of the other groups
// included: worth it for a group that holds a good part of the records,
// not for the few percent of remote or error frames loggers write beside
// the data frames. So a group of more than kStreamFrom messages is read as
// the caller advances only when it holds more than one record in
// kStreamShare of the data group's records of the kinds read; a smaller
// share stays collected.
constexpr uint64_t kCollectLimit = 65536;
constexpr uint64_t kStreamFrom = 16384;
constexpr uint64_t kStreamShare = 16;
// How many messages one merge collects that way over all data groups, so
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
    Collected queue;
};

// Reads every record the cursor presents; calls visit(view, position).
template <class Visit>
void read_all(RecordCursor* cursor, Visit&& visit) {
    while (const RecordView* view = read_record(cursor->data_group, cursor)) visit(view, cursor->record_start);
    if (cursor_out_of_memory(cursor)) throw std::bad_alloc();
}

// Whether the records of a data group of one channel group keep time order
// (no stamp before its predecessor's, no NaN), from their time stamps alone:
// the bytes of the time channel's field, which compressed data stored
// column by column gives without decompressing the rest. A stop asked for
// (Ctrl-C) answers no: the pass that collects the group stops too.
bool times_in_order(DataGroupBlock* group, const ChannelDescription* time) {
    const RecordLayout& layout = group->record_layouts.begin()->second;
    if (!time || layout.record_size <= 0 || group->record_id_size > kMaxRecordIdSize) return true;
    const uint64_t id_size = group->record_id_size;
    const auto size = static_cast<uint64_t>(layout.record_size);
    // The record's bytes that hold the field: a virtual time stamp (the
    // record's index) needs none, but is walked like any other.
    const uint64_t first = std::min(time->bit_position / 8, size);
    const uint64_t end = std::min((time->bit_position + time->bit_count + 7) / 8, size);
    struct Walk {
        ChannelDescription time;  // as found in the field's bytes
        RecordView view;
        double last = -std::numeric_limits<double>::infinity();
    } walk;
    walk.time = *time;
    walk.time.bit_position -= first * 8;
    prepare_value_load(walk.time);
    walk.view.record_length = end - first;
    walk.view.readable = end - first;
    walk.view.descriptions = layout.descriptions;
    StreamPtr section(records_section_open(group));
    if (!section) return true;
    const FieldWalk result = section_fields(
        section.get(), id_size + size, id_size + first, end - first,
        [](void* context, const uint8_t* field, uint64_t count, uint64_t step) {
            auto* w = static_cast<Walk*>(context);
            double last = w->last;
            const ChannelDescription& d = w->time;
            if (d.fast_load == ChannelDescription::FastLoad::Float64 && d.load_end <= w->view.record_length &&
                d.load_offset + uint64_t{8} <= w->view.record_length) {
                // A double as it lies (a logger's time): one load and one comparison, which a NaN fails too.
                for (uint64_t i = 0; i < count; ++i, field += step) {
                    const uint64_t word = load_le64(field + d.load_offset);
                    double t;
                    std::memcpy(&t, &word, sizeof t);
                    if (!(t >= last)) return false;
                    last = t;
                }
                w->last = last;
                return true;
            }
            for (uint64_t i = 0; i < count; ++i, field += step) {
                // The fields after this one are readable too: a fast load may reach into them.
                w->view.record = field;
                w->view.readable = (count - 1 - i) * step + w->view.record_length;
                const double t = channel_value(&w->view, &w->time);
                ++w->view.record_index;
                if (std::isnan(t) || t < last) return false;
                last = t;
            }
            w->last = last;
            return true;
        },
        &walk);
    if (result == FieldWalk::OutOfMemory) throw std::bad_alloc();
    return result == FieldWalk::Ended;
}

// The source of a data group of one channel group: read as the caller
// advances when in time order (or when its order is the caller's to check),
// else collected and sorted.
std::unique_ptr<Source> plan_single(DataGroupBlock* group, uint64_t group_index, KindSet kinds,
                                    const ChannelDescription* time, bool check_order) {
    auto source = std::make_unique<Source>();
    source->group_index = group_index;
    source->kinds = kinds;
    if (!check_order || times_in_order(group, time)) {
        source->cursor.reset(cursor_create(group));
        if (!source->cursor) throw std::bad_alloc();
        return source;
    }
    CursorPtr cursor(cursor_create(group));
    if (!cursor) throw std::bad_alloc();
    read_all(cursor.get(), [&](const RecordView* view, uint64_t position) {
        if (cursor->decoder && kinds.has(cursor->message_kind) && kinds.has(cursor->decoder(view, &cursor->message)))
            source->queue.push(cursor->message, position);
    });
    source->queue.sort();
    return source;
}

// The sources of a data group, after a pass over its time stamps. Those
// channel groups that the pass finds in time order are merged by time and
// data position, which gives the same sequence as a stable sort of the
// whole data group; a channel group that goes back in time, or holds a NaN
// stamp, is collected and sorted on its own. A data group of one channel
// group is checked too: a logger's clock may step back, and the order must
// not depend on how the file was sorted.
void plan_group(DataGroupBlock* group, uint64_t group_index, KindSet kinds,
                std::vector<std::unique_ptr<Source>>& sources, uint64_t& budget, bool check_order) {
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
    if (group->record_layouts.size() == 1) {
        if (!plans.empty()) sources.push_back(plan_single(group, group_index, kinds, plans[0].time, check_order));
        return;
    }
    ChannelGroupPlan* plan = nullptr;  // of the last record: consecutive records often share it
    const auto plan_of = [&plans, &plan](const std::vector<ChannelDescription>* descriptions) -> ChannelGroupPlan* {
        if (plan && plan->descriptions == descriptions) return plan;
        plan = nullptr;
        for (ChannelGroupPlan& p : plans)
            if (p.descriptions == descriptions) plan = &p;
        return plan;
    };

    // What each pass needs of each channel group's records: the groups
    // read as the caller advances give their time stamps only.
    const auto cursor_for = [&](auto use_of) {
        CursorPtr c(cursor_create(group));
        if (!c) throw std::bad_alloc();
        for (const auto& [id, layout] : group->record_layouts) {
            if (!layout.descriptions) continue;
            const ChannelGroupPlan* p = nullptr;
            for (const ChannelGroupPlan& q : plans)
                if (q.descriptions == layout.descriptions) p = &q;
            if (!cursor_set_use(c.get(), layout.index, p ? use_of(*p) : RecordUse::Passed)) throw std::bad_alloc();
        }
        return c;
    };

    CursorPtr cursor = cursor_for([](const ChannelGroupPlan&) { return RecordUse::Whole; });
    uint64_t records = 0;
    read_all(cursor.get(), [&](const RecordView* view, uint64_t position) {
        ++records;
        ChannelGroupPlan* p = plan_of(view->descriptions);
        if (!p) return;
        const double t = p->time ? channel_value(view, p->time) : 0.0;
        if (std::isnan(t) || t < p->last) p->in_order = false;
        p->last = t;
        if (!p->collecting) return;
        // A group that holds a good part of the records read so far is
        // let go at once rather than collected only to be dropped.
        ++p->count;
        if (p->count > kCollectLimit || budget == 0 || (p->count > kStreamFrom && p->count > records / kStreamShare)) {
            p->collecting = false;
            budget += p->queue.rows.rows.size();
            p->queue = Collected{};
            if (!cursor_set_use(cursor.get(), p->layout_index, RecordUse::WithoutValues)) throw std::bad_alloc();
            return;
        }
        if (kinds.has(cursor->decoder(view, &cursor->message))) {
            p->queue.push(cursor->message, position);
            --budget;
        }
    });

    for (ChannelGroupPlan& p : plans) {
        if (p.collecting && p.count > kStreamFrom && p.count > records / kStreamShare) {
            p.collecting = false;
            budget += p.queue.rows.rows.size();
            p.queue = Collected{};
        }
    }

    // Channel groups too large to keep and out of time order: collected in
    // one more pass, as a whole.
    const auto again = [](const ChannelGroupPlan& p) { return !p.collecting && !p.in_order; };
    if (std::any_of(plans.begin(), plans.end(), again)) {
        cursor =
            cursor_for([&again](const ChannelGroupPlan& p) { return again(p) ? RecordUse::Whole : RecordUse::Passed; });
        read_all(cursor.get(), [&](const RecordView* view, uint64_t position) {
            ChannelGroupPlan* p = plan_of(view->descriptions);
            if (p && again(*p) && kinds.has(cursor->decoder(view, &cursor->message)))
                p->queue.push(cursor->message, position);
        });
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
            source->cursor = cursor_for(
                [own](const ChannelGroupPlan& q) { return &q == own ? RecordUse::Whole : RecordUse::Passed; });
            source->only = p.descriptions;
        }
        sources.push_back(std::move(source));
    }
}

// Whether a data group of one channel group has its records in one data
// block, at most `most` of them.
bool plain_records_at_most(DataGroupBlock* group, uint64_t most) {
    const auto* block = block_as<DataBlock>(group->data);
    if (!block || group->channel_groups.size() != 1 || group->record_layouts.size() != 1) return false;
    const int64_t size = group->record_layouts.begin()->second.record_size;
    if (size <= 0 || group->record_id_size > kMaxRecordIdSize) return false;
    return data_section_size(block) / (group->record_id_size + static_cast<uint64_t>(size)) <= most;
}

bool group_has_kind(const DataGroupBlock* group, KindSet kinds) {
    std::vector<BusLayout> bus;
    if (!bus_layouts(group, &bus)) throw std::bad_alloc();
    for (const BusLayout& b : bus)
        if (kinds.has(static_cast<uint32_t>(b.message_kind))) return true;
    return false;
}

}  // namespace

// The streaming merge: sources in a heap by their heads.
struct MessageMerge {
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<Source*> heap;
    Source* taken = nullptr;  // gave the last message; advances on the next step
    bool order_unchecked = false;

    static bool later(const Source* a, const Source* b) { return head_before(b->head, a->head); }

    void plan(MdfModel* model, KindSet kinds, uint64_t unchecked_records) {
        BlockList* groups = mdf_model_data_groups(model);
        if (!groups || kinds.empty()) return;
        std::vector<std::pair<DataGroupBlock*, uint64_t>> planned;  // with their indexes
        uint64_t index = 0;
        for (const BlockRef& ref : *groups) {
            DataGroupBlock* group = block_as<DataGroupBlock>(ref);
            const uint64_t group_index = index++;
            if (group && group_has_kind(group, kinds)) planned.emplace_back(group, group_index);
        }
        // Every planned group is read through, one after another while the
        // order is learnt: the source may fetch the next one's bytes while
        // the one before is read. Their signal data is read with the
        // messages, after that.
        for (const auto& [group, group_index] : planned) records_section_advise(group);
        for (const auto& [group, group_index] : planned) signal_data_advise(group);
        order_unchecked = planned.size() == 1 && plain_records_at_most(planned[0].first, unchecked_records);
        uint64_t budget = kCollectBudget;
        for (const auto& [group, group_index] : planned)
            plan_group(group, group_index, kinds, sources, budget, !order_unchecked);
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

MessageMerge* message_merge_create(MdfModel* model, KindSet kinds, Status* status, uint64_t unchecked_records) {
    try {
        auto merge = std::make_unique<MessageMerge>();
        merge->plan(model, kinds, unchecked_records);
        return merge.release();
    } catch (const std::bad_alloc&) {
        status_fail(status, Cause::OutOfMemory, "Out of memory while reading the MDF file");
        return nullptr;
    }
}

int64_t message_merge_next(MessageMerge* merge, MessageRows* out, std::size_t count, Status* status) {
    if (!merge) return 0;
    int64_t n = 0;
    try {
        for (; static_cast<std::size_t>(n) < count; ++n) {
            Source* source = merge->step();
            if (!source) break;
            source->take(*out);
        }
        return n;
    } catch (const std::bad_alloc&) {
        status_fail(status, Cause::OutOfMemory, "Out of memory while reading messages");
        return -1;
    }
}

bool message_merge_fixed_can_run(MessageMerge* merge, FixedCanRun* out) {
    *out = FixedCanRun{};
    // The last source's current message is handed over already (taken), so
    // its cursor stands at the next one.
    Source* source = merge ? merge->taken : nullptr;
    if (!source || !merge->heap.empty() || !source->cursor || source->only ||
        !source->kinds.has(static_cast<uint32_t>(MessageKind::CanDataFrame)))
        return false;
    RecordCursor* cursor = source->cursor.get();
    DataGroupBlock* group = cursor->data_group;
    if (group->channel_groups.size() > 1 || group->record_layouts.size() != 1) return false;
    const RecordLayout& layout = group->record_layouts.begin()->second;
    if (layout.index >= cursor->plans.size() || cursor->bus[layout.index].decoder != decode_can_data_frame)
        return false;
    // As the decoder would find it, asked before a record is read: every
    // record of a run has the record's length and eight bytes more to read.
    RecordView probe;
    probe.record_length = static_cast<uint64_t>(layout.record_size);
    probe.readable = probe.record_length + 8;
    probe.descriptions = layout.descriptions;
    probe.plan = &cursor->plans[layout.index];
    const FixedCanFrame* frame = fixed_can_frame(&probe);
    if (!frame) return false;
    const RecordView* view = read_record_run(group, cursor, &out->count, &out->stride);
    if (!view) return false;  // the end, or memory ran out: the merge's next step tells which
    out->first = view->record;
    out->frame = frame;
    return true;
}

bool message_merge_order_unchecked(const MessageMerge* merge) { return merge && merge->order_unchecked; }

void message_merge_free(MessageMerge* merge) { std::unique_ptr<MessageMerge> owned(merge); }

}  // namespace busrover
