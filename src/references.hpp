// References to Python objects: `Handle` borrows one, `Object` owns one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
    Object(const Object& other) : Handle(Py_XNewRef(other.ptr_)) {}
    Object(Object&& other) noexcept : Handle(other.release()) {}
    Object& operator=(Object other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Object() {
        if (ptr_ && holds_interpreter()) Py_DECREF(ptr_);
    }

    /// Takes over the new reference that `ptr` is (NULL gives an empty object).
    static Object adopt(PyObject* ptr) {
        Object object;
        object.ptr_ = ptr;
        return object;
    }
    /// Takes a new reference to `ptr`, now.
    static Object share(PyObject* ptr) { return adopt(Py_XNewRef(ptr)); }

    /// Gives up the reference to the caller.
    PyObject* release() { return std::exchange(ptr_, nullptr); }
};

}  // namespace ovra
