// The declarations of the save and load contract: two typed dictionaries and two callable types.
#include "annotations.hpp"
#include "definitions.hpp"

namespace ovra {

namespace {

// Each line adds a key and its type without binding a value, which is the form a TypedDict body
// takes. class_statement passes no keyword to the metaclass, so totality stays at its default and
// every key counts as required, classes_ included.
void model_parameters_body(const Scope& s) {
    s.annotate(NAME("hilbert_space_dim"), s.name(NAME("int")));
    s.annotate(NAME("epochs"), s.name(NAME("int")));
    s.annotate(NAME("random_state"), s.name(NAME("int")));
    s.annotate(NAME("lr"), s.name(NAME("float")));
    s.annotate(NAME("weights_lr"), s.name(NAME("float")));
    s.annotate(NAME("loss"), s.name(NAME("str")));
    s.annotate(NAME("device"), s.name(NAME("str")));
    s.annotate(NAME("batch_size"), or_none(s.name(NAME("int"))));
    s.annotate(NAME("groups"), groups_annotation(s));
    s.annotate(NAME("dropout_rate"), s.name(NAME("float")));
    s.annotate(NAME("verbose"), s.name(NAME("int")));
    s.annotate(NAME("input_operator_count"), s.name(NAME("int")));
    s.annotate(NAME("output_operator_count"), s.name(NAME("int")));
    s.annotate(NAME("classes_"), s.name(NAME("list")));
}

void save_model_kwargs_body(const Scope& s) {
    s.annotate(NAME("scaler"), s.name(NAME("StandardScaler")));
    s.annotate(NAME("weighted_layer_state_dict"), s.name(NAME("dict")));
    // ModelParameters is not in this class's namespace, so the lookup reaches the module, where it
    // must already be bound.
    s.annotate(NAME("model_parameters"), s.name(NAME("ModelParameters")));
}

/// Callable[[Unpack[SaveModelKwargs]], None]
py::object save_model_fn(const Scope& s) {
    py::object callable = s.name(NAME("Callable"));
    py::object unpack = s.name(NAME("Unpack"));
    py::object kwargs = s.name(NAME("SaveModelKwargs"));
    py::list parameters;
    // Callable takes its parameter types as a list, even for this single unpacked entry, and the
    // result type as the second element of the subscript tuple.
    parameters.append(subscript(unpack, kwargs));
    return subscript(callable, py::make_tuple(parameters, none()));
}

/// Callable[[], tuple[StandardScaler, dict, ModelParameters]]
py::object load_states_fn(const Scope& s) {
    py::object callable = s.name(NAME("Callable"));
    // The list stays empty to say that the callable takes no arguments.
    py::list parameters;
    py::object scaler = s.name(NAME("StandardScaler"));
    py::object model_parameters = s.name(NAME("ModelParameters"));
    py::object tuple = s.name(NAME("tuple"));
    py::object dict = s.name(NAME("dict"));
    py::object result = subscript(tuple, py::make_tuple(scaler, dict, model_parameters));
    return subscript(callable, py::make_tuple(parameters, result));
}

}  // namespace

// The order is binding: SaveModelKwargs refers to ModelParameters, and both callable types refer
// to the classes above them. This must also run before define_base, whose body looks up
// SaveModelFn.
void define_declarations(const Scope& module) {
    class_statement(module, "ModelParameters", {NAME("TypedDict")}, model_parameters_body);
    class_statement(module, "SaveModelKwargs", {NAME("TypedDict")}, save_model_kwargs_body);
    module.bind(NAME("SaveModelFn"), save_model_fn(module));
    module.bind(NAME("LoadStatesFn"), load_states_fn(module));
}

}  // namespace ovra
