// OVRARegressor: standardized targets, a regression loss, predictions mapped back to target units.
#include "annotations.hpp"
#include "class_statement.hpp"
#include "definitions.hpp"
#include "estimator.hpp"
#include "hyper_parameters.hpp"
#include "layers.hpp"
#include "persistence.hpp"

namespace ovra {

namespace {

constexpr Param targets_params[] = {{"self"}, {"y"}};

// Each call stores a new scaler on the estimator, so nothing carries over from an earlier fit.
// regressor_predict later uses this same scaler to undo the transformation.
Object fit_transform_targets(const Call& c) {
    auto [self, y] = c.arguments(targets_params);
    setattr(self, NAME("scaler"), call(c.global(NAME("StandardScaler"))));
    return call_method(getattr(self, NAME("scaler")), NAME("fit_transform"), y);
}

// Shared by `_fit` and `fit`: a change here alters both signatures.
constexpr Param fit_params[] = {{"self"}, {"X"}, {"y"}, {"batch_size_override"}};

Object regressor_fit_model(const Call& c) {
    auto [self, X, y, batch_size_override] = c.arguments(fit_params);
    setattr(self, NAME("input_operator_count"), item(getattr(X, NAME("shape")), integer(1)));
    // Targets of shape (100, 3) give 3 outputs; one-dimensional targets give 1 without reading
    // shape[1], which they lack.
    bool columns = truth(compare(getattr(y, NAME("ndim")), integer(1), Py_GT));
    setattr(self, NAME("output_operator_count"), columns ? item(getattr(y, NAME("shape")), integer(1)) : integer(1));
    // Both counts must be on the estimator by now, as this check is handed nothing else.
    check_operator_counts(self);
    assemble_layer_stack(c, self);
    // Pairs a loss name with its torch.nn class; loss_fn_annotation lists the same three classes,
    // so extend both together.
    select_loss(c, self, {{"L2", "MSELoss"}, {"L1", "L1Loss"}, {"SmoothL1", "SmoothL1Loss"}});
    return call_method(self, NAME("_train_loop"), X, y, batch_size_override);
}

Object regressor_fit(const Call& c) {
    auto [self, X, targets, batch_size_override] = c.arguments(fit_params);
    Object y = hold(targets);
    begin_fit(c, self, X, y, batch_size_override);
    // StandardScaler takes two-dimensional input, so targets of shape (5,) become (5, 1) before
    // they are scaled.
    if (truth(compare(getattr(y, NAME("ndim")), integer(1), Py_EQ)))
        y = call(getattr(y, NAME("reshape")), integer(-1), integer(1));
    y = call_method(self, NAME("_fit_transform_targets"), y);
    call_method(self, NAME("_fit"), X, y, batch_size_override);
    // Reached only when training has returned; an exception above skips it.
    setattr(self, NAME("_is_fitted"), Py_True);
    return hold(self);
}

constexpr Param predict_params[] = {{"self"}, {"X"}};

Object regressor_predict(const Call& c) {
    auto [self, X] = c.arguments(predict_params);
    Object y_pred = predict_without_grad(c, self, X, nullptr, "y_pred");
    // An empty prediction goes back as it is, because StandardScaler raises an error for an array
    // without rows.
    if (size(y_pred) > 0) {
        Object inverse_transform = getattr(getattr(self, NAME("scaler")), NAME("inverse_transform"));
        return call(inverse_transform, to_numpy(y_pred));
    }
    return to_numpy(y_pred);
}

const FunctionDef fit_transform_targets_def{"_fit_transform_targets", targets_params, fit_transform_targets};
const FunctionDef fit_model_def{"_fit", fit_params, regressor_fit_model};
const FunctionDef fit_def{"fit", fit_params, regressor_fit};
const FunctionDef predict_def{"predict", predict_params, regressor_predict};

/// torch.nn.MSELoss | torch.nn.L1Loss | torch.nn.SmoothL1Loss
Object loss_fn_annotation(const Scope& s) {
    Object mse = getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("MSELoss"));
    Object l1 = getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("L1Loss"));
    Object either = union_of(mse, l1);
    Object smooth_l1 = getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("SmoothL1Loss"));
    return union_of(either, smooth_l1);
}

void regressor_body(const Scope& s) {
    s.annotate(NAME("loss_fn"), loss_fn_annotation(s));
    def_constructor(s, "L1");

    Object targets_annotations = new_dict();
    set_item(targets_annotations, NAME("y"), ndarray_annotation(s));
    set_item(targets_annotations, NAME("return"), ndarray_annotation(s));
    s.def(fit_transform_targets_def, {none(), none(), targets_annotations});

    Object fit_model_annotations = fit_annotations(s, false);
    set_item(fit_model_annotations, NAME("return"), s.name(NAME("Self")));
    // The one-element tuple holds defaults, which belong to the last parameters: of the four in
    // fit_params only batch_size_override gets None.
    s.def(fit_model_def, {tuple_of(Py_None), none(), fit_model_annotations});

    Object annotations = fit_annotations(s, false);
    // A string, since the class name is not bound while its own body still runs.
    set_item(annotations, NAME("return"), text("OVRARegressor"));
    s.def(fit_def, {tuple_of(Py_None), none(), annotations});

    def_predict(s, predict_def);

    def_save(s, regressor_save_def);
    def_load(s, regressor_load_def);
}

}  // namespace

void define_regressor(const Scope& module) {
    // The mixin stands first, so its attributes win over those of OVRABase in method lookup.
    class_statement(module, "OVRARegressor", {NAME("RegressorMixin"), NAME("OVRABase")}, regressor_body);
}

}  // namespace ovra
