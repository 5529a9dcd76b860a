// CRC-32 of compressed container payloads.
//
// A compressed container may end in a 4-byte big-endian footer holding the
// CRC-32/JAMCRC of its payload: polynomial 0x04C11DB7 reflected (0xEDB88320),
// register started at 0xFFFFFFFF and never inverted at the end, so the value
// is the bitwise complement of the common CRC-32. Check values: 0x340BC6D9
// for "123456789", 0xCADBBE3D for "abc", 0xFFFFFFFF for no bytes.
//
// A ChecksumStream sits between a source and a reader and runs every byte
// that passes through it into the register. It borrows its inner stream and
// has no tell or seek: a checksum only means something for one pass from the
// start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "busrover/stream/stream.h"

namespace busrover {

inline constexpr uint32_t kCrcInitial = 0xFFFFFFFFu;

// Runs count bytes into the register and returns the new register. No final
// inversion: crc32_update(kCrcInitial, data, n) is the JAMCRC of data.
uint32_t crc32_update(uint32_t crc, const void* data, size_t count);

// A checksum stream over inner, register at kCrcInitial. Nothing for an absent
// inner stream or a failed allocation. read and write pass to inner and then
// add the bytes actually transferred; close frees only the record.
Stream* checksum_stream_create(Stream* inner);

// The register as it stands. False when stream is not a checksum stream.
bool checksum_stream_value(Stream* stream, uint32_t* value);

// Compares the 4-byte big-endian footer at the end of source with crc. Logs
// at error level and answers false when the footer cannot be read or does not
// match. The footer is taken from the very end of the source, so bytes after
// it make the check fail.
bool checksum_footer_check(Stream* source, uint32_t crc);

}  // namespace busrover
