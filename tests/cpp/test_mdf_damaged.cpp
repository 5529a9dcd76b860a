// Damaged and crafted files: every one fails the open cleanly (nothing
// allocated beyond the file, nothing leaked, no endless loop or recursion),
// and large valid structures still load.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bus/message_iterator.h"
#include "core/mdf/model.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;
using namespace testsupport;

namespace {

// Expected error-level log text when a block at the given offset is rejected.
std::string unparsable(uint64_t offset) { return "Could not parse block at offset " + std::to_string(offset); }

using Bytes = std::vector<uint8_t>;

// Expected log text when one block is reached from two data groups. The test on shared data checks
// it against the open's status message.
std::string shared(uint64_t block, const char* tag, uint64_t first, uint64_t second) {
    return "Refused: block " + std::string(tag) + " at offset " + std::to_string(block) +
           " holds the data of two data groups (at offsets " + std::to_string(first) + " and " +
           std::to_string(second) + ")";
}

struct DamageCase {
    const char* name;
    // Builds the file; returns the message expected at error level ("" for none).
    std::function<std::string(MdfBuilder&)> build;
};

// A complete small file around one channel; the callback may replace links.
struct Small {
    // Offsets of each block of the small file, so that cases can patch links and lengths.
    uint64_t tx, cc, cn, cg, dg, dt;
};
// Builds a name text, a two-value conversion, an 8-bit channel, a group with 1-byte records, a
// 3-byte data block and a data group, then points the header at the data group.
Small small_file(MdfBuilder& b) {
    Small s{};
    s.tx = b.tx("Speed");
    s.cc = b.cc({.type = 1, .values = {0, 1}});
    s.cn = b.cn({.name = s.tx, .conversion = s.cc, .bit_count = 8});
    s.cg = b.cg({.first_channel = s.cn, .data_bytes = 1});
    s.dt = b.dt({1, 2, 3});
    s.dg = b.dg({.first_channel_group = s.cg, .data = s.dt});
    b.header({.first_data_group = s.dg});
    return s;
}

// Each builder returns the expected error-level log text. An empty string checks only the failed
// open, and "depth" accepts any unparsable-block line.
const DamageCase kDamaged[] = {
    {"text claiming 2^62 bytes",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.set_length(s.tx, uint64_t{1} << 62);
         return unparsable(s.tx);
     }},
    {"conversion claiming 65535 values in an 80-byte block",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // Sets bytes 62 and 63 of the conversion to 0xFF, the 65535-value count the case names,
         // while the block keeps its 80-byte length.
         b.file[s.cc + 62] = 0xFF;
         b.file[s.cc + 63] = 0xFF;
         return unparsable(s.cc);
     }},
    {"conversion whose length covers 65535 values beyond the file end",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.file[s.cc + 62] = 0xFF;
         b.file[s.cc + 63] = 0xFF;
         // 80 + 8 * 65535 = 524360 bytes: the length now agrees with the count but reaches past
         // the end of the file.
         b.set_length(s.cc, 80 + 8 * 65535);
         return unparsable(s.cc);
     }},
    {"link past the end of the file",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.link(s.cn, 7, b.file.size() + 4096);
         return std::string();
     }},
    {"link to the last few bytes of the file",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.file.resize(b.file.size() + 16, 0);
         // Sixteen zero bytes are appended and the link points 10 bytes before the end, too few
         // for a block header.
         b.link(s.cn, 7, b.file.size() - 10);
         return std::string();
     }},
    {"link into the middle of a block",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // s.cg + 8 lies inside the channel group block, not at its start.
         b.link(s.cn, 7, s.cg + 8);
         return std::string();
     }},
    {"length shorter than header and links",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.set_length(s.dg, 40);
         return unparsable(s.dg);
     }},
    {"length shorter than 24",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.set_length(s.tx, 8);
         return unparsable(s.tx);
     }},
    {"link count of 2^61",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // At eight bytes per 64-bit link, 2^61 links total 2^64 bytes, which a 64-bit product
         // wraps to zero.
         b.set_link_count(s.cg, uint64_t{1} << 61);
         return unparsable(s.cg);
     }},
    {"channel block running past the end of the file",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // The channel starts after offset 0, so a length equal to the whole file runs past its
         // end.
         b.set_length(s.cn, b.file.size());
         return unparsable(s.cn);
     }},
    {"composition naming its own channel",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.link(s.cn, 1, s.cn);
         return unparsable(s.cn);
     }},
    {"channel data link naming its own channel group",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // The error names the channel group's offset, not the channel's.
         b.link(s.cn, 5, s.cg);
         return unparsable(s.cg);
     }},
    {"channel group chain running in a circle",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         const uint64_t second = b.cg({.next = s.cg, .record_id = 2, .data_bytes = 1});
         // The new group's next is the first group and the first group's next is the new one,
         // closing a two-element circle.
         b.link(s.cg, 0, second);
         return unparsable(s.cg);
     }},
    {"channel chain coming back to its first element",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         b.link(s.cn, 0, s.cn);
         return unparsable(s.cn);
     }},
    {"two data groups sharing one channel group chain",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         const uint64_t other = b.dg({.first_channel_group = s.cg});
         // Both data groups link the same channel group chain, so the error is reported at s.cg.
         b.link(s.dg, 0, other);
         return unparsable(s.cg);
     }},
    {"inverse conversions nested 200 deep",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         uint64_t inner = 0;
         // Each conversion's inverse links the one built before it, 200 levels, the innermost with
         // inverse 0. The offset that fails is not fixed, hence "depth".
         for (int i = 0; i < 200; ++i) inner = b.cc({.inverse = inner, .type = 1, .values = {0, 1}});
         b.link(s.cc, 3, inner);
         return std::string("depth");
     }},
    {"two data groups sharing one data block",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // The second data group has its own channel group but the first group's data block.
         const uint64_t cg = b.cg({.first_channel = b.cn({.bit_count = 8}), .data_bytes = 1});
         const uint64_t other = b.dg({.first_channel_group = cg, .data = s.dt});
         b.link(s.dg, 0, other);
         return shared(s.dt, "##DT", s.dg, other);
     }},
    {"channels of two data groups sharing one signal data block",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // Both channels, in separate data groups, link this one signal data block.
         const uint64_t sd = b.sd({3, 0, 0, 0, 1, 2, 3});
         const uint64_t first =
             b.cg({.first_channel = b.cn({.data = sd, .channel_type = 1, .data_type = 10, .bit_count = 64}),
                   .data_bytes = 8});
         const uint64_t second =
             b.cg({.first_channel = b.cn({.data = sd, .channel_type = 1, .data_type = 10, .bit_count = 64}),
                   .data_bytes = 8});
         const uint64_t dg2 = b.dg({.first_channel_group = second, .data = b.dt(Bytes(8, 0))});
         const uint64_t dg1 = b.dg({.next = dg2, .first_channel_group = first, .data = b.dt(Bytes(8, 0))});
         b.link(s.dg, 0, dg1);
         return shared(sd, "##SD", dg1, dg2);
     }},
    {"a data group's records that are another's signal data",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // This channel's signal data link names the first data group's record block.
         const uint64_t cg =
             b.cg({.first_channel = b.cn({.data = s.dt, .channel_type = 1, .data_type = 10, .bit_count = 64}),
                   .data_bytes = 8});
         const uint64_t other = b.dg({.first_channel_group = cg, .data = b.dt(Bytes(8, 0))});
         b.link(s.dg, 0, other);
         return shared(s.dt, "##DT", s.dg, other);
     }},
    {"comment link one byte into a block",
     [](MdfBuilder& b) {
         Small s = small_file(b);
         // A comment link one byte into the data group block is expected to fail the open with no
         // specific log text.
         b.header({.first_data_group = s.dg, .comment = s.dg + 1});
         return std::string();
     }},
};

}  // namespace

TEST(MdfDamaged, EveryCraftedFileFailsCleanly) {
    for (const DamageCase& c : kDamaged) {
        MdfBuilder b;
        const std::string expected = c.build(b);
        LogCapture log;
        StreamPtr s = b.stream();
        // A 262144-byte cache over the memory stream, as the large-file test uses.
        StreamPtr cached(cached_stream_create(s.get(), false, 262144));
        Status status;
        MdfModel* m = mdf_model_open(cached.get(), &status);
        EXPECT_EQ(m, nullptr) << c.name;
        // Releases the model should one be returned despite the expectation above.
        mdf_model_close(m);
        EXPECT_EQ(status.cause, Cause::Damaged) << c.name << ": " << cause_name(status.cause);
        // rfind with position 0 returns 0 only when the message starts with the prefix.
        EXPECT_EQ(std::string(status.message).rfind("Could not open stream as MDF", 0), 0u) << c.name;
        if (expected == "depth") {
            bool found = false;
            // Level 5 is the error level, printed as E in the log tests.
            for (const auto& [level, text] : log.lines)
                found = found || (level == 5 && text.rfind("Could not parse block at offset ", 0) == 0);
            EXPECT_TRUE(found) << c.name;
        } else if (!expected.empty()) {
            EXPECT_TRUE(log.has(LogLevel::Error, expected))
                << c.name << ": " << (log.lines.empty() ? "" : log.lines[0].text);
        }
    }
    // Without damage the same file opens.
    MdfBuilder b;
    // Control: the same file without damage opens.
    small_file(b);
    StreamPtr s = b.stream();
    MdfModelPtr m(mdf_model_open(s.get()));
    EXPECT_TRUE(m);
}

TEST(MdfDamaged, HundredThousandChannelGroupsLoad) {
    constexpr uint64_t kGroups = 100000;
    MdfBuilder b;
    // Reserves the whole file up front so 100000 group appends don't keep reallocating.
    b.file.reserve(kGroups * 272 + 4096);
    std::vector<uint64_t> cgs;
    cgs.reserve(kGroups);
    for (uint64_t i = 0; i < kGroups; ++i) {
        // Each group's channel refers to the group before it, so releasing the
        // graph follows a reference path 100 000 blocks long.
        const uint64_t cn = b.cn({.data = cgs.empty() ? 0 : cgs.back(), .channel_type = 1, .bit_count = 8});
        // Record ids run from 1 to 100000.
        cgs.push_back(b.cg({.first_channel = cn, .record_id = i + 1, .data_bytes = 1}));
    }
    b.chain(cgs);
    // 100000 does not fit in two bytes (at most 65535), so record ids take four bytes.
    b.header({.first_data_group = b.dg({.first_channel_group = cgs[0], .data = b.dt({1, 0}), .record_id_size = 4})});
    StreamPtr s = b.stream();
    StreamPtr cached(cached_stream_create(s.get(), false, 262144));
    MdfModelPtr m(mdf_model_open(cached.get()));
    ASSERT_TRUE(m);
    auto* dg = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
    ASSERT_EQ(dg->channel_groups.size(), kGroups);
    EXPECT_EQ(dg->record_layouts.size(), kGroups);
    // The last group keeps id 100000, so the chain order is preserved.
    EXPECT_EQ(block_as<ChannelGroupBlock>(dg->channel_groups.back())->record_id, kGroups);
    std::weak_ptr<Block> first = dg->channel_groups.front();
    m.reset();
    // The weak pointer expiring shows the whole graph is freed, despite the 100000-long reference
    // path.
    EXPECT_TRUE(first.expired());
}

// An exception from the stream passes through the loader and the reader at
// every point where it can occur; ASan reports anything left behind.
TEST(MdfDamaged, StreamExceptionsPassThroughWithoutLeaks) {
    MdfBuilder b;
    const uint64_t shared = b.tx("CAN_DataFrame.DataBytes");
    // A group with no channels and record id 2 holds the variable-length data that the channel
    // links.
    const uint64_t vlsd = b.cg({.record_id = 2, .flags = 1});
    const uint64_t cn = b.cn({.name = shared, .data = vlsd, .channel_type = 1, .data_type = 10, .bit_count = 64});
    const uint64_t user = b.cg({.first_channel = cn, .record_id = 1, .data_bytes = 8});
    b.chain({user, vlsd});
    Fields data;
    // Each pass writes record 1 with eight zero bytes, then record 2 carrying a 32-bit 3 and three
    // bytes. That makes 50 messages.
    for (int i = 0; i < 50; ++i) data.u8(1).zeros(8).u8(2).u32(3).raw({1, 2, 3});
    const uint64_t dg = b.dg({.first_channel_group = user, .data = b.dt(data.bytes), .record_id_size = 1});
    // A metadata comment gives the loader one more block to read, and so one more point where a
    // read can throw.
    b.header({.first_data_group = dg, .comment = b.md("<x/>")});

    int opened = 0;
    int thrown_while_opening = 0, thrown_while_reading = 0;
    // Each budget lets one more read succeed before the stream throws. The loop stops at the first
    // budget where both opening and reading all 50 messages succeed, or after 400 tries.
    for (int budget = 0; budget < 400 && opened == 0; ++budget) {
        bool reading = false;
        StreamPtr memory = b.stream();
        // Reads throw from read number budget + 1 on, as a Python stream
        // below the cache may.
        FaultyStream throwing = faulty_over(memory.get());
        throwing.throw_at_read = budget + 1;
        // A small cache so that reading records reaches the inner stream again.
        StreamPtr cached(cached_stream_create(&throwing, false, 64));
        try {
            MdfModelPtr m(mdf_model_open(cached.get()));
            ASSERT_TRUE(m);
            reading = true;
            auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
            CursorPtr cursor(cursor_create(group));
            MessageIterator it;
            int n = 0;
            for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it)) ++n;
            EXPECT_EQ(n, 50);
            opened = budget;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "read failed");
            // Counts the throw against whichever phase was running when it came.
            ++(reading ? thrown_while_reading : thrown_while_opening);
        }
    }
    EXPECT_GT(opened, 0);
    // More than five budgets must fail during the open, so throws at many load points are
    // exercised.
    EXPECT_GT(thrown_while_opening, 5);
    EXPECT_GT(thrown_while_reading, 0);
}

// Text blocks that overlap each claim most of the file; loaded one by one,
// a small file would make the loader copy the file many times over.
TEST(MdfDamaged, OverlappingTextsDoNotMultiplyTheFile) {
    MdfBuilder b;
    Small s = small_file(b);
    // Eight text headers back to back, then 4096 bytes that every one of
    // them claims as its text.
    b.file.resize((b.file.size() + 7) & ~size_t{7}, 0);
    std::vector<uint64_t> texts;
    for (int i = 0; i < 8; ++i) texts.push_back(b.block("##TX", {}, {}));
    b.file.resize(b.file.size() + 4096, 0);
    // Each text claims everything from its own start to the file end, so the first one also covers
    // the seven headers after it.
    for (uint64_t t : texts) b.set_length(t, b.file.size() - t);
    // Name, unit and comment of the channel and of its conversion.
    b.link(s.cn, 2, texts[0]);
    b.link(s.cn, 6, texts[1]);
    b.link(s.cn, 7, texts[2]);
    b.link(s.cc, 0, texts[3]);
    b.link(s.cc, 1, texts[4]);
    b.link(s.cc, 2, texts[5]);
    {
        LogCapture log;
        StreamPtr stream = b.stream();
        MdfModel* m = mdf_model_open(stream.get());
        // Six distinct texts each near the file size are refused, and an unparsable-block error is
        // logged.
        EXPECT_EQ(m, nullptr);
        mdf_model_close(m);
        bool found = false;
        for (const auto& [level, text] : log.lines)
            found = found || (level == 5 && text.rfind("Could not parse block at offset ", 0) == 0);
        EXPECT_TRUE(found);
    }
    // The same six links to one shared text load: a block is held once.
    for (size_t i : {2, 6, 7}) b.link(s.cn, i, texts[0]);
    for (size_t i : {0, 1, 2}) b.link(s.cc, i, texts[0]);
    StreamPtr stream = b.stream();
    MdfModelPtr m(mdf_model_open(stream.get()));
    EXPECT_TRUE(m);
}

TEST(MdfDamaged, SharedDataIsRefusedWithItsReason) {
    // The open says what it refused; one data group's channels sharing one
    // signal data block is no second owner.
    MdfBuilder b;
    Small s = small_file(b);
    const uint64_t other =
        b.dg({.first_channel_group = b.cg({.first_channel = b.cn({.bit_count = 8}), .data_bytes = 1}), .data = s.dt});
    b.link(s.dg, 0, other);
    StreamPtr stream = b.stream();
    Status status;
    // Presets a failure so the test shows the open overwrites the status.
    status_fail(&status, Cause::OutOfMemory, "left over");  // reset by the open
    EXPECT_EQ(mdf_model_open(stream.get(), &status), nullptr);
    EXPECT_EQ(status.cause, Cause::Damaged);
    // The log line's "Refused: " is the open's "Could not open stream as MDF: ".
    const std::string logged = shared(s.dt, "##DT", s.dg, other);
    // Takes the log text after its first ": " and expects it behind the open's prefix.
    EXPECT_EQ(status.message, "Could not open stream as MDF: " + logged.substr(logged.find(": ") + 2));

    MdfBuilder one;
    const uint64_t sd = one.sd({1, 0, 0, 0, 9});
    // Two channels of one data group, at byte offsets 0 and 8 of a 16-byte record, share one
    // signal data block.
    const uint64_t second = one.cn({.data = sd, .channel_type = 1, .data_type = 10, .byte_offset = 8, .bit_count = 64});
    const uint64_t first = one.cn({.next = second, .data = sd, .channel_type = 1, .data_type = 10, .bit_count = 64});
    one.header({.first_data_group = one.dg({.first_channel_group = one.cg({.first_channel = first, .data_bytes = 16}),
                                            .data = one.dt(Bytes(16, 0))})});
    StreamPtr fine = one.stream();
    MdfModelPtr m(mdf_model_open(fine.get(), &status));
    EXPECT_TRUE(m);
    // Success leaves the status ok with an empty message.
    EXPECT_TRUE(status.ok());
    EXPECT_STREQ(status.message, "");
}

namespace {

// A stream whose reads fail as an allocation would, from the nth read on.
struct FailingAllocation : Stream {
    Stream* inner = nullptr;
    int reads_left = 0;
};

int64_t failing_read(Stream* s, void* buffer, uint64_t count) {
    auto* f = static_cast<FailingAllocation*>(s);
    // The post-decrement lets exactly reads_left reads through. With reads_left 2, reads 1 and 2
    // succeed and read 3 throws before touching inner.
    if (f->reads_left-- <= 0) throw std::bad_alloc();
    return stream_read(f->inner, buffer, count);
}
int64_t failing_tell(Stream* s) { return stream_tell(static_cast<FailingAllocation*>(s)->inner); }
int64_t failing_seek(Stream* s, int64_t offset, int32_t origin) {
    return stream_seek(static_cast<FailingAllocation*>(s)->inner, offset, origin);
}
constexpr StreamOps kFailingOps{failing_read, nullptr, failing_tell, failing_seek, nullptr, nullptr};

}  // namespace

TEST(MdfDamaged, OutOfMemoryIsToldApartFromADamagedFile) {
    // Memory running out anywhere in the open: the status says so, never
    // that the file is not an MDF file.
    MdfBuilder b;
    small_file(b);
    StreamPtr inner = b.stream();
    int opened_at = -1;
    // n is the number of reads allowed. The loop ends at the first n for which the open succeeds.
    for (int n = 0; n < 200 && opened_at < 0; ++n) {
        FailingAllocation failing;
        failing.ops = &kFailingOps;
        failing.inner = inner.get();
        failing.reads_left = n;
        Status status;
        MdfModelPtr m(mdf_model_open(&failing, &status));
        if (m) {
            opened_at = n;
            break;
        }
        // Every failed open must report OutOfMemory with its own message, never Damaged.
        EXPECT_EQ(status.cause, Cause::OutOfMemory) << n;
        EXPECT_STREQ(status.message, "Out of memory while opening the MDF file") << n;
    }
    EXPECT_GT(opened_at, 5);  // a good many reads failed first

    // Reading records: memory running out ends the reading, and the cursor
    // says that it was no end of the data.
    FailingAllocation failing;
    failing.ops = &kFailingOps;
    failing.inner = inner.get();
    // 1000 reads is enough for the open, which failed for every budget below opened_at.
    failing.reads_left = 1000;
    MdfModelPtr m(mdf_model_open(&failing));
    ASSERT_TRUE(m);
    auto* group = block_as<DataGroupBlock>(mdf_model_data_groups(m.get())->at(0));
    CursorPtr cursor(cursor_create(group));
    ASSERT_TRUE(cursor);
    // The cursor's next read throws.
    failing.reads_left = 0;
    // The read returns no record, and the cursor records that memory ran out.
    EXPECT_EQ(read_record(group, cursor.get()), nullptr);
    EXPECT_TRUE(cursor_out_of_memory(cursor.get()));
    EXPECT_EQ(cursor->status.cause, Cause::OutOfMemory);
    failing.reads_left = 1000;
    cursor.reset(cursor_create(group));
    int records = 0;
    while (read_record(group, cursor.get())) ++records;
    // The 3-byte data block holds three 1-byte records, and the loop ends on a plain end of data.
    EXPECT_EQ(records, 3);
    EXPECT_FALSE(cursor_out_of_memory(cursor.get()));  // the end of the data
    EXPECT_TRUE(cursor->status.ok());
}
