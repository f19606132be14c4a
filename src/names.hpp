// Name lookup as the interpreter does it: module-level names are looked up at every use, so a
// caller who rebinds or deletes a module attribute changes what the next call sees.
#pragma once

#include "common.hpp"

namespace ovra {

/// Where a module-level name is looked up: the module's dict, then the interpreter's builtins
/// (the dict of the `builtins` module, whatever the calling frame uses). Both are dicts, borrowed
/// from an owner that outlives the lookup.
struct ModuleNames {
    PyObject* globals;
    PyObject* builtins;
};

/// The dict of the `builtins` module.
Object interpreter_builtins();

/// A module-level name: the module dict, then the builtins, else NameError.
Object lookup_global(const ModuleNames& names, PyObject* name);

/// A name inside a class body: the class namespace, then the module-level lookup.
Object lookup_in_class(Handle ns, const ModuleNames& names, PyObject* name);

/// One of the interpreter's builtins (`sum`, `__import__`), never the module's own binding.
Object builtin(const ModuleNames& names, PyObject* name);

}  // namespace ovra
