// The native function type: every function and method the module publishes is one of these.
// It reads like a Python function from the outside (names, defaults, annotations, signature,
// method binding, pickling by name) while its body is a C++ function.
#pragma once

#include "common.hpp"
#include "names.hpp"

#include <array>
#include <cstddef>

namespace ovra {

constexpr int max_params = 16;

struct Param {
    const char* name;
    bool keyword_only = false;
};

struct Call;

using Body = Object (*)(const Call&);

/// A `def` of the module: the function's name, its parameter table and its body. Positional
/// parameters come first, keyword-only ones after them.
struct FunctionDef {
    const char* name;
    const Param* params;
    int param_count;
    int positional_count;  // the parameters that can be given by position
    Body body;

    template <std::size_t N>
    constexpr FunctionDef(const char* name_, const Param (&params_)[N], Body body_)
        : FunctionDef(name_, params_, static_cast<int>(N), body_) {
        static_assert(N <= max_params, "too many parameters");
    }

    template <std::size_t N>
    constexpr FunctionDef(const char* name_, const std::array<Param, N>& params_, Body body_)
        : FunctionDef(name_, params_.data(), static_cast<int>(N), body_) {
        static_assert(N <= max_params, "too many parameters");
    }

private:
    constexpr FunctionDef(const char* name_, const Param* params_, int count, Body body_)
        : name(name_), params(params_), param_count(count), positional_count(0), body(body_) {
        while (positional_count < count && !params_[positional_count].keyword_only) ++positional_count;
    }
};

/// One call of a function of the module, as its body sees it. The call holds, for its whole length,
/// the function, its module's dict and the builtins (`names`), and one reference to each argument:
/// code the body runs may drop every other reference to them, as it may for a Python frame.
struct Call {
    PyObject* const* args;  // one per parameter, in their order
    PyObject* function;
    const FunctionDef* def;  // the function's own
    ModuleNames names;

    /// The bound arguments, one per entry of the function's parameter table, which must be the
    /// function's own: `auto [self, X, y] = c.arguments(fit_params);`
    template <std::size_t N>
    std::array<Handle, N> arguments(const Param (&table)[N]) const {
        return bound<N>(table);
    }
    template <std::size_t N>
    std::array<Handle, N> arguments(const std::array<Param, N>& table) const {
        return bound<N>(table.data());
    }

    /// A module-level name, looked up now.
    Object global(PyObject* name) const { return lookup_global(names, name); }

    /// The first N arguments, once `table` has been checked to be the function's own.
    template <std::size_t N>
    std::array<Handle, N> bound(const Param* table) const {
        check_table(table);
        std::array<Handle, N> arguments;
        for (std::size_t i = 0; i < N; ++i) arguments[i] = args[i];
        return arguments;
    }
    /// Raises SystemError unless `table` is the called function's own parameter table.
    void check_table(const Param* table) const {
        if (table != def->params) wrong_table();
    }
    [[noreturn]] void wrong_table() const;
};

/// The function type of one module object.
Object make_function_type(PyObject* module);

/// What a `def` statement evaluates before it makes the function object.
struct FunctionParts {
    Object defaults;     // tuple, or None
    Object kwdefaults;   // dict, or None
    Object annotations;  // dict
};

Object make_function(Handle function_type, const FunctionDef& def, Handle qualname,
                         const ModuleNames& names, FunctionParts parts);

/// Gives the exception being raised a traceback entry for the function of the call, unless it
/// has a traceback already.
void add_traceback_entry(const Call& c);

}  // namespace ovra
