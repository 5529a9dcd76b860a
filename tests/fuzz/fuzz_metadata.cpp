// The metadata parser: the input is the XML text of a header comment. Every
// entry is looked up again by its path, so the map's index and its entries
// must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "busrover/metadata/metadata.h"
#include "tests/fuzz/fuzz_support.h"

using namespace busrover;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    MetadataMap map;
    (void)parse_metadata_xml(reinterpret_cast<const char*>(data), size, &map);
    if (map.index.size() != map.entries.size()) std::abort();
    for (const auto& [path, entry] : map.entries)
        if (map.find(path) != &entry) std::abort();
    return 0;
}
