#include "python/file_summary.h"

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
#include "core/table/record_counts.h"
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
        if (!cycle_counts_valid && count && !count_records(group, &counts)) throw std::bad_alloc();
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

Py::Object file_layout(MdfWrapper& file, const Py::Tuple& args) {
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
        NativeWork work(true);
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
