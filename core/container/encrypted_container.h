// Encrypted containers (kind 0x11).
//
//   offset    size  field
//        0      20  container header: kind 0x11, version 1, aux_flag 0 or 1, crc_flag 0
//       20      12  GCM nonce
//       32       4  PBKDF2 iteration count (big-endian; 0 counts as 1)
//       36      16  PBKDF2 salt
//       52  size-68 AES-256-GCM ciphertext, as long as the plaintext
//  size-16      16  GCM tag
//
// The key is PBKDF2-HMAC-SHA-256 of the password and the salt, 32 bytes. The
// first 52 bytes of the file are the additional authenticated data, so any
// change to the header, nonce, iteration count or salt fails the tag check
// just as a changed ciphertext, tag or password does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/container/container.h"

namespace busrover {

// Decrypts the whole payload of source into memory and returns a
// ContainerStream over the plaintext (positioned at its end) once the full
// 16-byte tag has been verified; before that no plaintext leaves this
// function. Nothing for a header that does not describe an encrypted
// container (crc_flag 1 included), a source shorter than 68 bytes, a short or
// failed read, a refused key derivation or cipher set-up, plaintext the
// memory stream does not take, or a tag that does not match (wrong password,
// altered bytes). The password is bytes (may be empty; absent only with
// length 0); it is never copied or logged, and the derived key is wiped once
// the cipher holds it. source is only read; it may be closed once this
// returns.
// With limits: an iteration count above limits->max_pbkdf2_iterations is
// refused before any key derivation, and a stop asked for during derivation or
// decryption ends it. status, when given, says why: WrongPassword for a tag
// that does not match, Damaged for a layer that cannot be decrypted at all,
// else the limit, the memory, the temporary file or the stop.
Stream* open_encrypted_container(Stream* source, const ContainerHeader* header, const uint8_t* password,
                                 size_t password_length, const ContainerLimits* limits = nullptr,
                                 Status* status = nullptr);

}  // namespace busrover
