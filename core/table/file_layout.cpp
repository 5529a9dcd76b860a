/*
 * Fills a FileLayout from an MDF model: the trimmed identification texts, the start time, and for
 * each data group its channel groups' record ids, message kinds, names and record counts. gather
 * does the work and turns any failed allocation into std::bad_alloc; file_layout catches it,
 * leaves an empty layout and reports OutOfMemory through status. Record counts come from each
 * group's cycle counts unless the unfinalized flags mark those counters; otherwise they are
 * counted only when count is asked, and stay 0 if not.
 */
#include "busrover/table/file_layout.h"

#include <new>
#include <string_view>

#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "core/table/record_counts.h"

namespace busrover {

namespace {

// Drops trailing spaces and NULs (the two-character view includes the zero byte), so "MDF     "
// gives "MDF" and text made only of padding gives an empty string.
std::string trimmed(std::string_view text) {
    const size_t end = text.find_last_not_of(std::string_view(" \0", 2));
    return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

void gather(MdfModel* model, bool count, FileLayout* out) {
    if (const IdBlock* id = mdf_model_id(model)) {
        out->file_id = trimmed(id->file_identifier);
        out->version = trimmed(id->format_version);
        out->program = trimmed(id->program_identifier);
        out->version_number = id->version_number;
        out->unfinalized_flags = id->unfinalized_flags_as_read;
        out->custom_unfinalized_flags = id->custom_unfinalized_flags;
    }
    out->start_ns = mdf_model_start_ns(model);
    // An unfinalized file says in its flags whether its logger kept the
    // counters up to date.
    out->cycle_counts_valid = (out->unfinalized_flags & UnfinalizedFlag::CycleCounters) == 0;
    // Tells the caller whether the records fields hold real counts or zeros.
    out->records_counted = out->cycle_counts_valid || count;
    BlockList* groups = mdf_model_data_groups(model);
    if (!groups) return;
    for (const BlockRef& ref : *groups) {
        auto* group = block_as<DataGroupBlock>(ref);
        if (!group) continue;
        DataGroupLayout& facts = out->data_groups.emplace_back();
        facts.record_id_size = group->record_id_size;
        std::vector<BusLayout> bus;
        if (!bus_layouts(group, &bus)) throw std::bad_alloc();
        // Zero-filled so that groups left uncounted report 0 records.
        std::vector<uint64_t> counts(group->channel_groups.size(), 0);
        if (!out->cycle_counts_valid && count && !count_records(group, &counts)) throw std::bad_alloc();
        for (size_t i = 0; i < group->channel_groups.size(); ++i) {
            auto* cg = block_as<ChannelGroupBlock>(group->channel_groups[i]);
            if (!cg) continue;
            ChannelGroupLayout& g = facts.channel_groups.emplace_back();
            g.record_id = cg->record_id;
            g.variable_length = cg->variable_length;
            // A group beyond the bus layouts keeps the layout's default kind.
            if (i < bus.size()) g.kind = bus[i].message_kind;
            // Texts end at their first zero; padding after it is not part of the name.
            const std::string_view name = block_text(cg->acquisition_name.get());
            g.name = std::string(name.substr(0, name.find('\0')));
            // counts is indexed like channel_groups, including entries skipped above, so i matches
            // the reference list and not the output list.
            g.records = out->cycle_counts_valid ? cg->cycle_count : counts[i];
        }
    }
}

}  // namespace

bool file_layout(MdfModel* model, bool count, FileLayout* out, Status* status) {
    *out = FileLayout();
    try {
        gather(model, count, out);
        return true;
    } catch (const std::bad_alloc&) {
        *out = FileLayout();
        return status_fail(status, Cause::OutOfMemory, "Could not allocate the layout of the file");
    }
}

}  // namespace busrover
