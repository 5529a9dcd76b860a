#include "busrover/stream/interrupt.h"

#include <time.h>

namespace busrover {

namespace {

thread_local InterruptScope* current_scope = nullptr;

// A coarse clock is read in nanoseconds from memory: cheap enough to ask per record.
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
      stopped_(false),
      outer_(current_scope) {
    current_scope = this;
}

InterruptScope::~InterruptScope() { current_scope = outer_; }

bool interrupt_requested() {
    InterruptScope* scope = current_scope;
    if (!scope || !scope->check_) return false;
    if (scope->stopped_) return true;
    const int64_t now = now_ms();
    if (now - scope->asked_at_ < kInterruptInterval) return false;
    scope->asked_at_ = now;
    scope->stopped_ = scope->check_(scope->context_);
    return scope->stopped_;
}

bool interrupt_pending() { return current_scope && current_scope->stopped_; }

}  // namespace busrover
