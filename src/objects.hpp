// The object operations the module's code performs, each a thin layer over the C API that throws
// PythonError when the interpreter raises.
#pragma once

#include "errors.hpp"

namespace ovra {

/// Interns `text` into `slot` on first use; the string lives for the whole process.
inline PyObject* intern(const char* text, PyObject*& slot) {
    if (!slot) slot = check(PyUnicode_InternFromString(text));
    return slot;
}

}  // namespace ovra

/// An interned Python string for a literal, made once per call site.
#define NAME(text) \
    ([]() -> PyObject* { static PyObject* slot = nullptr; return ::ovra::intern(text, slot); }())

namespace ovra {

/// Takes over the new reference a C API call returned.
inline Object steal(PyObject* result) { return Object::adopt(check(result)); }

inline Object none() { return hold(Py_None); }

inline Object boolean(bool value) { return hold(value ? Py_True : Py_False); }

inline Object integer(long value) { return steal(PyLong_FromLong(value)); }

inline Object real(double value) { return steal(PyFloat_FromDouble(value)); }

inline Object text(const char* value) { return steal(PyUnicode_FromString(value)); }

inline Object new_dict() { return steal(PyDict_New()); }

inline Object new_list() { return steal(PyList_New(0)); }

/// list.append(item)
inline void append(Handle list, Handle item) { check(PyList_Append(list.ptr(), item.ptr())); }

/// (items...)
template <class... Items>
Object tuple_of(const Items&... items) {
    return steal(PyTuple_Pack(sizeof...(Items), Handle(items).ptr()...));
}

/// o.name, read now.
inline Object getattr(Handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

/// getattr(o, name, None) for AttributeError only: an empty object when o has no such attribute.
inline Object optional_attribute(Handle o, PyObject* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    check(PyObject_GetOptionalAttr(o.ptr(), name, &value));
#else
    check(_PyObject_LookupAttr(o.ptr(), name, &value));
#endif
    return Object::adopt(value);
}

/// o.name = value, for an interned `name` (as NAME gives), through the type's own slot.
inline void setattr(Handle o, PyObject* name, Handle value) {
    setattrofunc store = Py_TYPE(o.ptr())->tp_setattro;
    check(store ? store(o.ptr(), name, value.ptr()) : PyObject_SetAttr(o.ptr(), name, value.ptr()));
}

/// The interpreter's truth value of o (not a NULL test).
inline bool truth(Handle o) { return check(PyObject_IsTrue(o.ptr())) != 0; }

inline bool is_none(Handle o) { return o.ptr() == Py_None; }

/// a op b, with the interpreter's rich comparison.
inline Object compare(Handle a, Handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

/// len(o)
inline Py_ssize_t size(Handle o) { return check(PyObject_Length(o.ptr())); }

/// len(o), as a Python int
inline Object length(Handle o) { return steal(PyLong_FromSsize_t(size(o))); }

/// format(value, spec)
inline Object format(Handle value, const char* spec) {
    Object format_spec = text(spec);
    return steal(PyObject_Format(value.ptr(), format_spec.ptr()));
}

/// a + b, for strings
inline Object concat(Handle a, Handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

/// o[key]
inline Object item(Handle o, Handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

/// o[key] = value
inline void set_item(Handle o, Handle key, Handle value) {
    check(PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()));
}

/// The items of an iterable, as `for item in iterable` takes them:
/// `for (const Object& item : iterate(iterable))`.
class Iteration {
public:
    struct End {};

    class Cursor {
    public:
        explicit Cursor(Handle iterator) : iterator_(iterator) { advance(); }
        const Object& operator*() const { return current_; }
        Cursor& operator++() {
            advance();
            return *this;
        }
        bool operator!=(End) const { return static_cast<bool>(current_); }

    private:
        void advance() {
            current_ = Object::adopt(PyIter_Next(iterator_.ptr()));
            if (!current_ && PyErr_Occurred()) throw PythonError();
        }

        Handle iterator_;  // owned by the Iteration
        Object current_;
    };

    explicit Iteration(Handle iterable) : iterator_(steal(PyObject_GetIter(iterable.ptr()))) {}
    Cursor begin() const { return Cursor(iterator_); }
    End end() const { return {}; }

private:
    Object iterator_;
};

inline Iteration iterate(Handle iterable) { return Iteration(iterable); }

/// `a, b, ... = iterable` with exactly `count` targets, worded as the interpreter words it.
void unpack(Handle iterable, Object* targets, int count);

}  // namespace ovra
