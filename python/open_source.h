// The container step of MdfFile construction: the core's container_open with
// the caller's passwords dictionary as its password source and Python's
// signal handlers as its interrupt check.
#pragma once

#include <vector>

#include "CXX/Extensions.hxx"
#include "busrover/container/container_open.h"
#include "busrover/stream/stream.h"

namespace busrover::python {

// Opens source (taken over when owns_source) through container_open and
// returns the cached stream the model reads. Raises the refusal as
// raise_status does: the cause's busrover.Error subclass with the core's
// text, MemoryError when memory ran out, or the Python exception a password
// lookup or Ctrl-C left set. native_source: the
// source calls no Python, so the whole open runs without the interpreter
// lock. layers receives the peeled layers, outermost first.
Stream* open_source(Stream* source, bool owns_source, const Py::Dict& passwords, const OpenLimits& limits,
                    bool native_source, std::vector<ContainerLayer>* layers);

}  // namespace busrover::python
