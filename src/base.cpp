// OVRABase: the optimizer and the training dispatch, the fitted check and the importances.
#include "annotations.hpp"
#include "class_statement.hpp"
#include "definitions.hpp"
#include "training.hpp"

namespace ovra {

namespace {

/// The layer stack's parameters whose names end in "weights" (or, with `weights` false, do not).
Object parameters_named(Handle estimator, bool weights) {
    // Read from the estimator on each call, so the layer stack must already be assembled when the
    // optimizer is made.
    Object layer = getattr(estimator, NAME("weighted_layer"));
    Object kept = new_list();
    for (const Object& named : iterate(call_method(layer, NAME("named_parameters")))) {
        Object pair[2];
        unpack(named, pair, 2);
        // Comparing the answer with the flag lets one test serve both halves, so a parameter lands
        // in one list or the other. "0.weights" is kept when `weights` is true; "0.weight" and
        // "0.bias" are kept when it is false.
        if (truth(call_method(pair[0], NAME("endswith"), NAME("weights"))) == weights) append(kept, pair[1]);
    }
    return kept;
}

/// torch.optim.Adam(params=[others, weights at weights_lr], lr=lr, amsgrad=True[, betas=opt_betas])
Object make_optimizer(const Call& c, Handle self) {
    Object adam = getattr(getattr(c.global(NAME("torch")), NAME("optim")), NAME("Adam"));
    // This group carries no lr of its own, so Adam gives it the top-level lr set below; the second
    // group's own lr overrides that value.
    Object others = new_dict();
    set_item(others, NAME("params"), parameters_named(self, false));
    Object weights = new_dict();
    set_item(weights, NAME("params"), parameters_named(self, true));
    set_item(weights, NAME("lr"), getattr(self, NAME("weights_lr")));
    Object params = new_list();
    append(params, others);
    append(params, weights);
    Object kwargs = new_dict();
    set_item(kwargs, NAME("params"), params);
    set_item(kwargs, NAME("lr"), getattr(self, NAME("lr")));
    set_item(kwargs, NAME("amsgrad"), Py_True);
    // Read again for the value, not reused: each use reads the attribute, and the read for the test
    // may have run code (a property) that changed it.
    if (!is_none(getattr(self, NAME("opt_betas")))) set_item(kwargs, NAME("betas"), getattr(self, NAME("opt_betas")));
    // With opt_betas None the keyword is absent, not passed as None, so Adam applies its own
    // default betas.
    return call_with_keywords(adam, kwargs);
}

// The order here must match both the names unpacked in train_loop and the defaults tuple in
// base_body, which is aligned to the last parameters.
constexpr Param train_loop_params[] = {{"self"}, {"X"}, {"y"}, {"batch_size_override"}};

Object train_loop(const Call& c) {
    auto [self, X, y, batch_size_override] = c.arguments(train_loop_params);
    // Each call builds a new optimizer, so no moment estimates carry over from an earlier training
    // run.
    setattr(self, NAME("optimizer"), make_optimizer(c, self));
    Object layer = getattr(self, NAME("weighted_layer"));
    call_method(layer, NAME("train"), Py_True);
    // An explicit override selects batch training even when the estimator's own batch size is not
    // positive. Both paths are called as methods on self, so a subclass can replace them;
    // use_dataloader is left out and takes its default, False.
    if (batch_size_is_positive(self) || !is_none(batch_size_override))
        call_method(self, NAME("_fit_batch"), X, y, batch_size_override);
    else
        call_method(self, NAME("_fit_no_batch"), X, y);
    return hold(self);
}

constexpr Param self_only[] = {{"self"}};

// Reports failure by raising and returns None otherwise, so callers ignore the result and simply
// let the error propagate.
Object check_is_fitted(const Call& c) {
    auto [self] = c.arguments(self_only);
    if (!truth(getattr(self, NAME("_is_fitted"))))
        raise_value_error("Model has not been fitted yet. Call 'fit' with appropriate arguments before using the model.");
    return none();
}

/// scikit-learn's own fitted-state check asks this, as our estimators keep no public "*_" state.
Object sklearn_is_fitted(const Call& c) {
    auto [self] = c.arguments(self_only);
    return boolean(truth(getattr(self, NAME("_is_fitted"))));
}

Object weight_feature_importances(const Call& c) {
    auto [self] = c.arguments(self_only);
    // Called through the attribute, so a subclass's own check_is_fitted applies here too.
    call_method(self, NAME("check_is_fitted"));
    Object layer = getattr(self, NAME("weighted_layer"));
    Object weights = call_method(layer, NAME("get_weights_by_feature"));
    // The order matters: numpy() refuses a tensor that requires grad or lives on another device,
    // so it is detached and moved to the CPU first.
    return call_method(call_method(call_method(weights, NAME("detach")), NAME("cpu")), NAME("numpy"));
}

Object grad_feature_importances(const Call& c) {
    auto [self] = c.arguments(self_only);
    call_method(self, NAME("check_is_fitted"));
    return getattr(self, NAME("_grad_feature_importances"));
}

// A function object reaches its definition through a pointer (f->def) on every call, so these
// constants live at namespace scope and outlast any single class body.
const FunctionDef train_loop_def{"_train_loop", train_loop_params, train_loop};
const FunctionDef weight_importances_def{"weight_feature_importances_", self_only, weight_feature_importances};
const FunctionDef grad_importances_def{"grad_feature_importances_", self_only, grad_feature_importances};
const FunctionDef check_is_fitted_def{"check_is_fitted", self_only, check_is_fitted};
const FunctionDef sklearn_is_fitted_def{"__sklearn_is_fitted__", self_only, sklearn_is_fitted};

/// @property def <getter.name>(self) -> np.ndarray
void def_array_property(const Scope& s, const FunctionDef& getter) {
    // Looked up before the annotations and the function, because Python evaluates a decorator
    // expression before the def beneath it.
    Object property = s.name(NAME("property"));
    Object annotations = new_dict();
    set_item(annotations, NAME("return"), ndarray_annotation(s));
    Object function = s.function(getter, {none(), none(), annotations});
    // The temporary holding __name__ lives until the end of the full expression, which keeps the
    // borrowed pointer valid throughout bind.
    s.bind(getattr(function, NAME("__name__")).ptr(), call(property, function));
}

/// def <def.name>(self) -> <return annotation>
void def_self_only(const Scope& s, const FunctionDef& def, Handle return_annotation) {
    Object annotations = new_dict();
    set_item(annotations, NAME("return"), return_annotation);
    s.def(def, {none(), none(), annotations});
}

void base_body(const Scope& s) {
    s.bind(NAME("save_model_fn"), Py_None);
    s.annotate(NAME("save_model_fn"), or_none(s.name(NAME("SaveModelFn"))));
    // Annotated without a value: the class gets no `optimizer` attribute, and an instance has one
    // only once train_loop sets it.
    s.annotate(NAME("optimizer"), getattr(s.attribute(NAME("torch"), NAME("optim")), NAME("Optimizer")));

    Object train_loop_annotations = fit_annotations(s, false);
    // The return annotation goes in last, as Python evaluates it after those of the parameters.
    set_item(train_loop_annotations, NAME("return"), s.name(NAME("Self")));
    // Defaults fill from the right: four parameters less one default leaves self, X and y
    // required, and batch_size_override is None.
    s.def(train_loop_def, {tuple_of(Py_None), none(), train_loop_annotations});

    Object no_batch_annotations = new_dict();
    set_item(no_batch_annotations, NAME("X"), ndarray_annotation(s));
    set_item(no_batch_annotations, NAME("y"), ndarray_annotation(s));
    set_item(no_batch_annotations, NAME("return"), Py_None);
    s.def(fit_no_batch_def, {none(), none(), no_batch_annotations});

    Object batch_annotations = fit_annotations(s, false);
    set_item(batch_annotations, NAME("use_dataloader"), s.name(NAME("bool")));
    set_item(batch_annotations, NAME("return"), Py_None);
    s.def(fit_batch_def, {tuple_of(Py_None, Py_False), none(), batch_annotations});

    def_array_property(s, weight_importances_def);
    def_array_property(s, grad_importances_def);

    def_self_only(s, check_is_fitted_def, Py_None);
    def_self_only(s, sklearn_is_fitted_def, s.name(NAME("bool")));
}

}  // namespace

// BaseEstimator must already be bound in the module, and this must run before define_classifier,
// which looks up OVRABase by name.
void define_base(const Scope& module) { class_statement(module, "OVRABase", {NAME("BaseEstimator")}, base_body); }

}  // namespace ovra
