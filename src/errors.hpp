// How errors travel: a failed C API call leaves its exception in the interpreter's error indicator
// and the C++ side throws the empty `PythonError` to unwind to the nearest slot, which returns NULL.
#pragma once

#include "references.hpp"

#include <exception>
#include <new>

namespace ovra {

/// The exception to raise is in the interpreter's error indicator; this carries nothing itself.
struct PythonError {};

/// Throws the Python error that a failed C API call has set.
inline PyObject* check(PyObject* result) {
    if (!result) throw PythonError();
    return result;
}

inline int check(int status) {
    if (status < 0) throw PythonError();
    return status;
}

/// raise ValueError(message)
[[noreturn]] inline void raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw PythonError();
}

/// A bare `assert` failure: AssertionError without a message.
inline void require(bool invariant) {
    if (!invariant) {
        PyErr_SetNone(PyExc_AssertionError);
        throw PythonError();
    }
}

/// Inside a catch-all: whether what was caught is no C++ exception but the forced unwind that ends
/// a thread (the interpreter's way of stopping a daemon thread at exit). It must be rethrown, to go
/// on to the thread's start.
inline bool thread_is_ending() noexcept { return !std::current_exception(); }

/// Sets the Python error for the C++ exception in flight. Call only inside a catch, once
/// thread_is_ending() has been asked. Not noexcept: setting an error may release the context chain
/// of an earlier one, which runs Python code.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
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
PyObject* guard(Body&& body) {
    try {
        return body().release();
    } catch (...) {
        if (thread_is_ending()) throw;
        release_dropped_references();
        set_error_from_current_exception();
        return nullptr;
    }
}

/// The exception being raised, taken out of the error indicator with its traceback attached.
inline Object fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Object::adopt(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Object::adopt(value);
#endif
}

/// Raises `exception` again, as it is: its traceback, context and cause are left alone.
inline void restore_exception(Object exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

/// Gives the exception being raised a traceback entry naming `function` of the module whose dict is
/// `globals`, unless it has a traceback already (it then came from Python code, which made one).
/// Looking the module's file up may run Python code (a key's __eq__).
void add_traceback_entry(Handle function, Handle globals);

}  // namespace ovra
