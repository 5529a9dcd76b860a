#include <cmath>
#include <cstring>
#include <limits>

#include "core/bus/bus_message.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

inline uint64_t low_mask(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

}  // namespace

// Whole-byte loads in both orders: every field costs at most nine byte reads,
// a 64-bit time stamp or a field in the last bytes of a record as much as any.
uint64_t extract_bits(const uint8_t* bytes, uint64_t length, uint64_t p, uint64_t n, bool little_endian) {
    if (n == 0 || n > 64) return 0;
    // The field must end inside the view. Counted in bytes from the field's
    // first byte, so that neither p + n nor length * 8 can wrap.
    const uint64_t first = p / 8;
    const unsigned shift = static_cast<unsigned>(p % 8);
    const uint64_t needed = (shift + n + 7) / 8;  // 1 to 9 bytes
    if (first >= length || needed > length - first) return 0;
    const uint8_t* b = bytes + first;
    if (little_endian) {
        // Bit p is bit `shift` of the first byte; later bytes are more significant.
        uint64_t word;
        if (length - first >= 8) {
            word = load_le64(b);
        } else {
            word = 0;
            for (uint64_t k = 0; k < needed; ++k) word |= static_cast<uint64_t>(b[k]) << (8 * k);
        }
        uint64_t result = word >> shift;
        if (needed == 9) result |= static_cast<uint64_t>(b[8]) << (64 - shift);
        return result & low_mask(n);
    }
    // Motorola order: bit p is bit 7 - shift of the first byte, and the field
    // reads most significant bit first through the following bytes.
    const uint64_t head = needed < 8 ? needed : 8;
    uint64_t word = 0;
    for (uint64_t k = 0; k < head; ++k) word = (word << 8) | b[k];
    if (needed <= 8) return (word >> (needed * 8 - shift - n)) & low_mask(n);
    const unsigned extra = static_cast<unsigned>(shift + n - 64);  // 1 to 7 bits from the ninth byte
    return ((word & low_mask(64 - shift)) << extra) | (b[8] >> (8 - extra));
}

namespace {

// An IEEE 754 half-precision value, widened.
double half_to_double(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const double mantissa = h & 0x3FF;
    double magnitude;
    if (exponent == 0) magnitude = std::ldexp(mantissa, -24);  // zero and subnormals
    else if (exponent == 31)
        magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else magnitude = std::ldexp(mantissa + 1024, exponent - 25);
    return (h & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

double channel_value_generic(const RecordView* view, const ChannelDescription* d) {
    if (d->record_index) return conversion_evaluate(&d->conversion, static_cast<double>(view->record_index));
    const uint64_t raw =
        extract_bits(view->record, view->record_length, d->bit_position, d->bit_count, d->little_endian != 0);
    double value;
    if (d->value_kind == ValueKind::FloatingPoint && d->bit_count == 64) {
        std::memcpy(&value, &raw, sizeof value);
    } else if (d->value_kind == ValueKind::FloatingPoint && d->bit_count == 32) {
        const auto bits = static_cast<uint32_t>(raw);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        value = f;
    } else if (d->value_kind == ValueKind::FloatingPoint && d->bit_count == 16) {
        value = half_to_double(static_cast<uint16_t>(raw));
    } else if (d->value_kind == ValueKind::SignedInteger && d->bit_count && d->bit_count <= 64) {
        // Two's complement of bit_count bits: the field's top bit is the sign.
        const unsigned unused = static_cast<unsigned>(64 - d->bit_count);
        value = static_cast<double>(static_cast<int64_t>(raw << unused) >> unused);
    } else {
        value = static_cast<double>(raw);
    }
    return conversion_evaluate(&d->conversion, value);
}

}  // namespace busrover
