// Compressed containers (kind 0x22).
//
//   offset    size  field
//        0      20  container header: kind 0x22, version 1, aux_flag 0 or 1,
//                   crc_flag equal to aux_flag
//       20       4  lookahead field (big-endian); its low 8 bits are lookahead_bits
//       24       4  window-size field; window_bits is the index of its lowest
//                   set bit (a window of 2048 bytes is 0x00000800)
//       28       -  LZSS bit code (lzss_decoder.h) up to the footer or the end
//   size-4       4  with crc_flag 1: JAMCRC of the bit code (checksum_stream.h)
#pragma once

#include "core/container/container.h"

namespace busrover {

// Decodes the whole payload of source into memory, checks the footer when the
// header announces one, and returns a ContainerStream over the decoded bytes
// (positioned at their end). Nothing for a header that does not describe a
// compressed container, unreadable fields, decoder parameters out of range, a
// failed inner read, decoded bytes the memory stream does not take, a footer
// that is missing or does not match (both logged at error level) or a failed
// allocation. source is only read; it may be closed once this returns.
// With limits: content above limits->max_content_size, or a stop asked for
// while decoding, also gives nothing. status, when given, says why: Damaged
// for a payload that does not decode, else the limit, the memory, the
// temporary file or the stop.
Stream* open_compressed_container(Stream* source, const ContainerHeader* header,
                                  const ContainerLimits* limits = nullptr, Status* status = nullptr);

}  // namespace busrover
