// OVRABase: the optimizer and the training dispatch, the fitted check and the importances.
#include "annotations.hpp"
#include "definitions.hpp"
#include "training.hpp"

namespace ovra {

namespace {

/// The layer stack's parameters whose names end in "weights" (or, with `weights` false, do not).
py::list parameters_named(py::handle estimator, bool weights) {
    // Splits the layer's parameters by name: called once with true and once with false, it puts
    // each parameter in exactly one of the two lists, so make_optimizer hands none to Adam twice.
    py::object layer = getattr(estimator, NAME("weighted_layer"));
    py::list kept;
    for (py::handle named : call_method(layer, NAME("named_parameters"))) {
        py::object pair[2];
        unpack(named, pair, 2);
        if (truth(call_method(pair[0], NAME("endswith"), NAME("weights"))) == weights) kept.append(pair[1]);
    }
    return kept;
}

/// torch.optim.Adam(params=[others, weights at weights_lr], lr=lr, amsgrad=True[, betas=opt_betas])
py::object make_optimizer(const Call& c, py::handle self) {
    // The first group carries no lr of its own and so takes the lr keyword below, while the second
    // sets weights_lr. With lr 0.1 and weights_lr 0.01, a parameter named "a.weights" steps at
    // 0.01 and one named "a.bias" at 0.1.
    py::object adam = getattr(getattr(c.global(NAME("torch")), NAME("optim")), NAME("Adam"));
    py::dict others;
    others["params"] = parameters_named(self, false);
    py::dict weights;
    weights["params"] = parameters_named(self, true);
    weights["lr"] = getattr(self, NAME("weights_lr"));
    py::list params;
    params.append(others);
    params.append(weights);
    py::dict kwargs;
    kwargs["params"] = params;
    kwargs["lr"] = getattr(self, NAME("lr"));
    kwargs["amsgrad"] = py::bool_(true);
    // Leaving betas out when opt_betas is None lets Adam use its own default; passing None itself
    // would fail, as Adam reads two numbers from it.
    if (!is_none(getattr(self, NAME("opt_betas")))) kwargs["betas"] = getattr(self, NAME("opt_betas"));
    return steal(PyObject_Call(adam.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// Expects weighted_layer to be assembled already, since the optimizer is built from that layer's
// parameters. Each call makes a new Adam, so no moment estimates carry over from an earlier fit.
py::object train_loop(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2], batch_size_override = c[3];
    setattr(self, NAME("optimizer"), make_optimizer(c, self));
    py::object layer = getattr(self, NAME("weighted_layer"));
    // Prediction leaves the layer in eval mode, so a refit has to switch training mode, and with
    // it dropout, back on.
    call_method(layer, NAME("train"), Py_True);
    // An override alone is enough to select the batched path: with batch_size None and an override
    // of [3, 2], _fit_batch runs. Both paths go through attribute lookup on self, so a subclass
    // can replace either one.
    if (batch_size_is_positive(self) || !is_none(batch_size_override))
        call_method(self, NAME("_fit_batch"), X, y, batch_size_override);
    else
        call_method(self, NAME("_fit_no_batch"), X, y);
    return borrow(self.ptr());
}

// The flag starts as False in the constructor and is read without a fallback, so an object whose
// __init__ did not run gets an AttributeError here instead of the ValueError.
py::object check_is_fitted(const Call& c) {
    if (!truth(getattr(c[0], NAME("_is_fitted"))))
        raise_value_error("Model has not been fitted yet. Call 'fit' with appropriate arguments before using the model.");
    return none();
}

/// scikit-learn's own fitted-state check asks this, as our estimators keep no public "*_" state.
py::object sklearn_is_fitted(const Call& c) {
    return py::bool_(truth(getattr(c[0], NAME("_is_fitted"))));
}

// detach comes before numpy because torch refuses to convert a tensor that requires gradients, and
// cpu because NumPy cannot read device memory.
py::object weight_feature_importances(const Call& c) {
    py::handle self = c[0];
    call_method(self, NAME("check_is_fitted"));
    py::object layer = getattr(self, NAME("weighted_layer"));
    py::object weights = call_method(layer, NAME("get_weights_by_feature"));
    return call_method(call_method(call_method(weights, NAME("detach")), NAME("cpu")), NAME("numpy"));
}

// Hands back the stored object itself, without a copy. The constructor stores None there, and that
// is what a fitted model returns as long as nothing has replaced it.
py::object grad_feature_importances(const Call& c) {
    py::handle self = c[0];
    call_method(self, NAME("check_is_fitted"));
    return getattr(self, NAME("_grad_feature_importances"));
}

const Param self_only[] = {{"self"}};
// The position in this table is the index used on the Call, so batch_size_override is c[3];
// reordering the entries means renumbering the reads in train_loop.
const Param train_loop_params[] = {{"self"}, {"X"}, {"y"}, {"batch_size_override"}};

const FunctionSpec train_loop_spec{"_train_loop", train_loop_params, train_loop};
const FunctionSpec weight_importances_spec{"weight_feature_importances_", self_only, weight_feature_importances};
const FunctionSpec grad_importances_spec{"grad_feature_importances_", self_only, grad_feature_importances};
const FunctionSpec check_is_fitted_spec{"check_is_fitted", self_only, check_is_fitted};
const FunctionSpec sklearn_is_fitted_spec{"__sklearn_is_fitted__", self_only, sklearn_is_fitted};

/// A read-only property whose getter returns an array.
void def_array_property(const Scope& s, const FunctionSpec& getter) {
    // The name property goes through the class scope like any other, so a module global called
    // property would win over the builtin.
    py::object property = s.name(NAME("property"));
    py::dict annotations;
    annotations["return"] = ndarray_annotation(s);
    py::object function = s.function(getter, {none(), none(), annotations});
    s.bind(getattr(function, NAME("__name__")).ptr(), call(property, function));
}

// Annotations are evaluated while this runs, so SaveModelFn and the imported names must already be
// in the module namespace when the class is defined.
void base_body(const Scope& s) {
    s.bind(NAME("save_model_fn"), none());
    s.annotate(NAME("save_model_fn"), or_none(s.name(NAME("SaveModelFn"))));
    // This records an annotation without binding a value: the attribute does not exist until
    // _train_loop assigns it.
    s.annotate(NAME("optimizer"), getattr(s.attribute(NAME("torch"), NAME("optim")), NAME("Optimizer")));

    py::dict train_loop_annotations;
    train_loop_annotations["X"] = ndarray_annotation(s);
    train_loop_annotations["y"] = ndarray_annotation(s);
    train_loop_annotations["batch_size_override"] = batch_sizes_annotation(s);
    train_loop_annotations["return"] = s.name(NAME("Self"));
    // Defaults line up with the last parameters, so the single None belongs to
    // batch_size_override, and X and y stay required.
    s.def(train_loop_spec, {py::make_tuple(none()), none(), train_loop_annotations});

    py::dict no_batch_annotations;
    no_batch_annotations["X"] = ndarray_annotation(s);
    no_batch_annotations["y"] = ndarray_annotation(s);
    no_batch_annotations["return"] = none();
    s.def(fit_no_batch_spec, {none(), none(), no_batch_annotations});

    py::dict batch_annotations;
    batch_annotations["X"] = ndarray_annotation(s);
    batch_annotations["y"] = ndarray_annotation(s);
    batch_annotations["batch_size_override"] = batch_sizes_annotation(s);
    batch_annotations["use_dataloader"] = s.name(NAME("bool"));
    batch_annotations["return"] = none();
    // The two defaults belong to the last two parameters: batch_size_override is None and
    // use_dataloader is False.
    s.def(fit_batch_spec, {py::make_tuple(none(), false), none(), batch_annotations});

    def_array_property(s, weight_importances_spec);
    def_array_property(s, grad_importances_spec);

    py::dict check_annotations;
    check_annotations["return"] = none();
    s.def(check_is_fitted_spec, {none(), none(), check_annotations});

    py::dict sklearn_annotations;
    sklearn_annotations["return"] = s.name(NAME("bool"));
    s.def(sklearn_is_fitted_spec, {none(), none(), sklearn_annotations});
}

}  // namespace

// BaseEstimator is looked up in the module globals at this moment, so it must be bound there
// first.
void define_base(const Scope& module) { class_statement(module, "OVRABase", {NAME("BaseEstimator")}, base_body); }

}  // namespace ovra
