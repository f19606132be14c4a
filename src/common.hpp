// The one include gate: every source file includes this, so all see the same pybind11
// configuration and the same small helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <new>

namespace py = pybind11;
using namespace pybind11::literals;

namespace ovra {

/// Interns `text` into `slot` on first use; the string lives for the whole process.
inline PyObject* intern(const char* text, PyObject*& slot) {
    if (!slot) {
        slot = PyUnicode_InternFromString(text);
        if (!slot) throw py::error_already_set();
    }
    return slot;
}

}  // namespace ovra

/// An interned Python string for a literal, made once per call site.
#define NAME(text) \
    ([]() -> PyObject* { static PyObject* slot = nullptr; return ::ovra::intern(text, slot); }())

namespace ovra {

/// Throws the Python error that a failed C API call has set.
inline PyObject* check(PyObject* result) {
    if (!result) throw py::error_already_set();
    return result;
}

inline int check(int status) {
    if (status < 0) throw py::error_already_set();
    return status;
}

inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }

inline py::object borrow(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

inline py::object none() { return py::none(); }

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

/// o.name = value
inline void setattr(py::handle o, PyObject* name, py::handle value) {
    check(PyObject_SetAttr(o.ptr(), name, value.ptr()));
}

/// The interpreter's truth value of o (not a NULL test).
inline bool truth(py::handle o) { return check(PyObject_IsTrue(o.ptr())) != 0; }

inline bool is_none(py::handle o) { return o.ptr() == Py_None; }

/// a op b, with the interpreter's rich comparison.
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

/// len(o)
inline Py_ssize_t size(py::handle o) {
    Py_ssize_t count = PyObject_Length(o.ptr());
    if (count < 0) throw py::error_already_set();
    return count;
}

/// len(o), as a Python int
inline py::object length(py::handle o) { return steal(PyLong_FromSsize_t(size(o))); }

inline py::object integer(long value) { return steal(PyLong_FromLong(value)); }

/// format(value, spec)
inline py::object format(py::handle value, const char* spec) {
    py::str format_spec(spec);
    return steal(PyObject_Format(value.ptr(), format_spec.ptr()));
}

/// o[key]
inline py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

/// o[key] = value
inline void set_item(py::handle o, py::handle key, py::handle value) {
    check(PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()));
}

/// f(args...) with positional arguments that have already been evaluated.
template <class... Args>
py::object call(py::handle f, const Args&... args) {
    // The leading slot lets the callee prepend a bound `self` without copying the arguments.
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// o.name(args...), without making a bound method first.
template <class... Args>
py::object call_method(py::handle o, PyObject* name, const Args&... args) {
    PyObject* argv[] = {o.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(Args), nullptr));
}

/// `a, b, ... = iterable` with exactly `count` targets, worded as the interpreter words it.
inline void unpack(py::handle iterable, py::object* targets, int count) {
    PyObject* value = iterable.ptr();
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == count) {
        for (int i = 0; i < count; ++i) targets[i] = borrow(PyTuple_GET_ITEM(value, i));
        return;
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    for (int i = 0; i < count; ++i) {
        PyObject* next = PyIter_Next(iterator);
        if (!next) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
            throw py::error_already_set();
        }
        targets[i] = py::reinterpret_steal<py::object>(next);
    }
    if (PyObject* extra = PyIter_Next(iterator)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// raise ValueError(message)
[[noreturn]] inline void raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw py::error_already_set();
}

/// A bare `assert` failure: AssertionError without a message.
inline void require(bool invariant) {
    if (!invariant) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

/// Sets the Python error for whatever C++ exception is in flight. Call only inside a catch.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

/// The exception boundary of every slot body: no C++ exception crosses into the interpreter.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace ovra
