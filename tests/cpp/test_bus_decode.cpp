// Classifying bus channel groups and decoding CAN and LIN records.
//
// Records are built by hand: descriptions with names, positions and kinds,
// the record payload and the variable-length entries in byte vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/bus/bus_message.h"

using namespace busrover;

namespace {

// The result every decoder in these tests returns when a record gives no message. A successful
// decode instead returns the kind number it also stores in the message's kind field: 1 for a data
// frame, 2 remote, 3 error, 4 LIN frame. A failed decode leaves kind at 0.
constexpr uint32_t kInvalid = 9;

// Decoders only ask whether a description has variable-length data.
Block* signal_data_block() {
    // A function-local static gives one address that stays valid and non-null for the whole run,
    // so every description marked with it holds the same pointer; the storage is only
    // reinterpreted and never built as a Block here.
    static int stand_in;
    return reinterpret_cast<Block*>(&stand_in);
}

// Builds an unsigned little-endian description whose role comes from signal_role_for_name, so an
// unknown suffix such as WakeUp or Checksum yields SignalRole::None. For example,
// channel("CAN_DataFrame.IDE", 96, 1) covers bit 0 of byte 12.
ChannelDescription channel(const std::string& name, uint64_t bit_position, uint64_t bit_count,
                           ValueKind kind = ValueKind::UnsignedInteger) {
    ChannelDescription d;
    d.name = name;
    d.role = signal_role_for_name(name);
    d.bit_position = bit_position;
    d.bit_count = bit_count;
    d.value_kind = kind;
    d.little_endian = 1;
    return d;
}

// Places a 64-bit float at a byte offset: offset 0 spans bits 0 to 63, and offset 8 starts at bit
// 64.
ChannelDescription f64_channel(const std::string& name, uint64_t byte_offset) {
    return channel(name, byte_offset * 8, 64, ValueKind::FloatingPoint);
}

// A byte-array description whose 8 bytes in the record sit beside an entry in the variable-length
// buffer. The tests write zeros into those 8 bytes and put the payload into Record::variable with
// put_entry.
ChannelDescription vlsd_bytes(const std::string& name, uint64_t byte_offset) {
    ChannelDescription d = channel(name, byte_offset * 8, 64, ValueKind::ByteArray);
    d.variable_length_data = signal_data_block();
    return d;
}

// Writes the low n bytes of value little-endian, growing the vector with zeros when it is too
// short but never shrinking it. Higher bytes of value are dropped, so put_uint(r, 8, 0x1F0, 4)
// stores F0 01 00 00 at bytes 8 to 11.
void put_uint(std::vector<uint8_t>& r, size_t offset, uint64_t value, size_t n) {
    if (r.size() < offset + n) r.resize(offset + n);
    for (size_t i = 0; i < n; ++i) r[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// memcpy copies the IEEE bit pattern without aliasing the double as an integer. The pattern then
// goes out little-endian, matching the little_endian flag that every channel() description
// carries.
void put_f64(std::vector<uint8_t>& r, size_t offset, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    put_uint(r, offset, bits, 8);
}

// A variable-length entry: claimed length, then the bytes actually present.
void put_entry(std::vector<uint8_t>& v, uint32_t claimed, const std::vector<uint8_t>& bytes) {
    // The 4-byte little-endian length goes at the current end, then the bytes. Because claimed
    // need not equal bytes.size(), put_entry(v, 40, five bytes) adds 9 bytes in all and models an
    // entry cut short.
    put_uint(v, v.size(), claimed, 4);
    v.insert(v.end(), bytes.begin(), bytes.end());
}

// Element i holds first + i modulo 256, so counting(3) is {1, 2, 3}. Starting at 1 by default
// keeps copied bytes distinct from the zero padding the checks expect after them.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Owns the three buffers a RecordView points into. A view taken from it is only valid while the
// Record lives and its vectors are not resized, so loops that edit bytes take a fresh view on each
// pass.
struct Record {
    std::vector<ChannelDescription> descriptions;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> variable;

    // Only the record, the variable buffer, their lengths and the descriptions are filled in; the
    // plan tests set readable and plan on the returned copy themselves.
    RecordView view() const {
        RecordView v;
        v.record = bytes.data();
        v.record_length = bytes.size();
        v.variable = variable.data();
        v.variable_length = variable.size();
        v.descriptions = &descriptions;
        return v;
    }
};

// Storage as a cursor would hold it after earlier records: nothing is zero.
BusMessage dirty_message() {
    // Filling every byte with 0xAB means any field a decoder leaves unwritten reads back as 0xAB,
    // so zero checks on padding, flags and data show that the decoder wrote them.
    BusMessage m;
    std::memset(&m, 0xAB, sizeof m);
    return m;
}

// Copies the first n bytes of the CAN data buffer. With the default of kCanDataCapacity, the tests
// compare against vectors padded to 64, so the whole buffer, padding included, is checked.
std::vector<uint8_t> can_data(const BusMessage& m, size_t n = kCanDataCapacity) {
    return std::vector<uint8_t>(m.can.data, m.can.data + n);
}

// Takes v by value and returns it zero-extended to n bytes; for example, padded({1, 2}, 4) is {1,
// 2, 0, 0}.
std::vector<uint8_t> padded(std::vector<uint8_t> v, size_t n) {
    v.resize(n, 0);
    return v;
}

// A classic CAN data frame group laid out like a logger writes it.
Record can_record(uint32_t id, uint8_t flags, uint8_t bus, uint8_t dlc, uint8_t length,
                  const std::vector<uint8_t>& data) {
    // Layout: bytes 0 to 7 hold time 2.25 and bytes 8 to 11 the ID. Byte 12 holds the flags, with
    // IDE in bit 0, Dir bit 1, EDL bit 2, ESI bit 3 and BRS bit 4. Byte 13 is the bus channel, the
    // low four bits of byte 14 the DLC, byte 15 the data length, and bytes 16 to 23 the data.
    Record r;
    r.descriptions.push_back(f64_channel("Timestamp", 0));
    r.descriptions.push_back(channel("CAN_DataFrame.ID", 64, 32));
    r.descriptions.push_back(channel("CAN_DataFrame.IDE", 96, 1));
    r.descriptions.push_back(channel("CAN_DataFrame.Dir", 97, 1));
    r.descriptions.push_back(channel("CAN_DataFrame.EDL", 98, 1));
    r.descriptions.push_back(channel("CAN_DataFrame.ESI", 99, 1));
    r.descriptions.push_back(channel("CAN_DataFrame.BRS", 100, 1));
    r.descriptions.push_back(channel("CAN_DataFrame.BusChannel", 104, 8));
    r.descriptions.push_back(channel("CAN_DataFrame.DLC", 112, 4));
    r.descriptions.push_back(channel("CAN_DataFrame.DataLength", 120, 8));
    r.descriptions.push_back(channel("CAN_DataFrame.DataBytes", 128, 64, ValueKind::ByteArray));
    put_f64(r.bytes, 0, 2.25);
    put_uint(r.bytes, 8, id, 4);
    put_uint(r.bytes, 12, flags, 1);
    put_uint(r.bytes, 13, bus, 1);
    put_uint(r.bytes, 14, dlc, 1);
    put_uint(r.bytes, 15, length, 1);
    // The 8-byte DataBytes field at byte 16 must exist before data is copied in. Resizing to 24
    // also zeroes whatever part data leaves uncovered; data is expected to hold at most 8 bytes.
    r.bytes.resize(24, 0);
    std::copy(data.begin(), data.end(), r.bytes.begin() + 16);
    return r;
}

}  // namespace

// ---- classification ---------------------------------------------------------------

TEST(BusClassify, Table) {
    // Each case lists channel names and the three outputs classification must give: whether it
    // succeeds, the kind and the decoder.
    struct Case {
        std::vector<std::string> names;
        bool ok;
        MessageKind kind;
        FrameDecoder decoder;
    };
    // The cases show four things: names without a dot, like Timestamp or Speed, are ignored; group
    // names match only with exact case; an empty group before the dot still counts as a group; and
    // the four LIN error groups get a kind but only default_frame_decoder.
    const Case cases[] = {
        {{"Timestamp", "CAN_DataFrame.ID", "CAN_DataFrame.DLC", "CAN_DataFrame.DataLength", "CAN_DataFrame.DataBytes"},
         true,
         MessageKind::CanDataFrame,
         decode_can_data_frame},
        {{"Timestamp", "CAN_RemoteFrame.ID"}, true, MessageKind::CanRemoteFrame, decode_can_remote_frame},
        {{"CAN_ErrorFrame.ErrorType", "Timestamp"}, true, MessageKind::CanErrorFrame, decode_can_error_frame},
        {{"LIN_Frame.ID"}, true, MessageKind::LinFrame, decode_lin_frame},
        {{"LIN_ChecksumError.ID"}, true, MessageKind::LinChecksumError, default_frame_decoder},
        {{"LIN_ReceiveError.ID"}, true, MessageKind::LinReceiveError, default_frame_decoder},
        {{"LIN_SyncError.BusChannel"}, true, MessageKind::LinSyncError, default_frame_decoder},
        {{"LIN_TransmissionError.ID"}, true, MessageKind::LinTransmissionError, default_frame_decoder},
        // The group name is the text before the first dot only.
        {{"CAN_DataFrame.A.B", "CAN_DataFrame.C"}, true, MessageKind::CanDataFrame, decode_can_data_frame},
        // One group name that is not a bus event: classified, but not decoded.
        {{"CAN_DataFrameX.ID", "CAN_DataFrameX.DLC"}, true, MessageKind::None, default_frame_decoder},
        {{"can_dataframe.ID"}, true, MessageKind::None, default_frame_decoder},
        {{".ID"}, true, MessageKind::None, default_frame_decoder},
        // Not exactly one group name.
        {{"CAN_DataFrame.ID", "CAN_ErrorFrame.ErrorType"}, false, MessageKind::None, default_frame_decoder},
        {{"Timestamp", "Speed"}, false, MessageKind::None, default_frame_decoder},
        {{}, false, MessageKind::None, default_frame_decoder},
    };
    for (const Case& c : cases) {
        std::vector<ChannelDescription> descriptions;
        // Classification reads only names, so every channel sits at bit 0 with 8 bits.
        for (const auto& name : c.names) descriptions.push_back(channel(name, 0, 8));
        // Seeding the outputs with nullptr and MessageKind::Invalid shows that bus_classify writes
        // both even when it fails, since the failing cases expect None and default_frame_decoder.
        FrameDecoder decoder = nullptr;
        MessageKind kind = MessageKind::Invalid;
        EXPECT_EQ(bus_classify(descriptions, &decoder, &kind), c.ok) << testing::PrintToString(c.names);
        EXPECT_EQ(kind, c.kind) << testing::PrintToString(c.names);
        EXPECT_EQ(decoder, c.decoder) << testing::PrintToString(c.names);
    }
}

// A group that classification accepts without a known kind gets default_frame_decoder. That
// decoder returns kInvalid and clears kind to 0, even though the record holds readable ID and DLC
// bytes.
TEST(BusClassify, UnknownGroupRecordsAreNeverDecoded) {
    Record r;
    r.descriptions.push_back(channel("CAN_DataFrameX.ID", 0, 8));
    r.descriptions.push_back(channel("CAN_DataFrameX.DLC", 8, 8));
    r.bytes = {0x10, 0x08};
    FrameDecoder decoder = nullptr;
    MessageKind kind = MessageKind::Invalid;
    ASSERT_TRUE(bus_classify(r.descriptions, &decoder, &kind));
    BusMessage m = dirty_message();
    const RecordView v = r.view();
    EXPECT_EQ(decoder(&v, &m), kInvalid);
    EXPECT_EQ(m.kind, 0u);
}

// The decoder for a LIN error group takes neither timestamp nor identifier from the record: the
// seeded 123.0 and 0x55 survive, while kind drops from 1 to 0.
TEST(BusDecode, LinErrorGroupLeavesTheMessageAlone) {
    Record r;
    r.descriptions.push_back(f64_channel("Timestamp", 0));
    r.descriptions.push_back(channel("LIN_SyncError.BusChannel", 64, 8));
    put_f64(r.bytes, 0, 9.5);
    put_uint(r.bytes, 8, 2, 1);
    FrameDecoder decoder = nullptr;
    MessageKind kind = MessageKind::None;
    ASSERT_TRUE(bus_classify(r.descriptions, &decoder, &kind));
    ASSERT_EQ(kind, MessageKind::LinSyncError);

    // Value-initialised rather than dirty, so the fields seeded below are the only non-zero ones
    // and any write by the decoder would show.
    BusMessage m{};
    m.timestamp = 123.0;
    m.identifier = 0x55;
    m.kind = 1;
    const RecordView v = r.view();
    EXPECT_EQ(decoder(&v, &m), kInvalid);
    EXPECT_EQ(m.kind, 0u);
    EXPECT_EQ(m.timestamp, 123.0);
    EXPECT_EQ(m.identifier, 0x55u);
}

// ---- CAN data frames ----------------------------------------------------------------

TEST(CanDataFrame, DecodesEveryField) {
    // IDE (bit 0) and ESI (bit 3) set; DLC 15 with DataLength 8 stay as they are.
    const Record r = can_record(0x1F0, 0b01001, 3, 15, 8, counting(8, 0x11));
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    // Because of the 0xAB fill, each flag, the bus channel and the zero bytes after the 8 data
    // bytes must have been written by the decoder.
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.kind, 1u);
    EXPECT_EQ(m.timestamp, 2.25);
    EXPECT_EQ(m.identifier, 0x1F0u);  // the IDE bit is not part of the identifier
    EXPECT_EQ(m.can.ide, 1);
    EXPECT_EQ(m.can.dir, 0);
    EXPECT_EQ(m.can.edl, 0);
    EXPECT_EQ(m.can.esi, 1);
    EXPECT_EQ(m.can.brs, 0);
    EXPECT_EQ(m.can.remote, 0);
    EXPECT_EQ(m.can.bus_channel, 3);
    EXPECT_EQ(m.can.dlc, 15);
    EXPECT_EQ(m.data_length, 8u);
    // The data pointer aims at the message's own can.data buffer, not into the record.
    EXPECT_EQ(m.data, m.can.data);
    EXPECT_EQ(can_data(m), padded(counting(8, 0x11), 64));
}

// Two channels with the ID role, each 16 bits: 0x0100 and 0x00F0 together give 0x1F0, so a later
// ID channel contributes to the identifier instead of replacing it. The record also lacks time and
// data, which does not stop the decode.
TEST(CanDataFrame, IdentifierChannelsCombine) {
    Record r;
    r.descriptions.push_back(channel("CAN_DataFrame.ID", 0, 16));
    r.descriptions.push_back(channel("CAN_DataFrame.ID", 16, 16));
    put_uint(r.bytes, 0, 0x0100, 2);
    put_uint(r.bytes, 2, 0x00F0, 2);
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.identifier, 0x1F0u);
}

TEST(CanDataFrame, FdPayloadFromVariableLengthEntry) {
    // 64 is the largest payload the CAN data buffer holds; 65 is the first size past it.
    for (const uint32_t size : {64u, 65u}) {
        Record r;
        r.descriptions.push_back(f64_channel("Timestamp", 0));
        r.descriptions.push_back(channel("CAN_DataFrame.DataLength", 64, 8));
        r.descriptions.push_back(vlsd_bytes("CAN_DataFrame.DataBytes", 9));
        put_f64(r.bytes, 0, 1.0);
        // DataLength 64 sits at byte 8. The 8 bytes at byte 9 are the DataBytes slot in the
        // record, zero here, while the payload itself is the entry added next.
        put_uint(r.bytes, 8, 64, 1);
        put_uint(r.bytes, 9, 0, 8);
        put_entry(r.variable, size, counting(size));
        const RecordView v = r.view();
        BusMessage m = dirty_message();
        if (size == 64) {
            ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
            EXPECT_EQ(m.data_length, 64u);
            EXPECT_EQ(m.data, m.can.data);
            EXPECT_EQ(can_data(m), counting(64));
        } else {
            ASSERT_EQ(decode_can_data_frame(&v, &m), kInvalid);
            EXPECT_EQ(m.kind, 0u);
            EXPECT_EQ(m.data, nullptr);
            EXPECT_EQ(m.data_length, 0u);
            EXPECT_EQ(m.timestamp, 1.0);  // written before the failure, and kept
        }
    }
}

// Byte ranges are cut to the buffer they lie in; the 64-byte limit applies to
// the length the record claims.
TEST(CanDataFrame, DataBytesRanges) {
    // Each case places one DataBytes field of byte_count bytes at byte_offset in a record of
    // record_size counting bytes, or reads an entry instead. It gives the result and how many
    // bytes must land in the CAN data buffer.
    struct Case {
        const char* what;
        bool variable_length;
        uint64_t byte_offset, byte_count;
        size_t record_size;
        std::vector<uint8_t> variable;
        uint32_t result;
        size_t bytes_copied;
    };
    std::vector<uint8_t> entry3, entry64, entry65, claims40, short_header;
    put_entry(entry3, 3, counting(3));
    put_entry(entry64, 64, counting(64));
    put_entry(entry65, 65, counting(65));
    put_entry(claims40, 40, counting(5));
    short_header = {0x03, 0x00};
    // Worked example: "field past record end" asks for bytes 4 to 11 of a 7-byte record, so only
    // bytes 4, 5 and 6, holding 5, 6 and 7, are copied. A field starting past the end copies
    // nothing yet still decodes. Any field or entry claiming 65 bytes fails, even when fewer are
    // present.
    const Case cases[] = {
        {"field in record", false, 2, 8, 10, {}, 1, 8},
        {"field of 64 bytes", false, 0, 64, 64, {}, 1, 64},
        {"field past record end", false, 4, 8, 7, {}, 1, 3},
        {"field beyond record", false, 20, 8, 7, {}, 1, 0},
        {"field of 65 bytes", false, 0, 65, 80, {}, kInvalid, 0},
        {"field claiming 65 bytes in a short record", false, 0, 65, 10, {}, kInvalid, 0},
        {"entry of 3", true, 0, 8, 8, entry3, 1, 3},
        {"entry of 64", true, 0, 8, 8, entry64, 1, 64},
        {"entry of 65", true, 0, 8, 8, entry65, kInvalid, 0},
        {"entry claiming 40 with 5 present", true, 0, 8, 8, claims40, 1, 5},
        {"entry without a full length", true, 0, 8, 8, short_header, 1, 0},
        {"no entries", true, 0, 8, 8, {}, 1, 0},
    };
    for (const Case& c : cases) {
        Record r;
        r.descriptions.push_back(
            channel("CAN_DataFrame.DataBytes", c.byte_offset * 8, c.byte_count * 8, ValueKind::ByteArray));
        // The variable-length mark switches where the bytes come from; the record offset and width
        // stay as given.
        if (c.variable_length) r.descriptions.back().variable_length_data = signal_data_block();
        r.bytes = counting(c.record_size);
        r.variable = c.variable;
        const RecordView v = r.view();
        BusMessage m = dirty_message();
        EXPECT_EQ(decode_can_data_frame(&v, &m), c.result) << c.what;
        if (c.result == 1) {
            // Entries were built with counting(n) and start at 1. Record bytes are
            // counting(record_size), so the byte at offset k holds 1 + k.
            const uint8_t first = c.variable_length ? 1 : static_cast<uint8_t>(1 + c.byte_offset);
            EXPECT_EQ(can_data(m), padded(counting(c.bytes_copied, first), 64)) << c.what;
        }
    }
}

// Every description with variable-length data owns one entry, numeric or not.
TEST(CanDataFrame, EntriesStayAlignedWithTheirDescriptions) {
    // DataLength carries variable-length data as well, so the first entry {0xAA, 0xBB} is its own
    // and DataBytes receives the second, {7, 8, 9}. The trailing 0 shows nothing from the first
    // entry leaked in.
    Record r;
    r.descriptions.push_back(channel("CAN_DataFrame.DataLength", 0, 8));
    r.descriptions.back().variable_length_data = signal_data_block();
    r.descriptions.push_back(vlsd_bytes("CAN_DataFrame.DataBytes", 1));
    r.bytes = counting(9);
    put_entry(r.variable, 2, {0xAA, 0xBB});
    put_entry(r.variable, 3, {7, 8, 9});
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(can_data(m, 4), (std::vector<uint8_t>{7, 8, 9, 0}));
}

TEST(CanDataFrame, ChannelWithoutRoleIsSkipped) {
    // WakeUp at bit 101 lies in the flags byte, which is zero here, so the extra channel changes
    // no value. Classification must still accept the group with the role-less channel in it.
    Record r = can_record(0x123, 0, 1, 8, 8, counting(8));
    r.descriptions.insert(r.descriptions.begin() + 2, channel("CAN_DataFrame.WakeUp", 101, 1));
    ASSERT_EQ(r.descriptions[2].role, SignalRole::None);
    FrameDecoder decoder = nullptr;
    MessageKind kind = MessageKind::None;
    ASSERT_TRUE(bus_classify(r.descriptions, &decoder, &kind));
    ASSERT_EQ(kind, MessageKind::CanDataFrame);
    // The same descriptions decode three records with different identifiers, so the identifier is
    // read from each record rather than kept from the first.
    for (uint32_t id : {0x123u, 0x124u, 0x125u}) {
        put_uint(r.bytes, 8, id, 4);
        const RecordView v = r.view();
        BusMessage m = dirty_message();
        EXPECT_EQ(decoder(&v, &m), 1u);
        EXPECT_EQ(m.kind, 1u);
        EXPECT_EQ(m.data_length, 8u);  // DataLength comes after the skipped channel
        EXPECT_EQ(m.identifier, id);
        EXPECT_EQ(can_data(m, 8), counting(8));
    }
}

// ---- value conversions ------------------------------------------------------------

TEST(BusDecode, ScaledFlagDiffersBetweenCanAndLin) {
    // A linear conversion with factor 0.5 turns the raw bit 1 into 0.5. The CAN flag comes out 0
    // while the LIN direction comes out 1, the same split the table below shows for 0.5.
    Record can;
    can.descriptions.push_back(channel("CAN_DataFrame.IDE", 0, 1));
    can.descriptions.back().conversion = make_linear_conversion(0.5, 0.0);
    can.bytes = {0x01};
    Record lin;
    lin.descriptions.push_back(channel("LIN_Frame.Dir", 0, 1));
    lin.descriptions.back().conversion = make_linear_conversion(0.5, 0.0);
    lin.bytes = {0x01};
    // One message serves both decoders, so the LIN decode must overwrite what the CAN decode left.
    BusMessage m = dirty_message();
    RecordView v = can.view();
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.can.ide, 0);
    v = lin.view();
    ASSERT_EQ(decode_lin_frame(&v, &m), 4u);
    EXPECT_EQ(m.lin.dir, 1);
}

// Values that do not fit the integer they are truncated to count as 0.
TEST(BusDecode, ValueToFieldRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The columns are what one value becomes in each kind of field: a CAN flag, the LIN direction,
    // the 32-bit identifier, the 8-bit fields (DLC, data length, bus channel, LIN byte count) and
    // the CAN error type.
    struct Case {
        double value;
        uint8_t can_flag, lin_dir;
        uint32_t identifier;
        uint8_t low8;
        uint32_t error_type;
    };
    // Worked values: 300.7 truncates to 300, whose low byte is 44 and whose error type is 0, since
    // only 0 to 5 survive. -1.0 becomes 0xFFFFFFFF, and 4294967301.0 is 2^32 + 5, which keeps 5.
    // ±2^63, 1e300, NaN and the infinities give 0 for numbers. A CAN flag is 0 only for values
    // that truncate to 0, so NaN gives 1; the LIN direction is 1 for any non-zero value.
    const Case cases[] = {
        {0.0, 0, 0, 0, 0, 0},
        {-0.0, 0, 0, 0, 0, 0},
        {0.5, 0, 1, 0, 0, 0},
        {-0.5, 0, 1, 0, 0, 0},
        {1.0, 1, 1, 1, 1, 1},
        {3.9, 1, 1, 3, 3, 3},
        {5.0, 1, 1, 5, 5, 5},
        {6.0, 1, 1, 6, 6, 0},
        {7.0, 1, 1, 7, 7, 0},
        {259.0, 1, 1, 259, 3, 3},
        {300.7, 1, 1, 300, 44, 0},
        {-1.0, 1, 1, 0xFFFFFFFF, 0xFF, 0},
        {-2.0, 1, 1, 0xFFFFFFFE, 0xFE, 0},
        {2147483647.0, 1, 1, 0x7FFFFFFF, 0xFF, 0},
        {2147483648.0, 1, 1, 0x80000000, 0, 0},
        {4294967301.0, 1, 1, 5, 0, 0},
        {-9223372036854775808.0, 1, 1, 0, 0, 0},
        {9223372036854775808.0, 1, 1, 0, 0, 0},
        {1e300, 1, 1, 0, 0, 0},
        {nan, 1, 1, 0, 0, 0},
        {inf, 1, 1, 0, 0, 0},
        {-inf, 1, 1, 0, 0, 0},
    };
    // Every field is a 64-bit float, so each case's value reaches the field rules unchanged.
    Record can;
    can.descriptions.push_back(f64_channel("CAN_DataFrame.Dir", 0));
    can.descriptions.push_back(f64_channel("CAN_DataFrame.ID", 8));
    can.descriptions.push_back(f64_channel("CAN_DataFrame.DLC", 16));
    can.descriptions.push_back(f64_channel("CAN_DataFrame.DataLength", 24));
    Record lin;
    lin.descriptions.push_back(f64_channel("LIN_Frame.Dir", 0));
    lin.descriptions.push_back(f64_channel("LIN_Frame.ID", 8));
    lin.descriptions.push_back(f64_channel("LIN_Frame.ReceivedDataByteCount", 16));
    Record error;
    error.descriptions.push_back(f64_channel("CAN_ErrorFrame.ErrorType", 0));
    error.descriptions.push_back(f64_channel("CAN_ErrorFrame.BusChannel", 8));
    for (const Case& c : cases) {
        // The same positions are rewritten for each case; only the first pass grows the vectors.
        for (size_t i = 0; i < 4; ++i) put_f64(can.bytes, i * 8, c.value);
        for (size_t i = 0; i < 3; ++i) put_f64(lin.bytes, i * 8, c.value);
        for (size_t i = 0; i < 2; ++i) put_f64(error.bytes, i * 8, c.value);
        BusMessage m = dirty_message();
        RecordView v = can.view();
        ASSERT_EQ(decode_can_data_frame(&v, &m), 1u) << c.value;
        EXPECT_EQ(m.can.dir, c.can_flag) << c.value;
        EXPECT_EQ(m.identifier, c.identifier) << c.value;
        EXPECT_EQ(m.can.dlc, c.low8) << c.value;
        EXPECT_EQ(m.data_length, c.low8) << c.value;
        v = lin.view();
        ASSERT_EQ(decode_lin_frame(&v, &m), 4u) << c.value;
        EXPECT_EQ(m.lin.dir, c.lin_dir) << c.value;
        EXPECT_EQ(m.identifier, c.identifier) << c.value;
        EXPECT_EQ(m.lin.received_data_byte_count, c.low8) << c.value;
        v = error.view();
        ASSERT_EQ(decode_can_error_frame(&v, &m), 3u) << c.value;
        EXPECT_EQ(m.error.error_type, c.error_type) << c.value;
        EXPECT_EQ(m.error.bus_channel, c.low8) << c.value;
    }
}

// ---- CAN remote and error frames -------------------------------------------------------

TEST(CanRemoteFrame, CarriesDataLengthZeroBytes) {
    Record r;
    r.descriptions.push_back(f64_channel("Timestamp", 0));
    r.descriptions.push_back(channel("CAN_RemoteFrame.ID", 64, 29));
    r.descriptions.push_back(channel("CAN_RemoteFrame.IDE", 93, 1));
    r.descriptions.push_back(channel("CAN_RemoteFrame.Dir", 94, 1));
    r.descriptions.push_back(channel("CAN_RemoteFrame.BusChannel", 96, 8));
    r.descriptions.push_back(channel("CAN_RemoteFrame.DLC", 104, 8));
    r.descriptions.push_back(channel("CAN_RemoteFrame.DataLength", 112, 8));
    put_f64(r.bytes, 0, 0.75);
    // Bits 29 and 30 of this word lie past the 29-bit ID field at bit 64 and land on IDE (bit 93)
    // and Dir (bit 94). The identifier is therefore 0x18DAF110 alone, while both flags read 1.
    put_uint(r.bytes, 8, 0x18DAF110u | (1u << 29) | (1u << 30), 4);
    // Bus channel 2, DLC 4 and data length 4 go at bytes 12, 13 and 14.
    put_uint(r.bytes, 12, 2, 1);
    put_uint(r.bytes, 13, 4, 1);
    put_uint(r.bytes, 14, 4, 1);
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    ASSERT_EQ(decode_can_remote_frame(&v, &m), 2u);
    EXPECT_EQ(m.kind, 2u);
    EXPECT_EQ(m.timestamp, 0.75);
    EXPECT_EQ(m.identifier, 0x18DAF110u);
    EXPECT_EQ(m.can.ide, 1);
    EXPECT_EQ(m.can.dir, 1);
    EXPECT_EQ(m.can.remote, 1);
    EXPECT_EQ(m.can.edl | m.can.esi | m.can.brs, 0);
    EXPECT_EQ(m.can.bus_channel, 2);
    EXPECT_EQ(m.can.dlc, 4);
    EXPECT_EQ(m.data_length, 4u);
    EXPECT_EQ(m.data, m.can.data);
    // With data length 4 the buffer is still all zero: a remote frame gets remote set and a zeroed
    // payload.
    EXPECT_EQ(can_data(m), std::vector<uint8_t>(64, 0));
}

// Even a channel with the CAN data-frame data-bytes role leaves the remote frame's buffer zero,
// while the DataLength after it still decodes to 2.
TEST(CanRemoteFrame, DataBytesChannelIsSkipped) {
    Record r;
    r.descriptions.push_back(channel("CAN_RemoteFrame.ID", 0, 8));
    r.descriptions.push_back(channel("CAN_DataFrame.DataBytes", 8, 16, ValueKind::ByteArray));
    r.descriptions.push_back(channel("CAN_RemoteFrame.DataLength", 24, 8));
    r.bytes = {0x12, 1, 2, 2};
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    EXPECT_EQ(decode_can_remote_frame(&v, &m), 2u);
    EXPECT_EQ(m.kind, 2u);
    EXPECT_EQ(m.identifier, 0x12u);
    EXPECT_EQ(m.data_length, 2u);
    EXPECT_EQ(can_data(m, 2), (std::vector<uint8_t>{0, 0}));  // a remote frame carries no payload
}

// The error type is 16 bits at bytes 9 and 10. Raw 259 yields 3, while 255 or 6 yield 0, so only
// the low byte counts and values above 5 become 0.
TEST(CanErrorFrame, ErrorTypes) {
    Record r;
    r.descriptions.push_back(f64_channel("Timestamp", 0));
    r.descriptions.push_back(channel("CAN_ErrorFrame.BusChannel", 64, 8));
    r.descriptions.push_back(channel("CAN_ErrorFrame.ErrorType", 72, 16));
    put_f64(r.bytes, 0, 4.5);
    put_uint(r.bytes, 8, 7, 1);
    const std::pair<uint16_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 0}, {7, 0}, {255, 0}, {259, 3}};
    for (const auto& [raw, expected] : cases) {
        // Rewrites only the error type bytes, so time and bus channel stay 4.5 and 7 across cases.
        put_uint(r.bytes, 9, raw, 2);
        const RecordView v = r.view();
        BusMessage m = dirty_message();
        ASSERT_EQ(decode_can_error_frame(&v, &m), 3u) << raw;
        EXPECT_EQ(m.kind, 3u);
        EXPECT_EQ(m.error.error_type, expected) << raw;
        EXPECT_EQ(m.error.bus_channel, 7);
        EXPECT_EQ(m.timestamp, 4.5);
        // Without ID or data channels, the identifier comes out 0, data null and length 0,
        // replacing the 0xAB fill.
        EXPECT_EQ(m.identifier, 0u);
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(m.data_length, 0u);
    }
    // A role-less channel appended after the others must not make the decode fail or change the
    // bus channel.
    r.descriptions.push_back(channel("CAN_ErrorFrame.ErrorBitPosition", 88, 8));
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    EXPECT_EQ(decode_can_error_frame(&v, &m), 3u);  // a channel without a role is skipped
    EXPECT_EQ(m.error.bus_channel, 7);
}

// Error frames as loggers write them: with the identifier, flags and data of
// the frame the error hit. The identifier has a place in the message; flags
// and data do not.
TEST(CanErrorFrame, FieldsOfTheHitFrame) {
    // Byte 8 holds bus channel 3 and bytes 9 to 12 the ID. Byte 13 is IDE as a whole byte, 14 the
    // DLC, 15 the data length, 16 to 23 the data and 24 Dir. There is no ErrorType or EDL channel,
    // so both come out 0.
    Record r;
    r.descriptions.push_back(f64_channel("Timestamp", 0));
    r.descriptions.push_back(channel("CAN_ErrorFrame.BusChannel", 64, 8));
    r.descriptions.push_back(channel("CAN_ErrorFrame.ID", 72, 32));
    r.descriptions.push_back(channel("CAN_ErrorFrame.IDE", 104, 8));
    r.descriptions.push_back(channel("CAN_ErrorFrame.DLC", 112, 8));
    r.descriptions.push_back(channel("CAN_ErrorFrame.DataLength", 120, 8));
    r.descriptions.push_back(channel("CAN_ErrorFrame.DataBytes", 128, 64, ValueKind::ByteArray));
    r.descriptions.push_back(channel("CAN_ErrorFrame.Dir", 192, 8));
    // Indexes 0 and 1 are Timestamp and BusChannel. The loop checks that every hit-frame channel
    // after them has a role, so the decode below exercises all of them.
    for (size_t i = 2; i < r.descriptions.size(); ++i) EXPECT_NE(r.descriptions[i].role, SignalRole::None) << i;
    put_f64(r.bytes, 0, 2.25);
    put_uint(r.bytes, 8, 3, 1);
    put_uint(r.bytes, 9, 0x18FF0001, 4);
    put_uint(r.bytes, 13, 1, 1);
    put_uint(r.bytes, 14, 8, 1);
    put_uint(r.bytes, 15, 8, 1);
    put_uint(r.bytes, 16, 0xAABBCCDD, 4);
    put_uint(r.bytes, 24, 1, 1);
    FrameDecoder decoder = nullptr;
    MessageKind kind = MessageKind::None;
    ASSERT_TRUE(bus_classify(r.descriptions, &decoder, &kind));
    ASSERT_EQ(kind, MessageKind::CanErrorFrame);
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    ASSERT_EQ(decoder(&v, &m), 3u);
    EXPECT_EQ(m.timestamp, 2.25);
    EXPECT_EQ(m.identifier, 0x18FF0001u);
    EXPECT_EQ(m.error.bus_channel, 3);
    EXPECT_EQ(m.error.error_type, 0u);
    EXPECT_EQ(m.error.ide, 1);
    EXPECT_EQ(m.error.ide_stored, 1);
    EXPECT_EQ(m.error.dlc, 8);
    EXPECT_EQ(m.error.dir, 1);
    EXPECT_EQ(m.error.edl, 0);
    EXPECT_EQ(m.data_length, 8u);
    ASSERT_EQ(m.data, m.error.data);
    // The four data bytes arrive as DD CC BB AA because put_uint wrote 0xAABBCCDD little-endian;
    // the other four were zero-filled when the record grew.
    EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + 8), (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0}));
}

// The invalidation bits of a record: a frame whose time, identifier or data
// is marked invalid is no message, whatever its kind; other fields marked
// invalid change nothing.
TEST(Invalidation, EssentialChannelsOfEachKind) {
    struct Case {
        const char* prefix;
        FrameDecoder decoder;
        uint32_t kind;
    };
    // Each kind comes with its decoder and the result it returns on success.
    const Case kinds[] = {{"CAN_DataFrame.", decode_can_data_frame, 1},
                          {"CAN_RemoteFrame.", decode_can_remote_frame, 2},
                          {"CAN_ErrorFrame.", decode_can_error_frame, 3},
                          {"LIN_Frame.", decode_lin_frame, 4}};
    for (const Case& k : kinds) {
        const std::string p = k.prefix;
        const bool lin = k.kind == 4;
        // Bytes 0 to 7 hold time 1.5 and 8 to 11 the ID 0x123. Byte 12 is the data length 4, 13
        // the bus channel 2, 14 to 21 the data, 22 IDE for the CAN kinds, and 23 the invalidation
        // byte.
        Record r;
        r.descriptions.push_back(f64_channel("Timestamp", 0));
        r.descriptions.push_back(channel(p + "ID", 64, 32));
        r.descriptions.push_back(channel(p + "DataLength", 96, 8));
        r.descriptions.push_back(channel(p + "BusChannel", 104, 8));
        r.descriptions.push_back(channel(p + "DataBytes", 112, 64, ValueKind::ByteArray));
        if (!lin) r.descriptions.push_back(channel(p + "IDE", 176, 8));
        put_f64(r.bytes, 0, 1.5);
        put_uint(r.bytes, 8, 0x123, 4);
        put_uint(r.bytes, 12, 4, 1);
        put_uint(r.bytes, 13, 2, 1);
        put_uint(r.bytes, 14, 0x04030201, 8);
        put_uint(r.bytes, 22, 1, 1);
        put_uint(r.bytes, 23, 0, 1);  // the invalidation byte
        // Channel i's invalidation bit is bit i of byte 23, counted from the least significant
        // bit, so setting 1 << i marks exactly one channel.
        for (size_t i = 0; i < r.descriptions.size(); ++i) r.descriptions[i].invalidation_bit = 23 * 8 + i;
        // The loop runs one pass past the last channel with byte 23 cleared, a control in which
        // every kind must decode.
        for (size_t i = 0; i <= r.descriptions.size(); ++i) {
            // Bit i set: channel i marked invalid; i past the last: none.
            r.bytes[23] = static_cast<uint8_t>(i < r.descriptions.size() ? 1u << i : 0);
            const SignalRole role = i < r.descriptions.size() ? r.descriptions[i].role : SignalRole::None;
            // (A remote frame's DataBytes channel has no role.)
            const bool essential = role == SignalRole::Timestamp || role == SignalRole::CanId ||
                                   role == SignalRole::LinId || role == SignalRole::CanDataBytes ||
                                   role == SignalRole::LinDataBytes;
            const RecordView v = r.view();
            BusMessage m = dirty_message();
            const uint32_t got = k.decoder(&v, &m);
            // 9 is kInvalid. A non-essential channel marked invalid, such as BusChannel or
            // DataLength, still yields the kind, and the time, identifier and data length are
            // taken from the record as usual.
            ASSERT_EQ(got, essential ? 9u : k.kind) << p << " channel " << i;
            if (essential) continue;
            EXPECT_EQ(m.timestamp, 1.5) << p << i;
            EXPECT_EQ(m.identifier, 0x123u) << p << i;
            EXPECT_EQ(m.data_length, 4u) << p << i;
        }
    }
}

// ---- LIN frames -----------------------------------------------------------------------

TEST(LinFrame, DecodesEveryField) {
    // The ID is 6 bits at byte 9 and Dir is bit 6 of the same byte, so 0x3C | 0x40 gives
    // identifier 0x3C and direction 1. DataBytes holds 4 bytes, and the rest of the 8-byte LIN
    // buffer must come out zero.
    Record r;
    r.descriptions.push_back(f64_channel("Timestamp", 0));
    r.descriptions.push_back(channel("LIN_Frame.BusChannel", 64, 8));
    r.descriptions.push_back(channel("LIN_Frame.ID", 72, 6));
    r.descriptions.push_back(channel("LIN_Frame.Dir", 78, 1));
    r.descriptions.push_back(channel("LIN_Frame.DataLength", 80, 8));
    r.descriptions.push_back(channel("LIN_Frame.ReceivedDataByteCount", 88, 8));
    r.descriptions.push_back(channel("LIN_Frame.DataBytes", 96, 32, ValueKind::ByteArray));
    put_f64(r.bytes, 0, 8.125);
    put_uint(r.bytes, 8, 5, 1);
    put_uint(r.bytes, 9, 0x3C | 0x40, 1);
    put_uint(r.bytes, 10, 4, 1);
    put_uint(r.bytes, 11, 4, 1);
    put_uint(r.bytes, 12, 0x04030201, 4);
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    ASSERT_EQ(decode_lin_frame(&v, &m), 4u);
    EXPECT_EQ(m.kind, 4u);
    EXPECT_EQ(m.timestamp, 8.125);
    EXPECT_EQ(m.lin.bus_channel, 5);
    EXPECT_EQ(m.identifier, 0x3Cu);
    EXPECT_EQ(m.lin.dir, 1);
    EXPECT_EQ(m.data_length, 4u);
    EXPECT_EQ(m.lin.received_data_byte_count, 4);
    EXPECT_EQ(m.data, m.lin.data);
    EXPECT_EQ(std::vector<uint8_t>(m.lin.data, m.lin.data + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(LinFrame, DataBytesAreTheFirstEight) {
    // present counts the bytes of the value that exist, in the record or in the entry. The
    // expected LIN data is the first min(present, 8) of them, zero-padded to 8.
    struct Case {
        const char* what;
        bool variable_length;
        uint64_t byte_count;
        size_t record_size;
        size_t present;  // bytes of the value that exist
    };
    const Case cases[] = {
        {"field of 12 bytes", false, 12, 12, 12},
        {"field past record end", false, 8, 5, 5},
        {"entry of 10 bytes", true, 8, 8, 10},
        {"entry of 3 bytes", true, 8, 8, 3},
    };
    for (const Case& c : cases) {
        Record r;
        r.descriptions.push_back(channel("LIN_Frame.DataBytes", 0, c.byte_count * 8, ValueKind::ByteArray));
        if (c.variable_length) {
            r.descriptions.back().variable_length_data = signal_data_block();
            put_entry(r.variable, static_cast<uint32_t>(c.present), counting(c.present, 0x21));
            // For entry cases the record is filled with 0xEE, so the ID read from byte 0 shows
            // record bytes, not entry bytes: its low four bits give 0xE.
            r.bytes.assign(c.record_size, 0xEE);
        } else {
            r.bytes = counting(c.record_size, 0x21);
        }
        r.descriptions.push_back(channel("LIN_Frame.ID", 0, 4));  // read after the data bytes
        const RecordView v = r.view();
        BusMessage m = dirty_message();
        ASSERT_EQ(decode_lin_frame(&v, &m), 4u) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(m.lin.data, m.lin.data + 8),
                  padded(counting(std::min<size_t>(c.present, 8), 0x21), 8))
            << c.what;
        // Field cases start the record at 0x21, whose low four bits give identifier 1.
        EXPECT_EQ(m.identifier, c.variable_length ? 0xEu : 0x1u) << c.what;
    }
}

TEST(LinFrame, ChannelWithoutRoleIsSkipped) {
    // Checksum has no role. Its byte 0x99 must not land in any field, and the DataLength after it
    // still reads 2.
    Record r;
    r.descriptions.push_back(channel("LIN_Frame.ID", 0, 8));
    r.descriptions.push_back(channel("LIN_Frame.Checksum", 8, 8));
    r.descriptions.push_back(channel("LIN_Frame.DataLength", 16, 8));
    r.bytes = {0x21, 0x99, 0x02};
    const RecordView v = r.view();
    BusMessage m = dirty_message();
    EXPECT_EQ(decode_lin_frame(&v, &m), 4u);
    EXPECT_EQ(m.kind, 4u);
    EXPECT_EQ(m.data_length, 2u);
    EXPECT_EQ(m.identifier, 0x21u);
}

// ---- plans ------------------------------------------------------------------------------

namespace {

// prepare_value_load works on a copy. The plan tests call it on every description, and again after
// changing a position, before building or decoding with a plan.
ChannelDescription prepared(ChannelDescription d) {
    prepare_value_load(d);
    return d;
}

// Clears little_endian, so the description reads big-endian.
ChannelDescription motorola(ChannelDescription d) {
    d.little_endian = 0;
    return d;
}

// Attaches a linear conversion, for example factor 1e-6 and offset 0.5 for time in ticks.
ChannelDescription scaled(ChannelDescription d, double factor, double offset) {
    d.conversion = make_linear_conversion(factor, offset);
    return d;
}

// Sets the record bit that marks this channel invalid.
ChannelDescription invalid_at(ChannelDescription d, uint64_t bit) {
    d.invalidation_bit = bit;
    return d;
}

// A description with no bits in the record and record_index set.
ChannelDescription virtual_channel(const std::string& name) {
    ChannelDescription d = channel(name, 0, 0);
    d.record_index = true;
    return d;
}

// Each case gives a description list, the record length to build a plan for, whether the plan must
// come out fixed, and whether any random record may decode.
struct PlanCase {
    const char* what;
    FrameDecoder decoder;
    MessageKind kind;
    uint64_t record_length;
    std::vector<ChannelDescription> descriptions;
    bool fixed;           // a CAN data frame group decoded without a walk
    bool decodes = true;  // false: every record fails
};

// A CAN data frame group as loggers write it (the fixtures' layout): time,
// bus channel, a 29-bit identifier with IDE in the top bit of its bytes,
// DLC and the flags in one byte, data length, then the data bytes.
std::vector<ChannelDescription> logger_can(const std::string& p, uint64_t data_bits) {
    std::vector<ChannelDescription> d = {
        f64_channel("Timestamp", 0),       channel(p + "BusChannel", 64, 8), channel(p + "ID", 72, 29),
        channel(p + "IDE", 103, 1),        channel(p + "DLC", 104, 4),       channel(p + "Dir", 108, 1),
        channel(p + "EDL", 109, 1),        channel(p + "BRS", 110, 1),       channel(p + "ESI", 111, 1),
        channel(p + "DataLength", 112, 8),
    };
    // A data_bits of 0 leaves out DataBytes, giving a 15-byte record.
    if (data_bits) d.push_back(channel(p + "DataBytes", 120, data_bits, ValueKind::ByteArray));
    return d;
}

template <class Edit>
std::vector<ChannelDescription> edited(std::vector<ChannelDescription> d, std::size_t i, Edit edit) {
    // edit receives the old description; lambdas that build a new one ignore it.
    d[i] = edit(d[i]);
    return d;
}

std::vector<PlanCase> plan_cases() {
    const std::string can = "CAN_DataFrame.";
    const auto data = [] { return FrameDecoder{decode_can_data_frame}; };
    // Plans stay fixed with a 32-bit time or bus channel, an invalidation bit on the DLC or past
    // the record, variable-length or numeric data bytes, or a role-less flag channel. Plans are
    // walked with any conversion, a 64-bit integer or virtual time, a Motorola or 64-bit
    // identifier, a signed DLC, a float data length, a split identifier, invalidation on the
    // identifier, role-less bytes or an extra variable-length channel. Every kind other than a
    // data frame is walked too.
    std::vector<PlanCase> cases = {
        {"logger layout", data(), MessageKind::CanDataFrame, 23, logger_can(can, 64), true},
        {"logger layout, 64-byte field", data(), MessageKind::CanDataFrame, 79, logger_can(can, 512), true},
        {"field past a short record", data(), MessageKind::CanDataFrame, 18, logger_can(can, 64), true},
        {"no data bytes", data(), MessageKind::CanDataFrame, 15, logger_can(can, 0), true},
        {"data bytes of 65", data(), MessageKind::CanDataFrame, 80, logger_can(can, 520), false, false},
        {"time in ticks", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 0, [](auto) { return scaled(channel("Timestamp", 0, 64), 1e-6, 0.5); }), false},
        {"time as u64 without conversion", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 0, [](auto) { return channel("Timestamp", 0, 64); }), false},
        {"time as u32", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 0, [](auto) { return channel("Timestamp", 0, 32); }), true},
        {"virtual time", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 0, [](auto) { return virtual_channel("Timestamp"); }), false},
        {"Motorola identifier", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 2, [](auto d) { return motorola(d); }), false},
        {"signed DLC", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 4,
                [&can](auto) { return channel(can + "DLC", 104, 4, ValueKind::SignedInteger); }),
         false},
        {"float32 data length", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 9,
                [&can](auto) { return channel(can + "DataLength", 112, 32, ValueKind::FloatingPoint); }),
         false},
        {"32-bit bus channel", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 1, [&can](auto) { return channel(can + "BusChannel", 64, 32); }), true},
        {"64-bit identifier", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 2, [&can](auto) { return channel(can + "ID", 72, 64); }), false},
        {"scaled flag", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 5, [](auto d) { return scaled(d, 0.5, 0.0); }), false},
        {"invalidation bit on the identifier", data(), MessageKind::CanDataFrame, 24,
         edited(logger_can(can, 64), 2, [](auto d) { return invalid_at(d, 23 * 8 + 3); }), false},
        {"invalidation bit on the DLC", data(), MessageKind::CanDataFrame, 24,
         edited(logger_can(can, 64), 4, [](auto d) { return invalid_at(d, 23 * 8 + 3); }), true},
        {"invalidation bit past the record", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 0, [](auto d) { return invalid_at(d, 40 * 8); }), true},
        {"variable-length data bytes", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 10, [&can](auto) { return vlsd_bytes(can + "DataBytes", 15); }), true},
        {"numeric data bytes", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 10, [&can](auto) { return channel(can + "DataBytes", 120, 64); }), true},
        {"identifier in two channels", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 3, [&can](auto) { return channel(can + "ID", 160, 8); }), false},
        {"a channel without a role", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 3, [&can](auto) { return channel(can + "WakeUp", 103, 1); }), true},
        {"bytes without a role", data(), MessageKind::CanDataFrame, 23,
         edited(logger_can(can, 64), 3, [&can](auto) { return channel(can + "Raw", 64, 128, ValueKind::ByteArray); }),
         false},
        {"a variable-length channel before the data", data(), MessageKind::CanDataFrame, 31,
         [&can] {
             // Raw has no role but carries variable-length data, so it takes the first entry and
             // DataBytes the second. The record is 31 bytes: 15 of head and two 8-byte slots.
             auto d = logger_can(can, 0);
             d.push_back(vlsd_bytes(can + "Raw", 15));
             d.push_back(vlsd_bytes(can + "DataBytes", 23));
             return d;
         }(),
         false},
        {"remote frame", decode_can_remote_frame, MessageKind::CanRemoteFrame, 15, logger_can("CAN_RemoteFrame.", 0),
         false},
        {"error frame", decode_can_error_frame, MessageKind::CanErrorFrame, 24,
         [] {
             // ErrorType is the byte after the 8 data bytes, making the record 24 bytes.
             auto d = logger_can("CAN_ErrorFrame.", 64);
             d.push_back(channel("CAN_ErrorFrame.ErrorType", 184, 8));
             return d;
         }(),
         false},
        {"error frame, variable-length data", decode_can_error_frame, MessageKind::CanErrorFrame, 23,
         edited(logger_can("CAN_ErrorFrame.", 64), 10, [](auto) { return vlsd_bytes("CAN_ErrorFrame.DataBytes", 15); }),
         false},
        {"LIN frame",
         decode_lin_frame,
         MessageKind::LinFrame,
         19,
         {f64_channel("Timestamp", 0), channel("LIN_Frame.BusChannel", 64, 8), channel("LIN_Frame.ID", 72, 6),
          channel("LIN_Frame.Dir", 79, 1), channel("LIN_Frame.DataLength", 80, 4),
          channel("LIN_Frame.ReceivedDataByteCount", 84, 4),
          invalid_at(channel("LIN_Frame.DataBytes", 88, 64, ValueKind::ByteArray), 18 * 8 + 6)},
         false},
        {"LIN frame, variable-length data",
         decode_lin_frame,
         MessageKind::LinFrame,
         19,
         {f64_channel("Timestamp", 0), channel("LIN_Frame.ID", 72, 6), channel("LIN_Frame.Dir", 79, 1),
          vlsd_bytes("LIN_Frame.DataBytes", 11), channel("LIN_Frame.DataLength", 80, 4)},
         false},
    };
    // Every description is prepared once here, so both the plan and the walk start from prepared
    // descriptions.
    for (PlanCase& c : cases)
        for (ChannelDescription& d : c.descriptions) d = prepared(d);
    return cases;
}

// Random bytes for record n of record_length bytes, with 8 bytes of slack:
// small numbers in every third record.
Record random_record(uint64_t record_length, std::mt19937_64& random, int n) {
    Record r;
    // Eight bytes past record_length give room beyond the record; the views below report them
    // through readable.
    r.bytes.resize(record_length + 8);
    for (uint8_t& b : r.bytes) b = static_cast<uint8_t>(random());
    // Masking from byte 8 onward to 0..7 yields DLCs, flags, lengths and error types small enough
    // to decode in a third of the records. The untouched first 8 bytes keep the time random.
    if (n % 3 == 0)
        for (std::size_t i = 8; i < record_length; ++i) r.bytes[i] &= 0x07;
    return r;
}

// The message as a decoder left it, with its data pointer as an offset into
// it, so that two messages compare byte for byte.
std::vector<uint8_t> message_bytes(const BusMessage& message) {
    // The data pointer becomes its distance from the message start, or -1 when null. The two
    // messages compared are separate objects, so their buffers have different addresses even when
    // decoded alike.
    const auto offset = message.data ? message.data - reinterpret_cast<const uint8_t*>(&message) : -1;
    BusMessage m = message;
    m.data = nullptr;
    // The copy with data cleared and the offset are laid end to end. Both messages start from the
    // same 0xAB fill, so bytes neither decoder wrote compare equal too.
    std::vector<uint8_t> bytes(sizeof m + sizeof offset);
    std::memcpy(bytes.data(), &m, sizeof m);
    std::memcpy(bytes.data() + sizeof m, &offset, sizeof offset);
    return bytes;
}

}  // namespace

// A group's plan gives what the walk through its descriptions gives, for
// records of every content: the same result and, for a message, the same
// bytes. (A record that fails keeps no fields anyone reads: its kind, data
// and data length are compared.)
TEST(FramePlan, DecodesAsTheDescriptionsDo) {
    // A fixed seed makes each failing record reproducible by its number.
    std::mt19937_64 random(20);
    for (const PlanCase& c : plan_cases()) {
        FramePlan plan;
        ASSERT_TRUE(frame_plan_build(c.descriptions, c.kind, c.record_length, &plan)) << c.what;
        EXPECT_EQ(plan.fixed, c.fixed) << c.what;
        int decoded = 0;
        for (int n = 0; n < 400; ++n) {
            // The invalidation bits set in a quarter of the records.
            Record r = random_record(c.record_length, random, n);
            // Byte 23 bit 3 is where the invalidation cases place their bit. Clearing it in three
            // of four records keeps those records marked valid, and shorter records clamp to their
            // last byte.
            if (n % 4 != 0) r.bytes[std::min<uint64_t>(23, c.record_length - 1)] &= 0xF7;
            // Two entries per record, with claimed lengths from 0, past the 64-byte limit, up to
            // 300; in one of five, the bytes present are half the claim.
            for (int e = 0; e < 2; ++e) {
                const uint32_t lengths[] = {0, 3, 8, 64, 65, 300};
                const uint32_t claimed = lengths[random() % 6];
                const uint32_t present = random() % 5 == 0 ? claimed / 2 : claimed;
                put_entry(r.variable, claimed, counting(present, static_cast<uint8_t>(random())));
            }
            // Keeping a third of the buffer can end it inside a length or inside an entry's bytes.
            if (n % 7 == 0) r.variable.resize(r.variable.size() / 3);  // entries cut short
            RecordView generic = r.view();
            generic.descriptions = &c.descriptions;
            generic.record_length = c.record_length;
            generic.readable = r.bytes.size();
            // planned differs from generic only in pointing at the built plan.
            RecordView planned = generic;
            planned.plan = &plan;
            BusMessage a = dirty_message(), b = dirty_message();
            const uint32_t want = c.decoder(&generic, &a);
            const uint32_t got = c.decoder(&planned, &b);
            ASSERT_EQ(got, want) << c.what << ", record " << n;
            if (want == kInvalid) {
                EXPECT_EQ(b.kind, a.kind) << c.what << ", record " << n;
                EXPECT_EQ(b.data_length, a.data_length) << c.what << ", record " << n;
                // The planned decode must leave data null on failure, not merely match the walk.
                EXPECT_EQ(b.data, nullptr) << c.what << ", record " << n;
                continue;
            }
            ++decoded;
            ASSERT_EQ(message_bytes(b), message_bytes(a)) << c.what << ", record " << n;
        }
        // Only "data bytes of 65" expects no record to decode, since its field always claims 65
        // bytes.
        EXPECT_EQ(decoded > 0, c.decodes) << c.what;
    }
}

// The plan is followed where it fits the record, and only there: a record
// of another length, or of other descriptions, is read through its own.
TEST(FramePlan, FollowedOnlyWhereItFits) {
    // Built from the can_record layout with an 8-byte payload, 24 bytes long.
    Record r = can_record(0x1F0, 0, 3, 8, 8, counting(8));
    for (ChannelDescription& d : r.descriptions) d = prepared(d);
    FramePlan plan;
    ASSERT_TRUE(frame_plan_build(r.descriptions, MessageKind::CanDataFrame, r.bytes.size(), &plan));
    // The plan remembers where the identifier was; the description moves
    // it to the DLC's byte.
    r.descriptions[1].bit_position = 15 * 8;
    r.descriptions[1].bit_count = 8;
    prepare_value_load(r.descriptions[1]);
    // Eight bytes of slack past record_length, which readable covers.
    r.bytes.resize(r.bytes.size() + 8);
    RecordView v = r.view();
    v.record_length = r.bytes.size() - 8;
    v.readable = r.bytes.size();
    v.plan = &plan;
    BusMessage m = dirty_message();
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.identifier, 0x1F0u);
    // others holds equal contents at a different address. That decode is walked, not planned: the
    // identifier 8 comes from byte 15, so a plan is not matched by content alone.
    const std::vector<ChannelDescription> others = r.descriptions;
    v.descriptions = &others;
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.identifier, 8u);
    v.descriptions = &r.descriptions;
    // A record one byte shorter than the plan's length is walked too.
    v.record_length -= 1;
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.identifier, 8u);
    v.record_length += 1;
    v.readable = 0;  // no fast loads
    ASSERT_EQ(decode_can_data_frame(&v, &m), 1u);
    EXPECT_EQ(m.identifier, 8u);
    FramePlan none;
    // LIN checksum error groups get no plan.
    EXPECT_FALSE(frame_plan_build(r.descriptions, MessageKind::LinChecksumError, 24, &none));
}

// A record of a fixed plan with its data bytes in the record is read
// without a decode: its head holds what the decoder gives for those fields.
// Records whose data bytes are variable-length values, and records of any
// other plan or of none, must be decoded.
TEST(FramePlan, HeadOfAFixedRecordIsWhatTheDecoderGives) {
    std::mt19937_64 random(22);
    int headed_cases = 0;
    for (const PlanCase& c : plan_cases()) {
        FramePlan plan;
        ASSERT_TRUE(frame_plan_build(c.descriptions, c.kind, c.record_length, &plan)) << c.what;
        // Data-frame plans marked fixed have a head, except where the data bytes come from
        // entries.
        const bool headed = std::string(c.what) != "variable-length data bytes" && c.fixed;
        headed_cases += headed;
        for (int n = 0; n < 200; ++n) {
            const Record r = random_record(c.record_length, random, n);
            RecordView view = r.view();
            view.descriptions = &c.descriptions;
            view.record_length = c.record_length;
            view.readable = r.bytes.size();
            // Before the plan is attached, no fixed frame is found.
            EXPECT_EQ(fixed_can_frame(&view), nullptr) << c.what;  // no plan
            view.plan = &plan;
            const FixedCanFrame* fixed = fixed_can_frame(&view);
            ASSERT_EQ(fixed != nullptr, headed) << c.what;
            if (!fixed) continue;
            BusMessage m = dirty_message();
            ASSERT_EQ(decode_can_data_frame(&view, &m), 1u) << c.what;
            const CanFrameHead head = fixed_can_head(view.record, *fixed);
            // memcmp compares the time bit for bit, since random bytes can form a NaN that ==
            // would reject.
            EXPECT_EQ(std::memcmp(&head.timestamp, &m.timestamp, sizeof m.timestamp), 0) << c.what << ", record " << n;
            EXPECT_EQ(head.identifier, m.identifier) << c.what << ", record " << n;
            EXPECT_EQ(head.bus_channel, m.can.bus_channel) << c.what << ", record " << n;
            EXPECT_EQ(head.data_length, m.data_length) << c.what << ", record " << n;
            EXPECT_EQ(head.ide, m.can.ide != 0) << c.what << ", record " << n;
            // Checked before the copy, so the memcpy below stays inside the 64-byte vector.
            ASSERT_LE(head.data_size, kCanDataCapacity);
            std::vector<uint8_t> data(kCanDataCapacity, 0);
            if (head.data_size) std::memcpy(data.data(), head.data, head.data_size);
            EXPECT_EQ(data, can_data(m)) << c.what << ", record " << n;
        }
    }
    // Ten cases in plan_cases are fixed with data in the record, so this floor keeps the loop from
    // passing with no heads checked.
    EXPECT_GE(headed_cases, 8);
}
