/*
 * Implements a Python callable type whose instances run a C++ body behind the look of an ordinary
 * Python function. make_function builds an instance from a static spec plus evaluated defaults and
 * annotations. Calls enter through function_vectorcall, which binds arguments into an array in
 * parameter order when needed and hands it to the body as a Call. Binding reads the same defaults
 * that the attribute setters replace and build_signature reports, so a change made from Python
 * shows in the next call and the next signature. Positional parameters must precede keyword-only
 * ones in the table.
 */
#include "function.hpp"

#include <structmember.h>

#include <algorithm>

namespace ovra {

namespace {

// PyObject_HEAD has to come first for the casts to and from PyObject* to hold. The object pointers
// from varnames to dict are owned references, while spec is borrowed and must outlive the
// function.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* varnames;  // the parameter names, matched against keyword names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL until first read
    PyObject* dict;
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Counting stops at the first keyword-only entry, so a positional one placed after it would be
// missed. An all-keyword-only table gives 0.
int positional_count(const FunctionSpec& spec) {
    int count = 0;
    while (count < spec.param_count && !spec.params[count].keyword_only) ++count;
    return count;
}

// ---- argument binding, worded as the interpreter words it ----

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
PyObject* join_names(PyObject* names) {
    // The list must not be empty: both tests below would fail and the reads would start at index
    // -2. missing_arguments is called only once an unbound parameter has been found.
    Py_ssize_t len = PyList_GET_SIZE(names);
    if (len == 1) return Py_NewRef(PyList_GET_ITEM(names, 0));
    if (len == 2)
        return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
    // Four names give the tail ", 'c', and 'd'" and the head "'a', 'b'".
    PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                          PyList_GET_ITEM(names, len - 1));
    if (!tail) return nullptr;
    PyObject* head_names = PyList_GetSlice(names, 0, len - 2);
    PyObject* comma = PyUnicode_FromString(", ");
    PyObject* head = head_names && comma ? PyUnicode_Join(comma, head_names) : nullptr;
    PyObject* joined = head ? PyUnicode_Concat(head, tail) : nullptr;
    Py_XDECREF(head);
    Py_XDECREF(comma);
    Py_XDECREF(head_names);
    Py_DECREF(tail);
    return joined;
}

// Raises one TypeError naming every unbound parameter in [start, end). It returns -1 on every
// path, with an error set, so callers return its result directly.
int missing_arguments(FunctionObject* f, PyObject** bound, int start, int end, const char* kind) {
    PyObject* names = PyList_New(0);
    if (!names) return -1;
    for (int i = start; i < end; ++i) {
        if (bound[i]) continue;
        PyObject* repr = PyObject_Repr(PyTuple_GET_ITEM(f->varnames, i));
        if (!repr || PyList_Append(names, repr) < 0) {
            Py_XDECREF(repr);
            Py_DECREF(names);
            return -1;
        }
        Py_DECREF(repr);
    }
    Py_ssize_t count = PyList_GET_SIZE(names);
    if (PyObject* joined = join_names(names)) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, count,
                     kind, count == 1 ? "" : "s", joined);
        Py_DECREF(joined);
    }
    Py_DECREF(names);
    return -1;
}

// Must run after bind_keywords, because it counts the keyword-only arguments already bound. A
// method's self is part of given, since it arrives as an ordinary first argument.
int too_many_positional(FunctionObject* f, PyObject** bound, Py_ssize_t given, int argcount) {
    Py_ssize_t kwonly_given = 0;
    for (int i = argcount; i < f->spec->param_count; ++i)
        if (bound[i]) ++kwonly_given;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Parameters (a, b=1) give "from 1 to 2", while (a, b) gives "2".
    PyObject* sig = defcount ? PyUnicode_FromFormat("from %zd to %d", argcount - defcount, argcount)
                             : PyUnicode_FromFormat("%d", argcount);
    if (!sig) return -1;
    bool plural = defcount || argcount != 1;
    // With one positional parameter, two positional values and one keyword-only value, the message
    // reads "takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument)
    // were given".
    PyObject* kwonly_sig =
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString("");
    if (kwonly_sig) {
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname,
                     sig, plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
        Py_DECREF(kwonly_sig);
    }
    Py_DECREF(sig);
    return -1;
}

/// The parameter index of a keyword, or -1 (error set) / -2 (no such parameter).
int find_keyword(FunctionObject* f, PyObject* keyword) {
    int total = f->spec->param_count;
    for (int i = 0; i < total; ++i)
        if (PyTuple_GET_ITEM(f->varnames, i) == keyword) return i;
    // Equality catches a name that is not the interned object, such as a key built at run time and
    // passed through **kwargs. The comparison can raise, hence the -1.
    for (int i = 0; i < total; ++i) {
        int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->varnames, i), Py_EQ);
        if (equal < 0) return -1;
        if (equal) return i;
    }
    return -2;
}

// values[j] belongs to kwnames[j]. On failure the references taken so far stay in bound, and
// function_vectorcall releases them.
int bind_keywords(FunctionObject* f, PyObject* const* values, PyObject* kwnames, PyObject** bound) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return -1;
        }
        int index = find_keyword(f, keyword);
        if (index == -1) return -1;
        if (index == -2) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
            return -1;
        }
        // In f(1, a=2) slot 0 already holds the 1 when the keyword a arrives.
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
            return -1;
        }
        bound[index] = Py_NewRef(values[j]);
    }
    return 0;
}

int fill_positional_defaults(FunctionObject* f, PyObject** bound, Py_ssize_t nargs, int argcount) {
    PyObject* defaults = f->defaults;
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Defaults belong to the last positional parameters. With three parameters, two defaults and
    // one argument, required is 1, and slots 1 and 2 take defaults 0 and 1.
    Py_ssize_t required = argcount - defcount;
    for (Py_ssize_t i = nargs; i < required; ++i)
        if (!bound[i]) return missing_arguments(f, bound, 0, static_cast<int>(required), "positional");
    // The start skips defaults whose slot was filled by position. It also copes with a
    // __defaults__ longer than the parameter list: two parameters, three defaults and no arguments
    // give required -1 and a start of 1, so slot 0 takes defaults[1].
    for (Py_ssize_t i = std::max<Py_ssize_t>(nargs - required, 0); i < defcount; ++i)
        if (!bound[required + i]) bound[required + i] = Py_NewRef(PyTuple_GET_ITEM(defaults, i));
    return 0;
}

int fill_keyword_defaults(FunctionObject* f, PyObject** bound, int argcount) {
    int total = f->spec->param_count;
    bool missing = false;
    // The scan goes on after a gap: stopping there would leave later parameters unbound, and
    // missing_arguments would list them as missing although they have defaults.
    for (int i = argcount; i < total; ++i) {
        if (bound[i]) continue;
        if (f->kwdefaults) {
            PyObject* value = PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->varnames, i));
            if (value) {
                bound[i] = Py_NewRef(value);
                continue;
            }
            if (PyErr_Occurred()) return -1;
        }
        missing = true;
    }
    return missing ? missing_arguments(f, bound, argcount, total, "keyword-only") : 0;
}

/// Binds the call's arguments to the parameters in the order the interpreter does; the
/// bound values are new references.
int bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** bound) {
    int argcount = positional_count(*f->spec);
    // Surplus positional values are held back here, since copying them would spill into the
    // keyword-only slots or past the array.
    Py_ssize_t copied = std::min<Py_ssize_t>(nargs, argcount);
    for (Py_ssize_t i = 0; i < copied; ++i) bound[i] = Py_NewRef(args[i]);
    // Keywords are bound before the positional count is checked, so an unknown or duplicate
    // keyword is reported ahead of surplus positional arguments, and too_many_positional can count
    // the keyword-only ones.
    if (kwnames && bind_keywords(f, args + nargs, kwnames, bound) < 0) return -1;
    if (nargs > argcount) return too_many_positional(f, bound, nargs, argcount);
    if (nargs < argcount && fill_positional_defaults(f, bound, nargs, argcount) < 0) return -1;
    return fill_keyword_defaults(f, bound, argcount);
}

// ---- the type's slots ----

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // An instance of a heap type owns a reference to that type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->varnames);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Py_CLEAR nulls each field before releasing it, so a second run does nothing. That matters
// because function_dealloc calls this again after the collector may have done so.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection triggered by the releases below cannot visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    const FunctionSpec& spec = *f->spec;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Every parameter given by position: the caller's references outlive the call.
    if (!kwnames && nargs == spec.param_count && positional_count(spec) == nargs)
        return guard([&] { return spec.body(Call{args, self}); });
    // All slots start null, which is how binding recognises a parameter that is not yet filled.
    // The size suffices because FunctionSpec rejects longer tables at compile time.
    PyObject* bound[max_params] = {};
    PyObject* result = nullptr;
    if (bind_arguments(f, args, nargs, kwnames, bound) == 0)
        result = guard([&] { return spec.body(Call{bound, self}); });
    // Runs after success and failure alike; a failed binding leaves some slots null. Owning the
    // values keeps a default alive even if the body replaces __defaults__ while it runs.
    for (int i = 0; i < spec.param_count; ++i) Py_XDECREF(bound[i]);
    return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class arrives with a null obj and yields the plain function. Access
    // through an instance yields a bound method that passes the instance as the first argument.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// ---- attributes, with the rules of a Python function's ----

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) {
    // value is null when Python code deletes the attribute. That is refused, because the getter
    // expects a name to be present.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_function(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    // None and deletion both end as a null slot, which means no defaults: parameters that relied
    // on them become required from the next call on.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = as_function(self)->kwdefaults;
    return Py_NewRef(kwdefaults ? kwdefaults : Py_None);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // The new dict is stored before it is returned, so entries that a caller adds to it are kept
    // and show up in the signature.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

/// A value of an optional mapping entry, or `fallback`.
py::object entry_or(PyObject* mapping, PyObject* key, py::handle fallback) {
    if (mapping)
        if (PyObject* value = PyDict_GetItemWithError(mapping, key)) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return borrow(fallback.ptr());
}

/// inspect.Signature of the parameter table with the current defaults and annotations.
py::object build_signature(FunctionObject* f) {
    py::object inspect = steal(PyImport_ImportModule("inspect"));
    py::object parameter = getattr(inspect, NAME("Parameter"));
    py::object empty = getattr(parameter, NAME("empty"));
    py::object positional = getattr(parameter, NAME("POSITIONAL_OR_KEYWORD"));
    py::object keyword_only = getattr(parameter, NAME("KEYWORD_ONLY"));
    const FunctionSpec& spec = *f->spec;
    int argcount = positional_count(spec);
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Aligned to the right as in fill_positional_defaults: with four positional parameters and one
    // default, required is 3 and only index 3 reads from the tuple, at position 0.
    Py_ssize_t required = argcount - defcount;
    py::list parameters;
    for (int i = 0; i < spec.param_count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->varnames, i);
        py::object kind = i < argcount ? positional : keyword_only;
        py::object deflt = empty;
        if (i >= argcount) deflt = entry_or(f->kwdefaults, name, empty);
        else if (i >= required) deflt = borrow(PyTuple_GET_ITEM(f->defaults, i - required));
        py::object annotation = entry_or(f->annotations, name, empty);
        parameters.append(parameter(borrow(name), kind, "default"_a = deflt, "annotation"_a = annotation));
    }
    py::object return_annotation = entry_or(f->annotations, NAME("return"), empty);
    return getattr(inspect, NAME("Signature"))(parameters, "return_annotation"_a = return_annotation);
}

PyObject* get_signature(PyObject* self, void*) {
    return guard([&] { return build_signature(as_function(self)); });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT entries read a null field as None. The three offset entries serve type creation, which
// looks for these reserved names to learn where an instance keeps its call pointer, its dict and
// its weak reference list.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call a method with the instance as first
// argument without building a bound method, which matches what function_descr_get would produce.
// Python code cannot instantiate the type, because it is make_function that fills the fields.
PyType_Spec function_spec = {
    "ovrasklearn.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

/// The parameter names as interned strings, so that keyword matching is mostly by identity.
py::object parameter_names(const FunctionSpec& spec) {
    py::tuple names(spec.param_count);
    for (int i = 0; i < spec.param_count; ++i)
        PyTuple_SET_ITEM(names.ptr(), i, check(PyUnicode_InternFromString(spec.params[i].name)));
    return std::move(names);
}

/// The tuple, dict or NULL a slot holds for an optional part.
PyObject* optional(py::object& value) { return is_none(value) ? nullptr : value.release().ptr(); }

}  // namespace

PyObject* Call::globals() const { return as_function(function)->globals; }

py::object make_function_type(PyObject* module) {
    return steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

py::object make_function(py::handle function_type, const FunctionSpec& spec, py::handle qualname,
                         PyObject* globals, FunctionParts parts) {
    // The steps that can raise come before the allocation or are the allocation itself, so no
    // half-filled object ever has to be unwound.
    py::object varnames = parameter_names(spec);
    py::object name = steal(PyUnicode_InternFromString(spec.name));
    PyObject* module = PyDict_GetItemWithError(globals, NAME("__name__"));
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    // The allocation leaves the fields uninitialised. Each one must be assigned before
    // PyObject_GC_Track, or the collector could follow a garbage pointer.
    auto* f = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type.ptr()));
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->varnames = varnames.release().ptr();
    f->name = name.release().ptr();
    f->qualname = Py_NewRef(qualname.ptr());
    f->module = Py_NewRef(module ? module : Py_None);
    f->doc = Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals);
    f->defaults = optional(parts.defaults);
    f->kwdefaults = optional(parts.kwdefaults);
    f->annotations = optional(parts.annotations);
    f->dict = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace ovra
