// Signals from frames: bit places in both byte orders, conversions,
// multiplexing, J1939 and what a bad database or a short frame does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "busrover/signals/signal_decoder.h"
#include "busrover/signals/signal_table.h"
#include "busrover/table/message_rows.h"
#include "core/bus/record_reader.h"
#include "core/mdf/blocks.h"
#include "tests/cpp/bus_log_builder.h"
#include "tests/cpp/test_support.h"

using namespace busrover;

namespace {

// One frame as the tests write it. flags holds FrameViewFlag bits, and time defaults to 0, so the
// brace lists that leave it out all get time 0.
struct TestFrame {
    uint8_t channel;
    uint32_t id;
    uint8_t flags;
    std::vector<uint8_t> data;
    double time = 0;
};

// The frames as separate columns, the payloads one after another.
struct Frames {
    // One entry per frame in each column except payload, which holds every frame's bytes one after
    // another.
    std::vector<uint8_t> channels, flags, lengths, payload;
    std::vector<uint32_t> ids;
    std::vector<uint64_t> offsets;
    std::vector<double> times;

    // Each frame's offset is taken before its bytes are appended. Frames of 2 and 3 bytes
    // therefore get offsets 0 and 2, so frame i's bytes are payload[offsets[i], offsets[i] +
    // lengths[i]). Lengths are stored as uint8_t, so payloads here stay at most 64 bytes.
    explicit Frames(const std::vector<TestFrame>& frames) {
        for (const TestFrame& f : frames) {
            channels.push_back(f.channel);
            ids.push_back(f.id);
            times.push_back(f.time);
            flags.push_back(f.flags);
            lengths.push_back(static_cast<uint8_t>(f.data.size()));
            offsets.push_back(payload.size());
            payload.insert(payload.end(), f.data.begin(), f.data.end());
        }
        payload.push_back(0);  // a valid pointer even without payload bytes
    }
    // Points each FrameView column at this object's vectors, passing the multi-byte columns as
    // byte pointers. The view is only usable while this Frames lives and is not changed. Only the
    // base of each column is set; every other column field keeps its FrameView default.
    FrameView view() const {
        FrameView v;
        v.count = ids.size();
        v.times.base = reinterpret_cast<const uint8_t*>(times.data());
        v.channels.base = channels.data();
        v.identifiers.base = reinterpret_cast<const uint8_t*>(ids.data());
        v.flags.base = flags.data();
        v.lengths.base = lengths.data();
        v.payload = payload.data();
        v.payload_offsets.base = reinterpret_cast<const uint8_t*>(offsets.data());
        return v;
    }
};

// Builds the columns, groups them and turns a refusal into a non-fatal failure that shows the
// error text. The result is still returned, possibly empty, and the oom flag is not looked at.
// Callers read the result after columns has gone out of scope.
SignalFrames group_or_fail(const std::vector<MessageSpec>& messages, const std::vector<TestFrame>& frames) {
    Frames columns(frames);
    SignalFrames out;
    std::string error;
    bool oom = false;
    EXPECT_TRUE(signal_frames_group(messages, columns.view(), &out, &error, &oom)) << error;
    return out;
}

// Defaults to an unsigned Intel signal. Scale, offset and multiplexing keep their SignalSpec
// defaults unless the caller changes them, as scaled() and muxed() do.
SignalSpec signal(const char* name, uint32_t start, uint32_t length, SignalByteOrder order = SignalByteOrder::Intel,
                  SignalValueType type = SignalValueType::Unsigned) {
    SignalSpec s;
    s.name = name;
    s.start_bit = start;
    s.length = length;
    s.byte_order = order;
    s.value_type = type;
    return s;
}

MessageSpec message(const char* name, uint32_t id, uint32_t length, std::vector<SignalSpec> signals) {
    MessageSpec m;
    m.name = name;
    m.identifier = id;
    m.length = length;
    m.signals = std::move(signals);
    return m;
}

// Values of a column as doubles (NaN where missing), whatever its type.
std::vector<double> column(const SignalFrames& f, std::size_t m, std::size_t s, bool raw = false) {
    // signal_fill writes one 64-bit word per row plus a missing flag per row. A negative return
    // fails the expectation, but the loop still runs over whatever was written.
    const std::size_t n = f.frames[m].size();
    std::vector<uint64_t> words(n);
    std::vector<uint8_t> missing(n);
    EXPECT_GE(signal_fill(f, m, s, raw, words.data(), missing.data()), 0);
    std::vector<double> out(n);
    // The column type decides how a word is read back. For Float64 its bits are copied into a
    // double. For Int64 it is reinterpreted as two's complement, so 0xFFFFFFFFFFFFFFFE gives -2.
    // Any other type reads it as unsigned, so the same word gives about 1.8e19.
    const SignalColumnType type = signal_column_type(f.messages[m].signals[s], raw);
    for (std::size_t r = 0; r < n; ++r) {
        double v;
        if (type == SignalColumnType::Float64) std::memcpy(&v, &words[r], sizeof v);
        else if (type == SignalColumnType::Int64) v = static_cast<double>(static_cast<int64_t>(words[r]));
        else v = static_cast<double>(words[r]);
        // Missing rows become NaN. EXPECT_EQ never matches NaN, so tests that expect a missing
        // value use std::isnan instead.
        out[r] = missing[r] ? NAN : v;
    }
    return out;
}

// Bit b of a payload as the DBC format numbers bits: bit b % 8 of byte b / 8.
int bit_at(const std::vector<uint8_t>& data, uint32_t b) { return (data[b / 8] >> (b % 8)) & 1; }

// The raw value bit by bit. Intel: from the start bit upwards, least
// significant first. Motorola: from the start bit, most significant first,
// downwards within a byte and on to bit 7 of the next byte. False when the
// signal leaves the payload.
bool reference_raw(const std::vector<uint8_t>& data, uint32_t start, uint32_t length, bool motorola, uint64_t* raw) {
    // Builds the value one bit at a time, exactly as the comment above describes. The result is
    // the plain unsigned bit pattern; callers sign-extend it themselves.
    uint64_t v = 0;
    uint32_t b = start;
    for (uint32_t k = 0; k < length; ++k) {
        // The bound is checked before every bit, so a start past the payload fails on its first
        // bit. A length of 0 returns true with value 0.
        if (b >= data.size() * 8) return false;
        if (motorola) {
            v = (v << 1) | static_cast<uint64_t>(bit_at(data, b));
            // Motorola order goes down within a byte, and from bit 0 of a byte jumps to bit 7 of
            // the next byte (b + 15). For start 7, length 12 over bytes 0x12, 0x34, it reads bits
            // 7..0 (0x12) and then bits 15..12 (3), giving 0x123, the value the Motorola
            // conversion case expects.
            b = b % 8 == 0 ? b + 15 : b - 1;
        } else {
            // Intel order puts payload bit start + k into value bit k. For example, start 4,
            // length 8 puts byte 0's high nibble into the low nibble and byte 1's low nibble above
            // it.
            v |= static_cast<uint64_t>(bit_at(data, b)) << k;
            ++b;
        }
    }
    *raw = v;
    return true;
}

// Runs the same exhaustive check once for each byte order.
class EveryPlace : public ::testing::TestWithParam<SignalByteOrder> {};

}  // namespace

// Every start bit of a 64-byte frame, every length from 1 to 64, signed and
// unsigned, against the bit-by-bit definition.
TEST_P(EveryPlace, RawValuesMatchTheBitByBitDefinition) {
    const SignalByteOrder order = GetParam();
    const bool motorola = order == SignalByteOrder::Motorola;
    // A fixed seed keeps the payloads, and any failing start or length, the same on every run.
    std::mt19937_64 random(7);
    std::vector<TestFrame> frames;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> data(64);
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
        frames.push_back({1, 0x100, 0, data});
    }
    // The all-ones frame makes every signed signal negative and reaches every signal's largest raw
    // value.
    frames.push_back({1, 0x100, 0, std::vector<uint8_t>(64, 0xFF)});
    // Each length and value type gets one message holding every place that fits, so there are 64 ×
    // 2 groupings per byte order.
    for (uint32_t length = 1; length <= 64; ++length) {
        for (SignalValueType type : {SignalValueType::Unsigned, SignalValueType::Signed}) {
            MessageSpec m = message("Every", 0x100, 64, {});
            std::vector<uint32_t> starts;
            // Bits 0 to 511 cover every bit of a 64-byte frame. Every frame is 64 bytes long, so
            // checking the fit against frames[0] holds for all rows.
            for (uint32_t start = 0; start < 512; ++start) {
                uint64_t ignored;
                if (!reference_raw(frames[0].data, start, length, motorola, &ignored)) continue;
                m.signals.push_back(signal("S", start, length, order, type));
                starts.push_back(start);
            }
            const SignalFrames grouped = group_or_fail({m}, frames);
            ASSERT_EQ(grouped.frames[0].size(), frames.size());
            for (std::size_t s = 0; s < starts.size(); ++s) {
                std::vector<uint64_t> values(frames.size());
                // Raw values with no missing buffer. A return of 0 is expected because every frame
                // is long enough for every signal placed here.
                ASSERT_EQ(signal_fill(grouped, 0, s, true, values.data(), nullptr), 0);
                for (std::size_t r = 0; r < frames.size(); ++r) {
                    uint64_t expected;
                    reference_raw(frames[r].data, starts[s], length, motorola, &expected);
                    // Signed raw values come back sign-extended to 64 bits. With length 4 and raw
                    // 0xA, bit 3 is set, so the expected value becomes 0xFFFFFFFFFFFFFFFA (-6).
                    // Length 64 needs no extension and is excluded, since shifting by 64 is
                    // undefined.
                    if (type == SignalValueType::Signed && length < 64 && (expected >> (length - 1)) & 1)
                        expected |= ~uint64_t{0} << length;
                    ASSERT_EQ(values[r], expected) << "start " << starts[s] << " length " << length << " row " << r
                                                   << (type == SignalValueType::Signed ? " signed" : " unsigned");
                }
            }
        }
    }
}

// Two instances of the suite, one per byte order. Each runs the same 128 groupings.
INSTANTIATE_TEST_SUITE_P(ByteOrders, EveryPlace, ::testing::Values(SignalByteOrder::Intel, SignalByteOrder::Motorola));

namespace {

// expected is compared with EXPECT_EQ. Each case's result is therefore chosen to be exact in
// double: small integers, quarters and values copied straight from the payload.
struct ConversionCase {
    const char* what;
    SignalSpec definition;
    std::vector<uint8_t> data;
    SignalColumnType type;
    double expected;
};

SignalSpec scaled(SignalSpec s, double scale, double offset) {
    s.scale = scale;
    s.offset = offset;
    return s;
}

// memcpy gives the float's bytes in host order, padded with zeros to 8 bytes. An Intel signal at
// bit 0 reads them back as the same float on a little-endian host.
std::vector<uint8_t> bytes_of_float(float f) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &f, sizeof f);
    return out;
}

std::vector<uint8_t> bytes_of_double(double d) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &d, sizeof d);
    return out;
}

}  // namespace

// Values worked through the cases. Signed scaled: 0xFFFE is -2, and -2 × 0.5 + 10 = 9. Offset
// only: 0x10 is 16, and 16 - 40 = -24; the column is Float64 even though the scale is 1. Float32
// scaled: -1.5 × 2 + 1 = -2. Motorola: 0x123 × 0.25 = 72.75. Unsigned 64 bits: all ones stays a
// UInt64 column; as a double it is the same rounded value as the literal.
TEST(SignalConversion, Table) {
    using O = SignalByteOrder;
    using T = SignalValueType;
    // 0xFE, 0xFF read as a 16-bit Intel value is 0xFFFE, which is -2 when signed.
    const std::vector<uint8_t> minus_two{0xFE, 0xFF, 0, 0, 0, 0, 0, 0};
    const ConversionCase cases[] = {
        {"unsigned, no scale: integers",
         signal("A", 0, 16),
         {0x34, 0x12, 0, 0, 0, 0, 0, 0},
         SignalColumnType::Int64,
         0x1234},
        {"signed, no scale", signal("A", 0, 16, O::Intel, T::Signed), minus_two, SignalColumnType::Int64, -2},
        {"signed, scaled", scaled(signal("A", 0, 16, O::Intel, T::Signed), 0.5, 10), minus_two,
         SignalColumnType::Float64, 9},
        {"unsigned, offset only",
         scaled(signal("A", 0, 8), 1, -40),
         {0x10, 0, 0, 0, 0, 0, 0, 0},
         SignalColumnType::Float64,
         -24},
        {"unsigned 64 bits", signal("A", 0, 64), std::vector<uint8_t>(8, 0xFF), SignalColumnType::UInt64,
         18446744073709551615.0},
        {"float32", signal("A", 0, 32, O::Intel, T::Float32), bytes_of_float(1.25f), SignalColumnType::Float64, 1.25},
        {"float32, scaled", scaled(signal("A", 0, 32, O::Intel, T::Float32), 2, 1), bytes_of_float(-1.5f),
         SignalColumnType::Float64, -2},
        {"float64", signal("A", 0, 64, O::Intel, T::Float64), bytes_of_double(-3.75e100), SignalColumnType::Float64,
         -3.75e100},
        {"Motorola, scaled",
         scaled(signal("A", 7, 12, O::Motorola), 0.25, 0),
         {0x12, 0x34, 0, 0, 0, 0, 0, 0},
         SignalColumnType::Float64,
         0x123 * 0.25},
    };
    // Each case is decoded alone: message M with identifier 1 and 8 bytes, and one frame on
    // channel 0 carrying the case's bytes.
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The column type is checked on its own, so a right value in the wrong column type still
        // fails.
        EXPECT_EQ(signal_column_type(c.definition, false), c.type);
        const SignalFrames grouped = group_or_fail({message("M", 1, 8, {c.definition})}, {{0, 1, 0, c.data}});
        const std::vector<double> values = column(grouped, 0, 0);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], c.expected);
    }
}

TEST(SignalConversion, RawColumnsKeepTheIntegers) {
    // Raw output ignores the scale 0.5 and offset 10. The column stays Int64 and reads -2, where
    // the converted column would read 9.
    const SignalSpec s = scaled(signal("A", 0, 16, SignalByteOrder::Intel, SignalValueType::Signed), 0.5, 10);
    EXPECT_EQ(signal_column_type(s, true), SignalColumnType::Int64);
    const SignalFrames grouped = group_or_fail({message("M", 1, 2, {s})}, {{0, 1, 0, {0xFE, 0xFF}}});
    EXPECT_EQ(column(grouped, 0, 0, true), std::vector<double>{-2});
}

// A frame shorter than a signal needs gives no value for that signal (never
// the bytes of the next row), the signals that fit keep theirs, and the
// count is logged once for the message.
TEST(SignalFrames, ShortFramesGiveMissingValuesAndOneLogLine) {
    // Collects the log lines written while it is alive, so the single warning can be counted
    // below.
    testsupport::LogCapture log;
    const MessageSpec m = message("Engine", 0x10, 8, {signal("Low", 0, 8), signal("High", 48, 16)});
    // Row 0 fills both signals. Row 1 has 2 bytes, enough for Low but not for High's bytes 6 and
    // 7. Row 2 has no bytes. Row 3 is full. Rows 1 and 2 are the two short rows.
    const SignalFrames grouped = group_or_fail({m}, {{0, 0x10, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
                                                     {0, 0x10, 0, {9, 9}},
                                                     {0, 0x10, 0, {}},
                                                     {0, 0x10, 0, {3, 0, 0, 0, 0, 0, 1, 1}}});
    EXPECT_EQ(grouped.frames[0].short_rows, 2u);
    const std::vector<double> low = column(grouped, 0, 0), high = column(grouped, 0, 1);
    EXPECT_EQ(low[0], 1);
    EXPECT_EQ(low[1], 9);
    EXPECT_TRUE(std::isnan(low[2]));
    EXPECT_EQ(low[3], 3);
    // High takes bytes 6 and 7 as a little-endian pair: 7 and 8 give 0x0807, and 1 and 1 in row 3
    // give 0x0101.
    EXPECT_EQ(high[0], 0x0807);
    EXPECT_TRUE(std::isnan(high[1]));
    EXPECT_TRUE(std::isnan(high[2]));
    EXPECT_EQ(high[3], 0x0101);
    // Two short frames, and High missing twice, still produce one line, which names the message
    // and both counts.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, static_cast<int32_t>(LogLevel::Warning));
    EXPECT_NE(log.lines[0].text.find("Message Engine: 2 of 4 frames were too short"), std::string::npos)
        << log.lines[0].text;
}

TEST(SignalFrames, LongerFramesDecodeTheirFirstBytes) {
    // The message is 2 bytes and the frame 12. Only bytes 0 and 1 (1 and 2) are read, giving
    // 0x0201; the extra bytes make no error.
    const SignalFrames grouped =
        group_or_fail({message("M", 1, 2, {signal("A", 0, 16)})}, {{0, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}});
    EXPECT_EQ(column(grouped, 0, 0), std::vector<double>{0x0201});
}

// Which frames reach which message: identifier and its kind, bus channel,
// remote and error frames.
TEST(SignalFrames, FramesReachTheirMessage) {
    MessageSpec standard = message("Standard", 0x123, 1, {signal("V", 0, 8)});
    MessageSpec extended = message("Extended", 0x123, 1, {signal("V", 0, 8)});
    // Same identifier as Standard, but extended, so only frames flagged Extended reach it.
    extended.extended = true;
    MessageSpec on_two = message("OnTwo", 0x200, 1, {signal("V", 0, 8)});
    // Bound to channel 2. Its frame on channel 2 goes here and not to Everywhere, while Everywhere
    // takes 0x200 on channels 1 and 3.
    on_two.bus_channel = 2;
    MessageSpec everywhere = message("Everywhere", 0x200, 1, {signal("V", 0, 8)});
    const SignalFrames grouped = group_or_fail({standard, extended, on_two, everywhere},
                                               {
                                                   {1, 0x123, 0, {1}},
                                                   {1, 0x123, FrameViewFlag::Extended, {2}},
                                                   {2, 0x200, 0, {3}},
                                                   {1, 0x200, 0, {4}},
                                                   {3, 0x200, 0, {5}},
                                                   {1, 0x123, FrameViewFlag::NoData, {}},
                                                   {1, 0x124, 0, {6}},
                                                   {1, 0xFFFFF123, 0, {7}},  // a standard frame: only its 11 bits count
                                               });
    // Standard takes its own frame and the 0xFFFFF123 frame once that is cut to 11 bits. It does
    // not take the extended 0x123 frame or the NoData frame.
    EXPECT_EQ(column(grouped, 0, 0), (std::vector<double>{1, 7}));
    EXPECT_EQ(column(grouped, 1, 0), std::vector<double>{2});
    EXPECT_EQ(column(grouped, 2, 0), std::vector<double>{3});
    EXPECT_EQ(column(grouped, 3, 0), (std::vector<double>{4, 5}));
    ASSERT_EQ(grouped.frames[3].size(), 2u);
    EXPECT_EQ(grouped.frames[3].rows[0].channel, 1u);
    EXPECT_EQ(grouped.frames[3].rows[1].channel, 3u);
    // Only the 0x124 frame counts as unmatched. The NoData frame counts in no_data even though its
    // identifier would match.
    EXPECT_EQ(grouped.unmatched, 1u);
    EXPECT_EQ(grouped.no_data, 1u);
}

// Rows are sized by the share each message has of the first frames: a
// message that only starts later, one whose share grows, a short frame and
// frames no message takes must all keep their own bytes, whatever was
// reserved.
TEST(SignalFrames, RowsOutgrowWhatTheFirstFramesSuggest) {
    // Late is 3 bytes with a 24-bit signal. Early is 8 bytes with a 32-bit signal, so it also
    // reads the 0xEE in byte 3.
    const std::vector<MessageSpec> messages = {message("Late", 0x10, 3, {signal("V", 0, 24)}),
                                               message("Early", 0x20, 8, {signal("V", 0, 32)})};
    std::vector<TestFrame> frames;
    std::vector<std::vector<uint32_t>> expected(2);
    for (uint32_t i = 0; i < 20000; ++i) {
        // The first 5000 frames all go to Early, so Late has no share at first. After that, i % 3
        // spreads the frames evenly. The 15000 frames from 5000 on give 5000 with remainder 2, all
        // unmatched.
        const uint32_t which = i < 5000 ? 1 : i % 3;  // 2: a frame no message takes
        // Bytes 0 to 2 hold i's low 24 bits and byte 3 holds 0xEE, so every row's value shows
        // which frame it came from.
        const std::vector<uint8_t> bytes = {
            static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16), 0xEE, 0, 0, 0, 0};
        // 7776 % 3 is 0, so frame 7776 goes to Late but carries only 2 bytes: Late's one short
        // row.
        const std::size_t length = i == 7776 ? 2 : which == 0 ? 3 : 8;
        frames.push_back({1,
                          which == 0   ? 0x10u
                          : which == 1 ? 0x20u
                                       : 0x30u,
                          0, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)),
                          i * 0.001});
        if (which < 2) expected[which].push_back(i);
    }
    const SignalFrames grouped = group_or_fail(messages, frames);
    EXPECT_EQ(grouped.unmatched, 5000u);
    for (std::size_t m = 0; m < 2; ++m) {
        SCOPED_TRACE(messages[m].name);
        ASSERT_EQ(grouped.frames[m].size(), expected[m].size());
        const std::vector<double> values = column(grouped, m, 0);
        for (std::size_t r = 0; r < expected[m].size(); ++r) {
            const uint32_t i = expected[m][r];
            // Both sides compute i × 0.001 the same way, so exact equality holds and also checks
            // that rows keep frame order.
            ASSERT_EQ(grouped.frames[m].rows[r].time, i * 0.001);
            if (i == 7776) {
                EXPECT_TRUE(std::isnan(values[r])) << r;
                // Rows are stored with the message length as stride, 3 for Late. The byte the
                // short frame lacks must read 0 rather than a byte from a neighbouring frame.
                EXPECT_EQ(grouped.frames[m].bytes[r * 3 + 2], 0) << "a byte the frame did not carry";
                continue;
            }
            // Late's 24 bits are just i & 0xFFFFFF. Early's 32 bits add 0xEE in the top byte.
            EXPECT_EQ(values[r], m == 0 ? i & 0xFFFFFF : 0xEE000000u | (i & 0xFFFFFF)) << r;
        }
    }
    EXPECT_EQ(grouped.frames[0].short_rows, 1u);
}

// Extended identifiers are remembered in a table of the keys met last:
// more keys than it holds, on two channels, each met again after the table
// has forgotten it, still reach their own message or none.
TEST(SignalFrames, ManyExtendedIdentifiersReachTheirMessage) {
    std::vector<MessageSpec> messages;
    // Identifiers step by 7 from 0x10000 to below 0x10000 + 6000, giving 858 messages. Since 7 is
    // odd, consecutive messages alternate between channels 1 and 2.
    for (uint32_t id = 0x10000; id < 0x10000 + 6000; id += 7) {
        MessageSpec m = message("M", id, 1, {signal("V", 0, 8)});
        m.extended = true;
        m.bus_channel = id % 2 ? 2 : 1;  // the frames on the other channel are no one's
        messages.push_back(m);
    }
    std::vector<TestFrame> frames;
    // 3 passes × 6000 identifiers × 2 channels give 36000 frames. Each message takes one channel
    // per pass, so it gets exactly 3 rows.
    for (int pass = 0; pass < 3; ++pass)
        for (uint32_t id = 0x10000; id < 0x10000 + 6000; ++id)
            for (uint8_t channel = 1; channel <= 2; ++channel)
                // The time stamp names the frame: its index among them.
                frames.push_back({channel,
                                  id,
                                  FrameViewFlag::Extended,
                                  {static_cast<uint8_t>(pass)},
                                  static_cast<double>(frames.size())});
    const SignalFrames grouped = group_or_fail(messages, frames);
    for (std::size_t m = 0; m < messages.size(); ++m) {
        ASSERT_EQ(grouped.frames[m].size(), 3u) << m;
        for (std::size_t r = 0; r < 3; ++r) {
            const FrameRow& row = grouped.frames[m].rows[r];
            EXPECT_EQ(row.channel, messages[m].bus_channel) << m;
            // The time stamp is the frame's index, so this recovers the frame a row came from and
            // checks it had the message's identifier.
            EXPECT_EQ(frames[static_cast<std::size_t>(row.time)].id, messages[m].identifier) << m;
            EXPECT_EQ(grouped.frames[m].bytes[r], r) << m;
        }
    }
    // 36000 - 3 × 858 = 33426 frames match no message: the identifiers no message has, and the
    // known ones on the other channel.
    EXPECT_EQ(grouped.unmatched, frames.size() - 3 * messages.size());
}

namespace {

// multiplexer is the index of the selecting signal in the same message. values are the raw values
// of that signal that select this one.
SignalSpec muxed(SignalSpec s, int32_t multiplexer, std::vector<uint64_t> values) {
    s.multiplexer = multiplexer;
    s.multiplexer_values = std::move(values);
    return s;
}

// Each signal's column of the one message m against its expected values
// (NaN: missing).
void expect_columns(const SignalFrames& grouped, const MessageSpec& m,
                    const std::vector<std::vector<double>>& expected) {
    // Always reads message 0. m supplies only the signal names for failure messages.
    for (std::size_t s = 0; s < expected.size(); ++s) {
        const std::vector<double> got = column(grouped, 0, s);
        ASSERT_EQ(got.size(), expected[s].size());
        for (std::size_t r = 0; r < got.size(); ++r) {
            if (std::isnan(expected[s][r])) EXPECT_TRUE(std::isnan(got[r])) << m.signals[s].name << " row " << r;
            else EXPECT_EQ(got[r], expected[s][r]) << m.signals[s].name << " row " << r;
        }
    }
}

}  // namespace

// Simple multiplexing (Mux selects A or B) and extended (Sub, itself shown
// for Mux 2, selects C): a signal has a value only where its whole chain of
// multiplexers selects it.
TEST(SignalMultiplexing, ValuesOnlyWhereTheChainSelectsThem) {
    // Sub is itself multiplexed (shown for Mux 2), and C hangs off Sub. C therefore needs Mux = 2
    // and Sub in {7, 8}.
    const MessageSpec m = message("Mux", 5, 4,
                                  {
                                      signal("Mux", 0, 8),                   // 0
                                      muxed(signal("A", 8, 8), 0, {0}),      // 1
                                      muxed(signal("B", 8, 8), 0, {1, 3}),   // 2
                                      muxed(signal("Sub", 16, 8), 0, {2}),   // 3
                                      muxed(signal("C", 24, 8), 3, {7, 8}),  // 4
                                      signal("Plain", 24, 8),                // 5
                                  });
    // Worked rows. Row 3 has Mux 2 and Sub 9, so C is missing. Row 4 has Mux 3, which selects B =
    // 14; byte 2 holds 8, but Sub is not selected, so C is missing. Row 5 has Mux 4, which selects
    // none of A, B or Sub. Row 6 has Sub 8 but no byte 3, so C and Plain are both missing.
    const SignalFrames grouped = group_or_fail({m}, {
                                                        {0, 5, 0, {0, 10, 7, 1}},
                                                        {0, 5, 0, {1, 11, 7, 2}},
                                                        {0, 5, 0, {2, 12, 7, 3}},
                                                        {0, 5, 0, {2, 13, 9, 4}},
                                                        {0, 5, 0, {3, 14, 8, 5}},
                                                        {0, 5, 0, {4, 15, 8, 6}},
                                                        {0, 5, 0, {2, 16, 8}},  // C does not fit
                                                    });
    const double x = NAN;
    const std::vector<std::vector<double>> expected = {
        {0, 1, 2, 2, 3, 4, 2}, {10, x, x, x, x, x, x}, {x, 11, x, x, 14, x, x},
        {x, x, 7, 9, x, x, 8}, {x, x, 3, x, x, x, x},  {1, 2, 3, 4, 5, 6, x},
    };
    expect_columns(grouped, m, expected);
}

// A frame too short for the multiplexer selects nothing, though it carries
// the bytes of the signals it would select (the bytes it lacks read as
// zeros, and zero would select them).
TEST(SignalMultiplexing, FramesShortOfTheMultiplexerSelectNothing) {
    // The multiplexer sits in the last byte. A frame cut short loses the selector while keeping
    // the bytes of the signals it selects.
    const MessageSpec m = message("Late", 6, 4,
                                  {
                                      signal("Mux", 24, 8),                  // 0
                                      muxed(signal("A", 0, 8), 0, {0}),      // 1
                                      muxed(signal("Sub", 8, 8), 0, {0}),    // 2
                                      muxed(signal("C", 16, 8), 2, {0, 4}),  // 3
                                  });
    // Row 0 has Mux 0, giving A = 1 and Sub = 2, and 2 does not select C. Row 1 has 3 bytes and no
    // Mux, so A, Sub and C are all missing. Row 2 has Mux 0 and Sub 0, so C = 8. Row 3 has Mux 1,
    // which selects nothing.
    const SignalFrames grouped = group_or_fail({m}, {
                                                        {0, 6, 0, {1, 2, 3, 0}},
                                                        {0, 6, 0, {5, 0, 6}},
                                                        {0, 6, 0, {7, 0, 8, 0}},
                                                        {0, 6, 0, {9, 4, 10, 1}},
                                                    });
    const double x = NAN;
    const std::vector<std::vector<double>> expected = {{0, x, 0, 1}, {1, x, 7, x}, {2, x, 0, x}, {x, x, 8, x}};
    expect_columns(grouped, m, expected);
}

// J1939: a message is its parameter group number; frames of any priority
// and source address match, a PDU1 group whatever its destination.
TEST(SignalJ1939, FramesMatchByGroupNumber) {
    // EEC1's group keeps its PS byte (PF 0xF0). TSC1's PF 0x00 makes PS a destination, so any
    // destination matches.
    MessageSpec eec1 = message("EEC1", 0x0CF00400, 8, {signal("Speed", 24, 16)});  // PDU2
    eec1.j1939 = true;
    eec1.extended = true;
    MessageSpec tsc1 = message("TSC1", 0x0C000000, 8, {signal("Request", 8, 16)});  // PDU1, destination in PS
    tsc1.j1939 = true;
    tsc1.extended = true;
    const std::vector<uint8_t> data{0, 0x10, 0x20, 0x30, 0x40, 0, 0, 0};
    // Frames 1 and 2 differ from EEC1 only in priority and source. Frames 3 and 4 are TSC1 with
    // destinations 0x00 and 0x2A. The standard frame and the 0x0CF10400 group are the 2 unmatched
    // frames.
    const SignalFrames grouped =
        group_or_fail({eec1, tsc1}, {
                                        {0, 0x0CF00400, FrameViewFlag::Extended, data},
                                        {0, 0x18F00417, FrameViewFlag::Extended, data},
                                        {0, 0x0C000003, FrameViewFlag::Extended, data},
                                        {0, 0x0C002A0B, FrameViewFlag::Extended, data},
                                        {0, 0x0CF00400, 0, data},  // a standard frame is no J1939 frame
                                        {0, 0x0CF10400, FrameViewFlag::Extended, data},
                                    });
    // Each row keeps the frame's full identifier, not the group number it matched by.
    EXPECT_EQ(grouped.frames[0].identifiers, (std::vector<uint32_t>{0x0CF00400, 0x18F00417}));
    EXPECT_EQ(grouped.frames[1].identifiers, (std::vector<uint32_t>{0x0C000003, 0x0C002A0B}));
    // Speed is bytes 3 and 4 (0x30, 0x40) read little-endian, giving 0x4030. It is the same for
    // both EEC1 frames.
    EXPECT_EQ(column(grouped, 0, 0), (std::vector<double>{0x4030, 0x4030}));
    EXPECT_EQ(grouped.unmatched, 2u);
}

TEST(SignalJ1939, GroupNumbers) {
    // The expected values drop priority and source address. They keep PS when PF is 0xF0 or more,
    // and clear it below that (0x18EA0017 gives 0xEA00). They keep the data-page bits, as
    // 0x19FEF100 giving 0x1FEF1 and 0x1BEA0000 giving 0x3EA00 show.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x0CF00400, 0xF004}, {0x18FEF100, 0xFEF1}, {0x1CFEF1FF, 0xFEF1},  {0x0C000003, 0x0000},
        {0x18EAFF00, 0xEA00}, {0x18EA0017, 0xEA00}, {0x19FEF100, 0x1FEF1}, {0x1BEA0000, 0x3EA00},
    };
    for (const auto& [id, pgn] : cases) EXPECT_EQ(signal_j1939_pgn(id), pgn) << std::hex << id;
}

TEST(SignalJ1939, ErrorAndNotAvailableAreMissing) {
    // The largest valid raw value per length. 1 or 2 bits give 1. 4 bits give 0xD. Longer lengths
    // give 0xFD followed by all-ones bytes. With j1939_limits, anything larger is missing.
    const std::pair<uint32_t, uint64_t> largest[] = {
        {1, 1}, {2, 1}, {4, 0xD}, {8, 0xFD}, {12, 0xFDF}, {16, 0xFDFF}, {32, 0xFDFFFFFF}, {64, 0xFDFFFFFFFFFFFFFF},
    };
    for (const auto& [length, value] : largest) EXPECT_EQ(signal_j1939_largest_value(length), value) << length;

    SignalSpec speed = signal("Speed", 0, 16);
    speed.j1939_limits = true;
    SignalSpec state = signal("State", 16, 2);
    state.j1939_limits = true;
    SignalSpec unlimited = signal("Unlimited", 0, 16);
    // Speed and Unlimited read the same 16 bits; only Speed has the limits. State is the low 2
    // bits of byte 2.
    MessageSpec m = message("M", 0x18FEF100, 3, {speed, state, unlimited});
    m.j1939 = true;
    m.extended = true;
    const SignalFrames grouped = group_or_fail({m}, {
                                                        {0, 0x18FEF100, FrameViewFlag::Extended, {0xFF, 0xFD, 1}},
                                                        {0, 0x18FEF100, FrameViewFlag::Extended, {0x00, 0xFE, 2}},
                                                        {0, 0x18FEF100, FrameViewFlag::Extended, {0xFF, 0xFF, 3}},
                                                    });
    const std::vector<double> v = column(grouped, 0, 0), st = column(grouped, 0, 1), raw = column(grouped, 0, 2);
    // 0xFDFF is exactly the 16-bit limit and stays. 0xFE00 and 0xFFFF lie above it and become
    // missing.
    EXPECT_EQ(v[0], 0xFDFF);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_TRUE(std::isnan(v[2]));
    // Byte 2 holds 1, 2 and 3. Only 1 is within the 2-bit limit of 1.
    EXPECT_EQ(st[0], 1);
    EXPECT_TRUE(std::isnan(st[1]));
    EXPECT_TRUE(std::isnan(st[2]));
    // Without j1939_limits, the same bits keep every value, though the message is a J1939 one.
    EXPECT_EQ(raw, (std::vector<double>{0xFDFF, 0xFE00, 0xFFFF}));
}

namespace {

// An 8-byte extended J1939 message with no signals, for the database checks.
MessageSpec j1939(const char* name, uint32_t id) {
    MessageSpec m = message(name, id, 8, {});
    m.j1939 = true;
    m.extended = true;
    return m;
}

// error is a fragment that must appear in the refusal text, not the whole text.
struct BadDatabase {
    const char* what;
    std::vector<MessageSpec> messages;
    const char* error;
};

}  // namespace

TEST(SignalDatabase, BadDescriptionsAreRefusedWithTheirNames) {
    MessageSpec extended_twin = message("Twin", 0x100, 8, {});
    extended_twin.extended = true;
    MessageSpec on_bus = message("OnBus", 0x100, 8, {});
    on_bus.bus_channel = 1;
    MessageSpec standard_j1939 = message("J", 0x100, 8, {});
    standard_j1939.j1939 = true;
    // The identifier 0x800 is 2048, one past the 11 bits of a standard message. The message of 16
    // bytes has room for 65 bits, so only the length limit refuses it. In the cycle case, A is
    // selected by B (index 1) and B by A (index 0). The J1939 pair differ in priority and source
    // but share group 0xF004.
    const BadDatabase cases[] = {
        {"beyond the message",
         {message("M", 1, 2, {signal("S", 12, 8)})},
         "signal S of message M does not fit the message's 2 bytes"},
        {"Motorola beyond",
         {message("M", 1, 2, {signal("S", 8, 16, SignalByteOrder::Motorola)})},
         "signal S of message M does not fit"},
        {"start past the end", {message("M", 1, 2, {signal("S", 4000000000u, 1)})}, "does not fit"},
        {"no bits", {message("M", 1, 2, {signal("S", 0, 0)})}, "signal S of message M is 0 bits long"},
        {"too many bits", {message("M", 1, 16, {signal("S", 0, 65)})}, "is 65 bits long"},
        {"a float of 16 bits",
         {message("M", 1, 8, {signal("S", 0, 16, SignalByteOrder::Intel, SignalValueType::Float32)})},
         "is a float of 16 bits"},
        {"no such multiplexer",
         {message("M", 1, 8, {muxed(signal("S", 0, 8), 3, {1})})},
         "names a multiplexer the message does not have"},
        {"multiplexer cycle",
         {message("M", 1, 8, {muxed(signal("A", 0, 8), 1, {1}), muxed(signal("B", 8, 8), 0, {1})})},
         "returns to itself"},
        {"float multiplexer",
         {message("M", 1, 8,
                  {signal("F", 0, 32, SignalByteOrder::Intel, SignalValueType::Float32),
                   muxed(signal("B", 32, 8), 0, {1})})},
         "multiplexed by the float signal F"},
        {"message too long", {message("M", 1, 65, {})}, "message M is 65 bytes long"},
        {"identifier too large", {message("M", 0x800, 8, {})}, "message M has identifier 2048"},
        {"one id twice",
         {message("A", 0x100, 8, {}), message("B", 0x100, 8, {})},
         "messages A and B have one identifier on one bus"},
        {"one group twice",
         {j1939("A", 0x0CF00400), j1939("B", 0x18F00417)},
         "messages A and B have one identifier on one bus"},
        {"J1939, standard", {standard_j1939}, "message J is a J1939 message with a standard identifier"},
    };
    for (const BadDatabase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The check itself must refuse the database and name the offending message and signal in
        // its text.
        EXPECT_FALSE(signal_database_check(c.messages, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Grouping refuses it too, before reading a frame.
        Frames frames({{0, 1, 0, {1, 2}}});
        SignalFrames out;
        // Starts as true, so the check sees grouping write false on a refusal that is not a memory
        // failure.
        bool oom = true;
        EXPECT_FALSE(signal_frames_group(c.messages, frames.view(), &out, &error, &oom));
        EXPECT_FALSE(oom);
    }
    // One identifier as standard and as extended, or on a bus of its own and
    // on every bus, are different keys.
    std::string error;
    // Three messages with identifier 0x100 (standard on every bus, extended, and standard on bus
    // 1) are all accepted together.
    EXPECT_TRUE(signal_database_check({message("A", 0x100, 8, {}), extended_twin, on_bus}, &error)) << error;
}

TEST(SignalFill, IndicesOutOfRangeAreRefused) {
    const SignalFrames grouped = group_or_fail({message("M", 1, 1, {signal("S", 0, 8)})}, {{0, 1, 0, {1}}});
    uint64_t value;
    // A message index or a signal index past the end returns -1.
    EXPECT_EQ(signal_fill(grouped, 1, 0, false, &value, nullptr), -1);
    EXPECT_EQ(signal_fill(grouped, 0, 1, false, &value, nullptr), -1);
    // With valid indices and one present row, the call returns 0 and writes the byte's value 1.
    EXPECT_EQ(signal_fill(grouped, 0, 0, false, &value, nullptr), 0);
    EXPECT_EQ(value, 1u);
}

// Columns fill on a second thread only when there is enough to fill: the
// items run once each, in order on each thread, the second thread taking
// the items before the point where the weight halves (at least one).
TEST(SignalRunSplit, ItemsSplitWhereTheWeightHalves) {
    // The weight below which work stays on the calling thread. The cases are sized in multiples of
    // it.
    constexpr uint64_t k = kSignalCellsForTwoThreads;
    struct Case {
        const char* what;
        std::vector<uint64_t> weights;
        std::size_t second;  // items on the second thread when the machine has two cores
    };
    // "Too little to share" sums to less than k. "Two halves" totals 2k, and the half is reached
    // after item 0. "Eight quarters" totals 2k, and half is reached after four items. One item
    // never splits, whatever its weight.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"one item, however heavy", {4 * k}, 0},
        {"too little to share", {1, 2, k / 4}, 0},
        {"two halves", {k, k}, 1},
        {"a heavy first item alone", {10 * k, 1, 1}, 1},
        {"light items before a heavy last one", {1, 1, 10 * k}, 2},
        {"eight quarters", std::vector<uint64_t>(8, k / 4), 4},
    };
    // On a single core every item is expected on the calling thread, so second becomes 0 below.
    const bool two_cores = std::thread::hardware_concurrency() > 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh lock per case, because the callback may run on two threads at once while
        // appending to runs.
        std::mutex lock;
        std::vector<std::pair<std::size_t, bool>> runs;  // item, on the calling thread
        const std::thread::id caller = std::this_thread::get_id();
        signal_run_split(c.weights, [&](std::size_t item) {
            std::lock_guard<std::mutex> held(lock);
            runs.emplace_back(item, std::this_thread::get_id() == caller);
        });
        // One run per item. Together with the exact per-thread lists below, this means each item
        // ran once.
        ASSERT_EQ(runs.size(), c.weights.size());
        const std::size_t second = two_cores ? c.second : 0;
        std::vector<std::size_t> on_caller, on_second;
        // Splits the runs by thread while keeping each thread's own order.
        for (const auto& [item, here] : runs) (here ? on_caller : on_second).push_back(item);
        std::vector<std::size_t> expected_second(second), expected_caller(c.weights.size() - second);
        // The second thread must run items 0 to second - 1 in order. The caller must run the rest
        // in order.
        for (std::size_t i = 0; i < second; ++i) expected_second[i] = i;
        for (std::size_t i = second; i < c.weights.size(); ++i) expected_caller[i - second] = i;
        EXPECT_EQ(on_second, expected_second);
        EXPECT_EQ(on_caller, expected_caller);
    }
}

// Value tables: codes of the names for raw values, compared as the raw
// column's integers (signed ones below zero, unsigned 64-bit ones above
// int64), -1 for a missing row and for a value the table lacks.
TEST(SignalChoices, CodesOfTheTablesNames) {
    using T = SignalValueType;
    struct Case {
        const char* what;
        SignalSpec definition;
        std::vector<SignalChoice> table;
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<int32_t> codes;
        uint64_t unknown;
    };
    const std::vector<uint8_t> all_ones(8, 0xFF);
    // Table entries pair a raw value with a code. In case 1, raw 2 is not in the table, giving one
    // unknown, and the empty payload gives one missing row. In case 2, 0xFF is -1 and 0x80 is -128
    // as signed bytes, and 4 is unknown. In case 3, the all-ones 64 bits match key -1. In case 4,
    // raw 10 gives code 4 whatever its scaled value (8).
    const Case cases[] = {
        {"unsigned, one value unknown",
         signal("G", 0, 4),
         {{3, 2}, {0, 0}, {1, 1}},
         {{0}, {1}, {3}, {2}, {}},
         {0, 1, 2, -1, -1},
         1},
        {"signed keys below zero",
         signal("T", 0, 8, SignalByteOrder::Intel, T::Signed),
         {{-1, 0}, {-128, 1}, {5, 2}},
         {{0xFF}, {0x80}, {5}, {4}},
         {0, 1, 2, -1},
         1},
        {"unsigned 64 bits above int64",
         signal("U", 0, 64),
         {{-1, 7}, {1, 8}},
         {all_ones, {1, 0, 0, 0, 0, 0, 0, 0}},
         {7, 8},
         0},
        {"scale and offset do not matter", scaled(signal("S", 0, 8), 0.5, 3), {{10, 4}}, {{10}, {11}}, {4, -1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TestFrame> frames;
        for (const auto& p : c.payloads) frames.push_back({0, 1, 0, p});
        const SignalFrames grouped =
            group_or_fail({message("M", 1, c.payloads[0].size() > 1 ? 8 : 1, {c.definition})}, frames);
        // Prefilled with 99 so every entry must be written, with -1 for both missing and unknown
        // rows.
        std::vector<int32_t> codes(frames.size(), 99);
        uint64_t unknown = 99;
        const int64_t absent = signal_fill_codes(grouped, 0, 0, c.table, codes.data(), &unknown);
        // The return value counts missing rows only: the -1 codes minus the unknown ones. Case 1
        // gives 2 - 1 = 1.
        EXPECT_EQ(absent, std::count(c.codes.begin(), c.codes.end(), -1) - static_cast<int64_t>(c.unknown));
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(unknown, c.unknown);
    }
    const SignalFrames floats = group_or_fail(
        {message("F", 1, 4, {signal("F", 0, 32, SignalByteOrder::Intel, T::Float32)})}, {{0, 1, 0, {0, 0, 0, 0}}});
    int32_t code;
    uint64_t unknown;
    // A float signal has no raw integers to look up, so it is refused with -1. So is message index
    // 1, which does not exist.
    EXPECT_EQ(signal_fill_codes(floats, 0, 0, {{0, 0}}, &code, &unknown), -1);
    EXPECT_EQ(signal_fill_codes(floats, 1, 0, {}, &code, &unknown), -1);
}

// A message's Arrow table: the time, channel and address columns, signals
// as their column types with nulls where a value is missing, a value table
// as a dictionary, the unit as field metadata.
TEST(SignalTable, ColumnsOfOneMessage) {
    // Speed is bytes 3 and 4 with scale 0.125. Torque is byte 1 with J1939 limits. State is the
    // low 2 bits of byte 0. Short is byte 7, so it needs all 8 bytes.
    MessageSpec m =
        message("EEC1", 0x0CF00400, 8,
                {signal("Speed", 24, 16), signal("Torque", 8, 8), signal("State", 0, 2), signal("Short", 56, 8)});
    m.extended = m.j1939 = true;
    m.signals[0].scale = 0.125;
    m.signals[1].j1939_limits = true;
    // Full frame: State is 1, so "On". Torque is 0xFF, above the limit 0xFD. Speed is 0x1F40 ×
    // 0.125 = 1000. Short is 9.
    const std::vector<uint8_t> full = {1, 0xFF, 0, 0x40, 0x1F, 0, 0, 9};
    // Second frame: State is 2, which is not in the table. Torque is 0x7D. Speed is 0x0100 × 0.125
    // = 32.
    const std::vector<uint8_t> second = {2, 0x7D, 0, 0x00, 0x01, 0, 0};  // seven bytes: no Short
    // Both identifiers carry group 0xF004 from source addresses 0x01 and 0x17. The second frame
    // has a NaN time.
    const SignalFrames grouped = group_or_fail({m}, {{3, 0x0CF00401, 1, full, 0.5}, {4, 0x18F00417, 1, second, NAN}});
    std::vector<SignalOutput> outputs(4);
    outputs[0].unit = "rpm";
    outputs[2].names = {"Off", "On"};
    outputs[2].choices = {{0, 0}, {1, 1}};  // 2 is not in the table
    std::vector<uint64_t> unknown;
    // With this argument, a frame time of 0.5 becomes 1'500'000 in the TimeStamp column. unknown
    // receives one count per signal.
    const auto table = signal_message_table(grouped, 0, outputs, 1'000'000'000, &unknown);
    ASSERT_TRUE(table);
    std::vector<std::string> names;
    // Three fixed columns come first, then one per signal in the message's order.
    for (const ColumnSpec& c : table->columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TimeStamp", "BusChannel", "SourceAddress", "Speed", "Torque", "State",
                                               "Short"}));
    EXPECT_EQ(table->columns[3].metadata, (std::vector<std::pair<std::string, std::string>>{{"unit", "rpm"}}));
    EXPECT_TRUE(table->columns[4].metadata.empty());
    EXPECT_EQ(table->columns[5].type, ColumnType::Dictionary);
    EXPECT_EQ(table->columns[5].dictionary, outputs[2].names);
    // Only State has a value its table lacks (2 in the second row).
    EXPECT_EQ(unknown, (std::vector<uint64_t>{0, 0, 1, 0}));
    ASSERT_EQ(table->batches.size(), 1u);
    const ColumnarBatch& b = *table->batches[0];
    ASSERT_EQ(b.rows, 2);
    // A column without a validity buffer has every row present.
    auto present = [&](std::size_t c, int64_t r) {
        return !b.columns[c].validity || get_bit(b.columns[c].validity.get(), r);
    };
    const auto& col = b.columns;
    EXPECT_EQ(col[0].values_as<int64_t>()[0], 1'500'000);
    EXPECT_TRUE(present(0, 0));
    EXPECT_FALSE(present(0, 1));  // a NaN time
    EXPECT_EQ(col[1].values_as<uint8_t>()[1], 4);
    // The source address is the identifier's low byte: 0x01 and 0x17.
    EXPECT_EQ(col[2].values_as<uint8_t>()[0], 0x01);
    EXPECT_EQ(col[2].values_as<uint8_t>()[1], 0x17);
    EXPECT_EQ(col[3].type, ColumnType::Float64);
    EXPECT_EQ(col[3].values_as<double>()[0], 0x1F40 * 0.125);
    // Both Speed rows are present, so its column carries no validity buffer at all.
    EXPECT_EQ(col[3].validity, nullptr);
    EXPECT_EQ(col[4].type, ColumnType::Int64);
    EXPECT_FALSE(present(4, 0));  // 0xFF: J1939 "not available"
    EXPECT_EQ(col[4].values_as<int64_t>()[1], 0x7D);
    // Only row 0's 0xFF is null, and the null count says so.
    EXPECT_EQ(col[4].null_count, 1);
    EXPECT_EQ(col[5].values_as<int32_t>()[0], 1);
    EXPECT_FALSE(present(5, 1));
    EXPECT_TRUE(present(6, 0));
    EXPECT_FALSE(present(6, 1));  // the frame is too short for it

    // A message without J1939 has no address columns; a PDU1 group has both.
    MessageSpec pdu1 = message("Request", 0x18EA0000, 3, {signal("PGN", 0, 24)});
    pdu1.extended = pdu1.j1939 = true;
    EXPECT_TRUE(signal_j1939_pdu1(pdu1));
    // 0x18EA2117 is group 0xEA00 with destination 0x21 and source 0x17. The destination appears in
    // column 3, after TimeStamp, BusChannel and SourceAddress.
    const SignalFrames requests = group_or_fail({pdu1}, {{0, 0x18EA2117, 1, {1, 2, 3}, 1.0}});
    const auto with_both = signal_message_table(requests, 0, std::vector<SignalOutput>(1), 0, &unknown);
    ASSERT_TRUE(with_both);
    EXPECT_EQ(with_both->columns[3].name, "DestinationAddress");
    EXPECT_EQ(with_both->batches[0]->columns[3].values_as<uint8_t>()[0], 0x21);
    // Refused when the outputs do not give one entry per signal, and when the message index is
    // past the end.
    EXPECT_FALSE(signal_message_table(requests, 0, {}, 0, &unknown));  // one output per signal
    EXPECT_FALSE(signal_message_table(requests, 1, std::vector<SignalOutput>(1), 0, &unknown));
}

// Frames read straight from a file's records: each message's rows in the
// order of the table of data frames (every data group stably sorted by time
// with NaN last, the groups merged by time, the earlier group first), error
// frames and channels not asked for passed over.
TEST(SignalFrames, FileRecordsGroupInTheTablesOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using mdftest::TestFrame;
    // The frames of three data groups, the second written unsorted. Each row's first byte marks
    // it, so order mistakes show in the byte check.
    const std::vector<std::vector<TestFrame>> groups = {
        {{0.5, 0x10, {1, 0}}, {1.0, 0x20, {2}}, {1.5, 0x10, {3, 0}, false, 0, 2}, {2.0, 0x30, {9}}},
        // unsorted: back in time, a NaN, a tie with the first group, an error frame
        {{1.0, 0x10, {4, 0}},
         {0.25, 0x10, {5, 1}},
         {nan, 0x20, {6}},
         {0.5, 0x10, {7, 0}, false, 0, 2},
         {0.75, 0, {}, true, 1},
         {0.5, 0x20, {8}}},
        {{0.5, 0x20, {10}}, {3.0, 0x10, {11}}},
    };
    mdftest::BusLogBuilder b;
    b.sorted_group(groups[0]);
    b.unsorted_group(groups[1]);
    b.sorted_group(groups[2]);
    mdftest::OpenedLog file(b.bytes());
    ASSERT_TRUE(file.model);
    const std::vector<MessageSpec> messages = {message("A", 0x10, 2, {signal("V", 0, 16)}),
                                               message("B", 0x20, 1, {signal("W", 0, 8)})};
    struct Row {
        double time;
        std::size_t group, order;
        const TestFrame* frame;
    };
    for (const bool only_channel_1 : {false, true}) {
        std::vector<bool> wanted;
        if (only_channel_1) {
            // One flag per channel number from 0 to 255. An empty list asks for every channel.
            wanted.assign(256, false);
            wanted[1] = true;
        }
        SignalFrames got;
        std::string error;
        bool oom = false;
        ASSERT_TRUE(
            signal_frames_group_file(messages, file.model.get(), MessageKind::CanDataFrame, wanted, &got, &error, &oom))
            << error;
        // Only 0x30 matches no message. The error frame is not counted as unmatched.
        EXPECT_EQ(got.unmatched, 1u);  // 0x30
        // With the filter, the two data frames it passes over are counted in no_data, not in
        // unmatched.
        EXPECT_EQ(got.no_data, only_channel_1 ? 2u : 0u);
        for (std::size_t m = 0; m < messages.size(); ++m) {
            SCOPED_TRACE(messages[m].name);
            std::vector<Row> expected;
            for (std::size_t g = 0; g < groups.size(); ++g)
                for (std::size_t i = 0; i < groups[g].size(); ++i) {
                    const TestFrame& f = groups[g][i];
                    if (!f.error && f.id == messages[m].identifier && (!only_channel_1 || f.channel == 1))
                        expected.push_back({f.time, g, i, &f});
                }
            // Sorting all wanted frames stably by time, in group and record order, gives the
            // expected order. Within a group it is a stable sort; across groups, ties keep the
            // earlier group; NaN sorts last through time_before.
            std::stable_sort(expected.begin(), expected.end(),
                             [](const Row& x, const Row& y) { return time_before(x.time, y.time); });
            const MessageFrames& f = got.frames[m];
            ASSERT_EQ(f.size(), expected.size());
            for (std::size_t r = 0; r < expected.size(); ++r) {
                const TestFrame& e = *expected[r].frame;
                const FrameRow& row = f.rows[r];
                EXPECT_TRUE(row.time == e.time || (std::isnan(row.time) && std::isnan(e.time))) << r;
                EXPECT_EQ(row.channel, e.channel) << r;
                // A row's length is the frame's length cut to the message's length. It is not the
                // message length when the frame is shorter.
                EXPECT_EQ(row.length, std::min<std::size_t>(e.data.size(), messages[m].length)) << r;
                // Row bytes use the message length as stride, so byte 0 of row r is at r × length.
                EXPECT_EQ(f.bytes[r * messages[m].length], e.data[0]) << r;
            }
        }
    }
    SignalFrames refused;
    std::string error;
    bool oom = false;
    // A list of 3 flags is neither empty nor 256 long. Grouping is refused, and not as a memory
    // failure.
    EXPECT_FALSE(signal_frames_group_file(messages, file.model.get(), MessageKind::CanDataFrame,
                                          std::vector<bool>(3, true), &refused, &error, &oom));
    EXPECT_FALSE(oom);
}

namespace {

// One channel of a CAN data frame group as a test lays it out.
struct CanChannel {
    const char* name;   // after "CAN_DataFrame.", or "Timestamp"
    uint8_t data_type;  // 0: unsigned little-endian; 4: float; 10: bytes
    // Where the channel starts in the record: byte_offset × 8 + bit_offset.
    uint32_t byte_offset;
    uint8_t bit_offset;
    uint32_t bit_count;
    bool in_signal_data = false;  // the data bytes as variable-length values
    // -1 for none. Otherwise a bit index within the invalidation bytes that follow the record's
    // data bytes.
    int32_t invalidation_bit = -1;
};

struct CanLayout {
    const char* what;
    // Data bytes per record, not counting the invalidation bytes placed after them.
    uint32_t record_bytes;
    uint32_t invalidation_bytes;
    std::vector<CanChannel> channels;
    bool fixed;  // records read without a decode
};

struct LogFrame {
    double time;
    uint32_t id;
    bool ide;
    uint8_t channel, dlc, data_length;
    std::vector<uint8_t> data;  // data_length bytes (at most 64)
    uint8_t invalid;            // the invalidation bits to set
};

// Sets bits least significant first, from first_bit upwards, the same way as Intel order. It only
// ORs bits in, so the record must start zeroed and be long enough for first_bit + count.
void put_bits(std::vector<uint8_t>& record, uint32_t first_bit, uint32_t count, uint64_t value) {
    for (uint32_t k = 0; k < count; ++k)
        if ((value >> k) & 1) record[(first_bit + k) / 8] |= static_cast<uint8_t>(1u << ((first_bit + k) % 8));
}

// A file of one sorted data group of these frames in this layout.
std::vector<uint8_t> can_log(const CanLayout& layout, const std::vector<LogFrame>& frames) {
    mdftest::MdfBuilder b;
    std::vector<uint8_t> data, values;
    for (const LogFrame& f : frames) {
        // Each record starts zeroed at record_bytes + invalidation_bytes, so unset channels and
        // absent data bytes read as 0.
        std::vector<uint8_t> record(layout.record_bytes + layout.invalidation_bytes);
        for (const CanChannel& c : layout.channels) {
            const uint32_t bit = c.byte_offset * 8 + c.bit_offset;
            const std::string name = c.name;
            if (name == "Timestamp") {
                // Float64 times keep their exact bits and float32 times are narrowed. An integer
                // time is truncated, with NaN written as 0.
                if (c.data_type == 4 && c.bit_count == 64) {
                    std::memcpy(record.data() + c.byte_offset, &f.time, 8);
                } else if (c.data_type == 4) {
                    const float t = static_cast<float>(f.time);
                    std::memcpy(record.data() + c.byte_offset, &t, 4);
                } else {
                    put_bits(record, bit, c.bit_count, std::isnan(f.time) ? 0 : static_cast<uint64_t>(f.time));
                }
            } else if (name == "DataBytes") {
                // In signal data, the record holds a 64-bit offset into values. Each entry there
                // is a u32 length followed by that many bytes.
                if (c.in_signal_data) {
                    put_bits(record, bit, 64, values.size());
                    mdftest::Fields entry;
                    entry.u32(static_cast<uint32_t>(f.data.size())).raw(f.data);
                    values.insert(values.end(), entry.bytes.begin(), entry.bytes.end());
                } else {
                    // Inline data copies at most bit_count / 8 bytes. Longer frames are cut and
                    // shorter ones leave zeros.
                    std::copy_n(f.data.begin(), std::min<std::size_t>(c.bit_count / 8, f.data.size()),
                                record.begin() + c.byte_offset);
                }
            } else {
                // Any other name is written as the data length, which covers "DataLength".
                const uint64_t value = name == "ID"           ? f.id
                                       : name == "IDE"        ? f.ide
                                       : name == "BusChannel" ? f.channel
                                       : name == "DLC"        ? f.dlc
                                                              : f.data_length;
                put_bits(record, bit, c.bit_count, value);
            }
            // The invalidation bit goes after the data bytes, at bit record_bytes × 8 plus its
            // index.
            if (c.invalidation_bit >= 0 && (f.invalid >> c.invalidation_bit) & 1)
                put_bits(record, layout.record_bytes * 8 + static_cast<uint32_t>(c.invalidation_bit), 1, 1);
        }
        data.insert(data.end(), record.begin(), record.end());
    }
    // A signal data block is written only when some frame put bytes there.
    const uint64_t signal_data = values.empty() ? 0 : b.sd(values);
    uint64_t next = 0;
    // Channels are built from last to first, so each new channel can link to the one after it.
    // next ends as the first channel.
    for (std::size_t i = layout.channels.size(); i-- > 0;) {
        const CanChannel& c = layout.channels[i];
        const std::string name =
            std::string(c.name) == "Timestamp" ? "Timestamp" : "CAN_DataFrame." + std::string(c.name);
        next = b.cn({.next = next,
                     .name = b.tx(name),
                     .data = c.in_signal_data ? signal_data : 0,
                     .channel_type = uint8_t(i == 0             ? 2
                                             : c.in_signal_data ? 1
                                                                : 0),
                     .sync_type = uint8_t(i == 0 ? 1 : 0),
                     .data_type = c.data_type,
                     .bit_offset = c.bit_offset,
                     .byte_offset = c.byte_offset,
                     .bit_count = c.bit_count,
                     .flags = c.invalidation_bit >= 0 ? 2u : 0u,
                     .invalidation_bit_position = c.invalidation_bit >= 0 ? uint32_t(c.invalidation_bit) : 0u});
    }
    const uint64_t source = b.si({.name = b.tx("CAN1"), .source_type = 2, .bus_type = 2});
    // One channel group per file, with one record per frame and the layout's data and invalidation
    // sizes.
    const uint64_t cg = b.cg({.first_channel = next,
                              .acquisition_source = source,
                              .cycle_count = frames.size(),
                              .data_bytes = layout.record_bytes,
                              .invalidation_bytes = layout.invalidation_bytes});
    const uint64_t dg = b.dg({.first_channel_group = cg, .data = b.dt(data)});
    b.header({.first_data_group = dg});
    return b.file;
}

// A logger's layout: time, bus channel, a 29-bit identifier with IDE in the
// top bit of its bytes, DLC, data length, then data_bytes data bytes.
std::vector<CanChannel> logger_channels(uint32_t data_bytes) {
    // The byte layout: 0–7 is the time, 8 is the channel, and 9–12 hold the 29-bit ID with IDE at
    // bit 7 of byte 12. Byte 13 holds DLC in its low 4 bits, 14 is the data length, and data
    // starts at 15. Record sizes are therefore 15 + data_bytes: 23, 79, 19 or 15.
    std::vector<CanChannel> c = {{"Timestamp", 4, 0, 0, 64}, {"BusChannel", 0, 8, 0, 8}, {"ID", 0, 9, 0, 29},
                                 {"IDE", 0, 12, 7, 1},       {"DLC", 0, 13, 0, 4},       {"DataLength", 0, 14, 0, 8}};
    if (data_bytes) c.push_back({"DataBytes", 10, 15, 0, 8 * data_bytes});
    return c;
}

template <class Edit>
std::vector<CanChannel> edited(std::vector<CanChannel> c, std::size_t i, Edit edit) {
    edit(c[i]);
    return c;
}

std::vector<CanLayout> can_layouts() {
    // fixed is whether the first record is expected to be recognised by fixed_can_frame. The u32
    // time and the DLC invalidation bit keep it. The u64 time, the float32 time at byte 4,
    // signal-data bytes and an invalidation bit on the identifier do not.
    return {
        {"logger, 8 data bytes", 23, 0, logger_channels(8), true},
        {"logger, 64 data bytes", 79, 0, logger_channels(64), true},
        {"data bytes fewer than the lengths", 19, 0, logger_channels(4), true},
        {"no data bytes", 15, 0, logger_channels(0), true},
        {"time as u32", 23, 0,
         edited(logger_channels(8), 0,
                [](CanChannel& c) {
                    c.data_type = 0;
                    c.bit_count = 32;
                }),
         true},
        {"time as u64", 23, 0, edited(logger_channels(8), 0, [](CanChannel& c) { c.data_type = 0; }), false},
        {"time as float32", 23, 0,
         edited(logger_channels(8), 0,
                [](CanChannel& c) {
                    c.bit_count = 32;
                    c.byte_offset = 4;
                }),
         false},
        {"data bytes in signal data", 23, 0,
         edited(logger_channels(8), 6,
                [](CanChannel& c) {
                    c.in_signal_data = true;
                    c.bit_count = 64;
                }),
         false},
        {"invalidation bit on the identifier", 23, 1,
         edited(logger_channels(8), 2, [](CanChannel& c) { c.invalidation_bit = 0; }), false},
        {"invalidation bit on the DLC", 23, 1,
         edited(logger_channels(8), 4, [](CanChannel& c) { c.invalidation_bit = 1; }), true},
    };
}

std::vector<LogFrame> random_frames(std::mt19937_64& random, std::size_t n) {
    // Known standard, FD and extended identifiers, a J1939 group from two
    // sources, an identifier no message has, and a known one with IDE set.
    const struct {
        uint32_t id;
        bool ide;
    } kinds[] = {{0x100, false},     {0x101, false},     {0x102, false}, {0x1234567, true},
                 {0x18FEF117, true}, {0x18FEF100, true}, {0x7FF, false}, {0x100, true}};
    // 200 exceeds the 64 data bytes kept, so data_length and the carried bytes disagree for some
    // frames. DLC is capped at 15.
    const uint8_t lengths[] = {0, 3, 8, 8, 8, 12, 64, 200};
    std::vector<LogFrame> frames;
    double time = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        LogFrame f;
        // One of the eight kinds at random, and channels 0 to 2.
        const auto& kind = kinds[random() % 8];
        f.id = kind.id;
        f.ide = kind.ide;
        f.channel = static_cast<uint8_t>(random() % 3);
        f.data_length = lengths[random() % 8];
        f.dlc = static_cast<uint8_t>(std::min<uint32_t>(f.data_length, 15));
        f.data.resize(std::min<std::size_t>(f.data_length, 64));
        for (uint8_t& byte : f.data) byte = static_cast<uint8_t>(random());
        // Mostly forward in time, now and then back, once not a number.
        time += random() % 8 == 0 ? -1.5 : 0.5;
        f.time = i == n / 2 ? std::numeric_limits<double>::quiet_NaN() : time;
        // About one frame in five gets random invalidation bits. Only layouts with an invalidation
        // byte write them.
        f.invalid = static_cast<uint8_t>(random() % 5 == 0 ? random() : 0);
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace

// Grouping a file's records straight from the records, where the layout
// allows it, gives what decoding every record and grouping the frame
// table gives: the same rows, bytes, identifiers and counts, for each
// layout a logger may write.
TEST(SignalFrames, FileRecordsGroupAsTheirDecodedFramesDo) {
    // Std reads bytes 0–1 and 6–7. Fd needs bytes 62–63 (bit 500, 12 bits). J's group matches both
    // 0x18FEF117 and 0x18FEF100. The 0x100 frames with IDE set and the 0x7FF frames reach no
    // message.
    MessageSpec j1939 = message("J", 0x18FEF100, 8, {signal("P", 0, 16)});
    j1939.extended = j1939.j1939 = true;
    MessageSpec extended = message("Ext", 0x1234567, 8, {signal("E", 56, 8)});
    extended.extended = true;
    MessageSpec on_two = message("OnTwo", 0x102, 8, {signal("T", 0, 8)});
    on_two.bus_channel = 2;
    const std::vector<MessageSpec> messages = {message("Std", 0x100, 8, {signal("A", 0, 16), signal("B", 48, 16)}),
                                               message("Fd", 0x101, 64, {signal("F", 500, 12)}), j1939, extended,
                                               on_two};
    // One generator for all layouts, so each layout gets its own frames while the run stays
    // reproducible.
    std::mt19937_64 random(21);
    for (const CanLayout& layout : can_layouts()) {
        SCOPED_TRACE(layout.what);
        const std::vector<LogFrame> frames = random_frames(random, 700);
        mdftest::OpenedLog file(can_log(layout, frames));
        ASSERT_TRUE(file.model);
        // The only data group. Its first record shows whether the fixed record path applies.
        DataGroupBlock* group = block_as<DataGroupBlock>(mdf_model_data_groups(file.model.get())->at(0));
        CursorPtr cursor(cursor_create(group));
        const RecordView* first = read_record(group, cursor.get());
        ASSERT_TRUE(first);
        EXPECT_EQ(fixed_can_frame(first) != nullptr, layout.fixed);

        // The frame table, decoded record by record, as a view.
        MessageRows table;
        ASSERT_TRUE(collect_rows(file.model.get(), MessageKind::CanDataFrame, &table));
        // More than half of the 700 frames must reach the frame table, so the comparison rests on
        // real rows.
        ASSERT_GT(table.rows.size(), frames.size() / 2);
        for (const bool channels_1_and_2 : {false, true}) {
            std::vector<bool> wanted;
            if (channels_1_and_2) {
                wanted.assign(256, false);
                wanted[1] = wanted[2] = true;
            }
            std::vector<TestFrame> decoded;
            for (const PackedMessage& row : table.rows) {
                const uint8_t* bytes = table.bytes_of(row);
                // When channels 1 and 2 are asked for, rows on channel 0 get NoData in the
                // reference input. The reference grouping then counts them in no_data, which the
                // file grouping must match.
                const bool passed = channels_1_and_2 && row.channel == 0;
                decoded.push_back({row.channel, row.identifier,
                                   static_cast<uint8_t>(((row.flags & MessageFlag::Ide) ? FrameViewFlag::Extended : 0) |
                                                        (passed ? FrameViewFlag::NoData : 0)),
                                   std::vector<uint8_t>(bytes, bytes + row.size), row.timestamp});
            }
            // The reference: the frame table grouped through the column path tested above.
            const SignalFrames expected = group_or_fail(messages, decoded);
            SignalFrames got;
            std::string error;
            bool oom = false;
            ASSERT_TRUE(signal_frames_group_file(messages, file.model.get(), MessageKind::CanDataFrame, wanted, &got,
                                                 &error, &oom))
                << error;
            EXPECT_EQ(got.unmatched, expected.unmatched);
            EXPECT_EQ(got.no_data, expected.no_data);
            // Some frames must go unmatched and each message must get rows, so the comparisons
            // cannot pass on empty results.
            EXPECT_GT(got.unmatched, 0u);
            for (std::size_t m = 0; m < messages.size(); ++m) {
                SCOPED_TRACE(messages[m].name);
                const MessageFrames& g = got.frames[m];
                const MessageFrames& e = expected.frames[m];
                ASSERT_EQ(g.size(), e.size());
                EXPECT_GT(g.size(), 0u);
                for (std::size_t r = 0; r < g.size(); ++r) {
                    const FrameRow &a = g.rows[r], &b = e.rows[r];
                    EXPECT_TRUE(a.time == b.time || (std::isnan(a.time) && std::isnan(b.time))) << r;
                    EXPECT_EQ(a.channel, b.channel) << r;
                    EXPECT_EQ(a.length, b.length) << r;
                }
                // Whole byte buffers, identifiers and short counts must match, not just row
                // headers.
                EXPECT_EQ(g.bytes, e.bytes);
                EXPECT_EQ(g.identifiers, e.identifiers);
                EXPECT_EQ(g.short_rows, e.short_rows);
            }
        }
    }
}
