#include "core/container/checksum_stream.h"

#include <array>

#include "core/log/log.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

// Slicing by eight: table 0 is the classic byte-at-a-time step table (entry i
// is i run through eight shifts, each dropped 1 bit followed by an
// exclusive-or with the reflected polynomial); table k advances a byte by k
// further zero bytes, so eight bytes cost one round of eight look-ups. All of
// it is computed at compile time, so there is no first-use race.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    const auto& t = kCrcTables;
    while (count >= 8) {
        const uint32_t lo = crc ^ load_le32(p);
        const uint32_t hi = load_le32(p + 4);
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
        p += 8;
        count -= 8;
    }
    while (count-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFFu];
    return crc;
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

constexpr StreamOps kChecksumOps{
    .read = checksum_read,
    .write = checksum_write,
    .tell = nullptr,  // positions would not tell which bytes the register covers
    .seek = nullptr,
    .close = nullptr,  // the inner stream is borrowed
    .free = stream_delete<ChecksumStream>,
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
        BUSROVER_LOG(LogLevel::Error, "Could not validate checksum, expected %08X but found %08X",
                     footer, crc);
        return false;
    }
    return true;
}

}  // namespace busrover
