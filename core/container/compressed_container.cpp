#include "core/container/compressed_container.h"

#include <bit>
#include <vector>

#include "core/container/checksum_stream.h"
#include "core/container/decompress_stream.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

constexpr int64_t kPayloadStart = 28;
constexpr int64_t kFooterSize = 4;
constexpr size_t kCopyPiece = 256 * 1024;

bool header_is_compressed(const ContainerHeader& h) {
    return h.kind == static_cast<uint8_t>(ContainerKind::Compressed) && h.version == 1 && h.aux_flag <= 1 &&
           h.crc_flag == h.aux_flag;
}

// A payload that does not decode, unless a more particular cause was found.
std::nullptr_t undecodable(Status* status) {
    status_fail_once(status, Cause::Damaged, "Could not decompress stream");
    return nullptr;
}

}  // namespace

Stream* open_compressed_container(Stream* source, const ContainerHeader* header, const ContainerLimits* limits,
                                  Status* status) {
    status_clear(status);
    const uint64_t max_content = limits ? limits->max_content_size : UINT64_MAX;
    if (!source || !header || !header_is_compressed(*header)) return undecodable(status);

    StreamPtr result(container_stream_create(*header));
    if (!result) return container_out_of_memory(status);
    auto* container = static_cast<ContainerStream*>(result.get());

    uint8_t fields[8];
    if (!stream_seek_to(source, kContainerHeaderSize) || !stream_read_exact(source, fields, sizeof fields))
        return undecodable(status);
    container->lookahead_field = load_be32(fields);
    container->window_size_field = load_be32(fields + 4);
    const uint32_t w = container->window_size_field;
    const auto window_bits = static_cast<uint8_t>(w == 0 ? 0 : std::countr_zero(w));
    const auto lookahead_bits = static_cast<uint8_t>(container->lookahead_field & 0xFFu);

    // With a footer the payload stops 4 bytes before the end; a source too
    // short to hold the fixed fields and the footer apart is refused rather
    // than having the footer overlap them.
    int64_t payload_end = 0;  // 0: to the end of the source
    if (header->crc_flag) {
        const int64_t size = stream_size(source);
        if (size < kPayloadStart + kFooterSize) return undecodable(status);
        payload_end = size - kFooterSize;
    }

    StreamPtr window(window_stream_create(source, kPayloadStart, payload_end));
    if (!window || stream_seek(window.get(), 0, SeekStart) != 0) return undecodable(status);
    StreamPtr checksum(checksum_stream_create(window.get()));
    if (!checksum) return container_out_of_memory(status);
    // Refused parameters, or memory for the decoder running out.
    StreamPtr decompress(decompress_stream_create(checksum.get(), window_bits, lookahead_bits));
    if (!decompress) return undecodable(status);

    // Every decoded byte must land in the content: a short content would
    // still pass the footer, which covers the compressed bytes only. Large
    // pieces: each read of the decoder ends by updating its window.
    // A few hundred bytes of bit code can expand a thousandfold, so the
    // content is bounded as it grows, not after.
    bool copied = false;
    {
        std::vector<uint8_t> piece(kCopyPiece);
        uint64_t total = 0;
        const uint64_t spill_threshold = limits ? limits->spill_threshold : UINT64_MAX;
        bool spilled = false;
        for (;;) {
            // Moved to a temporary file before a piece that may cross the
            // threshold, so that every later piece goes there directly.
            if (!spilled && total + piece.size() > spill_threshold) {
                spilled = true;
                container_stream_spill_or_warn(container, limits ? limits->temporary_directory : nullptr);
            }
            // Content in memory takes the decoded bytes straight from the
            // decoder; a temporary file through the piece buffer.
            uint8_t* const space = memory_stream_space(container->content, piece.size());
            const int64_t n = stream_read(decompress.get(), space ? space : piece.data(), piece.size());
            if (n <= 0) {
                copied = n == 0;
                break;
            }
            total += static_cast<uint64_t>(n);
            if (total > max_content) {
                status_limit(status, kMaxContentSize, "Compressed container expands beyond %llu bytes",
                             static_cast<unsigned long long>(max_content));
                break;
            }
            if (container_interrupted(limits, status)) break;
            // Memory refuses bytes only when an allocation fails; a temporary
            // file when the disk is full, which is reported the same way.
            const bool stored = space ? memory_stream_commit(container->content, static_cast<uint64_t>(n))
                                      : stream_write(container->content, piece.data(), static_cast<uint64_t>(n)) == n;
            if (!stored) {
                container_write_failed(container, status);
                break;
            }
        }
    }
    uint32_t crc = 0;
    checksum_stream_value(checksum.get(), &crc);
    decompress.reset();
    checksum.reset();
    window.reset();
    if (!copied) return undecodable(status);

    if (header->crc_flag && !checksum_footer_check(source, crc)) return undecodable(status);
    return result.release();
}

}  // namespace busrover
