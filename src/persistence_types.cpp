// The types of the save and load contract: two typed dictionaries and two callable types.
#include "annotations.hpp"
#include "class_statement.hpp"
#include "definitions.hpp"
#include "hyper_parameters.hpp"

namespace ovra {

namespace {

// Entries land in the class body's `__annotations__` in the order written, with the saved
// hyper-parameters ahead of the three below.
void model_parameters_body(const Scope& s) {
    annotate_saved_hyper_parameters(s);
    s.annotate(NAME("input_operator_count"), s.name(NAME("int")));
    s.annotate(NAME("output_operator_count"), s.name(NAME("int")));
    s.annotate(NAME("classes_"), s.name(NAME("list")));
}

void save_model_kwargs_body(const Scope& s) {
    s.annotate(NAME("scaler"), s.name(NAME("StandardScaler")));
    s.annotate(NAME("weighted_layer_state_dict"), s.name(NAME("dict")));
    // The class body's own namespace does not hold this name, so the lookup goes on to the module,
    // where ModelParameters must already be bound.
    s.annotate(NAME("model_parameters"), s.name(NAME("ModelParameters")));
}

/// Callable[[Unpack[SaveModelKwargs]], None]
Object save_model_fn(const Scope& s) {
    Object callable = s.name(NAME("Callable"));
    Object unpack = s.name(NAME("Unpack"));
    Object kwargs = s.name(NAME("SaveModelKwargs"));
    Object parameters = new_list();
    append(parameters, subscript(unpack, kwargs));
    return subscript(callable, tuple_of(parameters, Py_None));
}

/// Callable[[], tuple[StandardScaler, dict, ModelParameters]]
Object load_states_fn(const Scope& s) {
    Object callable = s.name(NAME("Callable"));
    // Stays empty: Callable takes its parameter types as a list, and an empty list means a call
    // without arguments.
    Object parameters = new_list();
    Object scaler = s.name(NAME("StandardScaler"));
    Object model_parameters = s.name(NAME("ModelParameters"));
    Object tuple = s.name(NAME("tuple"));
    Object dict = s.name(NAME("dict"));
    Object result = subscript(tuple, tuple_of(scaler, dict, model_parameters));
    return subscript(callable, tuple_of(parameters, result));
}

}  // namespace

// The order matters because each name is looked up at once, not lazily: the body of
// SaveModelKwargs reads ModelParameters, SaveModelFn reads SaveModelKwargs, and LoadStatesFn reads
// ModelParameters. Moving a definition below its user would make that lookup fail.
void define_persistence_types(const Scope& module) {
    class_statement(module, "ModelParameters", {NAME("TypedDict")}, model_parameters_body);
    class_statement(module, "SaveModelKwargs", {NAME("TypedDict")}, save_model_kwargs_body);
    module.bind(NAME("SaveModelFn"), save_model_fn(module));
    module.bind(NAME("LoadStatesFn"), load_states_fn(module));
}

}  // namespace ovra
