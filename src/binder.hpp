// Argument binding, as the interpreter binds a call of a Python function, worded as it words it.
#pragma once

#include "function_object.hpp"

namespace ovra {

/// Binds the arguments of a call of `f` to its parameters, with the defaults that `f` has when the
/// call starts. Returns 0 with a new reference in every slot of `bound`, or -1 with the error set;
/// either way the caller releases what `bound` holds. Every value is taken before any Python code
/// runs (a keyword's __eq__): that code may free the caller's array.
int bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** bound);

}  // namespace ovra
