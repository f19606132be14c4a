#include "classes.hpp"

namespace ovra {

namespace {

/// Replaces each base that is not a class but has `__mro_entries__` by the entries it gives.
py::object resolve_bases(py::tuple bases) {
    py::list resolved;
    bool changed = false;
    for (py::handle base : bases) {
        // A real class is kept as it is, even if it defines __mro_entries__, because that method
        // is meant for its instances. An empty object here means the base stays.
        py::object entries = PyType_Check(base.ptr()) ? py::object() : optional_attribute(base, NAME("__mro_entries__"));
        if (!entries) {
            resolved.append(base);
            continue;
        }
        // The hook receives the whole original tuple, not the part resolved so far. It may return
        // several entries, or an empty tuple, which drops the base.
        py::object replacement = entries(bases);
        if (!PyTuple_Check(replacement.ptr())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            throw py::error_already_set();
        }
        for (py::handle entry : replacement) resolved.append(entry);
        changed = true;
    }
    // Returning the same tuple when nothing changed is what lets class_statement decide by
    // identity whether to record __orig_bases__.
    return changed ? steal(PyList_AsTuple(resolved.ptr())) : py::object(bases);
}

/// The most derived of the metaclasses of the bases.
py::object choose_metaclass(py::handle bases) {
    // With no bases the metaclass is type; otherwise the first base's type is the starting
    // candidate.
    PyTypeObject* winner =
        PyTuple_GET_SIZE(bases.ptr()) ? Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0)) : &PyType_Type;
    for (py::handle base : bases) {
        PyTypeObject* candidate = Py_TYPE(base.ptr());
        // The winner must end up a subclass of every candidate. For bases whose types are type and
        // ABCMeta, ABCMeta wins in either order; two unrelated metaclasses raise the conflict
        // below.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        throw py::error_already_set();
    }
    return borrow(reinterpret_cast<PyObject*>(winner));
}

py::object prepare_namespace(py::handle metaclass, py::handle name, py::handle bases) {
    // A metaclass without __prepare__ gets a plain dict, while any other error during the lookup
    // propagates.
    py::object prepare = optional_attribute(metaclass, NAME("__prepare__"));
    if (!prepare) return py::dict();
    py::object ns = prepare(name, bases);
    if (!PyMapping_Check(ns.ptr())) {
        py::object meta_name = optional_attribute(metaclass, NAME("__name__"));
        // The %U format needs a real str object, hence the conversion and the fallback text.
        py::object shown = meta_name ? py::object(py::str(meta_name)) : py::object(py::str("<metaclass>"));
        PyErr_Format(PyExc_TypeError, "%U.__prepare__() must return a mapping, not %s", shown.ptr(),
                     Py_TYPE(ns.ptr())->tp_name);
        throw py::error_already_set();
    }
    return ns;
}

}  // namespace

// globals_ and function_type_ are unowned. At module level ns_ keeps the dict alive, but a class
// scope holds its own namespace there, so the module dict must outlive it.
Scope::Scope(PyObject* globals, py::handle function_type)
    : ns_(borrow(globals)), globals_(globals), function_type_(function_type), class_name_(none()) {}

Scope::Scope(py::object ns, const Scope& module, py::object class_name)
    : ns_(std::move(ns)), globals_(module.globals_), function_type_(module.function_type_),
      class_name_(std::move(class_name)) {}

py::object Scope::name(PyObject* name) const { return lookup_in_class(ns_, globals_, name); }

py::object Scope::attribute(PyObject* name, PyObject* attribute) const {
    return getattr(this->name(name), attribute);
}

void Scope::bind(PyObject* name, py::handle value) const { set_item(ns_, name, value); }

void Scope::annotate(PyObject* name, py::handle value) const {
    // class_statement puts an empty dict in the namespace before the body runs; without it this
    // lookup would fall through to the module's __annotations__.
    set_item(this->name(NAME("__annotations__")), name, value);
}

py::object Scope::function(const FunctionSpec& spec, FunctionParts parts) const {
    // A function made in the scope of OVRABase gets a qualified name such as "OVRABase.fit"; at
    // module level it is the bare name.
    py::object qualname = is_none(class_name_)
                              ? py::object(py::str(spec.name))
                              : steal(PyUnicode_FromFormat("%U.%s", class_name_.ptr(), spec.name));
    return make_function(function_type_, spec, qualname, globals_, std::move(parts));
}

void Scope::def(const FunctionSpec& spec, FunctionParts parts) const {
    py::object function = this->function(spec, std::move(parts));
    bind(getattr(function, NAME("__name__")).ptr(), function);
}

py::object union_of(py::handle a, py::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }

py::object class_statement(const Scope& module, const char* name, std::initializer_list<PyObject*> base_names,
                           void (*body)(const Scope&)) {
    py::str class_name(name);
    py::tuple bases(base_names.size());
    // Each slot takes over the reference that release gives up, so nothing is counted twice. If a
    // lookup throws, the slots left null are skipped when the tuple is destroyed.
    size_t index = 0;
    for (PyObject* base_name : base_names)
        PyTuple_SET_ITEM(bases.ptr(), index++, lookup_global(module.globals(), base_name).release().ptr());
    py::object resolved = resolve_bases(bases);
    py::object metaclass = choose_metaclass(resolved);
    py::object ns = prepare_namespace(metaclass, class_name, resolved);

    // These entries go in before the body, as in the interpreter, so that the body can read or
    // replace them.
    set_item(ns, NAME("__module__"), lookup_global(module.globals(), NAME("__name__")));
    set_item(ns, NAME("__qualname__"), class_name);
    set_item(ns, NAME("__annotations__"), py::dict());
    body(Scope(ns, module, class_name));
    if (!resolved.is(bases)) set_item(ns, NAME("__orig_bases__"), bases);

    py::object cls = metaclass(class_name, resolved, ns);
    set_item(borrow(module.globals()), class_name, cls);
    return cls;
}

}  // namespace ovra
