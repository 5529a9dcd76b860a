// Decoding speed of container files.
//
//   bench_containers FILE [--password PW] [--sha256 HEX] [--length N] [--repeat R]
//
// Loads FILE into memory, then peels its container layers as the reader does
// (probe, open, probe again) and times each opener, best of R runs. The
// decoded content is checked against --sha256 and/or --length; a mismatch
// exits with status 1. For an encrypted layer the key derivation is timed
// apart (same parameters, same library) and subtracted, so "decode" is the
// decryption alone. One line per layer:
//   layer=N kind=compressed|encrypted in=BYTES out=BYTES seconds=S derive_seconds=S decode_mbps=M
// bench/bench_containers.py drives it and compares with zlib and OpenSSL.
#include <openssl/evp.h>
#include <openssl/sha.h>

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
#include "core/stream/stream.h"

using namespace busrover;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// PBKDF2 with the parameters of an encrypted file, as the opener runs it.
double time_derivation(const std::vector<uint8_t>& file, const std::string& password) {
    if (file.size() < 52) return 0;
    const uint32_t iterations = (uint32_t{file[32]} << 24) | (uint32_t{file[33]} << 16) |
                                (uint32_t{file[34]} << 8) | uint32_t{file[35]};
    unsigned char key[32];
    const auto start = Clock::now();
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), file.data() + 36, 16,
                      static_cast<int>(std::max<uint32_t>(iterations, 1)), EVP_sha256(), 32, key);
    return seconds_since(start);
}

std::string sha256_hex(const std::vector<uint8_t>& data) {
    unsigned char digest[32];
    SHA256(data.data(), data.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char b : digest) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_containers FILE [--password PW] [--sha256 HEX] [--length N] [--repeat R]\n");
    return 2;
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
        } else {
            return usage();
        }
    }

    StreamPtr file(file_stream_open(path, FileAccess::Read));
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 2;
    }
    std::vector<uint8_t> current = stream_bytes(file.get());
    file.reset();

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
        std::vector<uint8_t> decoded;
        for (int r = 0; r < repeat; ++r) {
            stream_seek(source.get(), 0, SeekStart);
            const auto start = Clock::now();
            StreamPtr opened(encrypted ? open_encrypted_container(source.get(), &header,
                                                                  reinterpret_cast<const uint8_t*>(password.data()),
                                                                  password.size())
                                       : open_compressed_container(source.get(), &header));
            const double t = seconds_since(start);
            if (!opened) {
                std::fprintf(stderr, "layer %d: the opener failed\n", layer);
                return 1;
            }
            best = std::min(best, t);
            if (r + 1 == repeat) decoded = stream_bytes(opened.get());
        }
        double derive = 0;
        if (encrypted) {
            derive = 1e300;
            for (int r = 0; r < repeat; ++r) derive = std::min(derive, time_derivation(current, password));
        }
        const double decode = std::max(best - derive, 1e-9);
        std::printf("layer=%d kind=%s in=%zu out=%zu seconds=%.6f derive_seconds=%.6f decode_mbps=%.1f\n", layer,
                    encrypted ? "encrypted" : "compressed", current.size(), decoded.size(), best, derive,
                    static_cast<double>(decoded.size()) / decode / 1e6);
        current = std::move(decoded);
    }

    const std::string sha = sha256_hex(current);
    std::printf("content length=%zu sha256=%s\n", current.size(), sha.c_str());
    bool ok = true;
    if (!want_sha.empty() && want_sha != sha) {
        std::fprintf(stderr, "sha256 mismatch: expected %s\n", want_sha.c_str());
        ok = false;
    }
    if (want_length >= 0 && static_cast<unsigned long long>(want_length) != current.size()) {
        std::fprintf(stderr, "length mismatch: expected %lld\n", want_length);
        ok = false;
    }
    std::printf("verified=%s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
