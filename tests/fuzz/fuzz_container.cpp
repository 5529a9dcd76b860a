// One container layer: the input is a compressed (LZSS) or an encrypted
// (AES-256-GCM, the fixed password) container, opened by the opener its
// header names; the decoded content is read back whole and, when it is an
// MDF file, the data section of every data group read through (plain,
// compressed or in lists of pieces).
#include <cstddef>
#include <cstdint>

#include "core/mdf/data_section.h"
#include "core/mdf/model.h"
#include "tests/fuzz/fuzz_support.h"

using namespace busrover;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    StreamPtr source = fuzz::input_stream(data, size);
    if (!source) return 0;
    ContainerHeader header{};
    if (!probe_container(source.get(), &header)) return 0;
    StreamPtr content(fuzz::open_layer(source.get(), header, fuzz::fuzz_limits(size)));
    if (!content) return 0;
    // The source may go as soon as the opener returns.
    source.reset();
    volatile uint64_t sink = fuzz::drain(content.get()) + static_cast<uint64_t>(stream_size(content.get()));
    MdfModelPtr model(mdf_model_open(content.get(), nullptr, MdfDecodeLimit{fuzz::kMaxExpansion, size}));
    if (model) {
        for (const BlockRef& ref : *mdf_model_data_groups(model.get())) {
            auto* group = block_as<DataGroupBlock>(ref);
            StreamPtr section(group ? data_section_open(group->data.get()) : nullptr);
            if (section) sink = sink + fuzz::drain(section.get());
        }
    }
    (void)sink;
    return 0;
}
