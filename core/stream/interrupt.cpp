#include "busrover/stream/interrupt.h"

#include <time.h>

namespace busrover {

namespace {

thread_local InterruptScope* current_scope = nullptr;

// Questions answered without reading the clock in between. A coarse clock
// costs a few nanoseconds, which a loop asking once per 100 ns record still
// feels; a loop whose every step is long (inflating a piece) asks so seldom
// that 16 of its steps are still a fraction of a second.
constexpr uint32_t kQuestionsPerClockRead = 16;

// A coarse clock is read in nanoseconds from memory.
int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, void* context)
    // The first question is asked at once: work that stops at Ctrl-C does
    // not start once the signal has come.
    : check_(check),
      context_(context),
      asked_at_(now_ms() - kInterruptInterval),
      questions_before_clock_(0),
      stopped_(false),
      outer_(current_scope) {
    current_scope = this;
}

InterruptScope::~InterruptScope() { current_scope = outer_; }

bool interrupt_requested() {
    InterruptScope* scope = current_scope;
    if (!scope || !scope->check_) return false;
    if (scope->stopped_) return true;
    if (scope->questions_before_clock_) {
        --scope->questions_before_clock_;
        return false;
    }
    scope->questions_before_clock_ = kQuestionsPerClockRead - 1;
    const int64_t now = now_ms();
    if (now - scope->asked_at_ < kInterruptInterval) return false;
    scope->asked_at_ = now;
    scope->stopped_ = scope->check_(scope->context_);
    return scope->stopped_;
}

bool interrupt_pending() { return current_scope && current_scope->stopped_; }

}  // namespace busrover
