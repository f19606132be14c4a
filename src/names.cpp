#include "names.hpp"

namespace ovra {

namespace {

[[noreturn]] void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PythonError();
}

/// dict[name] as a new reference, or an empty object when the dict has no such key.
Object find(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value && PyErr_Occurred()) throw PythonError();
    return Object::share(value);
}

}  // namespace

Object interpreter_builtins() {
    Object module = steal(PyImport_ImportModule("builtins"));
    return borrow(PyModule_GetDict(module.ptr()));
}

Object lookup_global(const ModuleNames& names, PyObject* name) {
    if (Object value = find(names.globals, name)) return value;
    if (Object value = find(names.builtins, name)) return value;
    raise_name_error(name);
}

Object lookup_in_class(Handle ns, const ModuleNames& names, PyObject* name) {
    PyObject* value = PyObject_GetItem(ns.ptr(), name);
    if (value) return Object::adopt(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError();
    PyErr_Clear();
    return lookup_global(names, name);
}

Object builtin(const ModuleNames& names, PyObject* name) {
    if (Object value = find(names.builtins, name)) return value;
    raise_name_error(name);
}

}  // namespace ovra
