// Sorting unsorted data groups in memory: new plain data groups, signal data
// in place of variable-length groups, cycle counts and flags.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/bus/record_reader.h"
#include "busrover/bus/sort.h"
#include "core/mdf/block_writer.h"
#include "core/mdf/model.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes u32le(uint32_t v) { return Fields().u32(v).bytes; }
Bytes u64le(uint64_t v) { return Fields().u64(v).bytes; }

struct Opened {
    StreamPtr stream;
    MdfModelPtr model;
    explicit Opened(const MdfBuilder& b) : stream(b.stream()), model(mdf_model_open(stream.get())) {}
};

DataGroupBlock* group_at(MdfModel* m, size_t i) { return block_as<DataGroupBlock>(mdf_model_data_groups(m)->at(i)); }
ChannelGroupBlock* only_channel_group(DataGroupBlock* dg) {
    return dg->channel_groups.size() == 1 ? block_as<ChannelGroupBlock>(dg->channel_groups[0]) : nullptr;
}

struct Record {
    uint64_t record_id;
    Bytes payload;
    Bytes variable;
    bool operator==(const Record&) const = default;
};

// Every record the reader gives for a data group, with its channel group's
// record id.
std::vector<Record> read_all(DataGroupBlock* group) {
    std::vector<Record> out;
    CursorPtr cursor(cursor_create(group));
    while (const RecordView* v = read_record(group, cursor.get())) {
        uint64_t id = 0;
        for (const BlockRef& ref : group->channel_groups)
            if (auto* cg = block_as<ChannelGroupBlock>(ref); cg && &cg->descriptions == v->descriptions)
                id = cg->record_id;
        out.push_back(
            {id, Bytes(v->record, v->record + v->record_length), Bytes(v->variable, v->variable + v->variable_length)});
    }
    return out;
}

// The records of all data groups of a model, grouped by record id in data
// order, with the 8-byte offset field of variable-length frames (id 1) left
// out: sorting rewrites it.
std::vector<Record> records_by_group(MdfModel* m) {
    std::vector<Record> all;
    for (const BlockRef& ref : *mdf_model_data_groups(m))
        for (Record r : read_all(block_as<DataGroupBlock>(ref))) {
            if (r.record_id == 1) r.payload.clear();
            all.push_back(r);
        }
    std::stable_sort(all.begin(), all.end(),
                     [](const Record& a, const Record& b) { return a.record_id < b.record_id; });
    return all;
}

// An unsorted data group with record id size id_size: group 1 (frames whose
// 8-byte field is the offset of their value), variable-length group 2 holding
// the values, and group 3 (5-byte records); vlsd_first puts group 2 before
// group 1 in the chain.
struct UnsortedLog {
    uint8_t id_size;
    Bytes data;
    uint64_t next_offset = 0;

    void id(uint8_t record_id) {
        data.push_back(record_id);
        data.insert(data.end(), id_size - 1, 0);
    }
    void value(const Bytes& v) {
        id(2);
        data.insert(data.end(), {uint8_t(v.size()), 0, 0, 0});
        data.insert(data.end(), v.begin(), v.end());
        next_offset += 4 + v.size();
    }
    void frame(uint64_t offset) {
        id(1);
        const Bytes field = u64le(offset);
        data.insert(data.end(), field.begin(), field.end());
    }
    void plain(uint8_t v) {
        id(3);
        data.insert(data.end(), 5, v);
    }

    // offset_field: where the frames' offset field lies (byte, bits).
    // fixed_values: group 2 is written as a group of 4-byte fixed-length
    // records instead (as the values of empty values read).
    // shared_byte: the frames also carry an 8-bit channel at this byte.
    MdfBuilder build(bool vlsd_first, uint16_t flags = 1, std::pair<uint32_t, uint32_t> offset_field = {0, 64},
                     bool fixed_values = false, std::optional<uint32_t> shared_byte = {}) const {
        MdfBuilder b("UnFinMF ", flags);
        const uint64_t vlsd =
            fixed_values ? b.cg({.record_id = 2, .data_bytes = 4}) : b.cg({.record_id = 2, .flags = 1});
        const uint64_t sharer = shared_byte ? b.cn({.byte_offset = *shared_byte, .bit_count = 8}) : 0;
        const uint64_t frame_cn = b.cn({.next = sharer,
                                        .name = b.tx("DataBytes"),
                                        .data = vlsd,
                                        .channel_type = 1,
                                        .data_type = 10,
                                        .byte_offset = offset_field.first,
                                        .bit_count = offset_field.second});
        const uint64_t frames = b.cg({.first_channel = frame_cn, .record_id = 1, .data_bytes = 8});
        const uint64_t plain_cn = b.cn({.bit_count = 8});
        const uint64_t plains = b.cg({.first_channel = plain_cn, .record_id = 3, .data_bytes = 5});
        const std::vector<uint64_t> chain =
            vlsd_first ? std::vector<uint64_t>{vlsd, frames, plains} : std::vector<uint64_t>{frames, vlsd, plains};
        b.chain(chain);
        const uint64_t dg = b.dg({.first_channel_group = chain[0], .data = b.dt(data), .record_id_size = id_size});
        b.header({.first_data_group = dg});
        return b;
    }
};

}  // namespace

TEST(Sort, SplitsRecordsIntoPlainGroups) {
    MdfBuilder b("UnFinMF ", 1u << 0 | 1u << 5 | 1u << 8);
    const uint64_t plain_cg = b.cg({.first_channel = b.cn({.bit_count = 8}), .data_bytes = 1});
    const uint64_t plain = b.dg({.first_channel_group = plain_cg, .data = b.dt({7, 7, 7})});
    const uint64_t cg2 = b.cg({.first_channel = b.cn({.bit_count = 8}), .record_id = 2, .data_bytes = 4});
    const uint64_t cg1 = b.cg({.next = cg2, .first_channel = b.cn({.bit_count = 8}), .record_id = 1, .data_bytes = 8});
    const Bytes data = cat({{1}, Bytes(8, 0x11), {2}, Bytes(4, 0x22), {1}, Bytes(8, 0x33)});
    const uint64_t unsorted = b.dg({.first_channel_group = cg1, .data = b.dt(data), .record_id_size = 1});
    b.chain({unsorted, plain});
    b.header({.first_data_group = unsorted});
    Opened f(b);
    ASSERT_TRUE(f.model);
    DataGroupBlock* kept = group_at(f.model.get(), 1);

    EXPECT_TRUE(mdf_model_sort(f.model.get()));
    BlockList& groups = *mdf_model_data_groups(f.model.get());
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].get(), kept);                      // plain groups keep their place in front
    EXPECT_EQ(only_channel_group(kept)->cycle_count, 3u);  // stale counts recomputed
    struct Expect {
        uint64_t record_id, size, cycles;
    };
    const Expect expected[] = {{1, 16, 2}, {2, 4, 1}};
    for (size_t i = 0; i < 2; ++i) {
        DataGroupBlock* dg = group_at(f.model.get(), i + 1);
        ASSERT_TRUE(data_group_is_plain(dg));
        ChannelGroupBlock* cg = only_channel_group(dg);
        EXPECT_EQ(cg->record_id, expected[i].record_id);
        EXPECT_EQ(data_section_size(as_data_section(dg->data.get())), expected[i].size);
        EXPECT_EQ(cg->cycle_count, expected[i].cycles);
    }
    const auto records = read_all(group_at(f.model.get(), 1));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload, Bytes(8, 0x33));
    // Bits 0 and 5 are repaired; bit 8 is none of the sort's business.
    EXPECT_EQ(mdf_model_id(f.model.get())->unfinalized_flags, 1u << 8);
}

TEST(Sort, PlainFilesAreLeftAlone) {
    MdfBuilder b;
    const uint64_t cg = b.cg({.first_channel = b.cn({.bit_count = 8}), .cycle_count = 9, .data_bytes = 1});
    b.header({.first_data_group = b.dg({.first_channel_group = cg, .data = b.dt({1, 2})})});
    Opened f(b);
    DataGroupBlock* before = group_at(f.model.get(), 0);
    EXPECT_TRUE(mdf_model_sort(f.model.get()));
    ASSERT_EQ(mdf_model_data_groups(f.model.get())->size(), 1u);
    EXPECT_EQ(group_at(f.model.get(), 0), before);
    EXPECT_EQ(only_channel_group(before)->cycle_count, 9u);  // a finalized file's counts are trusted
    EXPECT_FALSE(mdf_model_sort(nullptr));
}

// Values written before or after their frames, the variable-length group
// before or after the frames' group in the chain, record ids of 1, 2 and 8
// bytes: the sorted model gives every record with the same value.
TEST(Sort, VariableLengthValuesMoveToSignalData) {
    for (const uint8_t id_size : {1, 2, 8}) {
        for (const bool vlsd_first : {false, true}) {
            SCOPED_TRACE(testing::Message() << "id size " << int{id_size} << (vlsd_first ? ", group first" : ""));
            UnsortedLog log{id_size, {}};
            for (int i = 0; i < 40; ++i) {
                const Bytes v(static_cast<size_t>(i % 13), static_cast<uint8_t>(i));
                if (i % 3 == 0) {
                    log.frame(log.next_offset);
                    log.value(v);
                } else {
                    const uint64_t at = log.next_offset;
                    log.value(v);
                    log.frame(at);
                }
                if (i % 4 == 0) log.plain(static_cast<uint8_t>(i));
            }
            Opened f(log.build(vlsd_first));
            ASSERT_TRUE(f.model);
            const auto before = records_by_group(f.model.get());
            ASSERT_EQ(before.size(), 50u);
            {
                // Written unsorted, the variable-length group is both an
                // element of the chain and the target of a channel's link.
                StreamPtr out(memory_stream_create());
                ASSERT_TRUE(mdf_model_save(f.model.get(), out.get()));
                stream_seek(out.get(), 0, SeekStart);
                MdfModelPtr back(mdf_model_open(out.get()));
                ASSERT_TRUE(back);
                EXPECT_EQ(group_at(back.get(), 0)->channel_groups.size(), 3u);
                EXPECT_EQ(records_by_group(back.get()), before);
            }
            ASSERT_TRUE(mdf_model_sort(f.model.get()));
            ASSERT_EQ(mdf_model_data_groups(f.model.get())->size(), 2u);
            auto* frames = only_channel_group(group_at(f.model.get(), 0));
            auto* cn = block_as<ChannelBlock>(frames->channels.at(0));
            EXPECT_TRUE(block_as<SignalDataBlock>(cn->data));
            EXPECT_EQ(records_by_group(f.model.get()), before);

            // And the same after writing the sorted model and reading it back.
            StreamPtr out(memory_stream_create());
            ASSERT_TRUE(mdf_model_save(f.model.get(), out.get()));
            stream_seek(out.get(), 0, SeekStart);
            MdfModelPtr back(mdf_model_open(out.get()));
            ASSERT_TRUE(back);
            EXPECT_EQ(records_by_group(back.get()), before);
        }
    }
}

// Loggers that leave the offsets unfilled: the reader takes the value that
// follows each frame; the sorted frames name where those values went.
TEST(Sort, UnfilledOffsetsAreRewritten) {
    UnsortedLog log{1, {}};
    for (uint8_t i = 1; i <= 3; ++i) {
        log.frame(0);
        log.value(Bytes(i, i));
    }
    Opened f(log.build(false));
    const auto before = records_by_group(f.model.get());
    ASSERT_TRUE(mdf_model_sort(f.model.get()));
    const auto after = read_all(group_at(f.model.get(), 0));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].payload, u64le(4 + 1));
    EXPECT_EQ(after[2].payload, u64le(4 + 1 + 4 + 2));
    EXPECT_EQ(after[2].variable, cat({u32le(3), {3, 3, 3}}));
    EXPECT_EQ(records_by_group(f.model.get()), before);
}

// A channel group whose records hold no bytes: a cycle count of 0, not a
// division by zero, and no records read before the sort either (a file
// reads the same sorted and unsorted).
TEST(Sort, EmptyRecordsGiveNoCycles) {
    MdfBuilder b("UnFinMF ", 1);
    const uint64_t empty = b.cg({.record_id = 2});
    const uint64_t cg = b.cg({.next = empty, .first_channel = b.cn({.bit_count = 8}), .record_id = 1, .data_bytes = 1});
    const uint64_t dg = b.dg({.first_channel_group = cg, .data = b.dt({1, 9, 2, 2, 1, 8}), .record_id_size = 1});
    b.header({.first_data_group = dg});
    Opened f(b);
    const std::vector<Record> ones{{1, {9}, {}}, {1, {8}, {}}};
    EXPECT_EQ(read_all(group_at(f.model.get(), 0)), ones);
    ASSERT_TRUE(mdf_model_sort(f.model.get()));
    EXPECT_EQ(read_all(group_at(f.model.get(), 0)), ones);
    ASSERT_EQ(mdf_model_data_groups(f.model.get())->size(), 2u);
    EXPECT_EQ(only_channel_group(group_at(f.model.get(), 0))->cycle_count, 2u);
    EXPECT_EQ(only_channel_group(group_at(f.model.get(), 1))->cycle_count, 0u);
}

// An unknown record id ends the data group's records, as it ends reading.
TEST(Sort, UnknownRecordIdEndsTheGroup) {
    MdfBuilder b("UnFinMF ", 1);
    const uint64_t cg2 = b.cg({.first_channel = b.cn({.bit_count = 8}), .record_id = 2, .data_bytes = 1});
    const uint64_t cg1 = b.cg({.next = cg2, .first_channel = b.cn({.bit_count = 8}), .record_id = 1, .data_bytes = 1});
    const uint64_t dg = b.dg({.first_channel_group = cg1, .data = b.dt({1, 5, 2, 6, 3, 0, 1, 7}), .record_id_size = 1});
    b.header({.first_data_group = dg});
    Opened f(b);
    ASSERT_TRUE(mdf_model_sort(f.model.get()));
    EXPECT_EQ(read_all(group_at(f.model.get(), 0)), (std::vector<Record>{{1, {5}, {}}}));
    EXPECT_EQ(read_all(group_at(f.model.get(), 1)), (std::vector<Record>{{2, {6}, {}}}));
}

// Damaged files that still open: sorting and writing them never crashes,
// and what a save reports as written opens again.
TEST(Sort, DamagedFilesSortAndSaveSafely) {
    LogCapture quiet;  // the damage is reported as the files open
    UnsortedLog log{2, {}};
    for (int i = 0; i < 30; ++i) {
        log.frame(log.next_offset);
        log.value(Bytes(static_cast<size_t>(i % 9), static_cast<uint8_t>(i)));
        log.plain(static_cast<uint8_t>(i));
    }
    const MdfBuilder good = log.build(true, 1u << 0 | 1u << 2);
    std::mt19937 random(99);
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        MdfBuilder bad = good;
        for (int k = 0; k < 1 + round % 4; ++k) {
            const size_t at = 64 + random() % (bad.file.size() - 64);
            bad.file[at] = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
        }
        Opened f(bad);
        if (!f.model) continue;
        ++opened;
        mdf_model_sort(f.model.get());
        StreamPtr out(memory_stream_create());
        if (!mdf_model_save(f.model.get(), out.get())) continue;
        stream_seek(out.get(), 0, SeekStart);
        MdfModelPtr back(mdf_model_open(out.get()));
        EXPECT_TRUE(back) << "round " << round;
    }
    EXPECT_GT(opened, 20);
}

// A frame's offset field that cannot hold an offset (wider than 64 bits,
// ending past the record, or sharing bits with another channel), or a link
// to a group of fixed-length records, links no values: reading gives none,
// before the sort and after it, rather than the values of other records,
// and the sort leaves the other channels' values as they were.
TEST(Sort, OffsetFieldsThatCannotHoldAnOffsetLinkNoValues) {
    struct Case {
        std::pair<uint32_t, uint32_t> field;
        bool fixed_values;
        std::string warning;
        std::optional<uint32_t> shared_byte = {};
    };
    const std::string prefix = "Variable-length channel \"DataBytes\" is read without values: ";
    const std::vector<Case> cases{
        {{0, 80}, false, prefix + "its offset field (80 bits at bit 0) does not fit its 8-byte record"},
        {{4, 64}, false, prefix + "its offset field (64 bits at bit 32) does not fit its 8-byte record"},
        {{0, 0}, false, prefix + "its offset field (0 bits at bit 0) does not fit its 8-byte record"},
        {{0, 64}, true, prefix + "its values link to a channel group of fixed-length records (record id 2)"},
        {{0, 64},
         false,
         prefix + "its offset field (64 bits at bit 0) shares bits with another channel of its record",
         4},
        {{0, 32},
         false,
         prefix + "its offset field (32 bits at bit 0) shares bits with another channel of its record",
         3},
        // A channel right after the field shares none of its bits: the values stay.
        {{0, 32}, false, "", 4},
    };
    for (const Case& c : cases) {
        UnsortedLog log{1, {}};
        for (uint8_t i = 0; i < 3; ++i) {
            log.frame(log.next_offset);
            log.value(c.fixed_values ? Bytes{} : Bytes(i + 1u, i));
            log.plain(i);
        }
        LogCapture capture;
        Opened f(log.build(false, 1, c.field, c.fixed_values, c.shared_byte));
        ASSERT_TRUE(f.model);
        const bool linked = c.warning.empty();
        if (linked) {
            EXPECT_TRUE(capture.lines.empty());
        } else {
            EXPECT_TRUE(capture.has(LogLevel::Warning, c.warning)) << c.warning;
        }
        const std::vector<Record> before = read_all(group_at(f.model.get(), 0));
        ASSERT_EQ(before.size(), c.fixed_values ? 9u : 6u);
        for (const Record& r : before) {
            if (r.record_id == 1) {
                EXPECT_EQ(r.variable.empty(), !linked) << c.warning;
            }
        }

        ASSERT_TRUE(mdf_model_sort(f.model.get()));
        StreamPtr out(memory_stream_create());
        ASSERT_TRUE(mdf_model_save(f.model.get(), out.get()));
        stream_seek(out.get(), 0, SeekStart);
        MdfModelPtr back(mdf_model_open(out.get()));
        ASSERT_TRUE(back);
        std::vector<Record> after;
        for (const BlockRef& ref : *mdf_model_data_groups(back.get()))
            for (const Record& r : read_all(block_as<DataGroupBlock>(ref))) after.push_back(r);
        std::vector<Record> expected = before;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Record& a, const Record& b) { return a.record_id < b.record_id; });
        EXPECT_EQ(after, expected) << c.warning;
    }
}
