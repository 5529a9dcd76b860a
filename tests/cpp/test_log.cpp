// Logging core: line layout, cuts at 510 characters, the standard-error sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "busrover/log/log.h"

using namespace busrover;

namespace {

struct Captured {
    int calls = 0;
    int32_t level = 0;
    std::string line;     // buffer start up to the append position
    std::string message;  // message start up to its NUL
    std::string tag;      // tag start to tag end
    bool message_at_append = false;
};

// Sink callback installed by LogTest::sink with user pointing at the fixture's Captured. It copies
// the line from buffer_start up to append, the tag range, and the message as a NUL-terminated
// string from message_start. It also checks on every call that the buffer is exactly 510
// characters and that append never passes its end.
void capture(LogMessage* m, void* user) {
    auto* c = static_cast<Captured*>(user);
    ++c->calls;
    c->level = m->level;
    c->line.assign(m->buffer_start, m->append);
    c->tag.assign(m->tag_start, m->tag_end);
    // Computed before anything else is read so a test can tell that the message section is empty,
    // as when the Message flag is off.
    c->message_at_append = m->message_start == m->append;
    c->message = m->message_start;
    EXPECT_LE(m->append, m->buffer_end);
    EXPECT_EQ(m->buffer_end - m->buffer_start, 510);
}

class LogTest : public ::testing::Test {
protected:
    // Restores the standard-error sink for all flags and drops the tag prefix, so no test's sink
    // or prefix leaks into the next test.
    void TearDown() override {
        log_set_sink(0xFFFF, nullptr, &log_stderr_sink);
        log_set_tag_prefix(nullptr);
    }
    Captured captured;
    // Routes log output to capture with the given layout flags; each call replaces the previous
    // sink.
    void sink(uint32_t flags) { log_set_sink(flags, &captured, &capture); }
};

}  // namespace

TEST_F(LogTest, MessageOnlyIsTheFormattedText) {
    sink(LogFlag::Message);
    log_write(5, nullptr, "Could not parse block at offset %llu", 4096ULL);
    EXPECT_EQ(captured.calls, 1);
    EXPECT_EQ(captured.level, 5);
    EXPECT_EQ(captured.line, "Could not parse block at offset 4096");
    EXPECT_EQ(captured.message, captured.line);
}

TEST_F(LogTest, LongMessagesAreCutAt510Characters) {
    sink(LogFlag::Message);
    const std::string long_text(600, 'x');
    log_write(5, nullptr, "%s", long_text.c_str());
    // The 600 characters are cut to the 510 the buffer holds. The line and the NUL-terminated
    // message then agree.
    EXPECT_EQ(captured.line, std::string(510, 'x'));
    EXPECT_EQ(captured.message, std::string(510, 'x'));  // NUL-terminated at the cut
    // Exactly 510 characters fill the buffer without loss.
    log_write(5, nullptr, "%s", std::string(510, 'y').c_str());
    EXPECT_EQ(captured.line.size(), 510u);
}

TEST_F(LogTest, TagSection) {
    struct Case {
        const char* prefix;
        const char* tag;
        const char* expected_line;
        const char* expected_tag;
    } cases[] = {
        {nullptr, "t", "t msg", "t"}, {"p", "t", "p.t msg", "p.t"},  {"p", nullptr, "p msg", "p"},
        {nullptr, "", "msg", ""},     {nullptr, nullptr, "msg", ""},
    };
    // Prefix and tag are joined with a dot when both are given, and either stands alone otherwise.
    // A null or empty tag with no prefix gives no tag section and no separating space.
    for (const Case& c : cases) {
        sink(LogFlag::Tag | LogFlag::Message);
        log_set_tag_prefix(c.prefix);
        log_write(3, c.tag, "msg");
        EXPECT_EQ(captured.line, c.expected_line) << (c.prefix ? c.prefix : "-") << "/" << (c.tag ? c.tag : "-");
        EXPECT_EQ(captured.tag, c.expected_tag);
    }
}

TEST_F(LogTest, SourceSectionKeepsTheBaseName) {
    sink(LogFlag::Source | LogFlag::Message);
    // Both backslashes and slashes count as separators, so only "file.cpp" remains. The section
    // reads function@file:line.
    log_write_at("load", "dir\\sub/x\\file.cpp", 42, 4, nullptr, "m");
    EXPECT_EQ(captured.line, "load@file.cpp:42 m");
    log_write(4, nullptr, "m");  // no source position: no section
    EXPECT_EQ(captured.line, "m");
}

// With only the Tag flag set and no tag, the formatted text is dropped but the sink is still
// called once with an empty line.
TEST_F(LogTest, MessageClearedStillCallsTheSink) {
    sink(LogFlag::Tag);
    log_write(5, nullptr, "not shown %d", 1);
    EXPECT_EQ(captured.calls, 1);
    EXPECT_TRUE(captured.message_at_append);
    EXPECT_EQ(captured.line, "");
}

TEST_F(LogTest, ContextPrefixAndLevelLetters) {
    sink(LogFlag::Context | LogFlag::Message);
    // Levels 1 to 6 map to V, D, I, W, E, F; 0 and 7 fall outside and print '?'.
    const std::pair<int32_t, char> levels[] = {{1, 'V'}, {2, 'D'}, {3, 'I'}, {4, 'W'},
                                               {5, 'E'}, {6, 'F'}, {0, '?'}, {7, '?'}};
    // Month-day, time with milliseconds, two numbers each padded to at least five characters, then
    // the level letter before the text.
    const std::regex prefix(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d [ \d]{4}\d+ [ \d]{4}\d+ (.) text$)");
    for (auto [level, letter] : levels) {
        log_write(level, nullptr, "text");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(captured.line, match, prefix)) << captured.line;
        EXPECT_EQ(match[1].str(), std::string(1, letter));
    }
}

TEST_F(LogTest, StandardErrorSinkWritesOneLine) {
    // Flushes buffered output first so that nothing written earlier lands in the temporary file.
    std::fflush(stderr);
    char name[] = "/tmp/busrover_log_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The original standard error is kept in saved and put back right after the one write.
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    log_write(5, nullptr, "Could not parse block at offset %llu", 4096ULL);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string written(1024, '\0');
    // dup2 shares the file offset, which the write advanced, so pread reads from offset 0 without
    // seeking.
    const ssize_t n = pread(fd, written.data(), written.size(), 0);
    close(fd);
    std::remove(name);
    ASSERT_GT(n, 0);
    written.resize(static_cast<size_t>(n));
    const std::regex line(
        R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d [ \d]{4}\d+ [ \d]{4}\d+ E Could not parse block at offset 4096\n$)");
    EXPECT_TRUE(std::regex_match(written, line)) << written;
}
