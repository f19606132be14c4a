// The native function type: every function and method the module publishes is one of these.
// It reads like a Python function from the outside (names, defaults, annotations, signature,
// method binding) while its body is a C++ function.
#pragma once

#include "common.hpp"
#include "names.hpp"

#include <cstddef>

namespace ovra {

constexpr int max_params = 16;

struct Param {
    const char* name;
    bool keyword_only = false;
};

/// The arguments of one call, bound to the parameters in their order.
struct Call {
    PyObject* const* args;
    PyObject* function;

    py::handle operator[](int index) const { return args[index]; }
    PyObject* globals() const;
    /// A module-level name, looked up now.
    py::object global(PyObject* name) const { return lookup_global(globals(), name); }
};

using Body = py::object (*)(const Call&);

/// The static part of a function: its name, its parameter table and its body. Positional
/// parameters come first, keyword-only ones after them.
struct FunctionSpec {
    const char* name;
    const Param* params;
    int param_count;
    Body body;

    template <std::size_t N>
    constexpr FunctionSpec(const char* name_, const Param (&params_)[N], Body body_)
        : name(name_), params(params_), param_count(static_cast<int>(N)), body(body_) {
        static_assert(N <= max_params, "too many parameters");
    }
};

/// The function type of one module object.
py::object make_function_type(PyObject* module);

/// What a `def` statement evaluates before it makes the function object.
struct FunctionParts {
    py::object defaults;     // tuple, or None
    py::object kwdefaults;   // dict, or None
    py::object annotations;  // dict
};

py::object make_function(py::handle function_type, const FunctionSpec& spec, py::handle qualname,
                         PyObject* globals, FunctionParts parts);

}  // namespace ovra
