// Building a channel group's descriptions from its channel blocks.
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "busrover/log/log.h"
#include "core/mdf/blocks.h"
#include "core/mdf/channel_description.h"

namespace busrover {

namespace {

// Longest name a description keeps. Bus channel names are short; the cap
// keeps a text block shared by many channels from being copied at full
// length into each of their descriptions.
constexpr size_t kMaxNameLength = 1024;

ValueConversion conversion_for(const ChannelBlock* channel) {
    auto* cc = block_as<ConversionBlock>(channel->conversion.get());
    if (!cc) return make_identity_conversion();
    const std::vector<double>& v = cc->values;
    switch (cc->conversion_type) {
        case 1:  // linear: value 0 is the offset, value 1 the factor
            if (v.size() >= 2) return make_linear_conversion(v[1], v[0]);
            return ValueConversion{};
        case 5: {  // value to value without interpolation; the first pair of a key wins
            if (!cc->value_table) {
                auto table = std::make_shared<std::map<double, double>>();
                for (size_t i = 0; i + 1 < v.size(); i += 2) table->emplace(v[i], v[i + 1]);
                cc->value_table = std::move(table);
            }
            return make_shared_value_table_conversion(cc->value_table);
        }
        default:  // identity, rational, formula, tables with interpolation, ranges
            return ValueConversion{};
    }
}

// The value kind and byte order of a data type; false for a type whose
// values are no number or byte string the decoders take.
bool value_encoding(DataTypeCode code, ValueKind* kind, uint8_t* little_endian) {
    switch (code) {
        case DataTypeCode::UnsignedLittleEndian:
            *kind = ValueKind::UnsignedInteger;
            *little_endian = 1;
            return true;
        case DataTypeCode::UnsignedBigEndian:
            *kind = ValueKind::UnsignedInteger;
            *little_endian = 0;
            return true;
        case DataTypeCode::SignedLittleEndian:
            *kind = ValueKind::SignedInteger;
            *little_endian = 1;
            return true;
        case DataTypeCode::SignedBigEndian:
            *kind = ValueKind::SignedInteger;
            *little_endian = 0;
            return true;
        case DataTypeCode::FloatLittleEndian:
            *kind = ValueKind::FloatingPoint;
            *little_endian = 1;
            return true;
        case DataTypeCode::FloatBigEndian:
            *kind = ValueKind::FloatingPoint;
            *little_endian = 0;
            return true;
        case DataTypeCode::ByteArray:
            *kind = ValueKind::ByteArray;
            *little_endian = 1;
            return true;
        default: return false;
    }
}

// The record bit that marks the channel's value invalid: flag bit 1 says
// the channel has one, at its position in the invalidation bytes that follow
// the data bytes of each record.
uint64_t invalidation_bit_of(const ChannelBlock* channel, const ChannelGroupBlock* group) {
    if (!(channel->flags & 2) || channel->invalidation_bit_position / 8 >= group->invalidation_bytes)
        return kNoInvalidationBit;
    return uint64_t{group->data_bytes} * 8 + channel->invalidation_bit_position;
}

ChannelDescription describe(ChannelBlock* channel, const ChannelGroupBlock* group) {
    ChannelDescription d;
    // Names are NUL-terminated in the file; padding after the terminator is
    // not part of the name.
    if (const auto* name = block_as<TextBlock>(channel->name.get())) {
        const std::string& t = name->text;
        d.name.assign(t.data(), std::min({t.size(), t.find('\0'), kMaxNameLength}));
    }
    d.role = signal_role_for_name(d.name);
    // The time stamp is the time master, whatever its name ("time" for
    // most writers), virtual or not.
    if ((channel->channel_type == 2 || channel->channel_type == 3) && channel->sync_type == 1)
        d.role = SignalRole::Timestamp;
    d.record_index = channel->channel_type == 3 || channel->channel_type == 6;
    d.bit_position = uint64_t{channel->byte_offset} * 8 + channel->bit_offset;
    d.bit_count = channel->bit_count;
    const bool known = value_encoding(channel->data_type_code, &d.value_kind, &d.little_endian);
    if (!known && !channel->unsupported_type_reported) {
        channel->unsupported_type_reported = true;
        BUSROVER_LOG(LogLevel::Warning, "Unsupported channel data type: %d (channel \"%.*s\")",
                     static_cast<int>(channel->data_type), static_cast<int>(std::min(d.name.size(), size_t{200})),
                     d.name.data());
    }
    if (known && !d.little_endian && d.bit_count) {
        // See bit_position: the most significant bit of the Motorola field.
        const uint64_t bytes = (uint64_t{channel->bit_offset} + d.bit_count + 7) / 8;
        d.bit_position = uint64_t{channel->byte_offset} * 8 + bytes * 8 - channel->bit_offset - d.bit_count;
    }
    d.invalidation_bit = invalidation_bit_of(channel, group);
    d.conversion = conversion_for(channel);
    if (channel->kind == ChannelKind::VariableLength) {
        // The record holds the value's offset in a field of 1 to 64 bits,
        // into signal data or a group of variable-length value records. A
        // field that is wider or ends past the record holds no offset a
        // reader could follow or a sort could write, and a group of
        // fixed-length records holds no values: the channel then has no
        // values rather than another record's.
        const uint64_t bits = uint64_t{group->data_bytes} * 8;
        const bool field_fits =
            d.bit_count >= 1 && d.bit_count <= 64 && d.bit_position < bits && d.bit_count <= bits - d.bit_position;
        const auto* values_group = block_as<ChannelGroupBlock>(channel->data);
        if (field_fits && (!values_group || values_group->variable_length)) {
            d.variable_length_data = channel->data.get();
        } else if (!channel->offset_field_reported) {
            channel->offset_field_reported = true;
            if (!field_fits) {
                BUSROVER_LOG(LogLevel::Warning,
                             "Variable-length channel \"%.*s\" is read without values: its offset field (%llu bits "
                             "at bit %llu) does not fit its %u-byte record",
                             static_cast<int>(std::min(d.name.size(), size_t{200})), d.name.data(),
                             static_cast<unsigned long long>(d.bit_count),
                             static_cast<unsigned long long>(d.bit_position), group->data_bytes);
            } else {
                BUSROVER_LOG(LogLevel::Warning,
                             "Variable-length channel \"%.*s\" is read without values: its values link to a "
                             "channel group of fixed-length records (record id %llu)",
                             static_cast<int>(std::min(d.name.size(), size_t{200})), d.name.data(),
                             static_cast<unsigned long long>(values_group->record_id));
            }
        }
    }
    prepare_value_load(d);
    return d;
}

// The record bits a description's field occupies, as [first, end) in
// Intel bit numbering. A Motorola field is taken as the whole bytes it
// touches: its bits are not one run in that numbering.
std::pair<uint64_t, uint64_t> occupied_bits(const ChannelDescription& d) {
    if (d.little_endian) return {d.bit_position, d.bit_position + d.bit_count};
    return {d.bit_position / 8 * 8, (d.bit_position + d.bit_count + 7) / 8 * 8};
}

// A variable-length channel whose offset field shares bits with another
// channel of its record links no values: the offset read there is also
// that channel's value, and a sort that writes the new offset would change
// the other channel's values. Sorting the fields by their first bit finds
// every overlap in n log n, however many channels a group claims.
void unlink_overlapping_offset_fields(std::vector<ChannelDescription>& descriptions,
                                      const std::vector<ChannelBlock*>& channels) {
    struct Field {
        uint64_t first, end;
        size_t index;
    };
    std::vector<Field> fields;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const ChannelDescription& d = descriptions[i];
        if (d.record_index || d.bit_count == 0) continue;
        const auto [first, end] = occupied_bits(d);
        fields.push_back({first, end, i});
    }
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
    uint64_t end_before = 0;  // the furthest end of the fields sorted before this one
    for (size_t k = 0; k < fields.size(); ++k) {
        const Field& f = fields[k];
        const bool overlaps = (k > 0 && end_before > f.first) || (k + 1 < fields.size() && fields[k + 1].first < f.end);
        end_before = std::max(end_before, f.end);
        ChannelDescription& d = descriptions[f.index];
        if (!overlaps || !d.variable_length_data) continue;
        d.variable_length_data = nullptr;
        prepare_value_load(d);
        ChannelBlock* channel = channels[f.index];
        if (channel->offset_field_reported) continue;
        channel->offset_field_reported = true;
        BUSROVER_LOG(LogLevel::Warning,
                     "Variable-length channel \"%.*s\" is read without values: its offset field (%llu bits at bit "
                     "%llu) shares bits with another channel of its record",
                     static_cast<int>(std::min(d.name.size(), size_t{200})), d.name.data(),
                     static_cast<unsigned long long>(d.bit_count), static_cast<unsigned long long>(d.bit_position));
    }
}

}  // namespace

void prepare_value_load(ChannelDescription& d) {
    using FastLoad = ChannelDescription::FastLoad;
    d.fast_load = FastLoad::None;
    const bool identity = !d.conversion.ops || !d.conversion.ops->evaluate || !d.conversion.data;
    if (!identity || d.record_index || !d.little_endian || d.variable_length_data) return;
    const uint64_t offset = d.bit_position / 8;
    const unsigned shift = static_cast<unsigned>(d.bit_position % 8);
    if (offset > UINT32_MAX - 8 || d.bit_count == 0 || shift + d.bit_count > 64) return;
    if (d.value_kind == ValueKind::UnsignedInteger) {
        d.fast_load = FastLoad::Unsigned;
        d.load_mask = d.bit_count >= 64 ? ~uint64_t{0} : (uint64_t{1} << d.bit_count) - 1;
    } else if (d.value_kind == ValueKind::FloatingPoint && d.bit_count == 64) {
        d.fast_load = FastLoad::Float64;
        d.load_mask = ~uint64_t{0};
    } else {
        return;
    }
    d.load_shift = static_cast<uint8_t>(shift);
    d.load_offset = static_cast<uint32_t>(offset);
    d.load_end = static_cast<uint32_t>(offset + (shift + d.bit_count + 7) / 8);
}

std::vector<ChannelDescription>* channel_group_descriptions(ChannelGroupBlock* group) {
    if (!group) return nullptr;
    try {
        group->descriptions.clear();
        // Depth first through compositions, without recursion: only leaf
        // channels get a description. Each channel is an element of one list
        // only and compositions cannot loop (the loader guarantees both), so
        // this visits every channel of the group once.
        // A member of a composition without an invalidation bit of its own
        // takes its parent's: the parent's bit marks the whole structure.
        struct Frame {
            const BlockList* list;
            size_t next;
            uint64_t invalidation_bit;
        };
        std::vector<Frame> stack{{&group->channels, 0, kNoInvalidationBit}};
        std::vector<ChannelBlock*> channels;  // each description's channel
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.list->size()) {
                stack.pop_back();
                continue;
            }
            auto* channel = block_as<ChannelBlock>((*top.list)[top.next++].get());
            if (!channel) continue;
            const uint64_t inherited = top.invalidation_bit;
            if (!channel->composition.empty()) {
                const uint64_t own = invalidation_bit_of(channel, group);
                // top is not used after this
                stack.push_back({&channel->composition, 0, own != kNoInvalidationBit ? own : inherited});
                continue;
            }
            ChannelDescription& d = group->descriptions.emplace_back(describe(channel, group));
            if (d.invalidation_bit == kNoInvalidationBit) d.invalidation_bit = inherited;
            channels.push_back(channel);
        }
        unlink_overlapping_offset_fields(group->descriptions, channels);
        return &group->descriptions;
    } catch (const std::bad_alloc&) {
        group->descriptions.clear();
        return nullptr;
    }
}

}  // namespace busrover
