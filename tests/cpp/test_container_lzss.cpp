// The LZSS decoder and the decompress stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/container/decompress_stream.h"
#include "core/container/lzss_decoder.h"
#include "test_container_support.h"

using namespace busrover;
using namespace busrover::testing;

namespace {

// Feeds input in pieces of sink_piece bytes and drains into output pieces of
// poll_piece bytes (both at least 1), until the input is used up.
Bytes decode_in_pieces(LzssDecoder* d, const Bytes& input, size_t sink_piece, size_t poll_piece) {
    // Each round polls first and feeds only when a poll comes back short, so no input is sunk
    // while decoded bytes are still waiting; sink_piece must not exceed the decoder's input
    // capacity, since every piece is expected to be taken whole.
    Bytes out;
    Bytes buffer(poll_piece);
    size_t at = 0;
    for (;;) {
        size_t produced = 0;
        const Cause r = lzss_poll(d, buffer.data(), buffer.size(), &produced);
        EXPECT_EQ(r, Cause::Ok);
        if (r != Cause::Ok) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
        // A full buffer may hide more pending output, so poll again before deciding whether more
        // input is needed.
        if (produced == buffer.size()) continue;
        EXPECT_TRUE(lzss_done(d));  // it asks for input only when it holds none
        // The input is finished and the decoder has nothing left, so the output is complete.
        if (at == input.size()) break;
        size_t accepted = 0;
        const size_t n = std::min(sink_piece, input.size() - at);
        EXPECT_EQ(lzss_sink(d, input.data() + at, n, &accepted), Cause::Ok);
        // This holds because the decoder is empty at this point and the piece is no larger than
        // its capacity.
        EXPECT_EQ(accepted, n);
        at += accepted;
    }
    return out;
}

Bytes decode(const Bytes& input, uint8_t window_bits, uint8_t lookahead_bits, size_t sink_piece = 1024,
             size_t poll_piece = 1 << 20) {
    // An input capacity of 1024 matches the default sink piece, so each piece fits whole.
    LzssDecoderPtr d(lzss_decoder_create(1024, window_bits, lookahead_bits));
    EXPECT_TRUE(d);
    if (!d) return {};
    return decode_in_pieces(d.get(), input, sink_piece, poll_piece);
}

// Random items: literals, references of any distance the window allows (some
// reaching before the first byte) and any length the lookahead allows,
// weighted towards short ones as a real encoder's would be.
std::vector<LzssItem> random_items(std::mt19937& rng, size_t count, unsigned window_bits, unsigned lookahead_bits) {
    std::vector<LzssItem> items;
    // Distances run from 1 to 1 << window_bits and lengths from 1 to 1 << lookahead_bits. For
    // example, 8/4 bits allows distances 1..256 and lengths 1..16.
    const uint32_t max_distance = 1u << window_bits;
    const uint32_t max_length = 1u << lookahead_bits;
    for (size_t i = 0; i < count; ++i) {
        // About one item in three is a literal; the rest are references.
        if (rng() % 3 == 0) {
            // Fields as used here: literal flag, literal byte, distance, length. A literal has no
            // distance or length.
            items.push_back({true, static_cast<uint8_t>(rng()), 0, 0});
            continue;
        }
        // One reference in four may reach anywhere in the window; the rest stay within 24 bytes,
        // or within the whole window if it is smaller.
        const uint32_t distance = rng() % 4 == 0 ? 1 + rng() % max_distance : 1 + rng() % std::min(max_distance, 24u);
        // Likewise, one in eight may take the full lookahead length; the rest are capped at 20.
        const uint32_t length = rng() % 8 == 0 ? 1 + rng() % max_length : 1 + rng() % std::min(max_length, 20u);
        items.push_back({false, 0, distance, length});
    }
    return items;
}

}  // namespace

TEST(LzssDecoder, ParameterLimits) {
    struct Case {
        uint16_t capacity;
        uint8_t window, lookahead;
        bool made;
    };
    // Going by these cases, accepted parameters are a window of 4..15 bits, a lookahead of at
    // least 3 bits and below the window, and a capacity of at least 1.
    const Case cases[] = {
        {1024, 15, 14, true}, {1024, 4, 3, true},  {1, 8, 4, true},     {1024, 16, 4, false}, {1024, 3, 2, false},
        {1024, 8, 8, false},  {1024, 8, 9, false}, {1024, 8, 2, false}, {0, 8, 4, false},     {1024, 0, 0, false},
    };
    for (const Case& c : cases) {
        LzssDecoderPtr d(lzss_decoder_create(c.capacity, c.window, c.lookahead));
        // The int() casts make the uint8_t fields print as numbers rather than characters.
        EXPECT_EQ(d != nullptr, c.made) << int(c.capacity) << " " << int(c.window) << " " << int(c.lookahead);
    }
}

TEST(LzssDecoder, StartsReset) {
    LzssDecoderPtr d(lzss_decoder_create(64, 10, 5));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, static_cast<uint8_t>(LzssState::ReadTag));
    // The counters and indexes are summed so that one comparison checks them together.
    EXPECT_EQ(d->input_size + d->input_index + d->backref_length + d->backref_offset + d->head_index, 0);
    EXPECT_EQ(d->bit_mask, 0);
    EXPECT_EQ(d->input_capacity, 64);
    EXPECT_EQ(d->window_bits, 10);
    EXPECT_EQ(d->lookahead_bits, 5);
    // The input buffer (capacity 64) is followed directly by the window (1 << 10 = 1024 bytes), so
    // one scan covers both.
    const uint8_t* buffers = d->input();
    EXPECT_TRUE(std::all_of(buffers, buffers + 64 + 1024, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(lzss_done(d.get()));
}

TEST(LzssDecoder, FourLetterExample) {
    // In bits: tag 1 and 0x41 make the literal 'A'. Then tag 0, an offset field of 0 (distance 1)
    // and a length field of 2 (3 bytes) repeat it three times. The last two bits are left over.
    const Bytes input = {0xA0, 0x80, 0x08};
    EXPECT_EQ(decode(input, 8, 4), bytes_of("AAAA"));
    // A sink piece of 1 and a poll piece of 1 take the same input one byte at a time.
    EXPECT_EQ(decode(input, 8, 4, 1, 1), bytes_of("AAAA"));
}

TEST(LzssDecoder, PaddingZerosProduceNothing) {
    // One literal 'A' (9 bits) and seven zero bits: a tag 0 whose offset never completes.
    EXPECT_EQ(decode({0xA0, 0x80}, 8, 4), bytes_of("A"));
    // Fifteen zero bits after the literal: a whole reference at 8/4 bits (the
    // last byte again), an incomplete one at 12/9 bits.
    EXPECT_EQ(decode({0xA0, 0x80, 0x00}, 8, 4), bytes_of("AA"));
    // A reference at 12/9 bits needs 1 + 12 + 9 = 22 bits, but only 15 remain after the literal.
    EXPECT_EQ(decode({0xA0, 0x80, 0x00}, 12, 9), bytes_of("A"));
    // No input gives no output.
    EXPECT_TRUE(decode({}, 8, 4).empty());
}

TEST(LzssDecoder, ReferencesBeforeTheFirstByteYieldZeros) {
    BitWriter w;
    w.literal('A');
    // The position before the start and the window hold zeros, so reading from distance 3 gives 0,
    // 0, 'A', and then the two zeros just copied.
    w.reference(3, 5, 8, 4);  // two bytes before the start, then the pattern again
    EXPECT_EQ(decode(w.bytes(), 8, 4), Bytes({'A', 0, 0, 'A', 0, 0}));

    BitWriter first;
    // Distance 256 is the full 8-bit window, and length 16 is the largest a 4-bit lookahead
    // allows.
    first.reference(256, 16, 8, 4);  // the whole window, nothing written yet
    EXPECT_EQ(decode(first.bytes(), 8, 4), Bytes(16, 0));
}

TEST(LzssDecoder, WideFieldsAreReadInTwoPieces) {
    // Window and lookahead above 8 bits go through the High states.
    BitWriter w;
    w.literal('x');
    w.literal('y');
    // Distance 2 with length 300 (above 255, so the 9-bit field is needed) copies the pair
    // repeatedly, overlapping itself. That gives 2 + 300 = 302 bytes, or 151 pairs.
    w.reference(2, 300, 12, 9);
    Bytes expected;
    for (int i = 0; i < 151; ++i) {
        expected.push_back('x');
        expected.push_back('y');
    }
    EXPECT_EQ(decode(w.bytes(), 12, 9), expected);
    EXPECT_EQ(decode(w.bytes(), 12, 9, 1, 1), expected);
}

TEST(LzssDecoder, SinkAcceptsWhatFitsAndReportsAFullBuffer) {
    // An input capacity of 4 bytes makes the buffer easy to fill.
    LzssDecoderPtr d(lzss_decoder_create(4, 8, 4));
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // The value 99 is a sentinel that shows accepted is really written.
    size_t accepted = 99;
    EXPECT_EQ(lzss_sink(d.get(), data, 3, &accepted), Cause::Ok);
    EXPECT_EQ(accepted, 3u);
    // Only one byte of room remains after 3 of 4, so just 1 of the 6 is taken.
    EXPECT_EQ(lzss_sink(d.get(), data, 6, &accepted), Cause::Ok);
    EXPECT_EQ(accepted, 1u);
    accepted = 99;
    // A full buffer is not an error: the result is Ok with nothing accepted.
    EXPECT_EQ(lzss_sink(d.get(), data, 6, &accepted), Cause::Ok);
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(d->input_size, 4);
    // The decoder holds unread input, so it is not done.
    EXPECT_FALSE(lzss_done(d.get()));
    EXPECT_EQ(lzss_sink(nullptr, data, 1, &accepted), Cause::Invalid);
    EXPECT_EQ(lzss_sink(d.get(), data, 1, nullptr), Cause::Invalid);
    EXPECT_EQ(lzss_sink(d.get(), nullptr, 1, &accepted), Cause::Invalid);
}

TEST(LzssDecoder, PollResultCodes) {
    LzssDecoderPtr d(lzss_decoder_create(16, 8, 4));
    uint8_t out[8];
    size_t produced = 7;
    EXPECT_EQ(lzss_poll(nullptr, out, 8, &produced), Cause::Invalid);
    EXPECT_EQ(lzss_poll(d.get(), out, 8, nullptr), Cause::Invalid);
    EXPECT_EQ(lzss_poll(d.get(), nullptr, 8, &produced), Cause::Invalid);
    // An empty decoder given a valid buffer succeeds with zero bytes rather than reporting a lack
    // of input.
    EXPECT_EQ(lzss_poll(d.get(), out, 8, &produced), Cause::Ok);  // nothing to decode
    EXPECT_EQ(produced, 0u);
    EXPECT_FALSE(lzss_done(nullptr));

    // The example into 2-byte pieces: full, full, then wanting input.
    const uint8_t input[3] = {0xA0, 0x80, 0x08};
    size_t accepted = 0;
    ASSERT_EQ(lzss_sink(d.get(), input, 3, &accepted), Cause::Ok);
    // The first two bytes are the literal and the first copy; the two remaining copies stay
    // pending in the back-reference state.
    EXPECT_EQ(lzss_poll(d.get(), out, 2, &produced), Cause::Ok);
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(d->state, static_cast<uint8_t>(LzssState::CopyBackref));
    EXPECT_FALSE(lzss_done(d.get()));  // a back-reference is pending
    EXPECT_EQ(lzss_poll(d.get(), out, 2, &produced), Cause::Ok);
    EXPECT_EQ(produced, 2u);
    // The last 2 input bits cannot complete an item, so this poll yields nothing and the decoder
    // is left empty.
    EXPECT_EQ(lzss_poll(d.get(), out, 2, &produced), Cause::Ok);
    EXPECT_EQ(produced, 0u);
    EXPECT_TRUE(lzss_done(d.get()));

    // An out-of-range state value is rejected, and produced is reset to 0 rather than left at 5.
    d->state = 7;
    produced = 5;
    EXPECT_EQ(lzss_poll(d.get(), out, 2, &produced), Cause::Invalid);
    EXPECT_EQ(produced, 0u);
}

TEST(LzssDecoder, AgreesWithThePlainExpansionForEveryWayOfSplitting) {
    std::mt19937 rng(11);
    // The pairs run from the smallest accepted window (4/3) to the largest (15/14), including ones
    // above 8 bits that need two-piece reads.
    const std::pair<unsigned, unsigned> params[] = {{4, 3}, {8, 4}, {8, 7}, {9, 8}, {11, 4}, {12, 9}, {15, 14}};
    for (const auto& [wb, lb] : params) {
        const auto items = random_items(rng, 3000, wb, lb);
        const Bytes expected = expand_items(items);
        const Bytes input = encode_items(items, wb, lb);
        // Each pair is {sink piece, poll piece}; each sink piece stays within the 1024-byte
        // capacity that decode_in_pieces requires.
        const size_t splits[][2] = {{1024, 1 << 22}, {1, 1}, {3, 7}, {1024, 4096}, {17, 1000}, {1000, 33}};
        for (const auto& s : splits) {
            // A fresh decoder is made for each split, because a decoder keeps its window and state
            // between calls.
            LzssDecoderPtr d(lzss_decoder_create(1024, static_cast<uint8_t>(wb), static_cast<uint8_t>(lb)));
            ASSERT_EQ(decode_in_pieces(d.get(), input, s[0], s[1]), expected)
                << "window " << wb << " lookahead " << lb << " sink " << s[0] << " poll " << s[1];
        }
    }
}

TEST(LzssDecoder, RandomSplitsAndCapacitiesMatch) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        // Window bits 4..15 and lookahead bits 3..wb-1 cover exactly the accepted range.
        const unsigned wb = 4 + rng() % 12;
        const unsigned lb = 3 + rng() % (wb - 3);
        const auto items = random_items(rng, 1500, wb, lb);
        const Bytes expected = expand_items(items);
        const Bytes input = encode_items(items, wb, lb);
        // The capacity of 1..200 is often smaller than the sink piece of up to 300, so a sink may
        // accept only part. The input position advances only by what was accepted, and the rest is
        // offered again later.
        LzssDecoderPtr d(lzss_decoder_create(static_cast<uint16_t>(1 + rng() % 200), static_cast<uint8_t>(wb),
                                             static_cast<uint8_t>(lb)));
        ASSERT_TRUE(d);
        Bytes out;
        size_t at = 0;
        for (;;) {
            Bytes buffer(rng() % 300);  // capacity 0 now and then
            size_t produced = 0;
            ASSERT_EQ(lzss_poll(d.get(), buffer.data(), buffer.size(), &produced), Cause::Ok);
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
            // A zero-size buffer counts as full here, so the loop simply polls again with a new
            // size.
            if (produced == buffer.size()) continue;
            if (at == input.size()) break;
            size_t accepted = 0;
            const size_t n = std::min<size_t>(1 + rng() % 300, input.size() - at);
            ASSERT_EQ(lzss_sink(d.get(), input.data() + at, n, &accepted), Cause::Ok);
            at += accepted;
        }
        ASSERT_EQ(out, expected) << "round " << round << " window " << wb << " lookahead " << lb;
    }
}

// Any bytes are a bit code: random input decodes to the same output whether
// it arrives in large pieces (the register loops) or a byte at a time into
// one-byte outputs (the bitwise state machine alone).
TEST(LzssDecoder, ArbitraryInputDecodesAlikeInLargeAndTinyPieces) {
    std::mt19937 rng(23);
    for (int round = 0; round < 40; ++round) {
        const unsigned wb = 4 + rng() % 12;
        const unsigned lb = 3 + rng() % (wb - 3);
        // Between 1 and 6000 random bytes, so the large decoder's 16384-byte capacity always takes
        // the whole input in one sink.
        Bytes input(1 + rng() % 6000);
        for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
        LzssDecoderPtr large(lzss_decoder_create(16384, static_cast<uint8_t>(wb), static_cast<uint8_t>(lb)));
        // A capacity of 1 forces one byte per sink.
        LzssDecoderPtr tiny(lzss_decoder_create(1, static_cast<uint8_t>(wb), static_cast<uint8_t>(lb)));
        ASSERT_TRUE(large && tiny);
        ASSERT_EQ(decode_in_pieces(large.get(), input, 16384, 1 << 20), decode_in_pieces(tiny.get(), input, 1, 1))
            << "round " << round << " window " << wb << " lookahead " << lb;
    }
}

// ---- decompress stream -------------------------------------------------------

TEST(DecompressStream, ReadsThroughTheDecoder) {
    std::mt19937 rng(9);
    const auto items = random_items(rng, 5000, 11, 4);
    const Bytes expected = expand_items(items);
    StreamPtr inner = memory_with(encode_items(items, 11, 4));
    StreamPtr z(decompress_stream_create(inner.get(), 11, 4));
    ASSERT_TRUE(z);
    Bytes out;
    uint8_t buffer[1500];
    // The piece sizes go 1, 4, 13, 40, and so on. piece*3 % 1499 + 1 stays within 1..1499, so each
    // piece fits the 1500-byte buffer.
    for (size_t piece = 1;; piece = piece * 3 % 1499 + 1) {
        const int64_t n = stream_read(z.get(), buffer, piece);
        ASSERT_GE(n, 0);
        // A read of 0 marks the end of the decoded content.
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    EXPECT_EQ(out, expected);
    // A one-pass decoder has none of these: absent operations, not failures.
    EXPECT_EQ(stream_write(z.get(), buffer, 1), -2);
    EXPECT_EQ(stream_tell(z.get()), -2);
    EXPECT_EQ(stream_seek(z.get(), 0, SeekStart), -2);
}

TEST(DecompressStream, AReadOfNothingTouchesNothing) {
    StreamPtr inner = faulty_with({0xA0, 0x80, 0x08}, UINT64_MAX, 0);  // any real read would fail
    StreamPtr z(decompress_stream_create(inner.get(), 8, 4));
    uint8_t b[1];
    // A zero-length read returns 0 without reading the inner stream.
    EXPECT_EQ(stream_read(z.get(), b, 0), 0);
}

TEST(DecompressStream, InnerFailureFailsTheRead) {
    StreamPtr inner = faulty_with(Bytes(3000, 0xFF), UINT64_MAX, 1500);
    StreamPtr z(decompress_stream_create(inner.get(), 8, 4));
    Bytes out(10000);
    // The inner stream's failure comes out as -1 for the whole read, not as a short count.
    EXPECT_EQ(stream_read(z.get(), out.data(), out.size()), -1);
}

TEST(DecompressStream, RefusesWhatTheDecoderRefuses) {
    StreamPtr inner = memory_with({});
    // Creation fails on a null inner stream or on any parameters the decoder itself rejects.
    EXPECT_EQ(decompress_stream_create(nullptr, 8, 4), nullptr);
    EXPECT_EQ(decompress_stream_create(inner.get(), 16, 4), nullptr);
    EXPECT_EQ(decompress_stream_create(inner.get(), 8, 8), nullptr);
    StreamPtr z(decompress_stream_create(inner.get(), 8, 4));
    // Closing the decompress stream returns 0 and leaves the inner stream open.
    EXPECT_EQ(stream_close_free(z.release()), 0);
    // The inner stream is empty, so its position is still 0.
    EXPECT_EQ(stream_tell(inner.get()), 0);  // the inner stream is still usable
}
