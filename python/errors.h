// Python exceptions for the extension's failures: the one place that maps a
// core Status to an exception class.
//
// The classes are busrover.Error (a RuntimeError) and its subclasses, looked
// up in the package as MessageTypes is: the package defines them before it
// imports the extension. A cause of the file becomes its subclass; memory
// running out is MemoryError; an interrupt or a failed callback raises the
// Python exception already set (Ctrl-C, a password lookup that raised).
// Argument errors stay ValueError and TypeError, and a path that cannot be
// opened stays OSError: those are raised where they are found.
#pragma once

#include <string>

#include "CXX/Extensions.hxx"
#include "busrover/log/status.h"

namespace busrover::python {

// Raises the exception for a failed core call; its text is status.message,
// and a refusal by a bound adds how to raise the bound.
[[noreturn]] void raise_status(const Status& status);

// Raises busrover.Error with text: a failure with no cause of the file's
// (an object in the wrong state, a call that cannot be served now).
[[noreturn]] void raise_error(const std::string& text);

// Sets busrover.Error with text as the current Python exception, without
// throwing: for handlers that return an error indicator.
void set_error(const char* text);

}  // namespace busrover::python
