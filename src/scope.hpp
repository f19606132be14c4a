// Where definitions are evaluated: the module level, or the namespace of a class body. A scope
// looks names up as the interpreter does there and makes the function objects of `def` statements.
#pragma once

#include "function.hpp"

namespace ovra {

class Scope {
public:
    /// The module level of the module whose dict is `globals`.
    Scope(py::object globals, py::object builtins, py::object function_type);
    /// The body of the class `class_name`, defined at the module level `module`, whose namespace is `ns`.
    Scope(py::object ns, const Scope& module, py::object class_name);

    ModuleNames names() const { return {globals_.ptr(), builtins_.ptr()}; }

    /// A name as the scope sees it: a class body's own namespace first, then the module, then the
    /// builtins.
    py::object name(PyObject* name) const;
    /// name.attribute, evaluated now
    py::object attribute(PyObject* name, PyObject* attribute) const;
    /// ns[name] = value
    void bind(PyObject* name, py::handle value) const;
    /// Records an annotation of the scope's own `__annotations__`.
    void annotate(PyObject* name, py::handle value) const;

    /// The function object of a `def` in this scope.
    py::object function(const FunctionDef& def, FunctionParts parts) const;
    /// A `def` statement: makes the function and binds it under its name.
    void def(const FunctionDef& def, FunctionParts parts) const;

private:
    py::object ns_;
    py::object globals_;
    py::object builtins_;
    py::object function_type_;
    py::object class_name_;  // empty at module level
};

}  // namespace ovra
