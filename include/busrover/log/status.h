// Why something failed.
//
// Every core function that can fail for a reason its caller must tell its
// user reports it as a Status: a cause from one small enum and one line
// about the file. The binding turns a Status into an exception in one place,
// by the cause alone; the command line and other callers test the cause,
// never the text.
//
//   Status status;
//   if (!mdf_model_open(stream, &status)) ... status.cause, status.message ...
//
// Functions take a Status* that may be absent (nothing is reported then) and
// still answer with their usual null or false; a Status says why. The message
// is held in the record itself, so setting one never allocates and never
// throws; a longer line is cut.
#pragma once

#include <cstddef>
#include <cstdint>

namespace busrover {

enum class Cause : uint8_t {
    Ok = 0,
    Damaged,        // the file is cut short, inconsistent, or not what it claims to be
    Unsupported,    // well formed, but uses something this reader does not read
    NoPassword,     // an encrypted layer for which the caller has no password
    WrongPassword,  // an encrypted layer that does not decrypt with the password given
    Limit,          // reading it would cost more than a bound the caller set (Status::setting names it)
    OutOfMemory,    // an allocation failed
    Interrupted,    // the caller's interrupt check asked to stop
    CallerFailed,   // a callback of the caller failed; the caller's own error stands
    Io,             // the system refused a read or a write (a full disk, a file that went away)
    Invalid,        // the call itself was wrong: an absent argument, a state that cannot be
};

inline constexpr std::size_t kStatusMessageCapacity = 256;

struct Status {
    Cause cause = Cause::Ok;
    // For Cause::Limit: the name of the bound that refused (a member of the
    // caller's limits, "max_expansion" say), a literal; null otherwise.
    const char* setting = nullptr;
    char message[kStatusMessageCapacity] = {};

    bool ok() const { return cause == Cause::Ok; }
};

// Sets cause and the printf-formatted message, replacing what status held.
// Returns false, for `return status_fail(...)` in functions that answer
// false; null status: nothing is set.
bool status_fail(Status* status, Cause cause, const char* format, ...) __attribute__((format(printf, 3, 4)));
// As status_fail, only while status is still ok: the first cause found
// stands when a failure passes up through callers that each could name one.
bool status_fail_once(Status* status, Cause cause, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A refusal by the bound named setting (a literal), Cause::Limit.
bool status_limit(Status* status, const char* setting, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Back to ok, message empty.
void status_clear(Status* status);

// The cause's name as written above ("Damaged"), for logs and tests.
const char* cause_name(Cause cause);

}  // namespace busrover
