// Small reading helpers shared by the container openers; not part of the
// layer's public surface.
#pragma once

#include <cstdint>

#include "core/stream/stream.h"

namespace busrover {

// Reads count bytes at the current position, going on after short reads (a
// stream may deliver less than asked without being at its end). False on end
// of data or on a failed read.
bool container_read_fully(Stream* stream, void* buffer, uint64_t count);

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace busrover
