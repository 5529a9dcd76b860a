/*
 * Reads and writes each MDF4 block kind, and maps block types and 4-byte tags to per-kind
 * operation tables (kKinds) that create, load, save and destroy blocks. A load gets a block whose
 * header is already read; it reads the links, loads linked children through the BlockCache, then
 * reads the fields that follow the links. A save sets the block's plain length and link count,
 * places it with the writer, saves its children to learn their positions, and writes header, links
 * and fields through BlockBytes. While a data group loads, the cache's data_group names it, so
 * each data-holding block and list piece is claimed by one group only. Blocks are freed through a
 * per-thread queue so that deep reference chains do not recurse.
 */
#include "core/mdf/blocks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "busrover/log/log.h"
#include "core/mdf/block_writer.h"
#include "core/mdf/data_section.h"

namespace busrover {

namespace {

// ---- creation and release ------------------------------------------------------

template <class T>
void destroy_as(Block* block) {
    // One instantiation per block type fills the destroy slot of that type's operation table.
    block_destroy<T>(block);
}

// Where a block's fields start: after its header and links.
int64_t fields_position(const Block* block, const BlockHeader* header) {
    // Each link is 8 bytes after the 24-byte header: a block at 1000 with 6 links has its fields
    // at 1000 + 24 + 48 = 1072.
    return static_cast<int64_t>(block->file_position + 24 + 8 * header->link_count);
}

// The header a block keeps: the plain form's links only, since the others
// are not kept (a block written back has the plain form).
BlockHeader plain_header(const BlockHeader* header, uint64_t plain) {
    BlockHeader h = *header;
    // Drops the extra links from the length: a channel read with 10 links and length 176 becomes 8
    // links and length 160, the layout channel_save writes.
    h.length -= 8 * (h.link_count - plain);
    h.link_count = plain;
    return h;
}

// A block is written in its plain layout whatever length it was read with.
void set_layout(Block* block, uint64_t length, uint64_t link_count) {
    block->header.length = length;
    block->header.link_count = link_count;
}

// An 8-character text field of the identification block, blank-padded.
void fixed_text(BlockBytes& b, const std::string& text) {
    // Longer text is cut to 8 bytes and shorter text is blank-padded, so "4.10" is written as
    // "4.10    " and the block stays 64 bytes.
    const uint64_t n = std::min<uint64_t>(text.size(), 8);
    b.text(text.data(), n);
    for (uint64_t i = n; i < 8; ++i) b.u8(' ');
}

// ---- identification and header ---------------------------------------------------

bool id_load(Block* block, Stream* stream, BlockCache*, const BlockHeader*) {
    auto* id = static_cast<IdBlock*>(block);
    FieldCursor c(stream);
    char identifier[8];
    if (!c.read(identifier, 8)) return false;
    // Only the finalized and unfinalized identifiers are accepted; anything else fails the load
    // before a field is kept.
    if (std::memcmp(identifier, "MDF     ", 8) != 0 && std::memcmp(identifier, "UnFinMF ", 8) != 0) return false;
    id->file_identifier.assign(identifier, 8);
    // A file too short for these fails when the header at 64 cannot be read.
    c.read_text(&id->format_version, 8);
    // Layout: identifier at 0, version at 8, program at 16, 4 skipped bytes, version number at 28,
    // 30 skipped bytes, then the two flag words at 60 and 62, ending at 64.
    c.read_text(&id->program_identifier, 8);
    c.skip(4);
    c.read_u16(&id->version_number);
    c.skip(30);
    c.read_u16(&id->unfinalized_flags);
    c.read_u16(&id->custom_unfinalized_flags);
    // Copied before the open repairs anything, so the flags as found in the file stay visible
    // after repair clears bits.
    id->unfinalized_flags_as_read = id->unfinalized_flags;
    return true;
}

bool header_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* hd = static_cast<HeaderBlock*>(block);
    // Fewer than 6 links fails here, before read_links indexes links[0] to links[5].
    if (!block_has_links(block, header, 6)) return false;
    hd->header = plain_header(header, 6);
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    // Link 0 is the data group chain and link 1 the file history chain; link 3 (attachments) is
    // never followed.
    if (!load_chain(stream, links[0], cache, &hd->data_groups)) return false;
    if (!load_chain(stream, links[1], cache, &hd->file_history)) return false;
    // Attachments (a database a logger attached, say) are not needed for
    // reading and are left alone. Channel hierarchy and events are not
    // supported.
    if (links[2] != kNil || links[4] != kNil) return block_cache_unsupported(cache);
    if (!load_child(stream, links[5], cache, &hd->comment)) return false;
    // The fields are read at the position computed from the links as read, so extra links of a
    // later version are stepped over.
    FieldCursor c(stream, fields_position(block, header));
    bool ok = c.read_u64(&hd->start_time_ns) && c.read_i16(&hd->time_zone_offset_min) &&
              c.read_i16(&hd->daylight_saving_offset_min) && c.read_u8(&hd->time_flags) &&
              c.read_u8(&hd->time_quality_class) && c.read_u8(&hd->flags);
    // One reserved byte sits between the flags and the two doubles; 8 + 2 + 2 + 1 + 1 + 1 + 1 + 8
    // + 8 = 32 field bytes, so 24 + 48 + 32 = 104, the length header_save sets.
    c.skip(1);
    return ok && c.read_f64(&hd->start_angle_rad) && c.read_f64(&hd->start_distance_m);
}

bool id_save(Block* block, BlockWriter* w, Block*) {
    auto* id = static_cast<IdBlock*>(block);
    set_layout(id, 64, 0);
    // The identification block is placed first and then saves the header block (its link is not
    // stored in the id's own bytes), so the header lands right after it.
    if (!writer_place(w, id) || !save_block(id->header_block.get(), w, nullptr)) return false;
    // Either flag word being nonzero keeps the file marked unfinalized; after the open clears the
    // bits it repaired, a file with nothing left is written as finalized.
    const bool unfinalized = id->unfinalized_flags != 0 || id->custom_unfinalized_flags != 0;
    BlockBytes b(w, id, {});
    b.text(unfinalized ? "UnFinMF " : "MDF     ", 8);
    fixed_text(b, id->format_version);
    fixed_text(b, id->program_identifier);
    // Mirrors id_load's offsets: 4 and 30 zero bytes stand where the reader skipped.
    b.zeros(4).u16(id->version_number).zeros(30).u16(id->unfinalized_flags).u16(id->custom_unfinalized_flags);
    return b.write();
}

bool header_save(Block* block, BlockWriter* w, Block*) {
    auto* hd = static_cast<HeaderBlock*>(block);
    set_layout(hd, 104, 6);
    uint64_t groups, history, comment;
    // The block is placed before its children are saved, and the returned child positions become
    // the links written below.
    if (!writer_place(w, hd) || !save_chain(w, hd->data_groups, &groups) ||
        !save_chain(w, hd->file_history, &history) || !save_child(w, hd->comment, &comment))
        return false;
    // Only the kept links are written; the attachment, hierarchy and event slots are written as 0.
    BlockBytes b(w, hd, {groups, history, 0, 0, 0, comment});
    b.u64(hd->start_time_ns).i16(hd->time_zone_offset_min).i16(hd->daylight_saving_offset_min);
    b.u8(hd->time_flags).u8(hd->time_quality_class).u8(hd->flags).zeros(1);
    return b.f64(hd->start_angle_rad).f64(hd->start_distance_m).write();
}

// ---- channel structure ---------------------------------------------------------------

// The data group whose load is under way, for the blocks of data its
// channels claim; the one before is back when the load ends, however.
class DataGroupScope {
public:
    // Remembers the cache's current group so loads nested in other loads see it again when this
    // scope ends.
    DataGroupScope(BlockCache* cache, uint64_t group) : cache_(cache), before_(cache->data_group) {
        cache->data_group = group;
    }
    ~DataGroupScope() { cache_->data_group = before_; }
    // Copying is deleted because each copy's destructor would restore the saved group once more.
    DataGroupScope(const DataGroupScope&) = delete;
    DataGroupScope& operator=(const DataGroupScope&) = delete;

private:
    BlockCache* cache_;
    uint64_t before_;
};

// Claims the lists of a list's chain and their pieces for the data group
// under way, so that no two data groups read one piece either. Reads the
// lists (their fields and links), not the pieces. A chain that cannot be
// followed ends here: reading it ends there too.
bool claim_list_pieces(Stream* stream, BlockCache* cache, const Block* holder) {
    uint64_t next = kNil;
    // A list holder starts the walk at its own position (reloaded through the cache); a header
    // list starts at its first list; any other holder leaves next at kNil and nothing is walked.
    if (const auto* dl = block_as<DataListBlock>(holder)) next = dl->file_position;
    if (const auto* hl = block_as<HeaderListBlock>(holder)) next = hl->first_list;
    std::unordered_set<uint64_t> seen;
    // The seen set stops a chain that links back to one of its lists from looping forever.
    while (next != kNil && seen.insert(next).second) {
        BlockRef ref = load_block(stream, next, cache);
        const auto* dl = block_as<DataListBlock>(ref);
        // A link in the chain that does not lead to a list ends the walk without failing the load.
        if (!dl) return true;
        // The list itself is claimed with its block, each piece with null; a claim refused by the
        // cache fails the whole load.
        if (!block_cache_claim_data(cache, next, dl)) return false;
        // A bounded open reads each piece's header for what it decodes to.
        const bool bounded = cache->decode_budget != UINT64_MAX;
        for (uint64_t i = 0; i < dl->piece_count; ++i) {
            const uint64_t piece = data_list_piece(dl, i);
            if (piece == kNil) continue;
            if (!block_cache_claim_data(cache, piece, nullptr)) return false;
            // With a finite budget each compressed piece's decoded size is charged to the cache,
            // so an open can stop before decoding more than it allows.
            if (bounded && !block_cache_decode(cache, compressed_claim(stream, piece))) return false;
        }
        next = dl->next_list;
    }
    return true;
}

// Loads a link to a block holding data and claims it for the data group
// under way: each such block, and each piece of a list, is read by one data
// group only.
bool load_data_link(Stream* stream, uint64_t link, BlockCache* cache, BlockRef* out) {
    if (!load_child(stream, link, cache, out)) return false;
    // An absent link, or one to a block that holds no data (such as a channel group in unsorted
    // data), is loaded but not claimed.
    if (!*out || !block_holds_data(out->get())) return true;
    const auto* dz = block_as<CompressedDataBlock>(*out);
    // Short-circuit order: the block is claimed first, a compressed block then charges its
    // original length to the decode budget, and only then are list pieces walked.
    return block_cache_claim_data(cache, link, out->get()) && (!dz || block_cache_decode(cache, dz->original_length)) &&
           claim_list_pieces(stream, cache, out->get());
}

bool data_group_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* dg = static_cast<DataGroupBlock*>(block);
    if (!block_has_links(block, header, 4)) return false;
    // Set before any child loads, so every data link reached from this group's channel groups is
    // claimed for it; restored on every return path.
    DataGroupScope scope(cache, block->file_position);
    // The data group keeps its default header.
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    // Kept as a raw position; the chain itself is followed by the caller's load_chain.
    dg->chain_next = links[0];
    if (!load_chain(stream, links[1], cache, &dg->channel_groups)) return false;
    if (!load_data_link(stream, links[2], cache, &dg->data)) return false;
    if (!load_child(stream, links[3], cache, &dg->comment)) return false;
    FieldCursor c(stream, fields_position(block, header));
    if (!c.read_u8(&dg->record_id_size)) return false;
    // Runs last, once channel groups and record_id_size are both loaded.
    if (build_record_layouts(dg)) return true;
    return block_cache_out_of_memory(cache);  // its only failure
}

bool data_group_save(Block* block, BlockWriter* w, Block*) {
    auto* dg = static_cast<DataGroupBlock*>(block);
    set_layout(dg, 64, 4);
    uint64_t groups, data, comment;
    if (!writer_place(w, dg) || !save_chain(w, dg->channel_groups, &groups) ||
        !save_data_child(w, dg->data, BlockType::DT, &data) || !save_child(w, dg->comment, &comment))
        return false;
    // The cycle count of a plain group is the records written, whatever
    // the file said: the saved file never contradicts itself.
    auto* cg = data_group_is_plain(dg) ? block_as<ChannelGroupBlock>(dg->channel_groups.front()) : nullptr;
    // Record size is data bytes plus invalidation bytes: a group of 10 data bytes and 2
    // invalidation bytes with a 120-byte data section gives 120 / 12 = 10 records.
    const uint64_t record_size = cg ? uint64_t{cg->data_bytes} + cg->invalidation_bytes : 0;
    if (cg && !cg->variable_length && record_size > 0) {
        // An absent data child counts as zero records.
        const uint64_t records = (data ? w->section_bytes : 0) / record_size;
        // The field after the six links and the record id.
        if (records != cg->cycle_count && !writer_patch_u64(w, w->placed.at(cg) + 24 + 6 * 8 + 8, records))
            return false;
        cg->cycle_count = records;
    }
    // The next link is written as 0 here; 1 id-size byte plus 7 zero bytes make 24 + 32 + 8 = 64.
    return BlockBytes(w, dg, {0, groups, data, comment}).u8(dg->record_id_size).zeros(7).write();
}

bool channel_group_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* cg = static_cast<ChannelGroupBlock*>(block);
    if (!block_has_links(block, header, 6)) return false;
    cg->header = plain_header(header, 6);
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    cg->chain_next = links[0];
    if (!load_chain(stream, links[1], cache, &cg->channels)) return false;
    if (!load_child(stream, links[2], cache, &cg->acquisition_name)) return false;
    if (!load_child(stream, links[3], cache, &cg->acquisition_source)) return false;
    // A sample reduction link anywhere in the file makes the open unsupported rather than a failed
    // parse.
    if (links[4] != kNil) return block_cache_unsupported(cache);  // sample reduction
    if (!load_child(stream, links[5], cache, &cg->comment)) return false;
    FieldCursor c(stream, fields_position(block, header));
    bool ok = c.read_u64(&cg->record_id) && c.read_u64(&cg->cycle_count) && c.read_u16(&cg->flags) &&
              c.read_u16(&cg->path_separator);
    // Four reserved bytes follow the path separator; 8 + 8 + 2 + 2 + 4 + 4 + 4 = 32 field bytes,
    // matching the 104-byte layout.
    c.skip(4);
    if (!ok || !c.read_u32(&cg->data_bytes) || !c.read_u32(&cg->invalidation_bytes)) return false;
    // The three flag bits are decoded once here so later readers test booleans instead of masks.
    cg->variable_length = (cg->flags & 1u) != 0;
    cg->bus_event = (cg->flags & 2u) != 0;
    cg->plain_bus_event = (cg->flags & 4u) != 0;
    // Descriptions are built after the channel chain is loaded, since they are made from those
    // channels.
    if (channel_group_descriptions(cg)) return true;
    return block_cache_out_of_memory(cache);  // its only failure for a group that is there
}

bool channel_group_save(Block* block, BlockWriter* w, Block*) {
    auto* cg = static_cast<ChannelGroupBlock*>(block);
    set_layout(cg, 104, 6);
    uint64_t channels, name, source, comment;
    if (!writer_place(w, cg) || !save_chain(w, cg->channels, &channels) ||
        !save_child(w, cg->acquisition_name, &name) || !save_child(w, cg->acquisition_source, &source) ||
        !save_child(w, cg->comment, &comment))
        return false;
    BlockBytes b(w, cg, {0, channels, name, source, 0, comment});
    b.u64(cg->record_id).u64(cg->cycle_count).u16(cg->flags).u16(cg->path_separator).zeros(4);
    return b.u32(cg->data_bytes).u32(cg->invalidation_bytes).write();
}

ChannelKind channel_kind_for(uint8_t channel_type) {
    switch (channel_type) {
        // Only the channel types listed map to their own kind; any other value, such as 3, becomes
        // Other.
        case 0: return ChannelKind::FixedLength;
        case 1: return ChannelKind::VariableLength;
        case 2: return ChannelKind::Master;
        case 6: return ChannelKind::VirtualData;
        default: return ChannelKind::Other;
    }
}

DataTypeCode data_type_code_for(uint8_t data_type) {
    switch (data_type) {
        // Each handled type maps to its value plus one (10 becomes ByteArray, 11); any unlisted
        // type, such as 7, becomes Unsupported.
        case 0: return DataTypeCode::UnsignedLittleEndian;
        case 1: return DataTypeCode::UnsignedBigEndian;
        case 2: return DataTypeCode::SignedLittleEndian;
        case 3: return DataTypeCode::SignedBigEndian;
        case 4: return DataTypeCode::FloatLittleEndian;
        case 5: return DataTypeCode::FloatBigEndian;
        case 10: return DataTypeCode::ByteArray;
        default: return DataTypeCode::Unsupported;
    }
}

bool channel_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* cn = static_cast<ChannelBlock*>(block);
    if (!block_has_links(block, header, 8)) return false;
    cn->header = plain_header(header, 8);
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    cn->chain_next = links[0];
    if (!load_chain(stream, links[1], cache, &cn->composition)) return false;
    // Slot i takes link 2 + i: name 2, source 3, conversion 4, data 5, unit 6, comment 7; link 0
    // is the next channel and link 1 the composition chain.
    BlockRef* targets[] = {&cn->name, &cn->source, &cn->conversion, &cn->data, &cn->unit, &cn->comment};
    for (size_t i = 0; i < std::size(targets); ++i) {
        // Only the data link goes through load_data_link, so signal data is claimed for the
        // current data group like the group's own data.
        const bool loaded = targets[i] == &cn->data ? load_data_link(stream, links[2 + i], cache, targets[i])
                                                    : load_child(stream, links[2 + i], cache, targets[i]);
        if (!loaded) return false;
    }
    FieldCursor c(stream, fields_position(block, header));
    bool ok = c.read_u8(&cn->channel_type) && c.read_u8(&cn->sync_type) && c.read_u8(&cn->data_type) &&
              c.read_u8(&cn->bit_offset) && c.read_u32(&cn->byte_offset) && c.read_u32(&cn->bit_count) &&
              c.read_u32(&cn->flags) && c.read_u32(&cn->invalidation_bit_position) && c.read_u8(&cn->precision);
    // A reserved byte between precision and the attachment count; the fixed fields total 72 bytes,
    // so 24 + 64 + 72 = 160.
    c.skip(1);
    ok = ok && c.read_u16(&cn->attachment_count) && c.read_f64(&cn->value_range_min) &&
         c.read_f64(&cn->value_range_max) && c.read_f64(&cn->limit_min) && c.read_f64(&cn->limit_max) &&
         c.read_f64(&cn->extended_limit_min) && c.read_f64(&cn->extended_limit_max);
    if (!ok) return false;
    // Both codes are derived only after every field read succeeds, so a failed load leaves them at
    // their defaults.
    cn->kind = channel_kind_for(cn->channel_type);
    cn->data_type_code = data_type_code_for(cn->data_type);
    return true;
}

bool channel_save(Block* block, BlockWriter* w, Block*) {
    auto* cn = static_cast<ChannelBlock*>(block);
    set_layout(cn, 160, 8);
    // Zero-initialised so that the next-channel link, which this function never sets, is written
    // as 0.
    uint64_t links[8] = {};
    if (!writer_place(w, cn) || !save_chain(w, cn->composition, &links[1])) return false;
    const BlockRef* children[] = {&cn->name, &cn->source, &cn->conversion, &cn->data, &cn->unit, &cn->comment};
    for (size_t i = 0; i < std::size(children); ++i) {
        // The data child is saved as signal data (SD) when it holds data.
        const bool saved = children[i] == &cn->data ? save_data_child(w, cn->data, BlockType::SD, &links[2 + i])
                                                    : save_child(w, *children[i], &links[2 + i]);
        if (!saved) return false;
    }
    BlockBytes b(w, cn, {links[0], links[1], links[2], links[3], links[4], links[5], links[6], links[7]});
    b.u8(cn->channel_type).u8(cn->sync_type).u8(cn->data_type).u8(cn->bit_offset);
    b.u32(cn->byte_offset).u32(cn->bit_count).u32(cn->flags).u32(cn->invalidation_bit_position);
    b.u8(cn->precision).zeros(1).u16(cn->attachment_count);
    b.f64(cn->value_range_min).f64(cn->value_range_max).f64(cn->limit_min).f64(cn->limit_max);
    return b.f64(cn->extended_limit_min).f64(cn->extended_limit_max).write();
}

bool conversion_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* cc = static_cast<ConversionBlock*>(block);
    if (!block_has_links(block, header, 4)) return false;
    cc->header = plain_header(header, 4);
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    BlockRef* targets[] = {&cc->name, &cc->unit, &cc->comment, &cc->inverse};
    for (size_t i = 0; i < std::size(targets); ++i)
        if (!load_child(stream, links[i], cache, targets[i])) return false;
    FieldCursor c(stream, fields_position(block, header));
    if (!(c.read_u8(&cc->conversion_type) && c.read_u8(&cc->precision) && c.read_u16(&cc->flags) &&
          c.read_u16(&cc->reference_count) && c.read_u16(&cc->value_count) && c.read_f64(&cc->physical_min) &&
          c.read_f64(&cc->physical_max)))
        return false;
    // The values must lie inside the block (whose length the factory has
    // checked against the file) before anything is allocated for them.
    if (48 + 8 * header->link_count + 8 * uint64_t{cc->value_count} > header->length ||
        !block_cache_hold(cache, 8 * uint64_t{cc->value_count})) {
        BUSROVER_LOG(LogLevel::Error, "Could not parse block at offset %llu",
                     static_cast<unsigned long long>(block->file_position));
        return false;
    }
    cc->values.resize(cc->value_count);
    // A short read leaves the remaining entries at 0 and fails the load.
    for (double& v : cc->values)
        if (!c.read_f64(&v)) return false;
    return true;
}

bool conversion_save(Block* block, BlockWriter* w, Block*) {
    auto* cc = static_cast<ConversionBlock*>(block);
    // A values vector out of step with value_count is refused, since the count written must match
    // the doubles that follow it.
    if (cc->values.size() != cc->value_count) return false;
    // 24 header + 32 links + 24 fixed fields = 80, plus 8 per value.
    set_layout(cc, 80 + 8 * uint64_t{cc->value_count}, 4);
    uint64_t name, unit, comment, inverse;
    if (!writer_place(w, cc) || !save_child(w, cc->name, &name) || !save_child(w, cc->unit, &unit) ||
        !save_child(w, cc->comment, &comment) || !save_child(w, cc->inverse, &inverse))
        return false;
    BlockBytes b(w, cc, {name, unit, comment, inverse});
    b.u8(cc->conversion_type).u8(cc->precision).u16(cc->flags).u16(cc->reference_count);
    b.u16(cc->value_count).f64(cc->physical_min).f64(cc->physical_max);
    for (double v : cc->values) b.f64(v);
    return b.write();
}

// ---- texts, sources, history ------------------------------------------------------------

template <class T>
bool text_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* tx = static_cast<T*>(block);
    // The text follows the header: a text block has no links in any version.
    if (header->link_count != 0) {
        BUSROVER_LOG(LogLevel::Error, "Block %s at offset %llu has %llu links, a text has none",
                     block_type_name(header->type), static_cast<unsigned long long>(block->file_position),
                     static_cast<unsigned long long>(header->link_count));
        return false;
    }
    tx->header = *header;
    const uint64_t n = header->length - 24;  // the factory bounds it by the file size
    // An empty data section gives an empty text without reserving anything.
    if (n == 0) return true;
    if (!block_cache_hold(cache, n)) {
        BUSROVER_LOG(LogLevel::Error, "Could not parse block at offset %llu",
                     static_cast<unsigned long long>(block->file_position));
        return false;
    }
    FieldCursor c(stream, static_cast<int64_t>(block->file_position + 24));
    if (!c.read_text(&tx->text, n)) return false;
    // A block of length 30 gives n = 6 and keeps 5 bytes; text_save writes those 5 plus a zero,
    // restoring length 30.
    tx->text.resize(n - 1);  // the last byte is the terminator's place
    return true;
}

// The text, one terminating zero, and zero padding to the next multiple of 8
// (not counted in the length).
template <class T>
bool text_save(Block* block, BlockWriter* w, Block*) {
    auto* tx = static_cast<T*>(block);
    // For "speed" the length is 24 + 5 + 1 = 30.
    set_layout(tx, 24 + tx->text.size() + 1, 0);
    if (!writer_place(w, tx)) return false;
    return BlockBytes(w, tx, {}).text(tx->text.data(), tx->text.size()).u8(0).write();
}

bool source_info_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* si = static_cast<SourceInfoBlock*>(block);
    if (!block_has_links(block, header, 3)) return false;
    si->header = plain_header(header, 3);
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    BlockRef* targets[] = {&si->name, &si->path, &si->comment};
    for (size_t i = 0; i < std::size(targets); ++i)
        if (!load_child(stream, links[i], cache, targets[i])) return false;
    FieldCursor c(stream, fields_position(block, header));
    if (!(c.read_u8(&si->source_type) && c.read_u8(&si->bus_type) && c.read_u8(&si->flags))) return false;
    // Every source type other than bus maps to 6, so ECU, tool and unknown types become one kind.
    si->source_kind = si->source_type == 2 ? 2 : 6;
    // Bus types 0, 2 and 3 keep their value; every other one, such as 1, maps to 4.
    switch (si->bus_type) {
        case 0: si->bus_kind = 0; break;
        case 2: si->bus_kind = 2; break;
        case 3: si->bus_kind = 3; break;
        default: si->bus_kind = 4; break;
    }
    return true;
}

bool source_info_save(Block* block, BlockWriter* w, Block*) {
    auto* si = static_cast<SourceInfoBlock*>(block);
    set_layout(si, 56, 3);
    uint64_t name, path, comment;
    if (!writer_place(w, si) || !save_child(w, si->name, &name) || !save_child(w, si->path, &path) ||
        !save_child(w, si->comment, &comment))
        return false;
    // Three byte fields plus 5 zero bytes: 24 + 24 + 8 = 56.
    return BlockBytes(w, si, {name, path, comment}).u8(si->source_type).u8(si->bus_type).u8(si->flags).zeros(5).write();
}

bool file_history_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* fh = static_cast<FileHistoryBlock*>(block);
    if (!block_has_links(block, header, 2)) return false;
    fh->header = plain_header(header, 2);
    std::vector<uint64_t> links;
    if (!read_links(stream, *header, &links)) return false;
    // Kept as a raw position; the history chain is followed by the header's load_chain.
    fh->chain_next = links[0];
    if (!load_child(stream, links[1], cache, &fh->comment)) return false;
    FieldCursor c(stream, fields_position(block, header));
    return c.read_u64(&fh->time_ns) && c.read_i16(&fh->time_zone_offset_min) &&
           c.read_i16(&fh->daylight_saving_offset_min) && c.read_u8(&fh->time_flags);
}

bool file_history_save(Block* block, BlockWriter* w, Block*) {
    auto* fh = static_cast<FileHistoryBlock*>(block);
    set_layout(fh, 56, 2);
    uint64_t comment;
    if (!writer_place(w, fh) || !save_child(w, fh->comment, &comment)) return false;
    BlockBytes b(w, fh, {0, comment});
    b.u64(fh->time_ns).i16(fh->time_zone_offset_min).i16(fh->daylight_saving_offset_min);
    // The 13 field bytes are padded with 3 zeros to 16, giving 24 + 16 + 16 = 56.
    return b.u8(fh->time_flags).zeros(3).write();
}

// ---- data and signal data -------------------------------------------------------------------

bool data_section_load(Block* block, Stream* stream, BlockCache*, const BlockHeader* header) {
    auto* d = static_cast<DataSectionBlock*>(block);
    // Type and link count stay the defaults: the data section starts right
    // after the 24-byte header.
    d->header.length = header->length;
    // No data is read here: the block remembers where its section begins in the file's stream and
    // reads it later through data_section_stream.
    d->data_start = block->file_position + 24;
    d->source = stream;
    // The file's stream is shared, so destroying this block must not close it.
    d->owns_source = false;
    return true;
}

bool data_section_save(Block* block, BlockWriter* w, Block*) {
    // The section is saved from the block's span stream, so a length repaired or bounded at open
    // is what gets written; the block's own type picks DT or SD.
    return save_data_section(w, block, data_section_stream(static_cast<DataSectionBlock*>(block)), block->header.type);
}

// ---- operation tables ---------------------------------------------------------------------

constexpr BlockOps kIdOps{id_load, id_save, destroy_as<IdBlock>};
constexpr BlockOps kHeaderOps{header_load, header_save, destroy_as<HeaderBlock>};
constexpr BlockOps kDataGroupOps{data_group_load, data_group_save, destroy_as<DataGroupBlock>};
constexpr BlockOps kChannelGroupOps{channel_group_load, channel_group_save, destroy_as<ChannelGroupBlock>};
constexpr BlockOps kChannelOps{channel_load, channel_save, destroy_as<ChannelBlock>};
constexpr BlockOps kConversionOps{conversion_load, conversion_save, destroy_as<ConversionBlock>};
constexpr BlockOps kTextOps{text_load<TextBlock>, text_save<TextBlock>, destroy_as<TextBlock>};
constexpr BlockOps kMetadataOps{text_load<MetadataBlock>, text_save<MetadataBlock>, destroy_as<MetadataBlock>};
constexpr BlockOps kSourceInfoOps{source_info_load, source_info_save, destroy_as<SourceInfoBlock>};
constexpr BlockOps kFileHistoryOps{file_history_load, file_history_save, destroy_as<FileHistoryBlock>};
// Data and signal data blocks share load and save; only the destroy instantiation differs.
constexpr BlockOps kDataOps{data_section_load, data_section_save, destroy_as<DataBlock>};
constexpr BlockOps kSignalDataOps{data_section_load, data_section_save, destroy_as<SignalDataBlock>};

// Every kind of block the reader knows. The data-holding kinds (DT, SD, DZ,
// DL, HL) open their sections through data_section.h.
constexpr BlockKind kKinds[] = {
    {BlockType::ID, "ID", [] { return block_make<IdBlock>(&kIdOps, 64, 0); }, false, nullptr},
    {BlockType::CC, "##CC", [] { return block_make<ConversionBlock>(&kConversionOps, 80, 4); }, false, nullptr},
    {BlockType::CG, "##CG", [] { return block_make<ChannelGroupBlock>(&kChannelGroupOps, 104, 6); }, false, nullptr},
    {BlockType::CN, "##CN", [] { return block_make<ChannelBlock>(&kChannelOps, 160, 8); }, false, nullptr},
    {BlockType::DG, "##DG", [] { return block_make<DataGroupBlock>(&kDataGroupOps, 64, 4); }, false, nullptr},
    {BlockType::DT, "##DT", [] { return block_make<DataBlock>(&kDataOps, 24, 0); }, true, open_plain_section},
    {BlockType::FH, "##FH", [] { return block_make<FileHistoryBlock>(&kFileHistoryOps, 56, 2); }, false, nullptr},
    {BlockType::HD, "##HD", [] { return block_make<HeaderBlock>(&kHeaderOps, 104, 6); }, false, nullptr},
    {BlockType::MD, "##MD", [] { return block_make<MetadataBlock>(&kMetadataOps, 24, 0); }, false, nullptr},
    {BlockType::SD, "##SD", [] { return block_make<SignalDataBlock>(&kSignalDataOps, 24, 0); }, true,
     open_plain_section},
    {BlockType::SI, "##SI", [] { return block_make<SourceInfoBlock>(&kSourceInfoOps, 56, 3); }, false, nullptr},
    {BlockType::TX, "##TX", [] { return block_make<TextBlock>(&kTextOps, 24, 0); }, false, nullptr},
    {BlockType::DZ, "##DZ", compressed_data_block_create, false, open_compressed_section},
    {BlockType::DL, "##DL", data_list_block_create, false, open_list_section},
    {BlockType::HL, "##HL", header_list_block_create, false, open_list_section},
};

}  // namespace

const BlockKind* block_kind(BlockType type) {
    // The rows stand in the order of the type values, from 1.
    const auto index = static_cast<size_t>(type) - 1;
    if (index < std::size(kKinds) && kKinds[index].type == type) return &kKinds[index];
    for (const BlockKind& kind : kKinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

const BlockKind* block_kind_for_tag(const uint8_t* tag) {
    for (const BlockKind& kind : kKinds)
        if (kind.type != BlockType::ID && std::memcmp(tag, kind.tag, 4) == 0) return &kind;
    return nullptr;
}

BlockRef block_create(BlockType type) {
    const BlockKind* kind = block_kind(type);
    // An unknown type gives an empty reference instead of a block.
    return kind ? kind->create() : BlockRef{};
}

void BlockDeleter::operator()(Block* block) const noexcept {
    // A block released while another is being destroyed joins a queue that
    // the outermost release drains: a file can chain references far deeper
    // than a thread's stack would allow.
    thread_local Block* pending = nullptr;
    thread_local bool draining = false;
    // The block is queued first; if a drain is already running further down the stack, the release
    // returns at once and the outer loop frees it.
    block->release_next = pending;
    pending = block;
    if (draining) return;
    draining = true;
    // Destroying one block may release its children, which only enqueue themselves, so the loop
    // keeps going until the chain is empty; stack depth stays constant however long the chain.
    while (pending) {
        Block* b = pending;
        pending = b->release_next;
        b->ops->destroy(b);
        ::operator delete(b);
    }
    draining = false;
}

// ---- accessors -------------------------------------------------------------------------------

double header_start_time(const HeaderBlock* header, bool utc) {
    if (!header) return 0;
    const double seconds = static_cast<double>(header->start_time_ns) * 1e-9;
    if (utc) return seconds;
    // Local time adds both offsets in minutes: 3600 s UTC with a 60-minute zone offset and no
    // daylight saving gives 7200 s.
    return seconds + 60.0 * header->daylight_saving_offset_min + 60.0 * header->time_zone_offset_min;
}

std::string_view header_comment_text(const HeaderBlock* header) {
    return header ? block_text(header->comment.get()) : std::string_view{};
}

bool data_group_is_plain(const DataGroupBlock* group) {
    return group && group->record_id_size == 0 && group->channel_groups.size() == 1;
}

bool conversion_value(const ConversionBlock* conversion, uint64_t index, double* out) {
    // Both bounds are checked, so a count larger than the loaded values still returns false
    // instead of indexing past the vector.
    if (!conversion || index >= conversion->value_count || index >= conversion->values.size()) return false;
    *out = conversion->values[index];
    return true;
}

std::string_view block_text(const Block* block) {
    if (const auto* t = block_as<TextBlock>(block)) return t->text;
    if (const auto* m = block_as<MetadataBlock>(block)) return m->text;
    return {};
}

DataSectionBlock::~DataSectionBlock() {
    // Only a stream handed over by data_section_block_create_owned is closed; the file's stream is
    // left open.
    if (owns_source) stream_close_free(source);
}

DataSectionBlock* as_data_section(Block* block) {
    if (auto* d = block_as<DataBlock>(block)) return d;
    if (auto* s = block_as<SignalDataBlock>(block)) return s;
    return nullptr;
}

Stream* data_section_stream(DataSectionBlock* block) {
    if (!block) return nullptr;
    // The open repairs a length and bounds what is readable, a sort gives
    // the block a stream of its own: the span follows the block as it is.
    span_stream_point(&block->section, block->source, block->data_start,
                      std::min(data_section_size(block), block->readable));
    return &block->section;
}

uint64_t data_section_size(const DataSectionBlock* block) {
    if (!block) return 0;
    const uint64_t head = 24 + 8 * block->header.link_count;
    // A length shorter than the header and links gives 0 rather than wrapping; length 1024 with no
    // links gives 1000.
    return block->header.length < head ? 0 : block->header.length - head;
}

BlockRef data_section_block_create_owned(BlockType type, Stream* owned) {
    if (!owned || (type != BlockType::DT && type != BlockType::SD)) return {};
    BlockRef block = block_create(type);
    if (!block) return {};
    auto* d = static_cast<DataSectionBlock*>(block.get());
    const int64_t size = stream_size(owned);
    // On these failures the block is discarded before owns_source is set, so its destructor leaves
    // the stream open and the caller still owns it.
    if (size < 0 || stream_seek(owned, 0, SeekStart) != 0) return {};
    // The whole stream, from its position 0, becomes the section, so data_start is 0 and the
    // length is 24 plus the stream's size.
    d->header.length = 24 + static_cast<uint64_t>(size);
    d->data_start = 0;
    d->source = owned;
    d->owns_source = true;
    return block;
}

}  // namespace busrover
