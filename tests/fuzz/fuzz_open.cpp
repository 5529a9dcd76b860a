// Open and iterate from memory: the input is a file as a reader gets it
// (plain, or wrapped in container layers). The layers are peeled, the model
// loaded, the metadata parsed, every data group walked message by message,
// every bus message taken in time order through the merge the tables and the
// iterator read with, the tables of every kind filled in batches of two
// sizes (one that holds a small file whole, one that ends inside runs of
// records), the CAN and LIN frames decoded into signal tables by a
// small fixed database (the grouping reads logger records straight from the
// read-ahead window), then the model sorted in memory and walked again.
#include <cstddef>
#include <cstdint>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "busrover/bus/sort.h"
#include "busrover/metadata/metadata.h"
#include "busrover/signals/signal_table.h"
#include "busrover/table/message_columns.h"
#include "busrover/table/message_merge.h"
#include "core/mdf/model.h"
#include "tests/fuzz/fuzz_support.h"

using namespace busrover;

namespace {

uint64_t walk_messages(MdfModel* model) {
    uint64_t seen = 0;
    for (const BlockRef& ref : *mdf_model_data_groups(model)) {
        auto* group = block_as<DataGroupBlock>(ref);
        if (!group) continue;
        CursorPtr cursor(cursor_create(group));
        MessageIterator it;
        for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) {
            seen += it.kind + fuzz::message_bytes(*it.message);
        }
    }
    return seen;
}

uint64_t merge_messages(MdfModel* model) {
    MessageMergePtr merge(message_merge_create(model, KindSet::frames()));
    if (!merge) return 0;
    MessageRows rows;
    uint64_t seen = 0;
    while (message_merge_next(merge.get(), &rows, 4096) > 0) {
        seen += rows.rows.size();
        rows.clear();
    }
    return seen;
}

uint64_t fill_tables(MdfModel* model) {
    uint64_t seen = 0;
    for (MessageKind kind :
         {MessageKind::CanDataFrame, MessageKind::CanRemoteFrame, MessageKind::CanErrorFrame, MessageKind::LinFrame}) {
        for (std::size_t batch_rows : {kDefaultBatchRows, std::size_t{7}}) {
            MessageBatchesPtr batches(message_batches_create(model, kind, 1'000'000'000, batch_rows));
            if (!batches) continue;
            std::shared_ptr<ColumnarBatch> batch;
            while (message_batches_next(batches.get(), &batch) && batch) seen += static_cast<uint64_t>(batch->rows);
        }
    }
    return seen;
}

SignalSpec signal(const char* name, uint32_t start, uint32_t length, SignalByteOrder order, SignalValueType type,
                  double scale = 1.0) {
    SignalSpec s;
    s.name = name;
    s.start_bit = start;
    s.length = length;
    s.byte_order = order;
    s.value_type = type;
    s.scale = scale;
    return s;
}

// A database with a signal of every kind of place and type: Intel and
// Motorola, signed, float, a 64-byte message with a multiplexer, a J1939
// parameter group, on every bus channel and on one.
std::vector<MessageSpec> can_database() {
    MessageSpec plain{"Plain", 0x100, false, false, 8, -1, {}};
    plain.signals = {signal("Speed", 0, 12, SignalByteOrder::Intel, SignalValueType::Unsigned, 0.5),
                     signal("Torque", 23, 10, SignalByteOrder::Motorola, SignalValueType::Signed),
                     signal("Ratio", 32, 32, SignalByteOrder::Intel, SignalValueType::Float32)};
    MessageSpec muxed{"Muxed", 0x200, false, false, 64, 1, {}};
    muxed.signals = {signal("Mux", 0, 8, SignalByteOrder::Intel, SignalValueType::Unsigned),
                     signal("Cell", 8, 16, SignalByteOrder::Intel, SignalValueType::Unsigned, 0.001),
                     signal("Wide", 500, 12, SignalByteOrder::Motorola, SignalValueType::Unsigned)};
    muxed.signals[1].multiplexer = 0;
    muxed.signals[1].multiplexer_values = {1, 3};
    MessageSpec j1939{"Engine", 0x00FEF100, true, true, 8, -1, {}};
    j1939.signals = {signal("Rpm", 24, 16, SignalByteOrder::Intel, SignalValueType::Unsigned, 0.125),
                     signal("Temp", 0, 64, SignalByteOrder::Intel, SignalValueType::Float64)};
    j1939.signals[0].j1939_limits = true;
    return {plain, muxed, j1939};
}

std::vector<MessageSpec> lin_database() {
    MessageSpec lin{"Lin", 0x10, false, false, 8, -1, {}};
    lin.signals = {signal("Level", 3, 9, SignalByteOrder::Intel, SignalValueType::Signed)};
    return {lin};
}

uint64_t decode_signals(MdfModel* model, MessageKind kind, std::vector<MessageSpec> database) {
    SignalFrames frames;
    std::string error;
    bool out_of_memory = false;
    if (!signal_frames_group_file(std::move(database), model, kind, {}, &frames, &error, &out_of_memory)) return 0;
    uint64_t seen = frames.unmatched + frames.no_data;
    for (std::size_t m = 0; m < frames.messages.size(); ++m) {
        std::vector<SignalOutput> outputs(frames.messages[m].signals.size());
        if (!outputs.empty()) {
            outputs[0].names = {"low", "high"};
            outputs[0].choices = {{0, 0}, {1, 1}};
        }
        std::vector<uint64_t> unknown;
        auto table = signal_message_table(frames, m, outputs, 1'000'000'000, &unknown);
        if (table)
            for (const auto& batch : table->batches) seen += static_cast<uint64_t>(batch->rows);
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    StreamPtr source = fuzz::input_stream(data, size);
    if (!source) return 0;
    StreamPtr opened = fuzz::open_source(source.get());
    if (!opened) return 0;
    MdfModelPtr model(mdf_model_open(opened.get(), nullptr, MdfDecodeLimit{fuzz::kMaxExpansion, size}));
    if (!model) return 0;
    const MetadataMap metadata = mdf_model_metadata(model.get());
    (void)mdf_model_start_time(model.get(), true);
    (void)mdf_model_start_time(model.get(), false);
    volatile uint64_t sink = walk_messages(model.get()) + merge_messages(model.get()) + fill_tables(model.get()) +
                             metadata.size() + decode_signals(model.get(), MessageKind::CanDataFrame, can_database()) +
                             decode_signals(model.get(), MessageKind::LinFrame, lin_database());
    if (mdf_model_sort(model.get())) sink = sink + walk_messages(model.get());
    (void)sink;
    return 0;
}
