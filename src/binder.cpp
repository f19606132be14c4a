// Argument binding. It is on the path of every call and hands its result straight back to the
// function type's slot, so it speaks the C API's protocol as the slots do: -1 with the error set,
// references counted by hand. A C++ throw would cost a wrongly bound call about ten times as much
// (some 3.5 µs against 0.3 µs for a NULL return).
#include "binder.hpp"

#include <algorithm>
#include <utility>

namespace ovra {

namespace {

/// One binding: the function, its defaults as the call found them (held, so that Python code
/// run meanwhile, such as a keyword's __eq__, may replace the function's own), and the slots.
struct Binding {
    FunctionObject* f;
    Object defaults;    // tuple, or empty
    Object kwdefaults;  // dict, or empty
    PyObject** bound;
    int argcount;

    Py_ssize_t defcount() const { return defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0; }
    PyObject* varname(int index) const { return PyTuple_GET_ITEM(f->varnames, index); }
};

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
PyObject* join_names(PyObject* names) {
    Py_ssize_t len = PyList_GET_SIZE(names);
    if (len == 1) return Py_NewRef(PyList_GET_ITEM(names, 0));
    if (len == 2)
        return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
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

int missing_arguments(const Binding& b, int start, int end, const char* kind) {
    PyObject* names = PyList_New(0);
    if (!names) return -1;
    for (int i = start; i < end; ++i) {
        if (b.bound[i]) continue;
        PyObject* repr = PyObject_Repr(b.varname(i));
        if (!repr || PyList_Append(names, repr) < 0) {
            Py_XDECREF(repr);
            Py_DECREF(names);
            return -1;
        }
        Py_DECREF(repr);
    }
    Py_ssize_t count = PyList_GET_SIZE(names);
    if (PyObject* joined = join_names(names)) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", b.f->qualname, count,
                     kind, count == 1 ? "" : "s", joined);
        Py_DECREF(joined);
    }
    Py_DECREF(names);
    return -1;
}

int too_many_positional(const Binding& b, Py_ssize_t given) {
    Py_ssize_t kwonly_given = 0;
    for (int i = b.argcount; i < b.f->def->param_count; ++i)
        if (b.bound[i]) ++kwonly_given;
    Py_ssize_t defcount = b.defcount();
    PyObject* sig = defcount ? PyUnicode_FromFormat("from %zd to %d", b.argcount - defcount, b.argcount)
                             : PyUnicode_FromFormat("%d", b.argcount);
    if (!sig) return -1;
    bool plural = defcount || b.argcount != 1;
    PyObject* kwonly_sig =
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString("");
    if (kwonly_sig) {
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", b.f->qualname,
                     sig, plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
        Py_DECREF(kwonly_sig);
    }
    Py_DECREF(sig);
    return -1;
}

/// The parameter index of a keyword, or -1 (error set) / -2 (no such parameter).
int find_keyword(const Binding& b, PyObject* keyword) {
    int total = b.f->def->param_count;
    for (int i = 0; i < total; ++i)
        if (b.varname(i) == keyword) return i;
    for (int i = 0; i < total; ++i) {
        int equal = PyObject_RichCompareBool(keyword, b.varname(i), Py_EQ);
        if (equal < 0) return -1;
        if (equal) return i;
    }
    return -2;
}

/// Binds each keyword argument to its parameter, taking over the references in `values`: a bound
/// one moves to its slot, the others are left for the caller to release.
int match_keywords(const Binding& b, PyObject** values, PyObject* kwnames) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", b.f->qualname);
            return -1;
        }
        int index = find_keyword(b, keyword);
        if (index == -1) return -1;
        if (index == -2) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", b.f->qualname, keyword);
            return -1;
        }
        if (b.bound[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", b.f->qualname, keyword);
            return -1;
        }
        b.bound[index] = std::exchange(values[j], nullptr);
    }
    return 0;
}

/// Binds the keyword arguments. Comparing a keyword may run Python code (a str subclass's __eq__)
/// that frees the caller's argument array, so the names and values are held before the first
/// comparison. Only as many values as there are parameters: each bound keyword fills an empty slot,
/// so once all are full the next keyword fails (unexpected, or a second value) before its value is
/// read.
int bind_keywords(const Binding& b, PyObject* const* values, PyObject* kwnames) {
    PyObject* held[max_params];
    Py_ssize_t held_count = std::min<Py_ssize_t>(PyTuple_GET_SIZE(kwnames), b.f->def->param_count);
    for (Py_ssize_t j = 0; j < held_count; ++j) held[j] = Py_NewRef(values[j]);
    Py_INCREF(kwnames);
    int status = match_keywords(b, held, kwnames);
    Py_DECREF(kwnames);
    for (Py_ssize_t j = 0; j < held_count; ++j) Py_XDECREF(held[j]);
    return status;
}

int fill_positional_defaults(const Binding& b, Py_ssize_t nargs) {
    Py_ssize_t defcount = b.defcount();
    Py_ssize_t required = b.argcount - defcount;
    for (Py_ssize_t i = nargs; i < required; ++i)
        if (!b.bound[i]) return missing_arguments(b, 0, static_cast<int>(required), "positional");
    for (Py_ssize_t i = std::max<Py_ssize_t>(nargs - required, 0); i < defcount; ++i)
        if (!b.bound[required + i]) b.bound[required + i] = Py_NewRef(PyTuple_GET_ITEM(b.defaults.ptr(), i));
    return 0;
}

/// Fills the unbound keyword-only slots by walking the defaults' entries, as long as each key is the
/// parameter's own name object, in parameter order, as the module makes them: that needs no
/// look-ups. Returns the first parameter it could not tell.
int fill_keyword_defaults_in_order(const Binding& b) {
    int i = b.argcount;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (i < b.f->def->param_count && PyDict_Next(b.kwdefaults.ptr(), &position, &key, &value) &&
           key == b.varname(i)) {
        if (!b.bound[i]) b.bound[i] = Py_NewRef(value);
        ++i;
    }
    return i;
}

int fill_keyword_defaults(const Binding& b) {
    int total = b.f->def->param_count;
    bool missing = false;
    for (int i = b.kwdefaults ? fill_keyword_defaults_in_order(b) : b.argcount; i < total; ++i) {
        if (b.bound[i]) continue;
        if (b.kwdefaults) {
            // The value is taken before any other lookup can run a key's __eq__.
            PyObject* value = PyDict_GetItemWithError(b.kwdefaults.ptr(), b.varname(i));
            if (value) {
                b.bound[i] = Py_NewRef(value);
                continue;
            }
            if (PyErr_Occurred()) return -1;
        }
        missing = true;
    }
    return missing ? missing_arguments(b, b.argcount, total, "keyword-only") : 0;
}

}  // namespace

int bind_any(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    std::fill(bound, bound + f->def->param_count, nullptr);
    Binding b{f, hold(f->defaults), hold(f->kwdefaults), bound, f->def->positional_count};
    Py_ssize_t copied = std::min<Py_ssize_t>(nargs, b.argcount);
    for (Py_ssize_t i = 0; i < copied; ++i) bound[i] = Py_NewRef(args[i]);
    if (kwnames && bind_keywords(b, args + nargs, kwnames) < 0) return -1;
    if (nargs > b.argcount) return too_many_positional(b, nargs);
    if (nargs < b.argcount && fill_positional_defaults(b, nargs) < 0) return -1;
    return fill_keyword_defaults(b);
}

}  // namespace ovra
