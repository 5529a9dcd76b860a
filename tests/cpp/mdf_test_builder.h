// A small builder of MDF4 files in memory, for tests.
//
// Blocks are appended at 8-byte aligned offsets and the builder returns each
// offset, so a test wires the graph by passing offsets as links (0 = NIL).
// Chains are linked with chain(); anything can be patched afterwards to
// craft damaged files. The header block is always at 64.
//
//     MdfBuilder b;
//     auto cn = b.cn({.name = b.tx("Speed"), .bit_count = 16});
//     auto cg = b.cg({.first_channel = cn, .data_bytes = 2});
//     auto dg = b.dg({.first_channel_group = cg, .data = b.dt({1, 0, 2, 0})});
//     b.header({.first_data_group = dg});
//     StreamPtr s = b.stream();
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "busrover/log/log.h"
#include "busrover/stream/stream.h"
#include "tests/cpp/test_support.h"

namespace mdftest {

using busrover::StreamPtr;

// Little-endian field writer.
struct Fields {
    // The bytes written so far, in call order; callers copy or insert `.bytes` once the chain of
    // calls is done.
    std::vector<uint8_t> bytes;
    Fields& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Fields& u16(uint16_t v) { return le(v, 2); }
    // The cast keeps the two's-complement bits, so -60 becomes 0xFFC4 and is written as C4 FF.
    Fields& i16(int16_t v) { return le(static_cast<uint16_t>(v), 2); }
    Fields& u32(uint32_t v) { return le(v, 4); }
    Fields& u64(uint64_t v) { return le(v, 8); }
    // memcpy takes the double's bit pattern without type punning, then writes it least significant
    // byte first; 1.5 (0x3FF8000000000000) becomes 00 00 00 00 00 00 F8 3F.
    Fields& f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return le(bits, 8);
    }
    Fields& zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    Fields& raw(const std::vector<uint8_t>& v) {
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    // Writes the characters only, with no terminating zero; tx() and md() add that zero
    // themselves.
    Fields& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Writes the low n bytes of v, least significant first, so u32(0x1234) gives 34 12 00 00; n
    // must stay at or below 8.
    Fields& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// Header fields in the order header() writes them; every link defaults to 0, which is NIL.
struct Hd {
    uint64_t first_data_group = 0, first_file_history = 0, channel_hierarchy = 0;
    uint64_t attachment = 0, event = 0, comment = 0;
    uint64_t start_time_ns = 0;
    int16_t time_zone_min = 0, daylight_saving_min = 0;
    uint8_t time_flags = 0;
};

struct Dg {
    uint64_t next = 0, first_channel_group = 0, data = 0, comment = 0;
    uint8_t record_id_size = 0;
};

// record_id and cycle_count go into the block's data section, not its links.
struct Cg {
    uint64_t next = 0, first_channel = 0, acquisition_name = 0, acquisition_source = 0;
    uint64_t sample_reduction = 0, comment = 0;
    uint64_t record_id = 0, cycle_count = 0;
    uint16_t flags = 0;
    uint32_t data_bytes = 0, invalidation_bytes = 0;
};

struct Cn {
    uint64_t next = 0, composition = 0, name = 0, source = 0, conversion = 0, data = 0;
    uint64_t unit = 0, comment = 0;
    uint8_t channel_type = 0, sync_type = 0, data_type = 0, bit_offset = 0;
    uint32_t byte_offset = 0, bit_count = 0;
    uint32_t flags = 0, invalidation_bit_position = 0;
};

// values are written after their count, and the count is truncated to 16 bits.
struct Cc {
    uint64_t name = 0, unit = 0, comment = 0, inverse = 0;
    uint8_t type = 0;
    std::vector<double> values;
};

struct Si {
    uint64_t name = 0, path = 0, comment = 0;
    uint8_t source_type = 0, bus_type = 0;
};

class MdfBuilder {
public:
    static constexpr size_t kHeader = 64;
    // Public, so tests can patch bytes in place, such as the custom flags at offsets 62 and 63.
    std::vector<uint8_t> file;

    // The identification block is 64 bytes: 8 identifier, 8 version text, 8 program, 4 zeros, u16
    // 410, 30 zeros, u16 unfinalized flags, u16 custom flags. header({}) then reserves bytes 64 to
    // 167, so the first block lands at 168.
    explicit MdfBuilder(const char* identifier = "MDF     ", uint16_t unfinalized_flags = 0) {
        Fields id;
        id.bytes.assign(identifier, identifier + 8);
        id.text("4.10    ").text("busrover").zeros(4).u16(410).zeros(30).u16(unfinalized_flags).u16(0);
        file = id.bytes;
        header({});
    }

    // Appends a block at the next multiple of 8; length is 24 + links + data
    // unless given.
    uint64_t block(const char* tag, const std::vector<uint64_t>& links, const std::vector<uint8_t>& data,
                   uint64_t length = 0) {
        // Pads with zeros up to the next multiple of 8, so a 173-byte file grows to 176 before the
        // block starts.
        file.resize((file.size() + 7) & ~size_t{7}, 0);
        const uint64_t at = file.size();
        Fields f;
        f.text(std::string(tag, 4)).zeros(4);
        // The 24 bytes are the common block header: tag, 4 reserved, length and link count.
        // tx("CAN1") gives 24 + 0 + 5 = 29. An explicit length lets a test write a length that
        // disagrees with the bytes.
        f.u64(length ? length : 24 + 8 * links.size() + data.size()).u64(links.size());
        for (uint64_t l : links) f.u64(l);
        f.raw(data);
        file.insert(file.end(), f.bytes.begin(), f.bytes.end());
        return at;
    }

    // (Re)writes the header block at 64.
    void header(const Hd& h) {
        Fields f;
        // 104 = 24 + 6 links × 8 + 32 data bytes: 8 time, 2 + 2 + 1 time fields, 3 zeros and two
        // zero doubles.
        f.text("##HD").zeros(4).u64(104).u64(6);
        f.u64(h.first_data_group).u64(h.first_file_history).u64(h.channel_hierarchy);
        f.u64(h.attachment).u64(h.event).u64(h.comment);
        f.u64(h.start_time_ns).i16(h.time_zone_min).i16(h.daylight_saving_min).u8(h.time_flags);
        f.u8(0).u8(0).u8(0).f64(0).f64(0);
        // Grows the file only when it is shorter, so rewriting the header after other blocks
        // leaves them intact and overwrites just bytes 64 to 167.
        if (file.size() < kHeader + 104) file.resize(kHeader + 104, 0);
        std::memcpy(file.data() + kHeader, f.bytes.data(), f.bytes.size());
    }

    // Both add a terminating zero, so "abcde" becomes a 30-byte block.
    uint64_t tx(const std::string& text) { return block("##TX", {}, Fields().text(text).u8(0).bytes); }
    uint64_t md(const std::string& text) { return block("##MD", {}, Fields().text(text).u8(0).bytes); }

    uint64_t dg(const Dg& d) {
        return block("##DG", {d.next, d.first_channel_group, d.data, d.comment},
                     Fields().u8(d.record_id_size).zeros(7).bytes);
    }

    uint64_t cg(const Cg& c) {
        return block("##CG",
                     {c.next, c.first_channel, c.acquisition_name, c.acquisition_source, c.sample_reduction, c.comment},
                     Fields()
                         .u64(c.record_id)
                         .u64(c.cycle_count)
                         .u16(c.flags)
                         .u16(0)
                         .zeros(4)
                         .u32(c.data_bytes)
                         .u32(c.invalidation_bytes)
                         .bytes);
    }

    uint64_t cn(const Cn& c) {
        Fields f;
        f.u8(c.channel_type).u8(c.sync_type).u8(c.data_type).u8(c.bit_offset);
        f.u32(c.byte_offset).u32(c.bit_count).u32(c.flags).u32(c.invalidation_bit_position).u8(0).u8(0).u16(0);
        // Six zero doubles fill the rest of the channel's data section after the fixed integer
        // fields.
        for (int i = 0; i < 6; ++i) f.f64(0);
        return block("##CN", {c.next, c.composition, c.name, c.source, c.conversion, c.data, c.unit, c.comment},
                     f.bytes);
    }

    uint64_t cc(const Cc& c) {
        Fields f;
        // Layout: type, a zero byte, two zero u16s, the value count, two zero doubles, then the
        // values.
        f.u8(c.type).u8(0).u16(0).u16(0).u16(static_cast<uint16_t>(c.values.size())).f64(0).f64(0);
        for (double v : c.values) f.f64(v);
        return block("##CC", {c.name, c.unit, c.comment, c.inverse}, f.bytes);
    }

    uint64_t si(const Si& s) {
        return block("##SI", {s.name, s.path, s.comment},
                     Fields().u8(s.source_type).u8(s.bus_type).u8(0).zeros(5).bytes);
    }

    uint64_t fh(uint64_t next, uint64_t comment, uint64_t time_ns) {
        return block("##FH", {next, comment}, Fields().u64(time_ns).i16(0).i16(0).u8(0).zeros(3).bytes);
    }

    uint64_t dt(const std::vector<uint8_t>& data) { return block("##DT", {}, data); }
    uint64_t sd(const std::vector<uint8_t>& data) { return block("##SD", {}, data); }

    // Sets link `index` of the block at `at`.
    void link(uint64_t at, size_t index, uint64_t target) { put_u64(at + 24 + 8 * index, target); }
    // Links elements into a chain through their first link, in this order.
    void chain(const std::vector<uint64_t>& elements) {
        // Element i links to element i + 1 through link 0; the last element's link 0 is left as it
        // is, and a list of zero or one elements changes nothing.
        for (size_t i = 0; i + 1 < elements.size(); ++i) link(elements[i], 0, elements[i + 1]);
    }
    // Overwrites 8 existing bytes in place, least significant first; `at` must lie within `file`,
    // because nothing is appended.
    void put_u64(uint64_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The length sits at offset 8 of every block and the link count at offset 16, after the 4-byte
    // tag and 4 reserved bytes.
    void set_length(uint64_t at, uint64_t length) { put_u64(at + 8, length); }
    void set_link_count(uint64_t at, uint64_t count) { put_u64(at + 16, count); }

    // Rewinds after writing, so a reader starts at the identification block and not at the end of
    // the stream.
    StreamPtr stream() const {
        StreamPtr s(busrover::memory_stream_create());
        busrover::stream_write(s.get(), file.data(), file.size());
        busrover::stream_seek(s.get(), 0, busrover::SeekStart);
        return s;
    }
};

// The shared log capture (test_support.h).
using testsupport::LogCapture;

}  // namespace mdftest
