#include "core/container/encrypted_container.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include <memory>
#include <new>

#include "core/stream/byte_order.h"

namespace busrover {

namespace {

constexpr int64_t kNonceOffset = 20;
constexpr size_t kNonceSize = 12;
constexpr size_t kSaltSize = 16;
constexpr size_t kParameterSize = kNonceSize + 4 + kSaltSize;  // nonce, iteration count, salt
constexpr size_t kAadSize = 52;                                // everything before the ciphertext
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr int64_t kFixedSize = static_cast<int64_t>(kAadSize + kTagSize);

// Ciphertext is decrypted in pieces of this size. mbed TLS's GCM takes every
// piece but the last in multiples of 16 bytes, so pieces are always filled
// completely, however the source splits its reads. The result does not
// depend on the piece size.
constexpr size_t kPieceSize = 65536;
static_assert(kPieceSize % 16 == 0);

bool header_is_encrypted(const ContainerHeader& h) {
    return h.kind == static_cast<uint8_t>(ContainerKind::Encrypted) && h.version == 1 && h.aux_flag <= 1 &&
           h.crc_flag == 0;
}

// mbed TLS contexts released on every path, exceptions from a source's read
// included. Their free functions wipe what they held (HMAC pads derived from
// the password, the AES key schedule).
struct MdContext {
    mbedtls_md_context_t ctx;
    MdContext() { mbedtls_md_init(&ctx); }
    ~MdContext() { mbedtls_md_free(&ctx); }
    MdContext(const MdContext&) = delete;
    MdContext& operator=(const MdContext&) = delete;
};

struct CipherContext {
    mbedtls_cipher_context_t ctx;
    CipherContext() { mbedtls_cipher_init(&ctx); }
    ~CipherContext() { mbedtls_cipher_free(&ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

struct DerivedKey {
    unsigned char bytes[kKeySize] = {};
    DerivedKey() = default;
    ~DerivedKey() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
};

bool derive_key(const uint8_t* password, size_t password_length, const uint8_t* salt, uint32_t iterations,
                DerivedKey& key) {
    static const unsigned char kEmpty[1] = {0};
    MdContext md;
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!sha256 || mbedtls_md_setup(&md.ctx, sha256, 1) != 0) return false;
    return mbedtls_pkcs5_pbkdf2_hmac(&md.ctx, password ? password : kEmpty, password_length, salt, kSaltSize,
                                     iterations, kKeySize, key.bytes) == 0;
}

}  // namespace

Stream* open_encrypted_container(Stream* source, const ContainerHeader* header, const uint8_t* password,
                                 size_t password_length) {
    if (!source || !header || !header_is_encrypted(*header)) return nullptr;
    if (!password && password_length > 0) return nullptr;

    // Everything read from the file comes first, so that a short or broken
    // source is refused before the (deliberately slow) key derivation.
    uint8_t parameters[kParameterSize];
    if (!stream_seek_to(source, kNonceOffset) || !stream_read_exact(source, parameters, sizeof parameters))
        return nullptr;
    const uint8_t* nonce = parameters;
    const uint32_t iterations = load_be32(parameters + kNonceSize);
    const uint8_t* salt = parameters + kNonceSize + 4;

    const int64_t total = stream_seek(source, 0, SeekEnd);
    if (total < kFixedSize || stream_tell(source) != total) return nullptr;
    uint8_t tag[kTagSize];
    if (!stream_seek_to(source, total - static_cast<int64_t>(kTagSize)) ||
        !stream_read_exact(source, tag, sizeof tag))
        return nullptr;
    uint8_t aad[kAadSize];
    if (!stream_seek_to(source, 0) || !stream_read_exact(source, aad, sizeof aad)) return nullptr;

    StreamPtr result(container_stream_create(*header));
    if (!result) return nullptr;
    Stream* content = static_cast<ContainerStream*>(result.get())->content;

    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kPieceSize]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kPieceSize]);
    if (!in || !out) return nullptr;

    CipherContext cipher;
    {
        DerivedKey key;
        if (!derive_key(password, password_length, salt, iterations, key)) return nullptr;
        const mbedtls_cipher_info_t* aes_gcm = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_GCM);
        if (!aes_gcm || mbedtls_cipher_setup(&cipher.ctx, aes_gcm) != 0 ||
            mbedtls_cipher_setkey(&cipher.ctx, key.bytes, static_cast<int>(kKeySize * 8), MBEDTLS_DECRYPT) != 0)
            return nullptr;
    }  // the key is wiped here; the cipher context holds its own schedule
    if (mbedtls_cipher_set_iv(&cipher.ctx, nonce, kNonceSize) != 0 || mbedtls_cipher_reset(&cipher.ctx) != 0 ||
        mbedtls_cipher_update_ad(&cipher.ctx, aad, kAadSize) != 0)
        return nullptr;

    // The source stands right after the additional data.
    uint64_t remaining = static_cast<uint64_t>(total - kFixedSize);
    while (remaining > 0) {
        const size_t piece = remaining < kPieceSize ? static_cast<size_t>(remaining) : kPieceSize;
        if (!stream_read_exact(source, in.get(), piece)) return nullptr;
        remaining -= piece;
        size_t produced = 0;
        if (mbedtls_cipher_update(&cipher.ctx, in.get(), piece, out.get(), &produced) != 0 || produced > kPieceSize)
            return nullptr;
        if (stream_write(content, out.get(), produced) != static_cast<int64_t>(produced)) return nullptr;
    }
    size_t produced = 0;
    if (mbedtls_cipher_finish(&cipher.ctx, out.get(), &produced) != 0 || produced > kPieceSize) return nullptr;
    if (produced > 0 && stream_write(content, out.get(), produced) != static_cast<int64_t>(produced))
        return nullptr;
    if (mbedtls_cipher_check_tag(&cipher.ctx, tag, kTagSize) != 0) return nullptr;
    return result.release();
}

}  // namespace busrover
