// Where definitions are evaluated: the module level, or the namespace of a class body. A scope
// looks names up as the interpreter does there and makes the function objects of `def` statements.
#pragma once

#include "function.hpp"

namespace ovra {

class Scope {
public:
    /// The module level of the module whose dict is `globals`.
    Scope(Object globals, Object builtins, Object function_type);
    /// The body of the class `class_name`, defined at the module level `module`, whose namespace is `ns`.
    Scope(Object ns, const Scope& module, Object class_name);

    ModuleNames names() const { return {globals_.ptr(), builtins_.ptr()}; }

    /// A name as the scope sees it: a class body's own namespace first, then the module, then the
    /// builtins.
    Object name(PyObject* name) const;
    /// name.attribute, evaluated now
    Object attribute(PyObject* name, PyObject* attribute) const;
    /// ns[name] = value
    void bind(PyObject* name, Handle value) const;
    /// Records an annotation of the scope's own `__annotations__`.
    void annotate(PyObject* name, Handle value) const;

    /// The function object of a `def` in this scope.
    Object function(const FunctionDef& def, FunctionParts parts) const;
    /// A `def` statement: makes the function and binds it under its name.
    void def(const FunctionDef& def, FunctionParts parts) const;

private:
    // Never empty but for class_name_, which is empty at module level. At module level ns_ is
    // globals_.
    Object ns_;
    Object globals_;
    Object builtins_;
    Object function_type_;
    Object class_name_;
};

}  // namespace ovra
