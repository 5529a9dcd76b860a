// The encrypted opener. Containers are built here with OpenSSL's encrypt
// side; one file made by Python's cryptography package checks the whole road
// independently.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/container/compressed_container.h"
#include "core/container/encrypted_container.h"
#include "test_container_support.h"

using namespace busrover;
using namespace busrover::testing;

namespace {

// i * 131 repeats every 256 bytes, so each 512-byte block is two equal halves. i >> 9 adds one to
// every byte of the next block, so neighbouring blocks always differ.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
}

// Opens file (probing it) with password; nothing when either step fails.
StreamPtr open_encrypted_bytes(const Bytes& file, const std::string& password, uint64_t max_read = UINT64_MAX) {
    // The source serves at most max_read bytes per read. The default UINT64_MAX serves whole
    // requests.
    StreamPtr source = faulty_with(file, max_read);
    ContainerHeader h{};
    if (!probe_container(source.get(), &h)) return nullptr;
    // The opener takes the password as raw bytes plus a length, with no terminator.
    return StreamPtr(
        open_encrypted_container(source.get(), &h, reinterpret_cast<const uint8_t*>(password.data()), password.size()));
}

// Made by cryptography's AESGCM with a key from hashlib.pbkdf2_hmac: password
// "correct horse", key_id 0xFF, 1000 iterations, salt 00..0F, nonce 64..6F.
const char* kPythonMadeFile =
    "47656e657269632046696c6500001101000000ff6465666768696a6b6c6d6e6f000003e8000102030405060708090a0b0c0d0e"
    "0fdd258043b6a64e79eb8083975b2e82d1d2ddf00ce30a7a7aa2823351b0ba8c64fb6e36b0d88738ca3ce0ebdf3757fecb12a2";

}  // namespace

TEST(EncryptedContainer, OpensAFileMadeByAnotherImplementation) {
    StreamPtr c = open_encrypted_bytes(from_hex(kPythonMadeFile), "correct horse");
    ASSERT_TRUE(c);
    // 34 is the length of the expected text below.
    EXPECT_EQ(stream_tell(c.get()), 34);  // left at the end of the content
    EXPECT_EQ(read_all(c.get()), bytes_of("busrover: one encrypted container\n"));
    auto* cs = static_cast<ContainerStream*>(c.get());
    EXPECT_EQ(cs->header.key_id, 0xFFu);
    // An encrypted container leaves the window field at 0.
    EXPECT_EQ(cs->window_size_field, 0u);
    // Changing only the case of the final letter is enough to refuse the open.
    EXPECT_FALSE(open_encrypted_bytes(from_hex(kPythonMadeFile), "correct horsE"));
}

TEST(EncryptedContainer, RoundTripsContentOfManySizes) {
    // 513 bytes is one piece more than 512; 200000 spans several of the
    // opener's pieces; sources delivering 7 bytes a read must give the same.
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{512}, size_t{513}, size_t{200000}}) {
        const Bytes plain = pattern(n);
        const Bytes file = encrypt(plain, "pw");
        for (uint64_t max_read : {UINT64_MAX, uint64_t{7}}) {
            StreamPtr c = open_encrypted_bytes(file, "pw", max_read);
            ASSERT_TRUE(c) << n << " " << max_read;
            EXPECT_EQ(read_all(c.get()), plain) << n << " " << max_read;
        }
    }
}

TEST(EncryptedContainer, EmptyCiphertextIsExactly68Bytes) {
    const Bytes file = encrypt({}, "pw");
    // 68 = 20 header bytes + 12 nonce + 4 iteration count + 16 salt + 16 tag, following the
    // offsets probed in the next test.
    ASSERT_EQ(file.size(), 68u);
    StreamPtr c = open_encrypted_bytes(file, "pw");
    ASSERT_TRUE(c);
    EXPECT_TRUE(read_all(c.get()).empty());
    // One byte less is refused whatever it holds.
    EXPECT_FALSE(open_encrypted_bytes(Bytes(file.begin(), file.end() - 1), "pw"));
    // 0 and 20 bytes end at or before the end of the header. 51 and 52 bytes end inside the salt
    // or right after it, leaving no room for the tag.
    for (size_t n : {0u, 20u, 51u, 52u})
        EXPECT_FALSE(open_encrypted_bytes(Bytes(file.begin(), file.begin() + n), "pw")) << n;
}

TEST(EncryptedContainer, AnyAlteredRegionFailsTheTag) {
    const Bytes file = encrypt(pattern(600), "secret");
    ASSERT_TRUE(open_encrypted_bytes(file, "secret"));
    struct Case {
        const char* region;
        size_t offset;
    };
    // Header 0–19, nonce 20–31, iteration count 32–35, salt 36–51, ciphertext from 52, and the
    // 16-byte tag last.
    const Case cases[] = {
        {"magic", 3},
        {"aux_flag", 12},
        {"key_id", 19},
        {"nonce", 25},
        {"iterations", 35},
        {"salt", 40},
        {"ciphertext", 52},
        {"ciphertext end", file.size() - 17},
        {"tag", file.size() - 16},
        {"tag end", file.size() - 1},
    };
    for (const Case& c : cases) {
        Bytes bad = file;
        bad[c.offset] ^= 0x01;
        // The opener is handed the header of the unaltered file: only the
        // tag can notice.
        StreamPtr source = memory_with(bad);
        ContainerHeader h = probe_bytes(file);
        Stream* s = open_encrypted_container(source.get(), &h, reinterpret_cast<const uint8_t*>("secret"), 6);
        EXPECT_EQ(s, nullptr) << c.region;
        // Closes s should the opener have returned one, so a failing case does not leak it.
        stream_close_free(s);
    }
}

TEST(EncryptedContainer, WrongOrEmptyPasswords) {
    const Bytes file = encrypt(pattern(100), "secret");
    EXPECT_FALSE(open_encrypted_bytes(file, "Secret"));
    EXPECT_FALSE(open_encrypted_bytes(file, "secret "));
    // An empty password against a file made with "secret" is refused like any other wrong one.
    EXPECT_FALSE(open_encrypted_bytes(file, ""));

    const Bytes empty_password = encrypt(pattern(100), "");
    StreamPtr c = open_encrypted_bytes(empty_password, "");
    ASSERT_TRUE(c);
    EXPECT_EQ(read_all(c.get()), pattern(100));
    StreamPtr source = memory_with(empty_password);
    ContainerHeader h = probe_bytes(empty_password);
    // A null password pointer with length 0 reads as the empty password and opens. With length 1
    // it is refused.
    StreamPtr absent(open_encrypted_container(source.get(), &h, nullptr, 0));
    EXPECT_TRUE(absent);
    EXPECT_EQ(open_encrypted_container(source.get(), &h, nullptr, 1), nullptr);
}

TEST(EncryptedContainer, IterationCountZeroDerivesAsOne) {
    EncryptOptions o;
    o.iterations = 0;
    // o.iterations is the count stored in the file, and o.derive_iterations is the count actually
    // used to derive the key when encrypting.
    o.derive_iterations = 1;
    // Stored 0 but derived with 1 still opens, so the opener derives with one iteration when the
    // file stores 0.
    StreamPtr c = open_encrypted_bytes(encrypt(pattern(40), "pw", o), "pw");
    ASSERT_TRUE(c);
    EXPECT_EQ(read_all(c.get()), pattern(40));
    // and the stored count is what is used
    o.iterations = 2;
    // Stored 2 with a key from a single iteration fails, so the opener derives with the stored
    // count.
    EXPECT_FALSE(open_encrypted_bytes(encrypt(pattern(40), "pw", o), "pw"));
}

TEST(EncryptedContainer, RefusesHeadersOfAnotherShape) {
    struct Case {
        const char* what;
        uint8_t kind, aux, crc, version;
    };
    // Each row breaks one part of the accepted shape: kind 0x11, version 1, crc_flag 0 and
    // aux_flag 0 or 1.
    const Case cases[] = {
        {"crc_flag 1", 0x11, 0, 1, 1}, {"crc and aux", 0x11, 1, 1, 1}, {"aux_flag 2", 0x11, 2, 0, 1},
        {"version 0", 0x11, 0, 0, 0},  {"version 2", 0x11, 0, 0, 2},   {"compressed kind", 0x22, 0, 0, 1},
    };
    for (const Case& c : cases) {
        EncryptOptions o;
        o.kind = c.kind;
        o.aux_flag = c.aux;
        o.crc_flag = c.crc;
        o.version = c.version;
        // A correctly encrypted file with these header bytes: only the
        // header rule can refuse it.
        EXPECT_FALSE(open_encrypted_bytes(encrypt(pattern(30), "pw", o), "pw")) << c.what;
    }
    EncryptOptions aux;
    aux.aux_flag = 1;
    // aux_flag 1 on its own is accepted here, whereas the compressed opener refuses aux_flag
    // without crc_flag.
    EXPECT_TRUE(open_encrypted_bytes(encrypt(pattern(30), "pw", aux), "pw"));
    ContainerHeader h = probe_bytes(encrypt({}, "pw"));
    // A null source or a null header gives nullptr.
    EXPECT_EQ(open_encrypted_container(nullptr, &h, nullptr, 0), nullptr);
    StreamPtr s = memory_with(encrypt({}, "pw"));
    EXPECT_EQ(open_encrypted_container(s.get(), nullptr, nullptr, 0), nullptr);
}

TEST(EncryptedContainer, ReadFailuresAndExceptionsInTheCiphertext) {
    const Bytes file = encrypt(pattern(300000), "pw");
    const ContainerHeader h = probe_bytes(file);
    const auto* pw = reinterpret_cast<const uint8_t*>("pw");
    {
        // Reads fail at offset 100000, inside the ciphertext, and the opener returns nullptr.
        StreamPtr source = faulty_with(file, UINT64_MAX, 100000);
        EXPECT_EQ(open_encrypted_container(source.get(), &h, pw, 2), nullptr);
    }
    // Offset 30 is in the nonce, 100000 is in the ciphertext and size - 20 is four bytes before
    // the tag. Each throw must leave the opener as std::runtime_error.
    for (int64_t at : {int64_t{30}, int64_t{100000}, static_cast<int64_t>(file.size()) - 20}) {
        StreamPtr source = faulty_with(file, UINT64_MAX, INT64_MAX, at);
        EXPECT_THROW(open_encrypted_container(source.get(), &h, pw, 2), std::runtime_error) << at;
    }
}

TEST(EncryptedContainer, NestedLayersOpenOneAfterAnother) {
    // An encrypted container whose plaintext is a compressed container.
    const Bytes inner = compressed_file({0xA0, 0x80, 0x08}, 0x100, 4, true);
    // The outer plaintext is the whole compressed file, header included, so the first opener's
    // stream can itself be probed as a container.
    const Bytes outer = encrypt(inner, "pw");
    StreamPtr first = open_encrypted_bytes(outer, "pw");
    ASSERT_TRUE(first);
    ContainerHeader h{};
    ASSERT_TRUE(probe_container(first.get(), &h));
    EXPECT_EQ(h.kind, 0x22);
    StreamPtr second(open_compressed_container(first.get(), &h));
    ASSERT_TRUE(second);
    // Dropping the first layer once the second is open shows the second keeps nothing of it.
    first.reset();
    EXPECT_EQ(read_all(second.get()), bytes_of("AAAA"));
    // The decoded "AAAA" is 4 bytes, too short for a 20-byte header, so it probes as no container.
    EXPECT_FALSE(probe_container(second.get(), &h));
}

namespace {

// Pairs ContainerLimits with a counting interrupt callback. Because limits.context points at the
// object, it must outlive each open.
struct Limited {
    ContainerLimits limits;
    Status status;
    // Counts questions only while stop_after is non-negative, since && skips the increment
    // otherwise.
    int asked = 0;
    int stop_after = -1;  // answers true from this question on; -1 never

    StreamPtr open(const Bytes& file, const std::string& password) {
        limits.interrupted = [](void* context) {
            auto* self = static_cast<Limited*>(context);
            // With the post-increment, question k (counted from 0) is answered k >= stop_after. So
            // stop_after 1 answers false, then true, and leaves asked at 2.
            return self->stop_after >= 0 && self->asked++ >= self->stop_after;
        };
        limits.context = this;
        StreamPtr source = faulty_with(file, UINT64_MAX);
        ContainerHeader h{};
        if (!probe_container(source.get(), &h)) return nullptr;
        // status receives the cause and the setting behind a refusal.
        return StreamPtr(open_encrypted_container(source.get(), &h, reinterpret_cast<const uint8_t*>(password.data()),
                                                  password.size(), &limits, &status));
    }
};

}  // namespace

TEST(EncryptedContainerLimits, IterationCountAboveTheLimitIsRefusedBeforeDerivation) {
    EncryptOptions o;
    o.iterations = o.derive_iterations = 100000;
    const Bytes file = encrypt(pattern(100), "pw", o);
    Limited at;
    // The limit 99999 is one below the 100000 iterations stored, and stop_after 0 would stop at
    // the first question. asked staying 0 shows that the refusal comes before derivation begins.
    at.limits.max_pbkdf2_iterations = 99999;
    at.stop_after = 0;  // a derivation would be interrupted; the refusal comes first
    EXPECT_EQ(at.open(file, "pw"), nullptr);
    EXPECT_EQ(at.status.cause, Cause::Limit);
    EXPECT_STREQ(at.status.setting, kMaxPbkdf2Iterations);
    EXPECT_EQ(at.asked, 0);

    Limited exact;
    // A limit equal to the stored count is accepted, so the limit is inclusive.
    exact.limits.max_pbkdf2_iterations = 100000;
    EXPECT_NE(exact.open(file, "pw"), nullptr);
    EXPECT_TRUE(exact.status.ok());
}

TEST(EncryptedContainerLimits, DerivationAndDecryptionStopWhenAsked) {
    EncryptOptions o;
    o.iterations = o.derive_iterations = 200000;  // several questions during derivation
    // 4 << 20 is 4 MiB of content, spread over several megabyte pieces.
    const Bytes file = encrypt(pattern(4 << 20), "pw", o);

    Limited derive;
    // stop_after 1 stops at the second question, which is still inside derivation.
    derive.stop_after = 1;
    EXPECT_EQ(derive.open(file, "pw"), nullptr);
    EXPECT_EQ(derive.status.cause, Cause::Interrupted);
    EXPECT_EQ(derive.asked, 2);

    Limited never;
    never.stop_after = -1;
    StreamPtr whole = never.open(file, "pw");
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(read_all(whole.get()), pattern(4 << 20));

    // Derivation asks 6 times (200000 / 32768); the megabyte pieces of
    // decryption ask on after that.
    Limited decrypt;
    // Questions 0 to 5 come from derivation and question 6 is the first from decryption. Question
    // 7, the second from decryption, is the first answered true.
    decrypt.stop_after = 7;
    EXPECT_EQ(decrypt.open(file, "pw"), nullptr);
    EXPECT_EQ(decrypt.status.cause, Cause::Interrupted);
}

TEST(CompressedContainerLimits, ContentAboveTheLimitIsRefusedWhileItGrows) {
    // One literal zero, then references of 16 bytes at distance 1: 13 bits
    // of code per 16 zeros (flag, window 8 bits, lookahead 4 bits).
    constexpr uint32_t kReferences = 65535;
    Bytes code;
    uint64_t bits = 0;
    int pending = 0;
    // Packs value most significant bit first. The low pending bits of bits are still unwritten;
    // older bits are dropped by the uint8_t cast or shifted out of the 64-bit word.
    auto put = [&](uint32_t value, int width) {
        bits = (bits << width) | value;
        pending += width;
        while (pending >= 8) {
            pending -= 8;
            code.push_back(static_cast<uint8_t>(bits >> pending));
        }
    };
    // Flag bit 1 followed by eight zero bits is the literal zero.
    put(0x100, 9);
    // 0x00F in 13 bits is a zero flag bit, eight zero window bits and 1111 in the four lookahead
    // bits.
    for (uint32_t i = 0; i < kReferences; ++i) put(0x00F, 13);
    // Pads the final partial byte with zero bits on the right.
    if (pending > 0) code.push_back(static_cast<uint8_t>(bits << (8 - pending)));
    const uint64_t size = 1 + 16ull * kReferences;  // the decoded content
    const Bytes file = compressed_file(code, 0x100, 4, true);
    // A limit equal to the content size opens. One byte less is refused only when the content
    // outgrows it near the end, while 1000 is exceeded early in decoding.
    for (const uint64_t limit : {size, size - 1, uint64_t{1000}}) {
        StreamPtr source = faulty_with(file, UINT64_MAX);
        ContainerHeader h{};
        ASSERT_TRUE(probe_container(source.get(), &h));
        ContainerLimits limits;
        limits.max_content_size = limit;
        Status status;
        // The status starts out failed so that the check below shows the opener resets it: on
        // success it must read Ok with no setting.
        status_fail(&status, Cause::Unsupported, "left over");  // cleared by the opener
        StreamPtr opened(open_compressed_container(source.get(), &h, &limits, &status));
        EXPECT_EQ(opened != nullptr, limit >= size) << limit;
        if (opened) {
            EXPECT_EQ(read_all(opened.get()), Bytes(size, 0));
        }
        // A refusal names Cause::Limit and the kMaxContentSize setting.
        EXPECT_EQ(status.cause, opened ? Cause::Ok : Cause::Limit) << limit;
        EXPECT_STREQ(status.setting, opened ? nullptr : kMaxContentSize) << limit;
    }
}
