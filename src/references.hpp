// References to Python objects: `Handle` borrows one, `Object` owns one.
//
// Dropping a reference can run Python code (a `__del__`, a weakref callback), and that code may give
// up the GIL. A thread that then finds the interpreter finalizing is ended by a forced unwind, which
// terminates the process if it meets a `noexcept` frame or starts while another unwind is running.
// So no frame that drops a reference is `noexcept`, and a last reference dropped while a C++
// exception unwinds is not released there: it waits until the exception is caught. Whoever catches
// one releases what waits before running any Python code (`release_dropped_references`), so nothing
// waits while Python code runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace ovra {

/// Whether this thread holds the interpreter. It does not while the forced unwind that ends a
/// daemon thread at exit runs the destructors of the frames it leaves.
inline bool holds_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // The current thread state is this thread's own, and NULL while it has given up the GIL.
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // The current thread state is the interpreter's, that of whichever thread holds the GIL.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current && current->thread_id == PyThread_get_thread_ident();
#endif
}

/// Keeps `ptr`, a last reference dropped while an exception unwinds, for release_dropped_references.
/// Runs no Python code. Should memory run out, the reference is left behind.
void release_later(PyObject* ptr) noexcept;

/// Releases the references dropped while the exception just caught unwound, in the order they were
/// dropped. Every catch block calls it before it runs any Python code. Python code may run here,
/// and the error indicator is left as it was.
void release_dropped_references();

/// A borrowed reference, valid while something else holds the object; or empty.
class Handle {
public:
    Handle() = default;
    Handle(PyObject* ptr) : ptr_(ptr) {}

    PyObject* ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    bool is(Handle other) const { return ptr_ == other.ptr_; }

protected:
    PyObject* ptr_ = nullptr;
};

/// An owned reference, or empty. A thread ended by a forced unwind no longer holds the interpreter
/// and must not touch objects: its references are then left behind, as the interpreter leaves
/// those of the Python frames it ends that way.
class Object : public Handle {
public:
    Object() = default;
    Object(const Object& other) : Handle(other.ptr_) { Py_XINCREF(ptr_); }
    Object(Object&& other) noexcept : Handle(other.release()) {}
    Object& operator=(Object other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    // May run Python code, and so may be left by a forced unwind: not noexcept.
    ~Object() noexcept(false) {
        if (!ptr_ || !holds_interpreter()) return;
        // Only the last reference runs code when it goes.
        if (Py_REFCNT(ptr_) == 1 && std::uncaught_exceptions()) release_later(ptr_);
        else Py_DECREF(ptr_);
    }

    /// Takes over the new reference that `ptr` is (NULL gives an empty object).
    static Object adopt(PyObject* ptr) {
        Object object;
        object.ptr_ = ptr;
        return object;
    }

    /// Gives up the reference to the caller.
    PyObject* release() { return std::exchange(ptr_, nullptr); }
};

/// A new reference to `value` (or an empty object), taken now: hold one across anything that can
/// run Python code.
inline Object hold(Handle value) {
    Py_XINCREF(value.ptr());
    return Object::adopt(value.ptr());
}

}  // namespace ovra
