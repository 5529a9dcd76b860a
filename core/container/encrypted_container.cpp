#include "core/container/encrypted_container.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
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

// Ciphertext is decrypted in pieces of this size: large enough that the
// cipher runs at full speed, small enough to stay in the cache. The result
// does not depend on the piece size (GCM takes pieces of any length).
constexpr size_t kPieceSize = 65536;
static_assert(kPieceSize <= INT_MAX);
// Pieces between two questions whether to stop: a megabyte.
constexpr uint32_t kPiecesPerCheck = 16;

bool header_is_encrypted(const ContainerHeader& h) {
    return h.kind == static_cast<uint8_t>(ContainerKind::Encrypted) && h.version == 1 && h.aux_flag <= 1 &&
           h.crc_flag == 0;
}

// A layer that cannot be decrypted for a reason other than the password:
// cut short, unreadable, or refused by the cipher library.
std::nullptr_t undecryptable(Status* status) {
    status_fail_once(status, Cause::Damaged, "Could not decrypt stream");
    return nullptr;
}

// The cipher context, released on every path, exceptions from a source's
// read included; freeing it wipes the AES key schedule it holds.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct DerivedKey {
    unsigned char bytes[kKeySize] = {};
    DerivedKey() = default;
    ~DerivedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
};

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Iterations between two questions whether to stop: a few tens of
// milliseconds of work.
constexpr uint32_t kIterationsPerCheck = 32768;

// PBKDF2-HMAC-SHA-256 for a 32-byte key, which is the first output block
// alone: U1 = HMAC(password, salt || 1), Ui = HMAC(password, Ui-1), key = XOR
// of all Ui. Written out over the library's HMAC (keyed once, re-initialised
// with the same key for every round) so that a large count can be stopped;
// the library's one-call PBKDF2 cannot.
bool derive_key(const uint8_t* password, size_t password_length, const uint8_t* salt, uint32_t iterations,
                DerivedKey& key, const ContainerLimits* limits, Status* status) {
    static const unsigned char kEmpty[1] = {0};
    // PKCS #5 counts an iteration count of 0 as 1, as a count of 1 means the
    // first HMAC block alone.
    const uint32_t rounds = iterations == 0 ? 1 : iterations;
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return false;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), password ? password : kEmpty, password_length, params) != 1) return false;

    unsigned char u[kKeySize];
    const unsigned char block_index[4] = {0, 0, 0, 1};
    size_t produced = 0;
    if (EVP_MAC_update(ctx.get(), salt, kSaltSize) != 1 ||
        EVP_MAC_update(ctx.get(), block_index, sizeof block_index) != 1 ||
        EVP_MAC_final(ctx.get(), u, &produced, sizeof u) != 1 || produced != kKeySize)
        return false;
    std::memcpy(key.bytes, u, kKeySize);
    bool ok = true;
    for (uint32_t i = 1; i < rounds; ++i) {
        if (i % kIterationsPerCheck == 0 && container_interrupted(limits, status)) {
            ok = false;
            break;
        }
        if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx.get(), u, sizeof u) != 1 ||
            EVP_MAC_final(ctx.get(), u, &produced, sizeof u) != 1 || produced != kKeySize) {
            ok = false;
            break;
        }
        for (size_t k = 0; k < kKeySize; ++k) key.bytes[k] ^= u[k];
    }
    OPENSSL_cleanse(u, sizeof u);
    return ok;
}

}  // namespace

Stream* open_encrypted_container(Stream* source, const ContainerHeader* header, const uint8_t* password,
                                 size_t password_length, const ContainerLimits* limits, Status* status) {
    status_clear(status);
    if (!source || !header || !header_is_encrypted(*header)) return undecryptable(status);
    if (!password && password_length > 0) {
        status_fail(status, Cause::Invalid, "Could not decrypt stream");
        return nullptr;
    }

    // Everything read from the file comes first, so that a short or broken
    // source is refused before the (deliberately slow) key derivation.
    uint8_t parameters[kParameterSize];
    if (!stream_seek_to(source, kNonceOffset) || !stream_read_exact(source, parameters, sizeof parameters))
        return undecryptable(status);
    const uint8_t* nonce = parameters;
    const uint32_t iterations = load_be32(parameters + kNonceSize);
    const uint8_t* salt = parameters + kNonceSize + 4;
    // The count is read before the tag can be checked, so a file could ask
    // for hours of derivation without knowing any password.
    if (limits && iterations > limits->max_pbkdf2_iterations) {
        status_limit(status, kMaxPbkdf2Iterations, "Encrypted container asks for %u PBKDF2 iterations, more than %u",
                     iterations, limits->max_pbkdf2_iterations);
        return nullptr;
    }

    const int64_t total = stream_seek(source, 0, SeekEnd);
    if (total < kFixedSize || stream_tell(source) != total) return undecryptable(status);
    uint8_t tag[kTagSize];
    if (!stream_seek_to(source, total - static_cast<int64_t>(kTagSize)) || !stream_read_exact(source, tag, sizeof tag))
        return undecryptable(status);
    uint8_t aad[kAadSize];
    if (!stream_seek_to(source, 0) || !stream_read_exact(source, aad, sizeof aad)) return undecryptable(status);

    StreamPtr result(container_stream_create(*header));
    if (!result) return container_out_of_memory(status);

    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kPieceSize]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kPieceSize]);
    if (!in || !out) return container_out_of_memory(status);

    CipherContext cipher(EVP_CIPHER_CTX_new());
    if (!cipher) return container_out_of_memory(status);
    {
        DerivedKey key;
        if (!derive_key(password, password_length, salt, iterations, key, limits, status)) return undecryptable(status);
        if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
            EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.bytes, nonce) != 1)
            return undecryptable(status);
    }  // the key is wiped here; the cipher context holds its own schedule
    int produced = 0;
    if (EVP_DecryptUpdate(cipher.get(), nullptr, &produced, aad, static_cast<int>(kAadSize)) != 1)
        return undecryptable(status);

    // The source stands right after the additional data. The plaintext is
    // as long as the ciphertext: the content takes it without growing piece
    // by piece (a failure here shows as a failed write below), or goes to a
    // temporary file from the start when it is that large.
    uint64_t remaining = static_cast<uint64_t>(total - kFixedSize);
    auto* container = static_cast<ContainerStream*>(result.get());
    container->pbkdf2_iterations = iterations;
    if (limits && remaining > limits->spill_threshold)
        container_stream_spill_or_warn(container, limits->temporary_directory);
    Stream* content = container->content;
    memory_stream_reserve(content, remaining);
    // A source in memory (a layer peeled before this one) is decrypted in
    // place; any other is read piece by piece.
    const uint8_t* view = container_view(source, kAadSize, remaining);
    for (uint32_t pieces = 1; remaining > 0; ++pieces) {
        if (pieces % kPiecesPerCheck == 0 && container_interrupted(limits, status)) return nullptr;
        const size_t piece = remaining < kPieceSize ? static_cast<size_t>(remaining) : kPieceSize;
        const uint8_t* input = view;
        if (view) view += piece;
        else if (stream_read_exact(source, in.get(), piece)) input = in.get();
        else return undecryptable(status);
        remaining -= piece;
        // Content in memory takes the plaintext straight from the cipher;
        // a temporary file through the piece buffer.
        uint8_t* const space = memory_stream_space(content, piece);
        if (EVP_DecryptUpdate(cipher.get(), space ? space : out.get(), &produced, input, static_cast<int>(piece)) !=
                1 ||
            produced < 0 || static_cast<size_t>(produced) > piece)
            return undecryptable(status);
        const bool stored = space ? memory_stream_commit(content, static_cast<uint64_t>(produced))
                                  : stream_write(content, out.get(), produced) == produced;
        if (!stored) return container_write_failed(container, status);
    }
    // The full 16-byte tag is checked by the final step. A tag that does not
    // match is a wrong password as often as altered bytes, and the file
    // cannot tell which: the password is what a user can change.
    if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
        return undecryptable(status);
    if (EVP_DecryptFinal_ex(cipher.get(), out.get(), &produced) != 1) {
        status_fail(status, Cause::WrongPassword, "Could not decrypt stream");
        return nullptr;
    }
    if (produced > 0 && stream_write(content, out.get(), produced) != produced)
        return container_write_failed(container, status);
    return result.release();
}

}  // namespace busrover
