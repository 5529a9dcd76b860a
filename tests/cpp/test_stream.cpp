// Stream kinds: the edge cases that catch real faults in positions and growth.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/container/checksum_stream.h"
#include "core/container/decompress_stream.h"
#include "core/mdf/block.h"
#include "core/mdf/data_section.h"
#include "busrover/stream/stream.h"
#include "tests/cpp/test_support.h"

using namespace busrover;
using namespace testsupport;

namespace {

std::string temp_file(const std::vector<uint8_t>& content) {
    char name[] = "/tmp/busrover_stream_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (!content.empty()) {
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    }
    close(fd);
    return name;
}

std::vector<uint8_t> iota_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace

TEST(Stream, HelpersOnAbsentStreamsAndOperations) {
    EXPECT_EQ(stream_close(nullptr), 0);
    EXPECT_EQ(stream_size(nullptr), -1);
    EXPECT_FALSE(stream_seek_to(nullptr, 0));

    const std::string path = temp_file({1, 2, 3});
    Stream* r = file_stream_open(path.c_str(), FileAccess::Read);
    ASSERT_NE(r, nullptr);
    uint8_t b = 0;
    EXPECT_EQ(stream_write(r, &b, 1), -2);
    EXPECT_EQ(stream_close_free(r), 0);

    Stream* w = file_stream_open(path.c_str(), FileAccess::Write);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(stream_read(w, &b, 1), -2);
    EXPECT_EQ(stream_close_free(w), 0);

    EXPECT_EQ(file_stream_open(path.c_str(), 3), nullptr);
    EXPECT_EQ(file_stream_open(nullptr, FileAccess::Read), nullptr);
    EXPECT_EQ(file_stream_open("/nonexistent/busrover", FileAccess::Read), nullptr);
    std::remove(path.c_str());
}

TEST(FileStream, PositionsSizeAndEnd) {
    const auto content = iota_bytes(1000);
    const std::string path = temp_file(content);
    StreamPtr f(file_stream_open(path.c_str(), FileAccess::Read));
    ASSERT_TRUE(f);
    uint8_t buf[16];
    ASSERT_EQ(stream_read(f.get(), buf, 10), 10);
    EXPECT_EQ(stream_size(f.get()), 1000);
    EXPECT_EQ(stream_tell(f.get()), 10);  // size leaves the position alone
    EXPECT_EQ(stream_seek(f.get(), 5, 3), -1);
    EXPECT_EQ(stream_tell(f.get()), 10);
    EXPECT_EQ(stream_seek(f.get(), 10, SeekStart), 10);  // shortcut: already there
    EXPECT_EQ(stream_seek(f.get(), 0, SeekEnd), 1000);
    EXPECT_EQ(stream_read(f.get(), buf, 16), 0);
    EXPECT_EQ(stream_tell(f.get()), 1000);
    EXPECT_EQ(stream_seek(f.get(), 998, SeekStart), 998);
    EXPECT_EQ(stream_read(f.get(), buf, 16), 2);
    EXPECT_EQ(buf[1], content[999]);
    f.reset();
    std::remove(path.c_str());
}

TEST(FileStream, ReadWriteOpensExistingFile) {
    const std::string path = temp_file({9, 9, 9, 9});
    StreamPtr f(file_stream_open(path.c_str(), FileAccess::ReadWrite));
    ASSERT_TRUE(f);
    const uint8_t two[] = {1, 2};
    EXPECT_EQ(stream_seek(f.get(), 1, SeekStart), 1);
    EXPECT_EQ(stream_write(f.get(), two, 2), 2);
    uint8_t all[4];
    EXPECT_EQ(stream_seek(f.get(), 0, SeekStart), 0);
    EXPECT_EQ(stream_read(f.get(), all, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(all, all + 4), (std::vector<uint8_t>{9, 1, 2, 9}));
    f.reset();
    std::remove(path.c_str());
}

// Every kind's seek starts from the same arithmetic; the kinds differ only
// in how they bound the target.
TEST(Stream, SeekTargetFromEachOriginWithoutWrapping) {
    struct Case {
        const char* name;
        int64_t offset;
        int32_t origin;
        bool lands;
        uint64_t target;
    };
    constexpr uint64_t here = 10, end = 100;
    const Case cases[] = {
        {"from the start", 7, SeekStart, true, 7},
        {"before the start", -1, SeekStart, false, 0},
        {"back from here", -10, SeekCurrent, true, 0},
        {"back past 0", -11, SeekCurrent, false, 0},
        {"past the end is left to the kind", 5, SeekEnd, true, 105},
        {"the most negative offset", INT64_MIN, SeekEnd, false, 0},
        {"unknown origin", 0, 3, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t target = 12345;
        EXPECT_EQ(stream_seek_target(c.offset, c.origin, here, end, &target), c.lands) << c.name;
        if (c.lands) {
            EXPECT_EQ(target, c.target) << c.name;
        }
    }
    uint64_t target = 0;
    ASSERT_TRUE(stream_seek_target(INT64_MAX, SeekEnd, 0, UINT64_MAX - 5, &target));
    EXPECT_EQ(target, UINT64_MAX) << "a sum past 2**64 stays at the top instead of wrapping to a small position";
}

TEST(Stream, CopyStopsAtFirstEmptyRead) {
    StreamPtr empty(memory_stream_create());
    StreamPtr dst(memory_stream_create());
    stream_copy(empty.get(), dst.get());
    EXPECT_EQ(stream_size(dst.get()), 0);

    const auto content = iota_bytes(10000);
    StreamPtr src = memory_with(content);
    EXPECT_TRUE(stream_copy_checked(src.get(), dst.get()));
    MemoryStreamInfo info{};
    ASSERT_TRUE(memory_stream_info(dst.get(), &info));
    ASSERT_EQ(info.size, content.size());
    EXPECT_EQ(std::memcmp(info.data, content.data(), content.size()), 0);
}

TEST(MemoryStream, GrowsByDoublingFromTwo) {
    StreamPtr m(memory_stream_create());
    MemoryStreamInfo info{};
    const uint8_t data[10] = {};
    stream_write(m.get(), data, 1);
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.capacity, 2u);
    stream_write(m.get(), data, 3);
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.capacity, 4u);
    stream_write(m.get(), data, 10);
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.capacity, 16u);
    EXPECT_EQ(info.size, 14u);
}

TEST(MemoryStream, ReserveGrowsOnceAndKeepsTheContent) {
    StreamPtr m(memory_stream_create());
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    stream_write(m.get(), data, 5);
    ASSERT_TRUE(memory_stream_reserve(m.get(), 1000));
    MemoryStreamInfo info{};
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.capacity, 1000u);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.position, 5u);
    EXPECT_EQ(std::memcmp(info.data, data, 5), 0);
    // Writes within the reservation leave the capacity as it is.
    const std::vector<uint8_t> more(995, 7);
    stream_write(m.get(), more.data(), more.size());
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.capacity, 1000u);
    EXPECT_EQ(info.size, 1000u);
    // A smaller reservation changes nothing; other kinds of stream are refused.
    EXPECT_TRUE(memory_stream_reserve(m.get(), 10));
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.capacity, 1000u);
    EXPECT_FALSE(memory_stream_reserve(nullptr, 10));
    StreamPtr cache(cached_stream_create(m.get(), false, 64));
    EXPECT_FALSE(memory_stream_reserve(cache.get(), 10));
}

// Bytes produced in place count only once committed, land where a write
// would put them (a gap left by a seek reads as zeros), and a commit beyond
// the room given changes nothing.
TEST(MemoryStream, SpaceAndCommitActLikeAWrite) {
    StreamPtr m(memory_stream_create());
    const uint8_t head[3] = {1, 2, 3};
    stream_write(m.get(), head, 3);
    ASSERT_EQ(stream_seek(m.get(), 5, SeekStart), -1);  // past the capacity of 4
    ASSERT_TRUE(memory_stream_reserve(m.get(), 8));
    ASSERT_EQ(stream_seek(m.get(), 5, SeekStart), 5);
    uint8_t* space = memory_stream_space(m.get(), 100);
    ASSERT_NE(space, nullptr);
    MemoryStreamInfo info{};
    memory_stream_info(m.get(), &info);
    EXPECT_GE(info.capacity, 105u);
    EXPECT_EQ(info.position, 5u);
    std::memset(space, 9, 100);
    EXPECT_FALSE(memory_stream_commit(m.get(), info.capacity - 4));
    ASSERT_TRUE(memory_stream_commit(m.get(), 60));
    memory_stream_info(m.get(), &info);
    EXPECT_EQ(info.size, 65u);
    EXPECT_EQ(info.position, 65u);
    std::vector<uint8_t> expected(65, 9);
    expected[0] = 1, expected[1] = 2, expected[2] = 3, expected[3] = 0, expected[4] = 0;
    EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.size), expected);
    // Other kinds of stream are refused.
    StreamPtr cache(cached_stream_create(m.get(), false, 64));
    EXPECT_EQ(memory_stream_space(cache.get(), 1), nullptr);
    EXPECT_FALSE(memory_stream_commit(cache.get(), 0));
    EXPECT_EQ(memory_stream_space(nullptr, 1), nullptr);
}

TEST(MemoryStream, ReadsAndSeeksAroundTheSize) {
    StreamPtr m = memory_with({1, 2, 3, 4, 5});  // capacity 8
    uint8_t b[8];
    EXPECT_EQ(stream_seek(m.get(), 5, SeekStart), 5);
    EXPECT_EQ(stream_read(m.get(), b, 1), 0);
    EXPECT_EQ(stream_seek(m.get(), 7, SeekStart), 7);  // between size and capacity
    EXPECT_EQ(stream_read(m.get(), b, 1), 0);
    EXPECT_EQ(stream_seek(m.get(), 9, SeekStart), -1);  // beyond the capacity
    EXPECT_EQ(stream_tell(m.get()), 7);
    EXPECT_EQ(stream_seek(m.get(), -1, SeekStart), -1);
    EXPECT_EQ(stream_seek(m.get(), 0, 7), -1);

    // A write after a seek past the size fills the gap with zeros, not with
    // whatever the allocation held.
    {
        StreamPtr g = memory_with({1, 2, 3, 4, 5});
        ASSERT_EQ(stream_seek(g.get(), 7, SeekStart), 7);
        const uint8_t nine = 9;
        ASSERT_EQ(stream_write(g.get(), &nine, 1), 1);
        MemoryStreamInfo info{};
        memory_stream_info(g.get(), &info);
        ASSERT_EQ(info.size, 8u);
        EXPECT_EQ(std::vector<uint8_t>(info.data + 5, info.data + 8), (std::vector<uint8_t>{0, 0, 9}));
    }

    // Seeking past the end from End extends the content with zeros.
    EXPECT_EQ(stream_seek(m.get(), 3, SeekEnd), 8);
    EXPECT_EQ(stream_size(m.get()), 8);
    stream_seek(m.get(), 4, SeekStart);
    EXPECT_EQ(stream_read(m.get(), b, 8), 4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST(CachedStream, RefillsAcrossThePieceEnd) {
    const auto content = iota_bytes(100);
    StreamPtr inner = memory_with(content);
    FaultyStream counting = faulty_over(inner.get());         // counts the reads that reach inner
    StreamPtr c(cached_stream_create(&counting, false, 13));  // rounded up to 16
    uint8_t b[40];
    EXPECT_EQ(stream_read(c.get(), b, 10), 10);
    EXPECT_EQ(counting.reads, 1);
    EXPECT_EQ(stream_read(c.get(), b, 30), 30);  // crosses two piece ends
    EXPECT_EQ(std::memcmp(b, content.data() + 10, 30), 0);
    EXPECT_EQ(stream_tell(c.get()), 40);

    // Seeking to just after the cached piece needs no refill; the next read does.
    const int reads = counting.reads;
    EXPECT_EQ(stream_seek(c.get(), 48, SeekStart), 48);  // piece is [32, 48)
    EXPECT_EQ(counting.reads, reads);
    EXPECT_EQ(stream_read(c.get(), b, 1), 1);
    EXPECT_EQ(b[0], content[48]);
    EXPECT_EQ(counting.reads, reads + 1);

    // Inside the piece: no inner read.
    EXPECT_EQ(stream_seek(c.get(), 50, SeekStart), 50);
    EXPECT_EQ(counting.reads, reads + 1);
    EXPECT_EQ(stream_seek(c.get(), 0, 9), -1);
}

TEST(CachedStream, ShortReadAtTheEndAndSizeThroughTheCache) {
    const auto content = iota_bytes(100);
    StreamPtr inner = memory_with(content);
    StreamPtr c(cached_stream_create(inner.get(), false, 64));
    uint8_t b[200];
    EXPECT_EQ(stream_seek(c.get(), 90, SeekStart), 90);
    EXPECT_EQ(stream_read(c.get(), b, 200), 10);
    // The loader's size query: seek to the end through the cache must report
    // the inner size, and the position must come back.
    stream_seek(c.get(), 5, SeekStart);
    EXPECT_EQ(stream_size(c.get()), 100);
    EXPECT_EQ(stream_tell(c.get()), 5);
    EXPECT_EQ(stream_seek(c.get(), 0, SeekEnd), 100);
    EXPECT_EQ(stream_read(c.get(), b, 1), 0);
    // Past the end: the position stands, reads give nothing.
    EXPECT_EQ(stream_seek(c.get(), 1000, SeekStart), 1000);
    EXPECT_EQ(stream_read(c.get(), b, 1), 0);
    EXPECT_EQ(stream_seek(c.get(), 3, SeekStart), 3);
    EXPECT_EQ(stream_read(c.get(), b, 2), 2);
    EXPECT_EQ(b[0], content[3]);
}

TEST(CachedStream, ClosesAnOwnedInnerStream) {
    const auto content = iota_bytes(10);
    Stream* inner = memory_stream_create();
    stream_write(inner, content.data(), content.size());
    Stream* c = cached_stream_create(inner, true, 8);
    EXPECT_EQ(stream_close_free(c), 0);  // frees both; the sanitizer build checks for leaks
}

TEST(WindowStream, ClampsToItsRange) {
    const auto content = iota_bytes(200);
    StreamPtr inner = memory_with(content);
    StreamPtr w(window_stream_create(inner.get(), 28, 100));
    ASSERT_TRUE(w);
    EXPECT_EQ(stream_tell(w.get()), 0);
    uint8_t b[200];
    EXPECT_EQ(stream_read(w.get(), b, 200), 72);
    EXPECT_EQ(b[0], content[28]);
    EXPECT_EQ(stream_seek(w.get(), -4, SeekEnd), 68);
    EXPECT_EQ(stream_seek(w.get(), 500, SeekStart), 72);
    EXPECT_EQ(stream_seek(w.get(), -5, SeekStart), 0);
    const int64_t inner_pos = stream_tell(inner.get());
    EXPECT_EQ(stream_seek(w.get(), 1, 3), -1);
    EXPECT_EQ(stream_tell(inner.get()), inner_pos);
    EXPECT_EQ(window_stream_create(nullptr, 0, 0), nullptr);
}

TEST(WindowStream, OpenEndedRunsToTheInnerEnd) {
    const auto content = iota_bytes(200);
    StreamPtr inner = memory_with(content);
    StreamPtr w(window_stream_create(inner.get(), 150, 0));
    uint8_t b[100];
    EXPECT_EQ(stream_read(w.get(), b, 100), 50);
    EXPECT_EQ(stream_seek(w.get(), -10, SeekEnd), 40);
    EXPECT_EQ(stream_read(w.get(), b, 100), 10);
    EXPECT_EQ(b[0], content[190]);
}

TEST(CachedStream, ReadsLittleAfterAJumpAndMoreWhileGoingStraightOn) {
    const auto content = iota_bytes(1 << 20);
    StreamPtr inner = memory_with(content);
    FaultyStream counting = faulty_over(inner.get());  // counts the reads that reach inner
    StreamPtr c(cached_stream_create(&counting, false, 262144));
    std::vector<uint8_t> b(200000);
    // A small positioned read far into the file costs a small inner read.
    EXPECT_EQ(stream_seek(c.get(), 700000, SeekStart), 700000);
    EXPECT_EQ(stream_read(c.get(), b.data(), 24), 24);
    ASSERT_EQ(counting.asked.size(), 1u);
    EXPECT_EQ(counting.asked.back(), 16384u);
    EXPECT_EQ(b[0], content[700000]);
    // Reading straight on doubles the request up to the capacity.
    EXPECT_EQ(stream_seek(c.get(), 0, SeekStart), 0);
    EXPECT_EQ(stream_read(c.get(), b.data(), 200000), 200000);
    EXPECT_EQ(stream_read(c.get(), b.data(), 200000), 200000);
    EXPECT_EQ(std::memcmp(b.data(), content.data() + 200000, 200000), 0);
    const std::vector<uint64_t> expected = {16384, 32768, 65536, 131072, 262144};
    ASSERT_GE(counting.asked.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<uint64_t>(counting.asked.begin() + 1, counting.asked.begin() + 1 + expected.size()),
              expected);
}

// ---- the contract every kind keeps, shown with a fault-injecting source -----

namespace {

// A fault-injecting source over content (shared with the container tests).
StreamPtr faulty(const std::vector<uint8_t>& content, int64_t fail_at = INT64_MAX) {
    return faulty_with(content, UINT64_MAX, fail_at);
}
FaultyStream* faults(const StreamPtr& s) { return static_cast<FaultyStream*>(s.get()); }

}  // namespace

TEST(StreamContract, AnAbsentOperationIsMinusTwoInEveryKind) {
    const auto content = iota_bytes(16);
    StreamPtr inner = memory_with(content);
    StreamPtr cached(cached_stream_create(inner.get(), false, 64));
    StreamPtr checksum(checksum_stream_create(inner.get()));
    StreamPtr decompress(decompress_stream_create(inner.get(), 8, 4));
    uint8_t b[4] = {};
    EXPECT_EQ(stream_write(cached.get(), b, 1), -2);
    EXPECT_EQ(stream_tell(checksum.get()), -2);
    EXPECT_EQ(stream_seek(checksum.get(), 0, SeekStart), -2);
    EXPECT_EQ(stream_write(decompress.get(), b, 1), -2);
    EXPECT_EQ(stream_tell(decompress.get()), -2);
    EXPECT_EQ(stream_seek(decompress.get(), 0, SeekStart), -2);
    // Nothing to close is success, and a kind without close still frees.
    EXPECT_EQ(stream_close(checksum.get()), 0);
    EXPECT_EQ(stream_close_free(checksum.release()), 0);
}

// Advice reaches the stream that reads from the source, with the offsets
// of that stream, through every filter that maps bytes one to one; a
// decompressor, and kinds that read nothing from afar, leave it out.
TEST(StreamContract, AdviceReachesTheSourceWithItsOffsetsMapped) {
    constexpr uint64_t kAll = UINT64_MAX;
    struct Case {
        const char* stack;
        uint64_t offset, length;
        int64_t result;
        std::vector<std::pair<uint64_t, uint64_t>> advised;
    };
    const std::vector<Case> cases = {
        {"cache", 100, 50, 0, {{100, 50}}},
        {"checksum", 7, kAll, 0, {{7, kAll}}},
        {"window", 100, 50, 0, {{1100, 50}}},
        {"window", 3900, kAll, 0, {{4900, 100}}},  // cut at the window's end
        {"window", 4000, 1, -1, {}},               // past it: nothing to read ahead
        {"open window", 10, kAll, 0, {{1010, kAll - 1010}}},
        {"cache over window", 0, 10, 0, {{1000, 10}}},
        {"span", 10, kAll, 0, {{510, 990}}},
        {"span", 1000, 1, -1, {}},
        {"decompressor", 0, kAll, -2, {}},
    };
    const auto content = iota_bytes(8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stack) + " at " + std::to_string(c.offset));
        StreamPtr inner = memory_with(content);
        FaultyStream source = faulty_over(inner.get());
        StreamPtr window(window_stream_create(&source, 1000, std::string(c.stack) == "open window" ? 0 : 5000));
        SpanStream span;
        span_stream_point(&span, &source, 500, 1000);
        StreamPtr top;
        const std::string stack = c.stack;
        if (stack == "cache") top.reset(cached_stream_create(&source, false, 64));
        if (stack == "checksum") top.reset(checksum_stream_create(&source));
        if (stack == "cache over window") top.reset(cached_stream_create(window.get(), false, 64));
        if (stack == "decompressor") top.reset(decompress_stream_create(&source, 8, 4));
        Stream* advised = top ? top.get() : stack == "span" ? static_cast<Stream*>(&span) : window.get();
        EXPECT_EQ(stream_advise(advised, c.offset, c.length), c.result);
        EXPECT_EQ(source.advised, c.advised);
        EXPECT_EQ(source.reads, 0) << "advice reads nothing";
    }
    // Kinds that read nothing from afar have no use for it.
    StreamPtr memory = memory_with(content);
    EXPECT_EQ(stream_advise(memory.get(), 0, 10), -2);
    const std::string path = temp_file(content);
    StreamPtr file(file_stream_open(path.c_str(), FileAccess::Read));
    EXPECT_EQ(stream_advise(file.get(), 0, 10), -2);
    std::remove(path.c_str());
}

TEST(StreamContract, SizeChecksEverySeek) {
    const auto content = iota_bytes(40);
    StreamPtr s = faulty(content);
    ASSERT_EQ(stream_seek(s.get(), 7, SeekStart), 7);
    EXPECT_EQ(stream_size(s.get()), 40);
    EXPECT_EQ(stream_tell(s.get()), 7);  // back where it stood

    faults(s)->fail_seek = true;
    EXPECT_LT(stream_size(s.get()), 0);
    faults(s)->fail_seek = false;
    faults(s)->fail_tell = true;
    EXPECT_LT(stream_size(s.get()), 0);

    // A window over a source whose size cannot be found cannot seek from its end.
    faults(s)->fail_tell = false;
    StreamPtr w(window_stream_create(s.get(), 4, 0));
    ASSERT_TRUE(w);
    faults(s)->fail_seek = true;
    EXPECT_EQ(stream_seek(w.get(), -1, SeekEnd), -1);
    // Nor be made over it.
    EXPECT_EQ(window_stream_create(s.get(), 4, 0), nullptr);
}

TEST(StreamContract, AReadErrorIsNotTheEndOfData) {
    const auto content = iota_bytes(100);
    // Through the cache: bytes before the fault arrive, then the fault shows,
    // and it shows again on the next read rather than turning into an end.
    StreamPtr source = faulty(content, 30);
    StreamPtr cached(cached_stream_create(source.get(), false, 16));
    uint8_t b[64];
    EXPECT_EQ(stream_read(cached.get(), b, 64), 30);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 30), std::vector<uint8_t>(content.begin(), content.begin() + 30));
    EXPECT_EQ(stream_read(cached.get(), b, 64), -1);
    EXPECT_EQ(stream_read(cached.get(), b, 1), -1);
    // A failed seek under the cache is a failed read, not an end.
    EXPECT_EQ(stream_seek(cached.get(), 5, SeekStart), 5);
    faults(source)->fail_seek = true;
    EXPECT_EQ(stream_read(cached.get(), b, 8), 8);  // from the piece read at 5
    EXPECT_EQ(b[0], content[5]);
    EXPECT_EQ(stream_seek(cached.get(), 0, SeekStart), 0);  // stands there; the read finds out
    EXPECT_EQ(stream_read(cached.get(), b, 8), -1);

    // Through a bounded window: a position that cannot be told fails the read.
    StreamPtr other = faulty(content);
    StreamPtr w(window_stream_create(other.get(), 10, 50));
    ASSERT_TRUE(w);
    EXPECT_EQ(stream_read(w.get(), b, 8), 8);
    faults(other)->fail_tell = true;
    EXPECT_EQ(stream_read(w.get(), b, 8), -1);

    // A file whose reads fail (a directory opens, but reading it fails).
    Stream* dir = file_stream_open("/tmp", FileAccess::Read);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(stream_read(dir, b, 8), -1);
    EXPECT_EQ(stream_read(dir, b, 8), -1);
    EXPECT_EQ(stream_close_free(dir), 0);
}

TEST(StreamContract, ReadingPastTheEndIsStillTheEnd) {
    // Ends must stay ends: a file, and a cache over a memory stream that
    // cannot stand beyond its capacity.
    const auto content = iota_bytes(10);
    const std::string path = temp_file(content);
    StreamPtr file(file_stream_open(path.c_str(), FileAccess::Read));
    uint8_t b[16];
    EXPECT_EQ(stream_read(file.get(), b, 16), 10);
    EXPECT_EQ(stream_read(file.get(), b, 16), 0);
    StreamPtr inner = memory_with(content);
    StreamPtr cached(cached_stream_create(inner.get(), false, 8));
    EXPECT_EQ(stream_seek(cached.get(), 5000, SeekStart), 5000);
    EXPECT_EQ(stream_read(cached.get(), b, 4), 0);
    std::remove(path.c_str());
}

TEST(StreamContract, CloseReportsAndFreeReleasesApart) {
    int closes = 0, frees = 0;
    {
        // A failed close of an owned inner stream is the owner's failed
        // close; both records go all the same.
        StreamPtr source = faulty(iota_bytes(8));
        faults(source)->close_result = -1;
        faults(source)->closes = &closes;
        faults(source)->frees = &frees;
        Stream* cached = cached_stream_create(source.release(), true, 8);
        EXPECT_EQ(stream_close_free(cached), -1);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(frees, 1);
    }
    {
        // Close alone keeps the record: a second close does nothing and a
        // free after it does not close again.
        StreamPtr source = faulty(iota_bytes(8));
        faults(source)->close_result = -1;
        faults(source)->closes = &closes;
        faults(source)->frees = &frees;
        Stream* s = source.release();
        EXPECT_EQ(stream_close(s), -1);
        EXPECT_EQ(stream_close(s), 0);
        EXPECT_EQ(frees, 1);
        stream_free(s);
        EXPECT_EQ(closes, 2);
        EXPECT_EQ(frees, 2);
    }
    {
        // Free alone closes first, so nothing leaks.
        StreamPtr source = faulty(iota_bytes(8));
        faults(source)->closes = &closes;
        faults(source)->frees = &frees;
        stream_free(source.release());
        EXPECT_EQ(closes, 3);
        EXPECT_EQ(frees, 3);
    }
    // A closed file stream refuses every operation but close and free.
    const std::string path = temp_file(iota_bytes(4));
    Stream* file = file_stream_open(path.c_str(), FileAccess::Read);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(stream_close(file), 0);
    uint8_t b[4];
    EXPECT_EQ(stream_read(file, b, 4), -1);
    EXPECT_EQ(stream_tell(file), -1);
    EXPECT_EQ(stream_seek(file, 0, SeekStart), -1);
    EXPECT_EQ(stream_close(file), 0);
    stream_free(file);
    std::remove(path.c_str());
}

TEST(StreamContract, FieldReadsCheckTheirSeek) {
    const auto content = iota_bytes(32);
    StreamPtr s = faulty(content);
    FieldCursor cursor(s.get());
    uint32_t value = 0;
    ASSERT_TRUE(cursor.read_u32(&value));
    // With the seek failing the stream would deliver bytes from wherever it
    // stands; the field must not take them.
    faults(s)->fail_seek = true;
    EXPECT_FALSE(cursor.read_u32(&value));
}
