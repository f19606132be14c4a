/*
 * Carries out a `class` statement step by step: base names are looked up in the module, resolved
 * to real classes, and used to pick a metaclass, which supplies the namespace. The body callback
 * then fills that namespace through a Scope, and calling the metaclass turns it into the class. A
 * failing step throws, and since the module name is bound last, a failed statement leaves that
 * name as it was.
 */
#include "class_statement.hpp"

namespace ovra {

namespace {

/// Replaces each base that is not a class but has `__mro_entries__` by the entries it gives.
Object resolve_bases(Handle bases) {
    Object resolved = new_list();
    bool changed = false;
    for (const Object& base : iterate(bases)) {
        Object entries = PyType_Check(base.ptr()) ? Object() : optional_attribute(base, NAME("__mro_entries__"));
        if (!entries) {
            append(resolved, base);
            continue;
        }
        // The hook receives the original bases tuple, not the partly resolved list. For bases (A,
        // g), where g answers (B, C), the result is (A, B, C); an empty answer drops g.
        Object replacement = call(entries, bases);
        if (!PyTuple_Check(replacement.ptr())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            throw PythonError();
        }
        for (const Object& entry : iterate(replacement)) append(resolved, entry);
        changed = true;
    }
    // Returning the same tuple when nothing changed matters: class_statement compares by identity
    // to decide on __orig_bases__.
    return changed ? steal(PyList_AsTuple(resolved.ptr())) : hold(bases);
}

/// The most derived of the metaclasses of the bases.
Object choose_metaclass(Handle bases) {
    PyTypeObject* winner =
        PyTuple_GET_SIZE(bases.ptr()) ? Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.ptr()); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), i));
        // The winner must end up a subtype of every base's metaclass. With `type` first and
        // ABCMeta second, ABCMeta takes over; two unrelated metaclasses are a conflict.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        throw PythonError();
    }
    return hold(reinterpret_cast<PyObject*>(winner));
}

Object prepare_namespace(Handle metaclass, Handle name, Handle bases) {
    Object prepare = optional_attribute(metaclass, NAME("__prepare__"));
    if (!prepare) return new_dict();
    Object ns = call(prepare, name, bases);
    if (!PyMapping_Check(ns.ptr())) {
        Object meta_name = optional_attribute(metaclass, NAME("__name__"));
        Object shown = meta_name ? steal(PyObject_Str(meta_name.ptr())) : text("<metaclass>");
        PyErr_Format(PyExc_TypeError, "%U.__prepare__() must return a mapping, not %s", shown.ptr(),
                     Py_TYPE(ns.ptr())->tp_name);
        throw PythonError();
    }
    return ns;
}

}  // namespace

Object class_statement(const Scope& module, const char* name, std::initializer_list<PyObject*> base_names,
                           void (*body)(const Scope&)) {
    Object class_name = text(name);
    Object bases = steal(PyTuple_New(static_cast<Py_ssize_t>(base_names.size())));
    // PyTuple_SET_ITEM steals a reference, hence the release() on each looked-up base.
    Py_ssize_t index = 0;
    for (PyObject* base_name : base_names)
        PyTuple_SET_ITEM(bases.ptr(), index++, lookup_global(module.names(), base_name).release());
    Object resolved = resolve_bases(bases);
    Object metaclass = choose_metaclass(resolved);
    Object ns = prepare_namespace(metaclass, class_name, resolved);

    set_item(ns, NAME("__module__"), lookup_global(module.names(), NAME("__name__")));
    set_item(ns, NAME("__qualname__"), class_name);
    // Must exist before the body runs, since Scope::annotate records into it.
    set_item(ns, NAME("__annotations__"), new_dict());
    body(Scope(ns, module, class_name));
    if (!resolved.is(bases)) set_item(ns, NAME("__orig_bases__"), bases);

    Object cls = call(metaclass, class_name, resolved, ns);
    set_item(module.names().globals, class_name, cls);
    return cls;
}

}  // namespace ovra
