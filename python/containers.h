// The container step of MdfFile construction: peels compressed and encrypted
// layers off the source, choosing each encrypted layer's password from the
// caller's passwords dictionary.
#pragma once

#include <vector>

#include "CXX/Extensions.hxx"
#include "core/container/container.h"
#include "core/stream/stream.h"

namespace busrover::python {

// What a file may cost to open (busrover.Limits): the defaults accept every
// file a real logger writes.
struct Limits {
    uint64_t max_pbkdf2_iterations = uint64_t{1} << 24;
    uint64_t max_expansion = 256;  // decoded bytes per byte of the file
    uint64_t max_nesting = 16;     // container layers
};

// current: the stream to read; owned: holds it when this object owns it (empty
// for a borrowed adapter stream). On return current is the stream to cache and
// owned holds it whenever a layer was decoded. Raises RuntimeError with the
// layer's message on failure; whatever is owned is then closed by owned.
// native_source: the source calls no Python, so decoding runs without the
// interpreter lock. layers receives the peeled layers, outermost first.
void open_container_layers(Stream*& current, StreamPtr& owned, const Py::Dict& passwords, const Limits& limits,
                           bool native_source, std::vector<ContainerLayer>* layers);

}  // namespace busrover::python
