// Open, save, open again: the input is a file as a reader gets it (plain, or
// in container layers). What the reader reads of it, sorted and written as
// a plain file in memory, must read back as the same messages: a saved file
// that gives other messages than its source (a count it does not hold, a
// block written under the wrong type) stops the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "busrover/bus/sort.h"
#include "core/mdf/block_writer.h"
#include "core/mdf/model.h"
#include "tests/fuzz/fuzz_support.h"

using namespace busrover;

namespace {

// A message as the reader hands it over: kind, time stamp bits, identifier,
// the bytes it holds.
using Seen = std::tuple<uint32_t, uint64_t, uint32_t, std::vector<uint8_t>>;

// Every message of every data group, in a fixed order (data groups are
// split by the save, so their own order is not kept).
std::vector<Seen> messages_of(MdfModel* model) {
    std::vector<Seen> seen;
    for (const BlockRef& ref : *mdf_model_data_groups(model)) {
        auto* group = block_as<DataGroupBlock>(ref);
        if (!group) continue;
        CursorPtr cursor(cursor_create(group));
        MessageIterator it;
        for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) {
            const BusMessage& m = *it.message;
            if (m.kind == 0) continue;  // not decoded: the binding skips it too
            uint64_t stamp;
            std::memcpy(&stamp, &m.timestamp, sizeof stamp);
            const uint8_t* data = nullptr;
            uint64_t size = 0;
            if (m.kind == static_cast<uint32_t>(MessageKind::CanDataFrame) ||
                m.kind == static_cast<uint32_t>(MessageKind::CanRemoteFrame)) {
                data = m.can.data;
                size = std::min<uint64_t>(m.data_length, kCanDataCapacity);
            } else if (m.kind == static_cast<uint32_t>(MessageKind::LinFrame)) {
                data = m.lin.data;
                size = std::min<uint64_t>(m.data_length, kLinDataCapacity);
            }
            seen.emplace_back(m.kind, stamp, m.identifier, std::vector<uint8_t>(data, data + size));
        }
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    StreamPtr source = fuzz::input_stream(data, size);
    if (!source) return 0;
    StreamPtr opened = fuzz::open_source(source.get());
    if (!opened) return 0;
    const MdfDecodeLimit limit{fuzz::kMaxExpansion, size};
    MdfModelPtr model(mdf_model_open(opened.get(), nullptr, limit));
    if (!model) return 0;
    const std::vector<Seen> before = messages_of(model.get());

    // As the binding saves: a model of its own, sorted, written whole.
    MdfModelPtr copy(mdf_model_open(opened.get(), nullptr, limit));
    if (!copy || !mdf_model_sort(copy.get())) return 0;
    StreamPtr saved(memory_stream_create());
    if (!saved || !mdf_model_save(copy.get(), saved.get())) return 0;
    MdfModelPtr again(mdf_model_open(saved.get()));
    if (!again) std::abort();  // what the core writes, it reads
    if (messages_of(again.get()) != before) std::abort();
    return 0;
}
