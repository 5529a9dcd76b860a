// Channel values of every integer and float data type: a channel block of
// the file is described by the model and its value taken from a record, for
// Intel and Motorola order, unsigned and signed, at every bit offset and for
// bit counts from 1 to 64. The expected values are encoded here the way other
// MDF tools lay them out: the bit offset + bit count bits take the whole
// bytes from the byte offset on, in the stated byte order, and the value
// sits bit offset bits above the lowest bit of that number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus/bus_message.h"
#include "core/mdf/model.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;

namespace {

constexpr uint32_t kRecordBytes = 24;

struct Described {
    StreamPtr stream;
    MdfModelPtr model;
    const ChannelDescription* description = nullptr;
};

// A file with one channel group of one channel, described by the model.
Described describe_channel(const Cn& channel) {
    MdfBuilder b;
    const uint64_t cn = b.cn(channel);
    const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = kRecordBytes});
    b.header({.first_data_group = b.dg({.first_channel_group = cg})});
    Described out;
    out.stream = b.stream();
    out.model.reset(mdf_model_open(out.stream.get()));
    if (!out.model) return out;
    BlockList* groups = mdf_model_data_groups(out.model.get());
    auto* dg = block_as<DataGroupBlock>((*groups)[0]);
    auto* group = block_as<ChannelGroupBlock>(dg->channel_groups[0]);
    if (group->descriptions.size() == 1) out.description = &group->descriptions[0];
    return out;
}

// The record bytes other tools read value from.
std::vector<uint8_t> encode(uint64_t value, uint32_t byte_offset, uint8_t bit_offset, uint32_t bit_count,
                            bool big_endian) {
    std::vector<uint8_t> record(kRecordBytes + 8, 0xA5);  // slack past the record, as the reader keeps it
    const uint32_t bytes = (bit_offset + bit_count + 7) / 8;
    // Bits of the covered bytes outside the field keep their filler.
    for (uint32_t k = 0; k < bit_offset + bit_count; ++k) {
        if (k < bit_offset) continue;
        const uint32_t byte = big_endian ? bytes - 1 - k / 8 : k / 8;
        const auto mask = static_cast<uint8_t>(1u << (k % 8));
        const bool bit = (value >> (k - bit_offset)) & 1;
        uint8_t& target = record[byte_offset + byte];
        target = static_cast<uint8_t>(bit ? target | mask : target & ~mask);
    }
    return record;
}

double value_in(const ChannelDescription& d, const std::vector<uint8_t>& record, bool slack) {
    RecordView view;
    view.record = record.data();
    view.record_length = kRecordBytes;
    view.readable = slack ? record.size() : 0;
    return channel_value(&view, &d);
}

struct IntegerCase {
    uint8_t data_type;  // 0 to 3
    bool is_signed, big_endian;
};

class IntegerValues : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerValues, EveryBitOffsetAndCount) {
    const IntegerCase c = GetParam();
    int checked = 0;
    for (const uint32_t byte_offset : {0u, 3u}) {
        for (uint8_t bit_offset = 0; bit_offset < 8; ++bit_offset) {
            for (uint32_t n = 1; n <= 64; ++n) {
                // A bit offset needs the field inside 8 bytes; a whole-byte
                // field may fill them.
                if (bit_offset + n > 64) continue;
                Described described = describe_channel(
                    {.data_type = c.data_type, .bit_offset = bit_offset, .byte_offset = byte_offset, .bit_count = n});
                ASSERT_TRUE(described.description) << n;
                const ChannelDescription& d = *described.description;
                const uint64_t mask = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
                const uint64_t top = uint64_t{1} << (n - 1);
                for (const uint64_t raw : {uint64_t{0}, uint64_t{1}, mask, top, top - 1,
                                           uint64_t{0x0123456789ABCDEF} & mask, uint64_t{0xFEDCBA9876543210} & mask}) {
                    double expected = static_cast<double>(raw);
                    if (c.is_signed && (raw & top)) expected = -static_cast<double>((~raw & mask) + 1);
                    const std::vector<uint8_t> record = encode(raw, byte_offset, bit_offset, n, c.big_endian);
                    for (const bool slack : {false, true}) {
                        ASSERT_EQ(value_in(d, record, slack), expected)
                            << "type " << int{c.data_type} << " byte " << byte_offset << " bit " << int{bit_offset}
                            << " count " << n << " raw " << raw << " slack " << slack;
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 2 * 8 * 40 * 7);
}

INSTANTIATE_TEST_SUITE_P(DataTypes, IntegerValues,
                         ::testing::Values(IntegerCase{0, false, false}, IntegerCase{1, false, true},
                                           IntegerCase{2, true, false}, IntegerCase{3, true, true}),
                         [](const auto& info) { return "type" + std::to_string(info.param.data_type); });

struct FloatCase {
    uint8_t data_type;  // 4 or 5
    uint32_t bit_count;
    uint64_t bits;  // the IEEE 754 pattern
    double expected;
};

class FloatValues : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatValues, BothByteOrders) {
    const FloatCase c = GetParam();
    for (const uint32_t byte_offset : {0u, 5u}) {
        Described described =
            describe_channel({.data_type = c.data_type, .byte_offset = byte_offset, .bit_count = c.bit_count});
        ASSERT_TRUE(described.description);
        const std::vector<uint8_t> record = encode(c.bits, byte_offset, 0, c.bit_count, c.data_type == 5);
        for (const bool slack : {false, true}) {
            const double got = value_in(*described.description, record, slack);
            if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << got;
            else EXPECT_EQ(got, c.expected) << "byte offset " << byte_offset << " slack " << slack;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, FloatValues,
                         ::testing::Values(FloatCase{4, 64, 0xC009200000000000ull, -3.140625},
                                           FloatCase{5, 64, 0x3FF8000000000000ull, 1.5},
                                           FloatCase{4, 32, 0x40490000u, 3.140625},
                                           FloatCase{5, 32, 0xC1200000u, -10.0}, FloatCase{4, 16, 0x3E00, 1.5},
                                           FloatCase{5, 16, 0xC900, -10.0},
                                           FloatCase{4, 16, 0x0001, 5.9604644775390625e-08},  // the smallest subnormal
                                           FloatCase{5, 16, 0x7C00, INFINITY}, FloatCase{4, 16, 0x7E00, NAN}));

}  // namespace
