/*
 * Records a failure in a caller's Status: its cause, an optional setting name and a formatted
 * message. Every reporting function returns false, so a caller can report and fail in one return
 * statement; status_fail overwrites an earlier failure, while status_fail_once keeps the first.
 */
#include "busrover/log/status.h"

#include <cstdarg>
#include <cstdio>

namespace busrover {

namespace {

void set(Status* status, Cause cause, const char* setting, const char* format, va_list args) {
    status->cause = cause;
    status->setting = setting;
    // vsnprintf cuts the message to the array size; on a formatting error the message is left
    // empty instead.
    if (std::vsnprintf(status->message, sizeof status->message, format, args) < 0) status->message[0] = '\0';
}

}  // namespace

bool status_fail(Status* status, Cause cause, const char* format, ...) {
    if (!status) return false;
    va_list args;
    va_start(args, format);
    set(status, cause, nullptr, format, args);
    va_end(args);
    return false;
}

bool status_fail_once(Status* status, Cause cause, const char* format, ...) {
    // Only an ok status is written, so the first recorded cause and message survive later calls.
    if (!status || !status->ok()) return false;
    va_list args;
    va_start(args, format);
    set(status, cause, nullptr, format, args);
    va_end(args);
    return false;
}

bool status_limit(Status* status, const char* setting, const char* format, ...) {
    if (!status) return false;
    va_list args;
    va_start(args, format);
    set(status, Cause::Limit, setting, format, args);
    va_end(args);
    return false;
}

void status_clear(Status* status) {
    if (!status) return;
    status->cause = Cause::Ok;
    status->setting = nullptr;
    status->message[0] = '\0';
}

const char* cause_name(Cause cause) {
    switch (cause) {
        case Cause::Ok: return "Ok";
        case Cause::Damaged: return "Damaged";
        case Cause::Unsupported: return "Unsupported";
        case Cause::NoPassword: return "NoPassword";
        case Cause::WrongPassword: return "WrongPassword";
        case Cause::Limit: return "Limit";
        case Cause::OutOfMemory: return "OutOfMemory";
        case Cause::Interrupted: return "Interrupted";
        case Cause::CallerFailed: return "CallerFailed";
        case Cause::Io: return "Io";
        case Cause::Invalid: return "Invalid";
    }
    // A value outside the listed causes falls through to "Unknown".
    return "Unknown";
}

}  // namespace busrover
