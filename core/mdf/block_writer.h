// Writing a block graph back out as an MDF4 file.
//
// mdf_model_save hands the identification block to save_block, and every
// block saves itself through its save operation: it takes the next free
// position of the writer, saves its children (which are therefore placed
// after it: parent first, depth first, in link order) and then writes its
// own bytes there, links filled in from the positions its children got. The
// output is written out of order, so it must be seekable; every block starts
// on a multiple of 8 and its padding is written as zeros, so the file has no
// holes.
//
// A block reached through several links (a text naming two channels) is
// written once: later referrers get the position it took. Chains are written
// in the order of the list in memory: the owner links the first element and
// each element's "next" link names the element after it.
//
// Every write is checked. One failed write, a block whose links do not match
// its link count, or a data section that cannot be read fails the whole
// save: a save that lost bytes never reports success.
//
// Nothing here throws on its own; exceptions thrown by the output stream (a
// Python stream) pass through with nothing leaked.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "busrover/log/status.h"
#include "core/mdf/block.h"
#include "busrover/stream/stream.h"

namespace busrover {

struct BlockWriter {
    Stream* output = nullptr;    // not owned; position 0 is the file's start
    uint64_t next_position = 0;  // where the next block to start saving goes
    uint64_t end = 0;            // bytes written so far reach up to here
    // Every block placed so far, with its position. A block enters when it
    // takes its position, so a link back into a block still saving gets that
    // position instead of recursing.
    std::unordered_map<const Block*, uint64_t> placed;
    std::vector<uint8_t> bytes;        // the block being assembled
    std::vector<uint8_t> copy_buffer;  // data sections pass through here
    Status status;                     // set by a block's save that knows why it failed
    // What the data block saved next holds, by the link that leads to it:
    // records (DT) for a data group's data, signal data (SD) for a
    // channel's; Unknown elsewhere. A compressed or listed section is
    // written under this type, whatever its own header says, since the
    // reader reads it so.
    BlockType data_role = BlockType::Unknown;
    // Bytes of data the last save_data_section wrote.
    uint64_t section_bytes = 0;
};

// Saves a block and, through its save, its children. True when the block was
// written now or before; false when it failed or for an absent block or writer.
// previous: the element saved just before it in the same chain, or null.
bool save_block(Block* block, BlockWriter* writer, Block* previous);

// ---- for the blocks' save operations ------------------------------------------

// Takes the next free position for a block of header.length bytes (rounded
// up to a multiple of 8). False when the block is not where it must be: the
// identification block goes to 0, the header block to 64.
bool writer_place(BlockWriter* writer, Block* block);

// Saves a child link; *position is where it was written, 0 for none.
bool save_child(BlockWriter* writer, const BlockRef& child, uint64_t* position);

// save_child for a link to data, which the child holds in role (DT or SD).
bool save_data_child(BlockWriter* writer, const BlockRef& child, BlockType role, uint64_t* position);

// Overwrites 8 bytes of a block already written, at position.
bool writer_patch_u64(BlockWriter* writer, uint64_t position, uint64_t value);

// Saves the elements of a chain in list order and links each to the next;
// *first is the first element's position, 0 for an empty list.
bool save_chain(BlockWriter* writer, const BlockList& list, uint64_t* first);

// Assembles a placed block: the 24-byte block header (none for the
// identification block), the links, then the fields appended in file order.
// write() checks that the block came out exactly header.length bytes long,
// with as many links as its link count, and writes it with its padding.
class BlockBytes {
public:
    BlockBytes(BlockWriter* writer, const Block* block, std::initializer_list<uint64_t> links)
        : BlockBytes(writer, block, block->header.type, links) {}
    // Written under the tag of type instead of the block's own (a section
    // held in other blocks, written as plain data).
    BlockBytes(BlockWriter* writer, const Block* block, BlockType type, std::initializer_list<uint64_t> links);

    BlockBytes& u8(uint8_t v) { return put(v, 1); }
    BlockBytes& u16(uint16_t v) { return put(v, 2); }
    BlockBytes& i16(int16_t v) { return put(static_cast<uint16_t>(v), 2); }
    BlockBytes& u32(uint32_t v) { return put(v, 4); }
    BlockBytes& u64(uint64_t v) { return put(v, 8); }
    BlockBytes& f64(double v);
    BlockBytes& zeros(uint64_t n);
    BlockBytes& text(const void* data, uint64_t n);

    // following: bytes of the block that its save writes itself, after
    // these (a data section, padding included).
    bool write(uint64_t following = 0);

private:
    BlockBytes& put(uint64_t v, int n);

    BlockWriter* writer_;
    const Block* block_;
    bool links_match_;
};

// Saves a block holding a data section, read from section, as one plain
// block of type written_as (DT or SD): the bytes the section really
// delivers are copied, and the block's length becomes 24 plus their count (a
// length an unfinalized file never updated, or one that runs past the file,
// is not taken on trust). Compressed and listed sections are so written
// decoded, in one piece.
bool save_data_section(BlockWriter* writer, Block* block, Stream* section, BlockType written_as);

}  // namespace busrover
