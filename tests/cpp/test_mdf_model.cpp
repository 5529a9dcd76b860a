// Opening MDF4 files: the block graph, its lists, links, texts and fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mdf/model.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;

namespace {

// Puts the builder's stream into *keep so that the caller holds it while the model is in use; the
// model receives only the raw pointer from get(). The result is empty when the open fails, which
// the tests check with ASSERT_TRUE or EXPECT_FALSE.
MdfModelPtr open(const MdfBuilder& b, StreamPtr* keep) {
    *keep = b.stream();
    return MdfModelPtr(mdf_model_open(keep->get()));
}

// Yields nullptr when the model has no data group list or i is past its end, so a test can chain
// lookups and assert only once at the end.
DataGroupBlock* group_at(const MdfModel* m, size_t i) {
    BlockList* groups = mdf_model_data_groups(m);
    return groups && i < groups->size() ? block_as<DataGroupBlock>((*groups)[i]) : nullptr;
}

// Applies the same bounds rule one level down: nullptr if the data group is missing or cg is past
// its channel groups.
ChannelGroupBlock* channel_group_at(const MdfModel* m, size_t dg, size_t cg) {
    DataGroupBlock* g = group_at(m, dg);
    return g && cg < g->channel_groups.size() ? block_as<ChannelGroupBlock>(g->channel_groups[cg]) : nullptr;
}

// Collects each description's name in order. A channel without a name block contributes an empty
// string, as NilLinksYieldNoBlocks shows.
std::vector<std::string> description_names(ChannelGroupBlock* cg) {
    std::vector<std::string> names;
    for (const ChannelDescription& d : *channel_group_descriptions(cg)) names.push_back(d.name);
    return names;
}

// Adds one data group with one channel group holding the given channels;
// returns the data group's offset.
uint64_t one_group(MdfBuilder& b, const std::vector<Cn>& channels, uint64_t data = 0) {
    // Each channel is written first and then chained, so the channel group can link to the head of
    // the chain.
    std::vector<uint64_t> cns;
    for (const Cn& c : channels) cns.push_back(b.cn(c));
    b.chain(cns);
    // With no channels the first-channel link is 0, the nil link, and the group is empty. The
    // group always claims 8 data bytes, whatever the channels are.
    const uint64_t cg = b.cg({.first_channel = cns.empty() ? 0 : cns[0], .data_bytes = 8});
    // A data offset of 0 leaves the data group without a data block.
    const uint64_t dg = b.dg({.first_channel_group = cg, .data = data});
    b.header({.first_data_group = dg});
    return dg;
}

}  // namespace

// Only bit_count is set, so every other link of the channel, group and data group is 0. Each must
// load as a null pointer, not as a block read at offset 0.
TEST(MdfModel, NilLinksYieldNoBlocks) {
    MdfBuilder b;
    one_group(b, {Cn{.bit_count = 8}});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ChannelGroupBlock* cg = channel_group_at(m.get(), 0, 0);
    ASSERT_TRUE(cg);
    auto* cn = block_as<ChannelBlock>(cg->channels.at(0));
    ASSERT_TRUE(cn);
    EXPECT_FALSE(cn->name || cn->source || cn->conversion || cn->data || cn->unit || cn->comment);
    EXPECT_FALSE(cg->acquisition_name || cg->acquisition_source || group_at(m.get(), 0)->data);
    // The last channel of a one-element chain keeps kNil as its next link.
    EXPECT_EQ(cn->chain_next, kNil);
    // With one channel group and no record id size set, the data group counts as plain.
    EXPECT_TRUE(data_group_is_plain(group_at(m.get(), 0)));
    // Both header comment accessors give empty text when the header has no comment link.
    EXPECT_TRUE(mdf_model_header_comment(m.get()).empty());
    EXPECT_TRUE(header_comment_text(mdf_model_header(m.get())).empty());
    // One unnamed channel gives exactly one description, with an empty name.
    EXPECT_EQ(description_names(cg), std::vector<std::string>{""});
}

TEST(MdfModel, TextLinkedTwiceIsLoadedOnceAndFreedWithItsLastHolder) {
    MdfBuilder b;
    const uint64_t name = b.tx("Shared");
    const uint64_t a = b.cn({.name = name, .bit_count = 8});
    // Both channels link to the same text offset; the second sits one byte further into the
    // two-byte record.
    const uint64_t c = b.cn({.name = name, .byte_offset = 1, .bit_count = 8});
    b.chain({a, c});
    b.header({.first_data_group = b.dg({.first_channel_group = b.cg({.first_channel = a, .data_bytes = 2})})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ChannelGroupBlock* cg = channel_group_at(m.get(), 0, 0);
    auto* first = block_as<ChannelBlock>(cg->channels.at(0));
    auto* second = block_as<ChannelBlock>(cg->channels.at(1));
    ASSERT_TRUE(first && second);
    // The same pointer in both channels means the text was loaded once and then shared.
    EXPECT_EQ(first->name.get(), second->name.get());
    EXPECT_EQ(first->name->file_position, name);
    // A use count of 2 shows that the two channel name links are the only owners of the text.
    EXPECT_EQ(first->name.use_count(), 2);
    EXPECT_EQ(block_text(first->name.get()), "Shared");
    // The weak pointer is taken before the reset, so its expiry proves that closing the model
    // released both holders.
    std::weak_ptr<Block> watch = first->name;
    m.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(MdfModel, ChainsAreListedInFileOrder) {
    MdfBuilder b;
    std::vector<uint64_t> cgs, dgs;
    // Three channel groups with record ids 1, 2 and 3, chained in that order.
    for (uint64_t id = 1; id <= 3; ++id) cgs.push_back(b.cg({.record_id = id, .data_bytes = 1}));
    b.chain(cgs);
    // Only the first data group links to the channel groups; the other two are empty.
    for (int i = 0; i < 3; ++i) dgs.push_back(b.dg({.first_channel_group = i == 0 ? cgs[0] : 0, .record_id_size = 1}));
    b.chain(dgs);
    // The second history block, time 2, is built first so the first one, time 1, can link to it.
    // The loaded list must follow the links and give times 1 then 2.
    const uint64_t fh2 = b.fh(0, 0, 2);
    b.header({.first_data_group = dgs[0], .first_file_history = b.fh(fh2, 0, 1)});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ASSERT_EQ(mdf_model_data_groups(m.get())->size(), 3u);
    // Groups appear in link order and keep their file positions.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(group_at(m.get(), i)->file_position, dgs[i]);
    DataGroupBlock* g = group_at(m.get(), 0);
    ASSERT_EQ(g->channel_groups.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(channel_group_at(m.get(), 0, i)->record_id, i + 1);
    // Three channel groups under one-byte record ids make the data group not plain.
    EXPECT_FALSE(data_group_is_plain(g));
    const BlockList& history = mdf_model_header(m.get())->file_history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(block_as<FileHistoryBlock>(history[0])->time_ns, 1u);
    EXPECT_EQ(block_as<FileHistoryBlock>(history[1])->time_ns, 2u);
}

TEST(MdfModel, UnknownTagFailsWithItsFourCharacters) {
    MdfBuilder b;
    // A block with an unknown tag that is reachable only as the data group's comment. Loading it
    // fails the whole open, not just the comment.
    const uint64_t odd = b.block("##XY", {}, {1, 2, 3});
    b.header({.first_data_group = b.dg({.comment = odd})});
    LogCapture log;
    StreamPtr s;
    EXPECT_FALSE(open(b, &s));
    // The count of log lines is streamed to help diagnose a failure.
    EXPECT_TRUE(log.has(LogLevel::Error, "Unable to load block header for type ##XY")) << log.lines.size();
}

TEST(MdfModel, UnfinalizedIdentificationOpensWithItsFlags) {
    // The builder takes the identifier and the unfinalized flags. Nothing needs repair here, so
    // the working flags and the flags as read both stay 0x0021.
    MdfBuilder b("UnFinMF ", 0x0021);
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    EXPECT_EQ(mdf_model_id(m.get())->unfinalized_flags, 0x0021);
    EXPECT_EQ(mdf_model_id(m.get())->unfinalized_flags_as_read, 0x0021);
    EXPECT_EQ(mdf_model_id(m.get())->file_identifier, "UnFinMF ");
    EXPECT_EQ(mdf_model_id(m.get())->format_version, "4.10    ");

    // An identifier other than "MDF     " or "UnFinMF " makes the open fail.
    MdfBuilder wrong("MDF4    ");
    StreamPtr s2;
    EXPECT_FALSE(open(wrong, &s2));
}

TEST(MdfModel, LinkToWrongKindReadsAsAbsent) {
    MdfBuilder b;
    // The conversion link points at a text block instead of a conversion block.
    one_group(b, {Cn{.conversion = b.tx("not a conversion"), .bit_count = 8}});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    auto* channel = block_as<ChannelBlock>(channel_group_at(m.get(), 0, 0)->channels.at(0));
    // The link still holds the loaded block; only typed access through block_as rejects it.
    ASSERT_TRUE(channel && channel->conversion);
    EXPECT_EQ(block_as<ConversionBlock>(channel->conversion), nullptr);
    EXPECT_NE(block_as<TextBlock>(channel->conversion), nullptr);
    const ChannelDescription& d = channel_group_descriptions(channel_group_at(m.get(), 0, 0))->at(0);
    // The description treats a wrong-kind conversion as no conversion, so 7.0 comes back
    // unchanged.
    EXPECT_EQ(conversion_evaluate(&d.conversion, 7.0), 7.0);
}

TEST(MdfModel, UnsupportedHeaderAndGroupLinksFail) {
    // Cases 1 to 3 put a text block behind the header's event link, the header's channel hierarchy
    // link, and the channel group's link 4. Each case must fail.
    for (int which : {1, 2, 3}) {
        MdfBuilder b;
        const uint64_t cg = b.cg({.data_bytes = 1});
        const uint64_t dg = b.dg({.first_channel_group = cg});
        const uint64_t extra = b.tx("x");
        Hd h{.first_data_group = dg};
        if (which == 0) h.attachment = extra;
        if (which == 1) h.event = extra;
        if (which == 2) h.channel_hierarchy = extra;
        b.header(h);
        // link(block, index, target) overwrites one link of a block that has already been built.
        if (which == 3) b.link(cg, 4, extra);  // sample reduction
        LogCapture log;
        // The stream is kept in s here because the overload taking a Status is called directly,
        // without the helper.
        StreamPtr s = b.stream();
        Status status;
        EXPECT_FALSE(mdf_model_open(s.get(), &status)) << which;
        EXPECT_TRUE(log.has(LogLevel::Error, "Unsupported parameter present in file")) << which;
        // The status gives the cause Unsupported and a generic message, while the log carries the
        // specific reason.
        EXPECT_EQ(status.cause, Cause::Unsupported) << which;
        EXPECT_STREQ(status.message, "Could not open stream as MDF") << which;
    }
}

TEST(MdfModel, HeaderAttachmentIsLeftAlone) {
    // A database a logger attached: not needed to read the data, not loaded
    // (here it is not even a block).
    MdfBuilder b;
    const uint64_t cg = b.cg({.data_bytes = 1});
    // The attachment link, 8, does not point at any block. The open still succeeds and logs
    // nothing, so that link is never followed.
    b.header({.first_data_group = b.dg({.first_channel_group = cg}), .attachment = 8});
    LogCapture log;
    StreamPtr s;
    EXPECT_TRUE(open(b, &s));
    EXPECT_TRUE(log.lines.empty());
}

TEST(MdfModel, StartTimeInUtcAndLocalTime) {
    MdfBuilder b;
    // 1e9 ns is 1 s. Local time adds the 60-minute time zone and the 60-minute daylight saving: 1
    // + 7200 = 7201.
    b.header({.start_time_ns = 1000000000, .time_zone_min = 60, .daylight_saving_min = 60});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    EXPECT_EQ(mdf_model_start_time(m.get(), true), 1.0);
    EXPECT_EQ(mdf_model_start_time(m.get(), false), 7201.0);
    // A null model gives a start time of 0.0.
    EXPECT_EQ(mdf_model_start_time(nullptr, true), 0.0);

    // The header is set again on the same builder with 1.5e18 ns, which must convert to exactly
    // 1.5e9 seconds.
    b.header({.start_time_ns = 1500000000000000000ull});
    m = open(b, &s);
    ASSERT_TRUE(m);
    EXPECT_EQ(mdf_model_start_time(m.get(), true), 1.5e9);
}

TEST(MdfModel, HeaderCommentIsTheMetadataText) {
    MdfBuilder b;
    // A metadata block as the comment: mdf_model_header_comment returns its XML text.
    b.header({.comment = b.md("<HDcomment/>")});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    EXPECT_EQ(mdf_model_header_comment(m.get()), "<HDcomment/>");

    MdfBuilder t;
    // A plain text comment gives an empty metadata comment, while header_comment_text still
    // returns the text.
    t.header({.comment = t.tx("plain")});
    m = open(t, &s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(mdf_model_header_comment(m.get()).empty());
    EXPECT_EQ(header_comment_text(mdf_model_header(m.get())), "plain");
}

// Each class requires its exact link count; the block, its parents and the
// open fail otherwise.
// Builds one data group whose block of the given kind carries `extra` more
// (or, negative, fewer) links than its plain form; the others are plain.
// Extra links point at a text block.
bool open_with_link_count(int kind, int extra) {
    // The kind codes are 0 DG, 1 CG, 2 CN, 3 CC, 4 SI, 5 FH and 6 TX, as the second argument of
    // each links call shows.
    MdfBuilder b;
    const uint64_t text = b.tx("extra");
    // Returns the plain list untouched for the other kinds. A negative extra drops links from the
    // end, so CN with -1 keeps 7; a positive extra appends links to the text block.
    auto links = [&](std::vector<uint64_t> plain, int which) {
        if (kind != which) return plain;
        if (extra < 0) plain.resize(plain.size() + extra);
        for (int i = 0; i < extra; ++i) plain.push_back(text);
        return plain;
    };
    // For kind 6 the text is built raw with links, so that a text carrying links can be tried;
    // otherwise it is a plain text block.
    const uint64_t tx = kind == 6 ? b.block("##TX", links({}, 6), {'a', 0}) : b.tx("name");
    const uint64_t cc =
        b.block("##CC", links({0, 0, 0, 0}, 3), Fields().u8(1).zeros(5).u16(2).f64(0).f64(0).f64(0).f64(1).bytes);
    const uint64_t si = b.block("##SI", links({0, 0, 0}, 4), Fields().u8(2).u8(2).zeros(6).bytes);
    Fields cn_fields;
    cn_fields.u8(0).u8(0).u8(0).u8(0).u32(0).u32(8).zeros(64);
    // In the CN links, index 2 names the text and index 4 the conversion.
    const uint64_t cn = b.block("##CN", links({0, 0, tx, 0, cc, 0, 0, 0}, 2), cn_fields.bytes);
    // In the CG links, index 1 is the first channel and index 3 is the acquisition source.
    const uint64_t cg = b.block("##CG", links({0, cn, 0, si, 0, 0}, 1),
                                Fields().u64(0).u64(0).u16(0).u16(0).zeros(4).u32(1).u32(0).bytes);
    // In the DG links, index 1 is the channel group and index 2 a data block holding one byte.
    const uint64_t dg = b.block("##DG", links({0, cg, b.dt({7}), 0}, 0), std::vector<uint8_t>(8, 0));
    const uint64_t fh = b.block("##FH", links({0, 0}, 5), Fields().u64(5).zeros(8).bytes);
    b.header({.first_data_group = dg, .first_file_history = fh});
    StreamPtr s;
    // Returns only success or failure; the caller reads the log through its own LogCapture.
    return static_cast<bool>(open(b, &s));
}

TEST(MdfModel, LinksOfLaterVersionsAreIgnored) {
    const char* names[] = {"DG", "CG", "CN", "CC", "SI", "FH"};
    // Each block kind with 1 or 3 extra links must open without a single log line, so the extra
    // links are ignored.
    for (int kind = 0; kind < 6; ++kind) {
        for (int extra : {1, 3}) {
            LogCapture log;
            EXPECT_TRUE(open_with_link_count(kind, extra)) << names[kind] << " + " << extra;
            EXPECT_TRUE(log.lines.empty()) << names[kind];
        }
    }
}

TEST(MdfModel, TooFewLinksFailWithTheReason) {
    const char* tags[] = {"##DG", "##CG", "##CN", "##CC", "##SI", "##FH"};
    // The plain link counts, in the same order as the tags. They match the list sizes in
    // open_with_link_count.
    const int plain[] = {4, 6, 8, 4, 3, 2};
    for (int kind = 0; kind < 6; ++kind) {
        LogCapture log;
        EXPECT_FALSE(open_with_link_count(kind, -1)) << tags[kind];
        bool said = false;
        // Looks for an error whose tag starts at character 6 and that states the required count,
        // for example "fewer than the 8 it needs" for CN.
        for (const auto& [level, text] : log.lines)
            said |=
                level == static_cast<int32_t>(LogLevel::Error) && text.find(tags[kind]) == 6 &&
                text.find("links, fewer than the " + std::to_string(plain[kind]) + " it needs") != std::string::npos;
        EXPECT_TRUE(said) << tags[kind];
    }
    // A text has no links in any version.
    LogCapture log;
    // A text given one link fails, and the first log line says that a text has none.
    EXPECT_FALSE(open_with_link_count(6, 1));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].text.find("links, a text has none"), std::string::npos) << log.lines[0].text;
}

TEST(MdfModel, ChannelWithAttachmentsReadsItsFields) {
    // A channel of a later version: one attachment link after the eight.
    MdfBuilder b;
    // An attachment block with three links and 40 zero bytes, reached only through the channel's
    // ninth link.
    const uint64_t attachment = b.block("##AT", {0, 0, 0}, std::vector<uint8_t>(40, 0));
    Fields f;
    // Read by the loader, these fields give bit offset 3, byte offset 2, bit count 12 and
    // attachment count 1, as asserted below.
    f.u8(0).u8(0).u8(0).u8(3).u32(2).u32(12).u32(0).u32(0).u8(0).u8(0).u16(1).zeros(48);
    const uint64_t cn = b.block("##CN", {0, 0, b.tx("Speed"), 0, 0, 0, 0, 0, attachment}, f.bytes);
    const uint64_t cg = b.cg({.first_channel = cn, .data_bytes = 4});
    b.header({.first_data_group = b.dg({.first_channel_group = cg})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    auto* channel = block_as<ChannelBlock>(channel_group_at(m.get(), 0, 0)->channels.at(0));
    EXPECT_EQ(channel->bit_offset, 3);
    EXPECT_EQ(channel->byte_offset, 2u);
    EXPECT_EQ(channel->bit_count, 12u);
    EXPECT_EQ(channel->attachment_count, 1);
    // Kept in its plain form: eight links.
    EXPECT_EQ(channel->header.link_count, 8u);
    // 160 = 24 header bytes + 8 links × 8 + 72 field bytes; with the ninth link kept it would be
    // 168.
    EXPECT_EQ(channel->header.length, 160u);
}

TEST(MdfModel, ConversionsOfDescriptions) {
    MdfBuilder b;
    const uint64_t linear = b.cc({.type = 1, .values = {10.0, 0.5}});  // offset, factor
    const uint64_t table = b.cc({.type = 5, .values = {1, 100, 2, 200, 1, 300, 9}});
    const uint64_t rational = b.cc({.type = 2, .values = {0, 2, 0, 0, 0, 1}});
    // A linear conversion given only one value.
    const uint64_t short_linear = b.cc({.type = 1, .values = {3}});
    std::vector<uint64_t> cns;
    // Five channels, with the table used by both the second and the fifth.
    for (uint64_t cc : {linear, table, rational, short_linear, table})
        cns.push_back(b.cn({.conversion = cc, .bit_count = 8}));
    b.chain(cns);
    b.header({.first_data_group = b.dg({.first_channel_group = b.cg({.first_channel = cns[0], .data_bytes = 1})})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ChannelGroupBlock* cg = channel_group_at(m.get(), 0, 0);
    const auto& d = *channel_group_descriptions(cg);
    ASSERT_EQ(d.size(), 5u);
    // Offset 10 plus factor 0.5 times 4 gives 12.
    EXPECT_EQ(conversion_evaluate(&d[0].conversion, 4.0), 12.0);
    // The pairs are (1,100), (2,200) and (1,300). Key 1 gives 100, so the first of the duplicate
    // keys wins.
    EXPECT_EQ(conversion_evaluate(&d[1].conversion, 1.0), 100.0);
    EXPECT_EQ(conversion_evaluate(&d[1].conversion, 2.0), 200.0);
    EXPECT_EQ(conversion_evaluate(&d[1].conversion, 9.0), 9.0);  // the odd last value is no key
    // The rational conversion with these values is expected to leave 5.0 unchanged, as is the
    // linear conversion with a single value.
    EXPECT_EQ(conversion_evaluate(&d[2].conversion, 5.0), 5.0);
    EXPECT_EQ(conversion_evaluate(&d[3].conversion, 5.0), 5.0);
    // Both channels using the table share one map with the conversion block.
    EXPECT_EQ(conversion_evaluate(&d[4].conversion, 2.0), 200.0);
    auto* table_block = block_as<ConversionBlock>(block_as<ChannelBlock>(cg->channels[1])->conversion);
    ASSERT_TRUE(table_block && table_block->value_table);
    // Three owners: the conversion block and the two descriptions that use the table.
    EXPECT_EQ(table_block->value_table.use_count(), 3);
    ChannelDescription copy = d[4];
    EXPECT_EQ(conversion_evaluate(&copy.conversion, 1.0), 100.0);
    // Copying a description adds one more owner of the same map, making 4.
    EXPECT_EQ(table_block->value_table.use_count(), 4);

    auto* cc = block_as<ConversionBlock>(block_as<ChannelBlock>(cg->channels[0])->conversion);
    ASSERT_TRUE(cc);
    double v = 0;
    // conversion_value reads the raw values by index. Index 2 is past the linear conversion's two
    // values, so it returns false.
    EXPECT_TRUE(conversion_value(cc, 0, &v));
    EXPECT_EQ(v, 10.0);
    EXPECT_TRUE(conversion_value(cc, 1, &v));
    EXPECT_EQ(v, 0.5);
    EXPECT_FALSE(conversion_value(cc, 2, &v));
}

TEST(MdfModel, DescriptionsFollowCompositionsDepthFirst) {
    MdfBuilder b;
    const uint64_t a1 = b.cn({.name = b.tx("A1"), .bit_count = 8});
    const uint64_t a2 = b.cn({.name = b.tx("A2"), .bit_offset = 2, .byte_offset = 3, .bit_count = 4});
    b.chain({a1, a2});
    // Channel A is composed of A1 and A2 and is chained with B.
    const uint64_t a = b.cn({.composition = a1, .name = b.tx("A"), .bit_count = 16});
    const uint64_t bb = b.cn({.name = b.tx("B"), .bit_count = 8});
    b.chain({a, bb});
    b.header({.first_data_group = b.dg({.first_channel_group = b.cg({.first_channel = a, .data_bytes = 4})})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ChannelGroupBlock* cg = channel_group_at(m.get(), 0, 0);
    // A is replaced by its members, depth first, and B follows them.
    EXPECT_EQ(description_names(cg), (std::vector<std::string>{"A1", "A2", "B"}));
    EXPECT_EQ(block_as<ChannelBlock>(cg->channels[0])->composition.size(), 2u);
    const ChannelDescription& d = cg->descriptions[1];
    // Byte offset 3 × 8 + bit offset 2 = 26.
    EXPECT_EQ(d.bit_position, 26u);
    EXPECT_EQ(d.bit_count, 4u);
    // Data type 0, the builder's apparent default, gives an unsigned little-endian value.
    EXPECT_EQ(d.value_kind, ValueKind::UnsignedInteger);
    EXPECT_EQ(d.little_endian, 1);
}

// Nesting well below the loader's depth limit loads; the leaf is described.
TEST(MdfModel, CompositionNestedTwentyDeep) {
    MdfBuilder b;
    uint64_t inner = b.cn({.name = b.tx("leaf"), .bit_count = 8});
    // Builds 21 channels in all; each level is composed of the level before it.
    for (int i = 0; i < 20; ++i) inner = b.cn({.composition = inner, .name = b.tx("level"), .bit_count = 8});
    b.header({.first_data_group = b.dg({.first_channel_group = b.cg({.first_channel = inner, .data_bytes = 1})})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    EXPECT_EQ(description_names(channel_group_at(m.get(), 0, 0)), std::vector<std::string>{"leaf"});
}

TEST(MdfModel, DataTypesOfDescriptions) {
    MdfBuilder b;
    struct Expected {
        ValueKind kind;
        uint8_t little_endian;
    };
    // Data types 0 to 5 and 10, then two the reader cannot decode (a Latin-1
    // string and a MIME sample).
    const std::vector<std::pair<uint8_t, Expected>> types = {
        {0, {ValueKind::UnsignedInteger, 1}},  {1, {ValueKind::UnsignedInteger, 0}},
        {2, {ValueKind::SignedInteger, 1}},    {3, {ValueKind::SignedInteger, 0}},
        {4, {ValueKind::FloatingPoint, 1}},    {5, {ValueKind::FloatingPoint, 0}},
        {10, {ValueKind::ByteArray, 1}},       {6, {ValueKind::UnsignedInteger, 0}},
        {11, {ValueKind::UnsignedInteger, 0}},
    };
    std::vector<Cn> channels;
    for (const auto& [type, expected] : types)
        channels.push_back(Cn{.name = b.tx("c" + std::to_string(type)), .data_type = type, .bit_count = 32});
    one_group(b, channels);
    LogCapture log;
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ChannelGroupBlock* cg = channel_group_at(m.get(), 0, 0);
    // Calling this builds the descriptions again, so repeated warnings would show up below.
    ASSERT_TRUE(channel_group_descriptions(cg));  // one more build
    const auto& d = cg->descriptions;
    ASSERT_EQ(d.size(), types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(d[i].value_kind, types[i].second.kind) << "data type " << int{types[i].first};
        EXPECT_EQ(d[i].little_endian, types[i].second.little_endian) << "data type " << int{types[i].first};
    }
    // Index 3 has data type 3, and index 7 has data type 6.
    EXPECT_EQ(block_as<ChannelBlock>(cg->channels[3])->data_type_code, DataTypeCode::SignedBigEndian);
    EXPECT_EQ(block_as<ChannelBlock>(cg->channels[7])->data_type_code, DataTypeCode::Unsupported);
    // Each undecodable channel is reported once, with the type the file
    // gives it, however often its group's descriptions are built.
    std::vector<std::string> warnings;
    // Only warnings are kept; other log levels are ignored.
    for (const auto& [level, text] : log.lines)
        if (level == static_cast<int32_t>(LogLevel::Warning)) warnings.push_back(text);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Unsupported channel data type: 6 (channel \"c6\")",
                                                  "Unsupported channel data type: 11 (channel \"c11\")"}));
}

// A channel whose flags say its invalidation bit is valid gets that bit,
// counted after the group's data bytes; without the flag, or with a bit
// beyond the invalidation bytes, it has none.
TEST(MdfModel, InvalidationBitsOfDescriptions) {
    MdfBuilder b;
    // Flags 2 marks the invalidation bit as valid. With two invalidation bytes the valid positions
    // are 0 to 15.
    const uint64_t c0 = b.cn({.bit_count = 8, .flags = 2, .invalidation_bit_position = 3});
    const uint64_t c1 = b.cn({.byte_offset = 1, .bit_count = 8, .flags = 0, .invalidation_bit_position = 4});
    const uint64_t c2 = b.cn({.byte_offset = 2, .bit_count = 8, .flags = 2, .invalidation_bit_position = 15});
    const uint64_t c3 = b.cn({.byte_offset = 3, .bit_count = 8, .flags = 2, .invalidation_bit_position = 16});
    // A structure marked by bit 9 as a whole: a member without a bit of its
    // own takes the structure's.
    const uint64_t m0 = b.cn({.byte_offset = 4, .bit_count = 8});
    const uint64_t m1 = b.cn({.byte_offset = 5, .bit_count = 8, .flags = 2, .invalidation_bit_position = 1});
    b.chain({m0, m1});
    const uint64_t parent =
        b.cn({.composition = m0, .byte_offset = 4, .bit_count = 16, .flags = 2, .invalidation_bit_position = 9});
    b.chain({c0, c1, c2, c3, parent});
    // Six data bytes, so invalidation bits start at bit 48 of the record.
    const uint64_t cg = b.cg({.first_channel = c0, .data_bytes = 6, .invalidation_bytes = 2});
    b.header({.first_data_group = b.dg({.first_channel_group = cg})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    const auto& d = channel_group_at(m.get(), 0, 0)->descriptions;
    // Six descriptions: c0 to c3, then the parent replaced by m0 and m1.
    ASSERT_EQ(d.size(), 6u);
    // m0 has no bit of its own and takes the parent's 9: 48 + 9 = 57.
    EXPECT_EQ(d[4].invalidation_bit, 6u * 8 + 9);
    // m1's own position 1 gives 49, not the parent's bit.
    EXPECT_EQ(d[5].invalidation_bit, 6u * 8 + 1);
    EXPECT_EQ(d[0].invalidation_bit, 6u * 8 + 3);
    // c1 has flag 0, so it has no bit even though a position is given.
    EXPECT_EQ(d[1].invalidation_bit, kNoInvalidationBit);
    // Position 15 is the last bit of the two invalidation bytes, giving 63; position 16 falls
    // beyond them.
    EXPECT_EQ(d[2].invalidation_bit, 6u * 8 + 15);
    EXPECT_EQ(d[3].invalidation_bit, kNoInvalidationBit);
}

TEST(MdfModel, TextBlocksKeepAllButTheLastByte) {
    MdfBuilder b;
    // 9 text bytes + 7 zeros = 16 data bytes; with the 24-byte header that makes 40.
    const uint64_t padded = b.block("##TX", {}, Fields().text("Timestamp").zeros(7).bytes);  // length 40
    const uint64_t empty = b.block("##TX", {}, {});                                          // length 24
    one_group(b, {Cn{.name = padded, .bit_count = 8}, Cn{.name = empty, .bit_count = 8}});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    ChannelGroupBlock* cg = channel_group_at(m.get(), 0, 0);
    auto* t1 = block_as<TextBlock>(block_as<ChannelBlock>(cg->channels[0])->name);
    auto* t2 = block_as<TextBlock>(block_as<ChannelBlock>(cg->channels[1])->name);
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t1->header.length, 40u);
    // Keeps 15 of the 16 data bytes, and c_str stops at the first zero.
    EXPECT_EQ(t1->text.size(), 15u);
    EXPECT_STREQ(t1->text.c_str(), "Timestamp");
    EXPECT_EQ(t2->header.length, 24u);
    // A length of 24 is a header alone, so the text is empty.
    EXPECT_TRUE(t2->text.empty());
    // The description's name ends at the terminator, so the role is found.
    // (Names are also capped at 1024 bytes; see NamesAreCapped.)
    EXPECT_EQ(cg->descriptions[0].name, "Timestamp");
    EXPECT_EQ(cg->descriptions[0].role, SignalRole::Timestamp);
}

TEST(MdfModel, NamesAreCapped) {
    MdfBuilder b;
    // A 5000-character name is cut to 1024 characters.
    one_group(b, {Cn{.name = b.tx(std::string(5000, 'n')), .bit_count = 8}});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    EXPECT_EQ(channel_group_at(m.get(), 0, 0)->descriptions.at(0).name, std::string(1024, 'n'));
}

TEST(MdfModel, DataSectionStreamClampsToTheSection) {
    std::vector<uint8_t> payload(1000);
    // payload[i] = i mod 256, so a byte's value shows its position for the first 256 bytes.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    MdfBuilder b;
    one_group(b, {Cn{.bit_count = 8}}, b.dt(payload));
    // The 500 trailing 0xEE bytes must never be reached through the section.
    b.file.resize(b.file.size() + 500, 0xEE);  // bytes after the block are not part of it
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    auto* data = block_as<DataBlock>(group_at(m.get(), 0)->data);
    ASSERT_TRUE(data);
    // 24 header bytes + 1000 payload bytes = 1024.
    EXPECT_EQ(data->header.length, 1024u);
    EXPECT_EQ(data_section_size(data), 1000u);
    Stream* section = data_section_stream(data);
    std::vector<uint8_t> buffer(4096);
    // A 4096-byte read returns the 1000 bytes of the section; the next read, at the end, returns
    // 0.
    EXPECT_EQ(stream_read(section, buffer.data(), 4096), 1000);
    EXPECT_EQ(buffer[999], payload[999]);
    EXPECT_EQ(stream_read(section, buffer.data(), 4096), 0);
    // A seek past the end is clamped to the section size, 1000.
    EXPECT_EQ(stream_seek(section, 5000, SeekStart), 1000);
    EXPECT_EQ(stream_tell(section), 1000);
    EXPECT_EQ(stream_seek(section, 10, SeekStart), 10);
    // A relative seek from 10 by 5 gives 15, and the byte read there is 15.
    EXPECT_EQ(stream_seek(section, 5, SeekCurrent), 15);
    EXPECT_EQ(stream_read(section, buffer.data(), 1), 1);
    EXPECT_EQ(buffer[0], 15);
    // 100 before the end is 900. A negative absolute seek returns -1, and a write returns -2.
    EXPECT_EQ(stream_seek(section, -100, SeekEnd), 900);
    EXPECT_EQ(stream_seek(section, -1, SeekStart), -1);
    EXPECT_EQ(stream_write(section, buffer.data(), 1), -2);
}

TEST(MdfModel, UnfinalizedLastDataLengthIsRepaired) {
    struct Case {
        bool unfinalized;
        uint64_t claimed_length;  // what the last data block's header says
    };
    // Both identifiers, each with a claimed length of 24 or of 0.
    for (const Case c : {Case{true, 24}, Case{true, 0}, Case{false, 24}, Case{false, 0}}) {
        // The unfinalized case uses flags 0x0024; the finalized case uses 0 with the plain
        // identifier.
        MdfBuilder b(c.unfinalized ? "UnFinMF " : "MDF     ", c.unfinalized ? 0x0024 : 0);
        // Written first and never changed: 4 bytes, so its length is 28.
        const uint64_t early = b.dt({1, 2, 3, 4});
        const uint64_t cg1 = b.cg({.first_channel = b.cn({.bit_count = 8}), .data_bytes = 1});
        const uint64_t cg2 = b.cg({.first_channel = b.cn({.bit_count = 8}), .data_bytes = 1});
        const uint64_t dg2 = b.dg({.first_channel_group = cg2});
        // The first data group in the list has the last data block of the
        // file; its header says 24 (or 0) bytes, but 1000 bytes follow.
        const uint64_t dg1 = b.dg({.next = dg2, .first_channel_group = cg1});
        b.header({.first_data_group = dg1});
        // Written at the end of the file. Its length is then overwritten, and 1000 bytes of value
        // 7 are appended after it.
        const uint64_t last = b.dt({});
        b.set_length(last, c.claimed_length);
        b.file.insert(b.file.end(), 1000, 7);
        // The data links are set only once both data groups exist: dg1 gets the last block and dg2
        // the early one.
        b.link(dg1, 2, last);
        b.link(dg2, 2, early);
        StreamPtr s;
        MdfModelPtr m = open(b, &s);
        ASSERT_TRUE(m);
        auto* repaired = block_as<DataBlock>(group_at(m.get(), 0)->data);
        auto* other = block_as<DataBlock>(group_at(m.get(), 1)->data);
        ASSERT_TRUE(repaired && other);
        // Repaired only when unfinalized: 24 + 1000 = 1024. Otherwise the claimed length is kept.
        EXPECT_EQ(repaired->header.length, c.unfinalized ? 1024u : c.claimed_length);
        EXPECT_EQ(other->header.length, 28u);
        // The flags read as 0x0024 become 0x0020 after the repair.
        EXPECT_EQ(mdf_model_id(m.get())->unfinalized_flags, c.unfinalized ? 0x0020 : 0);
        // What the file said stays for showing.
        EXPECT_EQ(mdf_model_id(m.get())->unfinalized_flags_as_read, c.unfinalized ? 0x0024 : 0);
        EXPECT_EQ(mdf_model_id(m.get())->file_identifier, c.unfinalized ? "UnFinMF " : "MDF     ");
        // Its records are readable: 1000 records of one byte.
        RawRecordIterator* it = raw_record_iterator_create(m.get(), group_at(m.get(), 0));
        int records = 0;
        while (raw_record_iterator_next(it)) ++records;
        raw_record_iterator_free(it);
        EXPECT_EQ(records, c.unfinalized ? 1000 : 0);
    }
}

TEST(MdfModel, FileWithoutHeaderFails) {
    MdfBuilder b;
    // 64 zero bytes and no header.
    b.file.resize(64);
    StreamPtr s;
    EXPECT_FALSE(open(b, &s));
    // A null stream, closing a null model and asking a null model for its groups are all expected
    // to return quietly.
    EXPECT_EQ(mdf_model_open(nullptr), nullptr);
    mdf_model_close(nullptr);
    EXPECT_EQ(mdf_model_data_groups(nullptr), nullptr);
}

TEST(MdfModel, SourceInformationKinds) {
    MdfBuilder b;
    const uint64_t can = b.si({.name = b.tx("CAN1"), .source_type = 2, .bus_type = 2});
    const uint64_t ecu = b.si({.source_type = 1, .bus_type = 9});
    const uint64_t cg1 = b.cg({.acquisition_source = can, .record_id = 1, .data_bytes = 1});
    const uint64_t cg2 = b.cg({.acquisition_source = ecu, .record_id = 2, .data_bytes = 1});
    b.chain({cg1, cg2});
    b.header({.first_data_group = b.dg({.first_channel_group = cg1, .record_id_size = 1})});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    auto* s1 = block_as<SourceInfoBlock>(channel_group_at(m.get(), 0, 0)->acquisition_source);
    auto* s2 = block_as<SourceInfoBlock>(channel_group_at(m.get(), 0, 1)->acquisition_source);
    ASSERT_TRUE(s1 && s2);
    // Source type 2 and bus type 2 are kept as 2.
    EXPECT_EQ(s1->source_kind, 2u);
    EXPECT_EQ(s1->bus_kind, 2u);
    EXPECT_EQ(block_text(s1->name.get()), "CAN1");
    // Source type 1 is read as 6 and bus type 9 as 4, so the stored kinds are mapped from the
    // file's codes, not copied.
    EXPECT_EQ(s2->source_kind, 6u);
    EXPECT_EQ(s2->bus_kind, 4u);
}

// A variable-length channel's data link names the channel group carrying its
// values; that group may come before or after the channel's own group.
TEST(MdfModel, VariableLengthGroupBeforeOrAfterItsUser) {
    for (const bool vlsd_first : {true, false}) {
        MdfBuilder b;
        // Flags 1 marks this group as variable length; it has no channels and no data bytes.
        const uint64_t vlsd = b.cg({.record_id = 2, .flags = 1});
        // The channel's data link names the variable-length group; it has channel type 1 and data
        // type 10, a byte array.
        const uint64_t cn = b.cn({.name = b.tx("CAN_DataFrame.DataBytes"),
                                  .data = vlsd,
                                  .channel_type = 1,
                                  .data_type = 10,
                                  .bit_count = 64});
        const uint64_t user = b.cg({.first_channel = cn, .record_id = 1, .data_bytes = 8});
        // The chain order decides which of the two groups loads first.
        if (vlsd_first) b.chain({vlsd, user});
        else b.chain({user, vlsd});
        b.header({.first_data_group = b.dg({.first_channel_group = vlsd_first ? vlsd : user, .record_id_size = 1})});
        StreamPtr s;
        MdfModelPtr m = open(b, &s);
        ASSERT_TRUE(m) << vlsd_first;
        DataGroupBlock* g = group_at(m.get(), 0);
        ASSERT_EQ(g->channel_groups.size(), 2u);
        EXPECT_EQ(g->channel_groups[0]->file_position, vlsd_first ? vlsd : user);
        ChannelGroupBlock* u = channel_group_at(m.get(), 0, vlsd_first ? 1 : 0);
        ChannelGroupBlock* v = channel_group_at(m.get(), 0, vlsd_first ? 0 : 1);
        ASSERT_TRUE(v->variable_length);
        // The description points at the variable-length group whichever group loaded first.
        EXPECT_EQ(u->descriptions.at(0).variable_length_data, v);
        // Record layouts are keyed by record id: the variable-length group has size -1 and the
        // user group 8.
        EXPECT_EQ(g->record_layouts.at(2).record_size, -1);
        EXPECT_EQ(g->record_layouts.at(1).record_size, 8);
    }
}

TEST(MdfModel, RoleLookupIsExact) {
    MdfBuilder b;
    // The two names differ only in letter case.
    one_group(b, {Cn{.name = b.tx("CAN_DataFrame.ID"), .bit_count = 8},
                  Cn{.name = b.tx("CAN_DataFrame.Id"), .bit_count = 8}});
    StreamPtr s;
    MdfModelPtr m = open(b, &s);
    ASSERT_TRUE(m);
    const auto& d = channel_group_at(m.get(), 0, 0)->descriptions;
    // Only the exact name "CAN_DataFrame.ID" gets the CanId role.
    EXPECT_EQ(d.at(0).role, SignalRole::CanId);
    EXPECT_EQ(d.at(1).role, SignalRole::None);
}
