/*
 * Runs name lookups, bindings and `def` statements against one namespace, at module level or in a
 * class body. An empty class_name_ marks the module level and decides both the lookup path and the
 * qualified name.
 */
#include "scope.hpp"

namespace ovra {

Scope::Scope(Object globals, Object builtins, Object function_type)
    : ns_(globals), globals_(std::move(globals)), builtins_(std::move(builtins)),
      function_type_(std::move(function_type)) {}

Scope::Scope(Object ns, const Scope& module, Object class_name)
    : ns_(std::move(ns)), globals_(module.globals_), builtins_(module.builtins_),
      function_type_(module.function_type_), class_name_(std::move(class_name)) {}

Object Scope::name(PyObject* name) const {
    return class_name_ ? lookup_in_class(ns_, names(), name) : lookup_global(names(), name);
}

Object Scope::attribute(PyObject* name, PyObject* attribute) const {
    return getattr(this->name(name), attribute);
}

void Scope::bind(PyObject* name, Handle value) const { set_item(ns_, name, value); }

void Scope::annotate(PyObject* name, Handle value) const {
    // Found by ordinary lookup, so a class namespace needs its own dict first, or the module's is
    // used.
    set_item(this->name(NAME("__annotations__")), name, value);
}

Object Scope::function(const FunctionDef& def, FunctionParts parts) const {
    // In OVRARegressor, `fit` becomes "OVRARegressor.fit".
    Object qualname = class_name_ ? steal(PyUnicode_FromFormat("%U.%s", class_name_.ptr(), def.name))
                                      : text(def.name);
    return make_function(function_type_, def, qualname, names(), std::move(parts));
}

void Scope::def(const FunctionDef& def, FunctionParts parts) const {
    Object function = this->function(def, std::move(parts));
    bind(getattr(function, NAME("__name__")).ptr(), function);
}

}  // namespace ovra
