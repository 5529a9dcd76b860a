#include "core/container/container.h"

#include <cstring>

#include "core/stream/byte_order.h"

namespace busrover {

bool probe_container(Stream* stream, ContainerHeader* header) {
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

ContainerStream* container_stream_create(const ContainerHeader& header) {
    StreamPtr content(memory_stream_create());
    if (!content) return nullptr;
    auto* c = stream_new<ContainerStream>(Stream{&kContainerOps}, header, uint32_t{0}, uint32_t{0},
                                          content.get());
    if (!c) return nullptr;
    (void)content.release();
    return c;
}

}  // namespace busrover
