/*
 * Provides the steps that estimators share around training: construction, input checks and seeding
 * before a fit, the choice of loss, and inference without gradients. State lives in Python
 * attributes on self, which the constructor sets to their starting values, except for
 * weighted_layer and loss_fn, which come into being during a fit. A prediction checks the fitted
 * flag, copies the input into a tensor on the estimator's device, runs the layer in one go or in
 * chunks, and applies an optional output step while gradients are still off. The definition
 * helpers attach the matching signatures and annotations to a class body.
 */
#include "estimator.hpp"

#include "annotations.hpp"
#include "context.hpp"
#include "training.hpp"

namespace ovra {

namespace {

// The flag makes a parameter keyword-only, which is why the defaults travel as a dict of keyword
// defaults. The position is the index that construct reads, so loss is c[7], groups c[8] and
// device c[9]; inserting an entry shifts the ones after it.
const Param constructor_params[] = {
    {"self"},
    {"hilbert_space_dim", true},
    {"epochs", true},
    {"random_state", true},
    {"lr", true},
    {"weights_lr", true},
    {"opt_betas", true},
    {"loss", true},
    {"groups", true},
    {"device", true},
    {"batch_size", true},
    {"dropout_rate", true},
    {"verbose", true},
    {"calculate_feature_importances", true},
};

// Stores the arguments without checking them; an unknown loss, for example, surfaces in
// select_loss during a fit. scikit-learn reads parameters back by constructor name, so each
// attribute must keep the name of its parameter.
py::object construct(const Call& c) {
    py::handle self = c[0];
    setattr(self, NAME("hilbert_space_dim"), c[1]);
    setattr(self, NAME("epochs"), c[2]);
    setattr(self, NAME("random_state"), c[3]);
    setattr(self, NAME("lr"), c[4]);
    // With lr 0.1 and no weights_lr, the attribute becomes 0.1. The value is fixed here, so
    // changing lr later does not move it.
    setattr(self, NAME("weights_lr"), is_none(c[5]) ? c[4] : c[5]);
    setattr(self, NAME("opt_betas"), c[6]);
    setattr(self, NAME("device"), c[9]);
    setattr(self, NAME("loss"), c[7]);
    setattr(self, NAME("batch_size"), c[10]);
    setattr(self, NAME("groups"), c[8]);
    setattr(self, NAME("dropout_rate"), c[11]);
    setattr(self, NAME("verbose"), c[12]);
    setattr(self, NAME("calculate_feature_importances"), c[13]);
    setattr(self, NAME("save_model_fn"), Py_None);
    // check_is_fitted reads this attribute directly, so it has to exist from the start.
    setattr(self, NAME("_is_fitted"), Py_False);
    setattr(self, NAME("_grad_feature_importances"), Py_None);
    // Both counts stay None until a fit fills them in, which is the state check_operator_counts
    // rejects.
    setattr(self, NAME("input_operator_count"), Py_None);
    setattr(self, NAME("output_operator_count"), Py_None);
    // A new dict per call keeps instances from sharing one.
    setattr(self, NAME("_loss_dict"), py::dict());
    return none();
}

const FunctionSpec constructor_spec{"__init__", constructor_params, construct};

// The keys must match the names in constructor_params. Every parameter except self has an entry,
// so an estimator can be made without arguments.
py::dict constructor_defaults(const char* loss_default) {
    py::dict defaults;
    defaults["hilbert_space_dim"] = 8;
    defaults["epochs"] = 1000;
    defaults["random_state"] = 0;
    defaults["lr"] = 0.1;
    defaults["weights_lr"] = none();
    defaults["opt_betas"] = none();
    defaults["loss"] = loss_default;
    defaults["groups"] = none();
    defaults["device"] = "cpu";
    defaults["batch_size"] = none();
    defaults["dropout_rate"] = 0.0;
    defaults["verbose"] = 0;
    defaults["calculate_feature_importances"] = true;
    return defaults;
}

/// tuple[float, float] | None
py::object betas_annotation(const Scope& s) {
    py::object tuple = s.name(NAME("tuple"));
    py::object first = s.name(NAME("float"));
    py::object second = s.name(NAME("float"));
    return or_none(subscript(tuple, py::make_tuple(first, second)));
}

py::dict constructor_annotations(const Scope& s) {
    py::dict annotations;
    annotations["hilbert_space_dim"] = s.name(NAME("int"));
    annotations["epochs"] = s.name(NAME("int"));
    annotations["random_state"] = s.name(NAME("int"));
    annotations["lr"] = s.name(NAME("float"));
    annotations["weights_lr"] = or_none(s.name(NAME("float")));
    annotations["opt_betas"] = betas_annotation(s);
    annotations["loss"] = s.name(NAME("str"));
    annotations["groups"] = groups_annotation(s);
    annotations["device"] = s.name(NAME("str"));
    annotations["batch_size"] = or_none(s.name(NAME("int")));
    annotations["dropout_rate"] = s.name(NAME("float"));
    annotations["verbose"] = s.name(NAME("int"));
    annotations["calculate_feature_importances"] = s.name(NAME("bool"));
    annotations["return"] = none();
    return annotations;
}

// The value is rendered as an f-string would render it, so a loss of "abc" ends the message with
// abc, and None is shown as None.
[[noreturn]] void raise_unsupported_loss(py::handle self) {
    py::str prefix("Unsupported loss function: ");
    py::object shown = format(getattr(self, NAME("loss")), "");
    PyErr_SetObject(PyExc_ValueError, steal(PyUnicode_Concat(prefix.ptr(), shown.ptr())).ptr());
    throw py::error_already_set();
}

/// The layer output over all rows, or over chunks of batch_size rows collected on the CPU.
py::object forward_rows(const Call& c, py::handle self, py::handle test_data) {
    // The batch_size path below returns a CPU tensor, while this one leaves the output on the
    // layer's device; to_numpy accepts either.
    if (!batch_size_is_positive(self)) return call(getattr(self, NAME("weighted_layer")), test_data);
    py::list outputs;
    py::object split = getattr(c.global(NAME("torch")), NAME("split"));
    py::object batch_size = getattr(self, NAME("batch_size"));
    // Ten rows with batch_size 4 give chunks of 4, 4 and 2. The chunks keep the row order, so the
    // concatenated output lines up with the input.
    for (py::handle chunk : call(split, test_data, batch_size)) {
        py::object out = call(getattr(self, NAME("weighted_layer")), chunk);
        // Moving each chunk's output to the CPU keeps the results from piling up in device memory.
        outputs.append(call_method(call_method(out, NAME("cpu")), NAME("detach")));
    }
    return call(getattr(c.global(NAME("torch")), NAME("cat")), outputs);
}

}  // namespace

// The loss default is the one part of the constructor that varies between calls; the defaults dict
// is built anew each time, so classes do not share it.
void def_constructor(const Scope& s, const char* loss_default) {
    py::dict kwdefaults = constructor_defaults(loss_default);
    s.def(constructor_spec, {none(), kwdefaults, constructor_annotations(s)});
}

// The return entry is left for the caller to add, and each call gives a new dict that the caller
// may change.
py::dict fit_annotations(const Scope& s, bool with_classes) {
    py::dict annotations;
    annotations["X"] = ndarray_annotation(s);
    annotations["y"] = ndarray_annotation(s);
    if (with_classes) annotations["classes"] = or_none(s.name(NAME("list")));
    annotations["batch_size_override"] = batch_sizes_annotation(s);
    return annotations;
}

void def_predict(const Scope& s, const FunctionSpec& spec) {
    py::dict annotations;
    annotations["X"] = ndarray_annotation(s);
    annotations["return"] = ndarray_annotation(s);
    s.def(spec, {none(), none(), annotations});
}

// Both checks come before seeding, so rejected input leaves torch's random state as it was.
void begin_fit(const Call& c, py::handle self, py::handle X, py::handle y, py::handle batch_size_override) {
    if (is_none(y)) raise_value_error("Target values (y) must be provided and cannot be None.");
    if (!is_none(batch_size_override)) {
        // An override of [3, 3, 4] sums to 10 and needs an X with 10 rows. The sum and the
        // comparison follow Python semantics, so any iterable of numbers will do.
        py::object total = call(builtin(NAME("sum")), batch_size_override);
        py::object rows = item(getattr(X, NAME("shape")), integer(0));
        if (truth(compare(total, rows, Py_NE)))
            raise_value_error(
                "The sum of batch sizes in `batch_size_override` must be equal to the number of rows in X.");
    }
    // This seeds torch's global generator, so it also affects other code in the process that draws
    // from it.
    py::object manual_seed = getattr(c.global(NAME("torch")), NAME("manual_seed"));
    call(manual_seed, getattr(self, NAME("random_state")));
}

// Must run after the counts are assigned; a None in either raises an AssertionError without a
// message.
void check_operator_counts(py::handle self) {
    require(!is_none(getattr(self, NAME("input_operator_count"))));
    require(!is_none(getattr(self, NAME("output_operator_count"))));
}

// Tries the choices in order and stops at the first whose name equals self.loss, then creates that
// torch.nn class without arguments. If none matches, the ValueError is raised and loss_fn keeps
// whatever it held.
void select_loss(const Call& c, py::handle self, std::initializer_list<LossChoice> table) {
    for (const LossChoice& choice : table) {
        if (!truth(compare(getattr(self, NAME("loss")), py::str(choice.loss), Py_EQ))) continue;
        py::object nn = getattr(c.global(NAME("torch")), NAME("nn"));
        py::object loss_type = getattr(nn, py::str(choice.module_name).ptr());
        setattr(self, NAME("loss_fn"), call(loss_type));
        return;
    }
    raise_unsupported_loss(self);
}

py::object predict_without_grad(const Call& c, py::handle self, py::handle X, OutputStep step,
                                const char* result_name) {
    call_method(self, NAME("check_is_fitted"));
    py::object tensor = getattr(c.global(NAME("torch")), NAME("tensor"));
    py::object device = getattr(self, NAME("device"));
    // torch.tensor copies X, so later steps cannot change the caller's array.
    py::object test_data = tensor(X, "device"_a = device);
    py::object no_grad = call(getattr(c.global(NAME("torch")), NAME("no_grad")));
    py::object result;
    with_block(no_grad, [&] {
        // Eval mode turns dropout off, so that predictions do not vary at random. The layer is
        // left in this mode afterwards.
        call_method(getattr(self, NAME("weighted_layer")), NAME("eval"));
        py::object output = forward_rows(c, self, test_data);
        // The step runs inside the block so that its operations are not recorded for gradients
        // either; a null step passes the layer output through.
        result = step ? step(c, std::move(output)) : std::move(output);
    });
    // The result can still be empty here if the context manager's __exit__ returned true and so
    // suppressed an exception from the block. The error then matches what Python raises for a
    // local variable that was not assigned.
    if (!result) {
        PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                     result_name);
        throw py::error_already_set();
    }
    return result;
}

py::object to_numpy(py::handle tensor) {
    return call_method(call_method(call_method(tensor, NAME("cpu")), NAME("detach")), NAME("numpy"));
}

}  // namespace ovra
