// The block classes of the MDF4 reader.
//
// One struct per block kind, each deriving from Block and adding the block's
// links (as BlockRefs or lists) and fields in file order. Each class reads
// the links of its plain MDF 4 form; links that later versions add after
// those (channel attachments, conversion text references, ...) are read
// past and not kept, and a block with fewer links fails, and with it the
// open.
//
//   IdBlock (offset 0) -> HeaderBlock (offset 64) -> data groups -> channel
//   groups -> channels -> conversions, texts, sources; data groups own the
//   block holding their data (DT, DZ, DL or HL, data_section.h);
//   variable-length channels link signal data (SD, or those holding it) or,
//   in unsorted data, the channel group carrying their values.
//
// The header is reached from the identification block only; everything else
// is reachable from the header. A channel group builds its channel
// descriptions when it loads; a data group builds its record layout table
// (records.h). Data blocks do not read their data at open:
// data_section_open gives a stream over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mdf/block.h"
#include "core/mdf/channel_description.h"
#include "core/mdf/data_section.h"
#include "core/mdf/records.h"
#include "busrover/stream/stream.h"

namespace busrover {

// ---- identification and header ---------------------------------------------

// Bits of IdBlock::unfinalized_flags the core acts on.
namespace UnfinalizedFlag {
inline constexpr uint16_t CycleCounters = 1u << 0;   // cleared by sorting
inline constexpr uint16_t LastDataLength = 1u << 2;  // repaired at open
inline constexpr uint16_t VlsdByteCounts = 1u << 5;  // cleared by sorting
}  // namespace UnfinalizedFlag

struct IdBlock : Block {
    static constexpr BlockType kType = BlockType::ID;
    BlockRef header_block;           // set by the open, not by load
    std::string file_identifier;     // 8 characters as read: "MDF     " or "UnFinMF "
    std::string format_version;      // 8 characters as read, e.g. "4.10    "
    std::string program_identifier;  // 8 characters as read
    uint16_t version_number = 0;
    uint16_t unfinalized_flags = 0;
    uint16_t custom_unfinalized_flags = 0;
    // unfinalized_flags as the file has them: the open repairs what it can
    // and clears those bits above, which saving writes; this is for showing.
    uint16_t unfinalized_flags_as_read = 0;
};

struct HeaderBlock : Block {
    static constexpr BlockType kType = BlockType::HD;
    BlockList data_groups;       // DataGroupBlocks, file order
    BlockList file_history;      // FileHistoryBlocks, file order
    BlockRef comment;            // MetadataBlock or TextBlock expected
    uint64_t start_time_ns = 0;  // since 1970-01-01 00:00 UTC
    int16_t time_zone_offset_min = 0;
    int16_t daylight_saving_offset_min = 0;
    uint8_t time_flags = 0;
    uint8_t time_quality_class = 0;
    uint8_t flags = 0;
    double start_angle_rad = 0;
    double start_distance_m = 0;
};

// Start time in seconds since the epoch; with utc false the local time
// (plus time-zone and daylight-saving offsets). 0 for an absent header.
double header_start_time(const HeaderBlock* header, bool utc);
// Text of the header's comment when it is a metadata or text block, else empty.
std::string_view header_comment_text(const HeaderBlock* header);

// ---- channel structure -----------------------------------------------------

struct DataGroupBlock : Block {
    static constexpr BlockType kType = BlockType::DG;
    BlockList channel_groups;  // ChannelGroupBlocks, file order
    BlockRef data;             // DataBlock expected
    BlockRef comment;
    uint8_t record_id_size = 0;  // bytes before each record: 0, 1, 2, 4 or 8
    // How each kind of record is laid out, by record id; rebuilt by
    // build_record_layouts.
    RecordLayoutTable record_layouts;
    // The file is finalized, so a data block that ends before its stated
    // length was cut short (an unfinalized file's is repaired silently);
    // reported once by whoever reads to the end first.
    bool whole_data_expected = false;
    bool short_data_reported = false;
};

// Record id size 0 and exactly one channel group.
bool data_group_is_plain(const DataGroupBlock* group);

struct ChannelGroupBlock : Block {
    static constexpr BlockType kType = BlockType::CG;
    BlockList channels;  // ChannelBlocks, file order
    BlockRef acquisition_name;
    BlockRef acquisition_source;  // SourceInfoBlock expected
    BlockRef comment;
    uint64_t record_id = 0;
    uint64_t cycle_count = 0;
    uint16_t flags = 0;
    uint16_t path_separator = 0;
    uint32_t data_bytes = 0;
    uint32_t invalidation_bytes = 0;
    bool variable_length = false;  // flag bit 0: records of variable-length signal values
    bool bus_event = false;        // flag bit 1
    bool plain_bus_event = false;  // flag bit 2
    // A reader has said why it cannot decode the group's records: once per
    // group, however many readers look at it.
    bool undecodable_reported = false;
    // One per leaf channel, depth first; rebuilt by channel_group_descriptions.
    std::vector<ChannelDescription> descriptions;
};

// Clears and rebuilds the group's descriptions from its channels; returns
// them (null for an absent group or when memory runs out). References into
// the array do not survive the next rebuild.
std::vector<ChannelDescription>* channel_group_descriptions(ChannelGroupBlock* group);

enum class ChannelKind : uint32_t {
    FixedLength = 0,
    VariableLength = 1,  // values in signal data, the record holds their offset
    Master = 2,
    VirtualData = 6,
    Other = 7,  // virtual master, synchronisation, maximum-length data, unknown
};

// The channel's data type plus one; 0 for the types the reader does not handle.
enum class DataTypeCode : uint32_t {
    Unsupported = 0,
    UnsignedLittleEndian = 1,
    UnsignedBigEndian = 2,
    SignedLittleEndian = 3,
    SignedBigEndian = 4,
    FloatLittleEndian = 5,
    FloatBigEndian = 6,
    ByteArray = 11,
};

struct ChannelBlock : Block {
    static constexpr BlockType kType = BlockType::CN;
    BlockList composition;  // ChannelBlocks, file order
    BlockRef name;          // TextBlock expected
    BlockRef source;        // SourceInfoBlock expected
    BlockRef conversion;    // ConversionBlock expected
    BlockRef data;          // SignalDataBlock, or a ChannelGroupBlock in unsorted data
    BlockRef unit;
    BlockRef comment;
    uint8_t channel_type = 0;
    uint8_t sync_type = 0;
    uint8_t data_type = 0;
    uint8_t bit_offset = 0;
    uint32_t byte_offset = 0;
    uint32_t bit_count = 0;
    uint32_t flags = 0;
    uint32_t invalidation_bit_position = 0;
    uint8_t precision = 0;
    uint16_t attachment_count = 0;
    double value_range_min = 0, value_range_max = 0;
    double limit_min = 0, limit_max = 0;
    double extended_limit_min = 0, extended_limit_max = 0;
    ChannelKind kind = ChannelKind::Other;
    DataTypeCode data_type_code = DataTypeCode::Unsupported;
    // Its data type was reported as one the reader cannot decode: once per
    // channel, however often its group's descriptions are rebuilt.
    bool unsupported_type_reported = false;
    // Likewise for a variable-length channel whose values cannot be found
    // (its offset field cannot hold an offset, or its link leads to no values).
    bool offset_field_reported = false;
};

struct ConversionBlock : Block {
    static constexpr BlockType kType = BlockType::CC;
    BlockRef name;
    BlockRef unit;
    BlockRef comment;
    BlockRef inverse;
    uint8_t conversion_type = 0;  // 0 identity, 1 linear, ..., 5 value table without interpolation
    uint8_t precision = 0;
    uint16_t flags = 0;
    uint16_t reference_count = 0;
    uint16_t value_count = 0;
    double physical_min = 0;
    double physical_max = 0;
    std::vector<double> values;  // value_count entries
    // The value table of a type 5 conversion, made once and shared by the
    // descriptions of every channel using this block.
    std::shared_ptr<const std::map<double, double>> value_table;
};

// Value i of a conversion; false when i is not below the value count.
bool conversion_value(const ConversionBlock* conversion, uint64_t index, double* out);

// ---- texts, sources, history -----------------------------------------------

// A text block's data section without its last byte (normally the
// terminating zero; further zero padding stays part of the text).
struct TextBlock : Block {
    static constexpr BlockType kType = BlockType::TX;
    std::string text;
};

// The same for XML metadata (the header comment).
struct MetadataBlock : Block {
    static constexpr BlockType kType = BlockType::MD;
    std::string text;
};

// Text of a TextBlock or MetadataBlock, empty for any other or absent block.
std::string_view block_text(const Block* block);

struct SourceInfoBlock : Block {
    static constexpr BlockType kType = BlockType::SI;
    BlockRef name;
    BlockRef path;
    BlockRef comment;
    uint8_t source_type = 0;  // 0 other, 1 ECU, 2 bus, 3 I/O, 4 tool, 5 user
    uint8_t bus_type = 0;     // 0 none, 1 other, 2 CAN, 3 LIN, 4+ other buses
    uint8_t flags = 0;
    uint32_t source_kind = 0;  // 2 bus source, 6 anything else
    uint32_t bus_kind = 0;     // 0 none, 2 CAN, 3 LIN, 4 any other
};

struct FileHistoryBlock : Block {
    static constexpr BlockType kType = BlockType::FH;
    BlockRef comment;  // MetadataBlock expected
    uint64_t time_ns = 0;
    int16_t time_zone_offset_min = 0;
    int16_t daylight_saving_offset_min = 0;
    uint8_t time_flags = 0;
};

// ---- data and signal data --------------------------------------------------

// Common layout of DataBlock and SignalDataBlock. The length is the file's
// (repaired at open for the last data block of an unfinalized file); the
// data section runs from data_start for length - 24 bytes.
struct DataSectionBlock : Block {
    uint64_t data_start = 0;   // position of the first data byte in source
    Stream* source = nullptr;  // the file's stream, or an owned one
    bool owns_source = false;  // closed with the block
    SpanStream section;        // the data-section stream (data_section_stream)
    // Bytes of the section the file holds before another of its blocks
    // starts: a length that runs into the next block does not make that
    // block's bytes data. Reads end here (set by the open).
    uint64_t readable = UINT64_MAX;

    DataSectionBlock() = default;
    DataSectionBlock(const DataSectionBlock&) = delete;
    DataSectionBlock& operator=(const DataSectionBlock&) = delete;
    ~DataSectionBlock();
};

struct DataBlock : DataSectionBlock {
    static constexpr BlockType kType = BlockType::DT;
};

// Variable-length values, each a u32 length followed by that many bytes.
struct SignalDataBlock : DataSectionBlock {
    static constexpr BlockType kType = BlockType::SD;
};

// The block as a DataSectionBlock when it is a data or signal data block.
DataSectionBlock* as_data_section(Block* block);

// ---- type-checked access by name ---------------------------------------------
// The same as block_as<T>: the block when it is of that kind, else null.

inline IdBlock* as_id_block(Block* b) { return block_as<IdBlock>(b); }
inline HeaderBlock* as_header_block(Block* b) { return block_as<HeaderBlock>(b); }
inline DataGroupBlock* as_data_group(Block* b) { return block_as<DataGroupBlock>(b); }
inline ChannelGroupBlock* as_channel_group(Block* b) { return block_as<ChannelGroupBlock>(b); }
inline ChannelBlock* as_channel(Block* b) { return block_as<ChannelBlock>(b); }
inline ConversionBlock* as_conversion(Block* b) { return block_as<ConversionBlock>(b); }
inline TextBlock* as_text_block(Block* b) { return block_as<TextBlock>(b); }
inline MetadataBlock* as_metadata_block(Block* b) { return block_as<MetadataBlock>(b); }
inline SourceInfoBlock* as_source_info(Block* b) { return block_as<SourceInfoBlock>(b); }
inline FileHistoryBlock* as_file_history(Block* b) { return block_as<FileHistoryBlock>(b); }
inline DataBlock* as_data_block(Block* b) { return block_as<DataBlock>(b); }
inline SignalDataBlock* as_signal_data_block(Block* b) { return block_as<SignalDataBlock>(b); }

// The block's own stream over its data section (null for an absent block),
// bounded as the block stands now, its position kept from the last use; and
// the section's size in bytes.
Stream* data_section_stream(DataSectionBlock* block);
uint64_t data_section_size(const DataSectionBlock* block);

// A data or signal data block over a stream it owns and closes: the whole
// stream is its data section (used when data is rebuilt in memory).
// Empty when type is neither DT nor SD or memory runs out; the stream is then
// not taken over.
BlockRef data_section_block_create_owned(BlockType type, Stream* owned);

}  // namespace busrover
