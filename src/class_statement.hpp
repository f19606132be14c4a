// The class-creation protocol: what the interpreter does for a `class` statement, done from C++ so
// that the module's classes can have scikit-learn's Python classes as bases.
#pragma once

#include "scope.hpp"

#include <initializer_list>

namespace ovra {

/// A `class` statement at module level with the bases looked up by name: resolves the bases,
/// chooses the metaclass, prepares the namespace, runs `body` in it, creates the class, binds it
/// in the module namespace and returns it.
Object class_statement(const Scope& module, const char* name, std::initializer_list<PyObject*> base_names,
                           void (*body)(const Scope&));

}  // namespace ovra
