// Data sections: the bytes of a data group's records, or of a channel's
// variable-length values, whatever blocks hold them.
//
// A data group (or a variable-length channel) links one block that holds its
// data section:
//   "##DT" / "##SD"  the section as it is (DataBlock, SignalDataBlock);
//   "##DZ"           the section deflated, plainly or transposed
//                    (CompressedDataBlock; inflated through zlib);
//   "##DL"           the section in pieces, each a DT, SD or DZ block, in
//                    data order; lists chain through their first link
//                    (DataListBlock);
//   "##HL"           names the first list (HeaderListBlock).
// data_section_open gives one Stream over the whole section whatever the
// blocks: positions count from its first byte and reads run on across piece
// boundaries, so a reader sees one continuous run of bytes.
//
// At open these blocks read their own header fields only. A list's further
// lists and its pieces are read when a stream reaches them, one list and one
// piece at a time: open time does not grow with the data, and a stream holds
// at most one list's links and one inflated piece.
//
// Every opened stream keeps its own position and positions the file stream
// before each read, so several streams over one file may be used in turn.
// The blocks a stream was opened from must outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/mdf/block.h"
#include "core/stream/stream.h"

namespace busrover {

struct CompressedDataBlock : Block {
    static constexpr BlockType kType = BlockType::DZ;
    char original_type[2] = {};  // "DT" or "SD": what the inflated bytes are
    uint8_t zip_type = 0;        // 0 deflate, 1 transposed deflate
    uint32_t zip_parameter = 0;  // transposed: the row length in bytes
    uint64_t original_length = 0;
    uint64_t compressed_length = 0;
    uint64_t data_start = 0;  // file position of the compressed bytes
    Stream* source = nullptr;  // the file's stream
};

struct DataListBlock : Block {
    static constexpr BlockType kType = BlockType::DL;
    uint64_t next_list = kNil;     // the next DataListBlock of the chain
    std::vector<uint64_t> pieces;  // DT, SD or DZ blocks in data order (kNil skipped)
    uint8_t flags = 0;             // bit 0: pieces of equal length
    uint64_t equal_length = 0;     // with flag bit 0
    Stream* source = nullptr;
    uint64_t file_size = 0;
};

struct HeaderListBlock : Block {
    static constexpr BlockType kType = BlockType::HL;
    uint64_t first_list = kNil;  // a DataListBlock
    uint16_t flags = 0;
    uint8_t zip_type = 0;  // of the DZ pieces below it
    Stream* source = nullptr;
    uint64_t file_size = 0;
};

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

// True when block is of a kind that holds a data section.
bool block_holds_data(const Block* block);

}  // namespace busrover
