// Open and iterate from memory: the input is a file as a reader gets it
// (plain, or wrapped in container layers). The layers are peeled, the model
// loaded, the metadata parsed, every data group walked message by message,
// every bus message taken in time order through the merge the tables and the
// iterator read with, then the model sorted in memory and walked again.
#include <cstddef>
#include <cstdint>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "busrover/bus/sort.h"
#include "busrover/metadata/metadata.h"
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
    volatile uint64_t sink = walk_messages(model.get()) + merge_messages(model.get()) + metadata.size();
    if (mdf_model_sort(model.get())) sink = sink + walk_messages(model.get());
    (void)sink;
    return 0;
}
