// Decoding speed of container files.
//
//   bench_containers FILE [--password PW] [--sha256 HEX] [--length N] [--repeat R]
//                    [--spill-threshold BYTES] [--kdf-iterations N]
//
// Loads FILE into memory, then peels its container layers as the reader does
// (probe, open, probe again) and times each opener, best of R runs. The
// decoded content is checked against --sha256 and/or --length; a mismatch
// exits with status 1. For an encrypted layer the key derivation is timed
// apart (the opener on the layer's fixed fields alone) and subtracted, so
// "decode" is the decryption alone, and the system library's AES-256-GCM is
// timed over the same ciphertext (library_mbps). With --kdf-iterations the
// derivation is also timed with that count (kdf_seconds): long enough to
// compare with other implementations, which a file's usual count is not.
// The last run's content is then read back in 64 kB reads through the
// reader's cache, as the model reads it (read_seconds). Decoded
// content above --spill-threshold goes to a temporary file instead of memory
// (default: never), and the last line gives the process's peak memory.
// One line per layer:
//   layer=N kind=compressed|encrypted in=BYTES out=BYTES seconds=S derive_seconds=S decode_mbps=M
//           read_seconds=S library_mbps=M kdf_seconds=S (both 0 for a compressed layer)
// bench/bench_containers.py drives it and compares with zlib and OpenSSL.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/container/compressed_container.h"
#include "core/container/container.h"
#include "core/container/encrypted_container.h"
#include "busrover/stream/stream.h"

using namespace busrover;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<uint8_t> stream_bytes(Stream* s) {
    std::vector<uint8_t> out;
    const int64_t size = stream_size(s);
    if (size < 0) return out;
    out.resize(static_cast<size_t>(size));
    stream_seek(s, 0, SeekStart);
    if (size > 0 && stream_read(s, out.data(), out.size()) != size) out.clear();
    return out;
}

StreamPtr memory_from(const std::vector<uint8_t>& bytes) {
    StreamPtr s(memory_stream_create());
    if (s && !bytes.empty() && stream_write(s.get(), bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
        s.reset();
    return s;
}

// The key derivation of an encrypted layer as the opener runs it: the opener
// on the layer's fixed fields with no ciphertext and a zero tag derives the
// key with the layer's salt and count (or iterations, when not 0), then fails
// the tag check at once.
double time_derivation(const std::vector<uint8_t>& file, const ContainerHeader& header, const std::string& password,
                       uint32_t iterations = 0) {
    if (file.size() < 68) return 0;
    std::vector<uint8_t> fixed(file.begin(), file.begin() + 52);
    fixed.resize(68, 0);
    if (iterations)
        for (int k = 0; k < 4; ++k) fixed[32 + k] = static_cast<uint8_t>(iterations >> (24 - 8 * k));
    StreamPtr source = memory_from(fixed);
    if (!source) return 0;
    const auto start = Clock::now();
    StreamPtr opened(open_encrypted_container(source.get(), &header, reinterpret_cast<const uint8_t*>(password.data()),
                                              password.size(), nullptr));
    return seconds_since(start);
}

// What the system's libcrypto does with the layer's ciphertext alone: AES-256-GCM
// in the opener's 64 kB pieces, from memory into one 64 kB buffer (no
// content to store, so no page faults and no memory beyond the file's),
// without the tag check. The ceiling for the opener.
double time_library_gcm(const std::vector<uint8_t>& file) {
    if (file.size() < 68) return 0;
    const size_t size = file.size() - 68;
    std::vector<uint8_t> out(65536 + 16);
    const unsigned char key[32] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return 0;
    const auto start = Clock::now();
    int produced = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, file.data() + 20) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &produced, file.data(), 52) == 1;
    for (size_t at = 0; ok && at < size; at += 65536) {
        const int piece = static_cast<int>(std::min<size_t>(65536, size - at));
        ok = EVP_DecryptUpdate(ctx, out.data(), &produced, file.data() + 52 + at, piece) == 1;
    }
    const double t = seconds_since(start);
    EVP_CIPHER_CTX_free(ctx);
    return ok ? t : 0;
}

// SHA-256 fed piece by piece, so that content read back need not be kept.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex() {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        return digest_hex(digest);
    }

private:
    static std::string digest_hex(const unsigned char* digest);
    EVP_MD_CTX* ctx_;
};

std::string Sha256::digest_hex(const unsigned char* digest) {
    std::string hex;
    char pair[3];
    for (int i = 0; i < 32; ++i) {
        const unsigned char b = digest[i];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

// The high-water mark of this program's resident memory. Not getrusage:
// Linux carries ru_maxrss over an exec, so it would report the peak of the
// Python process that started this one.
long peak_rss_kb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_containers FILE [--password PW] [--sha256 HEX] [--length N] [--repeat R]"
                 " [--spill-threshold BYTES] [--kdf-iterations N]\n");
    return 2;
}

// Reads a layer's content from the start through a cache in 64 kB pieces,
// hashing it; the bytes are kept only when another layer follows (keep).
bool read_back(Stream* layer, bool keep, Sha256* hash, std::vector<uint8_t>* kept) {
    StreamPtr cache(cached_stream_create(layer, false, 262144));
    if (!cache || stream_seek(cache.get(), 0, SeekStart) != 0) return false;
    std::vector<uint8_t> piece(65536);
    for (;;) {
        const int64_t n = stream_read(cache.get(), piece.data(), piece.size());
        if (n < 0) return false;
        if (n == 0) return true;
        hash->update(piece.data(), static_cast<size_t>(n));
        if (keep) kept->insert(kept->end(), piece.begin(), piece.begin() + n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* path = argv[1];
    std::string password;
    bool have_password = false;
    std::string want_sha;
    long long want_length = -1;
    int repeat = 3;
    ContainerLimits limits;
    uint32_t kdf_iterations = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--password") {
            password = argv[++i];
            have_password = true;
        } else if (a == "--sha256") {
            want_sha = argv[++i];
        } else if (a == "--length") {
            want_length = std::atoll(argv[++i]);
        } else if (a == "--repeat") {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--kdf-iterations") {
            kdf_iterations = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--spill-threshold") {
            limits.spill_threshold = std::strtoull(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }

    std::printf("libcrypto=%s\n", OpenSSL_version(OPENSSL_VERSION));
    StreamPtr file(file_stream_open(path, FileAccess::Read));
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 2;
    }
    std::vector<uint8_t> current = stream_bytes(file.get());
    file.reset();
    uint64_t last_size = current.size();
    std::string sha;
    {
        Sha256 whole;
        whole.update(current.data(), current.size());
        sha = whole.hex();
    }

    for (int layer = 1;; ++layer) {
        StreamPtr source = memory_from(current);
        ContainerHeader header{};
        if (!source || !probe_container(source.get(), &header)) break;
        const bool encrypted = header.kind == static_cast<uint8_t>(ContainerKind::Encrypted);
        if (!encrypted && header.kind != static_cast<uint8_t>(ContainerKind::Compressed)) {
            std::fprintf(stderr, "layer %d: unknown kind 0x%02X\n", layer, header.kind);
            return 1;
        }
        if (encrypted && !have_password) {
            std::fprintf(stderr, "layer %d is encrypted: give --password\n", layer);
            return 2;
        }
        double best = 1e300;
        double read_seconds = 0;
        uint64_t decoded_size = 0;
        bool inner = false;
        std::vector<uint8_t> decoded;
        std::string layer_sha;
        for (int r = 0; r < repeat; ++r) {
            stream_seek(source.get(), 0, SeekStart);
            const auto start = Clock::now();
            StreamPtr opened(encrypted ? open_encrypted_container(source.get(), &header,
                                                                  reinterpret_cast<const uint8_t*>(password.data()),
                                                                  password.size(), &limits)
                                       : open_compressed_container(source.get(), &header, &limits));
            const double t = seconds_since(start);
            if (!opened) {
                std::fprintf(stderr, "layer %d: the opener failed\n", layer);
                return 1;
            }
            best = std::min(best, t);
            if (r + 1 == repeat) {
                ContainerHeader next{};
                inner = probe_container(opened.get(), &next);
                decoded_size = static_cast<uint64_t>(std::max<int64_t>(stream_size(opened.get()), 0));
                Sha256 hash;
                const auto read_start = Clock::now();
                if (!read_back(opened.get(), inner, &hash, &decoded)) {
                    std::fprintf(stderr, "layer %d: reading the content back failed\n", layer);
                    return 1;
                }
                read_seconds = seconds_since(read_start);
                layer_sha = hash.hex();
            }
        }
        double derive = 0;
        double library = 0;
        double kdf = 0;
        if (encrypted) {
            derive = library = 1e300;
            for (int r = 0; r < repeat; ++r) {
                derive = std::min(derive, time_derivation(current, header, password));
                library = std::min(library, time_library_gcm(current));
            }
            if (kdf_iterations) {
                kdf = 1e300;
                for (int r = 0; r < repeat; ++r)
                    kdf = std::min(kdf, time_derivation(current, header, password, kdf_iterations));
            }
        }
        const double decode = std::max(best - derive, 1e-9);
        std::printf(
            "layer=%d kind=%s in=%zu out=%llu seconds=%.6f derive_seconds=%.6f decode_mbps=%.1f read_seconds=%.6f"
            " library_mbps=%.1f kdf_seconds=%.6f\n",
            layer, encrypted ? "encrypted" : "compressed", current.size(),
            static_cast<unsigned long long>(decoded_size), best, derive,
            static_cast<double>(decoded_size) / decode / 1e6, read_seconds,
            encrypted && library > 0 ? static_cast<double>(decoded_size) / library / 1e6 : 0.0, kdf);
        current = std::move(decoded);
        decoded = {};
        sha = layer_sha;
        last_size = decoded_size;
        if (!inner) break;
    }

    std::printf("content length=%llu sha256=%s\n", static_cast<unsigned long long>(last_size), sha.c_str());
    bool ok = true;
    if (!want_sha.empty() && want_sha != sha) {
        std::fprintf(stderr, "sha256 mismatch: expected %s\n", want_sha.c_str());
        ok = false;
    }
    if (want_length >= 0 && static_cast<unsigned long long>(want_length) != last_size) {
        std::fprintf(stderr, "length mismatch: expected %lld\n", want_length);
        ok = false;
    }
    std::printf("verified=%s\n", ok ? "yes" : "NO");
    std::printf("peak_rss_kb=%ld\n", peak_rss_kb());
    return ok ? 0 : 1;
}
