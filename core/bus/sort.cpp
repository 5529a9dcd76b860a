#include "busrover/bus/sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/bus/record_reader.h"
#include "core/mdf/blocks.h"
#include "core/mdf/model.h"
#include "core/stream/byte_order.h"
#include "busrover/stream/interrupt.h"

namespace busrover {

namespace {

// Unfinalized flags that no longer apply once the model is sorted: cycle
// counters are recomputed, variable-length groups (with their byte counts
// and the offsets into them) are replaced by signal data blocks, and sample
// reduction and data lists (flags 1, 3, 4) are not in a model this core
// writes.
constexpr uint16_t kRepairedBySort =
    UnfinalizedFlag::CycleCounters | (1u << 1) | (1u << 3) | (1u << 4) | UnfinalizedFlag::VlsdByteCounts | (1u << 6);

// The records or values gathered for one new block, in chunks of at least
// kChunk bytes that are never moved or copied into one buffer; the whole
// becomes the new block's data section as a read-only stream.
constexpr uint64_t kChunk = uint64_t{1} << 20;

struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t start = 0;  // stream position of bytes[0]
    uint64_t used = 0;
    uint64_t capacity = 0;
};

struct ChunkStream : Stream {
    std::vector<Chunk> chunks;
    uint64_t size = 0;
    uint64_t position = 0;
    size_t current = 0;  // the chunk holding position, or the one before it
};

ChunkStream* as_chunks(Stream* s) { return static_cast<ChunkStream*>(s); }

int64_t chunk_read(Stream* s, void* buffer, uint64_t count) {
    ChunkStream* c = as_chunks(s);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < count && c->position < c->size) {
        while (c->position >= c->chunks[c->current].start + c->chunks[c->current].used) ++c->current;
        const Chunk& chunk = c->chunks[c->current];
        const uint64_t into = c->position - chunk.start;
        const uint64_t n = std::min(count - done, chunk.used - into);
        std::memcpy(out + done, chunk.bytes.get() + into, n);
        done += n;
        c->position += n;
    }
    return static_cast<int64_t>(done);
}

int64_t chunk_tell(Stream* s) { return static_cast<int64_t>(as_chunks(s)->position); }

int64_t chunk_seek(Stream* s, int64_t offset, int32_t origin) {
    ChunkStream* c = as_chunks(s);
    uint64_t target;
    if (!stream_seek_target(offset, origin, c->position, c->size, &target) || target > c->size) return -1;
    c->position = target;
    // The first chunk that ends after the position (empty chunks are skipped by reads).
    const auto it = std::upper_bound(c->chunks.begin(), c->chunks.end(), c->position,
                                     [](uint64_t at, const Chunk& k) { return at < k.start + k.used; });
    c->current = it == c->chunks.end() ? 0 : static_cast<size_t>(it - c->chunks.begin());
    return static_cast<int64_t>(c->position);
}

constexpr StreamOps kChunkOps{chunk_read, nullptr, chunk_tell, chunk_seek, nullptr, stream_delete<ChunkStream>};

struct Gathered {
    StreamPtr stream;

    // Creates the stream; false when memory runs out.
    bool create() {
        auto* c = stream_new<ChunkStream>();
        if (c) c->ops = &kChunkOps;
        stream.reset(c);
        return c != nullptr;
    }
    uint64_t size() const { return static_cast<const ChunkStream*>(stream.get())->size; }
    // Room for n more bytes at the end, to be filled by the caller; null when
    // memory runs out. n is the size of something the reader has read, so no
    // chunk grows larger than the data.
    uint8_t* extend(uint64_t n) {
        ChunkStream* c = as_chunks(stream.get());
        if (c->chunks.empty() || c->chunks.back().capacity - c->chunks.back().used < n) {
            const uint64_t capacity = std::max(kChunk, n);
            std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[capacity]);
            if (!bytes) return nullptr;
            c->chunks.push_back(Chunk{std::move(bytes), c->size, 0, capacity});
        }
        Chunk& last = c->chunks.back();
        uint8_t* at = last.bytes.get() + last.used;
        last.used += n;
        c->size += n;
        return at;
    }
};

// Values of one variable-length signal group, as they will stand in its new
// signal data block: each a u32 length and the bytes.
struct ValuesOut {
    const Block* group = nullptr;
    Gathered values;
};

// Records of one fixed-length channel group, as they will stand in its new
// data block.
struct RecordsOut {
    BlockRef group;
    const std::vector<ChannelDescription>* descriptions = nullptr;
    Gathered records;
    // Each description with variable-length data, in order (the order of the
    // entries a record's view holds), and the group below holding its values,
    // if it is one.
    std::vector<std::pair<const ChannelDescription*, ValuesOut*>> value_fields;
    bool has_group_values = false;
};

// Writes value into the bit field of a record, the inverse of extract_bits.
// False when the field lies outside the record or the value does not fit.
bool store_bits(uint8_t* bytes, uint64_t length, const ChannelDescription& d, uint64_t value) {
    const uint64_t n = d.bit_count, p = d.bit_position;
    if (n == 0 || n > 64 || p / 8 >= length || (p % 8 + n + 7) / 8 > length - p / 8) return false;
    if (n < 64 && value >> n) return false;
    if (d.little_endian && p % 8 == 0 && n == 64) {
        if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
        std::memcpy(bytes + p / 8, &value, 8);
        return true;
    }
    for (uint64_t k = 0; k < n; ++k) {
        // Intel order: field bit k at view bit p + k; Motorola order: the
        // field's most significant bit first, view bit i being bit 7 - i % 8.
        const uint64_t i = p + k;
        const bool bit = d.little_endian ? (value >> k) & 1 : (value >> (n - 1 - k)) & 1;
        const auto mask = static_cast<uint8_t>(1u << (d.little_endian ? i % 8 : 7 - i % 8));
        bytes[i / 8] = static_cast<uint8_t>(bit ? bytes[i / 8] | mask : bytes[i / 8] & ~mask);
    }
    return true;
}

// Cycle count of a plain data group: the records its data holds.
void recount_cycles(DataGroupBlock* dg) {
    auto* cg = block_as<ChannelGroupBlock>(dg->channel_groups.front());
    if (!cg || cg->variable_length) return;
    const uint64_t record_size = uint64_t{cg->data_bytes} + cg->invalidation_bytes;
    // Compressed or listed data is measured by its decoded size.
    StreamPtr section(records_section_open(dg));
    const int64_t size = section ? stream_size(section.get()) : 0;
    cg->cycle_count = record_size && size > 0 ? static_cast<uint64_t>(size) / record_size : 0;
}

ValuesOut* values_for(std::vector<ValuesOut>& values, const Block* group) {
    for (ValuesOut& v : values)
        if (v.group == group) return &v;
    return nullptr;
}

// Every channel of a channel group, compositions included, depth first.
template <class F>
void for_each_channel(ChannelGroupBlock* group, F&& visit) {
    std::vector<const BlockList*> lists{&group->channels};
    while (!lists.empty()) {
        const BlockList* list = lists.back();
        lists.pop_back();
        for (const BlockRef& ref : *list) {
            if (auto* cn = block_as<ChannelBlock>(ref)) {
                visit(cn);
                if (!cn->composition.empty()) lists.push_back(&cn->composition);
            }
        }
    }
}

// Copies one record into its group's stream; values it takes from a
// variable-length group go to that group's new signal data, and the
// record's offset field is set to where they went.
bool copy_record(const RecordView& view, RecordsOut& out) {
    const uint64_t size = view.record_length;
    uint8_t* record = out.records.extend(size);
    if (!record) return false;
    if (size) std::memcpy(record, view.record, size);
    if (!out.has_group_values) return true;
    const uint8_t* entry = view.variable;
    uint64_t left = view.variable_length;
    for (const auto& [d, v] : out.value_fields) {
        // Entries come in description order; the reader leaves the last
        // ones out when it could not collect them: those values are empty.
        uint32_t n = 0;
        const uint8_t* bytes = nullptr;
        if (left >= 4) {
            n = static_cast<uint32_t>(std::min<uint64_t>(load_le32(entry), left - 4));
            bytes = entry + 4;
            entry += 4 + n;
            left -= 4 + n;
        }
        if (!v) continue;  // a signal data block already: the offset stands
        if (!store_bits(record, size, *d, v->values.size())) continue;
        uint8_t* value = v->values.extend(4 + uint64_t{n});
        if (!value) return false;
        store_le32(value, n);
        if (n) std::memcpy(value + 4, bytes, n);
    }
    return true;
}

// Splits a data group that is not plain into one new data group per
// fixed-length channel group (appended to created) and moves the values of
// its variable-length groups into signal data blocks. The data group itself
// is left to the caller to drop. False when memory ran out; the model is
// then unchanged. *complete becomes false when a new group's layout table
// could not be built.
bool split_data_group(DataGroupBlock* dg, BlockList* created, bool* complete) {
    std::vector<RecordsOut> outs;
    std::vector<ValuesOut> values;
    for (const BlockRef& ref : dg->channel_groups) {
        auto* cg = block_as<ChannelGroupBlock>(ref);
        if (!cg) continue;
        Gathered gathered;
        if (!gathered.create()) return false;
        if (cg->variable_length) {
            values.emplace_back().group = cg;
            values.back().values = std::move(gathered);
        } else {
            RecordsOut& out = outs.emplace_back();
            out.group = ref;
            out.descriptions = &cg->descriptions;
            out.records = std::move(gathered);
        }
    }
    for (RecordsOut& out : outs) {
        for (const ChannelDescription& d : *out.descriptions) {
            if (!d.variable_length_data) continue;
            ValuesOut* v = values_for(values, d.variable_length_data);
            out.value_fields.emplace_back(&d, v);
            if (v) out.has_group_values = true;
        }
    }

    // The reader's own pass over the data: records of every channel group
    // with the values it collected for them.
    CursorPtr cursor(cursor_create(dg));
    if (!cursor) return false;
    cursor_advise_through(cursor.get());
    // Values of the variable-length groups move whole; values already in
    // signal data stay where they are and are not needed.
    cursor->value_limit = kWholeValues;
    cursor->signal_value_limit = 0;
    RecordsOut* out = nullptr;
    while (const RecordView* view = read_record(dg, cursor.get())) {
        if (!out || out->descriptions != view->descriptions) {
            out = nullptr;
            for (RecordsOut& o : outs)
                if (o.descriptions == view->descriptions) out = &o;
            if (!out) continue;
        }
        if (!copy_record(*view, *out)) return false;
    }
    if (cursor_out_of_memory(cursor.get()) || interrupt_pending()) return false;  // not the end of the records
    cursor.reset();

    // New blocks first, so that running out of memory changes nothing.
    std::vector<BlockRef> signal_data(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        signal_data[i] = data_section_block_create_owned(BlockType::SD, values[i].values.stream.get());
        if (!signal_data[i]) return false;
        (void)values[i].values.stream.release();
    }
    BlockList groups;
    for (RecordsOut& o : outs) {
        auto group = block_new<DataGroupBlock>();
        BlockRef data = data_section_block_create_owned(BlockType::DT, o.records.stream.get());
        if (!group || !data) return false;
        (void)o.records.stream.release();
        group->data = std::move(data);
        group->channel_groups.push_back(o.group);
        groups.push_back(std::move(group));
    }

    // Every channel that took its values from a variable-length group is to
    // link that group's signal data. A group nobody uses is dropped.
    std::vector<std::pair<ChannelBlock*, size_t>> users;
    for (RecordsOut& o : outs) {
        for_each_channel(block_as<ChannelGroupBlock>(o.group), [&](ChannelBlock* cn) {
            for (size_t i = 0; i < values.size(); ++i)
                if (cn->data.get() == values[i].group) users.emplace_back(cn, i);
        });
    }
    created->reserve(created->size() + groups.size());

    // From here on nothing allocates but the layout tables, whose failure
    // leaves a group without records rather than a model half changed.
    for (const auto& [cn, i] : users) cn->data = signal_data[i];
    for (const BlockRef& ref : groups) {
        auto* group = block_as<DataGroupBlock>(ref);
        recount_cycles(group);
        if (!build_record_layouts(group)) *complete = false;
        created->push_back(ref);
    }
    return true;
}

}  // namespace

bool mdf_model_sort(MdfModel* model) {
    IdBlock* id = mdf_model_id(model);
    HeaderBlock* header = mdf_model_header(model);
    if (!id || !header) return false;
    try {
        const bool stale_counts = (id->unfinalized_flags & UnfinalizedFlag::CycleCounters) != 0;
        // Room for every list entry up front: once a group is split, the
        // lists must not fail to take it.
        size_t bound = 0;
        for (const BlockRef& ref : header->data_groups) {
            const auto* dg = block_as<DataGroupBlock>(ref);
            bound += 1 + (dg ? dg->channel_groups.size() : 0);
        }
        BlockList kept, created;
        kept.reserve(bound);
        created.reserve(bound);
        bool ok = true;
        for (const BlockRef& ref : header->data_groups) {
            auto* dg = block_as<DataGroupBlock>(ref);
            if (dg && !data_group_is_plain(dg)) {
                if (split_data_group(dg, &created, &ok)) continue;
                ok = false;
            } else if (dg && stale_counts) {
                recount_cycles(dg);
            }
            kept.push_back(ref);
        }
        kept.insert(kept.end(), created.begin(), created.end());
        header->data_groups.swap(kept);
        if (ok) id->unfinalized_flags = static_cast<uint16_t>(id->unfinalized_flags & ~kRepairedBySort);
        return ok;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace busrover
