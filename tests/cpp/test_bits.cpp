// Bit-field extraction and channel values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bus/bus_message.h"

using namespace busrover;

namespace {

// Bit by bit, straight from the definition of both bit orders.
uint64_t reference_bits(const std::vector<uint8_t>& v, uint64_t p, uint64_t n, bool le) {
    // The same conventions as the table test below: an empty field, one over 64 bits, or one
    // running past the bytes gives 0.
    if (n == 0 || n > 64 || p + n > v.size() * 8) return 0;
    uint64_t r = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t i = p + k;
        // Little-endian: bit i is bit i % 8 of byte i / 8 and becomes result bit k, so the field's
        // first bit is its least significant.
        if (le) {
            r |= uint64_t((v[i / 8] >> (i % 8)) & 1) << k;
        } else {
            // Motorola order counts from each byte's most significant bit and shifts every bit in
            // from the right, so the first bit read ends up most significant; {0x80} at 0 with 1
            // bit gives 1.
            r = (r << 1) | ((v[i / 8] >> (7 - i % 8)) & 1);
        }
    }
    return r;
}

struct BitsCase {
    std::vector<uint8_t> bytes;
    uint64_t position, count;
    bool little_endian;
    uint64_t expected;
};

}  // namespace

// For example {0x34, 0x12} read little-endian is 0x1234, and bits 4 to 11 of it are 0x23; read in
// Motorola order, {0x12, 0x34} at bit 4 with 12 bits drops the top nibble and leaves 0x234.
TEST(ExtractBits, Table) {
    const std::vector<uint8_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
    const BitsCase cases[] = {
        {{0x34, 0x12}, 0, 16, true, 0x1234},
        {{0x34, 0x12}, 4, 8, true, 0x23},
        {{0x80}, 0, 1, false, 1},
        {{0x12, 0x34}, 0, 16, false, 0x1234},
        {{0x12, 0x34}, 4, 12, false, 0x234},
        {eight, 60, 8, true, 0},  // runs past the view
        {eight, 60, 8, false, 0},
        {eight, 56, 8, true, 8},  // ends exactly at the view's end
        {eight, 0, 64, true, 0x0807060504030201},
        {eight, 0, 64, false, 0x0102030405060708},
        {eight, 8, 56, true, 0x08070605040302},  // slow path: the load would pass the end
        {eight, 3, 0, true, 0},
        {eight, 0, 65, true, 0},
        {{}, 0, 1, true, 0},
        {eight, UINT64_MAX - 3, 8, true, 0},  // p + n wraps
        {eight, 64, 0, true, 0},
    };
    for (const BitsCase& c : cases) {
        EXPECT_EQ(extract_bits(c.bytes.data(), c.bytes.size(), c.position, c.count, c.little_endian), c.expected)
            << "position " << c.position << " count " << c.count << " le " << c.little_endian;
    }
}

TEST(ExtractBits, AgreesWithBitByBitDefinition) {
    std::vector<uint8_t> v(12);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (const bool le : {true, false}) {
        // p runs up to 96 inclusive and n from 0 to 64, so the sweep covers empty fields, full
        // 64-bit fields and fields ending exactly at or past the last byte.
        for (uint64_t p = 0; p <= v.size() * 8; ++p) {
            for (uint64_t n = 0; n <= 64; ++n) {
                ASSERT_EQ(extract_bits(v.data(), v.size(), p, n, le), reference_bits(v, p, n, le))
                    << "position " << p << " count " << n << " le " << le;
            }
        }
    }
}

TEST(ChannelValue, FloatsIntegersAndConversion) {
    // Record layout: a double at byte 0, a float at byte 8 and the integer 4 at byte 12, with the
    // remaining bytes zero.
    std::vector<uint8_t> record(16, 0);
    const double d = 1.5;
    const float f = 1.5f;
    std::memcpy(record.data(), &d, 8);
    std::memcpy(record.data() + 8, &f, 4);
    record[12] = 4;
    RecordView view;
    view.record = record.data();
    view.record_length = record.size();

    ChannelDescription f64;
    f64.bit_count = 64;
    f64.value_kind = ValueKind::FloatingPoint;
    f64.little_endian = 1;
    EXPECT_EQ(channel_value(&view, &f64), 1.5);

    ChannelDescription f32 = f64;
    // Bit 64 is byte 8, where the float was copied.
    f32.bit_position = 64;
    f32.bit_count = 32;
    EXPECT_EQ(channel_value(&view, &f32), 1.5);

    // value_kind is left at its default here; the expected 4.0 shows it reads the byte at bit 96
    // (byte 12) as an integer.
    ChannelDescription u8;
    u8.bit_position = 96;
    u8.bit_count = 8;
    u8.little_endian = 1;
    EXPECT_EQ(channel_value(&view, &u8), 4.0);
    // The first argument scales and the second adds: 4 × 10 + 0.5 = 40.5.
    u8.conversion = make_linear_conversion(10.0, 0.5);
    EXPECT_EQ(channel_value(&view, &u8), 40.5);

    // Motorola order holds the double's bytes most significant first.
    std::vector<uint8_t> be(8);
    std::memcpy(be.data(), &d, 8);
    // Reversing the native bytes puts the most significant byte first, which is what little_endian
    // = 0 reads back.
    std::vector<uint8_t> reversed(be.rbegin(), be.rend());
    RecordView be_view;
    be_view.record = reversed.data();
    be_view.record_length = reversed.size();
    ChannelDescription f64be = f64;
    f64be.little_endian = 0;
    EXPECT_EQ(channel_value(&be_view, &f64be), 1.5);

    // A field past the record reads as 0 before conversion.
    ChannelDescription outside = u8;
    // Bit 128 is byte 16, just past the 16-byte record: the raw value is 0, and the conversion
    // turns it into 0 × 10 + 0.5.
    outside.bit_position = 128;
    EXPECT_EQ(channel_value(&view, &outside), 0.5);
}

// The prepared 8-byte load gives what the generic walk gives, for fields at
// every bit position up to the record's end and beyond it, with and without
// slack after the record; a description changed and prepared again follows.
TEST(ChannelValue, PreparedLoadMatchesGenericWalk) {
    // A 24-byte record plus 8 bytes of slack after it, room for an 8-byte load near the record's
    // end.
    std::vector<uint8_t> buffer(24 + 8);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(0x9D * (i + 1) ^ (i << 3));
    const uint64_t record_length = 24;
    int fast = 0;
    // Three views: nothing readable beyond the record, exactly the record, and the record plus its
    // slack.
    for (const uint64_t readable : {uint64_t{0}, record_length, uint64_t{buffer.size()}}) {
        RecordView view;
        view.record = buffer.data();
        view.record_length = record_length;
        view.readable = readable;
        for (const ValueKind kind : {ValueKind::UnsignedInteger, ValueKind::FloatingPoint}) {
            for (const uint64_t n : {1, 3, 8, 13, 32, 57, 63, 64}) {
                if (kind == ValueKind::FloatingPoint && n != 64 && n != 32) continue;
                // The position runs 8 bits past the record's 192-bit end, so fields that straddle
                // or leave the record are compared too.
                for (uint64_t p = 0; p <= record_length * 8 + 8; ++p) {
                    for (const uint8_t le : {uint8_t{1}, uint8_t{0}}) {
                        ChannelDescription d;
                        d.bit_position = p;
                        d.bit_count = n;
                        d.value_kind = kind;
                        d.little_endian = le;
                        // Must run after the fields are set: it picks fast_load from them.
                        prepare_value_load(d);
                        fast += d.fast_load != ChannelDescription::FastLoad::None;
                        const double got = channel_value(&view, &d);
                        const double want = channel_value_generic(&view, &d);
                        // NaN never compares equal to itself, so NaN results are matched with
                        // isnan instead.
                        if (std::isnan(want)) {
                            EXPECT_TRUE(std::isnan(got)) << p << " " << n;
                        } else {
                            EXPECT_EQ(got, want) << "bit " << p << ", " << n << " bits, readable " << readable;
                        }
                    }
                }
            }
        }
    }
    // At least one case took the prepared load, so the comparison above has exercised it.
    EXPECT_GT(fast, 0);

    // Prepared, then given a conversion: prepared again, the conversion applies.
    RecordView view;
    view.record = buffer.data();
    view.record_length = record_length;
    view.readable = buffer.size();
    ChannelDescription d;
    d.bit_position = 8;
    d.bit_count = 8;
    d.little_endian = 1;
    prepare_value_load(d);
    // An 8-bit little-endian unsigned field at bit 8, with no conversion, gets the unsigned fast
    // load.
    ASSERT_EQ(d.fast_load, ChannelDescription::FastLoad::Unsigned);
    d.conversion = make_linear_conversion(2.0, 1.0);
    // Preparing again after the conversion is set drops the fast load. Without this second call
    // the stale fast_load would be used and the conversion would not apply.
    prepare_value_load(d);
    EXPECT_EQ(d.fast_load, ChannelDescription::FastLoad::None);
    // Bit 8 is byte 1, so the value is 2 × buffer[1] + 1.
    EXPECT_EQ(channel_value(&view, &d), 2.0 * buffer[1] + 1.0);
}
