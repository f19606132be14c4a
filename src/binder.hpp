// Argument binding, as the interpreter binds a call of a Python function, worded as it words it.
#pragma once

#include "function_object.hpp"

namespace ovra {

/// bind_arguments for any call but one that gives every parameter by position.
int bind_any(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

/// Binds the arguments of a call of `f` to its parameters, with the defaults that `f` has when the
/// call starts. Returns 0 with a new reference in each of the first param_count slots of `bound`,
/// or -1 with the error set and each of those slots a new reference or NULL; either way the caller
/// releases them. Every value is taken before any Python code runs (a keyword's __eq__): that code
/// may free the caller's array.
inline int bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** bound) {
    const FunctionDef& def = *f->def;
    if (kwnames || nargs != def.param_count || def.positional_count != nargs)
        return bind_any(f, args, nargs, kwnames, bound);
    // Every parameter given by position, the common call: nothing to look up.
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = Py_NewRef(args[i]);
    return 0;
}

}  // namespace ovra
