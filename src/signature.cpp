// `__signature__`: the inspect.Signature that inspect would make of a Python function with the same
// parameters, defaults and annotations. It is cached, since scikit-learn asks for it at every
// get_params(), and rebuilt whenever one of the objects it was built from is no longer the one
// that __defaults__, __kwdefaults__ or __annotations__ holds, also after an in-place change.
#include "function_object.hpp"

#include <algorithm>

namespace ovra {

namespace {

/// What a signature is built from, as new references: the default and the annotation of each
/// parameter, then the return annotation; empty where there is none.
struct Inputs {
    Object values[2 * max_params + 1];
    int count;
};

/// mapping.get(key) for an optional dict, as a new reference or empty.
Object entry(const Object& mapping, PyObject* key) {
    if (!mapping) return {};
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
    if (!value && PyErr_Occurred()) throw PythonError();
    return hold(value);
}

/// The inputs as the function's attributes give them now. The three are held first, so that a
/// key's __eq__ that replaces one of them leaves these intact.
Inputs current_inputs(FunctionObject* f) {
    Object defaults = hold(f->defaults), kwdefaults = hold(f->kwdefaults);
    Object annotations = hold(f->annotations);
    const FunctionDef& def = *f->def;
    int argcount = def.positional_count;
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    // As inspect splits them: the parameters before `split` have no default. A tuple longer than
    // the parameters gives its last entries, as slicing with a negative index would.
    Py_ssize_t split = argcount - defcount;
    if (split < 0) split = std::max<Py_ssize_t>(argcount + split, 0);
    Inputs inputs{{}, 2 * def.param_count + 1};
    for (int i = 0; i < def.param_count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->varnames, i);
        if (i >= argcount) inputs.values[2 * i] = entry(kwdefaults, name);
        else if (i >= split) inputs.values[2 * i] = hold(PyTuple_GET_ITEM(defaults.ptr(), i - split));
        inputs.values[2 * i + 1] = entry(annotations, name);
    }
    inputs.values[2 * def.param_count] = entry(annotations, NAME("return"));
    return inputs;
}

/// Whether `cached` (the inputs of the cached signature, then inspect's `empty`) holds the same
/// objects as `inputs`.
bool same_inputs(PyObject* cached, const Inputs& inputs) {
    if (!cached || PyTuple_GET_SIZE(cached) != inputs.count + 1) return false;
    PyObject* empty = PyTuple_GET_ITEM(cached, inputs.count);
    for (int i = 0; i < inputs.count; ++i) {
        PyObject* value = inputs.values[i] ? inputs.values[i].ptr() : empty;
        if (PyTuple_GET_ITEM(cached, i) != value) return false;
    }
    return true;
}

struct Built {
    Object signature;
    Object inputs;  // the tuple that same_inputs() compares against
};

Built build_signature(FunctionObject* f, const Inputs& inputs) {
    Object inspect = steal(PyImport_ImportModule("inspect"));
    Object parameter = getattr(inspect, NAME("Parameter"));
    Object empty = getattr(parameter, NAME("empty"));
    Object positional = getattr(parameter, NAME("POSITIONAL_OR_KEYWORD"));
    Object keyword_only = getattr(parameter, NAME("KEYWORD_ONLY"));
    Object used = steal(PyTuple_New(inputs.count + 1));
    for (int i = 0; i < inputs.count; ++i)
        PyTuple_SET_ITEM(used.ptr(), i, Py_NewRef(inputs.values[i] ? inputs.values[i].ptr() : empty.ptr()));
    PyTuple_SET_ITEM(used.ptr(), inputs.count, Py_NewRef(empty.ptr()));

    const FunctionDef& def = *f->def;
    int argcount = def.positional_count;
    Object parameters = new_list();
    for (int i = 0; i < def.param_count; ++i) {
        Handle name = PyTuple_GET_ITEM(f->varnames, i);
        Handle kind = i < argcount ? positional : keyword_only;
        Handle deflt = PyTuple_GET_ITEM(used.ptr(), 2 * i);
        Handle annotation = PyTuple_GET_ITEM(used.ptr(), 2 * i + 1);
        append(parameters, call(parameter, name, kind, "default"_kw = deflt, "annotation"_kw = annotation));
    }
    Handle return_annotation = PyTuple_GET_ITEM(used.ptr(), 2 * def.param_count);
    Object signature_type = getattr(inspect, NAME("Signature"));
    // As inspect does for a Python function, the parameters are taken as they are.
    Object signature = call(signature_type, parameters, "return_annotation"_kw = return_annotation,
                                "__validate_parameters__"_kw = Py_False);
    return {signature, used};
}

}  // namespace

PyObject* function_signature(FunctionObject* f) {
    return guard([&] {
        // Held while inspect runs: its code may drop the caller's reference.
        Object function = hold(reinterpret_cast<PyObject*>(f));
        Inputs inputs = current_inputs(f);
        Object cached = hold(f->signature);
        if (cached && same_inputs(f->signature_inputs, inputs)) return cached;
        Built built = build_signature(f, inputs);
        // Both fields change together, before the old values are released.
        PyObject* old_signature = f->signature;
        PyObject* old_inputs = f->signature_inputs;
        f->signature = Py_NewRef(built.signature.ptr());
        f->signature_inputs = built.inputs.release();
        Py_XDECREF(old_signature);
        Py_XDECREF(old_inputs);
        return built.signature;
    });
}

}  // namespace ovra
