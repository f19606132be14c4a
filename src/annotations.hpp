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

/// The parameter annotations of the methods that take training data: X, y[, classes],
/// batch_size_override, in a new dict. The caller adds the rest, evaluated after these.
inline Object fit_annotations(const Scope& s, bool with_classes) {
    Object annotations = new_dict();
    set_item(annotations, NAME("X"), ndarray_annotation(s));
    set_item(annotations, NAME("y"), ndarray_annotation(s));
    if (with_classes) set_item(annotations, NAME("classes"), or_none(s.name(NAME("list"))));
    set_item(annotations, NAME("batch_size_override"), batch_sizes_annotation(s));
    return annotations;
}

/// tuple[float, float] | None
inline Object betas_annotation(const Scope& s) {
    Object tuple = s.name(NAME("tuple"));
    Object first = s.name(NAME("float"));
    Object second = s.name(NAME("float"));
    return or_none(subscript(tuple, tuple_of(first, second)));
}

}  // namespace ovra
