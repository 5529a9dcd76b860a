// container_open: the one road from a source to the stream the model reads,
// with its password callback, limits and refusals.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/container/compressed_container.h"
#include "busrover/container/container_open.h"
#include "core/container/encrypted_container.h"
#include "test_container_support.h"

using namespace busrover;
using namespace busrover::testing;

namespace {

// Passwords by key id, and a record of what was asked.
struct Keyring {
    std::map<uint32_t, std::string> passwords;
    std::vector<std::pair<uint32_t, uint32_t>> asked;  // (key id, layer)
    bool fail = false;

    // Every request is recorded before answering, including those that fail or find no key. The
    // password bytes point into the stored std::string, so the Keyring and its map must stay
    // unchanged until the open ends.
    static PasswordAnswer answer(void* context, uint32_t key_id, uint32_t layer, const uint8_t** data, size_t* length) {
        auto* self = static_cast<Keyring*>(context);
        self->asked.emplace_back(key_id, layer);
        if (self->fail) return PasswordAnswer::Failed;
        const auto found = self->passwords.find(key_id);
        if (found == self->passwords.end()) return PasswordAnswer::Missing;
        *data = reinterpret_cast<const uint8_t*>(found->second.data());
        *length = found->second.size();
        return PasswordAnswer::Given;
    }

    // The settings carry this Keyring as the callback context, so the Keyring must outlive any
    // open that uses them.
    OpenSettings settings() {
        OpenSettings s;
        s.password = answer;
        s.password_context = this;
        return s;
    }
};

// "AAAA" as a compressed container with its footer.
Bytes compressed_aaaa() { return compressed_file({0xA0, 0x80, 0x08}, 0x100, 4, true); }

// The same count is used for both iteration settings.
Bytes encrypted_with(const Bytes& plaintext, const std::string& password, uint32_t key_id, uint32_t iterations = 16) {
    EncryptOptions o;
    o.key_id = key_id;
    o.iterations = iterations;
    o.derive_iterations = iterations;
    return encrypt(plaintext, password, o);
}

}  // namespace

TEST(ContainerOpen, PeelsNestedLayersAskingEachEncryptedLayerForItsKey) {
    // encrypted (key 7) < compressed < encrypted (key 0x2A) < the compressed "AAAA".
    const Bytes inner = encrypted_with(compressed_aaaa(), "inner secret", 0x2A);
    // The encrypted inner layer is compressed again, giving a compressed layer between the two
    // encrypted ones.
    const Bytes middle = compressed_file(encode_items(greedy_items(inner, 8, 4), 8, 4), 0x100, 4, true);
    const Bytes outer = encrypted_with(middle, "outer", 7);

    Keyring keys;
    keys.passwords = {{7, "outer"}, {0x2A, "inner secret"}};
    OpenReport report;
    // The source is released into the open, which then owns it, because the second argument is
    // true.
    StreamPtr opened(container_open(faulty_with(outer, 5).release(), true, keys.settings(), &report));
    ASSERT_TRUE(opened) << report.status.message;
    EXPECT_TRUE(report.status.ok());
    EXPECT_EQ(read_all(opened.get()), bytes_of("AAAA"));

    using Asked = std::vector<std::pair<uint32_t, uint32_t>>;
    // Layers are counted from the outside. The first encrypted layer is 0 and the second is 2,
    // with the compressed layer at 1 between them; no key is asked for the compressed layers.
    EXPECT_EQ(keys.asked, (Asked{{7, 0}, {0x2A, 2}}));
    ASSERT_EQ(report.layers.size(), 4u);
    const std::vector<ContainerKind> kinds{ContainerKind::Encrypted, ContainerKind::Compressed,
                                           ContainerKind::Encrypted, ContainerKind::Compressed};
    // Each layer's content size is the size of the layer inside it; the innermost content is the 4
    // bytes "AAAA".
    const std::vector<uint64_t> sizes{middle.size(), inner.size(), compressed_aaaa().size(), 4};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(report.layers[i].kind, kinds[i]) << i;
        EXPECT_EQ(report.layers[i].content_size, sizes[i]) << i;
    }
    EXPECT_EQ(report.layers[0].key_id, 7u);
    EXPECT_EQ(report.layers[2].key_id, 0x2Au);
}

TEST(ContainerOpen, APlainSourceIsCachedAndABorrowedOneOutlivesTheResult) {
    const Bytes plain = bytes_of("not a container, just bytes");
    StreamPtr source = memory_with(plain);
    OpenReport report;
    // The source is lent rather than given (false), so the source stays the caller's to close.
    StreamPtr opened(container_open(source.get(), false, OpenSettings{}, &report));
    ASSERT_TRUE(opened);
    // A source that is no container yields no layers and is passed through as its bytes.
    EXPECT_TRUE(report.layers.empty());
    EXPECT_EQ(read_all(opened.get()), plain);
    // Dropping the result must leave the lent source open.
    opened.reset();
    EXPECT_EQ(read_all(source.get()), plain);  // still open and whole
}

TEST(ContainerOpen, RefusalsNameTheirCauseAndTheLimit) {
    const Bytes secret = encrypted_with(compressed_aaaa(), "pw", 0x2A);
    // Compressed twice, so a nesting limit of 1 lets the outer layer be peeled and refuses the
    // next one; that case expects 1 layer in the report.
    const Bytes twice = compressed_file(encode_items(greedy_items(compressed_aaaa(), 8, 4), 8, 4), 0x100, 4, true);
    Bytes unknown = container_header_bytes(0x33, 0, 0, 1, 0);
    unknown.resize(64);
    const Bytes slow = encrypted_with(compressed_aaaa(), "pw", 0x2A, 5000);
    const Bytes wide = compressed_file(encode_items(greedy_items(Bytes(4000, 'x'), 8, 4), 8, 4), 0x100, 4, true);
    // 60 bytes of a valid encrypted file.
    const Bytes cut(secret.begin(), secret.begin() + 60);   // shorter than an encrypted layer's fixed fields
    const Bytes broken(twice.begin(), twice.begin() + 30);  // no room for the footer

    struct Case {
        const char* name;
        const Bytes& file;
        OpenLimits limits;
        std::map<uint32_t, std::string> passwords;
        bool callback_fails;
        Cause cause;
        const char* setting;  // the bound that refused, for Cause::Limit
        const char* message_part;
        size_t layers_before;
    };
    // In the "no password" case the keyring only knows key 1, so the request for 0x2A finds
    // nothing. In the "wrong password" case "PW" differs from "pw" only in case. The empty message
    // part in "callback failed" matches any message.
    const Case cases[] = {
        {"nesting", twice, {.max_nesting = 1}, {}, false, Cause::Limit, "max_nesting", "limits.max_nesting (1)", 1},
        {"no password",
         secret,
         {},
         {{1, "pw"}},
         false,
         Cause::NoPassword,
         nullptr,
         "Could not find key to decrypt stream",
         0},
        {"callback failed", secret, {}, {{0x2A, "pw"}}, true, Cause::CallerFailed, nullptr, "", 0},
        {"wrong password",
         secret,
         {},
         {{0x2A, "PW"}},
         false,
         Cause::WrongPassword,
         nullptr,
         "Could not decrypt stream",
         0},
        {"iterations",
         slow,
         {.max_pbkdf2_iterations = 4999},
         {{0x2A, "pw"}},
         false,
         Cause::Limit,
         "max_pbkdf2_iterations",
         "limits.max_pbkdf2_iterations (4999)",
         0},
        {"expansion",
         wide,
         {.max_expansion = 2},
         {},
         false,
         Cause::Limit,
         "max_expansion",
         "limits.max_expansion (2 ",
         0},
        {"unknown kind", unknown, {}, {}, false, Cause::Unsupported, nullptr, "Could not load stream", 0},
        {"cut short", cut, {}, {{0x2A, "pw"}}, false, Cause::Damaged, nullptr, "Could not decrypt stream", 0},
        {"undecodable", broken, {}, {}, false, Cause::Damaged, nullptr, "Could not decompress stream", 0},
    };
    for (const Case& c : cases) {
        Keyring keys;
        keys.passwords = c.passwords;
        keys.fail = c.callback_fails;
        OpenSettings settings = keys.settings();
        // Each case's limits replace the defaults, while the password callback still comes from
        // the keyring.
        settings.limits = c.limits;
        OpenReport report;
        // Owned: a refused open closes the source too (the sanitizer build sees a leak otherwise).
        EXPECT_EQ(container_open(memory_with(c.file).release(), true, settings, &report), nullptr) << c.name;
        // cause_name puts the received cause into the failure message in readable form.
        EXPECT_EQ(report.status.cause, c.cause) << c.name << ": " << cause_name(report.status.cause);
        // Causes other than Limit expect no setting. EXPECT_STREQ treats two null pointers as
        // equal.
        EXPECT_STREQ(report.status.setting, c.setting) << c.name;
        EXPECT_NE(std::string(report.status.message).find(c.message_part), std::string::npos)
            << c.name << ": " << report.status.message;
        EXPECT_EQ(report.layers.size(), c.layers_before) << c.name;
    }
}

TEST(ContainerOpen, TheIterationLimitIsABudgetForTheWholeOpen) {
    // Two encrypted layers of 3000 iterations each: either alone fits a
    // limit of 5000, both together do not.
    const Bytes inner = encrypted_with(compressed_aaaa(), "in", 2, 3000);
    const Bytes outer = encrypted_with(inner, "out", 1, 3000);
    struct Case {
        uint64_t limit;
        bool opens;
    };
    // The budget is inclusive: 6000 exactly (3000 + 3000) opens, while 5999 refuses.
    for (const Case c : {Case{5999, false}, Case{6000, true}, Case{5000, false}, Case{UINT64_MAX, true}}) {
        Keyring keys;
        keys.passwords = {{1, "out"}, {2, "in"}};
        OpenSettings settings = keys.settings();
        settings.limits.max_pbkdf2_iterations = c.limit;
        OpenReport report;
        StreamPtr opened(container_open(memory_with(outer).release(), true, settings, &report));
        EXPECT_EQ(static_cast<bool>(opened), c.opens) << c.limit;
        if (c.opens) {
            EXPECT_EQ(read_all(opened.get()), bytes_of("AAAA")) << c.limit;
            continue;
        }
        EXPECT_EQ(report.status.cause, Cause::Limit) << c.limit;
        EXPECT_STREQ(report.status.setting, "max_pbkdf2_iterations") << c.limit;
        const std::string message = report.status.message;
        // The message must contain the exact limit value, in parentheses, for every case.
        EXPECT_NE(message.find("iterations in all than limits.max_pbkdf2_iterations (" + std::to_string(c.limit) + ")"),
                  std::string::npos)
            << message;
        // The outer layer was peeled; the inner one was refused before its derivation.
        EXPECT_EQ(report.layers.size(), 1u) << c.limit;
        // Both passwords were still asked for. The inner layer's iterations are checked after its
        // key is requested but before it is derived.
        EXPECT_EQ(keys.asked.size(), 2u) << c.limit;
    }
}

TEST(ContainerOpen, TheInterruptCheckStopsKeyDerivation) {
    // 200000 iterations keep the derivation going long enough for the interrupt check to be called
    // more than once.
    const Bytes slow = encrypted_with(compressed_aaaa(), "pw", 0x2A, 200000);
    Keyring keys;
    keys.passwords = {{0x2A, "pw"}};
    OpenSettings settings = keys.settings();
    int asked = 0;
    // The check returns true from its second call onwards. The count is the number of times it was
    // called.
    settings.interrupted = [](void* context) { return ++*static_cast<int*>(context) >= 2; };
    settings.interrupt_context = &asked;
    OpenReport report;
    StreamPtr source = memory_with(slow);
    EXPECT_EQ(container_open(source.get(), false, settings, &report), nullptr);
    EXPECT_EQ(report.status.cause, Cause::Interrupted);
    // Exactly two calls show that derivation stops at the first true answer.
    EXPECT_EQ(asked, 2);
}

TEST(ContainerOpen, WithoutACallbackEveryEncryptedLayerLacksItsPassword) {
    const Bytes secret = encrypted_with(compressed_aaaa(), "pw", 0x2A);
    StreamPtr source = memory_with(secret);
    OpenReport report;
    EXPECT_EQ(container_open(source.get(), false, OpenSettings{}, &report), nullptr);
    EXPECT_EQ(report.status.cause, Cause::NoPassword);
    // No report at all is allowed too.
    EXPECT_EQ(container_open(source.get(), false, OpenSettings{}, nullptr), nullptr);
}

namespace {

// A compressed container of content coded as literals alone: quick to make
// for any size.
Bytes compressed_literals(const Bytes& content) {
    std::vector<LzssItem> items;
    items.reserve(content.size());
    // Each literal takes 9 bits at 8/4, so the encoded size is about 9/8 of the content.
    for (uint8_t b : content) items.push_back(LzssItem{true, b, 0, 0});
    return compressed_file(encode_items(items, 8, 4), 0x100, 4, true);
}

Bytes varied(size_t n) {
    Bytes b(n);
    // i * 131 cycles through all 256 byte values every 256 bytes, because 131 is odd. Adding i >>
    // 11 shifts that cycle every 2048 bytes, so the content does not repeat with a short period.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    return b;
}

bool content_in_memory(Stream* layer) {
    MemoryStreamInfo info{};
    // The layer must be a ContainerStream. The result tells whether its content stream is a memory
    // stream, so false means it went to a file.
    return memory_stream_info(static_cast<ContainerStream*>(layer)->content, &info);
}

}  // namespace

TEST(ContainerSpill, LargeContentGoesToATemporaryFileWithTheSameBytes) {
    // 700 kB decodes in three pieces of the compressed opener: with the
    // threshold between the first and the second, what is in memory moves
    // to the file and the rest follows it there.
    const Bytes content = varied(700000);
    const Bytes compressed = compressed_literals(content);
    const Bytes encrypted = encrypted_with(content, "pw", 0x2A);
    for (const Bytes* file : {&compressed, &encrypted}) {
        // 300000 spills part way through decoding, 0 always spills, and UINT64_MAX never does.
        for (const uint64_t threshold : {uint64_t{300000}, uint64_t{0}, UINT64_MAX}) {
            ContainerLimits limits;
            limits.spill_threshold = threshold;
            StreamPtr source = memory_with(*file);
            ContainerHeader h{};
            ASSERT_TRUE(probe_container(source.get(), &h));
            StreamPtr layer(
                file == &compressed
                    ? open_compressed_container(source.get(), &h, &limits)
                    : open_encrypted_container(source.get(), &h, reinterpret_cast<const uint8_t*>("pw"), 2, &limits));
            ASSERT_TRUE(layer) << threshold;
            // Only the threshold that is never reached keeps the content in memory.
            EXPECT_EQ(content_in_memory(layer.get()), threshold == UINT64_MAX) << threshold;
            EXPECT_EQ(stream_size(layer.get()), static_cast<int64_t>(content.size()));
            EXPECT_EQ(read_all(layer.get()), content) << threshold;
        }
    }
}

TEST(ContainerSpill, TheOpenSettingReachesEveryLayer) {
    // Nested: both layers are above the lowered threshold, and the model's
    // reader sees the same bytes through the cache.
    const Bytes content = varied(50000);
    const Bytes file = encrypted_with(compressed_literals(content), "pw", 3);
    Keyring keys;
    keys.passwords = {{3, "pw"}};
    for (const uint64_t threshold : {uint64_t{1000}, kDefaultSpillThreshold}) {
        OpenSettings settings = keys.settings();
        settings.spill_threshold = threshold;
        OpenReport report;
        StreamPtr opened(container_open(memory_with(file).release(), true, settings, &report));
        ASSERT_TRUE(opened) << report.status.message;
        ASSERT_EQ(report.layers.size(), 2u);
        // Layer 1 is the inner compressed layer, and its content is the 50000 plain bytes.
        EXPECT_EQ(report.layers[1].content_size, content.size());
        EXPECT_EQ(read_all(opened.get()), content);
    }
}

TEST(FileStream, ATemporaryFileReadsBackWhatWasWritten) {
    StreamPtr t(file_stream_temporary());
    ASSERT_TRUE(t);
    const Bytes content = varied(10000);
    // The write reports every byte as written, and the size follows.
    EXPECT_EQ(stream_write(t.get(), content.data(), content.size()), static_cast<int64_t>(content.size()));
    EXPECT_EQ(stream_size(t.get()), 10000);
    EXPECT_EQ(read_all(t.get()), content);
}

namespace {

// How many of this process's open files lie in directory.
int files_open_in(const std::string& directory) {
    int found = 0;
    // Each entry in /proc/self/fd is a link to what that descriptor refers to.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Links that cannot be read are skipped through the error code instead of throwing.
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // Comparing at position 0 makes this a prefix test. The added "/" keeps a directory such
        // as /tmp/abc from matching /tmp/abcd.
        if (!error && target.rfind(directory + "/", 0) == 0) ++found;
    }
    return found;
}

}  // namespace

TEST(ContainerSpill, DecodedContentGoesToTheTemporaryDirectoryAsked) {
    char pattern[] = "/tmp/busrover-spill-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and returns null on failure.
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string directory = pattern;
    const Bytes content = varied(300000);
    OpenSettings settings;
    // A threshold of 0 sends the decoded content to a file right away.
    settings.spill_threshold = 0;
    settings.temporary_directory = directory;
    OpenReport report;
    StreamPtr opened(container_open(memory_with(compressed_literals(content)).release(), true, settings, &report));
    ASSERT_TRUE(opened) << report.status.message;
    // Exactly one descriptor is held inside the chosen directory while the stream is open.
    EXPECT_EQ(files_open_in(directory), 1);
    EXPECT_EQ(read_all(opened.get()), content);
    // Nameless: nothing to remove, and gone with the stream.
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    opened.reset();
    // Closing the stream releases its file.
    EXPECT_EQ(files_open_in(directory), 0);
    std::filesystem::remove(directory);
}

TEST(ContainerSpill, AFullDiskIsNotReportedAsMemory) {
    // A file size limit stands in for a full disk: writes beyond it fail
    // (with the signal that would end the process ignored).
    const Bytes content = varied(700000);
    const Bytes file = compressed_literals(content);
    rlimit saved{};
    // The current limit is saved so it can be restored after the open.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of ending the
    // process.
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 100000 bytes is far below the 700000 bytes to spill.
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    OpenSettings settings;
    settings.spill_threshold = 0;
    OpenReport report;
    Stream* opened = container_open(memory_with(file).release(), true, settings, &report);
    // The limit and the signal handling are restored straight after the open and before any
    // expectation, so a failed check cannot leave them changed.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(opened, nullptr);
    // This closes the result in case the open succeeded after all.
    stream_close_free(opened);
    // The failure is reported as I/O with a message naming the temporary file, not as a lack of
    // memory.
    EXPECT_EQ(report.status.cause, Cause::Io);
    EXPECT_NE(std::string(report.status.message).find("temporary file"), std::string::npos);
}
