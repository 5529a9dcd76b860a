// What every C++ test may need around the core: one log capture and one
// stream with injectable faults. Depends on the streams and the log only, so
// the tests of the file model (linked without the bus and container layers)
// use it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "busrover/log/log.h"
#include "busrover/stream/stream.h"

// Its own namespace, outside busrover: test files say `using namespace
// busrover`, and a busrover::testing would then clash with gtest's ::testing.
namespace testsupport {

using namespace busrover;

// Collects the messages of the logging core while it lives, every level;
// the previous sink (standard error) and level come back afterwards.
struct LogCapture {
    struct Line {
        int32_t level;
        std::string text;
    };
    std::vector<Line> lines;
    int32_t saved_level;

    LogCapture() : saved_level(log_output_level) {
        log_set_output_level(0);
        log_set_sink(LogFlag::Message, this, [](LogMessage* m, void* user) {
            static_cast<LogCapture*>(user)->lines.push_back({m->level, std::string(m->message_start, m->append)});
        });
    }
    ~LogCapture() {
        log_set_sink(0xFFFF, nullptr, &log_stderr_sink);
        log_set_output_level(saved_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool has(LogLevel level, const std::string& text) const {
        for (const Line& line : lines)
            if (line.level == static_cast<int32_t>(level) && line.text == text) return true;
        return false;
    }
};

// A stream in front of another one, with faults: reads deliver at most
// max_read bytes; a read starting at or past fail_at fails (-1) and one
// reaching past it is cut short there; a read reaching past throw_at throws,
// and so does read number throw_at_read (counted from 1), as a Python
// stream's exception would travel; writes accept write_limit bytes in all,
// then nothing; seeks and tells fail when asked to; the first close answers
// close_result. Every read is counted in reads and its size kept in asked;
// closes that did something and frees are counted where asked. Advice is
// kept in advised, as (offset, length), and taken.
//
// Made by faulty_with (owning a memory stream over the content, released by
// its close) or on the stack over a borrowed stream:
//     FaultyStream counting = faulty_over(inner.get());
struct FaultyStream : Stream {
    Stream* inner = nullptr;
    StreamPtr owned;  // inner, when this stream owns it
    uint64_t max_read = UINT64_MAX;
    int64_t fail_at = INT64_MAX;
    int64_t throw_at = INT64_MAX;
    int64_t throw_at_read = 0;  // 0: none
    uint64_t write_limit = UINT64_MAX;
    bool fail_seek = false;
    bool fail_tell = false;
    int32_t close_result = 0;  // what the first close answers
    bool closed = false;
    int* closes = nullptr;
    int* frees = nullptr;
    int reads = 0;
    std::vector<uint64_t> asked;
    std::vector<std::pair<uint64_t, uint64_t>> advised;
};

inline int64_t faulty_read(Stream* s, void* buffer, uint64_t count) {
    auto* f = static_cast<FaultyStream*>(s);
    ++f->reads;
    f->asked.push_back(count);
    if (f->reads == f->throw_at_read) throw std::runtime_error("read failed");
    if (count == 0) return 0;
    const int64_t here = stream_tell(f->inner);
    if (here >= f->fail_at) return -1;
    if (count > f->max_read) count = f->max_read;
    if (f->fail_at != INT64_MAX && here + static_cast<int64_t>(count) > f->fail_at)
        count = static_cast<uint64_t>(f->fail_at - here);
    if (here + static_cast<int64_t>(count) > f->throw_at) throw std::runtime_error("source read raised");
    return stream_read(f->inner, buffer, count);
}
inline int64_t faulty_write(Stream* s, const void* buffer, uint64_t count) {
    auto* f = static_cast<FaultyStream*>(s);
    const uint64_t n = count < f->write_limit ? count : f->write_limit;
    f->write_limit -= n;
    return n ? stream_write(f->inner, buffer, n) : 0;
}
inline int64_t faulty_tell(Stream* s) {
    auto* f = static_cast<FaultyStream*>(s);
    return f->fail_tell ? -1 : stream_tell(f->inner);
}
inline int64_t faulty_seek(Stream* s, int64_t o, int32_t w) {
    auto* f = static_cast<FaultyStream*>(s);
    return f->fail_seek ? -1 : stream_seek(f->inner, o, w);
}
// Releases the owned inner stream; the record stays until its free.
inline int32_t faulty_close(Stream* s) {
    auto* f = static_cast<FaultyStream*>(s);
    if (f->closed) return 0;
    f->closed = true;
    if (f->closes) ++*f->closes;
    f->owned.reset();
    f->inner = nullptr;
    return f->close_result;
}
inline void faulty_free(Stream* s) {
    auto* f = static_cast<FaultyStream*>(s);
    if (f->frees) ++*f->frees;
    stream_delete<FaultyStream>(s);
}
inline int64_t faulty_advise(Stream* s, uint64_t offset, uint64_t length) {
    static_cast<FaultyStream*>(s)->advised.emplace_back(offset, length);
    return 0;
}
// Without close and free: for records on the stack, which nothing may free.
inline constexpr StreamOps kFaultyBorrowedOps{faulty_read, faulty_write, faulty_tell,  faulty_seek,
                                              nullptr,     nullptr,      faulty_advise};
inline constexpr StreamOps kFaultyOps{faulty_read,  faulty_write, faulty_tell,  faulty_seek,
                                      faulty_close, faulty_free,  faulty_advise};

// A memory stream holding content, positioned at 0.
inline StreamPtr memory_with(const std::vector<uint8_t>& content) {
    StreamPtr s(memory_stream_create());
    EXPECT_EQ(stream_write(s.get(), content.data(), content.size()), static_cast<int64_t>(content.size()));
    stream_seek(s.get(), 0, SeekStart);
    return s;
}

// A fault stream over a borrowed inner stream, for the stack; set the faults afterwards.
inline FaultyStream faulty_over(Stream* inner) {
    FaultyStream f;
    f.ops = &kFaultyBorrowedOps;
    f.inner = inner;
    return f;
}

// A fault stream over its own memory stream holding content.
inline StreamPtr faulty_with(const std::vector<uint8_t>& content, uint64_t max_read, int64_t fail_at = INT64_MAX,
                             int64_t throw_at = INT64_MAX) {
    auto* f = stream_new<FaultyStream>();
    if (!f) return StreamPtr();
    f->ops = &kFaultyOps;
    f->owned = memory_with(content);
    f->inner = f->owned.get();
    f->max_read = max_read;
    f->fail_at = fail_at;
    f->throw_at = throw_at;
    return StreamPtr(f);
}

}  // namespace testsupport
