// The interpreter lock, in one place.
//
// Native work on a path source calls no Python, so it lets the lock go and
// other Python threads run meanwhile; callbacks that the core may make from
// such work (a password lookup, a log record) take it back for their own
// work; and a thread that must wait for a native lock another thread holds
// waits with the interpreter lock released, since the holder may need the
// interpreter before it lets go.
#pragma once

#include "CXX/Extensions.hxx"
#include "busrover/stream/interrupt.h"

namespace busrover::python {

// Releases the interpreter lock for a scope of native work that calls no
// Python; when active is false it does nothing.
class WithoutInterpreter {
public:
    explicit WithoutInterpreter(bool active) : state(active ? PyEval_SaveThread() : nullptr) {}
    ~WithoutInterpreter() {
        if (state) PyEval_RestoreThread(state);
    }
    WithoutInterpreter(const WithoutInterpreter&) = delete;
    WithoutInterpreter& operator=(const WithoutInterpreter&) = delete;

private:
    PyThreadState* state;
};

// Holds the interpreter lock for a scope, whether or not the thread had it;
// when needed is false (the caller holds it already) it does nothing.
class WithInterpreter {
public:
    explicit WithInterpreter(bool needed = true) : needed_(needed) {
        if (needed_) state_ = PyGILState_Ensure();
    }
    ~WithInterpreter() {
        if (needed_) PyGILState_Release(state_);
    }
    WithInterpreter(const WithInterpreter&) = delete;
    WithInterpreter& operator=(const WithInterpreter&) = delete;

private:
    bool needed_;
    PyGILState_STATE state_{};
};

// Locks a native lock (anything with lock()), waiting for it with the
// interpreter lock released. The caller holds the interpreter lock.
template <class Lock>
void lock_without_interpreter(Lock& lock) {
    WithoutInterpreter waiting(true);
    lock.lock();
}

// Waits until a native lock is free, without taking it: locks and unlocks
// it with the interpreter lock released, so that the holder, once done,
// never waits on this thread for either.
template <class Lock>
void wait_without_interpreter(Lock& lock) {
    WithoutInterpreter waiting(true);
    lock.lock();
    lock.unlock();
}

// Asked by native work now and then (busrover/stream/interrupt.h): runs
// Python's signal handlers, with the interpreter lock taken for it when the
// work runs without. A handler's exception (KeyboardInterrupt for Ctrl-C)
// stops the work and stays set on this thread for raise_if_interrupted.
inline bool python_signal_raised(void*) {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// Long native work that stops at Ctrl-C, without the interpreter lock
// when release is true. After it, raise_if_interrupted.
class NativeWork {
public:
    explicit NativeWork(bool release) : scope(python_signal_raised, nullptr), unlocked(release) {}

private:
    InterruptScope scope;
    WithoutInterpreter unlocked;
};

// The exception a signal handler raised during native work, if one did.
inline void raise_if_interrupted() {
    if (PyErr_Occurred()) throw Py::Exception();
}

}  // namespace busrover::python
