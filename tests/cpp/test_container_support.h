// Helpers shared by the container tests: byte builders and an LZSS bit
// writer written from the format alone (it shares no code with the decoder).
// The log capture and the fault-injecting stream are in test_support.h.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/container/container.h"
#include "busrover/log/log.h"
#include "busrover/stream/stream.h"
#include "tests/cpp/test_support.h"

namespace busrover::testing {

using Bytes = std::vector<uint8_t>;
using testsupport::faulty_with;
using testsupport::FaultyStream;
using testsupport::LogCapture;
using testsupport::memory_with;

// Copies each character of s as one byte, without any terminator.
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads two hex digits at a time. An odd trailing digit is dropped, because the loop needs i + 1 <
// size. A pair that does not start with a hex digit makes std::stoi throw std::invalid_argument.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the most significant byte first, so 0x01020304 appends 01 02 03 04.
inline void append_be32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The 20 header bytes in file order (kind before version).
inline Bytes container_header_bytes(uint8_t kind, uint8_t aux_flag, uint8_t crc_flag, uint8_t version,
                                    uint32_t key_id) {
    // The layout is the magic, then one byte each of aux flag, crc flag, kind and version, then
    // the key id big-endian. The total is sizeof kContainerMagic + 8 bytes.
    Bytes b(kContainerMagic, kContainerMagic + sizeof kContainerMagic);
    b.push_back(aux_flag);
    b.push_back(crc_flag);
    b.push_back(kind);
    b.push_back(version);
    append_be32(b, key_id);
    return b;
}

// Everything a stream holds from position 0.
inline Bytes read_all(Stream* s) {
    // Seeks to 0 first, so where the stream was left does not matter.
    Bytes out;
    EXPECT_EQ(stream_seek(s, 0, SeekStart), 0);
    uint8_t buffer[777];
    for (;;) {
        const int64_t n = stream_read(s, buffer, sizeof buffer);
        EXPECT_GE(n, 0);
        // Stops at the first read that returns 0 or less. A negative count also fails the
        // EXPECT_GE above.
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// When the probe fails, the failure is recorded without stopping the test, and the returned header
// stays zeroed.
inline ContainerHeader probe_bytes(const Bytes& file) {
    ContainerHeader h{};
    StreamPtr s = memory_with(file);
    EXPECT_TRUE(probe_container(s.get(), &h));
    return h;
}

// ---- LZSS bit code, written from the format --------------------------------

class BitWriter {
public:
    // Writes the low bits of value, most significant first, filling each byte from its top bit. A
    // zero byte is appended whenever used_ is 0. Example: put(5, 3) on an empty writer leaves one
    // byte 0xA0 and used_ 3.
    void put(uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if (used_ == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> used_);
            used_ = (used_ + 1) % 8;
        }
    }
    // A literal is a 1 flag bit followed by the 8 bits of the byte, 9 bits in all.
    void literal(uint8_t byte) {
        put(1, 1);
        put(byte, 8);
    }
    // A reference is a 0 flag bit, then distance - 1 in window_bits and length - 1 in
    // lookahead_bits. A field of n bits therefore holds 1 to 2^n, and distance 1 is stored as all
    // zeros.
    void reference(uint32_t distance, uint32_t length, unsigned window_bits, unsigned lookahead_bits) {
        put(0, 1);
        put(distance - 1, window_bits);
        put(length - 1, lookahead_bits);
    }
    // The unused low bits of the last byte stay zero.
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    // 0 means the next bit starts a new byte.
    unsigned used_ = 0;  // bits used in the last byte
};

// Expands items the plain way: a growing history, zeros before its start.
struct LzssItem {
    // When true only byte is used; otherwise only distance and length are.
    bool literal;
    uint8_t byte;
    uint32_t distance;
    uint32_t length;
};

// Copies one byte at a time, so a length longer than the distance repeats bytes already copied:
// after "ab", distance 2 and length 5 give "ababa". Positions before the start read as zero: with
// one byte out, distance 3 yields 0, 0, then out[0].
inline Bytes expand_items(const std::vector<LzssItem>& items) {
    Bytes out;
    for (const LzssItem& item : items) {
        if (item.literal) {
            out.push_back(item.byte);
            continue;
        }
        for (uint32_t k = 0; k < item.length; ++k) {
            const int64_t from = static_cast<int64_t>(out.size()) - item.distance;
            out.push_back(from < 0 ? 0 : out[static_cast<size_t>(from)]);
        }
    }
    return out;
}

// The result ends where the last item's bits end; only the final partial byte is padded.
inline Bytes encode_items(const std::vector<LzssItem>& items, unsigned window_bits, unsigned lookahead_bits) {
    BitWriter w;
    for (const LzssItem& item : items) {
        if (item.literal) w.literal(item.byte);
        else w.reference(item.distance, item.length, window_bits, lookahead_bits);
    }
    return w.bytes();
}

// Greedy longest-match encoding of data (a brute-force matcher; small inputs).
inline std::vector<LzssItem> greedy_items(const Bytes& data, unsigned window_bits, unsigned lookahead_bits) {
    // The limits match what reference() can store: distances 1 to 2^window_bits and lengths 1 to
    // 2^lookahead_bits.
    const size_t max_distance = size_t{1} << window_bits;
    const size_t max_length = size_t{1} << lookahead_bits;
    std::vector<LzssItem> items;
    size_t i = 0;
    while (i < data.size()) {
        size_t best = 0, best_distance = 0;
        // d <= i keeps matches inside data already covered, so the zero history is never used. A
        // match may run past i, which is the overlap that expand_items repeats.
        for (size_t d = 1; d <= max_distance && d <= i; ++d) {
            size_t n = 0;
            while (n < max_length && i + n < data.size() && data[i + n] == data[i + n - d]) ++n;
            if (n > best) {
                best = n;
                best_distance = d;
            }
        }
        // Matches shorter than 3 become literals. Example: "abcabcabc" gives three literals, then
        // one reference with distance 3 and length 6.
        if (best >= 3) {
            items.push_back({false, 0, static_cast<uint32_t>(best_distance), static_cast<uint32_t>(best)});
            i += best;
        } else {
            items.push_back({true, data[i], 0, 0});
            ++i;
        }
    }
    return items;
}

// CRC-32/JAMCRC one bit at a time, straight from its definition.
inline uint32_t reference_jamcrc(const Bytes& data) {
    // The reflected polynomial starts from all ones and ends with no final XOR, which is what sets
    // JAMCRC apart from CRC-32. The result is the bitwise NOT of CRC-32.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return crc;
}

// A whole compressed container around an encoded payload; with crc the
// footer holds the payload's checksum.
inline Bytes compressed_file(const Bytes& payload, uint32_t window_size_field, uint32_t lookahead_field, bool crc,
                             uint32_t key_id = 0) {
    // Kind 0x22, version 1, with the aux and crc flags both set only when crc is true. The
    // lookahead field is written before the window size field, the reverse of the parameter order.
    // The checksum covers the encoded payload, not the expanded bytes.
    Bytes b = container_header_bytes(0x22, crc ? 1 : 0, crc ? 1 : 0, 1, key_id);
    append_be32(b, lookahead_field);
    append_be32(b, window_size_field);
    append(b, payload);
    if (crc) append_be32(b, reference_jamcrc(payload));
    return b;
}

// ---- encrypted containers, made with OpenSSL's encrypt side ------------------

struct EncryptOptions {
    uint32_t key_id = 0x2A;
    // Setting iterations apart from derive_iterations gives a file whose stored count does not
    // match the count used for its key.
    uint32_t iterations = 16;         // stored in the file
    uint32_t derive_iterations = 16;  // used for the key
    uint8_t aux_flag = 0;
    uint8_t crc_flag = 0;
    uint8_t version = 1;
    uint8_t kind = 0x11;
};

inline Bytes encrypt(const Bytes& plaintext, const std::string& password, const EncryptOptions& o = {}) {
    // The salt and nonce are fixed, so the same inputs always give the same file.
    Bytes salt(16), nonce(12);
    for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0x30 + i);
    for (size_t i = 0; i < 12; ++i) nonce[i] = static_cast<uint8_t>(0xC0 + i);

    // PBKDF2-HMAC-SHA256 yields the 32-byte key that AES-256 takes.
    uint8_t key[32];
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(o.derive_iterations), EVP_sha256(), 32, key),
        1);

    Bytes file = container_header_bytes(o.kind, o.aux_flag, o.crc_flag, o.version, o.key_id);
    append(file, nonce);
    append_be32(file, o.iterations);
    append(file, salt);
    // 52 bytes: the header, a 12-byte nonce, a 4-byte iteration count and a 16-byte salt.
    EXPECT_EQ(file.size(), 52u);

    Bytes ciphertext(plaintext.size());
    uint8_t tag[16];
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(gcm, nullptr, nullptr, key, nonce.data()), 1);
    // With a null output, these 52 bytes are fed as additional authenticated data. The tag
    // therefore covers the header, nonce, count and salt, and changing any of them fails
    // authentication.
    EXPECT_EQ(EVP_EncryptUpdate(gcm, nullptr, &n, file.data(), 52), 1);
    EXPECT_EQ(EVP_EncryptUpdate(gcm, ciphertext.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())), 1);
    // GCM is a stream mode, so the ciphertext is as long as the plaintext. Final writes nothing
    // here but must come before the tag is read.
    EXPECT_EQ(EVP_EncryptFinal_ex(gcm, ciphertext.data() + n, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(gcm);
    append(file, ciphertext);
    // The file ends with the 16-byte tag after the ciphertext.
    file.insert(file.end(), tag, tag + 16);
    return file;
}

}  // namespace busrover::testing
