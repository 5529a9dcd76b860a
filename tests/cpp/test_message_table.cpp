// Messages of a whole file: packing, the merge into one time order, the rows
// of one kind, time ranges, record counts and the file's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bus_log_builder.h"
#include "busrover/table/file_layout.h"
#include "busrover/table/message_columns.h"
#include "busrover/table/message_merge.h"
#include "busrover/table/message_rows.h"
#include "busrover/table/time_range.h"
#include "core/bus/bus_message.h"
#include "core/mdf/blocks.h"
#include "core/table/record_counts.h"
#include "tests/cpp/test_support.h"

using namespace busrover;
using namespace mdftest;

namespace {

using Bytes = std::vector<uint8_t>;
// Tests reading whole bus logs built with BusLogBuilder and opened as an MdfModel. It covers the
// time-ordered merge of all data groups through message_merge_create and message_merge_next,
// collect_rows for one kind, and read_message_table and message_batches compared with
// message_table over the same rows. It also covers pack_message and gather_payloads,
// kind_time_range, first_message_time, count_records and file_layout. random_log draws logs from a
// Shape, and Log::expected computes the order a merge must produce. Messages are compared as Seen
// tuples, and tables are compared cell by cell through cells(), so batch boundaries do not matter.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a message is seen as: the time stamp's bits (NaN compares), kind,
// identifier, channel, error type and data bytes.
using Seen = std::tuple<uint64_t, int, uint32_t, int, int, Bytes>;

// Copies the double's bytes into an integer, so a NaN stamp equals itself in a tuple comparison.
uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A data frame is kind 1 and an error frame kind 3, the numbers the other overload reads from
// m.kind. An error frame's identifier and a data frame's error type are both set to 0, so fields
// that do not apply compare equal.
Seen seen(const TestFrame& f) {
    return {bits_of(f.time), f.error ? 3 : 1, f.error ? 0 : f.id, f.channel, f.error ? f.error_type : 0, f.data};
}

// Reads the same fields from a packed row: detail counts as the error type only when kind is 3,
// and the payload is copied out through bytes_of.
Seen seen(const MessageRows& rows, const PackedMessage& m) {
    const uint8_t* bytes = rows.bytes_of(m);
    return {bits_of(m.timestamp),        m.kind, m.identifier, m.channel, m.kind == 3 ? m.detail : 0,
            Bytes(bytes, bytes + m.size)};
}

// Keeps row order, which after a merge is the order under test.
std::vector<Seen> seen_all(const MessageRows& rows) {
    std::vector<Seen> out;
    for (const PackedMessage& m : rows.rows) out.push_back(seen(rows, m));
    return out;
}

// The data groups of a test log and what the reader must make of them.
struct Log {
    // One frame list per data group; unsorted[g] says whether group g is written as an unsorted
    // group, which can mix data and error frames.
    std::vector<std::vector<TestFrame>> groups;
    std::vector<bool> unsorted;

    // A sorted group is written as an error group when its first frame is an error, so each sorted
    // group is taken to hold a single kind. An empty sorted group becomes a data-frame group.
    Bytes bytes() const {
        BusLogBuilder b;
        for (size_t g = 0; g < groups.size(); ++g) {
            if (unsorted[g]) b.unsorted_group(groups[g]);
            else b.sorted_group(groups[g], !groups[g].empty() && groups[g][0].error);
        }
        return b.bytes();
    }

    // Every data group stably in time order (NaN last), the groups merged
    // with the earlier group first on equal stamps: of the kinds wanted.
    std::vector<Seen> expected(bool data_frames, bool errors) const {
        // Holds the group index for the tie-break and a pointer into groups, valid while this Log
        // lives.
        struct Ref {
            double time;
            size_t group;
            const TestFrame* frame;
        };
        std::vector<Ref> all;
        for (size_t g = 0; g < groups.size(); ++g)
            for (const TestFrame& f : groups[g])
                if (f.error ? errors : data_frames) all.push_back({f.time, g, &f});
        // time_before sets the order. When neither stamp is before the other, the lower group goes
        // first, e.g. a frame at 1.0 s in group 0 before one at 1.0 s in group 1. stable_sort
        // keeps record order for ties within a group.
        std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) {
            if (time_before(a.time, b.time)) return true;
            if (time_before(b.time, a.time)) return false;
            return a.group < b.group;
        });
        std::vector<Seen> out;
        for (const Ref& r : all) out.push_back(seen(*r.frame));
        return out;
    }
};

KindSet kinds_of(bool data_frames, bool errors) {
    KindSet k;
    if (data_frames) k.add(MessageKind::CanDataFrame);
    if (errors) k.add(MessageKind::CanErrorFrame);
    return k;
}

// Every message of the merge, taken batch messages at a time.
MessageRows merged(MdfModel* model, KindSet kinds, size_t batch) {
    // out gathers the messages of every call. The loop stops at the first call that returns fewer
    // than batch, so with batch 1 it stops only on a 0. A negative count fails the EXPECT and also
    // ends the loop, since it is below batch.
    MessageRows out;
    MessageMergePtr merge(message_merge_create(model, kinds));
    EXPECT_TRUE(merge);
    for (;;) {
        const int64_t n = message_merge_next(merge.get(), &out, batch);
        EXPECT_GE(n, 0);
        if (n < static_cast<int64_t>(batch)) break;
    }
    EXPECT_EQ(message_merge_next(merge.get(), &out, batch), 0) << "an ended merge gives nothing";
    return out;
}

// A log of random frames: few distinct time stamps (many ties) and a share
// of NaN stamps and stamps that go back in time where asked, in the data
// groups of one channel group as in the unsorted ones.
struct Shape {
    const char* name;
    // Sorted groups come first in the log, followed by the unsorted ones.
    int sorted_groups;
    int unsorted_groups;
    int frames;        // per data group
    double backwards;  // share of frames stamped before their predecessor
    double nan;        // share of NaN stamps
    double errors;     // share of error frames in unsorted groups
};

// The log depends only on the seed, through mt19937. Data-frame identifiers rise from 1 across the
// whole log, so no two data frames share one.
Log random_log(const Shape& s, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Log log;
    uint32_t next_id = 1;
    // With probability s.nan the stamp t is replaced by NaN without moving the clock. The channel
    // is 1 to 3, and the frame gets either an error type of 0 to 5 or 0 to 8 random payload bytes.
    const auto frame = [&](double t, bool error) {
        TestFrame f;
        f.time = u(rng) < s.nan ? kNaN : t;
        f.channel = static_cast<uint8_t>(1 + rng() % 3);
        if (error) {
            f.error = true;
            f.error_type = static_cast<uint8_t>(rng() % 6);
        } else {
            f.id = next_id++;
            f.data.resize(rng() % 9);
            for (uint8_t& b : f.data) b = static_cast<uint8_t>(rng());
        }
        return f;
    };
    for (int g = 0; g < s.sorted_groups + s.unsorted_groups; ++g) {
        const bool unsorted = g >= s.sorted_groups;
        // In a sorted group, g % 3 == 2 means error frames only: group 2 of the four in "sorted
        // groups with ties", and none of the two in the mixed shape. Unsorted groups mix the two
        // kinds by the share s.errors.
        const bool errors_only = !unsorted && g % 3 == 2;
        std::vector<TestFrame> frames;
        // Indexed by error, so the data and error channel groups of an unsorted group each keep
        // their own sequence of stamps.
        double t[2] = {0, 0};  // per channel group
        for (int i = 0; i < s.frames; ++i) {
            const bool error = errors_only || (unsorted && u(rng) < s.errors);
            double& now = t[error];
            // A step goes back 0.5 s with probability s.backwards; otherwise it goes forward by 0,
            // 0.25 or 0.5 s.
            now += u(rng) < s.backwards ? -0.5 : 0.25 * static_cast<double>(rng() % 3);  // 0: a tie
            frames.push_back(frame(now, error));
        }
        log.groups.push_back(frames);
        log.unsorted.push_back(unsorted);
    }
    return log;
}

class MergeOrder : public ::testing::TestWithParam<std::tuple<Shape, unsigned>> {};

// Each log is read once per kind choice and batch size. Batches of 1 and 7 end calls inside groups
// and runs, while 100000 takes the small logs in one call. Shapes above 50000 frames per group use
// 4096 alone.
TEST_P(MergeOrder, IsEveryGroupStablySortedThenMergedByGroup) {
    const auto& [shape, seed] = GetParam();
    const Log log = random_log(shape, seed);
    OpenedLog file(log.bytes());
    ASSERT_TRUE(file.model);
    // The three kind choices are both kinds, data frames only and error frames only.
    for (const auto& [data_frames, errors] : {std::pair{true, true}, {true, false}, {false, true}}) {
        const std::vector<Seen> expected = log.expected(data_frames, errors);
        const std::vector<size_t> batches =
            shape.frames > 50000 ? std::vector<size_t>{4096} : std::vector<size_t>{1, 7, 100000};
        for (const size_t batch : batches) {
            const MessageRows rows = merged(file.model.get(), kinds_of(data_frames, errors), batch);
            ASSERT_EQ(seen_all(rows), expected) << shape.name << " seed " << seed << " batch " << batch << " data "
                                                << data_frames << " errors " << errors;
        }
    }
}

// Fields in order: name, sorted groups, unsorted groups, frames per group, back-in-time share, NaN
// share and error share. Tests below pick entries by index: 0 is all sorted and in order, 4 mixes
// sorted and unsorted groups.
const Shape kShapes[] = {
    {"sorted groups in order", 3, 0, 300, 0, 0, 0},
    {"sorted groups with ties", 4, 0, 200, 0, 0, 0},
    {"unsorted groups in order", 0, 2, 400, 0, 0, 0.3},
    {"unsorted groups going back in time", 0, 2, 400, 0.1, 0.02, 0.3},
    {"sorted and unsorted mixed", 2, 2, 300, 0.05, 0.02, 0.5},
    {"sorted groups going back in time", 3, 0, 300, 0.1, 0.03, 0},
    {"sorted groups in order but for NaN stamps", 3, 0, 300, 0, 0.03, 0},
    {"large sorted group going back in time", 2, 0, 40000, 0.0005, 0.0002, 0},
    // Large channel groups: read as they go when in order, collected in a
    // second pass when not.
    {"large unsorted group in order", 1, 1, 40000, 0, 0, 0.45},
    {"large unsorted group going back in time", 0, 1, 40000, 0.001, 0, 0.45},
    // Beyond what a merge collects before it knows a group's share.
    {"very large unsorted groups", 0, 1, 150000, 0.0001, 0, 0.45},
};

// Each shape runs with seeds 1 and 2. Names replace every character that is not a letter or digit
// with an underscore, so they are valid test names.
INSTANTIATE_TEST_SUITE_P(Logs, MergeOrder, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::Values(1u, 2u)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name + "_" + std::to_string(std::get<1>(info.param));
                         });

// The log has one sorted group with one data frame: id 5 and one payload byte. merged checks that
// a merge was created, so an empty KindSet and a null model must each give a merge that yields
// nothing at once.
TEST(MessageMerge, NoKindsOrNoModelGiveNothing) {
    OpenedLog file(Log{{{TestFrame{1.0, 5, {1}}}}, {false}}.bytes());
    ASSERT_TRUE(file.model);
    EXPECT_TRUE(merged(file.model.get(), KindSet{}, 10).rows.empty());
    EXPECT_TRUE(merged(nullptr, KindSet::frames(), 10).rows.empty());
    EXPECT_EQ(merged(file.model.get(), KindSet::frames(), 10).rows.size(), 1u);
}

// Stepped in turns, 5 and 3 messages a call, both merges must yield the full expected sequence.
// The loop ends once both return 0 in the same round, with the one that ended first still being
// called.
TEST(MessageMerge, MergesAreIndependent) {
    const Log log = random_log(kShapes[4], 3);
    OpenedLog file(log.bytes());
    MessageMergePtr a(message_merge_create(file.model.get(), KindSet::frames()));
    MessageMergePtr b(message_merge_create(file.model.get(), KindSet::frames()));
    MessageRows ra, rb;
    // Interleaved steps of both read the same file.
    while (message_merge_next(a.get(), &ra, 5) + message_merge_next(b.get(), &rb, 3) > 0) {}
    const std::vector<Seen> expected = log.expected(true, true);
    for (const MessageRows* rows : {&ra, &rb}) {
        const std::vector<Seen> got = seen_all(*rows);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "message " << i;
    }
}

// A merge reads every data group through: before it reads any, the stream
// under the model is told each group's records in order (a remote file may
// then fetch one group while the one before is read), and told nothing
// else. Looking at the first messages only advises nothing.
TEST(MessageMerge, AdvisesEveryDataSectionBeforeReadingAny) {
    // Shape 4 gives four data groups and shape 0 three, enough for the size check below.
    for (const Shape& shape : {kShapes[4], kShapes[0]}) {
        SCOPED_TRACE(shape.name);
        const Log log = random_log(shape, 2);
        // The FaultyStream over the in-memory file records the spans it is advised of and counts
        // the reads it serves.
        StreamPtr memory = testsupport::memory_with(log.bytes());
        testsupport::FaultyStream source = testsupport::faulty_over(memory.get());
        MdfModelPtr model(mdf_model_open(&source));
        ASSERT_TRUE(model);
        std::vector<std::pair<uint64_t, uint64_t>> sections;
        // The advice expected from a merge is each data group's data_start and section size, in
        // data-group order.
        for (const BlockRef& ref : *mdf_model_data_groups(model.get())) {
            const auto* data = block_as<DataBlock>(block_as<DataGroupBlock>(ref)->data);
            ASSERT_TRUE(data);
            sections.emplace_back(data->data_start, data_section_size(data));
        }
        ASSERT_GE(sections.size(), 3u);
        EXPECT_TRUE(source.advised.empty()) << "the open reads the block graph only";

        double first = 0;
        bool found = false;
        // Only for logs of sorted groups alone must first_message_time advise nothing. Any advice
        // it gave is cleared so that only the merge's advice is checked.
        ASSERT_TRUE(first_message_time(model.get(), &first, &found));
        if (shape.unsorted_groups == 0) {
            EXPECT_TRUE(source.advised.empty());
        }
        source.advised.clear();

        const int reads_before = source.reads;
        MessageMergePtr merge(message_merge_create(model.get(), kinds_of(true, true), nullptr, 0));
        ASSERT_TRUE(merge);
        // The first advised spans must be exactly the sections in order; later advice may repeat a
        // section but never name any other span.
        ASSERT_GE(source.advised.size(), sections.size());
        EXPECT_EQ(std::vector(source.advised.begin(), source.advised.begin() + sections.size()), sections);
        for (const auto& span : source.advised)
            EXPECT_NE(std::find(sections.begin(), sections.end(), span), sections.end());
        // Creating the merge already reads from the stream.
        EXPECT_GT(source.reads, reads_before);
        MessageRows rows;
        while (message_merge_next(merge.get(), &rows, 4096) > 0) {}
        // Advising changes nothing in the order of what the merge yields.
        EXPECT_EQ(seen_all(rows), log.expected(true, true));
    }
}

// ---- rows of one kind ---------------------------------------------------------------

class CollectRows : public ::testing::TestWithParam<Shape> {};

// Each kind's pass must equal the merge of that kind alone. A placeholder row kept in rows would
// make seen_all one longer than expected.
TEST_P(CollectRows, AreTheMergeOfOneKind) {
    const Log log = random_log(GetParam(), 5);
    OpenedLog file(log.bytes());
    ASSERT_TRUE(file.model);
    for (const auto& [kind, data_frames] :
         {std::pair{MessageKind::CanDataFrame, true}, {MessageKind::CanErrorFrame, false}}) {
        MessageRows rows;
        rows.push(BusMessage{});  // replaced, not appended to
        ASSERT_TRUE(collect_rows(file.model.get(), kind, &rows));
        EXPECT_EQ(seen_all(rows), log.expected(data_frames, !data_frames)) << GetParam().name;
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, CollectRows, ::testing::ValuesIn(kShapes), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// ---- the table read through the merge ---------------------------------------------

// Every cell of a table, row by row, whatever its batches.
std::vector<std::string> cells(const ColumnarTable& table) {
    // Each row becomes its cells joined by '|': "null" for a cleared validity bit, 0 or 1 for a
    // Boolean, and the raw bytes for Binary. A fixed-width value gives column_value_width bytes
    // taken at r * width. Rows from all batches go into one list, so tables with different batch
    // boundaries can still compare equal.
    std::vector<std::string> out;
    for (const auto& batch : table.batches) {
        for (int64_t r = 0; r < batch->rows; ++r) {
            std::string row;
            for (const ColumnData& c : batch->columns) {
                if (c.validity && !get_bit(c.validity.get(), r)) {
                    row += "null|";
                    continue;
                }
                if (c.type == ColumnType::Boolean) {
                    row += get_bit(c.values.get(), r) ? "1|" : "0|";
                } else if (c.type == ColumnType::Binary) {
                    const auto* offsets = reinterpret_cast<const int32_t*>(c.values.get());
                    row.append(reinterpret_cast<const char*>(c.data.get()) + offsets[r],
                               static_cast<std::size_t>(offsets[r + 1] - offsets[r]));
                    row += "|";
                } else {
                    const std::size_t w = column_value_width(c.type);
                    // Raw bytes, not formatted numbers, so cells match only if the values match
                    // bit for bit.
                    row.append(reinterpret_cast<const char*>(c.values.get()) + static_cast<std::size_t>(r) * w, w);
                    row += "|";
                }
            }
            out.push_back(row);
        }
    }
    return out;
}

class ReadMessageTable : public ::testing::TestWithParam<Shape> {};

// The table read from the model must match message_table over collect_rows in column count, batch
// count and cells, with no batch above batch_rows. The start has a 789 ns remainder, so both paths
// must round their stamps through it alike.
TEST_P(ReadMessageTable, HoldsTheRowsOfCollectRowsInBatches) {
    const Log log = random_log(GetParam(), 9);
    OpenedLog file(log.bytes());
    ASSERT_TRUE(file.model);
    for (const MessageKind kind : {MessageKind::CanDataFrame, MessageKind::CanErrorFrame}) {
        MessageRows rows;
        ASSERT_TRUE(collect_rows(file.model.get(), kind, &rows));
        for (const std::size_t batch_rows : {std::size_t{5000}, kDefaultBatchRows}) {
            const auto want = message_table(rows, kind, 1'700'000'000'000'000'789, batch_rows);
            // This reads the file again through its own merge, rather than using rows.
            const auto got = read_message_table(file.model.get(), kind, 1'700'000'000'000'000'789, batch_rows);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->columns.size(), want->columns.size());
            EXPECT_EQ(got->batches.size(), want->batches.size());
            for (const auto& batch : got->batches) EXPECT_LE(batch->rows, static_cast<int64_t>(batch_rows));
            EXPECT_EQ(cells(*got), cells(*want)) << GetParam().name << " kind " << static_cast<int>(kind);
        }
    }
}

// Two tables of one model made a batch at a time, in turns: each hands out
// the batches of read_message_table in order, one per call, then ends; and
// counting the rows and batches finds as many.
TEST_P(ReadMessageTable, BatchesComeOneAtATimeFromIndependentMerges) {
    const Log log = random_log(GetParam(), 11);
    OpenedLog file(log.bytes());
    ASSERT_TRUE(file.model);
    for (const MessageKind kind : {MessageKind::CanDataFrame, MessageKind::CanErrorFrame}) {
        for (const std::size_t batch_rows : {std::size_t{97}, std::size_t{777}, kDefaultBatchRows}) {
            const auto want = read_message_table(file.model.get(), kind, 123'456'789, batch_rows);
            ASSERT_TRUE(want);
            MessageBatchesPtr first(message_batches_create(file.model.get(), kind, 123'456'789, batch_rows));
            MessageBatchesPtr second(message_batches_create(file.model.get(), kind, 123'456'789, batch_rows));
            ASSERT_TRUE(first && second);
            ColumnarTable got[2];
            // Each round asks every table that has not ended for one batch. An ended table returns
            // true with a null batch, and the i-th batch of each must hold as many rows as want's
            // i-th.
            for (bool ended[2] = {false, false}; !ended[0] || !ended[1];) {
                for (int t = 0; t < 2; ++t) {
                    if (ended[t]) continue;
                    std::shared_ptr<ColumnarBatch> batch;
                    ASSERT_TRUE(message_batches_next((t ? second : first).get(), &batch));
                    if (!batch) {
                        ended[t] = true;
                        continue;
                    }
                    const std::size_t i = got[t].batches.size();
                    // A table that gave more batches than want would index past want->batches.
                    ASSERT_LT(i, want->batches.size());
                    EXPECT_EQ(batch->rows, want->batches[i]->rows);
                    got[t].batches.push_back(std::move(batch));
                }
            }
            std::shared_ptr<ColumnarBatch> after;
            EXPECT_TRUE(message_batches_next(first.get(), &after));
            // The call after the end must still succeed and still give null.
            EXPECT_EQ(after, nullptr) << "an ended table stays ended";
            for (const ColumnarTable& t : got) {
                EXPECT_EQ(t.batches.size(), want->batches.size());
                EXPECT_EQ(cells(t), cells(*want)) << GetParam().name << " batch rows " << batch_rows;
            }
            // Seeded with -1, so outputs left unwritten fail. message_table_size must report the
            // rows and batches read_message_table produced.
            int64_t rows = -1, batches = -1;
            ASSERT_TRUE(message_table_size(file.model.get(), kind, batch_rows, &rows, &batches));
            EXPECT_EQ(rows, want->rows());
            EXPECT_EQ(batches, static_cast<int64_t>(want->batches.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, ReadMessageTable, ::testing::ValuesIn(kShapes), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// The file's cycle counts size the first batch: too few make it grow, too
// many are cut off when it ends; neither shows in the table.
TEST(ReadMessageTable, BatchesGrowAndShrinkFromTheAnnouncedRows) {
    // 5000 frames a millisecond apart with 0 to 8 payload bytes, in one sorted group. The
    // announced count is 0, 10, 5000 or 400000: zero, too few, exact and far too many.
    std::vector<TestFrame> frames;
    for (uint32_t i = 0; i < 5000; ++i) {
        TestFrame f{i * 1e-3, i, {}};
        f.data.assign(i % 9, static_cast<uint8_t>(i));
        frames.push_back(f);
    }
    for (const uint64_t announced : {uint64_t{0}, uint64_t{10}, uint64_t{5000}, uint64_t{400000}}) {
        BusLogBuilder b;
        b.sorted_group(frames, false, announced);
        OpenedLog file(b.bytes());
        ASSERT_TRUE(file.model);
        MessageRows rows;
        ASSERT_TRUE(collect_rows(file.model.get(), MessageKind::CanDataFrame, &rows));
        ASSERT_EQ(rows.rows.size(), frames.size());
        // (1499: batches that start inside a run of the merge, so a run
        // fills a batch from a row that is no multiple of eight on.)
        for (const std::size_t batch_rows : {std::size_t{3}, std::size_t{1499}, std::size_t{1500}, kDefaultBatchRows}) {
            const auto got = read_message_table(file.model.get(), MessageKind::CanDataFrame, 0, batch_rows);
            ASSERT_TRUE(got);
            EXPECT_EQ(cells(*got), cells(*message_table(rows, MessageKind::CanDataFrame, 0, batch_rows)))
                << "announced " << announced << " batch " << batch_rows;
            // The batch count follows the true row count whatever was announced.
            EXPECT_EQ(got->batches.size(), (frames.size() + batch_rows - 1) / batch_rows);
        }
    }
}

// CanRemoteFrame has no table, so message_batches_create returns null with cause Invalid.
// status_clear resets the status so the next check sees only message_table_size's failure. That
// call refuses MessageKind::None but still writes 0 to both outputs seeded with -1.
TEST(ReadMessageTable, KindsWithoutATableAreRefused) {
    OpenedLog file(Log{{{TestFrame{0.5, 1, {1}}}}, {false}}.bytes());
    ASSERT_TRUE(file.model);
    Status status;
    EXPECT_EQ(message_batches_create(file.model.get(), MessageKind::CanRemoteFrame, 0, 10, &status), nullptr);
    EXPECT_EQ(status.cause, Cause::Invalid);
    status_clear(&status);
    int64_t rows = -1, batches = -1;
    EXPECT_FALSE(message_table_size(file.model.get(), MessageKind::None, 10, &rows, &batches, &status));
    EXPECT_EQ(status.cause, Cause::Invalid);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(batches, 0);
}

// ---- one sorted group, its order checked as the batch fills -------------------------

// A table whose rows all fit its first batch checks the order of its one
// sorted data group while it fills the batch, instead of a pass over the
// file; a group that goes back in time or holds a NaN stamp is read again
// and sorted. Data frames (filled straight from their records) and error
// frames (through decoded messages) alike, against collect_rows.
struct OrderCase {
    // The name doubles as the printed parameter through PrintTo below.
    const char* name;
    int back_at;  // the record stamped before its predecessor, or -1
    int nan_at;   // the record stamped NaN, or -1
};

// The positions test the first, a middle and the last of the 3000 records, 2999 being the last.
const OrderCase kOrderCases[] = {
    {"in order", -1, -1}, {"back in the middle", 1500, -1}, {"back at the last record", 2999, -1},
    {"NaN first", -1, 0}, {"NaN in the middle", -1, 1700},  {"NaN at the last record", -1, 2999},
};

// Makes gtest print a case by its name in failure messages.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OneSortedGroup : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OneSortedGroup, IsInTimeOrderWithOrWithoutAPass) {
    const OrderCase& c = GetParam();
    for (const bool errors : {false, true}) {
        std::vector<TestFrame> frames;
        for (int i = 0; i < 3000; ++i) {
            TestFrame f;
            // i / 2 gives each stamp to two records, e.g. records 6 and 7 both at 0.003 s, so ties
            // occur throughout. back_at puts one record 0.5 s before where it would be.
            f.time = i == c.nan_at ? kNaN : 0.001 * (i / 2) - (i == c.back_at ? 0.5 : 0.0);
            f.id = static_cast<uint32_t>(i);
            f.data = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            f.error = errors;
            f.error_type = static_cast<uint8_t>(i % 6);
            frames.push_back(f);
        }
        BusLogBuilder b;
        b.sorted_group(frames, errors);
        OpenedLog file(b.bytes());
        ASSERT_TRUE(file.model);
        const MessageKind kind = errors ? MessageKind::CanErrorFrame : MessageKind::CanDataFrame;
        KindSet kinds;
        kinds.add(kind);
        // Up to 3000 records the group goes unchecked, beyond a batch it is checked first.
        MessageMergePtr unchecked(message_merge_create(file.model.get(), kinds, nullptr, 3000));
        // The group holds 3000 records: they fit a count of 3000 but not 2999, so only the first
        // merge skips the order check.
        MessageMergePtr checked(message_merge_create(file.model.get(), kinds, nullptr, 2999));
        EXPECT_TRUE(message_merge_order_unchecked(unchecked.get()));
        EXPECT_FALSE(message_merge_order_unchecked(checked.get()));

        MessageRows rows;
        ASSERT_TRUE(collect_rows(file.model.get(), kind, &rows));
        ASSERT_EQ(rows.rows.size(), frames.size());
        EXPECT_EQ(std::isnan(rows.rows.back().timestamp), c.nan_at >= 0) << "NaN goes last";
        // 3000 puts every record in one batch and 1000 makes three. Either way the table must
        // match message_table over collect_rows, whether or not the order check found a fault.
        for (const std::size_t batch_rows : {std::size_t{3000}, std::size_t{1000}, kDefaultBatchRows}) {
            const auto want = message_table(rows, kind, 1'700'000'000'000'000'789, batch_rows);
            const auto got = read_message_table(file.model.get(), kind, 1'700'000'000'000'000'789, batch_rows);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->batches.size(), want->batches.size());
            EXPECT_EQ(cells(*got), cells(*want))
                << c.name << (errors ? ", errors" : ", data frames") << ", batches of " << batch_rows;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneSortedGroup, ::testing::ValuesIn(kOrderCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// ---- CAN data frames decoded straight into the columns --------------------------------

// CAN data frame groups of layouts that a fixed plan reads: a table takes
// their records straight from the read-ahead window once the group is the
// merge's last source, and must hold what decoding each record into a
// message gives (collect_rows). The records are random bytes (data lengths
// up to 255, flags and 32-bit fields of any value) under time stamps that
// never go back.
struct FixedLayout {
    const char* name;
    std::vector<BusLogBuilder::Channel> channels;
    // Bytes of a record after its record id.
    uint32_t record_size;
    // Bytes of record id before each record; 0 for a group with none.
    uint8_t record_id_size = 0;
    bool integer_time = false;  // a u32 at byte 0, else an f64
};

// Each channel is given as name, a second field, byte offset, bit count and, for single-bit flags,
// a bit offset. The second field is 4 for the f64 time, 0 when the time is a u32, and 10 for the
// data bytes. Bytes 0 to 7 hold time, 8 the channel, 9 to 12 the 29-bit ID with IDE at bit 5 of
// byte 12, and 13 the DLC with four flags. Byte 14 holds DataLength and the data starts at byte
// 15.
std::vector<BusLogBuilder::Channel> logger_channels(uint32_t data_bytes, bool integer_time = false) {
    std::vector<BusLogBuilder::Channel> c = {
        {"Timestamp", uint8_t(integer_time ? 0 : 4), 0, uint32_t(integer_time ? 32 : 64)},
        {"CAN_DataFrame.BusChannel", 0, 8, 8},
        {"CAN_DataFrame.ID", 0, 9, 29},
        {"CAN_DataFrame.IDE", 0, 12, 1, 5},
        {"CAN_DataFrame.DLC", 0, 13, 4},
        {"CAN_DataFrame.Dir", 0, 13, 1, 4},
        {"CAN_DataFrame.EDL", 0, 13, 1, 5},
        {"CAN_DataFrame.BRS", 0, 13, 1, 6},
        {"CAN_DataFrame.ESI", 0, 13, 1, 7},
        {"CAN_DataFrame.DataLength", 0, 14, 8},
    };
    if (data_bytes) c.push_back({"CAN_DataFrame.DataBytes", 10, 15, data_bytes * 8});
    return c;
}

// Logger records are 15 fixed bytes plus the data field, so 8 data bytes give 23, 64 give 79, 3
// give 18 and none give 15. The 32-bit layout has the time at 0, four 32-bit fields at 8 to 20 and
// 8 data bytes at 24, 32 bytes in all.
const FixedLayout kFixedLayouts[] = {
    {"logger layout", logger_channels(8), 23},
    {"64-byte data field", logger_channels(64), 79},
    {"3-byte data field", logger_channels(3), 18},
    {"no data bytes", logger_channels(0), 15},
    {"time in integer ticks", logger_channels(8, true), 23, 0, true},
    {"record ids", logger_channels(8), 23, 2},
    {"32-bit fields",
     {{"Timestamp", 4, 0, 64},
      {"CAN_DataFrame.BusChannel", 0, 8, 32},
      {"CAN_DataFrame.ID", 0, 12, 32},
      {"CAN_DataFrame.DLC", 0, 16, 32},
      {"CAN_DataFrame.DataLength", 0, 20, 32},
      {"CAN_DataFrame.DataBytes", 10, 24, 64}},
     32},
};

// Makes gtest print a layout by its name.
void PrintTo(const FixedLayout& layout, std::ostream* os) { *os << layout.name; }

class FixedCanTable : public ::testing::TestWithParam<FixedLayout> {};

TEST_P(FixedCanTable, HoldsTheRowsOfTheDecodedMessages) {
    const FixedLayout& layout = GetParam();
    std::mt19937_64 rng(7);
    // Beyond a read-ahead window, so that runs end at its edge.
    const int records = 9000;
    Bytes data;
    double time = 0;
    uint32_t ticks = 0;
    // Each record, record id included, is random bytes. Its time at byte 0 is then overwritten
    // with a stamp that never decreases, and about a quarter of records repeat the previous stamp.
    for (int i = 0; i < records; ++i) {
        for (uint32_t b = 0; b < layout.record_id_size + layout.record_size; ++b)
            data.push_back(static_cast<uint8_t>(rng()));
        // Points past the record id, at the record's first byte.
        uint8_t* record = data.data() + data.size() - layout.record_size;
        const bool tie = rng() % 4 == 0;
        if (layout.integer_time) {
            ticks += tie ? 0 : static_cast<uint32_t>(rng() % 1000);
            std::memcpy(record, &ticks, sizeof ticks);
        } else {
            time += tie ? 0.0 : 1e-6 * static_cast<double>(rng() % 1000);
            std::memcpy(record, &time, sizeof time);
        }
        // In the logger layouts byte 14 is DataLength: masking it to 0..7 makes every fifth
        // payload shorter than eight bytes, while the other lengths stay random up to 255.
        if (i % 5 == 0) record[14] &= 0x07;  // short payloads too, in the logger layouts
    }
    BusLogBuilder b;
    b.can_group(layout.channels, layout.record_size, data, layout.record_id_size);
    OpenedLog file(b.bytes());
    ASSERT_TRUE(file.model);

    // The layout is read straight: after the first message, the merge hands over records.
    MessageMergePtr merge(message_merge_create(file.model.get(), kinds_of(true, false)));
    MessageRows first;
    // The first message comes through decoding. After it, the merge must offer the rest as a run
    // of raw records.
    ASSERT_EQ(message_merge_next(merge.get(), &first, 1), 1);
    FixedCanRun run;
    // The stride is one record with its id, and more than one record must remain in the run.
    ASSERT_TRUE(message_merge_fixed_can_run(merge.get(), &run)) << layout.name;
    EXPECT_GT(run.count, 1u);
    EXPECT_EQ(run.stride, layout.record_id_size + layout.record_size);

    MessageRows rows;
    ASSERT_TRUE(collect_rows(file.model.get(), MessageKind::CanDataFrame, &rows));
    ASSERT_EQ(rows.rows.size(), static_cast<std::size_t>(records));
    // Batches that end inside a run, at its end, and with the records (no empty batch after them).
    for (const std::size_t batch_rows : {std::size_t{97}, std::size_t{4096}, std::size_t{1000}, kDefaultBatchRows}) {
        // The start has a 789 ns remainder, so both paths round stamps through it.
        const auto want = message_table(rows, MessageKind::CanDataFrame, 1'700'000'000'000'000'789, batch_rows);
        const auto got =
            read_message_table(file.model.get(), MessageKind::CanDataFrame, 1'700'000'000'000'000'789, batch_rows);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(got->batches.size(), want->batches.size());
        EXPECT_EQ(cells(*got), cells(*want)) << layout.name << ", batches of " << batch_rows;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FixedCanTable, ::testing::ValuesIn(kFixedLayouts), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Six payloads of 0, 3, 64, 1, 12 and 8 bytes are pushed and the rows reversed. gather_payloads
// must follow the new row order, so offsets[i] to offsets[i + 1] holds payload 5 - i. The offsets
// run from 0 to 88, the total size.
TEST(MessageRows, PayloadsBackToBackWithOffsets) {
    MessageRows rows;
    const std::vector<Bytes> payloads = {{}, {1, 2, 3}, Bytes(64, 7), {9}, Bytes(12, 4), Bytes(8, 5)};
    for (const Bytes& p : payloads) {
        BusMessage m{};
        m.kind = static_cast<uint32_t>(MessageKind::CanDataFrame);
        m.data_length = p.size();
        std::copy(p.begin(), p.end(), m.can.data);
        rows.push(m);
    }
    // Sorting moves rows, not their bytes.
    std::reverse(rows.rows.begin(), rows.rows.end());
    Bytes bytes;
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(gather_payloads(rows, &bytes, &offsets));
    ASSERT_EQ(offsets.size(), payloads.size() + 1);
    EXPECT_EQ(offsets.front(), 0u);
    EXPECT_EQ(offsets.back(), bytes.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes& p = payloads[payloads.size() - 1 - i];
        EXPECT_EQ(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1])),
                  p)
            << "row " << i;
    }
}

// size is the payload length the packed row keeps and data_length_field is its packed data_length;
// dlc, detail and flags are the packed values expected.
struct PackCase {
    const char* name;
    MessageKind kind;
    uint64_t data_length;
    uint8_t size, dlc, data_length_field, detail, flags;
};

class PackMessage : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackMessage, KeepsWhatAReaderShows) {
    const PackCase& c = GetParam();
    BusMessage m{};
    m.timestamp = 2.5;
    m.identifier = 0x1ABCDEF0;
    m.kind = static_cast<uint32_t>(c.kind);
    m.data_length = c.data_length;
    // Each kind fills its own tail with bytes equal to their index, so the packed bytes can be
    // checked against i.
    if (c.kind == MessageKind::LinFrame) {
        m.lin = LinFrameTail{1, 4, 6, {}};
        for (uint8_t i = 0; i < kLinDataCapacity; ++i) m.lin.data[i] = i;
    } else if (c.kind == MessageKind::CanErrorFrame) {
        m.error = CanErrorTail{};
        m.error.bus_channel = 3;
        m.error.error_type = 5;
        if (c.data_length) {  // the group holds what the error hit
            m.error.ide = m.error.dir = m.error.ide_stored = 1;
            m.error.dlc = 9;
            for (uint8_t i = 0; i < kCanDataCapacity; ++i) m.error.data[i] = i;
            // Points the message's data at the error's own bytes, which the packed row must then
            // carry.
            m.data = m.error.data;
        }
    } else {
        m.can = CanFrameTail{1, 0, 1, 0, 1, 0, 2, 9, {}};
        for (uint8_t i = 0; i < kCanDataCapacity; ++i) m.can.data[i] = i;
    }
    PackedMessage p;
    const uint8_t* bytes = pack_message(m, &p);
    EXPECT_EQ(p.timestamp, 2.5);
    EXPECT_EQ(p.identifier, 0x1ABCDEF0u);
    EXPECT_EQ(p.kind, static_cast<uint8_t>(c.kind));
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.dlc, c.dlc);
    EXPECT_EQ(p.data_length, c.data_length_field);
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(p.flags, c.flags);
    // Only the first p.size bytes are compared, so a size larger than the tail's capacity would
    // read past its bytes.
    for (uint8_t i = 0; i < p.size; ++i) EXPECT_EQ(bytes[i], i);
}

// A CAN data_length of 70 keeps 70 in the packed field while size stops at 64. A LIN data_length
// of 300 becomes 44, its low byte (300 - 256), in both dlc and data_length, while size stops at 8.
// An error frame without its frame packs no bytes, and one with its frame keeps 12.
INSTANTIATE_TEST_SUITE_P(Kinds, PackMessage,
                         ::testing::Values(PackCase{"CanFd", MessageKind::CanDataFrame, 20, 20, 9, 20, 0,
                                                    MessageFlag::Ide | MessageFlag::Edl | MessageFlag::Brs},
                                           PackCase{"CanLongerThanAFrame", MessageKind::CanDataFrame, 70, 64, 9, 70, 0,
                                                    MessageFlag::Ide | MessageFlag::Edl | MessageFlag::Brs},
                                           PackCase{"Remote", MessageKind::CanRemoteFrame, 3, 3, 9, 3, 0,
                                                    MessageFlag::Ide | MessageFlag::Edl | MessageFlag::Brs},
                                           PackCase{"Error", MessageKind::CanErrorFrame, 0, 0, 0, 0, 5, 0},
                                           PackCase{"ErrorWithItsFrame", MessageKind::CanErrorFrame, 12, 12, 9, 12, 5,
                                                    MessageFlag::Ide | MessageFlag::Dir | MessageFlag::IdeStored},
                                           PackCase{"Lin", MessageKind::LinFrame, 4, 4, 4, 4, 6, MessageFlag::Dir},
                                           PackCase{"LinLongerThanAFrame", MessageKind::LinFrame, 300, 8, 44, 44, 6,
                                                    MessageFlag::Dir}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- time ranges ------------------------------------------------------------------

struct RangeCase {
    // first_us and last_us are microseconds, 1.0 s being 1e6.
    const char* name;
    std::vector<TestFrame> frames;
    bool unsorted;
    MessageKind kind;
    double first_us, last_us;  // both NaN: empty
};

class KindTimeRange : public ::testing::TestWithParam<RangeCase> {};

// Each case writes one group. range is seeded with a stamp so that a result keeping old contents
// would show.
TEST_P(KindTimeRange, BoundsTheKindsStamps) {
    const RangeCase& c = GetParam();
    BusLogBuilder b;
    if (c.unsorted) b.unsorted_group(c.frames);
    else b.sorted_group(c.frames, !c.frames.empty() && c.frames[0].error);
    OpenedLog file(b.bytes());
    ASSERT_TRUE(file.model);
    TimeRange range;
    range.add(123.0);  // replaced
    ASSERT_TRUE(kind_time_range(file.model.get(), c.kind, &range));
    if (std::isnan(c.first_us)) {
        EXPECT_TRUE(range.empty());
    } else {
        EXPECT_DOUBLE_EQ(range.first, c.first_us);
        EXPECT_DOUBLE_EQ(range.last, c.last_us);
    }
}

// Data frames at 1, 2 and 3 s with ids 1 to 3 and no payload. err gives an error frame at a stamp,
// and frame_at a data frame with id 9 and one byte.
const TestFrame kA{1.0, 1, {}}, kB{2.0, 2, {}}, kC{3.0, 3, {}};
TestFrame err(double t) {
    TestFrame f;
    f.time = t;
    f.error = true;
    return f;
}
TestFrame frame_at(double t) { return TestFrame{t, 9, {1}}; }

// SortedMiddleIsNotRead expects 2e6 to 3e6 though its middle frame is at 9 s, so an ordered sorted
// group is bounded by its first and last records. A NaN last record makes the group read through,
// finding 3 s. In an unsorted group each kind keeps only its own stamps. Stamps of ±1e20 s lie
// beyond int64 microseconds and are left out.
INSTANTIATE_TEST_SUITE_P(
    Groups, KindTimeRange,
    ::testing::Values(RangeCase{"SortedByItsEnds", {kA, kB, kC}, false, MessageKind::CanDataFrame, 1e6, 3e6},
                      // The ends stand for a sorted group, as loggers write it in order.
                      RangeCase{
                          "SortedMiddleIsNotRead", {kB, frame_at(9.0), kC}, false, MessageKind::CanDataFrame, 2e6, 3e6},
                      RangeCase{"SortedNaNEndIsReadThrough",
                                {kA, frame_at(kNaN), kC, frame_at(kNaN)},
                                false,
                                MessageKind::CanDataFrame,
                                1e6,
                                3e6},
                      RangeCase{"SortedOfAnotherKind", {kA, kC}, false, MessageKind::CanErrorFrame, kNaN, kNaN},
                      RangeCase{"UnsortedReadThrough",
                                {kB, err(0.5), frame_at(7.0), kA, err(9.0)},
                                true,
                                MessageKind::CanDataFrame,
                                1e6,
                                7e6},
                      RangeCase{"UnsortedErrors",
                                {kB, err(0.5), frame_at(7.0), kA, err(9.0)},
                                true,
                                MessageKind::CanErrorFrame,
                                0.5e6,
                                9e6},
                      RangeCase{"StampsBeyondATableAreLeftOut",
                                {kB, frame_at(1e20), frame_at(-1e20), kC},
                                true,
                                MessageKind::CanDataFrame,
                                2e6,
                                3e6},
                      RangeCase{"Empty", {}, false, MessageKind::CanDataFrame, kNaN, kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

// A data group of a first-message case: its kind and records.
struct GroupOf {
    // Signals writes a group of plain time stamps with no bus messages.
    enum { Sorted, Unsorted, Signals } shape;
    std::vector<TestFrame> frames;  // Signals: their times only
};

struct FirstCase {
    const char* name;
    std::vector<GroupOf> groups;
    double first;  // NaN: none found
};

class FirstMessageTime : public ::testing::TestWithParam<FirstCase> {};

// Seeded with 7 and true: with nothing found, found must turn false and first 0.
TEST_P(FirstMessageTime, IsTheEarliestBusMessage) {
    const FirstCase& c = GetParam();
    BusLogBuilder b;
    for (const GroupOf& g : c.groups) {
        if (g.shape == GroupOf::Unsorted) {
            b.unsorted_group(g.frames);
        } else if (g.shape == GroupOf::Sorted) {
            b.sorted_group(g.frames, !g.frames.empty() && g.frames[0].error);
        } else {
            std::vector<double> times;
            for (const TestFrame& f : g.frames) times.push_back(f.time);
            b.signal_group(times);
        }
    }
    OpenedLog file(b.bytes());
    ASSERT_TRUE(file.model);
    double first = 7;
    bool found = true;
    ASSERT_TRUE(first_message_time(file.model.get(), &first, &found));
    EXPECT_EQ(found, !std::isnan(c.first));
    EXPECT_EQ(first, found ? c.first : 0);
}

// SortedMiddleIsNotRead finds 2.0 though 0.5 lies inside the group, so an ordered group counts by
// its first record. When the last record is earlier than the first, the group is read through and
// 0.5 found. Signal groups never count, and NaN stamps are passed over, even when they are all
// there is.
INSTANTIATE_TEST_SUITE_P(
    Groups, FirstMessageTime,
    ::testing::Values(
        FirstCase{"EarliestFirstOfTheGroups", {{GroupOf::Sorted, {kC}}, {GroupOf::Sorted, {kB, kC}}}, 2.0},
        // A group in time order stands for itself by its first message: the
        // rest of it is not read.
        FirstCase{"SortedMiddleIsNotRead", {{GroupOf::Sorted, {kB, frame_at(0.5), kC}}}, 2.0},
        FirstCase{"SortedLastBeforeFirstIsReadThrough",
                  {{GroupOf::Sorted, {frame_at(9.0), frame_at(0.5), frame_at(5.0)}}},
                  0.5},
        FirstCase{"SortedLeadingNaNIsPassed", {{GroupOf::Sorted, {frame_at(kNaN), kB, kC}}}, 2.0},
        FirstCase{"SortedErrorFrames", {{GroupOf::Sorted, {err(2.5), err(4.0)}}, {GroupOf::Sorted, {kC}}}, 2.5},
        FirstCase{"UnsortedByItsMinimum", {{GroupOf::Unsorted, {frame_at(9.0), err(3.0), frame_at(0.5), kB}}}, 0.5},
        FirstCase{"SignalsCountForNothing", {{GroupOf::Signals, {kA, kB}}, {GroupOf::Sorted, {kC}}}, 3.0},
        FirstCase{"SignalsAlone", {{GroupOf::Signals, {kA}}}, kNaN},
        FirstCase{"OnlyNaN", {{GroupOf::Sorted, {frame_at(kNaN)}}, {GroupOf::Unsorted, {err(kNaN)}}}, kNaN},
        FirstCase{"Empty", {{GroupOf::Sorted, {}}}, kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- record counts -----------------------------------------------------------------

TEST(RecordCounts, UnsortedGroupCountedPerChannelGroupUpToAShortRecord) {
    // The unsorted group holds 4 data frames and 2 error frames. The extra bytes trail the
    // records: a record id with too few bytes after it, or id 7, which no channel group has.
    // Counting stops there without failing.
    const std::vector<TestFrame> frames = {kA, err(1.5), kB, kC, err(4.0), kA};
    struct Case {
        const char* name;
        Bytes extra;
        std::vector<uint64_t> counts;
    };
    const Case cases[] = {
        {"whole", {}, {4, 2}},
        {"a partial record at the end does not count", {1, 0, 0, 0}, {4, 2}},
        {"an unknown record id ends the count", {7}, {4, 2}},
    };
    for (const Case& c : cases) {
        BusLogBuilder b;
        b.unsorted_group(frames, c.extra);
        OpenedLog file(b.bytes());
        ASSERT_TRUE(file.model) << c.name;
        // Seeded with 99, so the counts must replace the vector's contents.
        std::vector<uint64_t> counts = {99};
        ASSERT_TRUE(count_records(block_as<DataGroupBlock>(mdf_model_data_groups(file.model.get())->at(0)), &counts))
            << c.name;
        EXPECT_EQ(counts, c.counts) << c.name;
    }
}

// A sorted group is counted from its data length: 3 records, not the announced 99.
TEST(RecordCounts, SortedGroupByItsLength) {
    BusLogBuilder b;
    b.sorted_group({kA, kB, kC}, false, 99);  // the stale counter is not asked
    OpenedLog file(b.bytes());
    std::vector<uint64_t> counts;
    ASSERT_TRUE(count_records(block_as<DataGroupBlock>(mdf_model_data_groups(file.model.get())->at(0)), &counts));
    EXPECT_EQ(counts, (std::vector<uint64_t>{3}));
}

// ---- the file's layout ----------------------------------------------------------------

// The counters of a finalized file are its records, stale or not; an
// unfinalized file whose flags say the counters were not kept has its records
// counted in the data when asked, and unknown otherwise.
TEST(FileLayout, GroupsKindsAndWhereTheRecordsComeFrom) {
    struct Case {
        const char* name;
        const char* identifier;
        const char* file_id;  // without its padding
        uint16_t unfinalized_flags;
        bool count;
        bool counters_valid, counted;
        std::vector<std::vector<uint64_t>> records;
    };
    // After the name come the identifier written to the file, the file id read back without
    // trailing spaces, the unfinalized flags and whether to count. Then come the expected counter
    // validity, whether records were counted, and the record counts per channel group. The
    // finalized file reports the announced 99 for the sorted group and 0, 0 for the unsorted
    // group. Counting gives the true 3 and 4, 2, and without counting everything is 0.
    const Case cases[] = {
        {"finalized: the counters", "MDF     ", "MDF", 0, true, true, true, {{99}, {0, 0}}},
        {"stale counters, counted",
         "UnFinMF ",
         "UnFinMF",
         UnfinalizedFlag::CycleCounters,
         true,
         false,
         true,
         {{3}, {4, 2}}},
        {"stale counters, not counted",
         "UnFinMF ",
         "UnFinMF",
         UnfinalizedFlag::CycleCounters,
         false,
         false,
         false,
         {{0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        BusLogBuilder b(c.identifier, c.unfinalized_flags);
        b.sorted_group({kA, kB, kC}, false, 99);
        b.unsorted_group({kA, err(1.5), kB, kC, err(4.0), kA});
        OpenedLog file(b.bytes());
        ASSERT_TRUE(file.model) << c.name;
        FileLayout layout;
        // Seeded so the read must overwrite program with the builder's name.
        layout.program = "left over";
        ASSERT_TRUE(file_layout(file.model.get(), c.count, &layout)) << c.name;
        EXPECT_EQ(layout.file_id, c.file_id) << c.name;
        EXPECT_EQ(layout.version, "4.10") << c.name;
        EXPECT_EQ(layout.program, "busrover") << c.name;
        EXPECT_EQ(layout.version_number, 410) << c.name;
        EXPECT_EQ(layout.unfinalized_flags, c.unfinalized_flags) << c.name;
        EXPECT_EQ(layout.finalized(), c.unfinalized_flags == 0) << c.name;
        EXPECT_EQ(layout.cycle_counts_valid, c.counters_valid) << c.name;
        EXPECT_EQ(layout.records_counted, c.counted) << c.name;
        ASSERT_EQ(layout.data_groups.size(), 2u) << c.name;
        // The sorted group has no record id and the unsorted one a one-byte id, with 1 for its
        // data frames and 2 for its error frames.
        EXPECT_EQ(layout.data_groups[0].record_id_size, 0) << c.name;
        EXPECT_EQ(layout.data_groups[1].record_id_size, 1) << c.name;
        std::vector<std::vector<uint64_t>> records;
        for (const DataGroupLayout& dg : layout.data_groups) {
            records.emplace_back();
            for (const ChannelGroupLayout& cg : dg.channel_groups) records.back().push_back(cg.records);
        }
        EXPECT_EQ(records, c.records) << c.name;
        const std::vector<ChannelGroupLayout>& unsorted = layout.data_groups[1].channel_groups;
        ASSERT_EQ(unsorted.size(), 2u) << c.name;
        EXPECT_EQ(layout.data_groups[0].channel_groups[0].kind, MessageKind::CanDataFrame) << c.name;
        EXPECT_EQ(unsorted[0].record_id, 1u) << c.name;
        EXPECT_EQ(unsorted[0].kind, MessageKind::CanDataFrame) << c.name;
        EXPECT_EQ(unsorted[1].record_id, 2u) << c.name;
        EXPECT_EQ(unsorted[1].kind, MessageKind::CanErrorFrame) << c.name;
        // The error channel group's records are of fixed length.
        EXPECT_FALSE(unsorted[1].variable_length) << c.name;
    }
}

// A null model still succeeds: the layout is reset, dropping the earlier data group and leaving
// start_ns 0.
TEST(FileLayout, NoModelGivesAnEmptyLayout) {
    FileLayout layout;
    layout.data_groups.emplace_back();
    ASSERT_TRUE(file_layout(nullptr, true, &layout));
    EXPECT_TRUE(layout.data_groups.empty());
    EXPECT_EQ(layout.start_ns, 0u);
}

}  // namespace
