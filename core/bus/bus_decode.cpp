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
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "core/bus/bus_message.h"
#include "core/stream/byte_order.h"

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
// message: readers of other tools leave it out too.
inline bool invalidity_matters(SignalRole role) {
    switch (role) {
        case SignalRole::Timestamp:
        case SignalRole::CanId:
        case SignalRole::CanDataBytes:
        case SignalRole::LinId:
        case SignalRole::LinDataBytes: return true;
        default: return false;
    }
}

// (The first test is the one that fails for nearly every channel of nearly
// every file.)
inline bool essential_invalid(const RecordView* view, const ChannelDescription& d) {
    return d.invalidation_bit != kNoInvalidationBit && invalidity_matters(d.role) && marked_invalid(view, d);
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

namespace {

// The two ways a decoder reads a channel. Each decoder is written once,
// over a Field: the generic reading of a description, or a step of the
// group's plan, which gives the same values from what it worked out before.
struct DescriptionField {
    const RecordView* view;
    const ChannelDescription& d;

    SignalRole role() const { return d.role; }
    bool invalid() const { return essential_invalid(view, d); }
    bool take_bytes(EntryWalk& entries, SignalRole data_role, ByteValue* out) const {
        return busrover::take_bytes(view, d, entries, data_role, out);
    }
    double value() const { return channel_value(view, &d); }
    uint8_t low8() const { return busrover::low8(value()); }
    uint8_t can_flag() const { return busrover::can_flag(value()); }
    uint8_t lin_dir() const { return busrover::lin_dir(value()); }
    uint32_t identifier_bits() const { return busrover::identifier_bits(value()); }
    uint32_t error_type() const { return busrover::error_type(value()); }
};

struct StepField {
    const RecordView* view;
    const FrameStep& s;

    SignalRole role() const { return s.role; }
    bool invalid() const { return s.invalid_mask && (view->record[s.invalid_byte] & s.invalid_mask); }
    bool take_bytes(EntryWalk& entries, SignalRole, ByteValue* out) const {
        switch (s.bytes) {
            case FrameStep::Bytes::None: return false;
            case FrameStep::Bytes::Record: *out = {view->record + s.offset, s.size, s.claimed}; return true;
            case FrameStep::Bytes::Entry: *out = entries.next(); return true;
            case FrameStep::Bytes::Skip: *out = entries.next(); return false;
        }
        return false;
    }
    // The field of a Bits step: below 2^32, so that the conversions below
    // are exact in integers.
    uint64_t bits() const { return (load_le64(view->record + s.offset) >> s.shift) & s.mask; }
    double value() const {
        switch (s.load) {
            case FrameStep::Load::Bits: return static_cast<double>(bits());
            case FrameStep::Load::Float64: {
                const uint64_t word = load_le64(view->record + s.offset);
                double v;
                std::memcpy(&v, &word, sizeof v);
                return v;
            }
            case FrameStep::Load::Generic: break;
        }
        return channel_value(view, s.description);
    }
    // As busrover::low8 of the value: an integer beyond int32 counts as 0.
    uint8_t low8() const {
        if (s.load != FrameStep::Load::Bits) return busrover::low8(value());
        const uint64_t v = bits();
        return v > INT32_MAX ? 0 : static_cast<uint8_t>(v);
    }
    uint8_t can_flag() const { return s.load == FrameStep::Load::Bits ? bits() != 0 : busrover::can_flag(value()); }
    uint8_t lin_dir() const { return s.load == FrameStep::Load::Bits ? bits() != 0 : busrover::lin_dir(value()); }
    uint32_t identifier_bits() const {
        return s.load == FrameStep::Load::Bits ? static_cast<uint32_t>(bits()) : busrover::identifier_bits(value());
    }
    uint32_t error_type() const {
        if (s.load != FrameStep::Load::Bits) return busrover::error_type(value());
        const uint32_t t = low8();
        return (t >= 1 && t <= 5) ? t : 0;
    }
};

// Whether the group's plan fits the record.
inline const FramePlan* plan_for(const RecordView* view, MessageKind kind) {
    const FramePlan* plan = view->plan;
    if (plan && plan->kind == kind && plan->descriptions == view->descriptions &&
        plan->record_length == view->record_length && view->readable >= plan->readable)
        return plan;
    return nullptr;
}

// Calls walk(field) for each channel of the record, through the group's plan
// when it fits the record, else through the descriptions; stops at the
// first false.
template <class Walk>
inline void for_each_field(const RecordView* view, MessageKind kind, Walk&& walk) {
    if (const FramePlan* plan = plan_for(view, kind)) {
        for (const FrameStep& s : plan->steps)
            if (!walk(StepField{view, s})) return;
        return;
    }
    for (const ChannelDescription& d : descriptions_of(view))
        if (!walk(DescriptionField{view, d})) return;
}

// A CAN data frame of a fixed plan: what the walk would give, field by field.
inline uint32_t decode_fixed_can(const RecordView* view, const FixedCanFrame& f, BusMessage* message) {
    const uint8_t* record = view->record;
    const auto bits = [record](const FixedCanFrame::Field& x) { return fixed_can_bits(record, x); };
    const auto low8_of = [record](const FixedCanFrame::Field& x) { return fixed_can_low8(record, x); };
    zero_through<kCanEnd>(message);
    ByteValue bytes{nullptr, 0, 0};
    if (f.data == FrameStep::Bytes::Record) {
        bytes = {record + f.data_offset, f.data_size, 0};
    } else if (f.data == FrameStep::Bytes::Entry) {
        bytes = EntryWalk(view).next();
        if (bytes.claimed > kCanDataCapacity) return fail(message);
    }
    message->timestamp = fixed_can_time(record, f);
    message->identifier = static_cast<uint32_t>(bits(f.id));
    message->data_length = low8_of(f.data_length);
    CanFrameTail& can = message->can;
    can.ide = bits(f.ide) != 0;
    can.dir = bits(f.dir) != 0;
    can.edl = bits(f.edl) != 0;
    can.esi = bits(f.esi) != 0;
    can.brs = bits(f.brs) != 0;
    can.bus_channel = low8_of(f.bus_channel);
    can.dlc = low8_of(f.dlc);
    copy_bytes(can.data, kCanDataCapacity, bytes);
    message->kind = static_cast<uint32_t>(MessageKind::CanDataFrame);
    message->data = can.data;
    return message->kind;
}

// Sets plan->fixed when every step of a CAN data frame plan fits a
// FixedCanFrame.
void fix_can_plan(FramePlan* plan) {
    using Load = FrameStep::Load;
    using Bytes = FrameStep::Bytes;
    FixedCanFrame f;
    bool seen[static_cast<int>(SignalRole::Timestamp) + 1] = {};
    for (const FrameStep& s : plan->steps) {
        if (s.invalid_mask || s.bytes == Bytes::Skip) return;
        FixedCanFrame::Field* field = nullptr;
        switch (s.role) {
            case SignalRole::Timestamp: field = &f.time; break;
            case SignalRole::CanId: field = &f.id; break;
            case SignalRole::CanIde: field = &f.ide; break;
            case SignalRole::CanDir: field = &f.dir; break;
            case SignalRole::CanEdl: field = &f.edl; break;
            case SignalRole::CanEsi: field = &f.esi; break;
            case SignalRole::CanBrs: field = &f.brs; break;
            case SignalRole::BusChannel: field = &f.bus_channel; break;
            case SignalRole::CanDlc: field = &f.dlc; break;
            case SignalRole::CanDataLength: field = &f.data_length; break;
            case SignalRole::CanDataBytes: break;
            default:
                if (s.bytes != Bytes::None) return;  // bytes with no place: their length may fail the frame
                continue;                            // a channel the message has no place for
        }
        // A role met twice combines or overwrites: left to the walk.
        bool& met = seen[static_cast<int>(s.role)];
        if (met) return;
        met = true;
        if (!field) {
            if (s.bytes == Bytes::Record && s.claimed > kCanDataCapacity) return;
            f.data = s.bytes;
            f.data_offset = s.offset;
            f.data_size = s.size;
            continue;
        }
        if (s.bytes != Bytes::None) return;
        if (s.load == Load::Float64 && field == &f.time) {
            f.time_f64 = true;
            f.time.offset = s.offset;
            f.time.mask = ~uint64_t{0};
        } else if (s.load == Load::Bits) {
            *field = {s.mask, s.offset, s.shift};
        } else {
            return;
        }
    }
    plan->fixed_can = f;
    plan->fixed = true;
    // Absent fields load their nothing from the record's first 8 bytes.
    plan->readable = std::max<uint64_t>(plan->readable, 8);
}

}  // namespace

uint32_t default_frame_decoder(const RecordView*, BusMessage* message) {
    if (message) message->kind = 0;
    return kInvalid;
}

const FixedCanFrame* fixed_can_frame(const RecordView* view) {
    const FramePlan* plan = view ? plan_for(view, MessageKind::CanDataFrame) : nullptr;
    if (!plan || !plan->fixed || plan->fixed_can.data == FrameStep::Bytes::Entry) return nullptr;
    return &plan->fixed_can;
}

uint32_t decode_can_data_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    if (const FramePlan* plan = plan_for(view, MessageKind::CanDataFrame); plan && plan->fixed)
        return decode_fixed_can(view, plan->fixed_can, message);
    zero_through<kCanEnd>(message);
    CanFrameTail& can = message->can;
    EntryWalk entries(view);
    bool failed = false;
    for_each_field(view, MessageKind::CanDataFrame, [&](const auto& f) {
        ByteValue bytes{nullptr, 0, 0};
        const bool is_bytes = f.take_bytes(entries, SignalRole::CanDataBytes, &bytes);
        if ((is_bytes && bytes.claimed > kCanDataCapacity) || f.invalid()) return !(failed = true);
        switch (f.role()) {
            case SignalRole::CanBrs: can.brs = f.can_flag(); break;
            case SignalRole::BusChannel: can.bus_channel = f.low8(); break;
            case SignalRole::CanDataBytes: copy_bytes(can.data, kCanDataCapacity, bytes); break;
            case SignalRole::CanDataLength: message->data_length = f.low8(); break;
            case SignalRole::CanDir: can.dir = f.can_flag(); break;
            case SignalRole::CanDlc: can.dlc = f.low8(); break;
            case SignalRole::CanEdl: can.edl = f.can_flag(); break;
            case SignalRole::CanEsi: can.esi = f.can_flag(); break;
            case SignalRole::CanId: message->identifier |= f.identifier_bits(); break;
            case SignalRole::CanIde: can.ide = f.can_flag(); break;
            case SignalRole::Timestamp: message->timestamp = f.value(); break;
            default: break;  // a channel the message has no place for
        }
        return true;
    });
    if (failed) return fail(message);
    message->kind = static_cast<uint32_t>(MessageKind::CanDataFrame);
    message->data = can.data;
    return message->kind;
}

uint32_t decode_can_remote_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    zero_through<kCanEnd>(message);
    CanFrameTail& can = message->can;
    can.remote = 1;
    bool failed = false;
    for_each_field(view, MessageKind::CanRemoteFrame, [&](const auto& f) {
        if (f.invalid()) return !(failed = true);
        switch (f.role()) {
            case SignalRole::BusChannel: can.bus_channel = f.low8(); break;
            case SignalRole::CanDataLength: message->data_length = f.low8(); break;
            case SignalRole::CanDir: can.dir = f.can_flag(); break;
            case SignalRole::CanDlc: can.dlc = f.low8(); break;
            case SignalRole::CanId: message->identifier |= f.identifier_bits(); break;
            case SignalRole::CanIde: can.ide = f.can_flag(); break;
            case SignalRole::Timestamp: message->timestamp = f.value(); break;
            default: break;  // a channel the message has no place for
        }
        return true;
    });
    if (failed) return fail(message);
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
    bool failed = false;
    for_each_field(view, MessageKind::CanErrorFrame, [&](const auto& f) {
        ByteValue bytes{nullptr, 0, 0};
        f.take_bytes(entries, SignalRole::CanDataBytes, &bytes);
        if (f.invalid()) return !(failed = true);
        switch (f.role()) {
            case SignalRole::BusChannel: error.bus_channel = f.low8(); break;
            case SignalRole::CanErrorType: error.error_type = f.error_type(); break;
            case SignalRole::Timestamp: message->timestamp = f.value(); break;
            case SignalRole::CanId: message->identifier |= f.identifier_bits(); break;
            case SignalRole::CanBrs: error.brs = f.can_flag(); break;
            // A frame cut short by its error may hold more bytes than its
            // length says or fewer: the bytes there are are kept, up to a
            // CAN FD frame's 64.
            case SignalRole::CanDataBytes:
                copy_bytes(error.data, kCanDataCapacity, bytes);
                message->data = error.data;
                break;
            case SignalRole::CanDataLength: message->data_length = f.low8(); break;
            case SignalRole::CanDir: error.dir = f.can_flag(); break;
            case SignalRole::CanDlc: error.dlc = f.low8(); break;
            case SignalRole::CanEdl: error.edl = f.can_flag(); break;
            case SignalRole::CanEsi: error.esi = f.can_flag(); break;
            case SignalRole::CanIde:
                error.ide = f.can_flag();
                error.ide_stored = 1;
                break;
            default: break;  // a channel the message has no place for
        }
        return true;
    });
    if (failed) return fail(message);
    message->kind = static_cast<uint32_t>(MessageKind::CanErrorFrame);
    return message->kind;
}

uint32_t decode_lin_frame(const RecordView* view, BusMessage* message) {
    if (!view || !message) return kInvalid;
    zero_through<kLinEnd>(message);
    LinFrameTail& lin = message->lin;
    EntryWalk entries(view);
    bool failed = false;
    for_each_field(view, MessageKind::LinFrame, [&](const auto& f) {
        ByteValue bytes{nullptr, 0, 0};
        f.take_bytes(entries, SignalRole::LinDataBytes, &bytes);
        if (f.invalid()) return !(failed = true);
        switch (f.role()) {
            case SignalRole::LinBusChannel: lin.bus_channel = f.low8(); break;
            // A LIN frame has at most eight data bytes; longer values give their first eight.
            case SignalRole::LinDataBytes: copy_bytes(lin.data, kLinDataCapacity, bytes); break;
            case SignalRole::LinDataLength: message->data_length = f.low8(); break;
            case SignalRole::LinDir: lin.dir = f.lin_dir(); break;
            case SignalRole::LinId: message->identifier |= f.identifier_bits(); break;
            case SignalRole::LinReceivedDataByteCount: lin.received_data_byte_count = f.low8(); break;
            case SignalRole::Timestamp: message->timestamp = f.value(); break;
            default: break;  // a channel the message has no place for
        }
        return true;
    });
    if (failed) return fail(message);
    message->kind = static_cast<uint32_t>(MessageKind::LinFrame);
    message->data = lin.data;
    return message->kind;
}

// ---- plans ---------------------------------------------------------------------------

bool frame_plan_build(const std::vector<ChannelDescription>& descriptions, MessageKind kind, uint64_t record_length,
                      FramePlan* out) {
    using Load = FrameStep::Load;
    using Bytes = FrameStep::Bytes;
    *out = FramePlan{};
    SignalRole data_role;
    switch (kind) {
        case MessageKind::CanDataFrame:
        case MessageKind::CanErrorFrame: data_role = SignalRole::CanDataBytes; break;
        case MessageKind::LinFrame: data_role = SignalRole::LinDataBytes; break;
        case MessageKind::CanRemoteFrame: data_role = SignalRole::None; break;  // takes no bytes
        default: return false;
    }
    if (record_length == 0 || record_length > UINT32_MAX) return false;
    try {
        out->steps.reserve(descriptions.size());
        uint64_t readable = record_length;
        for (const ChannelDescription& d : descriptions) {
            FrameStep& s = out->steps.emplace_back();
            s.description = &d;
            s.role = d.role;
            const uint64_t bit = d.invalidation_bit;
            if (bit != kNoInvalidationBit && invalidity_matters(d.role) && bit / 8 < record_length) {
                s.invalid_byte = static_cast<uint32_t>(bit / 8);
                s.invalid_mask = static_cast<uint8_t>(1u << (bit % 8));
            }
            if (kind != MessageKind::CanRemoteFrame) {
                const bool bytes = d.value_kind == ValueKind::ByteArray || d.role == data_role;
                if (d.variable_length_data) {
                    s.bytes = bytes ? Bytes::Entry : Bytes::Skip;
                } else if (bytes) {
                    s.bytes = Bytes::Record;
                    const uint64_t first = d.bit_position / 8;
                    s.claimed = d.bit_count / 8;
                    if (first < record_length) {
                        s.offset = static_cast<uint32_t>(first);
                        s.size = static_cast<uint32_t>(std::min(s.claimed, record_length - first));
                    }
                }
            }
            // The fast loads channel_value would make, where they hold for
            // every record of this length.
            if (d.fast_load == ChannelDescription::FastLoad::None || d.load_end > record_length) continue;
            if (d.fast_load == ChannelDescription::FastLoad::Float64) {
                s.load = Load::Float64;
            } else if (d.bit_count <= 32) {
                s.load = Load::Bits;
                s.mask = d.load_mask;
                s.shift = d.load_shift;
            } else {
                continue;
            }
            if (s.bytes == Bytes::None) s.offset = d.load_offset;
            else s.load = Load::Generic;  // a step has one offset; such a channel is rare
            readable = std::max<uint64_t>(readable, uint64_t{d.load_offset} + 8);
        }
        out->descriptions = &descriptions;
        out->kind = kind;
        out->record_length = record_length;
        out->readable = readable;
        if (kind == MessageKind::CanDataFrame) fix_can_plan(out);
        return true;
    } catch (const std::bad_alloc&) {
        *out = FramePlan{};
        return false;
    }
}

}  // namespace busrover
