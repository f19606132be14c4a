// The module entry and its initialisation: the imports, then every definition, in the order the
// module binds its names. A failed initialisation takes the module out of sys.modules.
#include "definitions.hpp"

#include <initializer_list>

namespace ovra {

namespace {

/// A tuple of new strings.
Object names_tuple(std::initializer_list<const char*> names) {
    Object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t index = 0;
    for (const char* name : names) PyTuple_SET_ITEM(tuple.ptr(), index++, text(name).release());
    return tuple;
}

/// __import__(name, globals, None, fromlist, 0)
Object import_module(const ModuleNames& names, const char* name, std::initializer_list<const char*> fromlist) {
    Object from = fromlist.size() ? names_tuple(fromlist) : none();
    Object import = builtin(names, NAME("__import__"));
    return call(import, text(name), hold(names.globals), none(), from, integer(0));
}

/// ImportError "cannot import name ...", with `name`, `path` and (as the interpreter's own
/// from-import gives them since 3.12) `name_from` set.
[[noreturn]] void raise_cannot_import(Handle module, Handle name, Handle module_name) {
    Object path;
    if (PyModule_Check(module.ptr())) path = Object::adopt(PyModule_GetFilenameObject(module.ptr()));
    if (!path || !PyUnicode_Check(path.ptr())) {
        path = Object();
        PyErr_Clear();
    }
    Object shown = module_name ? hold(module_name) : text("<unknown module name>");
    Object message =
        path ? steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), shown.ptr(), path.ptr()))
             : steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    Object error = fetch_exception();
    if (PyObject_SetAttrString(error.ptr(), "name_from", name.ptr()) < 0) throw PythonError();
    restore_exception(std::move(error));
#endif
    throw PythonError();
}

/// The value `from module import name` binds: the attribute, else the submodule of that name.
Object import_from(Handle module, const char* name) {
    Object key = text(name);
    if (Object value = optional_attribute(module, key.ptr())) return value;
    Object module_name = optional_attribute(module, NAME("__name__"));
    if (module_name && !PyUnicode_Check(module_name.ptr())) module_name = Object();
    if (module_name) {
        Object full_name = steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), key.ptr()));
        if (PyObject* submodule = PyImport_GetModule(full_name.ptr())) return Object::adopt(submodule);
        if (PyErr_Occurred()) throw PythonError();
    }
    raise_cannot_import(module, key, module_name);
}

/// from module import names..., each bound the moment it is obtained.
void bind_from(const ModuleNames& names, const char* module_name, std::initializer_list<const char*> from) {
    Object module = import_module(names, module_name, from);
    for (const char* name : from) set_item(names.globals, text(name), import_from(module, name));
}

/// import module as binding
void bind_module(const ModuleNames& names, const char* module_name, const char* binding) {
    set_item(names.globals, text(binding), import_module(names, module_name, {}));
}

void initialise(PyObject* module) {
    Object globals = hold(PyModule_GetDict(module));
    Object builtins = interpreter_builtins();
    ModuleNames names{globals.ptr(), builtins.ptr()};
    set_item(globals, NAME("__doc__"), Py_None);

    bind_from(names, "collections.abc", {"Callable"});
    bind_from(names, "typing", {"Self", "TypedDict", "Unpack"});
    bind_module(names, "numpy", "np");
    bind_module(names, "torch", "torch");
    bind_from(names, "tarvix.layers.dropout", {"DropoutLayer"});
    bind_from(names, "tarvix.layers.general", {"PytorchGeneralXMV"});
    bind_from(names, "tarvix.layers.weighted", {"WeightedLayer"});
    bind_from(names, "sklearn.base", {"BaseEstimator", "ClassifierMixin", "RegressorMixin"});
    bind_from(names, "sklearn.preprocessing", {"StandardScaler"});
    bind_from(names, "torch.utils.data", {"DataLoader", "TensorDataset"});
    bind_from(names, "tqdm", {"tqdm"});

    Scope scope(globals, builtins, make_function_type(module));
    define_layer_factory(scope);
    define_persistence_types(scope);
    define_base(scope);
    define_regressor(scope);
    define_classifier(scope);
}

/// Takes the module out of sys.modules after a failed initialisation; the error that ended the
/// initialisation stays set, unchanged.
void abandon(PyObject* module) {
    Object raised = fetch_exception();
    // Held: removing the entry may run Python code (the module's finalisers) that rebinds __name__.
    Object name = hold(PyDict_GetItemString(PyModule_GetDict(module), "__name__"));
    if (name && PyObject_DelItem(PyImport_GetModuleDict(), name.ptr()) < 0) PyErr_Clear();
    restore_exception(std::move(raised));
}

int module_exec(PyObject* module) {
    // Held: the imports run code that may drop the importer's references.
    Object held = hold(module);
    PyObject* done = guard([&] {
        initialise(module);
        return none();
    });
    if (!done) {
        abandon(module);
        return -1;
    }
    Py_DECREF(done);
    return 0;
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
