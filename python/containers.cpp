#include "python/containers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "core/container/compressed_container.h"
#include "core/container/container.h"
#include "core/container/encrypted_container.h"
#include "python/binding.h"

namespace busrover::python {

namespace {

// The bytes of a password: the UTF-8 encoding of a text, whole (NULs
// included), or a bytes value taken as the key material itself. An encoding
// made here is wiped when it goes: a password is a secret and no copy of it
// outlives the decryption.
class PasswordBytes {
public:
    explicit PasswordBytes(const Py::Object& password) {
        if (PyBytes_Check(password.ptr())) {
            // The caller's own object: read, never wiped.
            bytes_ = Py::new_reference_to(password.ptr());
            owned_ = false;
        } else {
            bytes_ = PyUnicode_AsUTF8String(password.ptr());
            if (!bytes_) {
                // The codec's error carries the text it failed on, which is
                // the password: dropped, replaced by one that names nothing.
                PyErr_Clear();
                throw Py::ValueError("A password cannot be encoded as UTF-8");
            }
        }
        data_ = PyBytes_AsString(bytes_);
        const Py_ssize_t size = PyBytes_Size(bytes_);
        if (!data_ || size < 0) {
            Py_DECREF(bytes_);
            throw Py::Exception();
        }
        length_ = static_cast<size_t>(size);
    }
    ~PasswordBytes() {
        // Wiped in place only when nobody else holds the bytes object: the
        // interpreter hands out shared singletons for encodings of zero or
        // one byte, and overwriting one of those would change that bytes
        // value (b"a", say) everywhere in the process.
        if (owned_ && Py_REFCNT(bytes_) == 1) OPENSSL_cleanse(data_, length_);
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
    bool owned_ = true;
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
    if (password.isNone() || !(PyUnicode_Check(password.ptr()) || PyBytes_Check(password.ptr())))
        throw Py::RuntimeError("Could not find key to decrypt stream");
    return password;
}

// Asked by the openers between pieces of work: runs Python's signal handlers
// (Ctrl-C) and stops the opener when one raised. With the interpreter lock
// released for a path source it is taken for the check; the exception stays
// set on this thread and is raised when the opener returns.
bool interrupted_by_signal(void* context) {
    const bool unlocked = *static_cast<const bool*>(context);
    PyGILState_STATE state{};
    if (unlocked) state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (unlocked) PyGILState_Release(state);
    return raised;
}

// Raises the exception for an opener that returned nothing.
[[noreturn]] void raise_refusal(ContainerRefusal refusal, const Limits& limits, const char* failure) {
    char text[256];
    switch (refusal) {
        case ContainerRefusal::Interrupted:
            if (PyErr_Occurred()) throw Py::Exception();
            break;
        case ContainerRefusal::Iterations:
            std::snprintf(text, sizeof text,
                          "Encrypted container asks for more PBKDF2 iterations than limits.max_pbkdf2_iterations "
                          "(%llu); pass limits=busrover.Limits(max_pbkdf2_iterations=...) to accept it",
                          static_cast<unsigned long long>(limits.max_pbkdf2_iterations));
            throw Py::RuntimeError(text);
        case ContainerRefusal::ContentSize:
            std::snprintf(text, sizeof text,
                          "Compressed container expands beyond limits.max_expansion (%llu bytes per byte of the "
                          "file); pass limits=busrover.Limits(max_expansion=...) to accept it",
                          static_cast<unsigned long long>(limits.max_expansion));
            throw Py::RuntimeError(text);
        case ContainerRefusal::OutOfMemory:
            throw Py::MemoryError("Out of memory while decoding a container");
        case ContainerRefusal::None:
            break;
    }
    throw Py::RuntimeError(failure);
}

}  // namespace

void open_container_layers(Stream*& current, StreamPtr& owned, const Py::Dict& passwords, const Limits& limits,
                           bool native_source, std::vector<ContainerLayer>* layers) {
    // Every layer's content is bounded by the size of the file itself, so
    // nested layers cannot multiply their expansions.
    const uint64_t source_size = static_cast<uint64_t>(std::max<int64_t>(stream_size(current), 1));
    ContainerLimits bounds;
    bounds.max_pbkdf2_iterations = static_cast<uint32_t>(std::min<uint64_t>(limits.max_pbkdf2_iterations, UINT32_MAX));
    bounds.max_content_size = limits.max_expansion <= UINT64_MAX / source_size ? limits.max_expansion * source_size
                                                                                : UINT64_MAX;
    bool unlocked = native_source;
    bounds.interrupted = interrupted_by_signal;
    bounds.context = &unlocked;

    ContainerHeader header{};
    uint64_t depth = 0;
    while (probe_container(current, &header)) {
        if (++depth > limits.max_nesting) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "Containers are nested deeper than limits.max_nesting (%llu); pass "
                          "limits=busrover.Limits(max_nesting=...) to accept them",
                          static_cast<unsigned long long>(limits.max_nesting));
            throw Py::RuntimeError(text);
        }
        StreamPtr next;
        ContainerRefusal refusal = ContainerRefusal::None;
        switch (static_cast<ContainerKind>(header.kind)) {
            case ContainerKind::Compressed: {
                {
                    WithoutInterpreter released(native_source);
                    next.reset(open_compressed_container(current, &header, &bounds, &refusal));
                }
                if (!next) raise_refusal(refusal, limits, "Could not decompress stream");
                break;
            }
            case ContainerKind::Encrypted: {
                const PasswordBytes password(choose_password(passwords, header.key_id));
                {
                    // Key derivation and decryption: the password's bytes
                    // stay alive and unchanged meanwhile.
                    WithoutInterpreter released(native_source);
                    next.reset(open_encrypted_container(current, &header, password.data(), password.length(), &bounds,
                                                        &refusal));
                }
                if (!next) raise_refusal(refusal, limits, "Could not decrypt stream");
                break;
            }
            default:
                throw Py::RuntimeError("Could not load stream");
        }
        layers->push_back({static_cast<ContainerKind>(header.kind), header.key_id,
                           static_cast<uint64_t>(std::max<int64_t>(stream_size(next.get()), 0))});
        // Each opener has read its whole input, so the layer below can go now.
        owned = std::move(next);
        current = owned.get();
    }
}

}  // namespace busrover::python
