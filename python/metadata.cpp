/*
 * Turns the model's metadata map into a Python dict keyed by path, each value a dict of six
 * fields. The two helpers turn a failed decode or insertion into a thrown Py::Exception, which
 * carries the Python error already set.
 */
#include "metadata.h"

#include <string>

#include "busrover/metadata/metadata.h"

namespace busrover::python {

namespace {

// expat delivers UTF-8.
Py::Object text(const std::string& utf8) {
    // With "strict", bytes that are not valid UTF-8 fail the decode instead of being replaced.
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!s) throw Py::Exception();
    return Py::Object(s, true);
}

void set(PyObject* dict, const char* key, const Py::Object& value) {
    if (PyDict_SetItemString(dict, key, value.ptr()) < 0) throw Py::Exception();
}

}  // namespace

Py::Object metadata_dict(const MdfModel* model) {
    const MetadataMap map = mdf_model_metadata(model);
    Py::Dict result;
    for (const auto& [path, entry] : map.entries) {
        Py::Dict item;
        set(item.ptr(), "name", text(entry.name));
        set(item.ptr(), "description", text(entry.description));
        set(item.ptr(), "read_only", Py::Boolean(entry.read_only));
        set(item.ptr(), "unit", text(entry.unit));
        set(item.ptr(), "value_raw", text(entry.value));
        set(item.ptr(), "value_type", text(entry.type));
        // The key is the path decoded like the other texts.
        if (PyDict_SetItem(result.ptr(), text(path).ptr(), item.ptr()) < 0) throw Py::Exception();
    }
    return result;
}

}  // namespace busrover::python
