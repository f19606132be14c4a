/*
 * Drives torch and the estimator through Python attribute lookups and calls, for the steps that
 * fitting and prediction share. Hyper-parameters are read from self and torch from the module's
 * globals at the time of use, so nothing is cached here between calls. In prediction, X becomes a
 * tensor on self.device, passes through weighted_layer whole or in chunks, and then through the
 * optional step.
 */
#include "estimator.hpp"

#include "annotations.hpp"
#include "context.hpp"
#include "training.hpp"

namespace ovra {

namespace {

[[noreturn]] void raise_unsupported_loss(Handle self) {
    Object prefix = text("Unsupported loss function: ");
    Object shown = format(getattr(self, NAME("loss")), "");
    PyErr_SetObject(PyExc_ValueError, concat(prefix, shown).ptr());
    throw PythonError();
}

/// The layer output over all rows, or over chunks of batch_size rows collected on the CPU.
Object forward_rows(const Call& c, Handle self, Handle test_data) {
    // Without a positive batch_size the output stays on its device and is not detached; to_numpy
    // can take either form.
    if (!batch_size_is_positive(self)) return call(getattr(self, NAME("weighted_layer")), test_data);
    Object outputs = new_list();
    Object split = getattr(c.global(NAME("torch")), NAME("split"));
    Object batch_size = getattr(self, NAME("batch_size"));
    for (const Object& chunk : iterate(call(split, test_data, batch_size))) {
        Object out = call(getattr(self, NAME("weighted_layer")), chunk);
        // Each chunk's output moves to the CPU before the next chunk runs, so outputs do not pile
        // up on the device. Ten rows with batch_size 4 give chunks of 4, 4 and 2, which cat joins
        // in row order.
        append(outputs, call_method(call_method(out, NAME("cpu")), NAME("detach")));
    }
    return call(getattr(c.global(NAME("torch")), NAME("cat")), outputs);
}

}  // namespace

void def_predict(const Scope& s, const FunctionDef& def) {
    Object annotations = new_dict();
    set_item(annotations, NAME("X"), ndarray_annotation(s));
    set_item(annotations, NAME("return"), ndarray_annotation(s));
    s.def(def, {none(), none(), annotations});
}

void begin_fit(const Call& c, Handle self, Handle X, Handle y, Handle batch_size_override) {
    if (is_none(y)) raise_value_error("Target values (y) must be provided and cannot be None.");
    if (!is_none(batch_size_override)) {
        Object total = call(builtin(c.names, NAME("sum")), batch_size_override);
        Object rows = item(getattr(X, NAME("shape")), integer(0));
        // Overrides [3, 5] pass for 8 rows; [3, 4] sum to 7 and raise.
        if (truth(compare(total, rows, Py_NE)))
            raise_value_error(
                "The sum of batch sizes in `batch_size_override` must be equal to the number of rows in X.");
    }
    Object manual_seed = getattr(c.global(NAME("torch")), NAME("manual_seed"));
    // Seeding comes last, so a rejected call leaves the generator's state alone.
    call(manual_seed, getattr(self, NAME("random_state")));
}

void check_operator_counts(Handle self) {
    require(!is_none(getattr(self, NAME("input_operator_count"))));
    require(!is_none(getattr(self, NAME("output_operator_count"))));
}

void select_loss(const Call& c, Handle self, std::initializer_list<LossChoice> table) {
    for (const LossChoice& choice : table) {
        // Python equality decides the match, and loss_fn is set only once the torch.nn class has
        // been found and constructed.
        if (!truth(compare(getattr(self, NAME("loss")), text(choice.loss), Py_EQ))) continue;
        Object nn = getattr(c.global(NAME("torch")), NAME("nn"));
        Object loss_type = getattr(nn, text(choice.module_name).ptr());
        setattr(self, NAME("loss_fn"), call(loss_type));
        return;
    }
    raise_unsupported_loss(self);
}

Object predict_without_grad(const Call& c, Handle self, Handle X, OutputStep step,
                                const char* result_name) {
    call_method(self, NAME("check_is_fitted"));
    Object tensor = getattr(c.global(NAME("torch")), NAME("tensor"));
    Object device = getattr(self, NAME("device"));
    Object test_data = call(tensor, X, "device"_kw = device);
    Object no_grad = call(getattr(c.global(NAME("torch")), NAME("no_grad")));
    Object result;
    with_block(c, no_grad, [&] {
        call_method(getattr(self, NAME("weighted_layer")), NAME("eval"));
        Object output = forward_rows(c, self, test_data);
        result = step ? step(c, std::move(output)) : std::move(output);
    });
    // Still empty when the body raised and the context's __exit__ suppressed it: with_block then
    // returns normally, and the unbound local is reported as Python would.
    if (!result) {
        PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                     result_name);
        throw PythonError();
    }
    return result;
}

Object to_numpy(Handle tensor) {
    // numpy() refuses tensors that are on another device or require grad, hence the two calls
    // before it.
    return call_method(call_method(call_method(tensor, NAME("cpu")), NAME("detach")), NAME("numpy"));
}

}  // namespace ovra
