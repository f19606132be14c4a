// OVRAClassifier: one-hot targets in the order of classes_, cross-entropy, softmax probabilities.
#include "annotations.hpp"
#include "definitions.hpp"
#include "estimator.hpp"
#include "layers.hpp"
#include "persistence.hpp"

namespace ovra {

namespace {

/// The one-hot rows of the labels y, in the order of the estimator's classes_.
py::object one_hot(const Call& c, py::handle self, py::handle y) {
    // A label listed twice maps to its last position.
    py::dict class_to_index;
    // With classes_ ["a", "b", "c"] and y ["c", "a"], the indices are [2, 0] and the result is the
    // rows [0, 0, 1] and [1, 0, 0].
    long position = 0;
    for (py::handle label : getattr(self, NAME("classes_"))) set_item(class_to_index, label, integer(position++));
    py::object vectorize = getattr(c.global(NAME("np")), NAME("vectorize"));
    py::object y_indices = call(call(vectorize, getattr(class_to_index, NAME("get"))), y);
    py::object eye = getattr(c.global(NAME("np")), NAME("eye"));
    // Indexing the identity matrix with an array picks one row per label, giving len(y) rows and
    // one column per entry of classes_.
    return item(call(eye, length(getattr(self, NAME("classes_")))), y_indices);
}

// The steps depend on each other: classes_ fixes the one-hot columns and the output count, the
// layer stack must exist before _train_loop builds its optimizer, and the loss is chosen before
// training starts.
py::object classifier_fit_model(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2], batch_size_override = c[4];
    py::object classes = borrow(c[3].ptr());
    // np.unique yields the distinct labels in sorted order. A list from the caller keeps its own
    // order, which becomes the column order of the probabilities, and may name labels absent from
    // y.
    if (is_none(classes)) classes = call(getattr(c.global(NAME("np")), NAME("unique")), y);
    setattr(self, NAME("classes_"), call(getattr(c.global(NAME("np")), NAME("array")), classes));
    py::object y_onehot = one_hot(c, self, y);
    // The input count is the number of columns of X: 4 for a shape of (100, 4).
    setattr(self, NAME("input_operator_count"), item(getattr(X, NAME("shape")), integer(1)));
    setattr(self, NAME("output_operator_count"), length(getattr(self, NAME("classes_"))));
    check_operator_counts(self);
    assemble_layer_stack(self, c.globals());
    select_loss(c, self, {{"cross_entropy", "CrossEntropyLoss"}});
    return call_method(self, NAME("_train_loop"), X, y_onehot, batch_size_override);
}

// begin_fit raises on bad input before _fit changes the estimator, and seeds torch before the
// layers are assembled. The fitted flag is set after _fit returns, so a first fit that fails
// leaves the model unfitted.
py::object classifier_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2], classes = c[3], batch_size_override = c[4];
    begin_fit(c, self, X, y, batch_size_override);
    call_method(self, NAME("_fit"), X, y, classes, batch_size_override);
    setattr(self, NAME("_is_fitted"), Py_True);
    return borrow(self.ptr());
}

/// torch.softmax(logits, dim=1), inside the no-grad context.
py::object softmax(const Call& c, py::object logits) {
    py::object softmax = getattr(c.global(NAME("torch")), NAME("softmax"));
    // Dimension 1 runs over the classes, so each row's probabilities sum to 1.
    return softmax(logits, "dim"_a = 1);
}

py::object predict_proba(const Call& c) {
    py::handle self = c[0], X = c[1];
    return to_numpy(predict_without_grad(c, self, X, softmax, "y_pred_prob"));
}

// Goes through the predict_proba method, so a subclass override is honoured and its fitted check
// applies here too. For a row [0.2, 0.5, 0.3] argmax gives 1 and the answer is classes_[1]; a tie
// goes to the lower index.
py::object classifier_predict(const Call& c) {
    py::handle self = c[0], X = c[1];
    py::object y_pred_prob = call_method(self, NAME("predict_proba"), X);
    py::object argmax = getattr(c.global(NAME("np")), NAME("argmax"));
    py::object y_pred_indices = argmax(y_pred_prob, "axis"_a = 1);
    py::object classes = getattr(self, NAME("classes_"));
    // A loaded classifier may hold its labels as a plain list, which cannot take an index array.
    if (PyList_Check(classes.ptr())) classes = call(getattr(c.global(NAME("np")), NAME("array")), classes);
    return item(classes, y_pred_indices);
}

// fit and _fit share this table, so c[3] is classes and c[4] is batch_size_override in both.
const Param fit_params[] = {{"self"}, {"X"}, {"y"}, {"classes"}, {"batch_size_override"}};
const Param predict_params[] = {{"self"}, {"X"}};

const FunctionSpec fit_model_spec{"_fit", fit_params, classifier_fit_model};
const FunctionSpec fit_spec{"fit", fit_params, classifier_fit};
const FunctionSpec predict_proba_spec{"predict_proba", predict_params, predict_proba};
const FunctionSpec predict_spec{"predict", predict_params, classifier_predict};

void classifier_body(const Scope& s) {
    s.annotate(NAME("loss_fn"), getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("CrossEntropyLoss")));
    def_constructor(s, "cross_entropy");

    py::dict fit_model_annotations = fit_annotations(s, true);
    fit_model_annotations["return"] = s.name(NAME("Self"));
    s.def(fit_model_spec, {py::make_tuple(none(), none()), none(), fit_model_annotations});

    // A second dict is built because the two methods have different return entries and must not
    // share one.
    py::dict annotations = fit_annotations(s, true);
    // The return annotation is a string because the class is not bound in the module until this
    // body has finished.
    annotations["return"] = "OVRAClassifier";
    s.def(fit_spec, {py::make_tuple(none(), none()), none(), annotations});

    def_predict(s, predict_proba_spec);
    def_predict(s, predict_spec);

    def_save(s, classifier_save_spec);
    def_load(s, classifier_load_spec);
}

}  // namespace

void define_classifier(const Scope& module) {
    // The mixin stands before OVRABase so that its attributes win in the method resolution order.
    // OVRABase is found by name, so define_base has to run first.
    class_statement(module, "OVRAClassifier", {NAME("ClassifierMixin"), NAME("OVRABase")}, classifier_body);
}

}  // namespace ovra
