#include "python/layout.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus/record_reader.h"
#include "core/container/container.h"
#include "core/mdf/blocks.h"
#include "core/mdf/model.h"
#include "core/mdf/records.h"
#include "python/binding.h"
#include "python/mdf_file.h"

namespace busrover::python {

namespace {

// What is shown of one channel group, gathered without the interpreter.
struct GroupFacts {
    uint64_t record_id = 0;
    const char* kind = "other";
    std::string name;
    uint64_t records = 0;
};

struct DataGroupFacts {
    uint8_t record_id_size = 0;
    std::vector<GroupFacts> channel_groups;
};

const char* kind_name(MessageKind kind) {
    switch (kind) {
        case MessageKind::CanDataFrame: return "CAN_DataFrame";
        case MessageKind::CanRemoteFrame: return "CAN_RemoteFrame";
        case MessageKind::CanErrorFrame: return "CAN_ErrorFrame";
        case MessageKind::LinFrame: return "LIN_Frame";
        case MessageKind::LinChecksumError: return "LIN_ChecksumError";
        case MessageKind::LinReceiveError: return "LIN_ReceiveError";
        case MessageKind::LinSyncError: return "LIN_SyncError";
        case MessageKind::LinTransmissionError: return "LIN_TransmissionError";
        default: return "other";
    }
}

const char* layer_name(ContainerKind kind) {
    switch (kind) {
        case ContainerKind::Compressed: return "compressed";
        case ContainerKind::Encrypted: return "encrypted";
    }
    return "unknown";
}

// Bytes of the group's data section as a reader gets them: a plain data
// block by its length, up to the end of the stream it lies in (an
// unfinalized file's last block may claim more); compressed or listed data
// by reading it through, where damaged blocks end it as they end reading.
uint64_t section_bytes(DataGroupBlock* group) {
    if (auto* data = block_as<DataBlock>(group->data)) {
        const int64_t end = stream_size(data->source);
        if (end < 0 || static_cast<uint64_t>(end) <= data->data_start) return 0;
        return std::min({data_section_size(data), static_cast<uint64_t>(end) - data->data_start, data->readable});
    }
    StreamPtr section(records_section_open(group));
    if (!section) return 0;
    std::vector<uint8_t> buffer(65536);
    uint64_t total = 0;
    for (int64_t n; (n = stream_read(section.get(), buffer.data(), buffer.size())) > 0;)
        total += static_cast<uint64_t>(n);
    return total;
}

// Records per channel group (by position in the group's list), counted the
// way read_record walks them. One channel group: records of one size back
// to back, each after its record id if the group has ids, a trailing part
// of a record not counting. Several: the raw walk by record id, which ends
// at an unknown id or a short record, as reading does; the records of a
// variable-length signal group count for that group.
void count_records(DataGroupBlock* group, std::vector<uint64_t>& counts) {
    const RecordLayoutTable& table = group->record_layouts;
    if (group->record_id_size > kMaxRecordIdSize || !group->data) return;
    if (group->channel_groups.size() <= 1) {
        if (table.size() != 1) return;
        const RecordLayout& layout = table.begin()->second;
        if (layout.record_size <= 0 || layout.index >= counts.size()) return;
        const uint64_t stride = uint64_t{group->record_id_size} + static_cast<uint64_t>(layout.record_size);
        counts[layout.index] = section_bytes(group) / stride;
        return;
    }
    std::unique_ptr<RawRecordIterator, void (*)(RawRecordIterator*)> walk(raw_record_iterator_create(nullptr, group),
                                                                          raw_record_iterator_free);
    if (!walk) throw std::bad_alloc();
    while (const RawRecord* record = raw_record_iterator_next(walk.get())) {
        const auto it = table.find(record->record_id);
        if (it != table.end() && it->second.index < counts.size()) ++counts[it->second.index];
    }
}

std::vector<DataGroupFacts> gather(MdfModel* model, bool cycle_counts_valid, bool count) {
    std::vector<DataGroupFacts> out;
    BlockList* groups = mdf_model_data_groups(model);
    if (!groups) return out;
    for (const BlockRef& ref : *groups) {
        auto* group = block_as<DataGroupBlock>(ref);
        if (!group) continue;
        DataGroupFacts& facts = out.emplace_back();
        facts.record_id_size = group->record_id_size;
        std::vector<BusLayout> bus;
        if (!bus_layouts(group, &bus)) throw std::bad_alloc();
        std::vector<uint64_t> counts(group->channel_groups.size(), 0);
        if (!cycle_counts_valid && count) count_records(group, counts);
        for (size_t i = 0; i < group->channel_groups.size(); ++i) {
            auto* cg = block_as<ChannelGroupBlock>(group->channel_groups[i]);
            if (!cg) continue;
            GroupFacts& g = facts.channel_groups.emplace_back();
            g.record_id = cg->record_id;
            if (cg->variable_length)
                g.kind = "variable-length data";
            else if (i < bus.size())
                g.kind = kind_name(bus[i].message_kind);
            // Texts end at their first zero; padding after it is not part of the name.
            const std::string_view name = block_text(cg->acquisition_name.get());
            g.name = std::string(name.substr(0, name.find('\0')));
            g.records = cycle_counts_valid ? cg->cycle_count : counts[i];
        }
    }
    return out;
}

// The 8-character fields of the identification, without their padding.
std::string trimmed(std::string_view text) {
    const size_t end = text.find_last_not_of(std::string_view(" \0", 2));
    return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

Py::Object text(const std::string& value) {
    // Written by other programs: anything that is not UTF-8 is shown, not refused.
    PyObject* object = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
    if (!object) throw Py::Exception();
    return Py::asObject(object);
}

Py::Object integer(uint64_t value) {
    PyObject* object = PyLong_FromUnsignedLongLong(value);
    if (!object) throw Py::Exception();
    return Py::asObject(object);
}

}  // namespace

Py::Object file_layout(cMdfWrapper& file, const Py::Tuple& args) {
    if (args.size() > 1) throw Py::TypeError("_layout() takes at most one argument: whether to count records");
    const bool count = args.size() == 0 || args[0].isTrue();

    std::vector<DataGroupFacts> groups;
    std::string file_id, version, program;
    uint16_t version_number = 0, flags = 0, custom_flags = 0;
    uint64_t start_ns = 0;
    bool cycle_counts_valid = true;
    bool out_of_memory = false;
    {
        FileGuard guard(file);
        MdfModel* model = file.model_ptr();
        if (const IdBlock* id = mdf_model_id(model)) {
            file_id = trimmed(id->file_identifier);
            version = trimmed(id->format_version);
            program = trimmed(id->program_identifier);
            version_number = id->version_number;
            flags = id->unfinalized_flags_as_read;
            custom_flags = id->custom_unfinalized_flags;
        }
        if (const HeaderBlock* header = mdf_model_header(model)) start_ns = header->start_time_ns;
        // An unfinalized file says in its flags whether its logger kept
        // the counters up to date.
        cycle_counts_valid = (flags & UnfinalizedFlag::CycleCounters) == 0;
        NativeWork work(file.native_source());
        try {
            groups = gather(model, cycle_counts_valid, count);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    raise_if_interrupted();
    if (out_of_memory) throw Py::MemoryError("Could not allocate the layout of the file");

    Py::List layers;
    for (const ContainerLayer& layer : file.container_layers()) {
        Py::Dict entry;
        entry["kind"] = Py::String(layer_name(layer.kind));
        entry["key_id"] = integer(layer.key_id);
        entry["size"] = integer(layer.content_size);
        layers.append(entry);
    }
    Py::List data_groups;
    for (const DataGroupFacts& dg : groups) {
        Py::List channel_groups;
        for (const GroupFacts& cg : dg.channel_groups) {
            Py::Dict entry;
            entry["record_id"] = integer(cg.record_id);
            entry["kind"] = Py::String(cg.kind);
            entry["name"] = text(cg.name);
            entry["records"] = cycle_counts_valid || count ? integer(cg.records) : Py::None();
            channel_groups.append(entry);
        }
        Py::Dict entry;
        entry["record_id_size"] = integer(dg.record_id_size);
        entry["channel_groups"] = channel_groups;
        data_groups.append(entry);
    }
    Py::Dict out;
    out["layers"] = layers;
    out["file_id"] = text(file_id);
    out["version"] = text(version);
    out["version_number"] = integer(version_number);
    out["program"] = text(program);
    out["finalized"] = Py::Boolean(file_id == "MDF" && flags == 0 && custom_flags == 0);
    out["unfinalized_flags"] = integer(flags);
    out["custom_unfinalized_flags"] = integer(custom_flags);
    out["start_ns"] = integer(start_ns);
    out["records_from"] = Py::String(cycle_counts_valid ? "cycle counters" : "data");
    out["data_groups"] = data_groups;
    return out;
}

}  // namespace busrover::python
