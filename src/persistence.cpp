// The save and load contract: `save` hands the learned state to the caller's save function,
// `load` rebuilds a fitted estimator from what the caller's load function returns.
#include "persistence.hpp"

#include "layers.hpp"

namespace ovra {

namespace {

// The hyper-parameters that the model parameters carry and that the constructor takes back.
constexpr const char* constructor_keys[] = {
    "hilbert_space_dim", "epochs", "random_state", "lr", "weights_lr", "loss",
    "device", "batch_size", "groups", "dropout_rate", "verbose",
};

enum class Kind { regressor, classifier };

/// The model parameters of a fitted estimator, each value the estimator's own object.
py::dict model_parameters(py::handle self, Kind kind) {
    py::dict parameters;
    for (const char* key : constructor_keys) parameters[key] = getattr(self, py::str(key).ptr());
    parameters["input_operator_count"] = getattr(self, NAME("input_operator_count"));
    parameters["output_operator_count"] = getattr(self, NAME("output_operator_count"));
    // A regressor stores an empty list so that the key is present for both kinds; load reads it
    // back only for a classifier.
    parameters["classes_"] = kind == Kind::classifier ? getattr(self, NAME("classes_")) : py::list();
    return parameters;
}

py::object save(const Call& c, Kind kind) {
    py::handle self = c[0];
    // A missing save function is reported before the fitted check, so an unfitted estimator
    // without one raises this ValueError first.
    if (!truth(getattr(self, NAME("save_model_fn")))) raise_value_error("Save model function not set.");
    call_method(self, NAME("check_is_fitted"));
    // The test is Python truthiness, so None and 0 both count as not set.
    if (!truth(getattr(self, NAME("input_operator_count"))) || !truth(getattr(self, NAME("output_operator_count"))))
        raise_value_error("Input operator count and output operator count have not been set.");
    py::object save_model_fn = getattr(self, NAME("save_model_fn"));
    // A classifier passes None here, so the save function gets the same three keywords for both
    // kinds.
    py::object scaler = kind == Kind::regressor ? getattr(self, NAME("scaler")) : none();
    py::object state_dict = call_method(getattr(self, NAME("weighted_layer")), NAME("state_dict"));
    py::dict parameters = model_parameters(self, kind);
    // The keyword names are part of the contract: the caller's function must accept all three. Its
    // return value is dropped.
    save_model_fn("scaler"_a = scaler, "weighted_layer_state_dict"_a = state_dict, "model_parameters"_a = parameters);
    return none();
}

py::object load(const Call& c, Kind kind) {
    py::handle cls = c[0], load_states_fn = c[1];
    py::object states[3];
    // The order is fixed: scaler, weighted layer state dict, model parameters. For a classifier
    // the first value must still be supplied, though it goes unused.
    unpack(call(load_states_fn), states, 3);
    py::object& scaler = states[0];
    py::object& weighted_layer_state_dict = states[1];
    py::object& parameters = states[2];

    py::dict hyper_parameters;
    for (const char* key : constructor_keys) hyper_parameters[key] = item(parameters, py::str(key));
    // Calling cls rather than a fixed type lets a subclass load as itself; its constructor must
    // accept each of constructor_keys as a keyword.
    py::object estimator = steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), hyper_parameters.ptr()));

    if (kind == Kind::regressor) setattr(estimator, NAME("scaler"), scaler);
    // The counts and classes_ are not constructor arguments, so they are set here, ahead of the
    // layer stack, just as regressor_fit_model sets the counts before assembling it.
    setattr(estimator, NAME("input_operator_count"), item(parameters, py::str("input_operator_count")));
    setattr(estimator, NAME("output_operator_count"), item(parameters, py::str("output_operator_count")));
    if (kind == Kind::classifier) setattr(estimator, NAME("classes_"), item(parameters, py::str("classes_")));
    assemble_layer_stack(estimator, c.globals());
    setattr(estimator, NAME("_is_fitted"), Py_True);
    // The saved weights go in after assembly because they need the new estimator's weighted_layer
    // to receive them. If this raises, the estimator is not returned.
    call_method(getattr(estimator, NAME("weighted_layer")), NAME("load_state_dict"), weighted_layer_state_dict);
    return estimator;
}

py::object regressor_save(const Call& c) { return save(c, Kind::regressor); }
py::object classifier_save(const Call& c) { return save(c, Kind::classifier); }
py::object regressor_load(const Call& c) { return load(c, Kind::regressor); }
py::object classifier_load(const Call& c) { return load(c, Kind::classifier); }

const Param save_params[] = {{"self"}};
const Param load_params[] = {{"cls"}, {"load_states_fn"}};

}  // namespace

const FunctionSpec regressor_save_spec{"save", save_params, regressor_save};
const FunctionSpec classifier_save_spec{"save", save_params, classifier_save};
const FunctionSpec regressor_load_spec{"load", load_params, regressor_load};
const FunctionSpec classifier_load_spec{"load", load_params, classifier_load};

void def_save(const Scope& s, const FunctionSpec& spec) {
    py::dict annotations;
    annotations["return"] = none();
    s.def(spec, {none(), none(), annotations});
}

void def_load(const Scope& s, const FunctionSpec& spec) {
    py::object classmethod = s.name(NAME("classmethod"));
    py::dict annotations;
    annotations["load_states_fn"] = s.name(NAME("LoadStatesFn"));
    annotations["return"] = s.name(NAME("Self"));
    py::object function = s.function(spec, {none(), none(), annotations});
    // The classmethod wrapper supplies the class as first argument, which load reads as c[0]; with
    // the bare function, a call on the class would put load_states_fn there.
    s.bind(NAME("load"), call(classmethod, function));
}

}  // namespace ovra
