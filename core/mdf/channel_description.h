// Channel descriptions and value conversions.
//
// A channel block describes a signal in the file's terms; the record reader
// and the bus decoders need it in a form that applies to a record directly.
// Each channel group keeps one ChannelDescription per leaf channel, built when
// the group loads and rebuilt on every request (channel_group_descriptions).
//
// A description owns its name and its conversion; copying it duplicates both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace busrover {

struct Block;

enum class ValueKind : int32_t { UnsignedInteger = 0, ByteArray = 1, FloatingPoint = 2, SignedInteger = 3 };

// The role a channel name gives a description; 0 for names outside the table.
enum class SignalRole : int32_t {
    None = 0,
    CanBrs = 1,
    BusChannel = 2,  // CAN data, remote and error frames
    CanDataBytes = 3,
    CanDataLength = 4,
    CanDir = 5,
    CanDlc = 6,
    CanEdl = 7,
    CanErrorType = 8,
    CanEsi = 9,
    CanId = 10,
    CanIde = 11,
    LinBusChannel = 12,
    LinDataBytes = 13,
    LinDataLength = 14,
    LinDir = 15,
    LinId = 16,
    LinReceivedDataByteCount = 17,
    Timestamp = 18,
};

// Exact, case-sensitive lookup in the signal-name table.
SignalRole signal_role_for_name(std::string_view name);

// A conversion: a table of three operations and one owned data pointer.
// A conversion without evaluate (identity, or zero-filled) returns its
// argument unchanged.
struct ValueConversion;
struct ValueConversionOps {
    double (*evaluate)(const ValueConversion* conversion, double value);
    void (*destroy)(ValueConversion* conversion);
    // Duplicates source's data into target (which has no data yet); false on failure.
    bool (*copy)(const ValueConversion* source, ValueConversion* target);
};

struct ValueConversion {
    const ValueConversionOps* ops = nullptr;
    void* data = nullptr;

    ValueConversion() = default;
    ValueConversion(const ValueConversion& other);
    ValueConversion& operator=(const ValueConversion& other);
    ValueConversion(ValueConversion&& other) noexcept;
    ValueConversion& operator=(ValueConversion&& other) noexcept;
    ~ValueConversion();
};

ValueConversion make_identity_conversion();
ValueConversion make_linear_conversion(double factor, double offset);
// Keys are matched exactly; a raw value that is no key evaluates to itself.
ValueConversion make_value_table_conversion(std::map<double, double> table);
// The same over a table that every copy shares (null gives the identity).
ValueConversion make_shared_value_table_conversion(std::shared_ptr<const std::map<double, double>> table);
// Evaluates through a possibly absent conversion.
double conversion_evaluate(const ValueConversion* conversion, double value);

// No invalidation bit: the channel's value is valid in every record.
inline constexpr uint64_t kNoInvalidationBit = ~uint64_t{0};

struct ChannelDescription {
    // Where extract_bits finds the field, from the start of the record data.
    // Intel order: byte offset * 8 + bit offset, the least significant bit.
    // Motorola order: the most significant bit. A Motorola field takes the
    // whole bytes from its byte offset that hold bit offset + bit count bits,
    // read most significant byte first, its least significant bit bit offset
    // bits above the last byte's lowest (as other MDF tools read it), so its
    // most significant bit is that many bytes * 8 - bit offset - bit count
    // bits into them, counted from the first byte's highest bit.
    uint64_t bit_position = 0;
    uint64_t bit_count = 0;
    ValueKind value_kind = ValueKind::UnsignedInteger;
    uint8_t little_endian = 0;  // 1 Intel order, 0 Motorola order
    ValueConversion conversion;
    std::string name;
    SignalRole role = SignalRole::None;
    // For a variable-length signal channel: the block its data link refers to
    // (a SignalDataBlock, or in unsorted data the channel group carrying the
    // values). Not owned; absent for every other channel.
    Block* variable_length_data = nullptr;
    // A virtual channel (virtual master or virtual data): its raw value is
    // not in the record but the record's index in its channel group,
    // counted from 0.
    bool record_index = false;
    // The bit of the record (counted as an Intel-order bit position from the
    // start of the record data, in the invalidation bytes after the data
    // bytes) that marks the value invalid when set; kNoInvalidationBit when
    // the channel has none.
    uint64_t invalidation_bit = kNoInvalidationBit;

    // How channel_value may take the value with one little-endian 8-byte
    // load at load_offset, set by prepare_value_load: Intel order, the
    // identity conversion, the whole field inside those 8 bytes and
    // load_end bytes of record needed. The decoders read ten or so channels
    // of every record, so this path skips the generic bit walk and the
    // conversion call. Whoever changes a description afterwards prepares it
    // again.
    enum class FastLoad : uint8_t { None = 0, Unsigned = 1, Float64 = 2 };
    FastLoad fast_load = FastLoad::None;
    uint8_t load_shift = 0;
    uint32_t load_offset = 0;
    uint32_t load_end = 0;
    uint64_t load_mask = 0;
};

// Sets or clears the fast load of d from its other members.
void prepare_value_load(ChannelDescription& d);

}  // namespace busrover
