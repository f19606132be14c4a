// Name lookup as the interpreter does it: module-level names are looked up at every use, so a
// caller who rebinds or deletes a module attribute changes what the next call sees.
#pragma once

#include "common.hpp"

namespace ovra {

/// A module-level name: the module dict, then the builtins, else NameError.
py::object lookup_global(PyObject* globals, PyObject* name);

/// A name inside a class body: the class namespace, then the module-level lookup.
py::object lookup_in_class(py::handle ns, PyObject* globals, PyObject* name);

/// One of the interpreter's builtins (`sum`, `__import__`), never the module's own binding.
py::object builtin(PyObject* name);

}  // namespace ovra
