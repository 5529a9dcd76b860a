/*
 * Loads MDF blocks from a stream by file offset and keeps each in a BlockCache keyed by that
 * offset, so a block linked from several places is loaded once. load_block reads the 24-byte
 * header, checks its length and link count against the file size, creates the block and calls its
 * kind's load, which may recurse through load_child and load_chain. LoadScope tracks the nesting
 * depth and which offsets are mid-load, which is how cycles are caught. Failures are logged, and
 * those about memory, shared data, unsupported features and decode limits are also recorded in the
 * cache's status. The cache also meters bytes held and bytes decoded against budgets.
 */
#include "core/mdf/block.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "busrover/log/log.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

// Marks an offset as loading and counts the nesting depth for the duration
// of one load; unwinding (a stream exception) undoes both.
class LoadScope {
public:
    LoadScope(BlockCache* cache, BlockCache::Entry* entry) : cache_(cache), entry_(entry) {
        entry_->loading = true;
        ++cache_->depth;
    }
    ~LoadScope() {
        --cache_->depth;
        if (entry_) entry_->loading = false;
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    BlockCache* cache_;
    BlockCache::Entry* entry_;
};

void report_unparsable(uint64_t offset) {
    BUSROVER_LOG(LogLevel::Error, "Could not parse block at offset %llu", static_cast<unsigned long long>(offset));
}

}  // namespace

const char* block_type_name(BlockType type) {
    const BlockKind* kind = block_kind(type);
    return kind ? kind->tag : "unknown";
}

// ---- FieldCursor -------------------------------------------------------------

FieldCursor::FieldCursor(Stream* s) : stream(s), base(stream_tell(s)) {}

bool FieldCursor::read(void* out, uint64_t count) {
    // base is negative when stream_tell failed, and the second test keeps base + offset within
    // int64_t.
    if (base < 0 || offset > static_cast<uint64_t>(INT64_MAX - base)) return false;
    // Each access seeks to base + offset first, so fields read correctly even after a child load
    // has moved the stream between two reads.
    if (!stream_seek_to(stream, base + static_cast<int64_t>(offset))) return false;
    if (stream_read(stream, out, count) != static_cast<int64_t>(count)) return false;
    offset += count;
    return true;
}

bool FieldCursor::write(const void* data, uint64_t count) {
    if (base < 0 || offset > static_cast<uint64_t>(INT64_MAX - base)) return false;
    if (!stream_seek_to(stream, base + static_cast<int64_t>(offset))) return false;
    if (stream_write(stream, data, count) != static_cast<int64_t>(count)) return false;
    offset += count;
    return true;
}

bool FieldCursor::read_u16(uint16_t* out) {
    uint8_t b[2];
    if (!read(b, 2)) return false;
    *out = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool FieldCursor::read_i16(int16_t* out) {
    uint16_t v;
    if (!read_u16(&v)) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

bool FieldCursor::read_u32(uint32_t* out) {
    uint8_t b[4];
    if (!read(b, 4)) return false;
    *out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
    return true;
}

bool FieldCursor::read_u64(uint64_t* out) {
    uint8_t b[8];
    if (!read(b, 8)) return false;
    *out = load_le64(b);
    return true;
}

bool FieldCursor::read_f64(double* out) {
    uint64_t bits;
    if (!read_u64(&bits)) return false;
    // The 64 bits are reinterpreted as a double, not converted.
    std::memcpy(out, &bits, sizeof *out);
    return true;
}

bool FieldCursor::read_text(std::string* out, uint64_t count) {
    // The string is sized to count before the read and keeps that size even when the read fails.
    out->resize(count);
    return read(out->data(), count);
}

// ---- headers and links -------------------------------------------------------

bool read_block_header(Stream* stream, BlockHeader* out) {
    uint8_t raw[24];
    // The header is an 8-byte tag followed by two little-endian 64-bit words.
    if (stream_read(stream, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) return false;
    if (const BlockKind* kind = block_kind_for_tag(raw)) {
        *out = BlockHeader{kind->type, load_le64(raw + 8), load_le64(raw + 16)};
        return true;
    }
    // An identification block has no regular tag: the stream is moved back to its start so its
    // loader reads it whole, and it is treated as 64 bytes with no links.
    if (std::memcmp(raw, "UnFinMF ", 8) == 0 || std::memcmp(raw, "MDF     ", 8) == 0) {
        if (stream_seek(stream, -24, SeekCurrent) < 0) return false;
        *out = BlockHeader{BlockType::ID, 64, 0};
        return true;
    }
    char text[9];
    std::memcpy(text, raw, 8);
    text[8] = '\0';
    // The tag is copied into a terminated string only for the log message.
    BUSROVER_LOG(LogLevel::Error, "Unable to load block header for type %s", text);
    return false;
}

bool read_links(Stream* stream, const BlockHeader& header, std::vector<uint64_t>* out) {
    out->clear();
    out->reserve(header.link_count);  // bounded by the block length, checked by the factory
    // The links start where the stream now stands, right after the header.
    FieldCursor cursor(stream);
    for (uint64_t i = 0; i < header.link_count; ++i) {
        uint64_t link;
        if (!cursor.read_u64(&link)) return false;
        // A zero link is stored as kNil, so callers test a single value for absence.
        out->push_back(link == 0 ? kNil : link);
    }
    return true;
}

// ---- the factory ---------------------------------------------------------------

BlockRef load_block(Stream* stream, uint64_t offset, BlockCache* cache) {
    if (offset == kNil) return {};
    try {
        // fresh is false for an offset seen before, whether its load finished, failed or is still
        // running.
        auto [it, fresh] = cache->entries.try_emplace(offset);
        BlockCache::Entry& entry = it->second;
        if (!fresh) {
            if (entry.block) return entry.block;
            // A link back into a block whose load has not finished is a
            // cycle; otherwise an earlier attempt at this offset failed.
            if (entry.loading) report_unparsable(offset);
            return {};
        }
        // Nesting deeper than kMaxBlockDepth is refused before anything is read, bounding the
        // recursion through loaders.
        if (cache->depth >= kMaxBlockDepth) {
            report_unparsable(offset);
            return {};
        }
        const uint64_t size = cache->stream_size;
        // Example: in a 100-byte file, offset 80 leaves 20 bytes and is refused without a log
        // message.
        if (offset > size || size - offset < 24) return {};  // no room for a header
        if (!stream_seek_to(stream, static_cast<int64_t>(offset))) return {};
        BlockHeader header;
        if (!read_block_header(stream, &header)) return {};

        // A block must end inside the file and its links must fit its length;
        // this bounds every allocation sized by a length or count read from
        // the file. Open-ended kinds (data and signal data blocks) are exempt:
        // an unfinalized file may not have updated their length, nothing is
        // allocated from it, and their links are not read (the data follows
        // the header).
        const BlockKind* kind = block_kind(header.type);
        // Example: a length of 40 leaves 16 bytes after the header, room for at most 2 links, so a
        // header claiming 3 is refused, as is one whose length runs past the end of the file.
        if (kind && !kind->open_ended &&
            (header.length < 24 || header.link_count > (header.length - 24) / 8 || header.length > size - offset)) {
            report_unparsable(offset);
            return {};
        }

        BlockRef block = block_create(header.type);
        if (!block) {
            // The type is a known one: only memory can have run out.
            block_cache_out_of_memory(cache);
            return {};
        }
        // The position is set before load, so it is available to the loader and to the message of
        // block_has_links.
        block->file_position = offset;
        {
            // The scope ends before entry.block is set, so loading is false again when the block
            // is stored; after a failed load the entry stays without a block, and later visits to
            // this offset return nothing without retrying or logging.
            LoadScope scope(cache, &entry);
            if (!block->ops->load(block.get(), stream, cache, &header)) return {};
        }
        // The entry reference survives rehashing of the map (node-based).
        entry.block = block;
        return block;
    } catch (const std::bad_alloc&) {
        // Allocation failures thrown inside this call, by the map or by a loader, end here as an
        // OutOfMemory status.
        block_cache_out_of_memory(cache);
        return {};
    }
}

bool load_chain(Stream* stream, uint64_t first, BlockCache* cache, BlockList* list) {
    for (uint64_t offset = first; offset != kNil;) {
        BlockRef element = load_block(stream, offset, cache);
        if (!element) return false;
        // The entry exists, since load_block returned a block for this offset.
        BlockCache::Entry& entry = cache->entries.find(offset)->second;
        if (entry.in_list) {
            // The chain came back to an element of its own or another list.
            report_unparsable(offset);
            return false;
        }
        try {
            list->push_back(element);
        } catch (const std::bad_alloc&) {
            // block_cache_out_of_memory records the status and returns false.
            return block_cache_out_of_memory(cache);
        }
        // Marking after the push lets each cached block join at most one list, and a looping chain
        // such as A, B, A fails at the second A.
        entry.in_list = true;
        offset = element->chain_next;
    }
    return true;
}

bool block_cache_hold(BlockCache* cache, uint64_t bytes) {
    // held never exceeds stream_size, so the subtraction does not wrap: with a 1000-byte file and
    // 900 held, a request for 200 is refused and held is unchanged.
    if (bytes > cache->stream_size - cache->held) return false;
    cache->held += bytes;
    return true;
}

bool block_cache_claim_data(BlockCache* cache, uint64_t offset, const Block* block) {
    // The first data group to claim an offset owns it; the same group claiming it again succeeds.
    const auto [it, fresh] = cache->data_owners.try_emplace(offset, cache->data_group);
    if (fresh || it->second == cache->data_group) return true;
    // snprintf cuts the message to 160 bytes; the block type appears only when a block is given.
    char text[160];
    std::snprintf(
        text, sizeof text, "block %s%sat offset %llu holds the data of two data groups (at offsets %llu and %llu)",
        block ? block_type_name(block->header.type) : "", block ? " " : "", static_cast<unsigned long long>(offset),
        static_cast<unsigned long long>(it->second), static_cast<unsigned long long>(cache->data_group));
    BUSROVER_LOG(LogLevel::Error, "Refused: %s", text);
    return status_fail(&cache->status, Cause::Damaged, "Could not open stream as MDF: %s", text);
}

bool block_cache_out_of_memory(BlockCache* cache) {
    return status_fail(&cache->status, Cause::OutOfMemory, "Out of memory while opening the MDF file");
}

bool block_cache_unsupported(BlockCache* cache) {
    BUSROVER_LOG(LogLevel::Error, "Unsupported parameter present in file");
    // Each call logs, but status_fail_once keeps whatever failure was recorded first.
    return status_fail_once(&cache->status, Cause::Unsupported, "Could not open stream as MDF");
}

bool block_cache_decode(BlockCache* cache, uint64_t claimed) {
    // decoded never exceeds the budget, so the difference does not wrap.
    if (claimed <= cache->decode_budget - cache->decoded) {
        cache->decoded += claimed;
        return true;
    }
    BUSROVER_LOG(LogLevel::Error,
                 "Refused: compressed data expands beyond limits.max_expansion (%llu bytes per byte of the file)",
                 static_cast<unsigned long long>(cache->max_expansion));
    return status_limit(&cache->status, "max_expansion",
                        "Could not open stream as MDF: compressed data expands beyond limits.max_expansion (%llu "
                        "bytes per byte of the file)",
                        static_cast<unsigned long long>(cache->max_expansion));
}

bool block_has_links(const Block* block, const BlockHeader* header, uint64_t plain) {
    // plain is the least number of links the block needs, and extra links are accepted; falling
    // short only logs and leaves the status untouched.
    if (header->link_count >= plain) return true;
    BUSROVER_LOG(LogLevel::Error, "Block %s at offset %llu has %llu links, fewer than the %llu it needs",
                 block_type_name(header->type), static_cast<unsigned long long>(block->file_position),
                 static_cast<unsigned long long>(header->link_count), static_cast<unsigned long long>(plain));
    return false;
}

bool load_child(Stream* stream, uint64_t link, BlockCache* cache, BlockRef* out) {
    // An absent link is not an error: out is emptied and the call succeeds, whereas any other link
    // must load.
    if (link == kNil) {
        out->reset();
        return true;
    }
    *out = load_block(stream, link, cache);
    return static_cast<bool>(*out);
}

}  // namespace busrover
