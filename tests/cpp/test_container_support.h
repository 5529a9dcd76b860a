// Helpers shared by the container tests: byte builders, a log capture, a
// source stream with injectable faults, and an LZSS bit writer written from
// the format alone (it shares no code with the decoder).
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
#include "core/log/log.h"
#include "core/stream/stream.h"

namespace busrover::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline void append_be32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The 20 header bytes in file order (kind before version).
inline Bytes container_header_bytes(uint8_t kind, uint8_t aux_flag, uint8_t crc_flag, uint8_t version,
                                    uint32_t key_id) {
    Bytes b(kContainerMagic, kContainerMagic + sizeof kContainerMagic);
    b.push_back(aux_flag);
    b.push_back(crc_flag);
    b.push_back(kind);
    b.push_back(version);
    append_be32(b, key_id);
    return b;
}

// A memory stream holding content, positioned at 0.
inline StreamPtr memory_with(const Bytes& content) {
    StreamPtr s(memory_stream_create());
    EXPECT_EQ(stream_write(s.get(), content.data(), content.size()), static_cast<int64_t>(content.size()));
    stream_seek(s.get(), 0, SeekStart);
    return s;
}

// Everything a stream holds from position 0.
inline Bytes read_all(Stream* s) {
    Bytes out;
    EXPECT_EQ(stream_seek(s, 0, SeekStart), 0);
    uint8_t buffer[777];
    for (;;) {
        const int64_t n = stream_read(s, buffer, sizeof buffer);
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

inline ContainerHeader probe_bytes(const Bytes& file) {
    ContainerHeader h{};
    StreamPtr s = memory_with(file);
    EXPECT_TRUE(probe_container(s.get(), &h));
    return h;
}

// Collects the messages of the logging core while it lives.
struct LogCapture {
    struct Line {
        int32_t level;
        std::string text;
    };
    std::vector<Line> lines;
    int32_t saved_level;

    LogCapture() : saved_level(log_output_level) {
        log_set_output_level(0);
        log_set_sink(LogFlag::Message, this, [](LogMessage* m, void* user) {
            static_cast<LogCapture*>(user)->lines.push_back(
                {m->level, std::string(m->message_start, m->append)});
        });
    }
    ~LogCapture() {
        log_set_sink(0xFFFF, nullptr, &log_stderr_sink);
        log_set_output_level(saved_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

// A source over a memory stream with faults, shared by the stream and
// container tests: reads deliver at most max_read bytes; a read at or past
// fail_at fails (-1) and one reaching throw_at throws, as a Python stream's
// exception would travel. Seeks and tells can be made to fail, close to
// report a failure; closes and frees are counted where asked.
struct FaultyStream : Stream {
    StreamPtr inner;
    uint64_t max_read = UINT64_MAX;
    int64_t fail_at = INT64_MAX;
    int64_t throw_at = INT64_MAX;
    bool fail_seek = false;
    bool fail_tell = false;
    int32_t close_result = 0;  // what the first close answers
    bool closed = false;
    int* closes = nullptr;  // counts the closes that did something
    int* frees = nullptr;
};

inline int64_t faulty_read(Stream* s, void* buffer, uint64_t count) {
    auto* f = static_cast<FaultyStream*>(s);
    if (count == 0) return 0;
    const int64_t here = stream_tell(f->inner.get());
    if (here >= f->fail_at) return -1;
    if (count > f->max_read) count = f->max_read;
    if (f->fail_at != INT64_MAX && here + static_cast<int64_t>(count) > f->fail_at)
        count = static_cast<uint64_t>(f->fail_at - here);
    if (here + static_cast<int64_t>(count) > f->throw_at) throw std::runtime_error("source read raised");
    return stream_read(f->inner.get(), buffer, count);
}
inline int64_t faulty_tell(Stream* s) {
    auto* f = static_cast<FaultyStream*>(s);
    return f->fail_tell ? -1 : stream_tell(f->inner.get());
}
inline int64_t faulty_seek(Stream* s, int64_t o, int32_t w) {
    auto* f = static_cast<FaultyStream*>(s);
    return f->fail_seek ? -1 : stream_seek(f->inner.get(), o, w);
}
inline int32_t faulty_close(Stream* s) {
    auto* f = static_cast<FaultyStream*>(s);
    if (f->closed) return 0;
    f->closed = true;
    if (f->closes) ++*f->closes;
    f->inner.reset();
    return f->close_result;
}
inline void faulty_free(Stream* s) {
    auto* f = static_cast<FaultyStream*>(s);
    if (f->frees) ++*f->frees;
    stream_delete<FaultyStream>(s);
}
inline constexpr StreamOps kFaultyOps{faulty_read, nullptr, faulty_tell, faulty_seek, faulty_close, faulty_free};

inline StreamPtr faulty_with(const Bytes& content, uint64_t max_read, int64_t fail_at = INT64_MAX,
                             int64_t throw_at = INT64_MAX) {
    auto* f = stream_new<FaultyStream>();
    f->ops = &kFaultyOps;
    f->inner = memory_with(content);
    f->max_read = max_read;
    f->fail_at = fail_at;
    f->throw_at = throw_at;
    return StreamPtr(f);
}

// ---- LZSS bit code, written from the format --------------------------------

class BitWriter {
public:
    void put(uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if (used_ == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> used_);
            used_ = (used_ + 1) % 8;
        }
    }
    void literal(uint8_t byte) {
        put(1, 1);
        put(byte, 8);
    }
    void reference(uint32_t distance, uint32_t length, unsigned window_bits, unsigned lookahead_bits) {
        put(0, 1);
        put(distance - 1, window_bits);
        put(length - 1, lookahead_bits);
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    unsigned used_ = 0;  // bits used in the last byte
};

// Expands items the plain way: a growing history, zeros before its start.
struct LzssItem {
    bool literal;
    uint8_t byte;
    uint32_t distance;
    uint32_t length;
};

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
    const size_t max_distance = size_t{1} << window_bits;
    const size_t max_length = size_t{1} << lookahead_bits;
    std::vector<LzssItem> items;
    size_t i = 0;
    while (i < data.size()) {
        size_t best = 0, best_distance = 0;
        for (size_t d = 1; d <= max_distance && d <= i; ++d) {
            size_t n = 0;
            while (n < max_length && i + n < data.size() && data[i + n] == data[i + n - d]) ++n;
            if (n > best) {
                best = n;
                best_distance = d;
            }
        }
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
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return crc;
}

// A whole compressed container around an encoded payload; with crc the
// footer holds the payload's checksum.
inline Bytes compressed_file(const Bytes& payload, uint32_t window_size_field, uint32_t lookahead_field,
                             bool crc, uint32_t key_id = 0) {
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
    uint32_t iterations = 16;         // stored in the file
    uint32_t derive_iterations = 16;  // used for the key
    uint8_t aux_flag = 0;
    uint8_t crc_flag = 0;
    uint8_t version = 1;
    uint8_t kind = 0x11;
};

inline Bytes encrypt(const Bytes& plaintext, const std::string& password, const EncryptOptions& o = {}) {
    Bytes salt(16), nonce(12);
    for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0x30 + i);
    for (size_t i = 0; i < 12; ++i) nonce[i] = static_cast<uint8_t>(0xC0 + i);

    uint8_t key[32];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(o.derive_iterations), EVP_sha256(), 32,
                                key),
              1);

    Bytes file = container_header_bytes(o.kind, o.aux_flag, o.crc_flag, o.version, o.key_id);
    append(file, nonce);
    append_be32(file, o.iterations);
    append(file, salt);
    EXPECT_EQ(file.size(), 52u);

    Bytes ciphertext(plaintext.size());
    uint8_t tag[16];
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(gcm, nullptr, nullptr, key, nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(gcm, nullptr, &n, file.data(), 52), 1);
    EXPECT_EQ(EVP_EncryptUpdate(gcm, ciphertext.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(gcm, ciphertext.data() + n, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(gcm);
    append(file, ciphertext);
    file.insert(file.end(), tag, tag + 16);
    return file;
}

}  // namespace busrover::testing
