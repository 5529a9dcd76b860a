// Glue between PyCXX and the extension's classes.
//
// PyCXX catches only Py::BaseException at the Python boundary: a
// std::exception escaping a handler aborts the interpreter, and its slot
// handlers dereference the native object without checking that the
// initialiser ever ran (an instance made by Type.__new__ alone has none).
// Everything here closes those two holes: each entry point checks for the
// native object and converts C++ exceptions into Python ones.
#pragma once

#include <exception>
#include <memory>
#include <utility>
#include <new>
#include <string>
#include <unordered_map>

#include "CXX/Extensions.hxx"
#include "errors.h"
#include "gil.h"

namespace busrover::python {

// object.name. PyCXX's getAttr wraps a failed lookup in an empty object that
// crashes on first use; this raises the lookup's own exception instead
// (an AttributeError for a missing or deleted name).
inline Py::Object attribute_of(const Py::Object& object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (!value) throw Py::Exception();
    return Py::Object(value, true);
}

// isinstance(value, module.attribute). The module and attribute are looked up
// on every call (their failures propagate); a failing instance test counts as no.
inline bool is_instance_of(const Py::Object& value, const char* module_name, const char* attribute) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) throw Py::Exception();
    Py::Module m(module, true);
    Py::Object cls(attribute_of(m, attribute));
    const int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// The UTF-8 bytes of str(path) (a str or a pathlib.Path). False when they
// hold a NUL, which would silently name a different, shorter path.
inline bool path_bytes(const Py::Object& path, std::string* out) {
    Py::String text(path.str());
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (!encoded) throw Py::Exception();
    Py::Object bytes(encoded, true);
    const char* data = PyBytes_AsString(encoded);
    if (!data) throw Py::Exception();
    out->assign(data, static_cast<size_t>(PyBytes_Size(encoded)));
    return out->find('\0') == std::string::npos;
}

// Raises the Python exception for a C++ exception caught at the boundary.
// A Py::BaseException already carries its Python exception.
inline void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (const Py::BaseException&) {
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory while reading the MDF file");
    } catch (const std::exception& e) {
        set_error(e.what());
    } catch (...) {
        set_error("Unexpected native error");
    }
}

// The native object behind an instance, or null when __init__ never ran.
template <class T>
T* native_of(PyObject* self) {
    auto* instance = reinterpret_cast<Py::PythonClassInstance*>(self);
    return static_cast<T*>(instance->m_pycxx_object);
}

// The native object, or a Python exception for an instance that was never initialised.
template <class T>
T* require_native(PyObject* self) {
    T* native = native_of<T>(self);
    if (!native) raise_error("Object was not initialised");
    return native;
}

// Access to PythonType's slot table, which PyCXX keeps protected. A member
// pointer formed in a derived class names the base's member, so reading it
// through a plain PythonType is well defined.
struct SlotAccess : Py::PythonType {
    static std::unordered_map<int, void*>& slots_of(Py::PythonType& type) { return type.*(&SlotAccess::slots); }
};

inline void set_slot(Py::PythonType& type, int slot, void* function) { SlotAccess::slots_of(type)[slot] = function; }

// The instance size of a type whose objects carry fields of their own after
// PyCXX's instance header. Before readyType.
struct SpecAccess : Py::PythonType {
    static PyType_Spec* spec_of(Py::PythonType& type) { return type.*(&SpecAccess::spec); }
};

inline void set_basic_size(Py::PythonType& type, size_t size) {
    SpecAccess::spec_of(type)->basicsize = static_cast<int>(size);
}

// callable(*args) with the call's own exception on failure; a value that
// cannot be called is a TypeError naming what it was meant to be.
inline Py::Object call_checked(const Py::Object& callable, const Py::Tuple& args, const char* what) {
    if (!PyCallable_Check(callable.ptr())) throw Py::TypeError(std::string(what) + " is not callable");
    PyObject* result = PyObject_CallObject(callable.ptr(), args.ptr());
    if (!result) throw Py::Exception();
    return Py::Object(result, true);
}

// A new instance of T made natively, without __init__: the object and its
// native part, which the object owns (PyCXX's deallocator deletes it).
template <class T>
std::pair<Py::Object, T*> new_instance() {
    PyTypeObject* type = T::type_object();
    PyObject* object = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (!object) throw Py::Exception();
    Py::Object result(object, true);
    auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object);
    Py::Tuple no_args(0);
    Py::Dict no_keywords;
    auto native = std::make_unique<T>(instance, no_args, no_keywords);
    T* raw = native.get();
    instance->m_pycxx_object = native.release();
    return {result, raw};
}

// tp_init: builds the native object once; a second call is refused.
template <class T>
int init_handler(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        auto* instance = reinterpret_cast<Py::PythonClassInstance*>(self);
        if (instance->m_pycxx_object) raise_error("Must not call __init__ twice on this class");
        Py::Tuple a(args);
        Py::Dict k;
        if (kwds) k = kwds;
        // PyCXX's deallocator deletes the native object.
        instance->m_pycxx_object = std::make_unique<T>(instance, a, k).release();
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

// Common behaviours of the extension's types: name (a literal, which PyCXX
// keeps by pointer), doc, subclassable, safe init and attribute slots.
// type is T::behaviors(), which PyCXX keeps protected.
template <class T>
Py::PythonType& prepare_type(Py::PythonType& type, const char* name, const char* doc) {
    type.name(name);
    type.doc(doc);
    type.supportClass();
    type.set_tp_init(&init_handler<T>);
    // Attribute access that does not need the native object.
    set_slot(type, Py_tp_getattro, reinterpret_cast<void*>(&PyObject_GenericGetAttr));
    set_slot(type, Py_tp_setattro, reinterpret_cast<void*>(&PyObject_GenericSetAttr));
    return type;
}

// Garbage collection for a type whose native object T holds Python
// references: T::traverse(visit, arg) visits each, T::clear() drops those it
// can drop without leaving the object unsafe to use. A stream that holds its
// MdfFile (a common wrapper pattern) forms a cycle the collector can then see.
template <class T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to it.
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    T* native = native_of<T>(self);
    return native ? native->traverse(visit, arg) : 0;
}

template <class T>
int gc_clear(PyObject* self) {
    if (T* native = native_of<T>(self)) native->clear();
    return 0;
}

// PyCXX's deallocator, with the collector's untracking first and the
// reference to the heap type released last.
inline void gc_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* instance = reinterpret_cast<Py::PythonClassInstance*>(self);
    delete instance->m_pycxx_object;
    instance->m_pycxx_object = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class T>
void enable_gc(Py::PythonType& type) {
    SpecAccess::spec_of(type)->flags |= Py_TPFLAGS_HAVE_GC;
    set_slot(type, Py_tp_traverse, reinterpret_cast<void*>(&gc_traverse<T>));
    set_slot(type, Py_tp_clear, reinterpret_cast<void*>(&gc_clear<T>));
    set_slot(type, Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc));
}

}  // namespace busrover::python

// Method wrappers: find the native object (or raise), call, convert any C++
// exception into a Python one.
#define BUSROVER_NOARGS_METHOD(CLS, NAME)                                  \
    static PyObject* busrover_method_##NAME(PyObject* self, PyObject*) {   \
        try {                                                              \
            CLS* native = ::busrover::python::require_native<CLS>(self);   \
            Py::Object result(native->NAME());                             \
            return Py::new_reference_to(result.ptr());                     \
        } catch (...) {                                                    \
            ::busrover::python::set_python_error_from_current_exception(); \
            return nullptr;                                                \
        }                                                                  \
    }

#define BUSROVER_VARARGS_METHOD(CLS, NAME)                                    \
    static PyObject* busrover_method_##NAME(PyObject* self, PyObject* args) { \
        try {                                                                 \
            CLS* native = ::busrover::python::require_native<CLS>(self);      \
            Py::Tuple a(args);                                                \
            Py::Object result(native->NAME(a));                               \
            return Py::new_reference_to(result.ptr());                        \
        } catch (...) {                                                       \
            ::busrover::python::set_python_error_from_current_exception();    \
            return nullptr;                                                   \
        }                                                                     \
    }

#define BUSROVER_ADD_NOARGS_METHOD(NAME, DOC) \
    add_method(#NAME, reinterpret_cast<PyCFunction>(&busrover_method_##NAME), METH_NOARGS, DOC)
#define BUSROVER_ADD_VARARGS_METHOD(NAME, DOC) \
    add_method(#NAME, reinterpret_cast<PyCFunction>(&busrover_method_##NAME), METH_VARARGS, DOC)
