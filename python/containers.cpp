#include "python/containers.h"

namespace busrover::python {

// Plain MDF4 sources pass through unchanged until the container openers are wired in.
void open_container_layers(Stream*&, StreamPtr&, const Py::Dict&) {}

}  // namespace busrover::python
