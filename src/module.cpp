// The module entry and its initialisation: the imports, then every definition, in the order the
// module binds its names. A failed initialisation takes the module out of sys.modules.
#include "definitions.hpp"

#include <initializer_list>

namespace ovra {

namespace {

/// __import__(name, globals, None, fromlist, 0)
py::object import_module(PyObject* globals, const char* name, std::initializer_list<const char*> fromlist) {
    // None and a tuple are not interchangeable: for a dotted name such as "torch.utils.data", None
    // yields the top package torch, while a non-empty fromlist yields the data submodule.
    py::object from = none();
    if (fromlist.size()) {
        py::tuple names(fromlist.size());
        size_t index = 0;
        for (const char* entry : fromlist) PyTuple_SET_ITEM(names.ptr(), index++, py::str(entry).release().ptr());
        from = std::move(names);
    }
    py::object import = builtin(NAME("__import__"));
    return call(import, py::str(name), borrow(globals), none(), from, integer(0));
}

[[noreturn]] void raise_cannot_import(py::handle module, py::handle name, py::handle module_name) {
    PyObject* path = PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    if (!path || !PyUnicode_Check(path)) {
        Py_CLEAR(path);
        // PyModule_GetFilenameObject raises when the module has no file name. That error is
        // dropped so that the ImportError below is the one reported.
        PyErr_Clear();
    }
    py::object shown = module_name ? py::object(borrow(module_name.ptr())) : py::object(py::str("<unknown module name>"));
    py::object message =
        path ? steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), shown.ptr(), path))
             : steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
    PyErr_SetImportError(message.ptr(), module_name ? module_name.ptr() : nullptr, path);
    Py_XDECREF(path);
    throw py::error_already_set();
}

/// The value `from module import name` binds: the attribute, else the submodule of that name.
py::object import_from(py::handle module, const char* name) {
    py::str key(name);
    if (py::object value = optional_attribute(module, key.ptr())) return value;
    py::object module_name = optional_attribute(module, NAME("__name__"));
    // A __name__ that is not a string counts as absent: the sys.modules lookup is skipped and the
    // message shows "<unknown module name>".
    if (module_name && !PyUnicode_Check(module_name.ptr())) module_name = py::object();
    if (module_name) {
        py::object full_name = steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), key.ptr()));
        // During a circular import a submodule can be in sys.modules before its parent has the
        // attribute. A null without an error just means that it is not there either.
        if (PyObject* submodule = PyImport_GetModule(full_name.ptr())) return steal(submodule);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    raise_cannot_import(module, key, module_name);
}

/// from module import names..., each bound the moment it is obtained.
void bind_from(PyObject* globals, const char* module_name, std::initializer_list<const char*> names) {
    // The names double as the fromlist, which lets a package import a submodule of that name
    // before the attributes are read.
    py::object module = import_module(globals, module_name, names);
    for (const char* name : names) set_item(borrow(globals), py::str(name), import_from(module, name));
}

/// import module as binding
void bind_module(PyObject* globals, const char* module_name, const char* binding) {
    // Without a fromlist a dotted name would bind its top package, so this form suits undotted
    // modules such as numpy.
    set_item(borrow(globals), py::str(binding), import_module(globals, module_name, {}));
}

void initialise(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    set_item(borrow(globals), NAME("__doc__"), none());

    // The imports have to precede the definitions, since define_layer_factory resolves names such
    // as torch and WeightedLayer while it runs.
    bind_from(globals, "collections.abc", {"Callable"});
    bind_from(globals, "typing", {"Self", "TypedDict", "Unpack"});
    bind_module(globals, "numpy", "np");
    bind_module(globals, "torch", "torch");
    bind_from(globals, "tarvix.layers.dropout", {"DropoutLayer"});
    bind_from(globals, "tarvix.layers.general", {"PytorchGeneralXMV"});
    bind_from(globals, "tarvix.layers.weighted", {"WeightedLayer"});
    bind_from(globals, "sklearn.base", {"BaseEstimator", "ClassifierMixin", "RegressorMixin"});
    bind_from(globals, "sklearn.preprocessing", {"StandardScaler"});
    bind_from(globals, "torch.utils.data", {"DataLoader", "TensorDataset"});
    bind_from(globals, "tqdm", {"tqdm"});

    // Scope is built with this type, so it has to exist before the first definition.
    py::object function_type = make_function_type(module);
    Scope scope(globals, function_type);
    define_layer_factory(scope);
    define_declarations(scope);
    define_base(scope);
    define_regressor(scope);
    define_classifier(scope);
}

/// Takes the module out of sys.modules after a failed initialisation; the error that ended the
/// initialisation stays set, unchanged.
void abandon(PyObject* module) {
#if PY_VERSION_HEX >= 0x030C0000
    // The pending error is set aside because the calls below should not run with one set and could
    // replace it.
    PyObject* raised = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyObject* name = PyDict_GetItemString(PyModule_GetDict(module), "__name__");
    // If sys.modules has no entry under this name, the deletion fails. That error is cleared so
    // that the first one can be put back.
    if (name && PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised);
#else
    PyErr_Restore(type, value, traceback);
#endif
}

// Reports failure as -1 with a Python error set, since a C++ exception must not cross into the
// interpreter.
int module_exec(PyObject* module) {
    try {
        initialise(module);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
    }
    abandon(module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "ovrasklearn", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace ovra

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs module_exec through the slot.
extern "C" PyMODINIT_FUNC PyInit_ovrasklearn() { return PyModuleDef_Init(&ovra::module_def); }
