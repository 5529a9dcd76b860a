// Container header, checksum and the compressed opener.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/container/checksum_stream.h"
#include "core/container/compressed_container.h"
#include "core/container/container.h"
#include "test_container_support.h"

using namespace busrover;
using namespace busrover::testing;

namespace {

// The four-letter example: literal 'A', then distance 1, length 3.
const Bytes kFourA = {0xA0, 0x80, 0x08};

// Probes the header from an in-memory copy of file and hands the same source to the compressed
// opener, returning nullptr if the probe refuses; the caller owns the result. The source is
// released when this returns, so any stream that comes back must stand without it.
Stream* open_compressed_bytes(const Bytes& file) {
    StreamPtr source = memory_with(file);
    ContainerHeader h{};
    if (!probe_container(source.get(), &h)) return nullptr;
    return open_compressed_container(source.get(), &h);
}

}  // namespace

// ---- probe -----------------------------------------------------------------

TEST(ContainerProbe, ReadsTheFieldsOfAComplete20ByteHeader) {
    // The arguments are kind, aux_flag, crc_flag, version and key_id, as the assertions below pair
    // them. The 20 bytes are the 12-byte magic, four one-byte fields and the 32-bit key_id.
    const Bytes file = container_header_bytes(0x22, 1, 0, 7, 0x0102A0FF);
    ASSERT_EQ(file.size(), 20u);
    StreamPtr s = memory_with(file);
    ContainerHeader h{};
    ASSERT_TRUE(probe_container(s.get(), &h));
    EXPECT_EQ(std::memcmp(h.magic, "Generic File", 12), 0);
    EXPECT_EQ(h.aux_flag, 1);
    EXPECT_EQ(h.crc_flag, 0);
    EXPECT_EQ(h.kind, 0x22);
    EXPECT_EQ(h.version, 7);
    EXPECT_EQ(h.key_id, 0x0102A0FFu);
    // The probe leaves the source just past the header, where an opener continues with whatever
    // follows.
    EXPECT_EQ(stream_tell(s.get()), 20);
}

TEST(ContainerProbe, SeeksToTheStartFirst) {
    const Bytes file = container_header_bytes(0x11, 0, 0, 1, 5);
    StreamPtr s = memory_with(file);
    // Offset 13 is in the middle of the magic, so the probe can only succeed if it rewinds to
    // offset 0 before reading.
    stream_seek(s.get(), 13, SeekStart);
    ContainerHeader h{};
    EXPECT_TRUE(probe_container(s.get(), &h));
    EXPECT_EQ(h.key_id, 5u);
}

TEST(ContainerProbe, RefusesShortOrForeignStarts) {
    Bytes header = container_header_bytes(0x22, 0, 0, 1, 0);
    struct Case {
        const char* what;
        Bytes file;
    };
    Bytes lower = header;
    // Index 8 is the 'F' of the magic, so this case shows that the comparison is case-sensitive.
    lower[8] = 'f';  // "Generic file"
    Bytes last = header;
    // Index 11 is the final 'e' of the magic, so a difference in the very last byte must still be
    // caught.
    last[11] = 'E';
    Bytes mdf = bytes_of("MDF     4.10    busrover");
    const Case cases[] = {
        {"19 bytes", Bytes(header.begin(), header.begin() + 19)},
        {"empty", {}},
        {"one letter in another case", lower},
        {"last magic byte differs", last},
        {"plain MDF4 start", mdf},
    };
    for (const Case& c : cases) {
        StreamPtr s = memory_with(c.file);
        ContainerHeader h{};
        EXPECT_FALSE(probe_container(s.get(), &h)) << c.what;
    }
    ContainerHeader h{};
    StreamPtr s = memory_with(header);
    // A null stream or a null header pointer gives false.
    EXPECT_FALSE(probe_container(nullptr, &h));
    EXPECT_FALSE(probe_container(s.get(), nullptr));
}

TEST(ContainerProbe, CopesWithSourcesThatDeliverFewBytesPerRead) {
    // At most 3 bytes arrive per read, so the 20-byte header takes seven reads, and the probe has
    // to keep reading until it has all of them.
    StreamPtr s = faulty_with(container_header_bytes(0x11, 0, 0, 1, 0xABCD), 3);
    ContainerHeader h{};
    ASSERT_TRUE(probe_container(s.get(), &h));
    EXPECT_EQ(h.key_id, 0xABCDu);
    EXPECT_EQ(h.kind, 0x11);
}

// ---- CRC and checksum stream -----------------------------------------------

TEST(Crc32, CatalogueCheckValues) {
    // The register starts at kCrcInitial and is not inverted at the end, so each value is the
    // bitwise complement of the usual CRC-32 check value for the same input.
    EXPECT_EQ(crc32_update(kCrcInitial, "123456789", 9), 0x340BC6D9u);
    EXPECT_EQ(crc32_update(kCrcInitial, "abc", 3), 0xCADBBE3Du);
    // Zero bytes leave the register at its initial 0xFFFFFFFF, and a null pointer is accepted when
    // the length is zero.
    EXPECT_EQ(crc32_update(kCrcInitial, nullptr, 0), 0xFFFFFFFFu);
}

TEST(Crc32, AgreesWithTheBitwiseDefinitionForAnyLengthAndSplit) {
    // A fixed seed gives the same 300 bytes on every run, so a reported start and length can be
    // reproduced.
    std::mt19937 rng(7);
    Bytes data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Start offsets 0 to 8 shift the first byte through every alignment below nine.
    for (size_t start = 0; start < 9; ++start) {
        // The step 1 + n/5 keeps short lengths dense (0 to 5, then 7, 9, 11 and so on) and spreads
        // out the longer ones. The bound keeps start + n inside the buffer.
        for (size_t n = 0; start + n <= data.size(); n += 1 + n / 5) {
            const Bytes piece(data.begin() + start, data.begin() + start + n);
            // Splitting at n/3 and feeding the two parts in turn checks that the register carries
            // across calls. For n below 3 the first part is empty.
            const size_t split = n / 3;
            uint32_t crc = crc32_update(kCrcInitial, piece.data(), split);
            crc = crc32_update(crc, piece.data() + split, n - split);
            ASSERT_EQ(crc, reference_jamcrc(piece)) << "start " << start << " length " << n;
        }
    }
}

TEST(ChecksumStream, CountsExactlyTheBytesThatPassed) {
    StreamPtr inner = memory_with(bytes_of("123456789"));
    // The checksum stream wraps inner and keeps a register over the bytes that pass through it.
    StreamPtr c(checksum_stream_create(inner.get()));
    ASSERT_TRUE(c);
    uint32_t value = 0;
    ASSERT_TRUE(checksum_stream_value(c.get(), &value));
    // Before any byte has passed, the value is the register over zero bytes, 0xFFFFFFFF.
    EXPECT_EQ(value, 0xFFFFFFFFu);

    uint8_t buffer[64];
    EXPECT_EQ(stream_read(c.get(), buffer, 4), 4);
    // 4 + 5 = 9 bytes, the whole of "123456789", so the value below equals the first catalogue
    // check value.
    EXPECT_EQ(stream_read(c.get(), buffer, 64), 5);  // short read: only 5 counted
    EXPECT_EQ(stream_read(c.get(), buffer, 64), 0);  // end: register unchanged
    ASSERT_TRUE(checksum_stream_value(c.get(), &value));
    EXPECT_EQ(value, 0x340BC6D9u);

    // tell and seek are absent; the inner stream is borrowed.
    EXPECT_EQ(stream_tell(c.get()), -2);
    EXPECT_EQ(stream_seek(c.get(), 0, SeekStart), -2);
    EXPECT_EQ(stream_close_free(c.release()), 0);
    // Closing the wrapper leaves inner open at position 9, where the reads through the wrapper
    // left it.
    EXPECT_EQ(stream_tell(inner.get()), 9);
}

TEST(ChecksumStream, FailedReadsLeaveTheRegisterAlone) {
    // The third argument makes reads fail once 3 bytes have been delivered: the first read returns
    // 3 and the next returns -1.
    StreamPtr inner = faulty_with(bytes_of("abcdef"), UINT64_MAX, 3);
    StreamPtr c(checksum_stream_create(inner.get()));
    uint8_t buffer[8];
    EXPECT_EQ(stream_read(c.get(), buffer, 8), 3);
    EXPECT_EQ(stream_read(c.get(), buffer, 8), -1);
    uint32_t value = 0;
    ASSERT_TRUE(checksum_stream_value(c.get(), &value));
    // Only "abc" entered the register, so it holds the "abc" check value. The failed read added
    // nothing.
    EXPECT_EQ(value, 0xCADBBE3Du);
}

TEST(ChecksumStream, CountsWrittenBytesToo) {
    StreamPtr inner(memory_stream_create());
    StreamPtr c(checksum_stream_create(inner.get()));
    // Writes pass through to inner and update the same register as reads.
    EXPECT_EQ(stream_write(c.get(), "abc", 3), 3);
    uint32_t value = 0;
    ASSERT_TRUE(checksum_stream_value(c.get(), &value));
    EXPECT_EQ(value, 0xCADBBE3Du);
    EXPECT_EQ(read_all(inner.get()), bytes_of("abc"));
}

TEST(ChecksumStream, RefusesAbsentInnerAndForeignStreams) {
    EXPECT_EQ(checksum_stream_create(nullptr), nullptr);
    StreamPtr m(memory_stream_create());
    uint32_t value = 0;
    // The value query accepts only streams made by checksum_stream_create. A memory stream or null
    // gives false.
    EXPECT_FALSE(checksum_stream_value(m.get(), &value));
    EXPECT_FALSE(checksum_stream_value(nullptr, &value));
}

TEST(ChecksumFooter, MatchesMismatchesAndMissing) {
    {
        LogCapture log;
        StreamPtr s = memory_with({0x00, 0x12, 0x34, 0x56, 0x78});
        // 0x12345678 sits in the last four bytes, read big-endian. The extra leading zero byte
        // does not disturb the match, and a match logs nothing.
        EXPECT_TRUE(checksum_footer_check(s.get(), 0x12345678u));
        EXPECT_TRUE(log.lines.empty());
    }
    {
        LogCapture log;
        StreamPtr s = memory_with({0x12, 0x34, 0x56, 0x78});
        EXPECT_FALSE(checksum_footer_check(s.get(), 0xCADBBE3Du));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, 5);
        // "expected" is the stored footer and "found" is the register passed in. Both are printed
        // as eight uppercase hex digits at level 5.
        EXPECT_EQ(log.lines[0].text, "Could not validate checksum, expected 12345678 but found CADBBE3D");
    }
    {
        LogCapture log;
        StreamPtr s = memory_with({0x12, 0x34, 0x56});
        // Three bytes cannot hold a 4-byte footer, so this is reported as missing rather than as a
        // mismatch.
        EXPECT_FALSE(checksum_footer_check(s.get(), 0u));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, 5);
        EXPECT_EQ(log.lines[0].text, "Expected to read out CRC from footer, but found none");
    }
}

TEST(ChecksumFooter, MessagesBelowTheThresholdAreNotWritten) {
    LogCapture log;
    // With the output level raised to 6, the level-5 mismatch message is dropped, but the check
    // still returns false.
    log_set_output_level(6);
    StreamPtr s = memory_with({0, 0, 0, 0});
    EXPECT_FALSE(checksum_footer_check(s.get(), 1u));
    EXPECT_TRUE(log.lines.empty());
}

// ---- container stream --------------------------------------------------------

TEST(ContainerStream, PassesEveryOperationToItsContent) {
    // The header has kind 0x22 and key_id 9, and the container stream keeps a copy of it in its
    // header field.
    ContainerHeader h = probe_bytes(container_header_bytes(0x22, 0, 0, 1, 9));
    StreamPtr c(container_stream_create(h));
    ASSERT_TRUE(c);
    auto* cs = static_cast<ContainerStream*>(c.get());
    EXPECT_EQ(cs->header.key_id, 9u);
    // Operations go to the memory stream in content. After writing "hello" the position is 5, and
    // a read of 8 bytes from offset 1 returns the 4 that remain.
    EXPECT_EQ(stream_write(c.get(), "hello", 5), 5);
    EXPECT_EQ(stream_tell(c.get()), 5);
    EXPECT_EQ(stream_seek(c.get(), 1, SeekStart), 1);
    uint8_t b[8] = {};
    EXPECT_EQ(stream_read(c.get(), b, 8), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "ello");
    // SeekEnd with -2 on 5 bytes of content gives 5 - 2 = 3.
    EXPECT_EQ(stream_seek(c.get(), -2, SeekEnd), 3);
    MemoryStreamInfo info{};
    ASSERT_TRUE(memory_stream_info(cs->content, &info));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(stream_close_free(c.release()), 0);
}

// ---- compressed containers ---------------------------------------------------

TEST(CompressedContainer, DecodesTheFourLetterExampleWithAndWithoutFooter) {
    for (bool crc : {false, true}) {
        // The arguments are the payload, the window field, the lookahead field and whether a
        // footer follows. The opened stream records both fields as they were stored.
        StreamPtr c(open_compressed_bytes(compressed_file(kFourA, 0x100, 4, crc)));
        ASSERT_TRUE(c) << "crc " << crc;
        auto* cs = static_cast<ContainerStream*>(c.get());
        EXPECT_EQ(cs->window_size_field, 0x100u);
        EXPECT_EQ(cs->lookahead_field, 4u);
        EXPECT_EQ(stream_tell(c.get()), 4);  // left at the end of the content
        EXPECT_EQ(read_all(c.get()), bytes_of("AAAA"));
    }
}

TEST(CompressedContainer, TheSourceMayBeClosedRightAfterwards) {
    StreamPtr source = memory_with(compressed_file(kFourA, 0x100, 4, true));
    ContainerHeader h{};
    ASSERT_TRUE(probe_container(source.get(), &h));
    StreamPtr c(open_compressed_container(source.get(), &h));
    // Releasing the source right after opening must not affect later reads, so the opener has
    // already taken all the content it needs from it.
    source.reset();
    ASSERT_TRUE(c);
    EXPECT_EQ(read_all(c.get()), bytes_of("AAAA"));
}

TEST(CompressedContainer, EmptyPayloadWithTheFooterOfNoBytes) {
    const Bytes file = compressed_file({}, 0x800, 4, true);
    // 20 header bytes, two 4-byte fields and a 4-byte footer make 32. The footer is the register
    // over no bytes, 0xFFFFFFFF.
    ASSERT_EQ(file.size(), 32u);
    EXPECT_EQ(Bytes(file.end() - 4, file.end()), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    StreamPtr c(open_compressed_bytes(file));
    ASSERT_TRUE(c);
    EXPECT_TRUE(read_all(c.get()).empty());

    StreamPtr plain(open_compressed_bytes(compressed_file({}, 0x800, 4, false)));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(read_all(plain.get()).empty());
}

TEST(CompressedContainer, FieldValuesAreDecodedAsTheLayoutSays) {
    // Only the lowest set bit of the window field counts, only the low byte
    // of the lookahead field.
    StreamPtr c(open_compressed_bytes(compressed_file(kFourA, 0xFFFFFF00u, 0xABCDEF04u, true)));
    ASSERT_TRUE(c);
    EXPECT_EQ(read_all(c.get()), bytes_of("AAAA"));
}

TEST(CompressedContainer, AnyChangedPayloadOrFooterByteFailsTheFooterCheck) {
    const Bytes good = compressed_file(kFourA, 0x100, 4, true);
    // Offset 28 is the first payload byte, after 20 header bytes and two 4-byte fields. The loop
    // runs through the footer, flipping bit 4 of each byte in turn.
    for (size_t at = 28; at < good.size(); ++at) {
        Bytes bad = good;
        bad[at] ^= 0x10;
        LogCapture log;
        EXPECT_EQ(open_compressed_bytes(bad), nullptr) << "byte " << at;
        ASSERT_EQ(log.lines.size(), 1u) << "byte " << at;
        EXPECT_EQ(log.lines[0].level, 5);
        // Each altered byte, whether in the payload or in the footer, must end in exactly one
        // level-5 mismatch message.
        EXPECT_EQ(log.lines[0].text.rfind("Could not validate checksum, expected ", 0), 0u) << log.lines[0].text;
    }
    // The numbers: the footer as stored, then the register over the payload.
    Bytes bad = good;
    // The footer is big-endian, so the last byte is its lowest. The stored value becomes the
    // register XOR 0xFF, while the register over the unchanged payload stays as it was.
    bad[bad.size() - 1] ^= 0xFF;
    LogCapture log;
    EXPECT_EQ(open_compressed_bytes(bad), nullptr);
    char expected[96];
    std::snprintf(expected, sizeof expected, "Could not validate checksum, expected %08X but found %08X",
                  reference_jamcrc(kFourA) ^ 0xFFu, reference_jamcrc(kFourA));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, expected);
}

TEST(CompressedContainer, TrailingBytesAfterTheFooterFail) {
    Bytes file = compressed_file(kFourA, 0x100, 4, true);
    // A single byte after the footer is enough to refuse the file, with one level-5 message.
    file.push_back(0);
    LogCapture log;
    EXPECT_EQ(open_compressed_bytes(file), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, 5);
}

TEST(CompressedContainer, AnUnreadableFooterIsReportedAsMissing) {
    const Bytes file = compressed_file(kFourA, 0x100, 4, true);
    // Reads fail from offset size - 4 on, which is the start of the footer, after the payload has
    // been read in full.
    StreamPtr source = faulty_with(file, UINT64_MAX, static_cast<int64_t>(file.size()) - 4);
    ContainerHeader h = probe_bytes(file);
    LogCapture log;
    EXPECT_EQ(open_compressed_container(source.get(), &h), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, 5);
    // A footer that cannot be read gets the same message as one that is absent.
    EXPECT_EQ(log.lines[0].text, "Expected to read out CRC from footer, but found none");
}

TEST(CompressedContainer, RefusesHeadersOfAnotherShape) {
    struct Case {
        const char* what;
        uint8_t kind, aux, crc, version;
    };
    // The rows refuse kind 0x11, versions 0 and 2, flags of value 2, and an aux_flag and crc_flag
    // that differ.
    const Case cases[] = {
        {"encrypted kind", 0x11, 0, 0, 1}, {"version 0", 0x22, 0, 0, 0},       {"version 2", 0x22, 0, 0, 2},
        {"aux_flag 2", 0x22, 2, 2, 1},     {"crc without aux", 0x22, 0, 1, 1}, {"aux without crc", 0x22, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Bytes file = container_header_bytes(c.kind, c.aux, c.crc, c.version, 0);
        // After the header come the fields 4 and 0x100, the payload and its check value.
        append_be32(file, 4);
        append_be32(file, 0x100);
        append(file, kFourA);
        append_be32(file, reference_jamcrc(kFourA));
        EXPECT_EQ(open_compressed_bytes(file), nullptr) << c.what;
    }
    StreamPtr s = memory_with(compressed_file(kFourA, 0x100, 4, false));
    ContainerHeader h = probe_bytes(compressed_file(kFourA, 0x100, 4, false));
    // A null source or a null header gives nullptr.
    EXPECT_EQ(open_compressed_container(nullptr, &h), nullptr);
    EXPECT_EQ(open_compressed_container(s.get(), nullptr), nullptr);
}

TEST(CompressedContainer, DecoderParametersOutOfRangeAreRefused) {
    struct Case {
        uint32_t window_field, lookahead_field;
        bool opens;
    };
    // The window bits are the position of the lowest set bit of the window field and must lie in
    // 4..15. The lookahead bits come from the low byte, must be at least 3 and must stay below the
    // window bits.
    const Case cases[] = {
        {0x8000, 14, true},     // 15 and 14: the largest pair
        {0x10, 3, true},        // 4 and 3: the smallest pair
        {0x0, 4, false},        // window field 0
        {0x10000, 4, false},    // 16 window bits
        {0x8, 3, false},        // 3 window bits
        {0x100, 8, false},      // lookahead equal to the window
        {0x100, 2, false},      // lookahead of 2 bits
        {0x100, 0x100, false},  // low byte 0
    };
    for (const Case& c : cases) {
        // One literal 'A' in any parameters.
        StreamPtr s(open_compressed_bytes(compressed_file({0xA0, 0x80}, c.window_field, c.lookahead_field, true)));
        EXPECT_EQ(s != nullptr, c.opens) << std::hex << c.window_field << " " << c.lookahead_field;
        if (s) {
            EXPECT_EQ(read_all(s.get()), bytes_of("A"));
        }
    }
}

TEST(CompressedContainer, TruncatedFilesAreRefused) {
    const Bytes file = compressed_file(kFourA, 0x100, 4, true);
    // Without a footer anything from 28 bytes on is a (possibly empty) payload.
    Bytes plain = compressed_file(kFourA, 0x100, 4, false);
    // Without a footer, 20 to 27 bytes lack part of the two 4-byte fields and are refused.
    for (size_t n = 20; n < 28; ++n)
        EXPECT_EQ(open_compressed_bytes(Bytes(plain.begin(), plain.begin() + n)), nullptr) << n;
    // At exactly 28 bytes the fields are complete and the payload is empty, which opens to empty
    // content.
    StreamPtr bare(open_compressed_bytes(Bytes(plain.begin(), plain.begin() + 28)));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(read_all(bare.get()).empty());
    // With a footer the file must hold the fields and the footer apart.
    for (size_t n = 20; n < 32; ++n) {
        LogCapture log;
        EXPECT_EQ(open_compressed_bytes(Bytes(file.begin(), file.begin() + n)), nullptr) << n;
    }
}

TEST(CompressedContainer, SourcesWithShortReadsDecodeTheSame) {
    std::mt19937 rng(3);
    Bytes data;
    // Six symbols drawn with a fixed seed give repetitive text, which produces many references.
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<uint8_t>("abcabd"[rng() % 6]));
    // greedy_items and encode_items use 8 window bits and 4 lookahead bits, which match the fields
    // 0x100 and 4 written into the file.
    const Bytes payload = encode_items(greedy_items(data, 8, 4), 8, 4);
    const Bytes file = compressed_file(payload, 0x100, 4, true);
    // One byte per read, seven per read and 1000 per read must all decode to the same data.
    for (uint64_t max_read : {1u, 7u, 1000u}) {
        StreamPtr source = faulty_with(file, max_read);
        ContainerHeader h = probe_bytes(file);
        StreamPtr c(open_compressed_container(source.get(), &h));
        ASSERT_TRUE(c) << max_read;
        EXPECT_EQ(read_all(c.get()), data) << max_read;
    }
}

TEST(CompressedContainer, AFailedReadInsideThePayloadFailsEvenWithoutFooter) {
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 / 7);
    const Bytes payload = encode_items(greedy_items(data, 8, 4), 8, 4);
    const Bytes file = compressed_file(payload, 0x100, 4, false);
    // Reads fail from the middle of the payload. With no footer to catch the damage, the opener
    // must treat the read failure itself as a refusal.
    StreamPtr source = faulty_with(file, UINT64_MAX, 28 + static_cast<int64_t>(payload.size()) / 2);
    ContainerHeader h = probe_bytes(file);
    EXPECT_EQ(open_compressed_container(source.get(), &h), nullptr);
}

TEST(CompressedContainer, AnExceptionFromTheSourcePassesThroughAndLeaksNothing) {
    Bytes data(20000, 'x');
    for (size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<uint8_t>(i);
    const Bytes payload = encode_items(greedy_items(data, 8, 4), 8, 4);
    const Bytes file = compressed_file(payload, 0x100, 4, true);
    ContainerHeader h = probe_bytes(file);
    // The fourth argument makes the source throw at that offset: 24 is inside the fields after the
    // header, 2000 is inside the payload and size - 2 is inside the footer. Each time the
    // std::runtime_error must reach the caller.
    for (int64_t at : {int64_t{24}, int64_t{2000}, static_cast<int64_t>(file.size()) - 2}) {
        StreamPtr source = faulty_with(file, UINT64_MAX, INT64_MAX, at);
        EXPECT_THROW(open_compressed_container(source.get(), &h), std::runtime_error) << at;
    }
}
