// Stopping long native work when its caller asks (Ctrl-C).
//
// A caller that runs long work on a thread installs a check for it with an
// InterruptScope; the loops that may run long (decompressing, reading
// records, walking lists, sorting, writing) ask interrupt_requested() as
// they go and stop as they would on a failure when it answers true. The
// check is asked at most every kInterruptInterval of work, so a loop may ask
// as often as once per record. Once the check has answered true, every
// later question in that scope answers true at once: the work unwinds
// quickly, and the caller tells a stop from a failure by interrupt_pending()
// (the check's owner keeps the reason, a Python exception say).
//
// Without a scope nothing is ever interrupted.
#pragma once

#include <cstdint>

namespace busrover {

// Work between two questions to the check, in milliseconds.
inline constexpr int64_t kInterruptInterval = 20;

using InterruptCheck = bool (*)(void* context);

class InterruptScope {
public:
    // check may be null: nothing is interrupted in this scope.
    InterruptScope(InterruptCheck check, void* context);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck check_;
    void* context_;
    int64_t asked_at_;
    uint32_t questions_before_clock_;
    bool stopped_;
    InterruptScope* outer_;
    friend bool interrupt_requested();
    friend bool interrupt_pending();
};

// True when the work of this thread is to stop: the check said so now or
// before in this scope.
bool interrupt_requested();

// True when the check has answered true in this scope (asks nothing).
bool interrupt_pending();

}  // namespace busrover
