#include "open_source.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include <openssl/crypto.h>

#include "binding.h"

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
// None when there is none to use.
Py::Object choose_password(const Py::Dict& passwords, uint32_t key_id) {
    char key_name[9];
    std::snprintf(key_name, sizeof key_name, "%08X", key_id);
    Py::Object password;
    if (passwords.hasKey(key_name)) password = passwords[key_name];
    else if (passwords.hasKey("default")) password = passwords["default"];
    else return Py::None();
    if (!(PyUnicode_Check(password.ptr()) || PyBytes_Check(password.ptr()))) return Py::None();
    return password;
}

// Both callbacks may be asked with the interpreter lock released (a path
// source); they take it for their work (WithInterpreter).
struct OpenContext {
    const Py::Dict& passwords;
    bool unlocked;
    // The bytes handed out last; they stay until the next question or until
    // the open is over, and go with the interpreter lock held.
    std::optional<PasswordBytes> password;
};

PasswordAnswer password_for_layer(void* context, uint32_t key_id, uint32_t, const uint8_t** data, size_t* length) {
    auto* c = static_cast<OpenContext*>(context);
    WithInterpreter held(c->unlocked);
    try {
        c->password.reset();
        const Py::Object chosen = choose_password(c->passwords, key_id);
        if (chosen.isNone()) return PasswordAnswer::Missing;
        c->password.emplace(chosen);
        *data = c->password->data();
        *length = c->password->length();
        return PasswordAnswer::Given;
    } catch (const Py::BaseException&) {
        return PasswordAnswer::Failed;  // the Python exception stays set
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return PasswordAnswer::Failed;
    }
}

// Asked by the openers between pieces of work: runs Python's signal handlers
// (Ctrl-C) and stops the opener when one raised. The exception stays set on
// this thread and is raised when the open returns.
bool interrupted_by_signal(void* context) {
    WithInterpreter held(static_cast<OpenContext*>(context)->unlocked);
    return PyErr_CheckSignals() != 0;
}

std::string temporary_directory() {
    PyObject* module = PyImport_ImportModule("tempfile");
    if (!module) throw Py::Exception();
    Py::Object directory = Py::Callable(attribute_of(Py::Module(module, true), "gettempdir")).apply(Py::Tuple(0));
    std::string path;
    if (!path_bytes(directory, &path)) throw Py::ValueError("The temporary directory's name holds a NUL character");
    return path;
}

}  // namespace

Stream* open_source(Stream* source, bool owns_source, const Py::Dict& passwords, const OpenLimits& limits,
                    bool native_source, std::vector<ContainerLayer>* layers) {
    OpenContext context{passwords, native_source, std::nullopt};
    OpenSettings settings;
    settings.limits = limits;
    settings.password = password_for_layer;
    settings.password_context = &context;
    settings.interrupted = interrupted_by_signal;
    settings.interrupt_context = &context;
    // Where Python's tempfile would put it (TMPDIR and the rest).
    settings.temporary_directory = temporary_directory();
    OpenReport report;
    Stream* opened;
    {
        WithoutInterpreter released(native_source);
        opened = container_open(source, owns_source, settings, &report);
    }
    *layers = std::move(report.layers);
    if (opened) return opened;
    raise_status(report.status);
}

}  // namespace busrover::python
