// Blocks of an MDF4 file and the factory that loads them.
//
// An MDF4 file is a graph of blocks. Every block but the identification block
// at offset 0 starts with a 24-byte header (tag "##XX", four reserved bytes,
// u64 length, u64 link count), followed by link count u64 file offsets of
// other blocks and then the block's own fields. All integers are
// little-endian; a link 0 means "none" and is held in memory as kNil.
//
// In memory every block is a struct deriving from Block: the header it was
// read with, a table of three operations (load, save, destroy) and the
// position it was read from. Blocks are shared through BlockRef, a counted
// reference: a text block named by two channels is loaded once and held by
// both. The last reference runs the block's destroy operation and frees it.
//
// load_block is the factory: it reads a header at an offset, creates the
// object for the tag and lets it load its fields and children. Everything an
// open loads passes through one BlockCache, so a block reached through
// several links is loaded once; the cache also refuses links that lead back
// into a block still loading, limits how deeply non-chain links nest, and
// knows the size of the file so that no length read from it can make the
// loader allocate or read beyond it.
//
// Lists (data groups, channel groups, channels, composition members, history
// entries) are chains in the file: each element's first link names the next.
// An element's load only records that link (Block::chain_next); the owner of
// the chain follows it in load_chain, so a chain of any length loads without
// nesting and the list comes out in file order. A chain element belongs to
// one list only: a chain that comes back to an element, or runs into the
// element of another list, is a damaged file and fails the owner.
//
// Nothing here throws on its own. Exceptions thrown by a stream operation
// (a Python stream below the cache) pass through unchanged, with everything
// loaded so far released.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "busrover/log/status.h"
#include "busrover/stream/stream.h"

namespace busrover {

inline constexpr uint64_t kNil = ~uint64_t{0};

enum class BlockType : uint32_t {
    Unknown = 0,
    ID = 1,
    CC = 2,
    CG = 3,
    CN = 4,
    DG = 5,
    DT = 6,
    FH = 7,
    HD = 8,
    MD = 9,
    SD = 10,
    SI = 11,
    TX = 12,
    DZ = 13,
    DL = 14,
    HL = 15,
};

// The tag text of a type ("##CG", "ID" for the identification block).
const char* block_type_name(BlockType type);

struct BlockHeader {
    BlockType type = BlockType::Unknown;
    uint64_t length = 0;
    uint64_t link_count = 0;
};

struct Block;
struct BlockCache;
struct BlockWriter;  // the writer's context (block_writer.h)
using BlockRef = std::shared_ptr<Block>;
using BlockList = std::vector<BlockRef>;

struct BlockOps {
    // Reads the block's links, children and fields. The stream stands just
    // after the 24-byte header (the identification block: at its start).
    // False when the block cannot be used; the factory then releases it.
    bool (*load)(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header);
    // Writes the block and its children (block_writer.h); previous is the
    // element written just before it in the same chain, which the chain's
    // owner links to it.
    bool (*save)(Block* block, BlockWriter* writer, Block* previous);
    // Releases what the block holds (references, lists, strings, arrays).
    // The memory of the block itself is freed by its last BlockRef.
    void (*destroy)(Block* block);
};

struct Block {
    BlockHeader header;
    const BlockOps* ops = nullptr;
    // Where the block was read from (set by the factory before load) or
    // written to.
    uint64_t file_position = kNil;
    // The next element of the chain this block is part of, as its load read
    // it (kNil for the last element and for blocks that are not chain
    // elements). Followed by the owner's load_chain.
    uint64_t chain_next = kNil;
    // Internal to the release of blocks: the queue of blocks waiting for
    // their destroy, which keeps freeing a deep graph off the native stack.
    Block* release_next = nullptr;
};

// Creates a block of the given type with its default header and operations;
// empty for Unknown, out-of-range types or exhausted memory.
BlockRef block_create(BlockType type);

// What the core knows of one kind of block: its tag, how to make one, and
// what the factory and the readers may do with it. The kinds are one table
// (blocks.cpp): a new kind is a new row there and its class.
struct BlockKind {
    BlockType type;
    char tag[5];  // "##CG"; "ID" for the identification block
    BlockRef (*create)();
    // The length is not checked against the file at load: an unfinalized
    // file may not have updated it, and nothing is allocated from it.
    bool open_ended;
    // Opens a stream over the data section a block of this kind holds
    // (data_section.h); null for kinds that hold none.
    Stream* (*open_section)(Block* block);
};

// The row of a type; null for Unknown and types outside the table.
const BlockKind* block_kind(BlockType type);
// The row whose tag the 4 bytes at tag are; null for none (ID has no tag).
const BlockKind* block_kind_for_tag(const uint8_t* tag);

// Frees a block and, without recursing on the native stack, the blocks its
// destroy releases. Every BlockRef owning a block uses it.
struct BlockDeleter {
    void operator()(Block* block) const noexcept;
};

// The destroy operation of a block class: runs T's destructor.
template <class T>
void block_destroy(Block* block) {
    std::destroy_at(static_cast<T*>(block));
}

// A new zero-filled T with its default header and operations, in its first
// reference; empty when memory runs out.
template <class T>
BlockRef block_make(const BlockOps* ops, uint64_t length, uint64_t link_count) {
    void* memory = ::operator new(sizeof(T), std::nothrow);
    if (!memory) return {};
    T* block = ::new (memory) T{};
    block->header = BlockHeader{T::kType, length, link_count};
    block->ops = ops;
    try {
        return BlockRef(block, BlockDeleter{});
    } catch (const std::bad_alloc&) {
        return {};  // the deleter has already released the block
    }
}

// Typed creation: block_new<DataGroupBlock>().
template <class T>
std::shared_ptr<T> block_new() {
    return std::static_pointer_cast<T>(block_create(T::kType));
}

// Type-checked access: the block when its type is T's, otherwise nothing.
// Every dereference of a link goes through this, so that a link to a block of
// the wrong kind reads as absent.
template <class T>
T* block_as(Block* block) {
    return block && block->header.type == T::kType ? static_cast<T*>(block) : nullptr;
}
template <class T>
const T* block_as(const Block* block) {
    return block && block->header.type == T::kType ? static_cast<const T*>(block) : nullptr;
}
template <class T>
T* block_as(const BlockRef& ref) {
    return block_as<T>(ref.get());
}

// ---- reading fields --------------------------------------------------------

// Reads (and writes) a block's fields at increasing offsets from a base
// position. Each access seeks to base + offset first, so children that moved
// the stream in between do no harm; a field advances the offset only when it
// was transferred whole.
struct FieldCursor {
    Stream* stream;
    int64_t base;
    uint64_t offset = 0;

    // Base = the stream's current position.
    explicit FieldCursor(Stream* s);
    FieldCursor(Stream* s, int64_t base_position) : stream(s), base(base_position) {}

    bool read(void* out, uint64_t count);
    bool read_u8(uint8_t* out) { return read(out, 1); }
    bool read_u16(uint16_t* out);
    bool read_i16(int16_t* out);
    bool read_u32(uint32_t* out);
    bool read_u64(uint64_t* out);
    bool read_f64(double* out);
    // count bytes into out (resized to count); the caller bounds count.
    bool read_text(std::string* out, uint64_t count);
    bool write(const void* data, uint64_t count);
    void skip(uint64_t count) { offset += count; }
};

// ---- the factory -----------------------------------------------------------

// Load context of one open: every block loaded so far by offset, the offsets
// whose load is under way, the nesting depth and the file size. It holds a
// reference to each block it lists, so no entry can dangle; releasing the
// cache after the open leaves each block to the graph that refers to it.
struct BlockCache {
    struct Entry {
        BlockRef block;
        bool in_list = false;  // already an element of some chain's list
        bool loading = false;  // load under way: a link here is a cycle
    };
    std::unordered_map<uint64_t, Entry> entries;
    uint64_t stream_size = 0;
    uint32_t depth = 0;
    // Bytes of texts and conversion values held so far. In a sound file
    // blocks do not overlap, so these never exceed the file size; blocks
    // that claim overlapping ranges would otherwise each copy most of the
    // file, and a small file could fill the memory.
    uint64_t held = 0;
    // Which data group holds each block of data or signal data met so far
    // (by file offset), and the data group whose load is under way (kNil:
    // none). A block read by two data groups is how a small file turns into
    // millions of records: it is refused.
    std::unordered_map<uint64_t, uint64_t> data_owners;
    uint64_t data_group = kNil;
    // Decoded bytes the compressed data blocks met so far claim in all, and
    // how many they may claim (mdf_model_open's MdfDecodeLimit; the limit's
    // own value names it in the refusal).
    uint64_t decoded = 0;
    uint64_t decode_budget = UINT64_MAX;
    uint64_t max_expansion = UINT64_MAX;
    // Why the open failed, for its caller: memory ran out, something the
    // reader does not support, or a refusal the user can be told about (the
    // log has it too). Ok when the failing block only logged why.
    Status status;

    explicit BlockCache(uint64_t size) : stream_size(size) {}
};

// Records that the block at offset (a block holding a data section) is read
// by the data group whose load is under way. False, logged and kept as the
// cache's status (Damaged), when another data group reads it already. block names
// the kind in the message; null for a block not loaded (a list's piece).
bool block_cache_claim_data(BlockCache* cache, uint64_t offset, const Block* block);

// Records that memory ran out during the open; false, for a load's result.
bool block_cache_out_of_memory(BlockCache* cache);
// Records (and logs) that the file uses something this reader does not
// support; false, for a load's result.
bool block_cache_unsupported(BlockCache* cache);

// Accounts for the decoded length a compressed data block claims. False,
// logged and kept as the cache's status (a refused limit), when the blocks
// met so far would then decode to more than the cache's decode budget.
bool block_cache_decode(BlockCache* cache, uint64_t claimed);

// Accounts for bytes a block is about to copy out of the file. False (and
// nothing accounted) when the blocks loaded so far would then hold more than
// the file: some of them overlap.
bool block_cache_hold(BlockCache* cache, uint64_t bytes);

// Nesting limit for links followed from inside a load (chains do not nest).
inline constexpr uint32_t kMaxBlockDepth = 64;

// Reads a block header at the stream's current position. For the
// identification block ("MDF     " / "UnFinMF ") the stream is moved back to
// its start and the header says ID, 64 bytes, no links. False on a short read
// or an unknown tag (logged: "Unable to load block header for type %s").
bool read_block_header(Stream* stream, BlockHeader* out);

// Reads header.link_count links at the current position; 0 becomes kNil.
// False unless all were read.
bool read_links(Stream* stream, const BlockHeader& header, std::vector<uint64_t>* out);

// The block at offset: from the cache when it was loaded before, else read,
// created and loaded. Empty for kNil and for a block that cannot be loaded
// (reasons logged where a message exists). A non-kNil link that yields
// nothing fails the block that followed it.
BlockRef load_block(Stream* stream, uint64_t offset, BlockCache* cache);

// Loads the chain that starts at first into list (appended in file order).
// True for kNil. False when an element does not load, or when an element is
// already an element of a list (a chain running in a circle or into
// another chain).
bool load_chain(Stream* stream, uint64_t first, BlockCache* cache, BlockList* list);

// True when the block has at least the links of its plain form. Later
// format versions add links after those (a channel's attachments, a
// conversion's text references...), which the classes read past; with fewer
// the block cannot be read: logged, false.
bool block_has_links(const Block* block, const BlockHeader* header, uint64_t plain);

// Loads a non-chain child link: false when the link is not kNil and nothing
// came back.
bool load_child(Stream* stream, uint64_t link, BlockCache* cache, BlockRef* out);

}  // namespace busrover
