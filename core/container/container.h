// Container files.
//
// A data source is either a plain MDF4 file or a container: a 20-byte header
// that starts with the magic "Generic File", followed by a compressed
// (lzss_decoder.h, compressed_container.h) or an encrypted
// (encrypted_container.h) payload. Integers in the header are big-endian.
//
//   offset  size  field
//        0    12  magic "Generic File", no terminator
//       12     1  aux_flag
//       13     1  crc_flag
//       14     1  kind (ContainerKind)
//       15     1  version
//       16     4  key_id
//
// probe_container recognises the header; the opener of the kind decodes the
// whole payload into memory and returns a ContainerStream over the decoded
// bytes. The decoded content may itself be a container, so callers probe
// again until the probe answers false.
//
// A ContainerStream owns its content (a memory stream) and nothing else: the
// source it was decoded from may be closed as soon as the opener returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>

#include "busrover/container/container_open.h"
#include "busrover/log/status.h"
#include "busrover/stream/stream.h"

namespace busrover {

inline constexpr uint8_t kContainerMagic[12] = {'G', 'e', 'n', 'e', 'r', 'i', 'c', ' ', 'F', 'i', 'l', 'e'};
inline constexpr int64_t kContainerHeaderSize = 20;

// The header as it is held in memory. The last two bytes are in the opposite
// order to the file, where kind comes before version.
struct ContainerHeader {
    uint8_t magic[12];
    uint32_t key_id;  // host order
    uint8_t aux_flag;
    uint8_t crc_flag;
    uint8_t version;
    uint8_t kind;
};

// Seeks stream to 0 and reads the 20 header bytes into header. True only when
// all 20 bytes arrived and the magic matches byte for byte (case-sensitive);
// the stream then stands at 20. Kind, version and flags are not checked here:
// each opener checks those of its kind. On false the header content is
// unspecified.
bool probe_container(Stream* stream, ContainerHeader* header);

// The decoded content of one container layer. read, write, tell and seek go
// to the content stream unchanged; close closes and frees the content, free
// frees the record. The openers leave the content positioned at its end, so
// readers seek before reading.
struct ContainerStream : Stream {
    ContainerHeader header;      // a copy, kept for inspection only
    uint32_t lookahead_field;    // compressed layers: the raw fields at 20 and 24,
    uint32_t window_size_field;  // 0 for encrypted layers
    Stream* content;             // owned memory stream
    // Encrypted layers: the PBKDF2 iteration count the key was derived with
    // (as the file gives it; 0 counts as 1); 0 for compressed layers.
    uint32_t pbkdf2_iterations = 0;
};

// What an opener may spend on one layer, and how it learns that it should stop.
// The defaults accept everything and never stop.
struct ContainerLimits {
    // Largest PBKDF2 iteration count an encrypted layer may ask for.
    uint32_t max_pbkdf2_iterations = UINT32_MAX;
    // Largest decoded content of a compressed layer, in bytes.
    uint64_t max_content_size = UINT64_MAX;
    // Asked now and then during long work (key derivation, decryption,
    // decompression); true ends the opener with Cause::Interrupted.
    bool (*interrupted)(void* context) = nullptr;
    void* context = nullptr;
    // Decoded content larger than this goes to an anonymous temporary file
    // instead of memory (container_stream_spill); when no file can be made
    // it stays in memory, with a warning.
    uint64_t spill_threshold = UINT64_MAX;
    // Where such temporary files go; absent: the system's temporary directory.
    const char* temporary_directory = nullptr;
};

// The names a refused bound is reported under (Status::setting).
inline constexpr const char* kMaxPbkdf2Iterations = "max_pbkdf2_iterations";
inline constexpr const char* kMaxContentSize = "max_content_size";

// For the openers: true when limits ask to stop (and then status says so).
bool container_interrupted(const ContainerLimits* limits, Status* status);

// For the openers: records an allocation failure; the opener's result.
std::nullptr_t container_out_of_memory(Status* status);

struct ContainerStream;
// For the openers: a write to the content that failed, which is memory
// running out or, for content in a temporary file, the disk filling up.
std::nullptr_t container_write_failed(ContainerStream* container, Status* status);

// For the openers: a ContainerStream with a copy of header and a new, empty
// memory stream as content. Nothing on allocation failure.
ContainerStream* container_stream_create(const ContainerHeader& header);

// For the openers: the bytes [offset, offset + count) of a stream held in
// memory (a memory stream, or a layer whose content is one), read in place
// rather than copied out piece by piece, so that peeling a layer costs no
// copy of what lies inside it. Nothing for any other stream or a range it
// does not hold. The bytes stay valid until the stream is written or closed.
const uint8_t* container_view(Stream* stream, uint64_t offset, uint64_t count);

// For the openers: moves the content written so far to an anonymous
// temporary file (file_stream_temporary), which takes every later write;
// the position stays at the end. Content above a size threshold goes there
// so that a container larger than memory needs no memory. True when the
// content is a file now (also when it was one already); false when the file
// cannot be made or written, and the content is then unchanged.
// directory: where the file goes (absent: the system's temporary directory).
bool container_stream_spill(ContainerStream* container, const char* directory = nullptr);
// As container_stream_spill, with a warning when the content has to stay in memory.
void container_stream_spill_or_warn(ContainerStream* container, const char* directory = nullptr);

}  // namespace busrover
