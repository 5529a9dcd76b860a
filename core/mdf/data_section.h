// Data sections: the bytes of a data group's records, or of a channel's
// variable-length values, whatever blocks hold them.
//
// A data group (or a variable-length channel) links one block that holds its
// data section:
//   "##DT" / "##SD"  the section as it is (DataBlock, SignalDataBlock);
//   "##DZ"           the section compressed, plainly or transposed: deflate
//                    (zlib), or Zstandard or LZ4 frames as later versions
//                    allow (CompressedDataBlock);
//   "##DL"           the section in pieces, each a DT, SD or DZ block, in
//                    data order; lists chain through their first link
//                    (DataListBlock);
//   "##HL"           names the first list (HeaderListBlock).
// data_section_open gives one Stream over the whole section whatever the
// blocks: positions count from its first byte and reads run on across piece
// boundaries, so a reader sees one continuous run of bytes.
//
// At open these blocks read their own header fields only, and a list's
// chain is followed for its links: every piece belongs to one data group
// (blocks.cpp claims them), which costs the open one link per piece. The
// pieces themselves are read when a stream reaches them, one at a time: a
// stream holds one list block and one decompressed piece at most.
//
// Every opened stream keeps its own position and positions the file stream
// before each read, so several streams over one file may be used in turn.
// The blocks a stream was opened from must outlive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/mdf/block.h"
#include "busrover/stream/stream.h"

namespace busrover {

struct CompressedDataBlock : Block {
    static constexpr BlockType kType = BlockType::DZ;
    char original_type[2] = {};  // "DT" or "SD": what the inflated bytes are
    // 0 deflate, 2 Zstandard, 4 LZ4; one more for the transposed form
    uint8_t zip_type = 0;
    uint32_t zip_parameter = 0;  // transposed: the row length in bytes
    uint64_t original_length = 0;
    uint64_t compressed_length = 0;
    uint64_t data_start = 0;   // file position of the compressed bytes
    Stream* source = nullptr;  // the file's stream
    // Its damage was reported: once, however many streams read it.
    mutable bool damage_reported = false;
};

// Its pieces' links are not read at load: a stream reads each when it gets
// there (data_list_piece), so a list of any length costs the open nothing.
struct DataListBlock : Block {
    static constexpr BlockType kType = BlockType::DL;
    uint64_t next_list = kNil;  // the next DataListBlock of the chain
    uint64_t piece_count = 0;   // pieces linked after next_list: DT, SD or DZ blocks in data order
    uint8_t flags = 0;          // bit 0: pieces of equal length
    uint64_t equal_length = 0;  // with flag bit 0
    Stream* source = nullptr;
    uint64_t file_size = 0;
    // The compressed pieces whose damage was reported, by file offset: once
    // for the section, however many of its streams read them.
    std::unordered_set<uint64_t> damaged_pieces;
};

// Link i of the list's pieces (kNil for a link 0 or one that cannot be read).
uint64_t data_list_piece(const DataListBlock* list, uint64_t i);

struct HeaderListBlock : Block {
    static constexpr BlockType kType = BlockType::HL;
    uint64_t first_list = kNil;  // a DataListBlock
    uint16_t flags = 0;
    uint8_t zip_type = 0;  // of the DZ pieces below it
    Stream* source = nullptr;
    uint64_t file_size = 0;
    std::unordered_set<uint64_t> damaged_pieces;  // as for a DataListBlock
};

// Bytes [start, start + size) of source as a read-only stream whose
// positions count from start: reads stop at size, seeks clamp to it. Each
// read positions the source first. The stream of every DT and SD section,
// opened (open_plain_section) or held by its block (data_section_stream).
struct SpanStream : Stream {
    Stream* source = nullptr;  // borrowed
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t position = 0;
};

// Makes span, a record its owner frees, a stream over bytes [start, start +
// size) of source; its position stays.
void span_stream_point(SpanStream* span, Stream* source, uint64_t start, uint64_t size);

// The decoded length the block at offset claims when it is a compressed
// data block (a list's piece, not loaded), else 0; 0 too when its header
// cannot be read (reading the piece fails later, on its own).
uint64_t compressed_claim(Stream* stream, uint64_t offset);

// Creation of the three kinds for the block factory.
BlockRef compressed_data_block_create();
BlockRef data_list_block_create();
BlockRef header_list_block_create();

// Opening the section of one kind of block: DT and SD (open_plain_section),
// DZ, DL and HL. Null for a block of another kind or exhausted memory.
Stream* open_plain_section(Block* block);
Stream* open_compressed_section(Block* block);
Stream* open_list_section(Block* block);

// A stream over the data section that block holds, positioned at 0; the
// caller closes it (StreamPtr). Null when the block holds no data section
// (absent, or of another kind) or memory runs out. A section whose blocks
// turn out damaged while it is read ends there (the reason is logged).
Stream* data_section_open(Block* block);

// One field of every whole record of a section of records of stride bytes:
// visit(context, field, count, step) gets the width bytes at offset into
// each record, in data order, count fields at a time (at least one), each
// step bytes after the one before, until it answers false. The bytes from
// one field to the end of the last are readable. Pieces compressed column by column
// (the transposed forms, one column per byte of a record) are decompressed
// only as far as the field's columns reach, and their rows are never put
// back together, so a pass over the time stamps of a compressed group costs
// a fraction of reading its records. section is a fresh stream of
// data_section_open, read from its start and left used.
enum class FieldWalk {
    Ended,        // the section's end, or where its damage ends it
    Stopped,      // visit answered false
    Interrupted,  // a stop was asked for (interrupt_requested)
    OutOfMemory,
};
using FieldVisit = bool (*)(void* context, const uint8_t* field, uint64_t count, uint64_t step);
FieldWalk section_fields(Stream* section, uint64_t stride, uint64_t offset, uint64_t width, FieldVisit visit,
                         void* context);

// True when block is of a kind that holds a data section.
bool block_holds_data(const Block* block);

// Where a seek of a section stream lands: offset from origin (SeekOrigin),
// here being the current position, clamped to [0, size]; -1 for an unknown
// origin or a target before 0. size may be kNil (unknown) unless the origin
// is SeekEnd.
int64_t section_seek_target(int64_t offset, int32_t origin, uint64_t here, uint64_t size);

// ---- read-ahead ------------------------------------------------------------
// Readers of records take small pieces at increasing offsets: a window holds
// the section's bytes from `start` on (fill of them valid), read ahead in
// runs of at least kWindowSize, so that most pieces cost a pointer into
// memory instead of a seek and a read.

inline constexpr uint64_t kWindowSize = 64 * 1024;

struct ReadWindow {
    std::vector<uint8_t> bytes;
    uint64_t start = 0;
    uint64_t fill = 0;
    Stream* stream = nullptr;  // the section read (not owned)
    // The last refill met the end of the data: the section delivers no
    // byte beyond start + fill.
    bool ended = false;
    // Read only the bytes asked for, no run ahead, unless a read goes
    // straight on from the last one: for values taken at offsets in any
    // order, where running ahead would read (or open and decompress pieces
    // of) what the next value does not need.
    bool exact = false;
};

// Refills the window from section offset at, reading up to want bytes (at
// least kWindowSize unless the window is exact). The window grows only as far as bytes arrive, so a
// length that claims more than the file holds costs no more than the file.
void window_refill(ReadWindow& w, uint64_t at, uint64_t want);

// Pointer to count bytes at section offset at, or null when the data ends
// first. Valid until the window is used again. count > 0.
inline const uint8_t* window_fetch(ReadWindow& w, uint64_t at, uint64_t count) {
    if (at >= w.start) {
        const uint64_t into = at - w.start;
        if (into <= w.fill && w.fill - into >= count) return w.bytes.data() + into;
    }
    window_refill(w, at, count);
    return w.fill >= count ? w.bytes.data() : nullptr;
}

// Makes the buffer at least n bytes long (it never shrinks), doubling so
// that a run of growing records reallocates rarely. Returns its data.
inline uint8_t* grow_to(std::vector<uint8_t>& buffer, uint64_t n) {
    if (buffer.size() < n) buffer.resize(std::max<uint64_t>(n, buffer.size() * 2));
    return buffer.data();
}

// window_copy for what the window does not hold yet.
uint64_t window_copy_through(ReadWindow& w, uint64_t at, uint64_t count, std::vector<uint8_t>& out,
                             uint64_t out_offset);

// Copies up to count bytes from section offset at into out at out_offset
// (out grows, never shrinks); returns how many there were (fewer at the end
// of the data).
inline uint64_t window_copy(ReadWindow& w, uint64_t at, uint64_t count, std::vector<uint8_t>& out,
                            uint64_t out_offset) {
    if (at >= w.start) {
        const uint64_t into = at - w.start;
        if (into <= w.fill && w.fill - into >= count) {
            std::memcpy(grow_to(out, out_offset + count) + out_offset, w.bytes.data() + into, count);
            return count;
        }
    }
    return window_copy_through(w, at, count, out, out_offset);
}

}  // namespace busrover
