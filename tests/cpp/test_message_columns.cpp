// A kind's table as Arrow columns: the one clock (nearest nanosecond, then
// whole microseconds), the columns of each kind, and rows split into
// batches with their payloads back to back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "busrover/table/message_columns.h"

using namespace busrover;

namespace {

// Checks how absolute_microseconds turns a start in nanoseconds plus a stamp in float seconds into
// whole microseconds. It then checks the column names of each kind's table and how message_table
// lays rows into batches of columns. The row tests build MessageRows with can_rows or by hand and
// read back each ColumnData buffer: fixed-width values, bit-packed booleans read through get_bit,
// an optional validity bitmap with its null_count, and Binary columns as int32 offsets into a byte
// buffer. A kind with no columns gives a null table and, when a Status is passed, the cause
// Invalid.
struct ClockCase {
    const char* what;
    uint64_t start_ns;
    double seconds;
    bool valid;
    int64_t us;
};

class Clock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Clock, NearestNanosecondThenWholeMicroseconds) {
    const ClockCase c = GetParam();
    // Seeded with a value no case expects, so a valid case that never writes the output fails; for
    // an invalid case the output is not looked at.
    int64_t us = 12345;
    EXPECT_EQ(absolute_microseconds(c.start_ns, c.seconds, &us), c.valid);
    if (c.valid) {
        EXPECT_EQ(us, c.us) << c.what;
    }
}

// kWholeStart divided by 1000 is kWholeUs with nothing left over. kStart789 leaves 789 ns, so its
// cases show the remainder joining the stamp: 789 + 211 = 1000 ns carries into the next
// microsecond, while 789 + 210 = 999 ns does not.
constexpr uint64_t kWholeStart = 1'700'000'000'000'000'000;  // a whole microsecond
constexpr uint64_t kStart789 = 1'700'000'000'123'456'789;    // 789 ns past one
constexpr int64_t kWholeUs = 1'700'000'000'000'000;
// NaN and infinity must both make absolute_microseconds return false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked cases: 2.5e-9 s is 2.5 ns, which rounds to even (2 ns) and floors to 0 µs. From a start
// of 1002 ns, -2.5 ns rounds to -2, giving 1000 ns and 1 µs. -1.5e-6 s is -1500 ns, which floors
// to -2 µs, and -1 ns floors to -1 µs. 9.2e12 s is 9.2e18 µs, just under the int64 limit of about
// 9.22e18, while ±1e300 s lies beyond it. Cases are named by index because their descriptions hold
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clock,
    ::testing::Values(
        // 0.500937 is stored as 0.50093699999999997...: flooring its µs product gave 500936.
        ClockCase{"float seconds just below a microsecond", 0, 0.500937, true, 500937},
        ClockCase{"the same after a whole-microsecond start", kWholeStart, 0.500937, true, kWholeUs + 500937},
        ClockCase{"integer ticks of 1 us times their factor", kWholeStart, 7919 * 1e-6, true, kWholeUs + 7919},
        ClockCase{"ticks far into a log", kWholeStart, 86399999999 * 1e-6, true, kWholeUs + 86399999999},
        ClockCase{"a start with a sub-microsecond remainder", kStart789, 0.0, true, 1'700'000'000'123'456},
        ClockCase{"remainder and stamp make a whole microsecond", kStart789, 211e-9, true, 1'700'000'000'123'457},
        ClockCase{"remainder and stamp stay short of one", kStart789, 210e-9, true, 1'700'000'000'123'456},
        ClockCase{"half a nanosecond rounds to even", 0, 2.5e-9, true, 0},
        ClockCase{"a negative half nanosecond rounds to even", 1002, -2.5e-9, true, 1},
        ClockCase{"a negative whole microsecond", 0, -1e-6, true, -1},
        ClockCase{"a negative time floors", 0, -1.5e-6, true, -2},
        ClockCase{"a nanosecond before the epoch", 0, -1e-9, true, -1},
        ClockCase{"two whole microseconds before the epoch", 0, -2e-6, true, -2},
        ClockCase{"before the start, after the epoch", kWholeStart, -0.25, true, kWholeUs - 250000},
        ClockCase{"not a number", kWholeStart, kNaN, false, 0}, ClockCase{"infinite", 0, kInf, false, 0},
        ClockCase{"beyond int64 microseconds", 0, 1e300, false, 0}, ClockCase{"far below", 0, -1e300, false, 0},
        ClockCase{"large but within int64 microseconds", 0, 9.2e12, true, 9'200'000'000'000'000'000}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return "case" + std::to_string(info.index); });

// Gathers the column names of a kind's table in their order, so a whole layout compares in one
// EXPECT_EQ.
std::vector<std::string> names_of(MessageKind kind) {
    std::vector<std::string> names;
    for (const ColumnSpec& c : message_table_columns(kind)) names.push_back(c.name);
    return names;
}

// Every table starts with TimeStamp. CanRemoteFrame has no column spec, so message_table returns
// null for it even with no rows.
TEST(MessageColumns, EachKindHasThePandasColumnsAfterTheTimeStamp) {
    using V = std::vector<std::string>;
    EXPECT_EQ(names_of(MessageKind::CanDataFrame), (V{"TimeStamp", "BusChannel", "ID", "IDE", "DLC", "DataLength",
                                                      "Dir", "EDL", "ESI", "BRS", "DataBytes"}));
    EXPECT_EQ(names_of(MessageKind::CanErrorFrame), (V{"TimeStamp", "BusChannel", "ErrorType"}));
    EXPECT_EQ(names_of(MessageKind::LinFrame),
              (V{"TimeStamp", "BusChannel", "ID", "ReceivedDataBytesCount", "DataLength", "Dir", "DataBytes"}));
    EXPECT_TRUE(message_table_columns(MessageKind::CanRemoteFrame).empty());
    EXPECT_EQ(message_table(MessageRows(), MessageKind::CanRemoteFrame, 0), nullptr);
}

// A failure says why in the status; a success leaves it as it was.
TEST(MessageColumns, AKindWithoutATableIsAWrongCall) {
    // A default Status is ok; the failing call must set both its cause and its message.
    Status status;
    EXPECT_EQ(message_table(MessageRows(), MessageKind::CanRemoteFrame, 0, kDefaultBatchRows, &status), nullptr);
    EXPECT_EQ(status.cause, Cause::Invalid);
    // The kind is named by its number, which is 2 for CanRemoteFrame.
    EXPECT_STREQ(status.message, "Message kind 2 has no table");
    Status fine;
    // A kind with columns gives a table even with no rows, and fine stays ok.
    EXPECT_NE(message_table(MessageRows(), MessageKind::LinFrame, 0, kDefaultBatchRows, &fine), nullptr);
    EXPECT_TRUE(fine.ok());
}

// Channel and DLC come from the identifier (id % 7 and id % 16), so the batch test can recompute
// every cell from the PackedMessage alone. data_length and size both hold the payload length.
PackedMessage can_row(double t, uint32_t id, uint8_t flags, uint8_t size) {
    PackedMessage m{};
    m.timestamp = t;
    m.identifier = id;
    m.kind = static_cast<uint8_t>(MessageKind::CanDataFrame);
    m.channel = static_cast<uint8_t>(id % 7);
    m.dlc = static_cast<uint8_t>(id % 16);
    m.data_length = size;
    m.flags = flags;
    m.size = size;
    return m;
}

// Row i: payload of i * 13 % 65 bytes valued id + k, flags i % 32, stamp i ms (row 3 NaN).
MessageRows can_rows(std::size_t n) {
    MessageRows rows;
    for (std::size_t i = 0; i < n; ++i) {
        // Sizes step by 13 modulo 65. Row 4 has 52 bytes, row 5 has 65 % 65 = 0 and row 6 has 13,
        // so empty payloads fall between long ones up to 64 bytes.
        const auto size = static_cast<uint8_t>(i * 13 % 65);
        std::vector<uint8_t> bytes(size);
        for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(i + k);
        // Only row 3 gets NaN, the one null the TimeStamp column can hold; every other stamp is i
        // milliseconds.
        rows.push(can_row(i == 3 ? kNaN : static_cast<double>(i) * 1e-3, static_cast<uint32_t>(i),
                          static_cast<uint8_t>(i % 32), size),
                  bytes.data());
    }
    return rows;
}

// Batches of 4 rows, of 12 (flag bits eight rows at a time, then one by
// one) and of all rows.
TEST(MessageColumns, RowsFillEveryColumnAcrossBatches) {
    // 11 rows in batches of 4 give 4, 4 and 3 rows; 45 rows in batches of 12 give 12, 12, 12 and
    // 9.
    for (const auto& [count, batch_rows] :
         {std::pair<std::size_t, std::size_t>{11, 4}, {45, 12}, {45, kDefaultBatchRows}}) {
        SCOPED_TRACE(testing::Message() << count << " rows in batches of " << batch_rows);
        const MessageRows rows = can_rows(count);
        const auto table = message_table(rows, MessageKind::CanDataFrame, kWholeStart, batch_rows);
        ASSERT_TRUE(table);
        // The batch count is the ceiling of count over batch_rows.
        ASSERT_EQ(table->batches.size(), (count + batch_rows - 1) / batch_rows);
        EXPECT_EQ(table->rows(), static_cast<int64_t>(count));
        std::size_t i = 0;
        for (const auto& batch : table->batches) {
            // Every batch is full except the last. i counts the rows already checked, so
            // min(batch_rows, count - i) is the rows still due.
            EXPECT_EQ(batch->rows, static_cast<int64_t>(std::min(batch_rows, count - i)));
            const ColumnData& stamps = batch->columns[0];
            // Column 10 is DataBytes, a Binary column: values holds rows + 1 int32 offsets and
            // data holds the payloads back to back.
            const auto* offsets = reinterpret_cast<const int32_t*>(batch->columns[10].values.get());
            EXPECT_EQ(offsets[0], 0) << "each batch's payloads start at its own offset 0";
            for (int64_t r = 0; r < batch->rows; ++r, ++i) {
                const PackedMessage& m = rows.rows[i];
                // Row 3's NaN needs a validity bitmap with its bit cleared.
                if (i == 3) {
                    ASSERT_TRUE(stamps.validity);
                    EXPECT_FALSE(get_bit(stamps.validity.get(), r));
                } else {
                    // A valid stamp may come with no bitmap at all. Its value is kWholeUs plus i *
                    // 1000 µs, with nothing added from the start because kWholeStart has no
                    // remainder.
                    EXPECT_TRUE(!stamps.validity || get_bit(stamps.validity.get(), r));
                    EXPECT_EQ(reinterpret_cast<const int64_t*>(stamps.values.get())[r],
                              kWholeUs + static_cast<int64_t>(i) * 1000);
                }
                // Channel, DLC and DataLength are one byte per row; ID is read as uint32.
                EXPECT_EQ(batch->columns[1].values[r], m.channel);
                EXPECT_EQ(reinterpret_cast<const uint32_t*>(batch->columns[2].values.get())[r], m.identifier);
                EXPECT_EQ(batch->columns[4].values[r], m.dlc);
                EXPECT_EQ(batch->columns[5].values[r], m.data_length);
                // IDE, Dir, EDL, ESI, BRS: columns 3, 6, 7, 8, 9, flag bits 0 to 4.
                const int flag_column[5] = {3, 6, 7, 8, 9};
                for (int k = 0; k < 5; ++k)
                    EXPECT_EQ(get_bit(batch->columns[flag_column[k]].values.get(), r), ((m.flags >> k) & 1) != 0)
                        << i << " " << k;
                // A payload's length is the difference of adjacent offsets. ASSERT stops the row
                // before memcmp can read with a wrong length.
                ASSERT_EQ(offsets[r + 1] - offsets[r], m.size) << i;
                EXPECT_EQ(0, std::memcmp(batch->columns[10].data.get() + offsets[r], rows.bytes_of(m), m.size)) << i;
            }
            // Only the batch holding row 3 counts a null. In every one of the three setups row 3
            // falls in the first batch.
            EXPECT_EQ(stamps.null_count, batch.get() == table->batches[0].get() ? 1 : 0);
        }
    }
}

// An error table carries the channel and, from detail, ErrorType. A LIN table takes
// ReceivedDataBytesCount from detail and Dir from the flag bits.
TEST(MessageColumns, ErrorAndLinTablesShowTheirDetail) {
    MessageRows rows;
    PackedMessage error{};
    error.timestamp = 1.0;
    error.kind = static_cast<uint8_t>(MessageKind::CanErrorFrame);
    error.channel = 3;
    error.detail = 4;
    // An error frame has no payload, so push gets nullptr with size 0.
    rows.push(error, nullptr);
    auto errors = message_table(rows, MessageKind::CanErrorFrame, 0);
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->batches.size(), 1u);
    EXPECT_EQ(errors->batches[0]->columns[1].values[0], 3);
    EXPECT_EQ(errors->batches[0]->columns[2].values[0], 4);
    // Every stamp is valid here, so TimeStamp carries no validity bitmap.
    EXPECT_EQ(errors->batches[0]->columns[0].validity, nullptr) << "no bitmap when every time is valid";

    MessageRows lin_rows;
    PackedMessage lin{};
    lin.timestamp = 2.0;
    lin.kind = static_cast<uint8_t>(MessageKind::LinFrame);
    lin.identifier = 0x21;
    lin.detail = 2;
    lin.data_length = 3;
    lin.size = 3;
    lin.flags = MessageFlag::Dir;
    const uint8_t bytes[3] = {7, 8, 9};
    lin_rows.push(lin, bytes);
    auto table = message_table(lin_rows, MessageKind::LinFrame, 0);
    ASSERT_TRUE(table);
    const ColumnarBatch& b = *table->batches[0];
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(b.columns[2].values.get())[0], 0x21u);
    EXPECT_EQ(b.columns[3].values[0], 2);  // ReceivedDataBytesCount
    EXPECT_EQ(b.columns[4].values[0], 3);  // DataLength
    // Dir, column 5, is bit-packed; the Dir flag sets its bit 0.
    EXPECT_TRUE(get_bit(b.columns[5].values.get(), 0));
    // In a LIN table DataBytes is column 6; a single row's bytes start at offset 0 of data.
    EXPECT_EQ(0, std::memcmp(b.columns[6].data.get(), bytes, 3));
}

// With no rows there is still a table with the seven LIN columns, but no batch, not even an empty
// one.
TEST(MessageColumns, NoRowsNoBatches) {
    auto table = message_table(MessageRows(), MessageKind::LinFrame, 0);
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->batches.empty());
    EXPECT_EQ(table->columns.size(), 7u);
}

}  // namespace
