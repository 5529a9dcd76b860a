#include "python/containers.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "core/container/compressed_container.h"
#include "core/container/container.h"
#include "core/container/encrypted_container.h"
#include "python/binding.h"

namespace busrover::python {

namespace {

// The UTF-8 bytes of a password, wiped when they go: a password is a secret
// and no copy of it outlives the decryption.
class PasswordBytes {
public:
    explicit PasswordBytes(const Py::Object& password) {
        PyObject* encoded = PyUnicode_AsUTF8String(password.ptr());
        if (!encoded) throw Py::Exception();
        bytes_ = encoded;
        data_ = PyBytes_AsString(encoded);
        // Taken up to the first NUL, as a C string would be.
        length_ = std::strlen(data_);
    }
    ~PasswordBytes() {
        // Wiped in place only when nobody else holds the bytes object: the
        // interpreter hands out shared singletons for encodings of zero or
        // one byte, and overwriting one of those would change that bytes
        // value (b"a", say) everywhere in the process.
        if (Py_REFCNT(bytes_) == 1)
            OPENSSL_cleanse(data_, static_cast<size_t>(PyBytes_Size(bytes_)));
        Py_DECREF(bytes_);
    }
    PasswordBytes(const PasswordBytes&) = delete;
    PasswordBytes& operator=(const PasswordBytes&) = delete;

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(data_); }
    size_t length() const { return length_; }

private:
    PyObject* bytes_ = nullptr;
    char* data_ = nullptr;
    size_t length_ = 0;
};

// The password for a key id: the entry named by the id in "%08X" form, else
// "default". A named entry whose value is unusable does not fall back.
Py::Object choose_password(const Py::Dict& passwords, uint32_t key_id) {
    char key_name[9];
    std::snprintf(key_name, sizeof key_name, "%08X", key_id);
    Py::Object password;
    if (passwords.hasKey(key_name)) password = passwords[key_name];
    else if (passwords.hasKey("default")) password = passwords["default"];
    else throw Py::RuntimeError("Could not find key to decrypt stream");
    if (password.isNone() || !PyUnicode_Check(password.ptr()))
        throw Py::RuntimeError("Could not find key to decrypt stream");
    return password;
}

}  // namespace

void open_container_layers(Stream*& current, StreamPtr& owned, const Py::Dict& passwords, bool native_source) {
    ContainerHeader header{};
    while (probe_container(current, &header)) {
        StreamPtr next;
        switch (static_cast<ContainerKind>(header.kind)) {
            case ContainerKind::Compressed: {
                {
                    WithoutInterpreter unlocked(native_source);
                    next.reset(open_compressed_container(current, &header));
                }
                if (!next) throw Py::RuntimeError("Could not decompress stream");
                break;
            }
            case ContainerKind::Encrypted: {
                const PasswordBytes password(choose_password(passwords, header.key_id));
                {
                    // Key derivation and decryption: the password's bytes
                    // stay alive and unchanged meanwhile.
                    WithoutInterpreter unlocked(native_source);
                    next.reset(open_encrypted_container(current, &header, password.data(), password.length()));
                }
                if (!next) throw Py::RuntimeError("Could not decrypt stream");
                break;
            }
            default:
                throw Py::RuntimeError("Could not load stream");
        }
        // Each opener has read its whole input, so the layer below can go now.
        owned = std::move(next);
        current = owned.get();
    }
}

}  // namespace busrover::python
