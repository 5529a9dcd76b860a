// Logging core.
//
// The core reports what it finds wrong in a file through log_write. A call
// builds one line of at most 510 characters in a stack buffer and hands it to
// the single process-wide sink. The initial sink writes to standard error;
// the Python module replaces it at import with a bridge to the "busrover"
// logger that asks for the message text alone.
//
// Call sites test log_output_level before formatting anything, so a filtered
// message costs one comparison:
//     BUSROVER_LOG(LogLevel::Error, "Could not parse block at offset %llu", offset);
// The facility never fails its caller; an exception thrown by a replaced
// callback passes through log_write unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace busrover {

enum class LogLevel : int32_t {
    Verbose = 1,
    Debug = 2,
    Info = 3,
    Warning = 4,
    Error = 5,
    Fatal = 6,
};

// Bits of LogSink::flags; they choose the sections of a line, in this order.
namespace LogFlag {
inline constexpr uint32_t Context = 1;  // time stamp, process and thread numbers, level letter
inline constexpr uint32_t Tag = 2;      // tag prefix and tag
inline constexpr uint32_t Source = 4;   // function, file name and line of the call
inline constexpr uint32_t Message = 8;  // the formatted message
}  // namespace LogFlag

// Room in the line buffer: 510 characters of content, one for a line end the
// sink may add, one for the formatter's NUL.
inline constexpr std::size_t kLogLineCapacity = 510;
inline constexpr std::size_t kLogBufferSize = 512;

// The record handed to the sink. It points into the caller's stack buffer and
// is valid only during the callback.
struct LogMessage {
    int32_t level;
    const char* tag;
    char* buffer_start;
    char* buffer_end;  // buffer_start + 510: the last position a line may end at
    char* append;      // end of the line's content at the callback
    char* tag_start;
    char* tag_end;
    char* message_start;
};

using LogCallback = void (*)(LogMessage* message, void* user_data);

struct LogSink {
    uint32_t flags;
    void* user_data;
    LogCallback callback;
};

// Process-wide settings, written at start-up only.
extern int32_t log_output_level;
extern const char* log_tag_prefix;

void log_set_sink(uint32_t flags, void* user_data, LogCallback callback);
void log_set_output_level(int32_t level);
void log_set_tag_prefix(const char* prefix);

// The sink the process starts with: the line and a line end to standard error.
void log_stderr_sink(LogMessage* message, void* user_data);

void log_write(int32_t level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_write_at(const char* function, const char* file, int line, int32_t level, const char* tag, const char* format,
                  ...) __attribute__((format(printf, 6, 7)));

}  // namespace busrover

// Convenience for call sites: the threshold test followed by the write.
#define BUSROVER_LOG(level, ...)                                              \
    do {                                                                      \
        constexpr int32_t busrover_log_level_ = static_cast<int32_t>(level);  \
        if (::busrover::log_output_level <= busrover_log_level_)              \
            ::busrover::log_write(busrover_log_level_, nullptr, __VA_ARGS__); \
    } while (0)
