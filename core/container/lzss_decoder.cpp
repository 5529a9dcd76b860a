#include "core/container/lzss_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace busrover {

LzssDecoder* lzss_decoder_create(uint16_t input_capacity, uint8_t window_bits, uint8_t lookahead_bits) {
    if (window_bits < 4 || window_bits > 15 || input_capacity == 0 || lookahead_bits < 3 ||
        lookahead_bits >= window_bits)
        return nullptr;
    const size_t total = sizeof(LzssDecoder) + input_capacity + (size_t{1} << window_bits);
    void* memory = ::operator new(total, std::nothrow);
    if (!memory) return nullptr;
    std::memset(memory, 0, total);
    auto* d = ::new (memory) LzssDecoder{};
    d->state = static_cast<uint8_t>(LzssState::ReadTag);
    d->window_bits = window_bits;
    d->lookahead_bits = lookahead_bits;
    d->input_capacity = input_capacity;
    return d;
}

void lzss_decoder_destroy(LzssDecoder* decoder) {
    if (!decoder) return;
    decoder->~LzssDecoder();
    ::operator delete(decoder);
}

Cause lzss_sink(LzssDecoder* d, const uint8_t* data, size_t count, size_t* accepted) {
    if (!d || !accepted || (!data && count > 0)) return Cause::Invalid;
    *accepted = 0;
    if (d->input_size == d->input_capacity) return Cause::Ok;
    const size_t k = std::min<size_t>(count, d->input_capacity - d->input_size);
    if (k > 0) std::memcpy(d->input() + d->input_size, data, k);
    d->input_size = static_cast<uint16_t>(d->input_size + k);
    *accepted = k;
    return Cause::Ok;
}

bool lzss_done(const LzssDecoder* d) {
    return d && d->state <= static_cast<uint8_t>(LzssState::ReadLengthLow) && d->input_size == 0;
}

namespace {

// How output is produced. The window is not written byte by byte while a poll
// runs: a back-reference whose source lies inside this poll's output is
// copied from the output itself, one whose source predates the poll from the
// window (which still holds those bytes: nothing written in this poll can
// have reached their slots, since a distance never exceeds the window size).
// At the end of the poll the last bytes produced are stored into the window
// in one go, leaving it exactly as storing each byte at head_index & mask
// would have.
struct Output {
    uint8_t* data;
    size_t capacity;
    size_t produced;
};

// Copies count bytes of a back-reference of distance offset to output
// position pos (head is the window position of that byte). May write up to 7
// bytes past count while they stay within the capacity.
inline void copy_match(const Output& o, size_t pos, size_t count, uint32_t offset, const uint8_t* window, uint32_t mask,
                       uint16_t head) {
    uint8_t* dst = o.data + pos;
    if (offset > pos) {
        const size_t from_window = std::min<size_t>(count, offset - pos);
        const uint32_t w = static_cast<uint16_t>(head - offset) & mask;
        const size_t first = std::min<size_t>(from_window, mask + 1 - w);
        std::memcpy(dst, window + w, first);
        std::memcpy(dst + first, window, from_window - first);
        dst += from_window;
        count -= from_window;
        if (count == 0) return;
    }
    const uint8_t* src = dst - offset;
    const size_t room = static_cast<size_t>(o.data + o.capacity - dst);
    if (offset >= 8 && room >= count + 7) {
        // Eight bytes at a time: each piece reads only bytes already written.
        for (size_t i = 0; i < count; i += 8) std::memcpy(dst + i, src + i, 8);
    } else if (offset == 1) {
        std::memset(dst, *src, count);
    } else {
        for (size_t i = 0; i < count; ++i) dst[i] = src[i];
    }
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Bits still readable: those of current_byte at and below bit_mask, then the
// unread input bytes.
inline uint32_t available_bits(const LzssDecoder* d) {
    const uint32_t in_byte = d->bit_mask ? static_cast<uint32_t>(std::bit_width(d->bit_mask)) : 0;
    return in_byte + 8u * static_cast<uint32_t>(d->input_size - d->input_index);
}

// Reads n bits (n <= 15), first bit most significant. Takes nothing and
// answers false when fewer than n bits are available.
bool get_bits(LzssDecoder* d, uint32_t n, uint32_t* value) {
    if (n > 15) return false;
    if (available_bits(d) < n) return false;
    const uint8_t* input = d->input();
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (d->bit_mask == 0) {
            d->current_byte = input[d->input_index++];
            if (d->input_index == d->input_size) d->input_index = d->input_size = 0;
            d->bit_mask = 0x80;
        }
        r = (r << 1) | ((d->current_byte & d->bit_mask) ? 1u : 0u);
        d->bit_mask = static_cast<uint8_t>(d->bit_mask >> 1);
    }
    *value = r;
    return true;
}

// One step of the state machine. False when the step leaves the state as it
// was (more input needed, or the output is full).
bool step(LzssDecoder* d, Output& o) {
    const uint32_t wb = d->window_bits;
    const uint32_t lb = d->lookahead_bits;
    uint32_t v = 0;
    switch (static_cast<LzssState>(d->state)) {
        case LzssState::ReadTag:
            if (!get_bits(d, 1, &v)) return false;
            if (v) {
                d->state = static_cast<uint8_t>(LzssState::ReadLiteral);
            } else if (wb > 8) {
                d->state = static_cast<uint8_t>(LzssState::ReadOffsetHigh);
            } else {
                d->backref_offset = 0;
                d->state = static_cast<uint8_t>(LzssState::ReadOffsetLow);
            }
            return true;
        case LzssState::ReadLiteral:
            if (o.produced == o.capacity) return false;
            if (!get_bits(d, 8, &v)) return false;
            o.data[o.produced++] = static_cast<uint8_t>(v);
            ++d->head_index;
            d->state = static_cast<uint8_t>(LzssState::ReadTag);
            return true;
        case LzssState::ReadOffsetHigh:
            if (!get_bits(d, wb - 8, &v)) return false;
            d->backref_offset = static_cast<uint16_t>(v << 8);
            d->state = static_cast<uint8_t>(LzssState::ReadOffsetLow);
            return true;
        case LzssState::ReadOffsetLow:
            if (!get_bits(d, std::min(wb, 8u), &v)) return false;
            d->backref_offset = static_cast<uint16_t>((d->backref_offset | v) + 1);
            d->backref_length = 0;
            d->state = static_cast<uint8_t>(lb > 8 ? LzssState::ReadLengthHigh : LzssState::ReadLengthLow);
            return true;
        case LzssState::ReadLengthHigh:
            if (!get_bits(d, lb - 8, &v)) return false;
            d->backref_length = static_cast<uint16_t>(v << 8);
            d->state = static_cast<uint8_t>(LzssState::ReadLengthLow);
            return true;
        case LzssState::ReadLengthLow:
            if (!get_bits(d, std::min(lb, 8u), &v)) return false;
            d->backref_length = static_cast<uint16_t>((d->backref_length | v) + 1);
            d->state = static_cast<uint8_t>(LzssState::CopyBackref);
            return true;
        case LzssState::CopyBackref: {
            if (o.produced == o.capacity) return false;
            const size_t k = std::min<size_t>(d->backref_length, o.capacity - o.produced);
            copy_match(o, o.produced, k, d->backref_offset, d->window(), (1u << wb) - 1, d->head_index);
            o.produced += k;
            d->head_index = static_cast<uint16_t>(d->head_index + k);
            d->backref_length = static_cast<uint16_t>(d->backref_length - k);
            if (d->backref_length != 0) return false;
            d->state = static_cast<uint8_t>(LzssState::ReadTag);
            return true;
        }
    }
    return false;
}

// The same code as step, for whole items at once while they lie complete in
// the input: the bits go through a 64-bit register instead of one call per
// bit. Runs from ReadTag and leaves the decoder in ReadTag, or in CopyBackref
// when the output filled up inside a back-reference. Afterwards
// current_byte, bit_mask and input_index describe the first unused bit
// exactly as the bitwise reader would have left them.
void decode_items(LzssDecoder* d, Output& o) {
    const uint32_t wb = d->window_bits;
    const uint32_t lb = d->lookahead_bits;
    const uint32_t ref_bits = 1 + wb + lb;  // at most 30
    const uint32_t mask = (1u << wb) - 1;
    const uint8_t* const window = d->window();
    const uint8_t* const start = d->input() + d->input_index;
    const uint8_t* const end = d->input() + d->input_size;
    const uint8_t* in = start;

    // The register holds count unread bits at its top; bits below them are
    // either zero or already the true next bits of the input.
    const uint32_t pending = d->bit_mask ? static_cast<uint32_t>(std::bit_width(d->bit_mask)) : 0;
    uint64_t bits =
        pending ? uint64_t{static_cast<uint8_t>(d->current_byte & ((d->bit_mask << 1) - 1))} << (64 - pending) : 0;
    uint32_t count = pending;

    uint8_t* const out = o.data;
    const size_t capacity = o.capacity;
    size_t pos = o.produced;
    uint16_t head = d->head_index;

    // Far from both ends, items go without per-item checks: after a refill
    // the register holds at least 56 bits, so the next per_refill items are
    // surely whole in it, and the output has room for that many of the
    // longest references plus the 16 bytes the copy below may write. The
    // window position follows the output position.
    const uint32_t per_refill = 56 / std::max(ref_bits, 9u);
    const size_t room = per_refill * (std::max<size_t>(size_t{1} << lb, 16) + 8);
    const size_t pos0 = pos;
    const uint16_t head0 = head;
    uint32_t last_offset = 0;
    while (end - in >= 8 && capacity - pos >= room) {
        bits |= load_be64(in) >> count;
        in += (63 - count) >> 3;
        count |= 56;
        for (uint32_t item = 0; item < per_refill; ++item) {
            if (bits >> 63) {
                out[pos++] = static_cast<uint8_t>(bits >> 55);
                bits <<= 9;
                count -= 9;
                continue;
            }
            const uint32_t offset = static_cast<uint32_t>((bits << 1) >> (64 - wb)) + 1;
            const uint32_t length = static_cast<uint32_t>((bits << (1 + wb)) >> (64 - lb)) + 1;
            bits <<= ref_bits;
            count -= ref_bits;
            last_offset = offset;
            if (offset <= pos && offset >= 8 && length <= 16) {
                // Always two 8-byte pieces, whatever the length: a fixed
                // copy instead of a loop whose trip count is unpredictable.
                // Each piece reads only bytes already written.
                uint8_t* dst = out + pos;
                const uint8_t* src = dst - offset;
                std::memcpy(dst, src, 8);
                std::memcpy(dst + 8, src + 8, 8);
            } else {
                copy_match(o, pos, length, offset, window, mask, static_cast<uint16_t>(head0 + (pos - pos0)));
            }
            pos += length;
        }
    }
    head = static_cast<uint16_t>(head0 + (pos - pos0));
    if (last_offset) {
        d->backref_offset = static_cast<uint16_t>(last_offset);
        d->backref_length = 0;
    }

    for (;;) {
        if (count < ref_bits) {
            if (end - in >= 8) {
                bits |= load_be64(in) >> count;
                in += (63 - count) >> 3;
                count |= 56;
            } else {
                while (count <= 56 && in < end) {
                    bits |= uint64_t{*in++} << (56 - count);
                    count += 8;
                }
            }
        }
        if (pos == capacity) break;
        if (bits >> 63) {
            if (count < 9) break;
            out[pos++] = static_cast<uint8_t>(bits >> 55);
            ++head;
            bits <<= 9;
            count -= 9;
            continue;
        }
        if (count < ref_bits) break;
        const uint32_t offset = static_cast<uint32_t>((bits << 1) >> (64 - wb)) + 1;
        const uint32_t length = static_cast<uint32_t>((bits << (1 + wb)) >> (64 - lb)) + 1;
        bits <<= ref_bits;
        count -= ref_bits;
        const size_t k = std::min<size_t>(length, capacity - pos);
        copy_match(o, pos, k, offset, window, mask, head);
        pos += k;
        head = static_cast<uint16_t>(head + k);
        d->backref_offset = static_cast<uint16_t>(offset);
        d->backref_length = static_cast<uint16_t>(length - k);
        if (k < length) {
            d->state = static_cast<uint8_t>(LzssState::CopyBackref);
            break;
        }
    }

    o.produced = pos;
    d->head_index = head;

    // Hand the unused bits back to the bitwise representation.
    const uint64_t consumed = pending + 8 * static_cast<uint64_t>(in - start) - count;
    if (consumed < pending) {
        d->bit_mask = static_cast<uint8_t>(1u << (pending - consumed - 1));
        return;
    }
    const uint64_t from_input = consumed - pending;
    const size_t whole = static_cast<size_t>(from_input / 8);
    const uint32_t rest = static_cast<uint32_t>(from_input % 8);
    size_t index = d->input_index + whole;
    if (rest == 0) {
        d->bit_mask = 0;
        if (whole > 0) d->current_byte = start[whole - 1];
    } else {
        d->current_byte = start[whole];
        d->bit_mask = static_cast<uint8_t>(0x80u >> rest);
        ++index;
    }
    if (index == d->input_size) {
        d->input_index = 0;
        d->input_size = 0;
    } else {
        d->input_index = static_cast<uint16_t>(index);
    }
}

// Stores the last bytes of this poll's output into the window.
void update_window(LzssDecoder* d, const Output& o) {
    if (o.produced == 0) return;
    const size_t size = size_t{1} << d->window_bits;
    const size_t m = std::min(o.produced, size);
    const uint8_t* src = o.data + o.produced - m;
    const size_t at = static_cast<uint16_t>(d->head_index - m) & (size - 1);
    const size_t first = std::min(m, size - at);
    std::memcpy(d->window() + at, src, first);
    if (m > first) std::memcpy(d->window(), src + first, m - first);
}

// Enough unread input that the register loop is worth entering.
constexpr uint16_t kItemLoopMinInput = 16;

}  // namespace

Cause lzss_poll(LzssDecoder* d, uint8_t* output, size_t capacity, size_t* produced) {
    if (!d || !produced || (!output && capacity > 0)) return Cause::Invalid;
    *produced = 0;
    if (d->state > static_cast<uint8_t>(LzssState::CopyBackref)) return Cause::Invalid;
    Output o{output, capacity, 0};
    for (;;) {
        if (d->state == static_cast<uint8_t>(LzssState::ReadTag) && o.produced < o.capacity &&
            d->input_size - d->input_index >= kItemLoopMinInput)
            decode_items(d, o);
        if (!step(d, o)) break;
    }
    update_window(d, o);
    *produced = o.produced;
    return Cause::Ok;
}

}  // namespace busrover
