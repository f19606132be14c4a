#include "errors.hpp"

namespace ovra {

namespace {

/// The references this thread dropped during an unwind and has not released yet.
///
/// `items` holds `count` references in a block of `capacity` from PyMem_RawMalloc (which runs no
/// Python code and needs no GIL), or is NULL when nothing waits. Plain data, so that the
/// thread-local needs no constructor or destructor.
struct Dropped {
    PyObject** items;
    Py_ssize_t count;
    Py_ssize_t capacity;
};

thread_local Dropped dropped;

}  // namespace

void release_later(PyObject* ptr) noexcept {
    if (dropped.count == dropped.capacity) {
        Py_ssize_t capacity = dropped.capacity ? 2 * dropped.capacity : 16;
        void* grown = PyMem_RawRealloc(dropped.items, static_cast<size_t>(capacity) * sizeof(PyObject*));
        if (!grown) return;
        dropped.items = static_cast<PyObject**>(grown);
        dropped.capacity = capacity;
    }
    dropped.items[dropped.count++] = ptr;
}

void release_dropped_references() {
    if (!dropped.count) return;
    // Taken out first: a finalizer run below may catch an exception of its own and release that.
    Dropped releasing = std::exchange(dropped, Dropped{});
    // Finalizers run as they would with no exception pending.
    Object raised = PyErr_Occurred() ? fetch_exception() : Object();
    for (Py_ssize_t i = 0; i < releasing.count; ++i) Py_DECREF(releasing.items[i]);
    PyMem_RawFree(releasing.items);
    if (raised) restore_exception(std::move(raised));
}

}  // namespace ovra
