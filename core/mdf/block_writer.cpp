/*
 * Writes a block graph to a seekable stream: mdf_model_save starts at the identification block,
 * and save_block hands each block to its own save operation. A save reserves its position with
 * writer_place, saves its children, then assembles its bytes with BlockBytes in the writer's
 * single shared buffer and writes them. save_chain patches each element's "next" link once the
 * following element has a position. writer_seek and write_at track the furthest byte written, so
 * any gap is zero-filled before later writes land.
 */
#include "core/mdf/block_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "busrover/log/log.h"
#include "core/mdf/model.h"
#include "busrover/stream/interrupt.h"

namespace busrover {

namespace {

// The copy buffer grows to at least this size, and each read asks for the buffer's whole current
// size.
constexpr uint64_t kCopyPiece = 256 * 1024;

// For example, 13 becomes 16 and 16 stays 16; values above UINT64_MAX - 7 wrap to 0, which
// writer_place detects.
uint64_t round_up8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

bool write_zeros(Stream* out, uint64_t count) {
    // Counts above 4096 go out in pieces, e.g. 5000 as 4096 then 904; any short write fails.
    static const uint8_t kZeros[4096] = {};
    while (count > 0) {
        const uint64_t n = std::min<uint64_t>(count, sizeof kZeros);
        if (stream_write(out, kZeros, n) != static_cast<int64_t>(n)) return false;
        count -= n;
    }
    return true;
}

// Moves the output to position. Parents are written after their children,
// so the position may lie beyond what was written so far: the gap is filled
// with zeros (later overwritten), because not every stream can seek past its
// end.
bool writer_seek(BlockWriter* w, uint64_t position) {
    // Stream positions are signed 64-bit, so larger positions cannot be reached.
    if (position > static_cast<uint64_t>(INT64_MAX)) return false;
    // For example, with end 100 and position 160, the stream seeks to 100, writes 60 zeros and end
    // becomes 160.
    if (position > w->end) {
        if (!stream_seek_to(w->output, static_cast<int64_t>(w->end)) || !write_zeros(w->output, position - w->end))
            return false;
        w->end = position;
        return true;
    }
    return stream_seek_to(w->output, static_cast<int64_t>(position));
}

// Writes count bytes at position; false unless all were accepted.
bool write_at(BlockWriter* w, uint64_t position, const void* data, uint64_t count) {
    if (!writer_seek(w, position)) return false;
    if (count && stream_write(w->output, data, count) != static_cast<int64_t>(count)) return false;
    // end only grows; rewriting earlier bytes, such as a patched link, leaves it unchanged.
    w->end = std::max(w->end, position + count);
    return true;
}

// The kinds of chain elements, whose first link names the next element.
bool has_next_link(const Block* block) {
    switch (block->header.type) {
        case BlockType::DG:
        case BlockType::CG:
        case BlockType::CN:
        case BlockType::FH: return true;
        default: return false;
    }
}

void report_position(uint64_t expected, uint64_t actual) {
    BUSROVER_LOG(LogLevel::Error, "Error during save. Expected to be at %zu but stream is at %zu",
                 static_cast<size_t>(expected), static_cast<size_t>(actual));
}

}  // namespace

bool mdf_model_save(MdfModel* model, Stream* output, Status* status) {
    status_clear(status);
    IdBlock* id = mdf_model_id(model);
    if (!id || !output) return status_fail(status, Cause::Invalid, "Could not write the MDF file");
    try {
        BlockWriter writer;
        writer.output = output;
        if (save_block(id, &writer, nullptr)) return true;
        // A block that knew why it failed left its reason in the writer's status, which is passed
        // to the caller here.
        if (status) *status = writer.status;
    } catch (const std::bad_alloc&) {
        return status_fail(status, Cause::OutOfMemory, "Out of memory while writing the MDF file");
    }
    return status_fail_once(status, Cause::Io, "Could not write the MDF file");
}

bool save_block(Block* block, BlockWriter* writer, Block* previous) {
    if (!block || !writer) return false;
    // Covers a block shared by several links and a link back into a block still saving, since a
    // block enters placed before its children are saved; previous is ignored then.
    if (writer->placed.count(block)) return true;
    if (!block->ops || !block->ops->save) return false;
    return block->ops->save(block, writer, previous);
}

bool writer_place(BlockWriter* writer, Block* block) {
    const uint64_t at = writer->next_position;
    // The identification block must land at 0; for other types, only the header block is checked,
    // and it must land at 64.
    if (block->header.type == BlockType::ID ? at != 0 : block->header.type == BlockType::HD && at != 64) return false;
    const uint64_t length = round_up8(block->header.length);
    // The first test catches round_up8 wrapping to a smaller value; the second catches at + length
    // overflowing.
    if (length < block->header.length || at > UINT64_MAX - length) return false;
    if (!writer->placed.try_emplace(block, at).second) return false;
    block->file_position = at;
    // Positions stay multiples of 8: a 100-byte block at 64 moves next_position to 168.
    writer->next_position = at + length;
    return true;
}

bool save_child(BlockWriter* writer, const BlockRef& child, uint64_t* position) {
    *position = 0;
    if (!child) return true;
    if (!save_block(child.get(), writer, nullptr)) return false;
    *position = writer->placed.at(child.get());
    return true;
}

// Each element is first written with "next" 0 and then patched once its successor is placed;
// *first stays 0 for an empty list.
bool save_chain(BlockWriter* writer, const BlockList& list, uint64_t* first) {
    *first = 0;
    Block* previous = nullptr;
    for (const BlockRef& ref : list) {
        Block* element = ref.get();
        if (!element || !save_block(element, writer, previous)) return false;
        const uint64_t at = writer->placed.at(element);
        if (!previous) {
            *first = at;
        } else if (has_next_link(previous)) {
            // The element before was written with "next" 0; its "next" link
            // is the first link, right after its block header. (A block of
            // another kind in a chain, which only a damaged file has, ends
            // the chain there.)
            uint8_t link[8];
            // Little-endian: position 0x1A8 becomes A8 01 followed by six zero bytes.
            for (int i = 0; i < 8; ++i) link[i] = static_cast<uint8_t>(at >> (8 * i));
            // The link area starts right after the 24-byte block header.
            if (!write_at(writer, writer->placed.at(previous) + 24, link, 8)) return false;
        }
        previous = element;
    }
    return true;
}

// ---- BlockBytes ---------------------------------------------------------------------

BlockBytes::BlockBytes(BlockWriter* writer, const Block* block, BlockType type, std::initializer_list<uint64_t> links)
    : writer_(writer), block_(block), links_match_(links.size() == block->header.link_count) {
    // The buffer is shared by the whole writer, so a save must finish saving its children before
    // it constructs its BlockBytes.
    writer_->bytes.clear();
    if (type == BlockType::ID) return;
    const char* tag = block_type_name(type);
    // Tag, four reserved zero bytes, length and link count make up the 24-byte header.
    text(tag, 4).zeros(4).u64(block->header.length).u64(block->header.link_count);
    for (uint64_t link : links) u64(link);
}

BlockBytes& BlockBytes::put(uint64_t v, int n) {
    // Least significant byte first: u16 0x1234 is written as 34 12.
    for (int i = 0; i < n; ++i) writer_->bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

BlockBytes& BlockBytes::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u64(bits);
}

BlockBytes& BlockBytes::zeros(uint64_t n) {
    writer_->bytes.insert(writer_->bytes.end(), n, 0);
    return *this;
}

BlockBytes& BlockBytes::text(const void* data, uint64_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    writer_->bytes.insert(writer_->bytes.end(), p, p + n);
    return *this;
}

bool BlockBytes::write(uint64_t following) {
    if (!links_match_) return false;
    const uint64_t at = block_->file_position;
    const std::vector<uint8_t>& bytes = writer_->bytes;
    const uint64_t end = bytes.size() + following;
    // For example, a header length of 56 with 48 bytes assembled logs expected at+56 against at+48
    // and writes nothing.
    if (end != block_->header.length) {
        report_position(at + block_->header.length, at + end);
        return false;
    }
    // The caller has already written the following bytes and their padding, so only the assembled
    // head goes out.
    if (following) return write_at(writer_, at, bytes.data(), bytes.size());
    // The padding goes with the block.
    const uint64_t pad = round_up8(end) - end;
    writer_->bytes.insert(writer_->bytes.end(), pad, 0);
    return write_at(writer_, at, writer_->bytes.data(), writer_->bytes.size());
}

bool save_data_child(BlockWriter* writer, const BlockRef& child, BlockType role, uint64_t* position) {
    const BlockType outer = writer->data_role;
    // The outer role is restored afterwards; section_bytes is zeroed so a child that writes no
    // section leaves 0.
    writer->data_role = role;
    writer->section_bytes = 0;
    const bool saved = save_child(writer, child, position);
    writer->data_role = outer;
    return saved;
}

bool writer_patch_u64(BlockWriter* writer, uint64_t position, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return write_at(writer, position, bytes, sizeof bytes);
}

// ---- data sections --------------------------------------------------------------------

bool save_data_section(BlockWriter* writer, Block* block, Stream* section, BlockType written_as) {
    // The data goes first, so that the length written is that of the bytes
    // that came; nothing else is placed until the block is complete.
    const uint64_t at = writer->next_position;
    if (!section || writer->placed.count(block) || at > static_cast<uint64_t>(INT64_MAX) - 24 ||
        (written_as != BlockType::DT && written_as != BlockType::SD))
        return false;
    Stream* out = writer->output;
    // The section is rewound to its start, and the data goes right after the room left for the
    // 24-byte header.
    if (stream_seek(section, 0, SeekStart) != 0 || !writer_seek(writer, at + 24)) return false;
    std::vector<uint8_t>& buffer = writer->copy_buffer;
    if (buffer.size() < kCopyPiece) buffer.resize(kCopyPiece);
    uint64_t copied = 0;
    for (;;) {
        // Checked once per piece, so an interrupt stops the copy within one buffer's worth of
        // data.
        if (interrupt_requested()) return false;
        const int64_t n = stream_read(section, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0 || stream_write(out, buffer.data(), static_cast<uint64_t>(n)) != n) return false;
        copied += static_cast<uint64_t>(n);
    }
    if (!write_zeros(out, round_up8(copied) - copied)) return false;
    // Set here because the copy writes to the stream directly rather than through write_at.
    writer->end = std::max(writer->end, at + 24 + round_up8(copied));
    writer->section_bytes = copied;
    // Set before writer_place, which then reserves round_up8(24 + copied) at the same
    // next_position where the data was written.
    block->header.length = 24 + copied;
    block->header.link_count = 0;
    if (!writer_place(writer, block)) return false;
    // Writes only the 24-byte header; write checks that it plus copied equals the length set
    // above.
    return BlockBytes(writer, block, written_as, {}).write(copied);
}

}  // namespace busrover
