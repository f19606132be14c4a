// Scopes and the class-creation protocol: what the interpreter does for a `class` statement,
// done from C++ so that the classes can have scikit-learn's Python classes as bases.
#pragma once

#include "function.hpp"

#include <initializer_list>

namespace ovra {

/// Where definitions are evaluated: the module level, or the namespace of a class body.
class Scope {
public:
    /// The module level of the module whose dict is `globals`.
    Scope(PyObject* globals, py::handle function_type);

    PyObject* globals() const { return globals_; }
    py::handle function_type() const { return function_type_; }

    /// A name as the scope sees it: its own namespace, then the module, then the builtins.
    py::object name(PyObject* name) const;
    /// name.attribute, evaluated now
    py::object attribute(PyObject* name, PyObject* attribute) const;
    /// ns[name] = value
    void bind(PyObject* name, py::handle value) const;
    /// Records an annotation of the scope's own `__annotations__`.
    void annotate(PyObject* name, py::handle value) const;

    /// The function object of a `def` in this scope.
    py::object function(const FunctionSpec& spec, FunctionParts parts) const;
    /// A `def` statement: makes the function and binds it under its name.
    void def(const FunctionSpec& spec, FunctionParts parts) const;

private:
    friend py::object class_statement(const Scope&, const char*, std::initializer_list<PyObject*>,
                                      void (*)(const Scope&));
    Scope(py::object ns, const Scope& module, py::object class_name);

    py::object ns_;
    PyObject* globals_;
    py::handle function_type_;
    py::object class_name_;  // None at module level
};

/// a | b
py::object union_of(py::handle a, py::handle b);

/// a[b]
inline py::object subscript(py::handle a, py::handle b) { return item(a, b); }

/// A `class` statement at module level with the bases looked up by name; binds the class in the
/// module namespace and returns it.
py::object class_statement(const Scope& module, const char* name, std::initializer_list<PyObject*> base_names,
                           void (*body)(const Scope&));

}  // namespace ovra
