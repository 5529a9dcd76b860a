#include <cstring>

#include "core/bus/bus_message.h"

namespace busrover {

uint64_t extract_bits(const uint8_t* bytes, uint64_t length, uint64_t p, uint64_t n,
                      bool little_endian) {
    if (n == 0 || n > 64 || p > length * 8 || n > length * 8 - p) return 0;
    if (little_endian) {
        const uint64_t first = p / 8;
        const unsigned shift = static_cast<unsigned>(p % 8);
        if (n <= 56 && first + 8 <= length) {
            // One unaligned load covers the field.
            uint64_t word;
            std::memcpy(&word, bytes + first, 8);
            return (word >> shift) & ((uint64_t{1} << n) - 1);
        }
        uint64_t result = 0;
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t i = p + k;
            result |= static_cast<uint64_t>((bytes[i / 8] >> (i % 8)) & 1u) << k;
        }
        return result;
    }
    uint64_t result = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t i = p + k;
        result = (result << 1) | ((bytes[i / 8] >> (7 - i % 8)) & 1u);
    }
    return result;
}

double channel_value(const RecordView* view, const ChannelDescription* d) {
    const uint64_t raw = extract_bits(view->record, view->record_length, d->bit_position,
                                      d->bit_count, d->little_endian != 0);
    double value;
    if (d->value_kind == ValueKind::FloatingPoint && d->bit_count == 64) {
        std::memcpy(&value, &raw, sizeof value);
    } else if (d->value_kind == ValueKind::FloatingPoint && d->bit_count == 32) {
        const auto bits = static_cast<uint32_t>(raw);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        value = f;
    } else {
        value = static_cast<double>(raw);
    }
    return conversion_evaluate(&d->conversion, value);
}

}  // namespace busrover
