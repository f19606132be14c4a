// Owned references and the object operations the module's code performs, each a thin layer over
// the C API that throws PythonError when the interpreter raises.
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
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }

/// A new reference to `value`, taken now: hold one across anything that can run Python code.
inline py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

inline py::object none() { return borrow(Py_None); }

inline py::object boolean(bool value) { return borrow(value ? Py_True : Py_False); }

inline py::object integer(long value) { return steal(PyLong_FromLong(value)); }

inline py::object real(double value) { return steal(PyFloat_FromDouble(value)); }

inline py::object text(const char* value) { return steal(PyUnicode_FromString(value)); }

inline py::object new_dict() { return steal(PyDict_New()); }

inline py::object new_list() { return steal(PyList_New(0)); }

/// list.append(item)
inline void append(py::handle list, py::handle item) { check(PyList_Append(list.ptr(), item.ptr())); }

/// (items...)
template <class... Items>
py::object tuple_of(const Items&... items) {
    return steal(PyTuple_Pack(sizeof...(Items), py::handle(items).ptr()...));
}

/// o.name, read now.
inline py::object getattr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

/// getattr(o, name, None) for AttributeError only: an empty object when o has no such attribute.
inline py::object optional_attribute(py::handle o, PyObject* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    check(PyObject_GetOptionalAttr(o.ptr(), name, &value));
#else
    check(_PyObject_LookupAttr(o.ptr(), name, &value));
#endif
    return py::reinterpret_steal<py::object>(value);
}

/// o.name = value, for an interned `name` (as NAME gives), through the type's own slot.
inline void setattr(py::handle o, PyObject* name, py::handle value) {
    setattrofunc store = Py_TYPE(o.ptr())->tp_setattro;
    check(store ? store(o.ptr(), name, value.ptr()) : PyObject_SetAttr(o.ptr(), name, value.ptr()));
}

/// The interpreter's truth value of o (not a NULL test).
inline bool truth(py::handle o) { return check(PyObject_IsTrue(o.ptr())) != 0; }

inline bool is_none(py::handle o) { return o.ptr() == Py_None; }

/// a op b, with the interpreter's rich comparison.
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

/// len(o)
inline Py_ssize_t size(py::handle o) { return check(PyObject_Length(o.ptr())); }

/// len(o), as a Python int
inline py::object length(py::handle o) { return steal(PyLong_FromSsize_t(size(o))); }

/// format(value, spec)
inline py::object format(py::handle value, const char* spec) {
    py::object format_spec = text(spec);
    return steal(PyObject_Format(value.ptr(), format_spec.ptr()));
}

/// a + b, for strings
inline py::object concat(py::handle a, py::handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

/// o[key]
inline py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

/// o[key] = value
inline void set_item(py::handle o, py::handle key, py::handle value) {
    check(PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()));
}

/// The items of an iterable, as `for item in iterable` takes them:
/// `for (const py::object& item : iterate(iterable))`.
class Iteration {
public:
    struct End {};

    class Cursor {
    public:
        explicit Cursor(py::handle iterator) : iterator_(iterator) { advance(); }
        const py::object& operator*() const { return current_; }
        Cursor& operator++() {
            advance();
            return *this;
        }
        bool operator!=(End) const { return static_cast<bool>(current_); }

    private:
        void advance() {
            current_ = py::reinterpret_steal<py::object>(PyIter_Next(iterator_.ptr()));
            if (!current_ && PyErr_Occurred()) throw PythonError();
        }

        py::handle iterator_;  // owned by the Iteration
        py::object current_;
    };

    explicit Iteration(py::handle iterable) : iterator_(steal(PyObject_GetIter(iterable.ptr()))) {}
    Cursor begin() const { return Cursor(iterator_); }
    End end() const { return {}; }

private:
    py::object iterator_;
};

inline Iteration iterate(py::handle iterable) { return Iteration(iterable); }

/// `a, b, ... = iterable` with exactly `count` targets, worded as the interpreter words it.
void unpack(py::handle iterable, py::object* targets, int count);

}  // namespace ovra
