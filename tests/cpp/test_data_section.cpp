// Data sections held by compressed blocks (DZ), data lists (DL) and list
// headers (HL): one continuous stream, records read through it like from a
// plain data block, damaged pieces ending the data with a reason.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/block_writer.h"
#include "core/mdf/model.h"
#include "busrover/stream/interrupt.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes v(n);
    // Deterministic bytes. The seed shifts every byte by 7 * seed, and the i / 13 term keeps the
    // sequence from simply repeating every 256 bytes.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + i / 13) & 0xFF);
    return v;
}

// Variable-length values as signal data holds them: u32 length, bytes.
Bytes cat_values(const std::vector<Bytes>& values) {
    Fields f;
    // Each value is preceded by its length as a u32. The expected bytes {3, 0, 0, 0, 1, 2, 3}
    // further down show that the length is little-endian.
    for (const Bytes& v : values) f.u32(static_cast<uint32_t>(v.size())).raw(v);
    return f.bytes;
}

Bytes deflate_bytes(const Bytes& plain) {
    // zlib's compress writes a zlib-wrapped deflate stream. The buffer is sized by compressBound,
    // then shrunk to the length compress reports.
    uLongf size = compressBound(plain.size());
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, plain.data(), plain.size()), Z_OK);
    out.resize(size);
    return out;
}

// The compressed form for a zip type: deflate (0, 1), Zstandard (2, 3), LZ4 frame (4, 5).
Bytes compress_bytes(const Bytes& plain, uint8_t zip_type) {
    // Only zip_type / 2 picks the algorithm here; the odd types are transposed beforehand by dz.
    // Zstandard uses level 3, and LZ4 uses default frame preferences.
    if (zip_type < 2) return deflate_bytes(plain);
    Bytes out;
    if (zip_type < 4) {
        out.resize(ZSTD_compressBound(plain.size()));
        const size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
        EXPECT_FALSE(ZSTD_isError(n));
        out.resize(n);
    } else {
        out.resize(LZ4F_compressFrameBound(plain.size(), nullptr));
        const size_t n = LZ4F_compressFrame(out.data(), out.size(), plain.data(), plain.size(), nullptr);
        EXPECT_FALSE(LZ4F_isError(n));
        out.resize(n);
    }
    return out;
}

// Rows of width bytes stored column by column; the rest as it is (all of it
// for width 0).
Bytes transpose(const Bytes& plain, size_t width) {
    // Example: width 3 over 7 bytes gives 2 rows, so out holds p0 p3 p1 p4 p2 p5 and p6 stays
    // last. A width larger than the data gives 0 rows and changes nothing.
    const size_t rows = width ? plain.size() / width : 0;
    Bytes out(plain);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < width; ++c) out[c * rows + r] = plain[r * width + c];
    return out;
}

uint64_t dz(MdfBuilder& b, const Bytes& plain, uint8_t zip_type = 0, uint32_t width = 0, const char* type = "DT") {
    // Only odd zip types are transposed before compressing.
    const Bytes packed = compress_bytes(zip_type % 2 ? transpose(plain, width) : plain, zip_type);
    Fields f;
    // The DZ body holds the two-character type of the original block, the zip type, a zero byte,
    // the width, the plain size, the packed size, then the packed bytes. type must point to at
    // least two characters.
    f.text(std::string(type, 2)).u8(zip_type).u8(0).u32(width).u64(plain.size()).u64(packed.size()).raw(packed);
    return b.block("##DZ", {}, f.bytes);
}

uint64_t dl(MdfBuilder& b, uint64_t next, const std::vector<uint64_t>& pieces) {
    Fields f;
    // The body holds a zero flags byte, three zero bytes, the piece count and one zeroed offset
    // per piece.
    f.u8(0).zeros(3).u32(static_cast<uint32_t>(pieces.size()));
    for (size_t i = 0; i < pieces.size(); ++i) f.u64(0);  // offsets: not needed to read
    // The first link is the next list (0 ends the chain), followed by the pieces in order.
    std::vector<uint64_t> links{next};
    links.insert(links.end(), pieces.begin(), pieces.end());
    return b.block("##DL", links, f.bytes);
}

// A header list with a single link to its first data list and fixed body fields.
uint64_t hl(MdfBuilder& b, uint64_t first) { return b.block("##HL", {first}, Fields().u16(1).u8(1).zeros(5).bytes); }

// One sorted data group of record_size-byte records whose data block is
// made by make_data; loaded into a model.
struct File {
    MdfBuilder b;
    StreamPtr stream;
    MdfModelPtr model;
    // Stays null when the model fails to open, which is why the tests assert on it first.
    DataGroupBlock* group = nullptr;

    template <class MakeData>
    File(uint32_t record_size, MakeData make_data) {
        // A single channel of data type 10 covers the whole record. make_data runs after the
        // channel and group exist and returns the link to the group's data.
        const uint64_t cn = b.cn({.data_type = 10, .bit_count = record_size * 8});
        const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = record_size});
        const uint64_t dg = b.dg({.first_channel_group = cg, .data = make_data(b)});
        b.header({.first_data_group = dg});
        stream = b.stream();
        model.reset(mdf_model_open(stream.get()));
        if (model) group = block_as<DataGroupBlock>(mdf_model_data_groups(model.get())->at(0));
    }
};

// The default chunk of 7 bytes makes reads straddle piece borders. An open that fails gives an
// empty result. A read of 0 or less ends the loop, so an error ends the data without failing here.
Bytes read_section(Block* block, uint64_t chunk = 7) {
    StreamPtr s(data_section_open(block));
    Bytes out;
    if (!s) return out;
    Bytes buffer(chunk);
    for (;;) {
        const int64_t n = stream_read(s.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// Only each record's fixed bytes are gathered; variable-length values are left out.
Bytes records_of(DataGroupBlock* group) {
    Bytes out;
    CursorPtr cursor(cursor_create(group));
    while (const RecordView* v = read_record(group, cursor.get()))
        out.insert(out.end(), v->record, v->record + v->record_length);
    return out;
}

}  // namespace

TEST(DataSection, CompressedBlocksInflate) {
    const Bytes plain = pattern(1000);
    struct Case {
        const char* what;
        uint8_t zip_type;
        uint32_t width;
    };
    // 1000 = 142 rows of 7 bytes and 6 left over, 333 rows of 3 and 1, 50
    // rows of 20 or 30 rows of 33 and 10 (blocks of 16 rows and columns,
    // and what is left beside and below them); a width beyond the data
    // transposes nothing.
    for (const Case& c : {Case{"deflate", 0, 0}, Case{"transposed, 7", 1, 7}, Case{"transposed, 3", 1, 3},
                          Case{"transposed, 20", 1, 20}, Case{"transposed, 33", 1, 33}, Case{"transposed, 1", 1, 1},
                          Case{"transposed, 2000", 1, 2000}, Case{"zstd", 2, 0}, Case{"transposed zstd", 3, 7},
                          Case{"lz4", 4, 0}, Case{"transposed lz4", 5, 7}}) {
        // The record size stays 10 whatever the transposition width, so the width does not have to
        // equal the record size.
        File f(10, [&](MdfBuilder& b) { return dz(b, plain, c.zip_type, c.width); });
        ASSERT_TRUE(f.group) << c.what;
        EXPECT_EQ(read_section(f.group->data.get()), plain) << c.what;
        EXPECT_EQ(records_of(f.group), plain) << c.what;  // 100 records of 10 bytes
    }
}

TEST(DataSection, EmptyCompressedSectionsReadNothing) {
    // Found by fuzzing: an empty transposed section has no bytes to put
    // back, whatever its width.
    for (uint8_t zip_type : {0, 1, 2, 3, 4, 5}) {
        for (uint32_t width : {0u, 1u, 7u}) {
            // Even an empty plain section gets a compressed stream of its own from each algorithm.
            File f(10, [&](MdfBuilder& b) { return dz(b, Bytes{}, zip_type, width); });
            ASSERT_TRUE(f.group) << int{zip_type} << ", width " << width;
            EXPECT_TRUE(read_section(f.group->data.get()).empty()) << int{zip_type} << ", width " << width;
            EXPECT_TRUE(records_of(f.group).empty()) << int{zip_type} << ", width " << width;
        }
    }
}

// One field of every record, from every form a section takes: transposed
// pieces that hold whole records give it from their columns, every other
// piece (or one a record runs across) as read; the visitor may stop early.
TEST(DataSection, FieldsOfEveryRecord) {
    const Bytes plain = pattern(70, 5);  // 10 records of 7 bytes
    // Half-open range [from, to) of plain.
    const auto part = [&](size_t from, size_t to) { return Bytes(plain.begin() + from, plain.begin() + to); };
    struct Case {
        const char* what;
        std::function<uint64_t(MdfBuilder&)> make;
    };
    const std::vector<Case> cases{
        {"plain", [&](MdfBuilder& b) { return b.dt(plain); }},
        {"transposed", [&](MdfBuilder& b) { return dz(b, plain, 1, 7); }},
        {"transposed zstd", [&](MdfBuilder& b) { return dz(b, plain, 3, 7); }},
        {"transposed, other width", [&](MdfBuilder& b) { return dz(b, plain, 1, 5); }},
        {"transposed pieces and a plain one",
         [&](MdfBuilder& b) {
             // The pieces hold 21, 28 and 21 bytes, i.e. 3, 4 and 3 whole records.
             return dl(b, 0, {dz(b, part(0, 21), 1, 7), dz(b, part(21, 49), 5, 7), b.dt(part(49, 70))});
         }},
        {"records across pieces",
         [&](MdfBuilder& b) {
             // The pieces hold 10, 33, 21 and 6 bytes. The transposed piece starts at byte 43, one
             // byte into the seventh record.
             return dl(b, 0, {b.dt(part(0, 10)), dz(b, part(10, 43)), dz(b, part(43, 64), 1, 7), b.dt(part(64, 70))});
         }},
        {"a transposed piece with a record's start at its end",
         [&](MdfBuilder& b) {
             // 24 bytes are 3 records plus 3 bytes. Width 7 transposes the first 21 bytes and
             // leaves the start of the fourth record as it is.
             return dl(b, 0, {dz(b, part(0, 24), 1, 7), dz(b, part(24, 70), 1, 7)});
         }},
    };
    struct Seen {
        std::vector<Bytes> fields;
        size_t stop_after = SIZE_MAX;
    };
    // Receives count fields spaced step bytes apart and keeps 3 bytes of each. Returning false
    // once stop_after fields are held is what ends the walk as Stopped.
    const auto visit = [](void* context, const uint8_t* field, uint64_t count, uint64_t step) {
        auto* seen = static_cast<Seen*>(context);
        for (uint64_t i = 0; i < count; ++i, field += step) {
            seen->fields.emplace_back(field, field + 3);
            if (seen->fields.size() == seen->stop_after) return false;
        }
        return true;
    };
    std::vector<Bytes> expected;
    // Bytes 2 to 4 of each 7-byte record, matching the record size 7, offset 2 and length 3 passed
    // to section_fields.
    for (size_t r = 0; r < 10; ++r) expected.push_back(part(r * 7 + 2, r * 7 + 5));
    for (const Case& c : cases) {
        File f(7, c.make);
        ASSERT_TRUE(f.group) << c.what;
        Seen seen;
        StreamPtr s(data_section_open(f.group->data.get()));
        EXPECT_EQ(section_fields(s.get(), 7, 2, 3, visit, &seen), FieldWalk::Ended) << c.what;
        EXPECT_EQ(seen.fields, expected) << c.what;

        Seen stopped{{}, 4};
        // A new stream for the second walk, so it starts again from the first record.
        StreamPtr again(data_section_open(f.group->data.get()));
        EXPECT_EQ(section_fields(again.get(), 7, 2, 3, visit, &stopped), FieldWalk::Stopped) << c.what;
        EXPECT_EQ(stopped.fields, std::vector<Bytes>(expected.begin(), expected.begin() + 4)) << c.what;
    }
}

TEST(DataSection, ListsReadAsOneRunAcrossPieces) {
    // Records of 7 bytes across pieces of 10, 33 (deflated), 21 (transposed)
    // and 6 bytes, in two chained lists under a header.
    const Bytes plain = pattern(70, 3);
    // The pieces cover bytes 0-10, 10-43, 43-64 and 64-70. The second list is built first so that
    // the first list can link to it.
    auto make = [&](MdfBuilder& b, bool header) {
        const uint64_t p1 = b.dt(Bytes(plain.begin(), plain.begin() + 10));
        const uint64_t p2 = dz(b, Bytes(plain.begin() + 10, plain.begin() + 43));
        const uint64_t p3 = dz(b, Bytes(plain.begin() + 43, plain.begin() + 64), 1, 7);
        const uint64_t p4 = b.dt(Bytes(plain.begin() + 64, plain.end()));
        const uint64_t second = dl(b, 0, {p3, p4});
        const uint64_t first = dl(b, second, {p1, p2});
        return header ? hl(b, first) : first;
    };
    for (bool header : {false, true}) {
        File f(7, [&](MdfBuilder& b) { return make(b, header); });
        ASSERT_TRUE(f.group);
        // Chunks from 1 byte up to 4096, the last taking all 70 bytes in one read.
        for (uint64_t chunk : {1, 7, 64, 4096}) EXPECT_EQ(read_section(f.group->data.get(), chunk), plain) << chunk;
        EXPECT_EQ(records_of(f.group), plain);

        // Seeks land anywhere, backwards too; the end is the sum of the pieces.
        StreamPtr s(data_section_open(f.group->data.get()));
        EXPECT_EQ(stream_seek(s.get(), 0, SeekEnd), 70);
        // The positions include each piece start (10, 43, 64) and the last byte, visited out of
        // order.
        for (int64_t at : {50, 3, 69, 10, 43, 0, 64}) {
            ASSERT_EQ(stream_seek(s.get(), at, SeekStart), at);
            uint8_t byte = 0;
            ASSERT_EQ(stream_read(s.get(), &byte, 1), 1) << at;
            EXPECT_EQ(byte, plain[static_cast<size_t>(at)]) << at;
        }
        // A seek past the end lands on the end, 70.
        EXPECT_EQ(stream_seek(s.get(), 1000, SeekStart), 70);
    }
}

TEST(DataSection, SignalDataInCompressedAndListedBlocks) {
    const Bytes values = cat_values({{1, 2, 3}, {}, pattern(60)});
    // The values whole in one compressed block, or cut at byte 9 (inside the
    // third value's length) into a plain and a compressed piece under a list.
    for (bool listed : {false, true}) {
        MdfBuilder b;
        // Listed form: a header over one list of a plain SD piece with bytes 0-8 and a DZ of type
        // SD, transposed at width 3, with the rest.
        const uint64_t sd = listed ? hl(b, dl(b, 0,
                                              {b.sd(Bytes(values.begin(), values.begin() + 9)),
                                               dz(b, Bytes(values.begin() + 9, values.end()), 1, 3, "SD")}))
                                   : dz(b, values, 0, 0, "SD");
        // Channel type 1 with a data link makes each 8-byte record an offset into the values. The
        // values start at 0, 7 and 11: the 3-byte value, the empty one, then the 60-byte one.
        const uint64_t cn = b.cn({.data = sd, .channel_type = 1, .data_type = 10, .bit_count = 64});
        const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = 8});
        Fields offsets;
        offsets.u64(0).u64(7).u64(11).u64(9999);  // the last lies outside the values
        const uint64_t dg = b.dg({.first_channel_group = cg, .data = b.dt(offsets.bytes)});
        b.header({.first_data_group = dg});
        StreamPtr s = b.stream();
        MdfModelPtr m(mdf_model_open(s.get()));
        ASSERT_TRUE(m);
        auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
        CursorPtr cursor(cursor_create(group));
        std::vector<Bytes> got;
        while (const RecordView* v = read_record(group, cursor.get()))
            got.emplace_back(v->variable, v->variable + v->variable_length);
        ASSERT_EQ(got.size(), 4u) << listed;
        EXPECT_EQ(got[0], (Bytes{3, 0, 0, 0, 1, 2, 3})) << listed;
        EXPECT_EQ(got[1], (Bytes{0, 0, 0, 0})) << listed;
        EXPECT_EQ(got[2], cat_values({pattern(60)})) << listed;
        // An offset outside the values reads as an empty value: four zero length bytes.
        EXPECT_EQ(got[3], (Bytes{0, 0, 0, 0})) << listed;
    }
}

TEST(DataSection, DamagedPiecesEndTheDataWithAReason) {
    // 20 bytes are two records of 10, all that is expected to survive.
    const Bytes first = pattern(20);
    struct Case {
        const char* what;
        uint64_t (*second)(MdfBuilder& b);
        const char* logged;  // start of the error line
    };
    const Case cases[] = {
        {"garbage instead of transposed deflate",
         [](MdfBuilder& b) {
             Fields f;
             // Claims 20 plain and 8 packed bytes, but the packed bytes are filler, with zip type
             // 1 and width 10.
             f.text("DT").u8(1).u8(0).u32(10).u64(20).u64(8).raw(Bytes(8, 0x55));
             return b.block("##DZ", {}, f.bytes);
         },
         "Damaged compressed data block at offset "},
        {"garbage instead of deflate",
         [](MdfBuilder& b) {
             Fields f;
             f.text("DT").u8(0).u8(0).u32(0).u64(20).u64(8).raw(Bytes(8, 0x55));
             return b.block("##DZ", {}, f.bytes);
         },
         "Damaged compressed data block at offset "},
        {"garbage instead of zstd",
         [](MdfBuilder& b) {
             Fields f;
             f.text("DT").u8(2).u8(0).u32(0).u64(20).u64(8).raw(Bytes(8, 0x55));
             return b.block("##DZ", {}, f.bytes);
         },
         "Damaged compressed data block at offset "},
        {"lz4 frame cut short",
         [](MdfBuilder& b) {
             Bytes packed = compress_bytes(pattern(20), 4);
             // Keeps only the first half of a valid frame.
             packed.resize(packed.size() / 2);
             Fields f;
             f.text("DT").u8(4).u8(0).u32(0).u64(20).u64(packed.size()).raw(packed);
             return b.block("##DZ", {}, f.bytes);
         },
         "Damaged compressed data block at offset "},
        {"a list inside the list", [](MdfBuilder& b) { return dl(b, 0, {b.dt(pattern(20))}); },
         "Unreadable piece of a data list at offset "},
        {"a text as piece", [](MdfBuilder& b) { return b.tx("not data"); },
         "Unreadable piece of a data list at offset "},
        {"unknown compression",
         [](MdfBuilder& b) {
             Fields f;
             // Zip type 6 is beyond the 0 to 5 that compress_bytes knows; one packed byte.
             f.text("DT").u8(6).u8(0).u32(0).u64(20).u64(1).u8(0);
             return b.block("##DZ", {}, f.bytes);
         },
         "Unsupported compressed data block at offset "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The first piece compressed too: the damaged one gets its buffers.
        File f(10, [&](MdfBuilder& b) { return dl(b, 0, {dz(b, first, 1, 10), c.second(b), b.dt(pattern(20, 9))}); });
        ASSERT_TRUE(f.group) << c.what;
        EXPECT_EQ(records_of(f.group), first) << c.what;  // what came before stays
        bool said = false;
        for (const auto& [level, text] : log.lines)
            said |= level == static_cast<int32_t>(LogLevel::Error) && text.rfind(c.logged, 0) == 0;
        EXPECT_TRUE(said) << c.what;
    }
}

TEST(DataSection, ListChainComingBackEnds) {
    // The second list names the first again: the data is read once.
    const Bytes a = pattern(10, 1), c = pattern(10, 2);
    uint64_t first = 0;
    File f(10, [&](MdfBuilder& b) {
        const uint64_t p1 = b.dt(a), p2 = b.dt(c);
        const uint64_t second = dl(b, 0, {p2});
        first = dl(b, second, {p1});
        // Rewrites link 0 (next) of the second list to point back at the first, closing the chain
        // into a loop. The expected result is a then c, each once.
        b.link(second, 0, first);
        return first;
    });
    ASSERT_TRUE(f.group);
    Bytes both = a;
    both.insert(both.end(), c.begin(), c.end());
    EXPECT_EQ(records_of(f.group), both);
}

TEST(DataSection, OpenReadsNoPieces) {
    // Pieces that do not exist do not fail the open: they are read only
    // when the data is.
    File f(10, [&](MdfBuilder& b) { return hl(b, dl(b, 0, {uint64_t{1} << 40, uint64_t{1} << 41})); });
    ASSERT_TRUE(f.group);
    // Catches what the read logs when the pieces cannot be found; it is not checked.
    LogCapture log;
    EXPECT_TRUE(records_of(f.group).empty());
}

TEST(BusGroups, UndecodableGroupWarnsOncePerGroup) {
    MdfBuilder b;
    // The ID takes 32 bits at byte 0 and DataBytes 64 bits at byte 4, in 12-byte records with no
    // time master channel.
    const uint64_t id = b.cn({.name = b.tx("CAN_DataFrame.ID"), .bit_count = 32});
    const uint64_t bytes =
        b.cn({.next = id, .name = b.tx("CAN_DataFrame.DataBytes"), .data_type = 10, .byte_offset = 4, .bit_count = 64});
    const uint64_t si = b.si({.source_type = 2, .bus_type = 2});
    const uint64_t cg =
        b.cg({.first_channel = bytes, .acquisition_name = b.tx("CAN1"), .acquisition_source = si, .data_bytes = 12});
    // 24 bytes are two records of 12, hence the two messages counted below.
    const uint64_t dg = b.dg({.first_channel_group = cg, .data = b.dt(pattern(24))});
    b.header({.first_data_group = dg});
    LogCapture log;
    StreamPtr s = b.stream();
    MdfModelPtr m(mdf_model_open(s.get()));
    ASSERT_TRUE(m);
    auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
    const std::string warning = "Channel group \"CAN_DataFrame\" (acquisition name \"CAN1\", record id 0, at offset " +
                                std::to_string(cg) + ") is not decoded: it has no time master channel";
    // Said when the bus layer first looks at the group, and only then.
    EXPECT_TRUE(record_layouts_have_kind(group, MessageKind::CanDataFrame));
    EXPECT_FALSE(record_layouts_have_kind(group, MessageKind::LinFrame));
    EXPECT_TRUE(log.has(LogLevel::Warning, warning));
    // Building the layouts again must not repeat the warning; the count below checks this.
    ASSERT_TRUE(build_record_layouts(group));
    size_t count = 0;
    for (const auto& [level, text] : log.lines) count += text == warning;
    EXPECT_EQ(count, 1u);
    CursorPtr cursor(cursor_create(group));
    MessageIterator it;
    size_t records = 0;
    for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) {
        ++records;
        // Undecoded records are still yielded, each with kind Invalid.
        EXPECT_EQ(it.kind, static_cast<uint32_t>(MessageKind::Invalid));
    }
    EXPECT_EQ(records, 2u);
}

TEST(BusGroups, TimeMasterByTypeWhateverItsName) {
    // Channel type 2 (master) or 3 (virtual master: the record index through
    // its conversion), sync type 1 (time).
    for (bool virtual_master : {false, true}) {
        MdfBuilder b;
        const uint64_t id = b.cn({.name = b.tx("CAN_DataFrame.ID"), .byte_offset = 8, .bit_count = 32});
        // The virtual master has no bytes. Its conversion gives 1.0 + 0.5 * index, i.e. 1.0, 1.5
        // and 2.0, the same values the real master reads as an f64 at byte 0.
        const uint64_t time = virtual_master ? b.cn({.next = id,
                                                     .name = b.tx("t"),
                                                     .conversion = b.cc({.type = 1, .values = {1.0, 0.5}}),
                                                     .channel_type = 3,
                                                     .sync_type = 1})
                                             : b.cn({.next = id,
                                                     .name = b.tx("time"),
                                                     .channel_type = 2,
                                                     .sync_type = 1,
                                                     .data_type = 4,
                                                     .bit_count = 64});
        const uint64_t si = b.si({.source_type = 2, .bus_type = 2});
        const uint64_t cg = b.cg({.first_channel = time, .acquisition_source = si, .data_bytes = 12});
        Fields records;
        // Each record is an f64 time then a u32 id at byte 8: 12 bytes.
        for (uint32_t i = 0; i < 3; ++i) records.f64(1.0 + 0.5 * i).u32(0x100 + i);
        const uint64_t dg = b.dg({.first_channel_group = cg, .data = b.dt(records.bytes)});
        b.header({.first_data_group = dg});
        LogCapture log;
        StreamPtr s = b.stream();
        MdfModelPtr m(mdf_model_open(s.get()));
        ASSERT_TRUE(m);
        auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
        CursorPtr cursor(cursor_create(group));
        for (int pass = 0; pass < 2; ++pass) {  // a second pass counts the records again
            std::vector<std::pair<double, uint32_t>> got;
            MessageIterator it;
            for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) {
                // Every message is decoded, with kind 1.
                ASSERT_EQ(it.kind, 1u);
                got.emplace_back(it.message->timestamp, it.message->identifier);
            }
            EXPECT_EQ(got, (std::vector<std::pair<double, uint32_t>>{{1.0, 0x100}, {1.5, 0x101}, {2.0, 0x102}}))
                << virtual_master;
        }
        // Unlike the group without a time master, nothing at all is logged.
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(DataSection, UnsortedRecordsAcrossTinyPieces) {
    // Unsorted data with record ids, fixed records and the variable-length
    // values of a signal group between them (before and after their users):
    // cut into pieces of 5 bytes, alternately plain and compressed, it reads
    // exactly as from one data block.
    Fields data;
    // Offsets count bytes of the values stream, so each value adds its 4-byte length plus its
    // bytes; the record id byte is not counted. An empty value moves the offset by 4.
    uint64_t value_offset = 0;
    for (uint8_t i = 0; i < 40; ++i) {
        const Bytes value = pattern(i % 11, i);
        // Every third value comes before the record that uses it.
        const bool before = i % 3 == 0;
        // A value record is id 2, a u32 length, then the bytes.
        auto value_record = [&] { data.u8(2).u32(static_cast<uint32_t>(value.size())).raw(value); };
        if (before) value_record();
        // A frame record is id 1, the counter i, then the u64 offset of its value: 9 bytes after
        // the id.
        data.u8(1).u8(i).u64(value_offset);
        if (!before) value_record();
        value_offset += 4 + value.size();
    }
    auto build = [&](bool pieces) {
        auto b = std::make_unique<MdfBuilder>();
        const uint64_t values_cg = b->cg({.record_id = 2, .flags = 1});
        const uint64_t counter = b->cn({.bit_count = 8});
        // Eight bytes at byte 1, after the counter, whose data link names the group of record id 2
        // as holder of the values.
        const uint64_t payload = b->cn({.next = counter,
                                        .data = values_cg,
                                        .channel_type = 1,
                                        .data_type = 10,
                                        .byte_offset = 1,
                                        .bit_count = 64});
        const uint64_t frames_cg =
            b->cg({.next = values_cg, .first_channel = payload, .record_id = 1, .data_bytes = 9});
        uint64_t holder;
        if (pieces) {
            std::vector<uint64_t> parts;
            for (size_t at = 0, k = 0; at < data.bytes.size(); at += 5, ++k) {
                const Bytes part(data.bytes.begin() + at, data.bytes.begin() + std::min(at + 5, data.bytes.size()));
                // Odd-numbered 5-byte pieces are deflated with width 2, which transposes their
                // first 4 bytes.
                parts.push_back(k % 2 ? dz(*b, part, 1, 2) : b->dt(part));
            }
            // The first half of the pieces goes in the first list and the second half in the list
            // it chains to, all under a header.
            holder = hl(*b, dl(*b, dl(*b, 0, {parts.begin() + parts.size() / 2, parts.end()}),
                               {parts.begin(), parts.begin() + parts.size() / 2}));
        } else {
            holder = b->dt(data.bytes);
        }
        // record_id_size 1 puts one id byte before each record.
        b->header({.first_data_group = b->dg({.first_channel_group = frames_cg, .data = holder, .record_id_size = 1})});
        return b;
    };
    std::vector<std::vector<Bytes>> results;
    for (bool pieces : {false, true}) {
        auto b = build(pieces);
        StreamPtr s = b->stream();
        MdfModelPtr m(mdf_model_open(s.get()));
        ASSERT_TRUE(m);
        auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
        CursorPtr cursor(cursor_create(group));
        std::vector<Bytes> got;
        while (const RecordView* v = read_record(group, cursor.get())) {
            // The record view leaves out the id byte, so byte 0 is the counter. Bytes 1-8 hold the
            // offset and 9-12 the value's length, so the value starts at byte 13.
            Bytes record(v->record, v->record + v->record_length);
            record.insert(record.end(), v->variable, v->variable + v->variable_length);
            got.push_back(record);
        }
        results.push_back(got);
    }
    ASSERT_EQ(results[0].size(), 40u);
    for (uint8_t i = 0; i < 40; ++i) {
        ASSERT_EQ(results[0][i][0], i);
        EXPECT_EQ(Bytes(results[0][i].begin() + 13, results[0][i].end()), pattern(i % 11, i)) << int{i};
    }
    // Reading from the pieces must give exactly what the single block gives.
    EXPECT_EQ(results[1], results[0]);
}

TEST(DataSection, DamagedFilesReadToAnEnd) {
    // Byte flips and cuts anywhere in a file whose data and signal data sit
    // in lists of plain, deflated, Zstandard and LZ4 pieces: every variant
    // opens or not, and reading it ends (the sanitizers watch the rest).
    MdfBuilder b;
    // The offsets are 0, 9 (4 + 5), 22 (9 + 13) and 90 (22 + 68), the last being the empty value.
    const Bytes values = cat_values({pattern(5), pattern(9), pattern(64), {}});
    const uint64_t sd = hl(b, dl(b, 0,
                                 {dz(b, Bytes(values.begin(), values.begin() + 30), 3, 4, "SD"),
                                  b.sd(Bytes(values.begin() + 30, values.end()))}));
    const uint64_t vl = b.cn({.data = sd, .channel_type = 1, .data_type = 10, .bit_count = 64});
    const uint64_t cg = b.cg({.first_channel = vl, .data_bytes = 8});
    Fields offsets;
    for (uint64_t o : {0, 9, 22, 90}) offsets.u64(o);
    // Five copies of 32 bytes give 160 bytes, 20 records of 8.
    Bytes records = offsets.bytes;
    for (int i = 0; i < 4; ++i) records.insert(records.end(), offsets.bytes.begin(), offsets.bytes.end());
    // Bytes 0-24 are plain, 24-40 deflated and 40-64 Zstandard in the first list; bytes 64-160 are
    // LZ4, transposed at width 8, in the second.
    const uint64_t data = hl(b, dl(b, dl(b, 0, {dz(b, Bytes(records.begin() + 64, records.end()), 5, 8)}),
                                   {b.dt(Bytes(records.begin(), records.begin() + 24)),
                                    dz(b, Bytes(records.begin() + 24, records.begin() + 40), 0),
                                    dz(b, Bytes(records.begin() + 40, records.begin() + 64), 2)}));
    b.header({.first_data_group = b.dg({.first_channel_group = cg, .data = data})});
    const Bytes good = b.file;
    // A fixed seed makes every variant repeat from run to run.
    std::mt19937 rng(11);
    size_t opened = 0;
    for (int variant = 0; variant < 600; ++variant) {
        MdfBuilder bad;
        bad.file = good;
        if (variant % 5 == 0) {
            // Every fifth variant is cut to a random length below the original; the others get 1
            // to 4 random bytes written at position 64 or later.
            bad.file.resize(rng() % good.size());
        } else {
            for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
                bad.file[64 + rng() % (good.size() - 64)] = static_cast<uint8_t>(rng());
        }
        LogCapture log;  // damaged files say why; not looked at here
        StreamPtr s = bad.stream();
        MdfModelPtr m(mdf_model_open(s.get()));
        if (!m) continue;
        ++opened;
        for (const BlockRef& ref : *mdf_model_data_groups(m.get())) {
            auto* group = block_as<DataGroupBlock>(ref);
            CursorPtr cursor(cursor_create(group));
            size_t n = 0;
            while (n < 100000 && read_record(group, cursor.get())) ++n;
            EXPECT_LT(n, 100000u) << variant;
            // The raw iterator is a second read path over the same group, bounded the same way.
            RawRecordIterator* it = raw_record_iterator_create(m.get(), group);
            for (n = 0; n < 100000 && raw_record_iterator_next(it);) ++n;
            raw_record_iterator_free(it);
            EXPECT_LT(n, 100000u) << variant;
        }
    }
    EXPECT_GT(opened, 100u);  // most flips leave the file readable
}

TEST(DataSection, DataOfTheWrongKindReadsAsNone) {
    // Records in a signal data block, values in a data block: links of the
    // wrong kind read as absent.
    File records_in_sd(4, [](MdfBuilder& b) { return b.sd(pattern(8)); });
    ASSERT_TRUE(records_in_sd.group);
    EXPECT_TRUE(records_of(records_in_sd.group).empty());
    RawRecord raw;
    // -1 for record 0 when the data link names a signal data block.
    EXPECT_EQ(read_raw_record(records_in_sd.group, 0, &raw), -1);

    MdfBuilder b;
    // The value channel's data link names a DT. The group's data is 8 zero bytes: one record with
    // offset 0, whose value reads as four zero bytes.
    const uint64_t cn = b.cn({.data = b.dt(cat_values({{1, 2}})), .channel_type = 1, .data_type = 10, .bit_count = 64});
    const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = 8});
    b.header({.first_data_group = b.dg({.first_channel_group = cg, .data = b.dt(Bytes(8, 0))})});
    StreamPtr s = b.stream();
    MdfModelPtr m(mdf_model_open(s.get()));
    ASSERT_TRUE(m);
    auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
    CursorPtr cursor(cursor_create(group));
    const RecordView* v = read_record(group, cursor.get());
    ASSERT_TRUE(v);
    EXPECT_EQ(Bytes(v->variable, v->variable + v->variable_length), (Bytes{0, 0, 0, 0}));
}

TEST(DataSection, SavedAsOnePlainBlock) {
    // Records under a header list (a plain and a transposed compressed
    // piece) and values in a compressed signal data block: the saved file
    // holds one DT and one SD block with the decoded bytes, and nothing else
    // of the three kinds.
    const Bytes records = pattern(64, 5);
    const Bytes values = cat_values({{1, 2, 3}, pattern(40)});
    for (bool listed_values : {false, true}) {
        MdfBuilder b;
        // Either a list of one transposed DZ, or a plain deflated DZ.
        const uint64_t sd = listed_values ? dl(b, 0, {dz(b, values, 1, 3, "SD")}) : dz(b, values, 0, 0, "SD");
        const uint64_t vl = b.cn({.data = sd, .channel_type = 1, .data_type = 10, .bit_count = 64});
        // The channel list starts with cn and then vl, so channels.at(1) below is the value
        // channel.
        const uint64_t cn = b.cn({.next = vl, .data_type = 10, .byte_offset = 8, .bit_count = 64});
        const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = 16});
        // 16 plain bytes, then 48 transposed at width 16.
        const uint64_t data = hl(b, dl(b, 0,
                                       {b.dt(Bytes(records.begin(), records.begin() + 16)),
                                        dz(b, Bytes(records.begin() + 16, records.end()), 1, 16)}));
        b.header({.first_data_group = b.dg({.first_channel_group = cg, .data = data})});
        StreamPtr source = b.stream();
        MdfModelPtr model(mdf_model_open(source.get()));
        ASSERT_TRUE(model);
        StreamPtr out(memory_stream_create());
        ASSERT_TRUE(mdf_model_save(model.get(), out.get()));

        MemoryStreamInfo info{};
        ASSERT_TRUE(memory_stream_info(out.get(), &info));
        const std::string written(reinterpret_cast<const char*>(info.data), info.size);
        // The saved bytes are searched as text, so none of the three tags may appear anywhere.
        for (const char* tag : {"##DZ", "##DL", "##HL"}) EXPECT_EQ(written.find(tag), std::string::npos) << tag;
        // Rewinds the saved stream before opening it as a model.
        stream_seek(out.get(), 0, SeekStart);
        MdfModelPtr saved(mdf_model_open(out.get()));
        ASSERT_TRUE(saved);
        auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(saved.get())->at(0));
        ASSERT_TRUE(group && block_as<DataBlock>(group->data));
        EXPECT_EQ(read_section(group->data.get()), records);
        auto* cg_saved = block_as<ChannelGroupBlock>(group->channel_groups.at(0));
        auto* value_channel = block_as<ChannelBlock>(cg_saved->channels.at(1));
        ASSERT_TRUE(value_channel && block_as<SignalDataBlock>(value_channel->data)) << listed_values;
        EXPECT_EQ(read_section(value_channel->data.get()), values);
    }
}

TEST(DataSection, PiecesAreReadOnce) {
    // Lists of two data groups naming one piece: refused at the open, with
    // the piece named.
    {
        MdfBuilder b;
        const uint64_t piece = b.dt(pattern(40));
        const uint64_t cg2 = b.cg({.first_channel = b.cn({.data_type = 10, .bit_count = 32}), .data_bytes = 4});
        const uint64_t cg1 = b.cg({.first_channel = b.cn({.data_type = 10, .bit_count = 32}), .data_bytes = 4});
        const uint64_t dg2 = b.dg({.first_channel_group = cg2, .data = dl(b, 0, {b.dt(pattern(8)), piece})});
        // One piece is named by both groups' lists, the first group's under a header.
        const uint64_t dg1 = b.dg({.next = dg2, .first_channel_group = cg1, .data = hl(b, dl(b, 0, {piece}))});
        b.header({.first_data_group = dg1});
        LogCapture log;
        StreamPtr s = b.stream();
        Status status;
        EXPECT_EQ(mdf_model_open(s.get(), &status), nullptr);
        const std::string refused = "block at offset " + std::to_string(piece) +
                                    " holds the data of two data groups (at offsets " + std::to_string(dg1) + " and " +
                                    std::to_string(dg2) + ")";
        EXPECT_EQ(status.cause, Cause::Damaged);
        // The message names the piece, then the first and the second group.
        EXPECT_EQ(status.message, "Could not open stream as MDF: " + refused);
        EXPECT_TRUE(log.has(LogLevel::Error, "Refused: " + refused));
    }
    // One list naming a piece twice: the data ends before the second time.
    {
        LogCapture log;
        uint64_t piece = 0;
        File f(4, [&](MdfBuilder& b) {
            piece = b.dt(pattern(8));
            // Records of 4 bytes. The data is the piece then the 4-byte one (12 bytes); the repeat
            // ends it with an error.
            return dl(b, 0, {piece, b.dt(pattern(4, 2)), piece});
        });
        ASSERT_TRUE(f.group);
        const Bytes expected = [] {
            Bytes v = pattern(8);
            const Bytes more = pattern(4, 2);
            v.insert(v.end(), more.begin(), more.end());
            return v;
        }();
        EXPECT_EQ(records_of(f.group), expected);
        EXPECT_TRUE(log.has(LogLevel::Error, "Piece of a data list named twice at offset " + std::to_string(piece) +
                                                 ": its data ends here"));
    }
}

namespace {

// One data group of 8-byte records whose data is a list of pieces, read
// through a stream that counts what the model asks of the file.
struct CountedList {
    // Members are destroyed in reverse order, so the model goes before counting and file, which it
    // reads through.
    MdfBuilder b;
    StreamPtr file;
    testsupport::FaultyStream counting;
    MdfModelPtr model;
    Block* data = nullptr;

    explicit CountedList(const std::vector<Bytes>& pieces, bool compressed) {
        std::vector<uint64_t> links;
        for (const Bytes& p : pieces) links.push_back(compressed ? dz(b, p) : b.dt(p));
        const uint64_t cg = b.cg({.first_channel = b.cn({.data_type = 10, .bit_count = 64}), .data_bytes = 8});
        b.header({.first_data_group = b.dg({.first_channel_group = cg, .data = dl(b, 0, links)})});
        file = b.stream();
        // counting wraps file and records each read in reads and its size in asked.
        counting = testsupport::faulty_over(file.get());
        model.reset(mdf_model_open(&counting));
        if (model) data = block_as<DataGroupBlock>(mdf_model_data_groups(model.get())->at(0))->data.get();
    }
    uint64_t bytes_asked() const {
        // The sum of all sizes asked of the file since the wrap.
        uint64_t n = 0;
        for (uint64_t a : counting.asked) n += a;
        return n;
    }
};

}  // namespace

TEST(DataSection, ListPositionsAreFoundWithoutWalkingTheListAgain) {
    // 400 pieces read one byte each, first to last or last to first: going
    // back finds the piece among those already met, so both orders ask
    // the file about as much.
    constexpr size_t kPieces = 400;
    std::vector<Bytes> pieces;
    // Piece sizes cycle through 8, 16 and 24 bytes.
    for (size_t i = 0; i < kPieces; ++i) pieces.push_back(pattern(8 + i % 3 * 8, static_cast<uint32_t>(i)));
    for (bool compressed : {false, true}) {
        std::map<bool, int> reads;
        for (bool backwards : {false, true}) {
            CountedList f(pieces, compressed);
            ASSERT_TRUE(f.data);
            StreamPtr s(data_section_open(f.data));
            const int64_t size = stream_seek(s.get(), 0, SeekEnd);
            std::vector<std::pair<int64_t, const Bytes*>> starts;  // each piece's first byte
            int64_t at = 0;
            for (const Bytes& p : pieces) {
                starts.emplace_back(at, &p);
                at += static_cast<int64_t>(p.size());
            }
            ASSERT_EQ(size, at);
            if (backwards) std::reverse(starts.begin(), starts.end());
            // Only reads made by the seeks below are counted, not the open or the size lookup.
            const int before = f.counting.reads;
            for (const auto& [start, piece] : starts) {
                uint8_t byte = 0;
                ASSERT_EQ(stream_seek(s.get(), start, SeekStart), start);
                ASSERT_EQ(stream_read(s.get(), &byte, 1), 1) << start;
                ASSERT_EQ(byte, (*piece)[0]) << start;
            }
            reads[backwards] = f.counting.reads - before;
        }
        EXPECT_GT(reads[false], 0);
        // The backwards order may ask at most twice as many reads as the forward one, plus 16.
        EXPECT_LE(reads[true], 2 * reads[false] + 16) << "compressed " << compressed;
    }
}

TEST(DataSection, ValuesAlternatingBetweenPiecesDecompressEachOnce) {
    // Three deflated pieces of 64 KiB each.
    const std::vector<Bytes> pieces{pattern(65536, 1), pattern(65536, 2), pattern(65536, 3)};
    CountedList f(pieces, true);
    ASSERT_TRUE(f.data);
    StreamPtr s(data_section_open(f.data));
    // What the open asked is left out of the bound below.
    const uint64_t opened = f.bytes_asked();
    for (int round = 0; round < 50; ++round) {
        // One byte in each piece, at 100, 65536 + 7 and 2 * 65536 + 9, 150 times in all.
        for (const int64_t at : {int64_t{100}, int64_t{65536 + 7}, int64_t{2 * 65536 + 9}}) {
            uint8_t byte = 0;
            ASSERT_EQ(stream_seek(s.get(), at, SeekStart), at);
            ASSERT_EQ(stream_read(s.get(), &byte, 1), 1);
            ASSERT_EQ(byte, pieces[static_cast<size_t>(at / 65536)][static_cast<size_t>(at % 65536)]);
        }
    }
    // Every piece's compressed bytes were read once, give or take headers.
    const int64_t file_size = stream_size(f.file.get());
    // Reading every piece again on each of the 50 rounds would ask far more than the whole file.
    EXPECT_LT(f.bytes_asked() - opened, static_cast<uint64_t>(file_size) + 4096);
}

TEST(DataSection, LargeCompressedSectionsReadThroughAWindow) {
    // Larger than what is held whole: read on, back and forth, and a
    // section whose data ends before the length it claims.
    const Bytes plain = pattern(20u << 20, 5);
    for (uint8_t zip_type : {0, 2, 4}) {
        File f(8, [&](MdfBuilder& b) { return dz(b, plain, zip_type); });
        ASSERT_TRUE(f.group) << int{zip_type};
        EXPECT_EQ(read_section(f.group->data.get(), 1u << 20), plain) << int{zip_type};
        StreamPtr s(data_section_open(f.group->data.get()));
        // The seeks go forward and back. One of them lands on the last byte, where only 1 of the 2
        // bytes can be read, hence ASSERT_GE(n, 1).
        for (int64_t at : {int64_t{19} << 20, int64_t{100}, (int64_t{5} << 20) + 3, (int64_t{20} << 20) - 1, int64_t{0},
                           (int64_t{4} << 20) - 1}) {
            ASSERT_EQ(stream_seek(s.get(), at, SeekStart), at);
            uint8_t two[2] = {};
            const int64_t n = stream_read(s.get(), two, 2);
            ASSERT_GE(n, 1) << at;
            EXPECT_EQ(two[0], plain[static_cast<size_t>(at)]) << int{zip_type} << " at " << at;
        }
    }
    // The compressed bytes of 18 MiB under a header that claims 20.
    LogCapture log;
    uint64_t block = 0;
    File f(8, [&](MdfBuilder& b) {
        // The header claims plain.size(), 20 MiB, while the packed bytes hold only the first 18
        // MiB.
        const Bytes packed = compress_bytes(Bytes(plain.begin(), plain.begin() + (18 << 20)), 0);
        Fields fields;
        fields.text("DT").u8(0).u8(0).u32(0).u64(plain.size()).u64(packed.size()).raw(packed);
        return block = b.block("##DZ", {}, fields.bytes);
    });
    ASSERT_TRUE(f.group);
    EXPECT_EQ(read_section(f.group->data.get(), 1u << 20), Bytes(plain.begin(), plain.begin() + (18 << 20)));
    EXPECT_TRUE(log.has(LogLevel::Error,
                        "Damaged compressed data block at offset " + std::to_string(block) + ": its data ends here"));
}

TEST(DataSection, AStopIsNotDamageAndTheSectionReadsAfterIt) {
    const Bytes plain = pattern(3u << 20, 9);
    for (uint8_t zip_type : {0, 1}) {
        // A 3 MiB DZ (deflate, or transposed at width 8) followed by 64 plain bytes.
        File f(8, [&](MdfBuilder& b) { return dl(b, 0, {dz(b, plain, zip_type, 8), b.dt(pattern(64))}); });
        ASSERT_TRUE(f.group);
        LogCapture log;
        int asked = 0;
        {
            // The callback counts each call and asks to stop from the first one on.
            InterruptScope scope([](void* n) { return ++*static_cast<int*>(n) >= 1; }, &asked);
            StreamPtr s(data_section_open(f.group->data.get()));
            uint8_t byte;
            // The stop ends the read at once and leaves the interrupt pending; the record reader
            // then yields nothing.
            EXPECT_LE(stream_read(s.get(), &byte, 1), 0);
            EXPECT_TRUE(interrupt_pending());
            CursorPtr cursor(cursor_create(f.group));
            EXPECT_EQ(read_record(f.group, cursor.get()), nullptr);
        }
        EXPECT_EQ(asked, 1);
        // Leaving the scope clears the pending interrupt.
        EXPECT_FALSE(interrupt_pending());
        // A stop logs nothing, unlike damage.
        EXPECT_TRUE(log.lines.empty()) << log.lines.front().text;
        Bytes whole = plain;
        const Bytes tail = pattern(64);
        whole.insert(whole.end(), tail.begin(), tail.end());
        // After the stop, the same group reads whole from the start.
        EXPECT_EQ(records_of(f.group), whole) << int{zip_type};
    }
}

// An exact window reads only what each value needs while values come in any
// order, and runs ahead once they go straight on, as values stored in the
// order of their records do: a value then costs the source no read of its own.
TEST(DataSection, ExactWindowsRunAheadOnlyWhenReadsGoStraightOn) {
    const Bytes content = pattern(4 * kWindowSize);
    StreamPtr source = testsupport::faulty_with(content, UINT64_MAX);
    auto* counting = static_cast<testsupport::FaultyStream*>(source.get());
    ReadWindow w;
    w.stream = source.get();
    // Exact mode: the window asks the source only for the bytes each fetch needs, until reads go
    // straight on.
    w.exact = true;

    // Jumps: each fetch asks the source for exactly its bytes.
    for (uint64_t at : {uint64_t{3000}, uint64_t{100}, uint64_t{70000}, uint64_t{50}}) {
        const uint8_t* p = window_fetch(w, at, 12);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::equal(p, p + 12, content.begin() + static_cast<std::ptrdiff_t>(at)));
        // Each jump asks the source for exactly the 12 bytes fetched.
        EXPECT_EQ(counting->asked.back(), 12u);
    }

    // Straight on: 2000 values of 4 + 12 bytes read in a handful of runs.
    const int before = counting->reads;
    // The values start at 62 with a stride of 16, 4 length bytes then 12 value bytes: 32000 bytes
    // in 2000 pairs of fetches.
    uint64_t at = 62;
    for (int i = 0; i < 2000; ++i, at += 16) {
        const uint8_t* length = window_fetch(w, at, 4);
        ASSERT_NE(length, nullptr);
        EXPECT_EQ(*length, content[at]);
        const uint8_t* value = window_fetch(w, at + 4, 12);
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(std::equal(value, value + 12, content.begin() + static_cast<std::ptrdiff_t>(at + 4)));
    }
    // At most 8 source reads for the whole run.
    EXPECT_LE(counting->reads - before, 8);
}
