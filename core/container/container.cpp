/*
 * Reads the fixed container header from the start of a stream and wraps decoded content in a
 * ContainerStream whose read, write, tell and seek all pass straight to its content stream. The
 * content starts as a memory stream and container_stream_spill may later swap it for a temporary
 * file. container_view gives direct pointers only while the content is still in memory. The
 * remaining helpers turn a stop request, a failed allocation or a failed write into a Status cause
 * and a null result for the decoders.
 */
#include "core/container/container.h"

#include <algorithm>
#include <cstring>

#include "busrover/log/log.h"
#include "core/stream/byte_order.h"

namespace busrover {

bool probe_container(Stream* stream, ContainerHeader* header) {
    // The header is written only after the magic matches, so a false result leaves *header as it
    // was; key_id is bytes 16 to 19 read big-endian.
    if (!stream || !header) return false;
    if (!stream_seek_to(stream, 0)) return false;
    uint8_t raw[kContainerHeaderSize];
    if (!stream_read_exact(stream, raw, sizeof raw)) return false;
    if (std::memcmp(raw, kContainerMagic, sizeof kContainerMagic) != 0) return false;
    std::memcpy(header->magic, raw, sizeof header->magic);
    header->aux_flag = raw[12];
    header->crc_flag = raw[13];
    header->kind = raw[14];
    header->version = raw[15];
    header->key_id = load_be32(raw + 16);
    return true;
}

// ---- container stream ------------------------------------------------------

namespace {

ContainerStream* as_container(Stream* s) { return static_cast<ContainerStream*>(s); }

int64_t container_read(Stream* s, void* buffer, uint64_t count) {
    return stream_read(as_container(s)->content, buffer, count);
}

int64_t container_write(Stream* s, const void* buffer, uint64_t count) {
    return stream_write(as_container(s)->content, buffer, count);
}

int64_t container_tell(Stream* s) { return stream_tell(as_container(s)->content); }

int64_t container_seek(Stream* s, int64_t offset, int32_t origin) {
    return stream_seek(as_container(s)->content, offset, origin);
}

int32_t container_close(Stream* s) {
    ContainerStream* c = as_container(s);
    Stream* content = c->content;
    // The pointer is cleared before closing so the record never holds a freed stream; the record
    // itself goes later through .free.
    c->content = nullptr;
    return stream_close_free(content);
}

constexpr StreamOps kContainerOps{
    .read = container_read,
    .write = container_write,
    .tell = container_tell,
    .seek = container_seek,
    .close = container_close,
    .free = stream_delete<ContainerStream>,
};

}  // namespace

bool container_stream_spill(ContainerStream* c, const char* directory) {
    if (!c || !c->content) return false;
    MemoryStreamInfo memory{};
    // A content that memory_stream_info refuses is taken as already being a file, so calling spill
    // twice is harmless.
    if (!memory_stream_info(c->content, &memory)) return true;  // not in memory: a file already
    StreamPtr file(file_stream_temporary(directory));
    // On any failure here the memory content stays in place with every byte, and StreamPtr drops
    // the partly written file.
    if (!file) return false;
    // Written in pieces: the page cache takes them at once, and a disk that
    // fills up shows as a short write here rather than later.
    constexpr uint64_t kPiece = uint64_t{1} << 20;
    for (uint64_t done = 0; done < memory.size;) {
        const uint64_t piece = std::min(kPiece, memory.size - done);
        if (stream_write(file.get(), memory.data + done, piece) != static_cast<int64_t>(piece)) return false;
        done += piece;
    }
    stream_close_free(c->content);
    c->content = file.release();
    return true;
}

const uint8_t* container_view(Stream* s, uint64_t offset, uint64_t count) {
    if (s && s->ops == &kContainerOps) s = as_container(s)->content;
    MemoryStreamInfo memory{};
    // The check subtracts instead of adding to avoid overflow: size 100, offset 90, count 20 gives
    // 20 > 10 and so null. A spilled container also gives null.
    if (!memory_stream_info(s, &memory) || offset > memory.size || count > memory.size - offset) return nullptr;
    return memory.data + offset;
}

bool container_interrupted(const ContainerLimits* limits, Status* status) {
    if (!limits || !limits->interrupted || !limits->interrupted(limits->context)) return false;
    status_fail(status, Cause::Interrupted, "Interrupted while decoding a container");
    return true;
}

std::nullptr_t container_out_of_memory(Status* status) {
    status_fail(status, Cause::OutOfMemory, "Out of memory while decoding a container");
    return nullptr;
}

std::nullptr_t container_write_failed(ContainerStream* c, Status* status) {
    MemoryStreamInfo memory{};
    // A null record or content is reported as out of memory, like a memory content; only a file
    // content reports Io.
    const bool in_memory = !c || !c->content || memory_stream_info(c->content, &memory);
    if (in_memory) return container_out_of_memory(status);
    status_fail(status, Cause::Io, "Could not write the decoded container to a temporary file (is the disk full?)");
    return nullptr;
}

void container_stream_spill_or_warn(ContainerStream* c, const char* directory) {
    if (!container_stream_spill(c, directory))
        BUSROVER_LOG(4, "Could not make a temporary file for large decoded content; holding it in memory");
}

ContainerStream* container_stream_create(const ContainerHeader& header) {
    StreamPtr content(memory_stream_create());
    if (!content) return nullptr;
    // The content is released from its StreamPtr only after stream_new succeeds, so a failed
    // allocation still frees the memory stream; both 32-bit fields start at 0.
    auto* c = stream_new<ContainerStream>(Stream{&kContainerOps}, header, uint32_t{0}, uint32_t{0}, content.get());
    if (!c) return nullptr;
    (void)content.release();
    return c;
}

}  // namespace busrover
