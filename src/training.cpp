// The training loops: full batch and mini-batch, the progress bar, the per-epoch loss record and
// the gradient feature importances that follow the last epoch.
#include "training.hpp"

namespace ovra {

namespace {

/// torch.tensor(data, dtype=torch.float32, device=self.device), or of data[rows] when rows are given
Object float_tensor(const Call& c, Handle self, Handle data, Handle rows = {}) {
    Object tensor = getattr(c.global(NAME("torch")), NAME("tensor"));
    Object values = rows ? item(data, rows) : hold(data);
    Object float32 = getattr(c.global(NAME("torch")), NAME("float32"));
    Object device = getattr(self, NAME("device"));
    return call(tensor, values, "dtype"_kw = float32, "device"_kw = device);
}

/// tqdm(range(self.epochs), disable=self.verbose == 0)
Object progress_bar(const Call& c, Handle self) {
    Object tqdm = c.global(NAME("tqdm"));
    Object epochs = call(reinterpret_cast<PyObject*>(&PyRange_Type), getattr(self, NAME("epochs")));
    Object disable = compare(getattr(self, NAME("verbose")), integer(0), Py_EQ);
    return call(tqdm, epochs, "disable"_kw = disable);
}

/// self.verbose > 0
bool shows_progress_text(Handle self) { return truth(compare(getattr(self, NAME("verbose")), integer(0), Py_GT)); }

bool is_first_epoch(Handle epoch) { return truth(compare(epoch, integer(0), Py_EQ)); }

/// The bar's text: the first epoch's loss in the description, the current one in the postfix.
/// `current` is a loss tensor (its item() is read for the postfix) or already a float.
void set_progress_text(Handle pbar, Handle initial_loss, Handle current, bool current_is_tensor) {
    Object set_description = getattr(pbar, NAME("set_description"));
    Object label = text("Training initial loss: ");
    call(set_description, concat(label, format(initial_loss, ".4f")));
    Object set_postfix = getattr(pbar, NAME("set_postfix"));
    Object loss = current_is_tensor ? call_method(current, NAME("item")) : hold(current);
    call(set_postfix, "loss"_kw = format(loss, ".4f"));
}

/// One optimizer step on a batch; returns the loss tensor.
Object train_step(Handle self, Handle inputs, Handle targets) {
    Object outputs = call(getattr(self, NAME("weighted_layer")), inputs);
    Object loss = call(getattr(self, NAME("loss_fn")), outputs, targets);
    call_method(loss, NAME("backward"));
    call_method(getattr(self, NAME("optimizer")), NAME("step"));
    call_method(getattr(self, NAME("optimizer")), NAME("zero_grad"));
    return loss;
}

/// The gradients of the summed outputs with respect to `inputs`, as a NumPy array; the tensor's
/// own requires_grad flag is put back afterwards.
Object input_gradients(const Call& c, Handle self, Handle inputs) {
    Object input_requires_grad = getattr(inputs, NAME("requires_grad"));
    setattr(inputs, NAME("requires_grad"), Py_True);
    Object outputs = call(getattr(self, NAME("weighted_layer")), inputs);
    Object backward = getattr(outputs, NAME("backward"));
    call(backward, call(getattr(c.global(NAME("torch")), NAME("ones_like")), outputs));
    Object grads = call_method(call_method(getattr(inputs, NAME("grad")), NAME("cpu")), NAME("numpy"));
    setattr(inputs, NAME("requires_grad"), input_requires_grad);
    return grads;
}

/// Replaces each group's columns by their row mean, then stores the signed column means.
void store_gradient_importances(Handle self, Handle grads) {
    if (!is_none(getattr(self, NAME("groups")))) {
        Object all_rows = steal(PySlice_New(nullptr, nullptr, nullptr));
        for (const Object& group : iterate(getattr(self, NAME("groups")))) {
            Object columns = tuple_of(all_rows, group);
            Object mean = getattr(item(grads, columns), NAME("mean"));
            set_item(grads, columns, call(mean, "axis"_kw = integer(1), "keepdims"_kw = Py_True));
        }
    }
    Object mean = getattr(grads, NAME("mean"));
    setattr(self, NAME("_grad_feature_importances"), call(mean, "axis"_kw = integer(0)));
}

/// Clears the importances of an earlier run; says whether this run computes new ones, and if so
/// switches the layer stack to evaluation mode.
bool begin_importance_pass(Handle self) {
    setattr(self, NAME("_grad_feature_importances"), Py_None);
    if (!truth(getattr(self, NAME("calculate_feature_importances")))) return false;
    call_method(getattr(self, NAME("weighted_layer")), NAME("eval"));
    return true;
}

constexpr Param fit_no_batch_params[] = {{"self"}, {"X"}, {"y"}};

Object fit_no_batch(const Call& c) {
    auto [self, X, y] = c.arguments(fit_no_batch_params);
    Object X_tensor = float_tensor(c, self, X);
    Object y_tensor = float_tensor(c, self, y);
    Object pbar = progress_bar(c, self);
    Object initial_loss = real(0.0);
    for (const Object& epoch : iterate(pbar)) {
        Object loss = train_step(self, X_tensor, y_tensor);
        Object value = call_method(loss, NAME("item"));
        set_item(getattr(self, NAME("_loss_dict")), epoch, value);
        if (shows_progress_text(self)) {
            // item() again, not `value`: each use reads the loss anew.
            if (is_first_epoch(epoch)) initial_loss = call_method(loss, NAME("item"));
            set_progress_text(pbar, initial_loss, loss, true);
        }
    }
    if (begin_importance_pass(self)) store_gradient_importances(self, input_gradients(c, self, X_tensor));
    return none();
}

/// The batches of one call: a shuffled DataLoader, or the list of (inputs, targets) chunks of one
/// permutation of the rows, made once and reused by every epoch.
Object batch_source(const Call& c, Handle self, Handle X, Handle y, Handle batch_size_override,
                        Handle use_dataloader) {
    if (truth(use_dataloader)) {
        Object dataset_type = c.global(NAME("TensorDataset"));
        Object inputs = float_tensor(c, self, X);
        Object targets = float_tensor(c, self, y);
        Object dataset = call(dataset_type, inputs, targets);
        Object dataloader = c.global(NAME("DataLoader"));
        Object batch_size = getattr(self, NAME("batch_size"));
        return call(dataloader, dataset, "batch_size"_kw = batch_size, "shuffle"_kw = Py_True);
    }
    Object randperm = getattr(c.global(NAME("torch")), NAME("randperm"));
    Object shuffle_index = call(randperm, item(getattr(X, NAME("shape")), integer(0)));
    Object X_shuffled = float_tensor(c, self, X, shuffle_index);
    Object y_shuffled = float_tensor(c, self, y, shuffle_index);
    Object batch_size =
        is_none(batch_size_override) ? getattr(self, NAME("batch_size")) : hold(batch_size_override);
    Object split = getattr(c.global(NAME("torch")), NAME("split"));
    Object X_batches = call(split, X_shuffled, batch_size);
    split = getattr(c.global(NAME("torch")), NAME("split"));  // anew: the first split may have rebound it
    Object y_batches = call(split, y_shuffled, batch_size);
    Object pairs = call(reinterpret_cast<PyObject*>(&PyZip_Type), X_batches, y_batches, "strict"_kw = Py_False);
    return steal(PySequence_List(pairs.ptr()));
}

constexpr Param fit_batch_params[] = {{"self"}, {"X"}, {"y"}, {"batch_size_override"}, {"use_dataloader"}};

Object fit_batch(const Call& c) {
    auto [self, X, y, batch_size_override, use_dataloader] = c.arguments(fit_batch_params);
    Object dataloader = batch_source(c, self, X, y, batch_size_override, use_dataloader);
    Object pbar = progress_bar(c, self);
    Object initial_loss = real(0.0);
    for (const Object& epoch : iterate(pbar)) {
        Object running_loss = real(0.0);
        for (const Object& batch : iterate(dataloader)) {
            Object pair[2];
            unpack(batch, pair, 2);
            Object loss = train_step(self, pair[0], pair[1]);
            running_loss = steal(PyNumber_InPlaceAdd(running_loss.ptr(), call_method(loss, NAME("item")).ptr()));
        }
        running_loss = steal(PyNumber_InPlaceTrueDivide(running_loss.ptr(), length(dataloader).ptr()));
        if (shows_progress_text(self)) {
            if (is_first_epoch(epoch)) initial_loss = running_loss;
            set_progress_text(pbar, initial_loss, running_loss, false);
        }
        set_item(getattr(self, NAME("_loss_dict")), epoch, running_loss);
    }
    if (begin_importance_pass(self)) {
        Object grads_list = new_list();
        for (const Object& batch : iterate(dataloader)) {
            Object pair[2];
            unpack(batch, pair, 2);
            append(grads_list, input_gradients(c, self, pair[0]));
        }
        Object concat = getattr(c.global(NAME("np")), NAME("concat"));
        store_gradient_importances(self, call(concat, grads_list));
    }
    return none();
}

}  // namespace

const FunctionDef fit_no_batch_def{"_fit_no_batch", fit_no_batch_params, fit_no_batch};
const FunctionDef fit_batch_def{"_fit_batch", fit_batch_params, fit_batch};

bool batch_size_is_positive(Handle estimator) {
    // Read once for each test: the first read may run code (a property) that changes it.
    return truth(getattr(estimator, NAME("batch_size"))) &&
           truth(compare(getattr(estimator, NAME("batch_size")), integer(0), Py_GT));
}

}  // namespace ovra
