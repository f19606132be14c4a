// Calls into Python through vectorcall: positional arguments first, then keyword arguments written
// `"name"_kw = value`. C++ leaves the order of a call's arguments open, so where more than one of
// them reads state (an attribute, a name, another call), each is read into a local first, in the
// order the operation reads them.
#pragma once

#include "objects.hpp"

#include <cstddef>
#include <type_traits>

namespace ovra {

/// One keyword argument of a call.
struct Keyword {
    const char* name;
    Handle value;
};

struct KeywordName {
    const char* name;
    Keyword operator=(Handle value) const { return {name, value}; }
};

/// "device"_kw = device
inline KeywordName operator""_kw(const char* name, std::size_t) { return {name}; }

namespace calls {

template <class T>
constexpr bool is_keyword = std::is_same_v<T, Keyword>;

template <class... Args>
constexpr std::size_t keyword_count = (std::size_t{is_keyword<Args>} + ... + 0);

/// Whether no positional argument follows a keyword argument.
template <class... Args>
constexpr bool keywords_last() {
    bool keyword_seen = false, in_order = true;
    ((in_order = in_order && (is_keyword<Args> || !keyword_seen), keyword_seen = keyword_seen || is_keyword<Args>), ...);
    return in_order;
}

inline PyObject* value(Handle argument) { return argument.ptr(); }
inline PyObject* value(const Keyword& argument) { return argument.value.ptr(); }

/// The tuple of keyword names that vectorcall takes, or an empty object when there are none.
template <class... Args>
Object keyword_names(const Args&... args) {
    if constexpr (keyword_count<Args...> == 0) {
        return Object();
    } else {
        Object names = steal(PyTuple_New(keyword_count<Args...>));
        Py_ssize_t index = 0;
        auto add = [&](const auto& argument) {
            if constexpr (is_keyword<std::decay_t<decltype(argument)>>)
                PyTuple_SET_ITEM(names.ptr(), index++, check(PyUnicode_InternFromString(argument.name)));
        };
        (add(args), ...);
        return names;
    }
}

}  // namespace calls

/// f(args...)
template <class... Args>
Object call(Handle f, const Args&... args) {
    static_assert(calls::keywords_last<Args...>(), "keyword arguments come after the positional ones");
    Object kwnames = calls::keyword_names(args...);
    // The leading slot lets the callee prepend a bound `self` without copying the arguments.
    PyObject* argv[] = {nullptr, calls::value(args)...};
    std::size_t positional = sizeof...(Args) - calls::keyword_count<Args...>;
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

/// o.name(args...), without making a bound method first.
template <class... Args>
Object call_method(Handle o, PyObject* name, const Args&... args) {
    static_assert(calls::keywords_last<Args...>(), "keyword arguments come after the positional ones");
    Object kwnames = calls::keyword_names(args...);
    PyObject* argv[] = {o.ptr(), calls::value(args)...};
    std::size_t positional = 1 + sizeof...(Args) - calls::keyword_count<Args...>;
    return steal(PyObject_VectorcallMethod(name, argv, positional, kwnames.ptr()));
}

/// f(**kwargs) for a dict of keyword arguments.
inline Object call_with_keywords(Handle f, Handle kwargs) {
    return steal(PyObject_VectorcallDict(f.ptr(), nullptr, 0, kwargs.ptr()));
}

}  // namespace ovra
