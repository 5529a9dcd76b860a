// A read-only stream of the bytes an LZSS bit code (lzss_decoder.h) expands
// to. It borrows the inner stream, which it reads once, sequentially, from
// where it stands; it owns its decoder. It has no write, tell or seek.
#pragma once

#include <cstdint>

#include "busrover/stream/stream.h"

namespace busrover {

// Bytes asked of the inner stream per read, and the decoder's input buffer:
// large enough that the decoder's item loop rarely stops at a refill.
inline constexpr uint16_t kDecompressInputSize = 16384;

// Nothing for an absent inner stream, parameters the decoder refuses
// (lzss_decoder_create) or a failed allocation.
Stream* decompress_stream_create(Stream* inner, uint8_t window_bits, uint8_t lookahead_bits);

}  // namespace busrover
