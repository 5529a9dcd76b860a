// Reading records: sorted and unsorted data, variable-length values, raw
// records and the message iterator.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/blocks.h"
#include "core/mdf/model.h"
#include "mdf_test_builder.h"
#include "tests/cpp/test_support.h"

using namespace busrover;
using namespace mdftest;

namespace {

using Bytes = std::vector<uint8_t>;

struct Group {
    uint64_t record_id = 0;
    uint32_t data_bytes = 0;
    uint32_t invalidation_bytes = 0;
    bool variable_length = false;
    // Index of the group (in this list) whose values the group's one
    // variable-length channel names; -1 for a plain channel.
    int values_in = -1;
    bool signal_data = false;  // or whose values are in the file's signal data block
};

// One data group holding the groups, with the given data block contents.
struct File {
    MdfBuilder builder;
    StreamPtr stream;
    MdfModelPtr model;
    DataGroupBlock* group = nullptr;

    File(const std::vector<Group>& groups, const Bytes& data, uint8_t record_id_size, const Bytes& signal_data = {}) {
        MdfBuilder& b = builder;
        const uint64_t sd = signal_data.empty() ? 0 : b.sd(signal_data);
        std::vector<uint64_t> cgs(groups.size());
        // Variable-length groups first, so that channels can link them.
        for (size_t i = 0; i < groups.size(); ++i)
            if (groups[i].variable_length) cgs[i] = b.cg({.record_id = groups[i].record_id, .flags = 1});
        for (size_t i = 0; i < groups.size(); ++i) {
            const Group& g = groups[i];
            if (g.variable_length) continue;
            uint64_t cn;
            if (g.values_in >= 0 || g.signal_data) {
                const uint64_t target = g.values_in >= 0 ? cgs[g.values_in] : sd;
                cn = b.cn({.data = target, .channel_type = 1, .data_type = 10, .bit_count = 64});
            } else {
                cn = b.cn({.bit_count = 8});
            }
            cgs[i] = b.cg({.first_channel = cn,
                           .record_id = g.record_id,
                           .data_bytes = g.data_bytes,
                           .invalidation_bytes = g.invalidation_bytes});
        }
        b.chain(cgs);
        const uint64_t dg = b.dg(
            {.first_channel_group = cgs.empty() ? 0 : cgs[0], .data = b.dt(data), .record_id_size = record_id_size});
        b.header({.first_data_group = dg});
        stream = b.stream();
        model.reset(mdf_model_open(stream.get()));
        if (model) group = block_as<DataGroupBlock>(mdf_model_data_groups(model.get())->at(0));
    }
};

struct Record {
    Bytes payload;
    Bytes variable;
    uint64_t position_after;
    bool operator==(const Record&) const = default;
};

// Every record with its values whole (a cursor copies what a message holds
// unless told otherwise: see ValuesCopiedUpToWhatAMessageHolds).
std::vector<Record> read_all(DataGroupBlock* group, size_t limit = 1000000) {
    std::vector<Record> out;
    CursorPtr cursor(cursor_create(group));
    if (cursor) cursor->value_limit = cursor->signal_value_limit = kWholeValues;
    while (out.size() < limit) {
        const RecordView* v = read_record(group, cursor.get());
        if (!v) break;
        out.push_back({Bytes(v->record, v->record + v->record_length),
                       Bytes(v->variable, v->variable + v->variable_length), cursor->position});
    }
    return out;
}

Bytes iota(size_t n, uint8_t start = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes u32le(uint32_t v) { return Fields().u32(v).bytes; }

}  // namespace

TEST(RecordReader, SortedRecordsUntilTheDataEnds) {
    File f({{.data_bytes = 16}}, iota(48), 0);
    ASSERT_TRUE(f.group);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].payload, iota(16, 16));
    EXPECT_EQ(records[2].position_after, 48u);

    File partial({{.data_bytes = 16}}, iota(40), 0);
    EXPECT_EQ(read_all(partial.group).size(), 2u);  // the trailing 8 bytes are no record

    CursorPtr cursor(cursor_create(f.group));
    const RecordView* v = read_record(f.group, cursor.get());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->descriptions, &block_as<ChannelGroupBlock>(f.group->channel_groups[0])->descriptions);
    EXPECT_EQ(cursor->decoder, &default_frame_decoder);
    EXPECT_EQ(cursor->message_kind, 0u);
}

TEST(RecordReader, UnsortedRecordsByTheirId) {
    const Bytes data = cat({{1}, iota(8), {2}, iota(4, 50), {1}, iota(8, 100), {3}, iota(8), {1}, iota(8)});
    File f({{.record_id = 1, .data_bytes = 8}, {.record_id = 2, .data_bytes = 4}}, data, 1);
    ASSERT_TRUE(f.group);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 3u);  // id 3 is unknown: the reading ends there
    EXPECT_EQ(records[0].payload, iota(8));
    EXPECT_EQ(records[1].payload, iota(4, 50));
    EXPECT_EQ(records[2].payload, iota(8, 100));
    EXPECT_EQ(records[2].position_after, 23u);
}

TEST(RecordReader, InvalidationBytesArePartOfTheRecord) {
    const Bytes data = cat({{1}, iota(10), {2}, iota(1), {1}, iota(10, 10)});
    File f({{.record_id = 1, .data_bytes = 8, .invalidation_bytes = 2}, {.record_id = 2, .data_bytes = 1}}, data, 1);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].payload.size(), 10u);
    EXPECT_EQ(records[0].position_after, 11u);
    EXPECT_EQ(records[2].payload, iota(10, 10));
}

TEST(RecordReader, VariableLengthRecordFollowingItsUser) {
    const Bytes value = {'h', 'e', 'l', 'l', 'o'};
    const Bytes data = cat({{1}, iota(8), {2}, u32le(5), value, {1}, iota(8, 8), {1}, iota(8, 16), {2}, u32le(0)});
    File f({{.record_id = 1, .data_bytes = 8, .values_in = 1}, {.record_id = 2, .variable_length = true}}, data, 1);
    ASSERT_TRUE(f.group);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].variable, cat({u32le(5), value}));
    EXPECT_EQ(records[0].position_after, 19u);
    // The next record is not a value of group 2: nothing collected, nothing consumed.
    EXPECT_TRUE(records[1].variable.empty());
    EXPECT_EQ(records[1].position_after, 28u);
    EXPECT_EQ(records[2].variable, u32le(0));
    EXPECT_EQ(records[2].position_after, 42u);
}

TEST(RecordReader, VariableLengthRecordOnItsOwnIsSkipped) {
    const Bytes data = cat({{1}, iota(8), {2}, u32le(3), {7, 7, 7}, {1}, iota(8, 8)});
    File f({{.record_id = 1, .data_bytes = 8}, {.record_id = 2, .variable_length = true}}, data, 1);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload, iota(8, 8));
    EXPECT_EQ(records[1].position_after, data.size());
}

TEST(RecordReader, VariableLengthValueCutAtTheEndOfTheData) {
    const Bytes data = cat({{1}, iota(8), {2}, u32le(100), {9, 8, 7}});
    File f({{.record_id = 1, .data_bytes = 8, .values_in = 1}, {.record_id = 2, .variable_length = true}}, data, 1);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].variable, cat({u32le(3), {9, 8, 7}}));
}

namespace {

// Frames of group 1 whose 8-byte field is the offset of their value in the
// value stream of group 2, plus plain records of group 3, written in any
// order; what the reader should give for them.
struct ValueLog {
    static std::vector<Group> groups() {
        return {{.record_id = 1, .data_bytes = 8, .values_in = 1},
                {.record_id = 2, .variable_length = true},
                {.record_id = 3, .data_bytes = 5}};
    }
    uint8_t id_size = 1;
    Bytes data;
    std::vector<Record> expected;
    uint64_t stream = 0;  // offset of the next value

    void id(uint8_t record_id) {
        data.push_back(record_id);
        data.insert(data.end(), id_size - 1, 0);
    }
    // Writes a value record; returns its offset.
    uint64_t value(const Bytes& v) {
        id(2);
        const Bytes entry = cat({u32le(static_cast<uint32_t>(v.size())), v});
        data.insert(data.end(), entry.begin(), entry.end());
        const uint64_t at = stream;
        stream += entry.size();
        return at;
    }
    // Writes a frame naming offset; the reader should give it `variable`.
    void frame(uint64_t offset, const Bytes& variable) {
        id(1);
        const Bytes field = Fields().u64(offset).bytes;
        data.insert(data.end(), field.begin(), field.end());
        expected.push_back({field, variable, data.size()});
    }
    // A value and the frame using it, the value first or last.
    void pair(const Bytes& v, bool value_first) {
        if (value_first) {
            frame(value(v), cat({u32le(static_cast<uint32_t>(v.size())), v}));
        } else {
            frame(stream, cat({u32le(static_cast<uint32_t>(v.size())), v}));
            value(v);
            expected.back().position_after = data.size();
        }
    }
    void plain(const Bytes& payload) {
        id(3);
        data.insert(data.end(), payload.begin(), payload.end());
        expected.push_back({payload, {}, data.size()});
    }
};

}  // namespace

// Each frame gets its own value, whether the logger wrote the value before
// or after the frame, with other records around, for several id sizes.
TEST(RecordReader, VariableLengthValueBeforeOrAfterItsRecord) {
    enum Order { Before, After, Mixed };
    for (const uint8_t id_size : {1, 2, 8}) {
        for (const Order order : {Before, After, Mixed}) {
            SCOPED_TRACE(testing::Message() << "id size " << int{id_size} << ", order " << order);
            std::mt19937 random(id_size * 10 + order);
            ValueLog log;
            log.id_size = id_size;
            for (int i = 0; i < 3000; ++i) {
                Bytes v(random() % 70);
                for (auto& x : v) x = static_cast<uint8_t>(random());
                const bool first = order == Before || (order == Mixed && random() % 2);
                log.pair(v, first);
                if (random() % 4 == 0) log.plain(iota(5, static_cast<uint8_t>(i)));
            }
            File f(ValueLog::groups(), log.data, id_size);
            ASSERT_TRUE(f.group);
            const auto records = read_all(f.group);
            ASSERT_EQ(records.size(), log.expected.size());
            for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], log.expected[i]) << i;
        }
    }
}

// A pass that needs one group whole, or another's records without their
// values, gets the same records of that group as a full pass, each at the
// same place, while passed records are counted but never presented.
TEST(RecordReader, RecordUsePassesGroupsAndValues) {
    std::mt19937 random(7);
    ValueLog log;
    for (int i = 0; i < 2000; ++i) {
        Bytes v(random() % 40);
        for (auto& x : v) x = static_cast<uint8_t>(random());
        log.pair(v, random() % 2);
        if (random() % 3 == 0) log.plain(iota(5, static_cast<uint8_t>(i)));
    }
    File f(ValueLog::groups(), log.data, 1);
    ASSERT_TRUE(f.group);
    const uint32_t frames = f.group->record_layouts.at(1).index;
    const uint32_t plains = f.group->record_layouts.at(3).index;
    const auto full = read_all(f.group);
    ASSERT_EQ(full.size(), log.expected.size());
    std::vector<uint64_t> starts;
    {
        CursorPtr cursor(cursor_create(f.group));
        while (read_record(f.group, cursor.get())) starts.push_back(cursor->record_start);
    }
    ASSERT_EQ(starts.size(), full.size());

    for (const bool pass_frames : {false, true}) {
        SCOPED_TRACE(pass_frames ? "frames passed" : "plain records passed, frames without values");
        CursorPtr cursor(cursor_create(f.group));
        ASSERT_TRUE(cursor_set_use(cursor.get(), pass_frames ? frames : plains, RecordUse::Passed));
        if (!pass_frames) {
            ASSERT_TRUE(cursor_set_use(cursor.get(), frames, RecordUse::WithoutValues));
        }
        size_t next = 0;
        while (const RecordView* v = read_record(f.group, cursor.get())) {
            const Bytes payload(v->record, v->record + v->record_length);
            const Bytes variable(v->variable, v->variable + v->variable_length);
            // The next record of the group that is not passed.
            while (next < full.size() && (full[next].payload.size() == 8) == pass_frames) ++next;
            ASSERT_LT(next, full.size());
            const Record& want = full[next];
            EXPECT_EQ(payload, want.payload) << next;
            EXPECT_EQ(variable, pass_frames ? want.variable : (want.payload.size() == 8 ? u32le(0) : Bytes{}));
            EXPECT_EQ(cursor->record_start, starts[next]) << next;
            ++next;
        }
        while (next < full.size() && (full[next].payload.size() == 8) == pass_frames) ++next;
        EXPECT_EQ(next, full.size());
        // Passed records still count: a virtual channel of a later record
        // gets the index it has in a full pass.
        uint64_t frame_count = 0, plain_count = 0;
        for (const Record& r : full) (r.payload.size() == 8 ? frame_count : plain_count) += 1;
        EXPECT_EQ(cursor->record_counts[frames], frame_count);
        EXPECT_EQ(cursor->record_counts[plains], plain_count);
    }
}

// The failure this mends: values written before their frames were taken from
// the next frame's value.
TEST(RecordReader, ValueBeforeItsRecordIsNotTheNextOne) {
    ValueLog log;
    const Bytes a = {0x01, 0x02, 0xAB}, b = iota(12), c = {};
    log.pair(a, true);
    log.pair(b, true);
    log.pair(c, true);
    File f(ValueLog::groups(), log.data, 1);
    const auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].variable, cat({u32le(3), a}));
    EXPECT_EQ(records[0].position_after, 1 + 4 + 3 + 1 + 8u);  // the next value is not consumed
    EXPECT_EQ(records[1].variable, cat({u32le(12), b}));
    EXPECT_EQ(records[2].variable, u32le(0));
    EXPECT_EQ(records[2].position_after, log.data.size());
}

// A frame whose offset names a value two records further on gets an empty
// entry and leaves the values to be read on their own; frames after them
// find them by their offsets.
TEST(RecordReader, OffsetAheadOfTheFollowingValue) {
    ValueLog log;
    const Bytes v1 = {1, 1}, v2 = {2, 2, 2}, v3 = {3};
    const uint64_t o3 = (4 + 2) + (4 + 3);
    log.frame(o3, u32le(0));
    const uint64_t o1 = log.value(v1);
    const uint64_t o2 = log.value(v2);
    ASSERT_EQ(log.value(v3), o3);
    log.frame(o2, cat({u32le(3), v2}));
    log.frame(o1, cat({u32le(2), v1}));
    log.frame(o1, {});  // claimed already; no value follows
    File f(ValueLog::groups(), log.data, 1);
    const auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], log.expected[i]) << i;
    EXPECT_EQ(records[0].position_after, 9u);
}

// Offsets that cannot name a later value: the value that follows is taken,
// as from writers that leave the offsets unfilled.
TEST(RecordReader, UntrustworthyOffsetsTakeTheFollowingValue) {
    struct Case {
        const char* what;
        uint64_t offset_of_second;
    };
    // The second value is at offset 6 and ends at 11.
    for (const Case& k : {Case{"unfilled zeros", 0}, Case{"behind", 3}, Case{"inside the value", 8},
                          Case{"beyond the data", 1000}, Case{"far beyond", ~uint64_t{0}}}) {
        SCOPED_TRACE(k.what);
        ValueLog log;
        log.frame(0, cat({u32le(2), {7, 7}}));
        log.value({7, 7});
        log.expected.back().position_after = log.data.size();
        log.frame(k.offset_of_second, cat({u32le(1), {9}}));
        log.value({9});
        log.expected.back().position_after = log.data.size();
        File f(ValueLog::groups(), log.data, 1);
        EXPECT_EQ(read_all(f.group), log.expected);
    }
}

// Many values on their own and no frame: the cursor remembers a bounded
// number of them, the newest, and still finds those.
TEST(RecordReader, RememberedValuesAreBounded) {
    ValueLog log;
    std::vector<uint64_t> offsets;
    const int n = 3 * static_cast<int>(kMaxPendingValues) + 17;
    for (int i = 0; i < n; ++i) offsets.push_back(log.value(Fields().u32(i).bytes));
    File lone(ValueLog::groups(), log.data, 1);
    ASSERT_TRUE(lone.group);
    CursorPtr cursor(cursor_create(lone.group));
    EXPECT_EQ(read_record(lone.group, cursor.get()), nullptr);
    EXPECT_EQ(cursor->position, log.data.size());
    ASSERT_EQ(cursor->value_streams.size(), 1u);
    EXPECT_EQ(cursor->value_streams[0].pending.size(), kMaxPendingValues);
    EXPECT_EQ(cursor->value_streams[0].count, kMaxPendingValues);

    log.frame(offsets[0], {});  // forgotten, and no value follows
    log.frame(offsets[n - 1], cat({u32le(4), Fields().u32(n - 1).bytes}));
    log.frame(offsets[n - kMaxPendingValues], cat({u32le(4), Fields().u32(n - kMaxPendingValues).bytes}));
    File f(ValueLog::groups(), log.data, 1);
    CursorPtr c(cursor_create(f.group));
    for (const Record& want : log.expected) {
        const RecordView* v = read_record(f.group, c.get());
        ASSERT_TRUE(v);
        EXPECT_EQ((Record{Bytes(v->record, v->record + v->record_length),
                          Bytes(v->variable, v->variable + v->variable_length), c->position}),
                  want);
    }
    EXPECT_EQ(read_record(f.group, c.get()), nullptr);
    // Claimed from the newest end and the oldest end: both are gone.
    EXPECT_EQ(c->value_streams[0].count, kMaxPendingValues - 2);
    EXPECT_EQ(c->value_streams[0].pending.size(), kMaxPendingValues);
}

// A cursor set back to the start reads the same again; one set into the
// middle cannot know the offsets and takes the value that follows.
TEST(RecordReader, ValueStreamsAfterTheCursorMoves) {
    ValueLog log;
    log.pair({1}, true);
    log.pair({2, 2}, false);
    const uint64_t middle = log.data.size();
    log.pair({3, 3, 3}, false);
    log.pair({4}, true);
    File f(ValueLog::groups(), log.data, 1);
    CursorPtr c(cursor_create(f.group));
    for (int pass = 0; pass < 2; ++pass) {
        c->position = 0;
        for (const Record& want : log.expected) {
            const RecordView* v = read_record(f.group, c.get());
            ASSERT_TRUE(v);
            EXPECT_EQ(Bytes(v->variable, v->variable + v->variable_length), want.variable);
            EXPECT_EQ(c->position, want.position_after);
        }
    }
    c->position = middle;
    const RecordView* v = read_record(f.group, c.get());
    ASSERT_TRUE(v);
    EXPECT_EQ(Bytes(v->variable, v->variable + v->variable_length), log.expected[2].variable);
    v = read_record(f.group, c.get());  // its value came before it: unknown here
    ASSERT_TRUE(v);
    EXPECT_TRUE(Bytes(v->variable, v->variable + v->variable_length).empty());
    EXPECT_EQ(read_record(f.group, c.get()), nullptr);
}

TEST(RecordReader, SignalDataEntries) {
    // Entries at 0 ("abc"), 7 (claims 100 bytes, 2 are there) and 1000 (outside).
    const Bytes sd = cat({u32le(3), {'a', 'b', 'c'}, u32le(100), {'x', 'y'}});
    const Bytes data = cat({Fields().u64(0).bytes, Fields().u64(7).bytes, Fields().u64(1000).bytes});
    File f({{.data_bytes = 8, .signal_data = true}}, data, 0, sd);
    ASSERT_TRUE(f.group);
    auto records = read_all(f.group);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].variable, cat({u32le(3), {'a', 'b', 'c'}}));
    EXPECT_EQ(records[1].variable, cat({u32le(2), {'x', 'y'}}));
    EXPECT_EQ(records[2].variable, u32le(0));
    auto* cg = block_as<ChannelGroupBlock>(f.group->channel_groups[0]);
    EXPECT_NE(block_as<SignalDataBlock>(cg->descriptions.at(0).variable_length_data), nullptr);
}

// Entries read in any order, across the cursor's read-ahead over the signal
// data, including entries larger than it.
TEST(RecordReader, SignalDataEntriesInAnyOrder) {
    std::mt19937 random(11);
    Bytes sd;
    std::vector<uint64_t> offsets;
    std::vector<Bytes> entries;
    for (int i = 0; i < 5000; ++i) {
        Bytes value(i % 1000 == 999 ? 70000 + i : random() % 120);
        for (auto& x : value) x = static_cast<uint8_t>(random());
        offsets.push_back(sd.size());
        entries.push_back(cat({u32le(static_cast<uint32_t>(value.size())), value}));
        sd.insert(sd.end(), entries.back().begin(), entries.back().end());
    }
    Bytes data;
    std::vector<size_t> order;
    for (int i = 0; i < 8000; ++i) {
        const size_t k = i < 5000 ? static_cast<size_t>(i) : random() % entries.size();
        order.push_back(k);
        const Bytes field = Fields().u64(offsets[k]).bytes;
        data.insert(data.end(), field.begin(), field.end());
    }
    File f({{.data_bytes = 8, .signal_data = true}}, data, 0, sd);
    ASSERT_TRUE(f.group);
    const auto records = read_all(f.group);
    ASSERT_EQ(records.size(), order.size());
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i].variable, entries[order[i]]) << i;
}

TEST(RecordReader, RecordIdSizes) {
    // Above 8 bytes: no records at all.
    File wide({{.record_id = 1, .data_bytes = 2}, {.record_id = 2, .data_bytes = 2}}, iota(64), 9);
    ASSERT_TRUE(wide.group);
    EXPECT_TRUE(read_all(wide.group).empty());
    File wide_single({{.record_id = 1, .data_bytes = 2}}, iota(64), 9);
    EXPECT_TRUE(read_all(wide_single.group).empty());

    // One channel group with a one-byte id: the ids are read and skipped.
    File single({{.record_id = 5, .data_bytes = 3}}, cat({{5}, iota(3), {5}, iota(3, 3), {5}}), 1);
    ASSERT_TRUE(single.group);
    auto records = read_all(single.group);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload, iota(3, 3));
    EXPECT_EQ(records[1].position_after, 8u);

    // Two-byte and eight-byte ids, little-endian.
    const Bytes two = cat({{0x01, 0x02}, iota(1), {0x02, 0x01}, iota(2)});
    File f2({{.record_id = 0x0201, .data_bytes = 1}, {.record_id = 0x0102, .data_bytes = 2}}, two, 2);
    auto r2 = read_all(f2.group);
    ASSERT_EQ(r2.size(), 2u);
    EXPECT_EQ(r2[1].payload.size(), 2u);
    const Bytes eight = cat({Fields().u64(0x1122334455667788).bytes, iota(1)});
    File f8({{.record_id = 0x1122334455667788, .data_bytes = 1}, {.record_id = 1, .data_bytes = 1}}, eight, 8);
    EXPECT_EQ(read_all(f8.group).size(), 1u);
}

TEST(RecordReader, RecordsThatWouldNotAdvanceEndTheData) {
    File sorted({{.data_bytes = 0}}, iota(16), 0);
    ASSERT_TRUE(sorted.group);
    EXPECT_TRUE(read_all(sorted.group, 10).empty());
    File unsorted({{.record_id = 1, .data_bytes = 0}, {.record_id = 2, .data_bytes = 0}}, iota(16), 0);
    ASSERT_TRUE(unsorted.group);
    EXPECT_TRUE(read_all(unsorted.group, 10).empty());
    // With an id the empty records advance by the id; they hold no value
    // and are passed over, as a sorted group of them gives none.
    File with_id({{.record_id = 1, .data_bytes = 0}, {.record_id = 2, .data_bytes = 1}}, Bytes{1, 2, 7, 1, 2, 8}, 1);
    const std::vector<Record> records = read_all(with_id.group, 10);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].payload, Bytes{7});
    EXPECT_EQ(records[1].payload, Bytes{8});
}

TEST(RecordReader, NoDataBlockNoRecords) {
    File f({{.data_bytes = 4}}, iota(8), 0);
    ASSERT_TRUE(f.group);
    f.group->data.reset();
    EXPECT_TRUE(read_all(f.group).empty());
    RawRecord raw;
    EXPECT_EQ(read_raw_record(f.group, 0, &raw), -1);
    EXPECT_EQ(cursor_create(nullptr), nullptr);
    cursor_free(nullptr);
}

// The read-ahead window gives exactly what reading record by record from the
// data section gives, across window boundaries and for records larger than
// the window.
TEST(RecordReader, WindowMatchesDirectReading) {
    std::mt19937 random(7);
    const std::vector<Group> groups = {{.record_id = 1, .data_bytes = 13},
                                       {.record_id = 2, .data_bytes = 3, .invalidation_bytes = 1},
                                       {.record_id = 3, .data_bytes = 70000},
                                       {.record_id = 4, .data_bytes = 8, .values_in = 4},
                                       {.record_id = 5, .variable_length = true}};
    Bytes data;
    std::vector<Record> expected;
    for (int i = 0; i < 30000; ++i) {
        const uint64_t pick = random() % 100;
        const int g = pick < 60 ? 0 : pick < 90 ? 1 : pick < 91 ? 2 : 3;
        const uint32_t size = groups[g].data_bytes + groups[g].invalidation_bytes;
        Bytes payload(size);
        for (auto& x : payload) x = static_cast<uint8_t>(random());
        data.push_back(static_cast<uint8_t>(groups[g].record_id));
        data.insert(data.end(), payload.begin(), payload.end());
        Bytes variable;
        if (g == 3) {
            Bytes value(random() % 300);
            for (auto& x : value) x = static_cast<uint8_t>(random());
            variable = cat({u32le(static_cast<uint32_t>(value.size())), value});
            data.push_back(5);
            data.insert(data.end(), variable.begin(), variable.end());
        }
        expected.push_back({payload, variable, data.size()});
    }
    File f(groups, data, 1);
    ASSERT_TRUE(f.group);
    const auto records = read_all(f.group);
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], expected[i]) << i;

    // Sorted records larger than the window.
    const Bytes big = iota(3 * 100000 + 7);
    File s({{.data_bytes = 100000}}, big, 0);
    const auto bigs = read_all(s.group);
    ASSERT_EQ(bigs.size(), 3u);
    EXPECT_TRUE(std::equal(bigs[2].payload.begin(), bigs[2].payload.end(), big.begin() + 200000));
}

TEST(RecordReader, CursorsOnOneGroupAreIndependent) {
    const Bytes data = iota(40);
    File f({{.data_bytes = 4}}, data, 0);
    CursorPtr a(cursor_create(f.group));
    CursorPtr b(cursor_create(f.group));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_record(f.group, a.get()));
    const RecordView* vb = read_record(f.group, b.get());
    ASSERT_TRUE(vb);
    EXPECT_EQ(vb->record[0], 0);
    const RecordView* va = read_record(f.group, a.get());
    ASSERT_TRUE(va);
    EXPECT_EQ(va->record[0], 12);
}

TEST(RecordReader, RawRecords) {
    const Bytes data = cat({{1}, iota(8), {2}, u32le(2), {5, 6}, {1}, iota(8, 8), {3}});
    File f({{.record_id = 1, .data_bytes = 8, .values_in = 1}, {.record_id = 2, .variable_length = true}}, data, 1);
    ASSERT_TRUE(f.group);
    RawRecordIterator* it = raw_record_iterator_create(f.model.get(), f.group);
    ASSERT_TRUE(it);
    std::vector<std::pair<uint64_t, Bytes>> seen;
    while (const RawRecord* r = raw_record_iterator_next(it)) seen.emplace_back(r->record_id, r->payload);
    EXPECT_EQ(it->position, 25u);
    raw_record_iterator_free(it);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(uint64_t{1}, iota(8)));
    EXPECT_EQ(seen[1], std::make_pair(uint64_t{2}, cat({u32le(2), {5, 6}})));
    EXPECT_EQ(seen[2], std::make_pair(uint64_t{1}, iota(8, 8)));
    RawRecord raw;
    EXPECT_EQ(read_raw_record(f.group, 9, &raw), 7);
    EXPECT_EQ(read_raw_record(f.group, 1000, &raw), -1);
}

namespace {

// Test decoders: the first payload byte is the time stamp; a second byte of
// 0xFF does not decode.
uint32_t decode_data(const RecordView* v, BusMessage* m) {
    m->timestamp = v->record[0];
    if (v->record[1] == 0xFF) return 9;
    m->kind = 1;
    return 1;
}
uint32_t decode_remote(const RecordView* v, BusMessage* m) {
    m->timestamp = v->record[0];
    m->kind = 2;
    return 2;
}

}  // namespace

TEST(MessageIterator, KindsOfAnUnsortedGroupInDataOrder) {
    const Bytes data = cat({{1, 10, 0}, {1, 11, 0}, {2, 12, 0}, {1, 13, 0}, {1, 14, 0xFF}});
    File f({{.record_id = 1, .data_bytes = 2}, {.record_id = 2, .data_bytes = 2}}, data, 1);
    ASSERT_TRUE(f.group);
    CursorPtr cursor(cursor_create(f.group));
    ASSERT_TRUE(cursor);
    // The cursor's own table gives each channel group its decoder and kind.
    cursor->bus.at(f.group->record_layouts.at(1).index) = {decode_data, MessageKind::CanDataFrame};
    cursor->bus.at(f.group->record_layouts.at(2).index) = {decode_remote, MessageKind::CanRemoteFrame};
    std::vector<uint32_t> kinds;
    std::vector<double> times;
    MessageIterator it;
    for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) {
        EXPECT_EQ(it.message, &cursor->message);
        kinds.push_back(it.kind);
        times.push_back(it.message->timestamp);
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 1, 2, 1, 9}));
    EXPECT_EQ(times, (std::vector<double>{10, 11, 12, 13, 14}));
    EXPECT_EQ(it.cursor, nullptr);
    message_iterator_next(&it);  // ended for good
    EXPECT_EQ(it.message, nullptr);

    // A second pass over the same cursor starts again at the first record.
    message_iterator_init(&it, cursor.get());
    ASSERT_TRUE(it.message);
    EXPECT_EQ(it.message->timestamp, 10);
}

TEST(MessageIterator, EndsAtOnceWithoutACompleteRecord) {
    File f({{.data_bytes = 16}}, iota(10), 0);
    ASSERT_TRUE(f.group);
    CursorPtr cursor(cursor_create(f.group));
    MessageIterator it;
    message_iterator_init(&it, cursor.get());
    EXPECT_EQ(it.message, nullptr);
    EXPECT_EQ(it.cursor, nullptr);
    EXPECT_EQ(it.kind, 9u);
    message_iterator_init(&it, nullptr);
    EXPECT_EQ(it.message, nullptr);

    // Records of a group that is not decoded are current messages of kind 9.
    File plain({{.data_bytes = 4}}, iota(8), 0);
    CursorPtr c2(cursor_create(plain.group));
    int n = 0;
    for (message_iterator_init(&it, c2.get()); it.message; message_iterator_next(&it)) {
        EXPECT_EQ(it.kind, 9u);
        EXPECT_EQ(it.message->kind, 0u);
        ++n;
    }
    EXPECT_EQ(n, 2);
}

// A cursor copies at most one byte more of a value than a message holds,
// wherever the value is: many channels pointing at one large value cost
// their count, not the value's length each. Reading goes on after the value
// as it would after a whole one.
TEST(RecordReader, ValuesCopiedUpToWhatAMessageHolds) {
    const Bytes big = iota(100000);
    const Bytes big_entry = cat({u32le(100000), big});
    const Bytes cut =
        cat({u32le(static_cast<uint32_t>(kMessageValueLimit)), Bytes(big.begin(), big.begin() + kMessageValueLimit)});
    const Bytes small_entry = cat({u32le(3), {7, 8, 9}});
    // Signal data: 1000 fields naming the large value, then one naming the small one.
    Bytes sd = big_entry;
    sd.insert(sd.end(), small_entry.begin(), small_entry.end());
    Bytes data;
    for (int i = 0; i < 1000; ++i) data.insert(data.end(), 8, 0);
    const Bytes last = Fields().u64(big_entry.size()).bytes;
    data.insert(data.end(), last.begin(), last.end());
    File f({{.data_bytes = 8, .signal_data = true}}, data, 0, sd);
    ASSERT_TRUE(f.group);
    CursorPtr cursor(cursor_create(f.group));
    std::vector<Bytes> values;
    while (const RecordView* v = read_record(f.group, cursor.get()))
        values.emplace_back(v->variable, v->variable + v->variable_length);
    ASSERT_EQ(values.size(), 1001u);
    EXPECT_EQ(values[0], cut);
    EXPECT_EQ(values[999], cut);
    EXPECT_EQ(values[1000], small_entry);

    // A value record of the data group itself: cut the same, and the next
    // record is read after the whole value.
    ValueLog log;
    log.id_size = 1;
    log.frame(log.value(big), cut);  // the value before its frame
    log.plain(iota(5));
    log.frame(log.stream, cut);  // and after it: the frame's reading passes the whole value
    log.value(big);
    log.expected.back().position_after = log.data.size();
    log.plain(iota(5, 9));
    File g(ValueLog::groups(), log.data, 1);
    ASSERT_TRUE(g.group);
    CursorPtr c(cursor_create(g.group));
    std::vector<Record> records;
    while (const RecordView* v = read_record(g.group, c.get()))
        records.push_back({Bytes(v->record, v->record + v->record_length),
                           Bytes(v->variable, v->variable + v->variable_length), c->position});
    ASSERT_EQ(records.size(), log.expected.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], log.expected[i]) << i;
}

namespace {

struct Presented {
    Bytes payload;
    uint64_t record_index;
    bool operator==(const Presented&) const = default;
};

}  // namespace

// Runs of records present what reading them one by one presents, in the
// same order, and leave the cursor where those reads leave it; only records
// of a sorted group without variable-length values come more than one at a
// time.
TEST(RecordReader, RunsPresentWhatSingleReadsPresent) {
    struct Case {
        const char* what;
        std::vector<Group> groups;
        uint8_t record_id_size;
        bool runs;  // more than one record at a time somewhere
    };
    const std::vector<Case> cases = {
        {"sorted", {{.data_bytes = 23}}, 0, true},
        {"sorted with record ids", {{.record_id = 7, .data_bytes = 13}}, 1, true},
        {"sorted with invalidation bytes", {{.data_bytes = 9, .invalidation_bytes = 1}}, 0, true},
        {"sorted, records larger than the window", {{.data_bytes = 70001}}, 0, false},
        {"sorted with signal data", {{.data_bytes = 8, .signal_data = true}}, 0, false},
        {"unsorted", {{.record_id = 7, .data_bytes = 13}, {.record_id = 8, .data_bytes = 5}}, 1, false},
    };
    std::mt19937 random(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data;
        const std::size_t records = c.groups[0].data_bytes > 1000 ? 5 : 20000;
        for (std::size_t i = 0; i < records; ++i) {
            const Group& g = c.groups[random() % c.groups.size()];
            if (c.record_id_size) data.push_back(static_cast<uint8_t>(g.record_id));
            for (uint32_t k = 0; k < g.data_bytes + g.invalidation_bytes; ++k)
                data.push_back(static_cast<uint8_t>(random()));
        }
        data.resize(data.size() - 3);  // the last record cut short
        const Bytes signal_data = cat({u32le(2), {1, 2}});
        File f(c.groups, data, c.record_id_size, c.groups[0].signal_data ? signal_data : Bytes{});
        ASSERT_TRUE(f.group);
        std::vector<Presented> one_by_one, in_runs;
        CursorPtr single(cursor_create(f.group)), runs(cursor_create(f.group));
        while (const RecordView* v = read_record(f.group, single.get()))
            one_by_one.push_back({Bytes(v->record, v->record + v->record_length), v->record_index});
        uint64_t count = 0, stride = 0, longest = 0;
        while (const RecordView* v = read_record_run(f.group, runs.get(), &count, &stride)) {
            ASSERT_GE(count, 1u);
            longest = std::max(longest, count);
            for (uint64_t i = 0; i < count; ++i) {
                const uint8_t* record = v->record + i * stride;
                ASSERT_GE(v->readable - i * stride, v->record_length + (count > 1 ? 8 : 0));
                in_runs.push_back({Bytes(record, record + v->record_length), v->record_index + i});
            }
        }
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(one_by_one.size(), records - 1);
        ASSERT_EQ(in_runs.size(), one_by_one.size());
        for (std::size_t i = 0; i < in_runs.size(); ++i) ASSERT_EQ(in_runs[i], one_by_one[i]) << i;
        EXPECT_EQ(runs->position, single->position);
        EXPECT_EQ(runs->record_start, single->record_start);
        EXPECT_EQ(runs->record_counts, single->record_counts);
        EXPECT_EQ(longest > 1, c.runs);
    }
}

// What a reader of a data group advises the stream under the file: the
// records from where a cursor stands, the whole data section, and the
// signal data its variable-length channels point at (values kept in
// records of the data group itself are no signal data), each with its
// offsets in the file.
TEST(RecordReader, AdvisesTheSectionsItReadsThroughWithTheirFileOffsets) {
    const Bytes sd = cat({u32le(3), {'a', 'b', 'c'}});
    const Bytes records = cat({Fields().u64(0).bytes, Fields().u64(0).bytes, Fields().u64(0).bytes});
    File in_signal_data({{.data_bytes = 8, .signal_data = true}}, records, 0, sd);
    const Bytes unsorted = cat({{2}, u32le(1), {'z'}, {1}, Fields().u64(0).bytes});
    File in_records({{.record_id = 1, .data_bytes = 8, .values_in = 1}, {.record_id = 2, .variable_length = true}},
                    unsorted, 1);
    for (File* f : {&in_signal_data, &in_records}) {
        testsupport::FaultyStream source = testsupport::faulty_over(f->stream.get());
        MdfModelPtr model(mdf_model_open(&source));
        ASSERT_TRUE(model);
        auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(model.get())->at(0));
        const auto* dt = block_as<DataBlock>(group->data);
        ASSERT_TRUE(dt);
        const uint64_t size = data_section_size(dt);
        source.advised.clear();

        records_section_advise(group);
        CursorPtr cursor(cursor_create(group));
        cursor_seek(cursor.get(), 8);
        cursor_advise_through(cursor.get());
        std::vector<std::pair<uint64_t, uint64_t>> expected = {{dt->data_start, size}, {dt->data_start + 8, size - 8}};
        EXPECT_EQ(source.advised, expected);

        source.advised.clear();
        signal_data_advise(group);
        expected.clear();
        const ChannelDescription& d = block_as<ChannelGroupBlock>(group->channel_groups.front())->descriptions.at(0);
        if (const auto* signal_data = block_as<SignalDataBlock>(d.variable_length_data))
            expected.emplace_back(signal_data->data_start, sd.size());
        EXPECT_EQ(source.advised, expected);
        EXPECT_EQ(f == &in_signal_data, !expected.empty());
    }
}
