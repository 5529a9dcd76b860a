/*
 * Formats one log line into a stack buffer and hands it to a single replaceable sink. log_write
 * and log_write_at both go through write_line, which reads the sink's flags once and then appends
 * the enabled parts in a fixed order: timestamp, process and thread ids and level letter, then the
 * tag, then function@file:line, then the formatted message. Each append helper clips at
 * buffer_end, so an overlong part is cut rather than overflowing, and m.append stays between
 * buffer_start and buffer_end. The sink gets the LogMessage with its part boundaries and a NUL at
 * append.
 */
#include "busrover/log/log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace busrover {

int32_t log_output_level = 0;
const char* log_tag_prefix = nullptr;

namespace {

// Until log_set_sink runs, lines go to log_stderr_sink with no user data.
LogSink g_sink{0xFFFF, nullptr, &log_stderr_sink};

char level_letter(int32_t level) {
    // Levels 1 to 6 map in order to these letters, so level 4 gives letters[3], 'W'; any other
    // level prints '?'.
    static constexpr char letters[] = "VDIWEF";
    return (level >= 1 && level <= 6) ? letters[level - 1] : '?';
}

// Appends up to n bytes, never past the buffer end.
void append_bytes(LogMessage& m, const char* text, std::size_t n) {
    // The copy is clipped to the space left, so a part that does not fit is cut silently and later
    // appends write nothing.
    std::size_t room = static_cast<std::size_t>(m.buffer_end - m.append);
    if (n > room) n = room;
    std::memcpy(m.append, text, n);
    m.append += n;
}

void append_text(LogMessage& m, const char* text) {
    if (text) append_bytes(m, text, std::strlen(text));
}

void append_char(LogMessage& m, char c) {
    if (m.append < m.buffer_end) *m.append++ = c;
}

// Writes the decimal digits of v into a small stack area backwards, then
// copies them, left-padded with `fill` to `width`.
void append_number(LogMessage& m, unsigned long long v, int width, char fill) {
    char digits[24];
    int n = 0;
    // The do-while emits one digit even for zero, and twenty digits cover any unsigned long long,
    // so the 24-byte area always suffices.
    do {
        digits[sizeof digits - 1 - n] = static_cast<char>('0' + v % 10);
        v /= 10;
        ++n;
    } while (v != 0);
    // Padding fills only the missing width: v 7 with width 2 and fill '0' gives "07", while width
    // 0 never pads.
    for (int i = n; i < width; ++i) append_char(m, fill);
    append_bytes(m, digits + sizeof digits - n, static_cast<std::size_t>(n));
}

void append_context(LogMessage& m) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    append_number(m, static_cast<unsigned>(local.tm_mon + 1), 2, '0');
    append_char(m, '-');
    append_number(m, static_cast<unsigned>(local.tm_mday), 2, '0');
    append_char(m, ' ');
    append_number(m, static_cast<unsigned>(local.tm_hour), 2, '0');
    append_char(m, ':');
    append_number(m, static_cast<unsigned>(local.tm_min), 2, '0');
    append_char(m, ':');
    append_number(m, static_cast<unsigned>(local.tm_sec), 2, '0');
    append_char(m, '.');
    // Microseconds divided by 1000 give the millisecond field, 0 to 999, padded to three digits.
    append_number(m, static_cast<unsigned>(tv.tv_usec / 1000), 3, '0');
    append_char(m, ' ');
    // Process and thread ids are right-aligned in five columns; a longer id widens the column
    // rather than being cut.
    append_number(m, static_cast<unsigned long long>(getpid()), 5, ' ');
    append_char(m, ' ');
    append_number(m, static_cast<unsigned long long>(syscall(SYS_gettid)), 5, ' ');
    append_char(m, ' ');
    append_char(m, level_letter(m.level));
    append_char(m, ' ');
}

void append_tag(LogMessage& m) {
    // tag_start and tag_end bracket the prefix and tag, so a sink can find the tag inside the
    // line.
    m.tag_start = m.append;
    append_text(m, log_tag_prefix);
    if (m.tag && *m.tag) {
        // The dot only follows a prefix that produced text: prefix "app" with tag "net" gives
        // "app.net", and no prefix gives "net".
        if (m.append != m.tag_start) append_char(m, '.');
        append_text(m, m.tag);
    }
    m.tag_end = m.append;
    // The trailing space appears only when some tag text was written.
    if (m.tag_start != m.tag_end) append_char(m, ' ');
}

void append_source(LogMessage& m, const char* function, const char* file, int line) {
    append_text(m, function ? function : "");
    append_char(m, '@');
    const char* base = file ? file : "";
    // Only the part after the last '/' or '\' is kept, so "src/io/read.cpp" becomes "read.cpp".
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    append_text(m, base);
    append_char(m, ':');
    // A negative line prints as 0; width 0 adds no padding.
    append_number(m, static_cast<unsigned long long>(line < 0 ? 0 : line), 0, ' ');
    append_char(m, ' ');
}

void write_line(const char* function, const char* file, int line, bool has_source, int32_t level, const char* tag,
                const char* format, va_list args) {
    const uint32_t flags = g_sink.flags;
    char buffer[kLogBufferSize];
    LogMessage m{};
    m.level = level;
    m.tag = tag;
    m.buffer_start = buffer;
    // Text stops at kLogLineCapacity, but the byte at buffer_end itself is still written, by the
    // NUL below and by log_stderr_sink's newline.
    m.buffer_end = buffer + kLogLineCapacity;
    m.append = buffer;
    m.tag_start = m.tag_end = m.message_start = buffer;
    buffer[0] = '\0';

    if (flags & LogFlag::Context) append_context(m);
    if (flags & LogFlag::Tag) append_tag(m);
    else m.tag_start = m.tag_end = m.append;
    if (has_source && (flags & LogFlag::Source)) append_source(m, function, file, line);
    m.message_start = m.append;
    if (flags & LogFlag::Message) {
        // The formatter gets the room up to the buffer end inclusive, so it
        // always has a byte left for its NUL.
        const std::size_t room = static_cast<std::size_t>(m.buffer_end - m.append) + 1;
        const int n = std::vsnprintf(m.append, room, format, args);
        // A negative result, or one of at least room, means the text was cut: vsnprintf then wrote
        // room - 1 characters, ending exactly at buffer_end where its NUL sits.
        if (n < 0 || static_cast<std::size_t>(n) >= room) {
            m.append = m.buffer_end;
            *m.append = '\0';
        } else {
            m.append += n;
        }
    } else {
        *m.append = '\0';
    }
    g_sink.callback(&m, g_sink.user_data);
}

}  // namespace

void log_set_sink(uint32_t flags, void* user_data, LogCallback callback) {
    // All three fields are replaced together; lines written afterwards use the new flags and
    // callback.
    g_sink = LogSink{flags, user_data, callback};
}

void log_set_output_level(int32_t level) { log_output_level = level; }

void log_set_tag_prefix(const char* prefix) { log_tag_prefix = prefix; }

void log_stderr_sink(LogMessage* m, void*) {
    *m->append = '\n';
    // The newline overwrites the NUL at append, so n is the line length plus one and the whole
    // line goes out in one write call whose result is ignored.
    const auto n = static_cast<std::size_t>(m->append - m->buffer_start) + 1;
    ssize_t ignored = ::write(STDERR_FILENO, m->buffer_start, n);
    (void)ignored;
}

void log_write(int32_t level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A replaced sink may throw (the Python bridge passes a raising handler's
    // exception on); the argument list is closed on that path too.
    try {
        write_line(nullptr, nullptr, 0, false, level, tag, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void log_write_at(const char* function, const char* file, int line, int32_t level, const char* tag, const char* format,
                  ...) {
    va_list args;
    va_start(args, format);
    try {
        // Passing has_source as true lets the Source flag add the function@file:line part, which
        // lines from log_write never carry.
        write_line(function, file, line, true, level, tag, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

}  // namespace busrover
