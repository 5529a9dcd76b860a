// Writing models back out: layout of the written file, chains in list order,
// blocks shared by several links, padding, data sections and checked writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/bus/record_reader.h"
#include "core/mdf/block_writer.h"
#include "core/mdf/model.h"
#include "core/stream/byte_order.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;
using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// The model reads through the stream. stream is declared first, so it is destroyed after model.
struct Opened {
    StreamPtr stream;
    MdfModelPtr model;
};

// Rewinds before opening so the model parses from byte 0; model is null when the bytes do not
// open.
Opened open_bytes(const Bytes& file) {
    Opened o;
    o.stream.reset(memory_stream_create());
    stream_write(o.stream.get(), file.data(), file.size());
    stream_seek(o.stream.get(), 0, SeekStart);
    o.model.reset(mdf_model_open(o.stream.get()));
    return o;
}

// Returns empty when the stream is not a memory stream.
Bytes contents(Stream* s) {
    MemoryStreamInfo info{};
    if (!memory_stream_info(s, &info)) return {};
    return Bytes(info.data, info.data + info.size);
}

// Saves into a fresh memory stream; empty when the save fails.
Bytes save(MdfModel* model) {
    StreamPtr out(memory_stream_create());
    if (!mdf_model_save(model, out.get())) return {};
    return contents(out.get());
}

// The little-endian u64 at a byte offset; 64 + 24 is the header's first link, which points to the
// first data group.
uint64_t u64_at(const Bytes& b, uint64_t at) { return load_le64(b.data() + at); }

DataGroupBlock* group_at(MdfModel* m, size_t i) { return block_as<DataGroupBlock>(mdf_model_data_groups(m)->at(i)); }

// Rewinds first, because earlier reads may have moved the section's stream. A negative read result
// is clamped to 0, giving an empty vector.
Bytes section_bytes(Block* block) {
    DataSectionBlock* d = as_data_section(block);
    Stream* s = data_section_stream(d);
    Bytes out(data_section_size(d));
    stream_seek(s, 0, SeekStart);
    out.resize(static_cast<size_t>(std::max<int64_t>(stream_read(s, out.data(), out.size()), 0)));
    return out;
}

std::string name_of(Block* channel) { return std::string(block_text(block_as<ChannelBlock>(channel)->name.get())); }

// A file with three data groups (A, B, C), channels sharing a name, a
// conversion, a source, file history and a header comment.
MdfBuilder sample_file() {
    MdfBuilder b;
    // One text block linked as the name of three channels, so the writer's handling of shared
    // blocks can be checked.
    const uint64_t shared = b.tx("Shared");
    const uint64_t si = b.si({.name = b.tx("CAN1"), .source_type = 2, .bus_type = 2});
    const uint64_t cc = b.cc({.unit = b.tx("km/h"), .type = 1, .values = {0.5, 2.0}});
    std::vector<uint64_t> groups;
    for (const char* label : {"A", "B", "C"}) {
        // c2 is built before c1 because c1 needs c2's offset as its next link.
        const uint64_t c2 = b.cn({.name = shared, .byte_offset = 1, .bit_count = 8});
        const uint64_t c1 =
            b.cn({.next = c2, .name = b.tx(std::string("first ") + label), .conversion = cc, .bit_count = 8});
        const uint64_t cg = b.cg({.first_channel = c1, .acquisition_source = si, .cycle_count = 2, .data_bytes = 2});
        // Two 2-byte records per group, matching cycle_count 2: the first byte is the group's
        // letter code, so each group's data differs.
        const uint8_t v = static_cast<uint8_t>(label[0]);
        groups.push_back(b.dg({.first_channel_group = cg, .data = b.dt({v, 1, v, 2}), .comment = b.tx(label)}));
    }
    b.chain(groups);
    // fh2 comes first for the same reason: fh1 links to it.
    const uint64_t fh2 = b.fh(0, b.md("<FHcomment>two</FHcomment>"), 2000);
    const uint64_t fh1 = b.fh(fh2, b.md("<FHcomment>one</FHcomment>"), 1000);
    b.header({.first_data_group = groups[0],
              .first_file_history = fh1,
              .comment = b.md("<HDcomment/>"),
              .start_time_ns = 1'500'000'000'000'000'000ull,
              .time_zone_min = 60});
    return b;
}

}  // namespace

TEST(BlockWriter, SavedFileReadsBackTheSameModel) {
    Opened in = open_bytes(sample_file().file);
    ASSERT_TRUE(in.model);
    const Bytes first = save(in.model.get());
    ASSERT_FALSE(first.empty());
    // The first 8 bytes of a saved file are the identifier.
    EXPECT_EQ(std::string(first.begin(), first.begin() + 8), "MDF     ");

    Opened back = open_bytes(first);
    ASSERT_TRUE(back.model);
    MdfModel* m = back.model.get();
    // Lists keep their order: A, B, C and the history entries one, two.
    ASSERT_EQ(mdf_model_data_groups(m)->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        DataGroupBlock* dg = group_at(m, i);
        const char label = static_cast<char>('A' + i);
        EXPECT_EQ(block_text(dg->comment.get()), std::string(1, label));
        EXPECT_EQ(section_bytes(dg->data.get()), (Bytes{uint8_t(label), 1, uint8_t(label), 2}));
        auto* cg = block_as<ChannelGroupBlock>(dg->channel_groups.at(0));
        EXPECT_EQ(cg->cycle_count, 2u);
        ASSERT_EQ(cg->channels.size(), 2u);
        EXPECT_EQ(name_of(cg->channels[0].get()), std::string("first ") + label);
        EXPECT_EQ(name_of(cg->channels[1].get()), "Shared");
        EXPECT_EQ(block_as<ChannelBlock>(cg->channels[1])->byte_offset, 1u);
        auto* cc = block_as<ConversionBlock>(block_as<ChannelBlock>(cg->channels[0])->conversion);
        ASSERT_TRUE(cc);
        EXPECT_EQ(cc->values, (std::vector<double>{0.5, 2.0}));
        EXPECT_EQ(block_text(cc->unit.get()), "km/h");
        auto* si = block_as<SourceInfoBlock>(cg->acquisition_source);
        ASSERT_TRUE(si);
        EXPECT_EQ(si->bus_kind, 2u);
        EXPECT_EQ(block_text(si->name.get()), "CAN1");
    }
    HeaderBlock* hd = mdf_model_header(m);
    ASSERT_EQ(hd->file_history.size(), 2u);
    EXPECT_EQ(block_as<FileHistoryBlock>(hd->file_history[0])->time_ns, 1000u);
    EXPECT_EQ(block_text(block_as<FileHistoryBlock>(hd->file_history[1])->comment.get()), "<FHcomment>two</FHcomment>");
    EXPECT_EQ(mdf_model_header_comment(m), "<HDcomment/>");
    EXPECT_EQ(hd->start_time_ns, 1'500'000'000'000'000'000ull);
    EXPECT_EQ(hd->time_zone_offset_min, 60);

    // The header links the first data group, which links the second.
    const uint64_t first_dg = u64_at(first, 64 + 24);
    EXPECT_EQ(first_dg, group_at(m, 0)->file_position);
    EXPECT_EQ(u64_at(first, first_dg + 24), group_at(m, 1)->file_position);

    // Saving what was read back writes the same bytes: nothing drifts.
    EXPECT_EQ(save(m), first);
}

TEST(BlockWriter, SharedBlocksAreWrittenOnce) {
    Opened in = open_bytes(sample_file().file);
    const Bytes out = save(in.model.get());
    Opened back = open_bytes(out);
    ASSERT_TRUE(back.model);
    std::vector<uint64_t> shared_names;
    for (size_t i = 0; i < 3; ++i) {
        auto* cg = block_as<ChannelGroupBlock>(group_at(back.model.get(), i)->channel_groups.at(0));
        shared_names.push_back(block_as<ChannelBlock>(cg->channels[1])->name->file_position);
    }
    // All three channels' names point to one file position.
    EXPECT_EQ(shared_names, std::vector<uint64_t>(3, shared_names[0]));
    // One "Shared" text in the whole file.
    const std::string text(out.begin(), out.end());
    // find and rfind agree only when the string occurs exactly once.
    EXPECT_EQ(text.find("Shared"), text.rfind("Shared"));
}

TEST(BlockWriter, TextsArePaddedToMultiplesOfEight) {
    MdfBuilder b;
    b.header({.comment = b.md("abcde")});
    Opened in = open_bytes(b.file);
    const Bytes out = save(in.model.get());
    ASSERT_FALSE(out.empty());
    // The header's sixth link (index 5, 64 + 24 + 40 = 128) is its comment.
    const uint64_t md = u64_at(out, 64 + 24 + 5 * 8);
    EXPECT_EQ(md % 8, 0u);
    EXPECT_EQ(u64_at(out, md + 8), 30u);  // 24 + 5 + terminating zero
    // The block length of 30 rounds up to 32, so the file ends at md + 32 with no block after the
    // comment.
    ASSERT_EQ(out.size(), md + 32);       // followed by 2 zero bytes of padding
    EXPECT_EQ(std::string(out.begin() + md + 24, out.begin() + md + 29), "abcde");
    EXPECT_EQ(out[md + 29], 0);
    EXPECT_EQ(out[md + 30], 0);
    EXPECT_EQ(out[md + 31], 0);
}

TEST(BlockWriter, DataReadBeforeTheSaveIsWrittenWhole) {
    MdfBuilder b;
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint64_t cn = b.cn({.bit_count = 8});
    // 100 records of 10 bytes each match the 1000 data bytes.
    const uint64_t cg = b.cg({.first_channel = cn, .cycle_count = 100, .data_bytes = 10});
    b.header({.first_data_group = b.dg({.first_channel_group = cg, .data = b.dt(data)})});
    Opened in = open_bytes(b.file);
    DataGroupBlock* dg = group_at(in.model.get(), 0);
    CursorPtr cursor(cursor_create(dg));
    // Reading 37 records and then seeking to 500 leaves the section's stream mid-way; the save
    // must still copy all 1000 bytes from the start.
    for (int i = 0; i < 37; ++i) ASSERT_TRUE(read_record(dg, cursor.get()));
    Stream* section = data_section_stream(as_data_section(dg->data.get()));
    Bytes some(3);
    stream_seek(section, 500, SeekStart);
    stream_read(section, some.data(), some.size());

    Opened back = open_bytes(save(in.model.get()));
    ASSERT_TRUE(back.model);
    EXPECT_EQ(section_bytes(group_at(back.model.get(), 0)->data.get()), data);
}

// Unfinalized files whose conditions the open repaired come out finalized;
// flags nobody repaired stay, and so does "UnFinMF ".
TEST(BlockWriter, IdentificationFlags) {
    // flags and custom are the unfinalized and custom flags written; identifier and written are
    // what the save must produce.
    struct Case {
        uint16_t flags, custom;
        const char* identifier;
        uint16_t written;
    };
    // Cases: a finalized file; bit 2 alone, repaired on open, so the output is "MDF     " with 0;
    // bits 2 and 0, where bit 0 stays and so does "UnFinMF "; and custom flags 3 alone, kept with
    // "UnFinMF ".
    for (const Case& k : {Case{0, 0, "MDF     ", 0}, Case{1u << 2, 0, "MDF     ", 0},
                          Case{(1u << 2) | (1u << 0), 0, "UnFinMF ", 1u << 0}, Case{0, 3, "UnFinMF ", 0}}) {
        SCOPED_TRACE(k.flags);
        MdfBuilder b(k.flags || k.custom ? "UnFinMF " : "MDF     ", k.flags);
        // Byte 62 is the low byte of the custom flags in the identification block.
        b.file[62] = static_cast<uint8_t>(k.custom);
        const uint64_t cn = b.cn({.bit_count = 8});
        const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = 1});
        const uint64_t dg = b.dg({.first_channel_group = cg});
        b.header({.first_data_group = dg});
        // A length of 24 claims no data while 3 bytes follow. As the last block, its bytes run to
        // the end of the file.
        const uint64_t dt = b.block("##DT", {}, {1, 2, 3}, 24);  // stale length, the last block
        // Link index 2 of a data group is its data block.
        b.link(dg, 2, dt);
        Opened in = open_bytes(b.file);
        ASSERT_TRUE(in.model);
        const Bytes out = save(in.model.get());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(std::string(out.begin(), out.begin() + 8), k.identifier);
        EXPECT_EQ(out[60] | out[61] << 8, k.written);
        EXPECT_EQ(out[62] | out[63] << 8, k.custom);
        Opened back = open_bytes(out);
        // With flag bit 2 set, the saved section must hold the three bytes after the stale header.
        if (k.flags & (1u << 2)) {
            EXPECT_EQ(section_bytes(group_at(back.model.get(), 0)->data.get()), (Bytes{1, 2, 3}));
        }
    }
}

// A data block claiming more than the file holds is written with the bytes
// there are, and its length says so.
TEST(BlockWriter, DataLengthIsThatOfTheBytesCopied) {
    MdfBuilder b;
    const uint64_t cn = b.cn({.bit_count = 8});
    const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = 1});
    const uint64_t dg = b.dg({.first_channel_group = cg});
    b.header({.first_data_group = dg});
    // The claimed length of 1 MiB lies far past the end of the file, which holds only the 4 bytes.
    b.link(dg, 2, b.block("##DT", {}, {4, 5, 6, 7}, 1 << 20));
    Opened in = open_bytes(b.file);
    ASSERT_TRUE(in.model);
    const Bytes out = save(in.model.get());
    Opened back = open_bytes(out);
    ASSERT_TRUE(back.model);
    DataGroupBlock* g = group_at(back.model.get(), 0);
    // 28 = the 24-byte block header + the 4 data bytes actually copied.
    EXPECT_EQ(g->data->header.length, 28u);
    EXPECT_EQ(section_bytes(g->data.get()), (Bytes{4, 5, 6, 7}));
}

// Any write that is refused fails the save, wherever it happens: in the
// identification block, a channel, a chain link, the middle of the data.
TEST(BlockWriter, EveryWriteIsChecked) {
    Opened in = open_bytes(sample_file().file);
    const Bytes whole = save(in.model.get());
    ASSERT_FALSE(whole.empty());
    // The limits put the refusal in the identification block (0 and 10), in early blocks, mid-file
    // and in the last bytes.
    for (uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{100}, uint64_t{700}, whole.size() / 2, whole.size() - 20,
                           whole.size() - 1}) {
        SCOPED_TRACE(limit);
        // A fresh model each round, so a failed save cannot affect the next one.
        Opened again = open_bytes(sample_file().file);
        // Accepts the first `limit` bytes written, then refuses.
        StreamPtr memory(memory_stream_create());
        FaultyStream out = faulty_over(memory.get());
        out.write_limit = limit;
        Status status;
        EXPECT_FALSE(mdf_model_save(again.model.get(), &out, &status));
        EXPECT_EQ(status.cause, Cause::Io);
        EXPECT_STREQ(status.message, "Could not write the MDF file");
    }
    StreamPtr memory(memory_stream_create());
    FaultyStream enough = faulty_over(memory.get());
    enough.write_limit = 4 * whole.size();  // gaps are filled before they are written over
    Opened again = open_bytes(sample_file().file);
    Status status;
    // A failure preset in the status must be cleared by a successful save.
    status_fail(&status, Cause::Io, "left over");
    EXPECT_TRUE(mdf_model_save(again.model.get(), &enough, &status));
    EXPECT_TRUE(status.ok());
}

TEST(BlockWriter, AbsentModelOrStream) {
    StreamPtr out(memory_stream_create());
    Status status;
    EXPECT_FALSE(mdf_model_save(nullptr, out.get(), &status));
    EXPECT_EQ(status.cause, Cause::Invalid);
    Opened in = open_bytes(sample_file().file);
    EXPECT_FALSE(mdf_model_save(in.model.get(), nullptr));
    BlockWriter writer;
    // A null block with a writer must also return false.
    EXPECT_FALSE(save_block(nullptr, &writer, nullptr));
}

// Damaged files that still open are written without harm, and what a save
// reports as written opens again.
TEST(BlockWriter, DamagedFilesSaveSafely) {
    LogCapture quiet;  // the damage is reported as the files open
    const MdfBuilder good = sample_file();
    // A fixed seed makes every round reproducible.
    std::mt19937 random(7);
    int saved = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes bad = good.file;
        // Damages 1 to 4 bytes per round, never in the identification block; a third of the writes
        // are 0xFF, the rest random.
        for (int k = 0; k < 1 + round % 4; ++k)
            bad[64 + random() % (bad.size() - 64)] = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
        Opened in = open_bytes(bad);
        if (!in.model) continue;
        const Bytes out = save(in.model.get());
        // Only a save that succeeded must produce a file that opens again.
        if (out.empty()) continue;
        ++saved;
        EXPECT_TRUE(open_bytes(out).model) << "round " << round;
    }
    // Enough of the 400 rounds must get through opening and saving for the check to mean
    // something.
    EXPECT_GT(saved, 20);
}
