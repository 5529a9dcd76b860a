// Bus event decoding: classifying bus channel groups by their channel names
// and turning one record of such a group into a BusMessage.
//
// The decoders run once per record, so they walk the descriptions with a
// switch on the role, evaluate a channel only when its role needs the value,
// take variable-length entries by bumping a pointer, and never allocate.
//
// Every byte range is clipped to the buffer it lies in: a byte-array field
// that runs past the end of its record yields the bytes that exist, and a
// variable-length entry whose length runs past the collected bytes yields
// the bytes that exist. The length checks (more than 64 data bytes fails a
// CAN frame) look at the length the record claims, not at what was clipped.
//
// Values become integer fields through truncation toward zero. A value that
// does not fit the integer it is truncated to (NaN, infinities, out of range)
// counts as 0 there, so a broken conversion cannot reach undefined behaviour.
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/bus/bus_message.h"

namespace busrover {

namespace {

constexpr uint32_t kInvalid = static_cast<uint32_t>(MessageKind::Invalid);

// ---- value to field -----------------------------------------------------------

// Truncation toward zero; 0 for NaN and anything outside int32.
inline int32_t truncate_i32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
    return static_cast<int32_t>(v);
}

// Truncation toward zero; 0 for NaN and anything outside int64.
inline int64_t truncate_i64(double v) {
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(v);
}

// Bus channel, DLC, received byte count, data length: low 8 bits of the int32.
inline uint8_t low8(double v) { return static_cast<uint8_t>(truncate_i32(v) & 0xFF); }

// CAN flags are 0 only when the value truncates to 0; NaN and infinities give 1.
inline uint8_t can_flag(double v) { return (v > -1.0 && v < 1.0) ? 0 : 1; }

// LIN Dir is 0 only for exactly 0 (either sign); 0.5 and NaN give 1.
inline uint8_t lin_dir(double v) { return v == 0.0 ? 0 : 1; }

// The identifier channels each contribute the low 32 bits of their int64.
inline uint32_t identifier_bits(double v) { return static_cast<uint32_t>(static_cast<uint64_t>(truncate_i64(v))); }

inline uint32_t error_type(double v) {
    const uint32_t t = static_cast<uint32_t>(truncate_i32(v) & 0xFF);
    return (t >= 1 && t <= 5) ? t : 0;
}

// The record marks the channel's value invalid (its invalidation bit is set).
inline bool marked_invalid(const RecordView* view, const ChannelDescription& d) {
    const uint64_t bit = d.invalidation_bit;
    return bit != kNoInvalidationBit && bit / 8 < view->record_length && ((view->record[bit / 8] >> (bit % 8)) & 1);
}

// A frame whose time, identifier or data the logger marked invalid is no
// message: readers of other tools leave it out too. (The first test is the
// one that fails for nearly every channel of nearly every file.)
inline bool essential_invalid(const RecordView* view, const ChannelDescription& d) {
    if (d.invalidation_bit == kNoInvalidationBit) return false;
    switch (d.role) {
        case SignalRole::Timestamp:
        case SignalRole::CanId:
        case SignalRole::CanDataBytes:
        case SignalRole::LinId:
        case SignalRole::LinDataBytes: return marked_invalid(view, d);
        default: return false;
    }
}

// ---- byte values ----------------------------------------------------------------

struct ByteValue {
    const uint8_t* bytes;  // the bytes that exist
    uint64_t size;         // how many of them exist
    uint64_t claimed;      // the length the record says the value has
};

// The variable-length entries of a record, taken in order: a u32 length
// (little-endian), then that many bytes. A truncated entry yields the bytes
// present; past the end every entry is empty.
struct EntryWalk {
    const uint8_t* cursor;
    const uint8_t* end;

    explicit EntryWalk(const RecordView* view)
        : cursor(view->variable), end(view->variable ? view->variable + view->variable_length : nullptr) {}

    ByteValue next() {
        const auto left = static_cast<uint64_t>(end - cursor);
        if (left < 4) {
            cursor = end;
            return {nullptr, 0, 0};
        }
        const uint32_t length = static_cast<uint32_t>(cursor[0]) | static_cast<uint32_t>(cursor[1]) << 8 |
                                static_cast<uint32_t>(cursor[2]) << 16 | static_cast<uint32_t>(cursor[3]) << 24;
        cursor += 4;
        const uint64_t present = left - 4 < length ? left - 4 : length;
        const ByteValue value{cursor, present, length};
        cursor += present;
        return value;
    }
};

// The bit count / 8 bytes at byte bit position / 8 of the record, clipped to it.
inline ByteValue record_bytes(const RecordView* view, const ChannelDescription& d) {
    const uint64_t first = d.bit_position / 8;
    const uint64_t claimed = d.bit_count / 8;
    if (first >= view->record_length) return {nullptr, 0, claimed};
    const uint64_t left = view->record_length - first;
    return {view->record + first, claimed < left ? claimed : left, claimed};
}

// Every description with variable-length data owns the next entry, whatever
// its kind or role, so each one is taken to keep the later ones aligned.
// Byte-array descriptions, and whatever carries the data-bytes role, read
// their bytes; the record's own fields are read from the record.
inline bool take_bytes(const RecordView* view, const ChannelDescription& d, EntryWalk& entries, SignalRole data_role,
                       ByteValue* out) {
    if (d.variable_length_data) {
        *out = entries.next();
        return d.value_kind == ValueKind::ByteArray || d.role == data_role;
    }
    if (d.value_kind == ValueKind::ByteArray || d.role == data_role) {
        *out = record_bytes(view, d);
        return true;
    }
    return false;
}

inline void copy_bytes(uint8_t* target, std::size_t capacity, const ByteValue& value) {
    const std::size_t n = value.size < capacity ? static_cast<std::size_t>(value.size) : capacity;
    if (n) std::memcpy(target, value.bytes, n);
}

constexpr std::size_t kCanEnd = offsetof(BusMessage, can) + sizeof(CanFrameTail);
constexpr std::size_t kErrorEnd = offsetof(BusMessage, error) + sizeof(CanErrorTail);
constexpr std::size_t kLinEnd = offsetof(BusMessage, lin) + sizeof(LinFrameTail);

// Zero the common part and the tail that ends at byte End, sixteen bytes
// to a store: one memset of the whole becomes a string instruction whose
// start-up costs more than zeroing a message, once per record.
template <std::size_t End>
inline void zero_through(BusMessage* message) {
    auto* bytes = reinterpret_cast<unsigned char*>(message);
    [bytes]<std::size_t... I>(std::index_sequence<I...>) { (std::memset(bytes + I * 16, 0, 16), ...); }
    (std::make_index_sequence<End / 16>{});
    if constexpr (End % 16 != 0) std::memset(bytes + End - End % 16, 0, End % 16);
}

inline uint32_t fail(BusMessage* message) {
    message->data_length = 0;
    message->data = nullptr;
    message->kind = 0;
    return kInvalid;
}

using Descriptions = std::vector<ChannelDescription>;
const Descriptions kNoDescriptions;

inline const Descriptions& descriptions_of(const RecordView* view) {
    return view->descriptions ? *view->descriptions : kNoDescriptions;
}

}  // namespace

// ---- classification ---------------------------------------------------------------

bool bus_classify(const std::vector<ChannelDescription>& descriptions, FrameDecoder* decoder, MessageKind* kind) {
    FrameDecoder chosen = default_frame_decoder;
    MessageKind chosen_kind = MessageKind::None;
    std::string_view group;
    bool have_group = false;
    bool single = true;
    for (const ChannelDescription& d : descriptions) {
        const std::string_view name(d.name);
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) continue;
        const std::string_view prefix = name.substr(0, dot);
        if (!have_group) {
            group = prefix;
            have_group = true;
        } else if (prefix != group) {
            single = false;
            break;
        }
    }
    const bool ok = have_group && single;
    if (ok) {
        struct Row {
            std::string_view name;
            MessageKind kind;
            FrameDecoder decoder;
        };
        static constexpr Row kRows[] = {
            {"CAN_DataFrame", MessageKind::CanDataFrame, decode_can_data_frame},
            {"CAN_RemoteFrame", MessageKind::CanRemoteFrame, decode_can_remote_frame},
            {"CAN_ErrorFrame", MessageKind::CanErrorFrame, decode_can_error_frame},
            {"LIN_Frame", MessageKind::LinFrame, decode_lin_frame},
            {"LIN_ChecksumError", MessageKind::LinChecksumError, default_frame_decoder},
            {"LIN_ReceiveError", MessageKind::LinReceiveError, default_frame_decoder},
            {"LIN_SyncError", MessageKind::LinSyncError, default_frame_decoder},
            {"LIN_TransmissionError", MessageKind::LinTransmissionError, default_frame_decoder},
        };
        for (const Row& row : kRows) {
            if (row.name == group) {
                chosen = row.decoder;
                chosen_kind = row.kind;
                break;
            }
        }
    }
    if (decoder) *decoder = chosen;
    if (kind) *kind = chosen_kind;
    return ok;
}

// ---- decoders ---------------------------------------------------------------------

uint32_t default_frame_decoder(const RecordView*, BusMessage* message) {
    if (message) message->kind = 0;
    return kInvalid;
}

uint32_t decode_can_data_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    zero_through<kCanEnd>(message);
    CanFrameTail& can = message->can;
    EntryWalk entries(view);
    for (const ChannelDescription& d : descriptions_of(view)) {
        ByteValue bytes{nullptr, 0, 0};
        const bool is_bytes = take_bytes(view, d, entries, SignalRole::CanDataBytes, &bytes);
        if ((is_bytes && bytes.claimed > kCanDataCapacity) || essential_invalid(view, d)) return fail(message);
        switch (d.role) {
            case SignalRole::CanBrs: can.brs = can_flag(channel_value(view, &d)); break;
            case SignalRole::BusChannel: can.bus_channel = low8(channel_value(view, &d)); break;
            case SignalRole::CanDataBytes: copy_bytes(can.data, kCanDataCapacity, bytes); break;
            case SignalRole::CanDataLength: message->data_length = low8(channel_value(view, &d)); break;
            case SignalRole::CanDir: can.dir = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanDlc: can.dlc = low8(channel_value(view, &d)); break;
            case SignalRole::CanEdl: can.edl = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanEsi: can.esi = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanId: message->identifier |= identifier_bits(channel_value(view, &d)); break;
            case SignalRole::CanIde: can.ide = can_flag(channel_value(view, &d)); break;
            case SignalRole::Timestamp: message->timestamp = channel_value(view, &d); break;
            default: break;  // a channel the message has no place for
        }
    }
    message->kind = static_cast<uint32_t>(MessageKind::CanDataFrame);
    message->data = can.data;
    return message->kind;
}

uint32_t decode_can_remote_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    zero_through<kCanEnd>(message);
    CanFrameTail& can = message->can;
    can.remote = 1;
    for (const ChannelDescription& d : descriptions_of(view)) {
        if (essential_invalid(view, d)) return fail(message);
        switch (d.role) {
            case SignalRole::BusChannel: can.bus_channel = low8(channel_value(view, &d)); break;
            case SignalRole::CanDataLength: message->data_length = low8(channel_value(view, &d)); break;
            case SignalRole::CanDir: can.dir = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanDlc: can.dlc = low8(channel_value(view, &d)); break;
            case SignalRole::CanId: message->identifier |= identifier_bits(channel_value(view, &d)); break;
            case SignalRole::CanIde: can.ide = can_flag(channel_value(view, &d)); break;
            case SignalRole::Timestamp: message->timestamp = channel_value(view, &d); break;
            default: break;  // a channel the message has no place for
        }
    }
    // A remote frame carries no payload: its data length names zero bytes.
    message->kind = static_cast<uint32_t>(MessageKind::CanRemoteFrame);
    message->data = can.data;
    return message->kind;
}

uint32_t decode_can_error_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    zero_through<kErrorEnd>(message);
    CanErrorTail& error = message->error;
    EntryWalk entries(view);
    for (const ChannelDescription& d : descriptions_of(view)) {
        ByteValue bytes{nullptr, 0, 0};
        take_bytes(view, d, entries, SignalRole::CanDataBytes, &bytes);
        if (essential_invalid(view, d)) return fail(message);
        switch (d.role) {
            case SignalRole::BusChannel: error.bus_channel = low8(channel_value(view, &d)); break;
            case SignalRole::CanErrorType: error.error_type = error_type(channel_value(view, &d)); break;
            case SignalRole::Timestamp: message->timestamp = channel_value(view, &d); break;
            case SignalRole::CanId: message->identifier |= identifier_bits(channel_value(view, &d)); break;
            case SignalRole::CanBrs: error.brs = can_flag(channel_value(view, &d)); break;
            // A frame cut short by its error may hold more bytes than its
            // length says or fewer: the bytes there are are kept, up to a
            // CAN FD frame's 64.
            case SignalRole::CanDataBytes:
                copy_bytes(error.data, kCanDataCapacity, bytes);
                message->data = error.data;
                break;
            case SignalRole::CanDataLength: message->data_length = low8(channel_value(view, &d)); break;
            case SignalRole::CanDir: error.dir = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanDlc: error.dlc = low8(channel_value(view, &d)); break;
            case SignalRole::CanEdl: error.edl = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanEsi: error.esi = can_flag(channel_value(view, &d)); break;
            case SignalRole::CanIde:
                error.ide = can_flag(channel_value(view, &d));
                error.ide_stored = 1;
                break;
            default: break;  // a channel the message has no place for
        }
    }
    message->kind = static_cast<uint32_t>(MessageKind::CanErrorFrame);
    return message->kind;
}

uint32_t decode_lin_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    zero_through<kLinEnd>(message);
    LinFrameTail& lin = message->lin;
    EntryWalk entries(view);
    for (const ChannelDescription& d : descriptions_of(view)) {
        ByteValue bytes{nullptr, 0, 0};
        take_bytes(view, d, entries, SignalRole::LinDataBytes, &bytes);
        if (essential_invalid(view, d)) return fail(message);
        switch (d.role) {
            case SignalRole::LinBusChannel: lin.bus_channel = low8(channel_value(view, &d)); break;
            // A LIN frame has at most eight data bytes; longer values give their first eight.
            case SignalRole::LinDataBytes: copy_bytes(lin.data, kLinDataCapacity, bytes); break;
            case SignalRole::LinDataLength: message->data_length = low8(channel_value(view, &d)); break;
            case SignalRole::LinDir: lin.dir = lin_dir(channel_value(view, &d)); break;
            case SignalRole::LinId: message->identifier |= identifier_bits(channel_value(view, &d)); break;
            case SignalRole::LinReceivedDataByteCount:
                lin.received_data_byte_count = low8(channel_value(view, &d));
                break;
            case SignalRole::Timestamp: message->timestamp = channel_value(view, &d); break;
            default: break;  // a channel the message has no place for
        }
    }
    message->kind = static_cast<uint32_t>(MessageKind::LinFrame);
    message->data = lin.data;
    return message->kind;
}

}  // namespace busrover
