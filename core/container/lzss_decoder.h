// Incremental LZSS decoder.
//
// The bit code, most significant bit of each byte first: every item starts
// with a tag bit. Tag 1: the next 8 bits are a literal byte. Tag 0: the next
// window_bits bits hold distance - 1 and the next lookahead_bits bits hold
// length - 1; the item repeats length bytes starting distance bytes before the
// next output byte (a length above the distance repeats the pattern). The
// history window starts zero-filled, so a reference to before the first
// output byte yields zeros. Bits left over in the last input byte are
// ignored, and a payload that stops inside an item ends at the last whole
// item.
//
// The decoder is a push/pull state machine: lzss_sink hands it input,
// lzss_poll drains output into the caller's buffer, and either side may stop
// at any bit. Its record, input buffer and window are one allocation; nothing
// else is allocated while decoding. Counters are 16-bit and wrap, as the
// window indexing expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "busrover/log/status.h"

namespace busrover {

enum class LzssState : uint8_t {
    ReadTag = 0,         // 1 bit
    ReadLiteral = 1,     // 8 bits
    ReadOffsetHigh = 2,  // window_bits - 8 bits (only for windows above 8 bits)
    ReadOffsetLow = 3,   // min(window_bits, 8) bits
    ReadLengthHigh = 4,  // lookahead_bits - 8 bits (only for lookaheads above 8 bits)
    ReadLengthLow = 5,   // min(lookahead_bits, 8) bits
    CopyBackref = 6,     // no bits: copies the pending back-reference
};

struct LzssDecoder {
    uint16_t input_size;      // bytes held in the input buffer
    uint16_t input_index;     // next unread byte of the input buffer
    uint16_t backref_length;  // bytes of the current back-reference still to copy
    uint16_t backref_offset;  // distance of the current back-reference
    uint16_t head_index;      // bytes written to the window, wrapping
    uint8_t state;            // an LzssState value
    uint8_t current_byte;
    uint8_t bit_mask;  // the bit of current_byte to read next; 0 when none is left
    uint8_t window_bits;
    uint8_t lookahead_bits;
    uint16_t input_capacity;

    // The input buffer (input_capacity bytes) and the window (2^window_bits
    // bytes) follow the record in its allocation.
    uint8_t* input() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint8_t* window() { return input() + input_capacity; }
};

// A reset decoder (buffers zero-filled, counters 0, state ReadTag), or nothing
// when window_bits is outside 4..15, input_capacity is 0, lookahead_bits is
// below 3 or not below window_bits, or the allocation fails.
LzssDecoder* lzss_decoder_create(uint16_t input_capacity, uint8_t window_bits, uint8_t lookahead_bits);
void lzss_decoder_destroy(LzssDecoder* decoder);

struct LzssDecoderDeleter {
    void operator()(LzssDecoder* decoder) const noexcept { lzss_decoder_destroy(decoder); }
};
using LzssDecoderPtr = std::unique_ptr<LzssDecoder, LzssDecoderDeleter>;

// Results: Cause::Ok, or Cause::Invalid for an absent argument or a decoder
// record in a state it cannot reach (overwritten memory). Whether a call
// filled the output or used up the input is told by the counts, as a
// stream's read tells it.

// Copies as much of data as the input buffer has room for and reports it in
// accepted: 0 when the buffer was already full (or count was 0).
Cause lzss_sink(LzssDecoder* decoder, const uint8_t* data, size_t count, size_t* accepted);

// Decodes into output until it needs more input or the output is full;
// produced tells how many bytes were written: capacity when the output is
// full, fewer when more input is needed. The decoder asks for input only
// once its input buffer is empty. Bytes of output past produced may have
// been overwritten.
Cause lzss_poll(LzssDecoder* decoder, uint8_t* output, size_t capacity, size_t* produced);

// Whether the decoder is done with what it was given: its input buffer is
// empty and no back-reference is pending (bits left in the current byte
// cannot form an item on their own). False for an absent decoder.
bool lzss_done(const LzssDecoder* decoder);

}  // namespace busrover
