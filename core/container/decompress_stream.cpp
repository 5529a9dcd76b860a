#include "core/container/decompress_stream.h"

#include <cstdint>

#include "core/container/lzss_decoder.h"

namespace busrover {

namespace {

struct DecompressStream : Stream {
    Stream* inner;  // borrowed
    LzssDecoderPtr decoder;
};

DecompressStream* as_decompress(Stream* s) { return static_cast<DecompressStream*>(s); }

// Fills buffer until count bytes are out or the input ends; the result is
// short only at the end of the data. A failed inner read fails the whole
// read (-1).
int64_t decompress_read(Stream* s, void* buffer, uint64_t count) {
    DecompressStream* z = as_decompress(s);
    if (count > static_cast<uint64_t>(INT64_MAX)) count = static_cast<uint64_t>(INT64_MAX);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t remaining = count;
    uint8_t chunk[kDecompressInputSize];
    while (remaining > 0) {
        size_t produced = 0;
        if (lzss_poll(z->decoder.get(), out, static_cast<size_t>(remaining), &produced) != Cause::Ok) return -1;
        out += produced;
        remaining -= produced;
        if (remaining == 0) break;
        // The decoder wants input, which it asks for only once its buffer is
        // empty and no back-reference is pending (lzss_done), so a
        // whole chunk always fits and the end of the inner stream is the end
        // of the output.
        const int64_t n = stream_read(z->inner, chunk, sizeof chunk);
        if (n < 0) return -1;
        if (n == 0) break;
        size_t accepted = 0;
        if (lzss_sink(z->decoder.get(), chunk, static_cast<size_t>(n), &accepted) != Cause::Ok ||
            accepted != static_cast<uint64_t>(n))
            return -1;
    }
    return static_cast<int64_t>(count - remaining);
}

constexpr StreamOps kDecompressOps{
    .read = decompress_read,
    .write = nullptr,  // a one-pass decoder: no writing,
    .tell = nullptr,   // and no positions to tell or move to
    .seek = nullptr,
    .close = nullptr,  // the inner stream is borrowed
    .free = stream_delete<DecompressStream>,
};

}  // namespace

Stream* decompress_stream_create(Stream* inner, uint8_t window_bits, uint8_t lookahead_bits) {
    if (!inner) return nullptr;
    LzssDecoderPtr decoder(lzss_decoder_create(kDecompressInputSize, window_bits, lookahead_bits));
    if (!decoder) return nullptr;
    return stream_new<DecompressStream>(Stream{&kDecompressOps}, inner, std::move(decoder));
}

}  // namespace busrover
