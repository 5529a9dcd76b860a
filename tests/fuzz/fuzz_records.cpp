// The record reader: the input is a plain MDF4 file (no container). Every
// data group is read record by record with its decoder, then read again from
// the position of a record in its middle, where a cursor no longer knows the
// offsets of variable-length values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "tests/fuzz/fuzz_support.h"

using namespace busrover;

namespace {

uint64_t touch(const RecordView& view) {
    uint64_t total = view.record_length + view.variable_length;
    for (uint64_t i = 0; i < view.record_length; ++i) total += view.record[i];
    for (uint64_t i = 0; i < view.variable_length; ++i) total += view.variable[i];
    return total;
}

// Reads from the cursor's position to the end of the data; the positions
// the records started at go to starts when given.
uint64_t read_on(DataGroupBlock* group, RecordCursor* cursor, std::vector<uint64_t>* starts) {
    uint64_t total = 0;
    for (;;) {
        const uint64_t at = cursor->position;
        const RecordView* view = read_record(group, cursor);
        if (!view) break;
        if (starts) starts->push_back(at);
        total += touch(*view);
        if (cursor->decoder) {
            const uint32_t kind = cursor->decoder(view, &cursor->message);
            total += kind + fuzz::message_bytes(cursor->message);
        }
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    StreamPtr source = fuzz::input_stream(data, size);
    if (!source) return 0;
    MdfModelPtr model(mdf_model_open(source.get()));
    if (!model) return 0;
    uint64_t total = 0;
    std::vector<uint64_t> starts;
    for (const BlockRef& ref : *mdf_model_data_groups(model.get())) {
        auto* group = block_as<DataGroupBlock>(ref);
        if (!group) continue;
        CursorPtr cursor(cursor_create(group));
        if (!cursor) continue;
        starts.clear();
        total += read_on(group, cursor.get(), &starts);
        if (starts.size() < 2) continue;
        cursor->position = starts[starts.size() / 2];
        total += read_on(group, cursor.get(), nullptr);
    }
    volatile uint64_t sink = total;
    (void)sink;
    return 0;
}
