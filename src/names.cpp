#include "names.hpp"

namespace ovra {

namespace {

/// NameError as the interpreter raises it: its `name` is the missing name.
[[noreturn]] void raise_name_error(PyObject* name) {
    Object message = steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    Object error = call(PyExc_NameError, message, "name"_kw = name);
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw PythonError();
}

/// dict[name] as a new reference, or an empty object when the dict has no such key.
Object find(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value && PyErr_Occurred()) throw PythonError();
    return hold(value);
}

}  // namespace

Object interpreter_builtins() {
    Object module = steal(PyImport_ImportModule("builtins"));
    return hold(PyModule_GetDict(module.ptr()));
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
