// Bus messages and the record view the decoders read.
//
// A decoder turns one record of a recognised bus channel group into a
// BusMessage written into storage the caller provides (the cursor's output
// message). Whoever keeps a message copies it out (a PackedMessage,
// busrover/table/message_rows.h) before the next record overwrites it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "busrover/bus/message_kind.h"
#include "core/mdf/channel_description.h"
#include "core/stream/byte_order.h"

namespace busrover {

inline constexpr std::size_t kCanDataCapacity = 64;
inline constexpr std::size_t kLinDataCapacity = 8;

struct CanFrameTail {
    uint8_t ide, dir, edl, esi, brs, remote, bus_channel, dlc;
    uint8_t data[kCanDataCapacity];
};

// An error frame carries what the logger saw of the frame the error hit, as
// far as its group holds it: the fields of CanFrameTail, in the same order,
// then the error's own.
struct CanErrorTail {
    uint8_t ide, dir, edl, esi, brs, remote, bus_channel, dlc;
    uint8_t data[kCanDataCapacity];
    uint32_t error_type;  // 0 to 5
    uint8_t ide_stored;   // 1 when the group holds an IDE channel valid in this record
};

struct LinFrameTail {
    uint8_t dir, bus_channel, received_data_byte_count;
    uint8_t data[kLinDataCapacity];
};

// A tagged record: the common part, then the tail chosen by kind.
struct BusMessage {
    double timestamp;  // seconds relative to the measurement start
    uint32_t identifier;
    const uint8_t* data;   // points into this message's own tail, or null
    uint64_t data_length;  // the data-length channel's value, unchecked
    uint32_t kind;         // MessageKind 1 to 4 when decoded, 0 otherwise
    union {
        CanFrameTail can;    // kinds 1 and 2: the largest variant
        CanErrorTail error;  // kind 3
        LinFrameTail lin;    // kind 4
    };
};

// How a decoder reads one channel of its channel group, worked out once for
// the group so that a record costs a load, a shift and a mask per field
// instead of a walk through the channel's description. Whatever the step
// cannot say in those terms (conversions, Motorola order, signed and float32
// values, virtual channels, fields past the record) it leaves to the generic
// reading of the description, so a planned record decodes exactly as an
// unplanned one.
struct FrameStep {
    enum class Load : uint8_t {
        Generic,  // channel_value of the description
        Bits,     // an unsigned field of at most 32 bits: (8 bytes at offset >> shift) & mask
        Float64,  // an Intel-order f64 at offset
    };
    // The bytes a decoder takes for the channel, as take_bytes does.
    enum class Bytes : uint8_t {
        None,    // none: a numeric field of the record
        Record,  // size bytes at offset of the record (claimed says how many the field has)
        Entry,   // the next variable-length entry
        Skip,    // the next variable-length entry, taken only to keep the later ones aligned
    };
    const ChannelDescription* description = nullptr;
    uint64_t mask = 0;
    uint64_t claimed = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t invalid_byte = 0;  // where the invalidation bit is, when invalid_mask is set
    uint8_t invalid_mask = 0;   // 0: a mark on this channel does not make the frame invalid
    uint8_t shift = 0;
    Load load = Load::Generic;
    Bytes bytes = Bytes::None;
    SignalRole role = SignalRole::None;
};

// A CAN data frame group as loggers write it: every field an unsigned bit
// field (the time also an f64) of its own, no invalidation bit that
// matters, the data bytes in the record or in the one variable-length
// entry. Such a record is decoded with no walk at all.
struct FixedCanFrame {
    struct Field {
        uint64_t mask = 0;  // 0 for a field the group does not have: it reads 0
        uint32_t offset = 0;
        uint8_t shift = 0;
    };
    Field time, id, ide, dir, edl, esi, brs, bus_channel, dlc, data_length;
    bool time_f64 = false;
    FrameStep::Bytes data = FrameStep::Bytes::None;  // None, Record or Entry
    uint32_t data_offset = 0;
    uint32_t data_size = 0;
};

// A field of a fixed plan as its record holds it.
inline uint64_t fixed_can_bits(const uint8_t* record, const FixedCanFrame::Field& field) {
    return (load_le64(record + field.offset) >> field.shift) & field.mask;
}

// A field that becomes a byte of the message (bus channel, DLC, data
// length): an integer beyond int32 counts as 0, as for any value.
inline uint8_t fixed_can_low8(const uint8_t* record, const FixedCanFrame::Field& field) {
    const uint64_t v = fixed_can_bits(record, field);
    return static_cast<uint8_t>(v > INT32_MAX ? 0 : v);
}

// The time stamp of a record of a fixed plan: an f64 as it lies, or an
// unsigned field.
inline double fixed_can_time(const uint8_t* record, const FixedCanFrame& f) {
    if (!f.time_f64) return static_cast<double>(fixed_can_bits(record, f.time));
    const uint64_t word = load_le64(record + f.time.offset);
    double time;
    std::memcpy(&time, &word, sizeof time);
    return time;
}

// The steps of one channel group's records, in the order of its
// descriptions; they hold for records of record_length bytes read from a
// buffer with readable bytes or more.
struct FramePlan {
    std::vector<FrameStep> steps;
    bool fixed = false;  // CAN data frames: fixed_can says it all
    FixedCanFrame fixed_can;
    const std::vector<ChannelDescription>* descriptions = nullptr;
    MessageKind kind = MessageKind::None;  // whose decoder follows it
    uint64_t record_length = 0;
    uint64_t readable = 0;
};

// What a decoder receives: the payload of one record (without its record id),
// the variable-length entries collected for it (u32 little-endian length, then
// the bytes, one entry per description with variable-length data, in order),
// and the descriptions of its channel group.
struct RecordView {
    const uint8_t* record = nullptr;
    uint64_t record_length = 0;
    const uint8_t* variable = nullptr;
    uint64_t variable_length = 0;
    const std::vector<ChannelDescription>* descriptions = nullptr;
    // The record's index in its channel group, counted from 0: the raw
    // value of virtual channels.
    uint64_t record_index = 0;
    // Bytes from record on that may be read, at least record_length when
    // set: a buffer with slack past the record lets channel_value take a
    // field with one 8-byte load whatever its place. 0 gives no fast loads.
    uint64_t readable = 0;
    // The plan of the record's channel group, if one was made: a decoder
    // follows it when it fits the record, else it reads the descriptions.
    const FramePlan* plan = nullptr;
};

// What sorting a CAN data frame by its message takes, read from a record
// without decoding the rest of it: the fields as decode_can_data_frame
// gives them, and where its data bytes lie.
struct CanFrameHead {
    double timestamp;
    uint32_t identifier;
    uint8_t bus_channel;
    uint8_t data_length;  // the message's data_length
    bool ide;
    // The data bytes in the record: the decoded message holds these
    // data_size bytes (at most 64), then zeros.
    const uint8_t* data;
    uint32_t data_size;
};

// The fixed plan a CAN data frame record is decoded by (the group's plan
// fits the record) when its data bytes are in the record, or there are
// none: every such record decodes, and fixed_can_head reads it. Null for
// any other record, which must go through its decoder.
const FixedCanFrame* fixed_can_frame(const RecordView* view);

inline CanFrameHead fixed_can_head(const uint8_t* record, const FixedCanFrame& f) {
    CanFrameHead head;
    head.timestamp = fixed_can_time(record, f);
    head.identifier = static_cast<uint32_t>(fixed_can_bits(record, f.id));
    head.bus_channel = fixed_can_low8(record, f.bus_channel);
    head.data_length = fixed_can_low8(record, f.data_length);
    head.ide = fixed_can_bits(record, f.ide) != 0;
    const bool in_record = f.data == FrameStep::Bytes::Record;
    head.data = in_record ? record + f.data_offset : nullptr;
    head.data_size = in_record ? f.data_size : 0;
    return head;
}

// Writes the message and returns the MessageKind produced (1 to 4) or 9 (Invalid).
using FrameDecoder = uint32_t (*)(const RecordView* view, BusMessage* message);

// Classifies a bus channel group by its channel names: the text before the
// first "." of every name that has one must be one and the same group name.
// That name picks the decoder and kind (the LIN error groups get the default
// decoder with their kinds 5 to 8; an unknown name the default decoder with
// kind 0, still a success). Fails when there is not exactly one group name;
// decoder and kind are then set to the default decoder and kind 0.
// Either output may be null.
bool bus_classify(const std::vector<ChannelDescription>& descriptions, FrameDecoder* decoder, MessageKind* kind);

// Works out how the decoder of kind (CanDataFrame, CanRemoteFrame,
// CanErrorFrame or LinFrame) reads records of record_length bytes of the
// channel group with these descriptions. False for another kind, a record
// too long to plan, or exhausted memory: the records are then read the
// generic way. The plan refers to the descriptions, which must outlive it.
bool frame_plan_build(const std::vector<ChannelDescription>& descriptions, MessageKind kind, uint64_t record_length,
                      FramePlan* out);

// The non-decoding decoder: sets the kind field to 0 and returns 9.
uint32_t default_frame_decoder(const RecordView* view, BusMessage* message);

uint32_t decode_can_data_frame(const RecordView* view, BusMessage* message);
uint32_t decode_can_remote_frame(const RecordView* view, BusMessage* message);
uint32_t decode_can_error_frame(const RecordView* view, BusMessage* message);
uint32_t decode_lin_frame(const RecordView* view, BusMessage* message);

// The n bits at bit position p of a byte view, Intel order (little_endian 1)
// or Motorola order (0). 0 when the field runs past the view or n is 0.
uint64_t extract_bits(const uint8_t* bytes, uint64_t length, uint64_t bit_position, uint64_t bit_count,
                      bool little_endian);

// channel_value without the fast load.
double channel_value_generic(const RecordView* view, const ChannelDescription* description);

// The numeric, converted value of a channel in the current record.
inline double channel_value(const RecordView* view, const ChannelDescription* d) {
    using FastLoad = ChannelDescription::FastLoad;
    if (d->fast_load != FastLoad::None && d->load_end <= view->record_length &&
        uint64_t{d->load_offset} + 8 <= view->readable) {
        uint64_t word;
        std::memcpy(&word, view->record + d->load_offset, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        if (d->fast_load == FastLoad::Float64) {
            double value;
            std::memcpy(&value, &word, sizeof value);
            return value;
        }
        return static_cast<double>((word >> d->load_shift) & d->load_mask);
    }
    return channel_value_generic(view, d);
}

}  // namespace busrover
