// The layout of a function object, shared by the type's slots, the argument binder and the
// signature. Nothing outside those three files touches it.
#pragma once

#include "function.hpp"

namespace ovra {

/// A function of the module.
///
/// Never NULL: `def`, `varnames`, `name` and `qualname`. The clear slot replaces the two names
/// by the empty string (a str subclass assigned by a caller may hold a cycle) and keeps
/// `varnames`, the module's own tuple of exact strings, which cannot reach a cycle.
/// NULL only once the clear slot has run: `globals` and `builtins`; a call then raises.
/// May be NULL: `module` and `doc` (read as None), `defaults` and `kwdefaults` (None),
/// `annotations`, `dict` and `weakreflist` (not made yet), `signature` and `signature_inputs`
/// (no signature cached).
///
/// Callers may replace any field through its attribute whenever Python code runs, so code that
/// calls into Python first takes strong references to the fields it uses and works from those.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* varnames;  // tuple of the parameter names, interned
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;      // the module's dict
    PyObject* builtins;     // the builtins module's dict
    PyObject* defaults;     // tuple
    PyObject* kwdefaults;   // dict
    PyObject* annotations;  // dict
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* signature;         // the signature last built, valid while its inputs are current
    PyObject* signature_inputs;  // what it was built from; see signature.cpp
};

inline FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

/// inspect.Signature of the function: `__signature__` when it has not been assigned.
PyObject* function_signature(FunctionObject* f);

}  // namespace ovra
