/*
 * Unpacks an iterable into a fixed array of owned references, copying straight from an exact tuple
 * of matching length and otherwise stepping an iterator, which also detects a wrong item count.
 */
#include "objects.hpp"

namespace ovra {

void unpack(Handle iterable, Object* targets, int count) {
    PyObject* value = iterable.ptr();
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == count) {
        for (int i = 0; i < count; ++i) targets[i] = hold(PyTuple_GET_ITEM(value, i));
        return;
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) {
        // Reworded only for a type with neither tp_iter nor sequence support; a TypeError from an
        // object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        throw PythonError();
    }
    Object owned_iterator = Object::adopt(iterator);
    for (int i = 0; i < count; ++i) {
        PyObject* next = PyIter_Next(iterator);
        if (!next) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
            throw PythonError();
        }
        targets[i] = Object::adopt(next);
    }
    // One more step proves the iterator is finished: with count 3, a fourth item raises
    // ValueError.
    if (PyObject* extra = PyIter_Next(iterator)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    }
    if (PyErr_Occurred()) throw PythonError();
}

}  // namespace ovra
