// OVRARegressor: standardized targets, a regression loss, predictions mapped back to target units.
#include "annotations.hpp"
#include "definitions.hpp"
#include "estimator.hpp"
#include "layers.hpp"
#include "persistence.hpp"

namespace ovra {

namespace {

// Each call installs a new StandardScaler, so refitting carries over no mean or scale from earlier
// targets. Targets 8 and 12 have mean 10 and scale 2 and become -1 and 1; predict turns an output
// of 1 back into 12.
py::object fit_transform_targets(const Call& c) {
    py::handle self = c[0], y = c[1];
    setattr(self, NAME("scaler"), call(c.global(NAME("StandardScaler"))));
    return call_method(getattr(self, NAME("scaler")), NAME("fit_transform"), y);
}

py::object regressor_fit_model(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2], batch_size_override = c[3];
    setattr(self, NAME("input_operator_count"), item(getattr(X, NAME("shape")), integer(1)));
    bool columns = truth(compare(getattr(y, NAME("ndim")), integer(1), Py_GT));
    // A y of shape (100, 3) gives 3 outputs, and one of shape (100,) gives 1. regressor_fit
    // reshapes one-dimensional targets beforehand, so the fallback matters when _fit is called
    // directly.
    setattr(self, NAME("output_operator_count"), columns ? item(getattr(y, NAME("shape")), integer(1)) : integer(1));
    check_operator_counts(self);
    assemble_layer_stack(self, c.globals());
    // Each pair gives a loss name and the torch.nn class it selects, the same three classes that
    // loss_fn_annotation joins.
    select_loss(c, self, {{"L2", "MSELoss"}, {"L1", "L1Loss"}, {"SmoothL1", "SmoothL1Loss"}});
    return call_method(self, NAME("_train_loop"), X, y, batch_size_override);
}

py::object regressor_fit(const Call& c) {
    py::handle self = c[0], X = c[1], batch_size_override = c[3];
    py::object y = borrow(c[2].ptr());
    begin_fit(c, self, X, y, batch_size_override);
    // StandardScaler takes two-dimensional input, so targets of shape (5,) become (5, 1) before
    // scaling.
    if (truth(compare(getattr(y, NAME("ndim")), integer(1), Py_EQ)))
        y = call(getattr(y, NAME("reshape")), integer(-1), integer(1));
    y = call_method(self, NAME("_fit_transform_targets"), y);
    // Training sees the scaled targets, and the call goes through the attribute, so a subclass's
    // own _fit is used.
    call_method(self, NAME("_fit"), X, y, batch_size_override);
    // Reached only when training raised nothing.
    setattr(self, NAME("_is_fitted"), Py_True);
    return borrow(self.ptr());
}

py::object regressor_predict(const Call& c) {
    py::handle self = c[0], X = c[1];
    py::object y_pred = predict_without_grad(c, self, X, nullptr, "y_pred");
    // The scaler rejects an array without samples, so an empty prediction skips the mapping back
    // to target units.
    if (size(y_pred) > 0) {
        py::object inverse_transform = getattr(getattr(self, NAME("scaler")), NAME("inverse_transform"));
        return call(inverse_transform, to_numpy(y_pred));
    }
    return to_numpy(y_pred);
}

const Param targets_params[] = {{"self"}, {"y"}};
const Param fit_params[] = {{"self"}, {"X"}, {"y"}, {"batch_size_override"}};
const Param predict_params[] = {{"self"}, {"X"}};

const FunctionSpec fit_transform_targets_spec{"_fit_transform_targets", targets_params, fit_transform_targets};
const FunctionSpec fit_model_spec{"_fit", fit_params, regressor_fit_model};
const FunctionSpec fit_spec{"fit", fit_params, regressor_fit};
const FunctionSpec predict_spec{"predict", predict_params, regressor_predict};

/// torch.nn.MSELoss | torch.nn.L1Loss | torch.nn.SmoothL1Loss
py::object loss_fn_annotation(const Scope& s) {
    py::object mse = getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("MSELoss"));
    py::object l1 = getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("L1Loss"));
    py::object either = union_of(mse, l1);
    py::object smooth_l1 = getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("SmoothL1Loss"));
    return union_of(either, smooth_l1);
}

void regressor_body(const Scope& s) {
    s.annotate(NAME("loss_fn"), loss_fn_annotation(s));
    def_constructor(s, "L1");

    py::dict targets_annotations;
    targets_annotations["y"] = ndarray_annotation(s);
    targets_annotations["return"] = ndarray_annotation(s);
    s.def(fit_transform_targets_spec, {none(), none(), targets_annotations});

    py::dict fit_model_annotations = fit_annotations(s, false);
    fit_model_annotations["return"] = s.name(NAME("Self"));
    // The single default, None, belongs to the last parameter, batch_size_override.
    s.def(fit_model_spec, {py::make_tuple(none()), none(), fit_model_annotations});

    py::dict annotations = fit_annotations(s, false);
    // The return annotation is a string because the class name is not bound yet while the class
    // body runs.
    annotations["return"] = "OVRARegressor";
    s.def(fit_spec, {py::make_tuple(none()), none(), annotations});

    def_predict(s, predict_spec);

    def_save(s, regressor_save_spec);
    def_load(s, regressor_load_spec);
}

}  // namespace

void define_regressor(const Scope& module) {
    // RegressorMixin comes first, so its attributes win over those of OVRABase in method
    // resolution.
    class_statement(module, "OVRARegressor", {NAME("RegressorMixin"), NAME("OVRABase")}, regressor_body);
}

}  // namespace ovra
