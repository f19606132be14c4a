// Annotation expressions, evaluated in a scope as the interpreter evaluates them: every name is
// looked up, left to right, when the expression runs.
#pragma once

#include "scope.hpp"

namespace ovra {

/// a | b
inline Object union_of(Handle a, Handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }

/// a[b]
inline Object subscript(Handle a, Handle b) { return item(a, b); }

/// X | None
inline Object or_none(Handle annotation) { return union_of(annotation, Py_None); }

/// np.ndarray
inline Object ndarray_annotation(const Scope& s) { return s.attribute(NAME("np"), NAME("ndarray")); }

/// list[int] | None
inline Object batch_sizes_annotation(const Scope& s) {
    Object list = s.name(NAME("list"));
    Object element = s.name(NAME("int"));
    return or_none(subscript(list, element));
}

/// list[list[int]] | None
inline Object groups_annotation(const Scope& s) {
    Object outer = s.name(NAME("list"));
    Object inner = s.name(NAME("list"));
    Object element = s.name(NAME("int"));
    Object group = subscript(inner, element);
    return or_none(subscript(outer, group));
}

/// tuple[float, float] | None
inline Object betas_annotation(const Scope& s) {
    Object tuple = s.name(NAME("tuple"));
    Object first = s.name(NAME("float"));
    Object second = s.name(NAME("float"));
    return or_none(subscript(tuple, tuple_of(first, second)));
}

}  // namespace ovra
