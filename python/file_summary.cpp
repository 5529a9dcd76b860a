/*
 * Reads the opened file's layout through the core and turns it into the nested dict of plain
 * Python values described in the header. The core call runs inside a scoped FileGuard and
 * NativeWork, and any failure is raised before a Python object is built. Container layers come
 * from the wrapper itself, while identification, flags and the data and channel groups come from
 * the FileLayout. Small helpers turn enums into names and strings or integers into Python objects,
 * raising the pending Python exception if one cannot be made.
 */
#include "file_summary.h"

#include <cstdint>
#include <string>

#include "busrover/container/container_open.h"
#include "busrover/table/file_layout.h"
#include "binding.h"
#include "mdf_file.h"

namespace busrover::python {

namespace {

// Only the kinds listed get a name; any other kind, including ones the core may add, shows as
// "other".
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

// The switch has no default, so a value outside both enumerators falls through to "unknown".
const char* layer_name(ContainerKind kind) {
    switch (kind) {
        case ContainerKind::Compressed: return "compressed";
        case ContainerKind::Encrypted: return "encrypted";
    }
    return "unknown";
}

Py::Object text(const std::string& value) {
    // Written by other programs: anything that is not UTF-8 is shown, not refused.
    PyObject* object = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
    if (!object) throw Py::Exception();
    return Py::asObject(object);
}

// The unsigned conversion keeps the full 64-bit range, so a value such as 2^64−1 becomes a large
// positive int rather than a negative one.
Py::Object integer(uint64_t value) {
    PyObject* object = PyLong_FromUnsignedLongLong(value);
    if (!object) throw Py::Exception();
    return Py::asObject(object);
}

}  // namespace

Py::Object file_layout(MdfWrapper& file, const Py::Tuple& args) {
    if (args.size() > 1) throw Py::TypeError("_layout() takes at most one argument: whether to count records");
    // With no argument, records are counted: _layout() counts them and _layout(False) leaves them
    // uncounted.
    const bool count = args.size() == 0 || args[0].isTrue();

    FileLayout layout;
    Status status;
    bool read;
    {
        FileGuard guard(file);
        NativeWork work(true);
        read = busrover::file_layout(file.model_ptr(), count, &layout, &status);
    }
    // The interrupt check comes before the status, so Ctrl-C during the read raises as an
    // interrupt and not as a file error.
    raise_if_interrupted();
    if (!read) raise_status(status);

    Py::List layers;
    for (const ContainerLayer& layer : file.container_layers()) {
        Py::Dict entry;
        entry["kind"] = Py::String(layer_name(layer.kind));
        entry["key_id"] = integer(layer.key_id);
        entry["size"] = integer(layer.content_size);
        layers.append(entry);
    }
    Py::List data_groups;
    for (const DataGroupLayout& dg : layout.data_groups) {
        Py::List channel_groups;
        for (const ChannelGroupLayout& cg : dg.channel_groups) {
            Py::Dict entry;
            entry["record_id"] = integer(cg.record_id);
            // A variable-length group is named as such, whatever message kind it also carries.
            entry["kind"] = Py::String(cg.variable_length ? "variable-length data" : kind_name(cg.kind));
            entry["name"] = text(cg.name);
            // With counting off and cycle counters not trusted, records_counted is false and every
            // group's records is None.
            entry["records"] = layout.records_counted ? integer(cg.records) : Py::None();
            channel_groups.append(entry);
        }
        Py::Dict entry;
        entry["record_id_size"] = integer(dg.record_id_size);
        entry["channel_groups"] = channel_groups;
        data_groups.append(entry);
    }
    Py::Dict out;
    out["layers"] = layers;
    out["file_id"] = text(layout.file_id);
    out["version"] = text(layout.version);
    out["version_number"] = integer(layout.version_number);
    out["program"] = text(layout.program);
    out["finalized"] = Py::Boolean(layout.finalized());
    out["unfinalized_flags"] = integer(layout.unfinalized_flags);
    out["custom_unfinalized_flags"] = integer(layout.custom_unfinalized_flags);
    out["start_ns"] = integer(layout.start_ns);
    out["records_from"] = Py::String(layout.cycle_counts_valid ? "cycle counters" : "data");
    out["data_groups"] = data_groups;
    return out;
}

}  // namespace busrover::python
