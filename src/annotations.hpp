// Annotation expressions, evaluated in a scope as the interpreter evaluates them: every name is
// looked up, left to right, when the expression runs.
#pragma once

#include "scope.hpp"

namespace ovra {

/// a | b
inline py::object union_of(py::handle a, py::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }

/// a[b]
inline py::object subscript(py::handle a, py::handle b) { return item(a, b); }

/// X | None
inline py::object or_none(py::handle annotation) { return union_of(annotation, Py_None); }

/// np.ndarray
inline py::object ndarray_annotation(const Scope& s) { return s.attribute(NAME("np"), NAME("ndarray")); }

/// list[int] | None
inline py::object batch_sizes_annotation(const Scope& s) {
    py::object list = s.name(NAME("list"));
    py::object element = s.name(NAME("int"));
    return or_none(subscript(list, element));
}

/// list[list[int]] | None
inline py::object groups_annotation(const Scope& s) {
    py::object outer = s.name(NAME("list"));
    py::object inner = s.name(NAME("list"));
    py::object element = s.name(NAME("int"));
    py::object group = subscript(inner, element);
    return or_none(subscript(outer, group));
}

/// tuple[float, float] | None
inline py::object betas_annotation(const Scope& s) {
    py::object tuple = s.name(NAME("tuple"));
    py::object first = s.name(NAME("float"));
    py::object second = s.name(NAME("float"));
    return or_none(subscript(tuple, tuple_of(first, second)));
}

}  // namespace ovra
