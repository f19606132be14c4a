/*
 * Resolves Python names from C++ through the module dict and the builtins. lookup_in_class tries
 * the class namespace and hands a miss on to lookup_global, which tries the builtins last; builtin
 * goes there directly. At each stage only a missing key moves the search on, while other Python
 * errors leave as py::error_already_set.
 */
#include "names.hpp"

namespace ovra {

namespace {

[[noreturn]] void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

/// builtins[name], or NULL without an error set when it is absent.
PyObject* find_builtin(PyObject* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (!builtins) throw py::error_already_set();
    PyObject* value = PyObject_GetItem(builtins, name);
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    else if (!value) throw py::error_already_set();
    return value;
}

}  // namespace

py::object lookup_global(PyObject* globals, PyObject* name) {
    // PyDict_GetItemWithError returns a borrowed reference, so it is borrowed here, while
    // find_builtin's new reference is stolen.
    if (PyObject* value = PyDict_GetItemWithError(globals, name)) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyObject* value = find_builtin(name)) return py::reinterpret_steal<py::object>(value);
    raise_name_error(name);
}

py::object lookup_in_class(py::handle ns, PyObject* globals, PyObject* name) {
    PyObject* value = PyObject_GetItem(ns.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return lookup_global(globals, name);
}

py::object builtin(PyObject* name) {
    if (PyObject* value = find_builtin(name)) return py::reinterpret_steal<py::object>(value);
    raise_name_error(name);
}

}  // namespace ovra
