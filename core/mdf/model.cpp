/*
 * Opens the block graph of an MDF file and serves the model's accessors over it. mdf_model_open
 * loads the identification block at offset 0 and the header block at 64 through one BlockCache,
 * then corrects data lengths before any reader sees them: the last data block of an unfinalized
 * file is stretched to the file's end, then each data section is cut where the next block starts.
 * The accessors walk root, header and its fields.
 */
#include "core/mdf/model.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace busrover {

namespace {

// Unfinalized files may not have written the final length of their last
// data block: its data section then runs to the end of the file.
void repair_last_data_length(IdBlock* id, HeaderBlock* header, uint64_t size) {
    // This runs only when the unfinalized flag says the last length was never written; the bit is
    // cleared afterwards, so the finalized test below depends only on the identifier and the
    // remaining flags.
    if ((id->unfinalized_flags & UnfinalizedFlag::LastDataLength) == 0) return;
    DataBlock* last = nullptr;
    for (const BlockRef& ref : header->data_groups) {
        const auto* group = block_as<DataGroupBlock>(ref);
        auto* data = group ? block_as<DataBlock>(group->data) : nullptr;
        // The last block is the one at the highest file position among the groups' directly linked
        // DT blocks; data held by a list or a compressed block is not considered.
        if (data && (!last || data->file_position > last->file_position)) last = data;
    }
    // The length counts from the block's start: a block at 1000 in a file of 5000 bytes gets 4000.
    // A position past the end leaves the length unchanged.
    if (last && last->file_position <= size) last->header.length = size - last->file_position;
    id->unfinalized_flags = static_cast<uint16_t>(id->unfinalized_flags & ~UnfinalizedFlag::LastDataLength);
}

// A data block whose length runs into another block of the file (a length
// never updated, or a damaged one) holds data only up to that block: its
// bytes are not records. Reading ends there, as for data cut short.
void stop_data_at_next_block(const BlockCache& cache) {
    std::vector<uint64_t> starts;
    starts.reserve(cache.entries.size() + cache.data_owners.size());
    for (const auto& [offset, entry] : cache.entries) starts.push_back(offset);
    for (const auto& [offset, owner] : cache.data_owners) starts.push_back(offset);
    // These are the starts of every cached block and of every block claimed as data (list pieces),
    // sorted for the binary search below.
    std::sort(starts.begin(), starts.end());
    for (const auto& [offset, entry] : cache.entries) {
        auto* d = as_data_section(entry.block.get());
        if (!d) continue;
        // This finds the first block starting after this one. With data from 1024, a next block at
        // 3000 and a section of 4000 bytes, only 1976 bytes stay readable; a next block before
        // data_start leaves 0.
        const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
        if (next == starts.end()) continue;
        const uint64_t room = *next > d->data_start ? *next - d->data_start : 0;
        if (room < data_section_size(d)) d->readable = room;
    }
}

}  // namespace

MdfModel* mdf_model_open(Stream* stream, Status* status, const MdfDecodeLimit& limit) {
    status_clear(status);
    if (!stream) {
        status_fail(status, Cause::Invalid, "Could not open stream as MDF");
        return nullptr;
    }
    MdfModelPtr model(new (std::nothrow) MdfModel{});
    if (!model) {
        status_fail(status, Cause::OutOfMemory, "Out of memory while opening the MDF file");
        return nullptr;
    }
    model->stream = stream;
    const int64_t size = stream_size(stream);
    if (size < 0) {
        status_fail(status, Cause::Io, "Could not open stream as MDF");
        return nullptr;
    }
    try {
        BlockCache cache(static_cast<uint64_t>(size));
        const uint64_t source = std::max<uint64_t>(limit.source_size, 1);
        cache.max_expansion = limit.max_expansion;
        // The budget is max_expansion times the source size, taken as at least 1, and it saturates
        // at UINT64_MAX instead of overflowing: 100 times 10 gives 1000.
        cache.decode_budget = limit.max_expansion <= UINT64_MAX / source ? limit.max_expansion * source : UINT64_MAX;
        // What went wrong, whichever block it was in; a block that only
        // logged why found the file damaged.
        const auto failed = [&]() -> MdfModel* {
            if (status) *status = cache.status;
            status_fail_once(status, Cause::Damaged, "Could not open stream as MDF");
            return nullptr;
        };
        BlockRef root = load_block(stream, 0, &cache);
        auto* id = block_as<IdBlock>(root);
        if (!id) return failed();
        BlockRef header = load_block(stream, 64, &cache);
        auto* hd = block_as<HeaderBlock>(header);
        if (!hd) return failed();
        id->header_block = std::move(header);
        model->root = std::move(root);
        // Repair runs before the cut, so a length stretched to the file's end is still cut at any
        // block that follows.
        repair_last_data_length(id, hd, static_cast<uint64_t>(size));
        stop_data_at_next_block(cache);
        // On any early return, MdfModelPtr frees the model; release hands it to the caller only
        // after this succeeds.
        const bool finalized = id->file_identifier == "MDF     " && id->unfinalized_flags == 0;
        for (const BlockRef& ref : hd->data_groups)
            if (auto* group = block_as<DataGroupBlock>(ref)) group->whole_data_expected = finalized;
    } catch (const std::bad_alloc&) {
        status_fail(status, Cause::OutOfMemory, "Out of memory while opening the MDF file");
        return nullptr;
    }
    return model.release();
}

void mdf_model_close(MdfModel* model) { std::unique_ptr<MdfModel> owned(model); }

IdBlock* mdf_model_id(const MdfModel* model) { return model ? block_as<IdBlock>(model->root) : nullptr; }

HeaderBlock* mdf_model_header(const MdfModel* model) {
    const IdBlock* id = mdf_model_id(model);
    return id ? block_as<HeaderBlock>(id->header_block) : nullptr;
}

BlockList* mdf_model_data_groups(const MdfModel* model) {
    HeaderBlock* header = mdf_model_header(model);
    return header ? &header->data_groups : nullptr;
}

double mdf_model_start_time(const MdfModel* model, bool utc) { return header_start_time(mdf_model_header(model), utc); }

uint64_t mdf_model_start_ns(const MdfModel* model) {
    const HeaderBlock* header = mdf_model_header(model);
    return header ? header->start_time_ns : 0;
}

std::string_view mdf_model_header_comment(const MdfModel* model) {
    const HeaderBlock* header = mdf_model_header(model);
    return header ? block_text(block_as<MetadataBlock>(header->comment)) : std::string_view{};
}

}  // namespace busrover
