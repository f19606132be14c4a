#include "names.hpp"

namespace ovra {

namespace {

[[noreturn]] void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PythonError();
}

/// dict[name] as a new reference, or an empty object when the dict has no such key.
py::object find(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value && PyErr_Occurred()) throw PythonError();
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object interpreter_builtins() {
    py::object module = steal(PyImport_ImportModule("builtins"));
    return borrow(PyModule_GetDict(module.ptr()));
}

py::object lookup_global(const ModuleNames& names, PyObject* name) {
    if (py::object value = find(names.globals, name)) return value;
    if (py::object value = find(names.builtins, name)) return value;
    raise_name_error(name);
}

py::object lookup_in_class(py::handle ns, const ModuleNames& names, PyObject* name) {
    PyObject* value = PyObject_GetItem(ns.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError();
    PyErr_Clear();
    return lookup_global(names, name);
}

py::object builtin(const ModuleNames& names, PyObject* name) {
    if (py::object value = find(names.builtins, name)) return value;
    raise_name_error(name);
}

}  // namespace ovra
