// The save and load contract: `save` hands the learned state to the caller's save function,
// `load` rebuilds a fitted estimator from what the caller's load function returns.
#include "persistence.hpp"

#include "hyper_parameters.hpp"
#include "layers.hpp"

namespace ovra {

namespace {

// Selects what differs between the two estimators: a regressor carries a scaler, a classifier
// carries classes_.
enum class Kind { regressor, classifier };

/// The model parameters of a fitted estimator, each value the estimator's own object.
Object model_parameters(Handle self, Kind kind) {
    Object parameters = saved_hyper_parameters(self);
    set_item(parameters, NAME("input_operator_count"), getattr(self, NAME("input_operator_count")));
    set_item(parameters, NAME("output_operator_count"), getattr(self, NAME("output_operator_count")));
    // A regressor gets an empty list, so the key is present for both kinds; load reads it back
    // only for a classifier.
    set_item(parameters, NAME("classes_"), kind == Kind::classifier ? getattr(self, NAME("classes_")) : new_list());
    return parameters;
}

constexpr Param save_params[] = {{"self"}};

// The order of the checks decides which error is seen: an unfitted estimator without a save
// function reports the missing function.
Object save(const Call& c, Kind kind) {
    auto [self] = c.arguments(save_params);
    if (!truth(getattr(self, NAME("save_model_fn")))) raise_value_error("Save model function not set.");
    call_method(self, NAME("check_is_fitted"));
    // A truth test rejects a count of 0 as well as the None that the constructor stores.
    if (!truth(getattr(self, NAME("input_operator_count"))) || !truth(getattr(self, NAME("output_operator_count"))))
        raise_value_error("Input operator count and output operator count have not been set.");
    Object save_model_fn = getattr(self, NAME("save_model_fn"));
    // A classifier passes None, so the save function receives the same three keywords from both
    // kinds.
    Object scaler = kind == Kind::regressor ? getattr(self, NAME("scaler")) : none();
    Object state_dict = call_method(getattr(self, NAME("weighted_layer")), NAME("state_dict"));
    Object parameters = model_parameters(self, kind);
    call(save_model_fn, "scaler"_kw = scaler, "weighted_layer_state_dict"_kw = state_dict,
         "model_parameters"_kw = parameters);
    return none();
}

constexpr Param load_params[] = {{"cls"}, {"load_states_fn"}};

Object load(const Call& c, Kind kind) {
    auto [cls, load_states_fn] = c.arguments(load_params);
    Object states[3];
    // Exactly three items are required, in the order scaler, state dict, model parameters; any
    // other number raises before an estimator is made.
    unpack(call(load_states_fn), states, 3);
    auto& [scaler, weighted_layer_state_dict, parameters] = states;

    // Calling cls, not a fixed class, lets a subclass come back as itself. The constructor also
    // resets the fitted flag and the counts, so those are set afterwards.
    Object estimator = call_with_keywords(cls, constructor_keywords(parameters));
    if (kind == Kind::regressor) setattr(estimator, NAME("scaler"), scaler);
    setattr(estimator, NAME("input_operator_count"), item(parameters, NAME("input_operator_count")));
    setattr(estimator, NAME("output_operator_count"), item(parameters, NAME("output_operator_count")));
    if (kind == Kind::classifier) setattr(estimator, NAME("classes_"), item(parameters, NAME("classes_")));
    // Needs the counts set above. The restored dropout_rate decides whether the stack is wrapped
    // in a DropoutLayer before the state is loaded into it.
    assemble_layer_stack(c, estimator);
    setattr(estimator, NAME("_is_fitted"), Py_True);
    // Goes to the outermost layer, the same attribute that save asks for its state_dict. If this
    // raises, the estimator, though already marked fitted, is not returned.
    call_method(getattr(estimator, NAME("weighted_layer")), NAME("load_state_dict"), weighted_layer_state_dict);
    return estimator;
}

Object regressor_save(const Call& c) { return save(c, Kind::regressor); }
Object classifier_save(const Call& c) { return save(c, Kind::classifier); }
Object regressor_load(const Call& c) { return load(c, Kind::regressor); }
Object classifier_load(const Call& c) { return load(c, Kind::classifier); }

}  // namespace

const FunctionDef regressor_save_def{"save", save_params, regressor_save};
const FunctionDef classifier_save_def{"save", save_params, classifier_save};
const FunctionDef regressor_load_def{"load", load_params, regressor_load};
const FunctionDef classifier_load_def{"load", load_params, classifier_load};

void def_save(const Scope& s, const FunctionDef& def) {
    Object annotations = new_dict();
    set_item(annotations, NAME("return"), Py_None);
    s.def(def, {none(), none(), annotations});
}

void def_load(const Scope& s, const FunctionDef& def) {
    Object classmethod = s.name(NAME("classmethod"));
    Object annotations = new_dict();
    set_item(annotations, NAME("load_states_fn"), s.name(NAME("LoadStatesFn")));
    set_item(annotations, NAME("return"), s.name(NAME("Self")));
    // Created without being bound, so that the class body binds only the classmethod wrapper as
    // load.
    Object function = s.function(def, {none(), none(), annotations});
    s.bind(NAME("load"), call(classmethod, function));
}

}  // namespace ovra
