#include "core/container/checksum_stream.h"

#include <algorithm>

#include <zlib.h>

#include "busrover/log/log.h"
#include "core/stream/byte_order.h"

namespace busrover {

// zlib's CRC-32 is the same polynomial and reflection; it inverts the
// register on the way in and out, which the two complements undo. It takes
// at most 4 GiB per call.
uint32_t crc32_update(uint32_t crc, const void* data, size_t count) {
    const auto* p = static_cast<const Bytef*>(data);
    uLong value = ~crc & 0xFFFFFFFFu;
    while (count > 0) {
        const auto piece = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
        value = crc32(value, p, piece);
        p += piece;
        count -= piece;
    }
    return ~static_cast<uint32_t>(value);
}

// ---- checksum stream -------------------------------------------------------

namespace {

struct ChecksumStream : Stream {
    uint32_t crc;
    Stream* inner;  // borrowed
};

ChecksumStream* as_checksum(Stream* s) { return static_cast<ChecksumStream*>(s); }

// Adds the n bytes the inner stream reports as transferred; a result of 0 or
// less (end, failure) leaves the register alone.
void checksum_account(ChecksumStream* c, const void* buffer, uint64_t asked, int64_t n) {
    if (n <= 0) return;
    const uint64_t done = static_cast<uint64_t>(n) < asked ? static_cast<uint64_t>(n) : asked;
    c->crc = crc32_update(c->crc, buffer, done);
}

int64_t checksum_read(Stream* s, void* buffer, uint64_t count) {
    ChecksumStream* c = as_checksum(s);
    const int64_t n = stream_read(c->inner, buffer, count);
    checksum_account(c, buffer, count, n);
    return n;
}

int64_t checksum_write(Stream* s, const void* buffer, uint64_t count) {
    ChecksumStream* c = as_checksum(s);
    const int64_t n = stream_write(c->inner, buffer, count);
    checksum_account(c, buffer, count, n);
    return n;
}

int64_t checksum_advise(Stream* s, uint64_t offset, uint64_t length) {
    return stream_advise(static_cast<ChecksumStream*>(s)->inner, offset, length);
}

constexpr StreamOps kChecksumOps{
    .read = checksum_read,
    .write = checksum_write,
    .tell = nullptr,  // positions would not tell which bytes the register covers
    .seek = nullptr,
    .close = nullptr,  // the inner stream is borrowed
    .free = stream_delete<ChecksumStream>,
    .advise = checksum_advise,
};

}  // namespace

Stream* checksum_stream_create(Stream* inner) {
    if (!inner) return nullptr;
    return stream_new<ChecksumStream>(Stream{&kChecksumOps}, kCrcInitial, inner);
}

bool checksum_stream_value(Stream* stream, uint32_t* value) {
    if (!stream || stream->ops != &kChecksumOps || !value) return false;
    *value = as_checksum(stream)->crc;
    return true;
}

bool checksum_footer_check(Stream* source, uint32_t crc) {
    uint8_t raw[4];
    if (!source || stream_seek(source, -4, SeekEnd) < 0 || !stream_read_exact(source, raw, sizeof raw)) {
        BUSROVER_LOG(LogLevel::Error, "Expected to read out CRC from footer, but found none");
        return false;
    }
    const uint32_t footer = load_be32(raw);
    if (footer != crc) {
        BUSROVER_LOG(LogLevel::Error, "Could not validate checksum, expected %08X but found %08X", footer, crc);
        return false;
    }
    return true;
}

}  // namespace busrover
