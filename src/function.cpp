// The function type. Its slots are called by the interpreter and speak its protocol: NULL or -1 with
// the error set, references counted by hand, no C++ exception. Only a body throws, behind the guard
// that call_body puts around it.
#include "binder.hpp"
#include "function_object.hpp"

#include <structmember.h>

namespace ovra {

namespace {

// ---- the type's slots ----

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->varnames);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->signature_inputs);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->signature_inputs);
    // The names stay present, as every message and repr needs them; the empty string cannot be
    // part of a cycle, which a str subclass assigned by a caller could be.
    Py_SETREF(f->name, PyUnicode_New(0, 0));
    Py_SETREF(f->qualname, PyUnicode_New(0, 0));
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_DECREF(f->varnames);
    Py_DECREF(f->name);
    Py_DECREF(f->qualname);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

/// Runs the body with the bound arguments; gives an error that has no traceback yet an entry naming
/// the function.
PyObject* call_body(const Call& c) {
    PyObject* result = guard([&] { return c.def->body(c); });
    if (!result) add_traceback_entry(c);
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    if (!f->globals) {
        PyErr_Format(PyExc_RuntimeError, "%s() has been cleared by the garbage collector and cannot be called",
                     f->def->name);
        return nullptr;
    }
    // A body can call the module's functions again, also itself: the interpreter's recursion
    // limit stops that before the C stack runs out.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // Held for the call, as a frame holds its function: whoever called it (a partial, a property)
    // may drop its own reference while the body runs.
    Py_INCREF(self);
    PyObject* bound[max_params];
    Call c{bound, self, f->def, {Py_NewRef(f->globals), Py_NewRef(f->builtins)}};
    bool ok = bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound) == 0;
    PyObject* result = ok ? call_body(c) : nullptr;
    for (int i = 0; i < f->def->param_count; ++i) Py_XDECREF(bound[i]);
    Py_DECREF(c.names.builtins);
    Py_DECREF(c.names.globals);
    Py_DECREF(self);
    Py_LeaveRecursiveCall();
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

/// "__signature__", or NULL with the error set.
PyObject* signature_key() {
    static PyObject* key = nullptr;
    if (!key) key = PyUnicode_InternFromString("__signature__");
    return key;
}

/// An assigned `__signature__` lives in the function's `__dict__`, as on a Python function, and
/// takes the place of the one built from the parameters.
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    PyObject* key = signature_key();
    if (!key) return nullptr;
    if (Object dict = hold(f->dict)) {
        if (PyObject* assigned = PyDict_GetItemWithError(dict.ptr(), key)) return Py_NewRef(assigned);
        if (PyErr_Occurred()) return nullptr;
    }
    return function_signature(f);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* key = signature_key();
    PyObject* dict = key ? PyObject_GenericGetDict(self, nullptr) : nullptr;
    if (!dict) return -1;
    int status = value ? PyDict_SetItem(dict, key, value) : PyDict_DelItem(dict, key);
    Py_DECREF(dict);
    if (status < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'",
                     _PyType_Name(Py_TYPE(self)));
    }
    return status;
}

/// Pickled and copied by reference, as the interpreter's own functions are: the name under which
/// the module holds the function.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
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

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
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
Object parameter_names(const FunctionDef& def) {
    Object names = steal(PyTuple_New(def.param_count));
    for (int i = 0; i < def.param_count; ++i)
        PyTuple_SET_ITEM(names.ptr(), i, check(PyUnicode_InternFromString(def.params[i].name)));
    return names;
}

/// The tuple, dict or NULL a slot holds for an optional part.
PyObject* optional(Object& value) { return is_none(value) ? nullptr : value.release(); }

}  // namespace

void Call::wrong_table() const {
    PyErr_Format(PyExc_SystemError, "%s() read its arguments with another function's parameter table", def->name);
    throw PythonError();
}

void add_traceback_entry(const Call& c) {
    Object qualname = hold(as_function(c.function)->qualname);
    add_traceback_entry(qualname, c.names.globals);
}

Object make_function_type(PyObject* module) {
    return steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

Object make_function(Handle function_type, const FunctionDef& def, Handle qualname,
                         const ModuleNames& names, FunctionParts parts) {
    Object varnames = parameter_names(def);
    Object name = steal(PyUnicode_InternFromString(def.name));
    PyObject* module_name = PyDict_GetItemWithError(names.globals, NAME("__name__"));
    if (!module_name && PyErr_Occurred()) throw PythonError();
    Object module = hold(module_name ? module_name : Py_None);  // held across the allocation
    auto* f = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type.ptr()));
    if (!f) throw PythonError();
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->varnames = varnames.release();
    f->name = name.release();
    f->qualname = Py_NewRef(qualname.ptr());
    f->module = module.release();
    f->doc = Py_NewRef(Py_None);
    f->globals = Py_NewRef(names.globals);
    f->builtins = Py_NewRef(names.builtins);
    f->defaults = optional(parts.defaults);
    f->kwdefaults = optional(parts.kwdefaults);
    f->annotations = optional(parts.annotations);
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->signature = nullptr;
    f->signature_inputs = nullptr;
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace ovra
