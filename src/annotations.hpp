// Annotation expressions that several definitions share, evaluated in a scope as the
// interpreter evaluates them: every name is looked up, left to right, when the expression runs.
#pragma once

#include "classes.hpp"

namespace ovra {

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

}  // namespace ovra
