// OVRAClassifier: one-hot targets in the order of classes_, cross-entropy, softmax probabilities.
#include "annotations.hpp"
#include "class_statement.hpp"
#include "definitions.hpp"
#include "estimator.hpp"
#include "hyper_parameters.hpp"
#include "layers.hpp"
#include "persistence.hpp"

namespace ovra {

namespace {

/// The one-hot rows of the labels y, in the order of the estimator's classes_.
Object one_hot(const Call& c, Handle self, Handle y) {
    // A label listed twice maps to its last position.
    Object class_to_index = new_dict();
    long position = 0;
    // Positions follow the iteration order of classes_, which fixes the column each label gets.
    for (const Object& label : iterate(getattr(self, NAME("classes_"))))
        set_item(class_to_index, label, integer(position++));
    Object vectorize = getattr(c.global(NAME("np")), NAME("vectorize"));
    Object y_indices = call(call(vectorize, getattr(class_to_index, NAME("get"))), y);
    Object eye = getattr(c.global(NAME("np")), NAME("eye"));
    // Indexing the identity matrix by the label positions picks one row per label. With classes_
    // [a, b, c] and y [c, a], the indices are [2, 0] and the rows [0, 0, 1] and [1, 0, 0].
    return item(call(eye, length(getattr(self, NAME("classes_")))), y_indices);
}

constexpr Param fit_params[] = {{"self"}, {"X"}, {"y"}, {"classes"}, {"batch_size_override"}};

Object classifier_fit_model(const Call& c) {
    auto [self, X, y, given_classes, batch_size_override] = c.arguments(fit_params);
    Object classes = hold(given_classes);
    // np.unique yields the distinct labels sorted, so y [b, a, b] gives [a, b]. Classes passed in
    // keep the caller's order and may include labels that y lacks.
    if (is_none(classes)) classes = call(getattr(c.global(NAME("np")), NAME("unique")), y);
    // Stored before the next steps because one_hot and the output count both read classes_ back
    // from self.
    setattr(self, NAME("classes_"), call(getattr(c.global(NAME("np")), NAME("array")), classes));
    Object y_onehot = one_hot(c, self, y);
    // The second dimension of X is its number of columns, so X must have at least two dimensions.
    setattr(self, NAME("input_operator_count"), item(getattr(X, NAME("shape")), integer(1)));
    setattr(self, NAME("output_operator_count"), length(getattr(self, NAME("classes_"))));
    check_operator_counts(self);
    assemble_layer_stack(c, self);
    select_loss(c, self, {{"cross_entropy", "CrossEntropyLoss"}});
    // Training sees the one-hot rows in place of the labels. The loop returns self, which becomes
    // the result of _fit.
    return call_method(self, NAME("_train_loop"), X, y_onehot, batch_size_override);
}

Object classifier_fit(const Call& c) {
    auto [self, X, y, classes, batch_size_override] = c.arguments(fit_params);
    begin_fit(c, self, X, y, batch_size_override);
    call_method(self, NAME("_fit"), X, y, classes, batch_size_override);
    // Reached only when _fit returns normally; an exception during training skips it.
    setattr(self, NAME("_is_fitted"), Py_True);
    return hold(self);
}

/// torch.softmax(logits, dim=1), inside the no-grad context.
Object softmax(const Call& c, Object logits) {
    // This local hides the enclosing function of the same name, so the call below goes to torch's
    // softmax and does not recurse.
    Object softmax = getattr(c.global(NAME("torch")), NAME("softmax"));
    // Dimension 1 runs across the classes, so each row sums to 1: logits [0, 0] become [0.5, 0.5].
    return call(softmax, logits, "dim"_kw = integer(1));
}

constexpr Param predict_params[] = {{"self"}, {"X"}};

Object predict_proba(const Call& c) {
    auto [self, X] = c.arguments(predict_params);
    return to_numpy(predict_without_grad(c, self, X, softmax, "y_pred_prob"));
}

Object classifier_predict(const Call& c) {
    auto [self, X] = c.arguments(predict_params);
    // Goes through the Python method, so a subclass's predict_proba also decides the predicted
    // labels.
    Object y_pred_prob = call_method(self, NAME("predict_proba"), X);
    Object argmax = getattr(c.global(NAME("np")), NAME("argmax"));
    // Takes the most probable column per row, the first one on a tie: [0.2, 0.5, 0.3] gives 1,
    // hence classes_[1].
    Object y_pred_indices = call(argmax, y_pred_prob, "axis"_kw = integer(1));
    Object classes = getattr(self, NAME("classes_"));
    // A loaded classifier may hold its labels as a plain list, which cannot take an index array.
    if (PyList_Check(classes.ptr())) classes = call(getattr(c.global(NAME("np")), NAME("array")), classes);
    return item(classes, y_pred_indices);
}

const FunctionDef fit_model_def{"_fit", fit_params, classifier_fit_model};
const FunctionDef fit_def{"fit", fit_params, classifier_fit};
const FunctionDef predict_proba_def{"predict_proba", predict_params, predict_proba};
const FunctionDef predict_def{"predict", predict_params, classifier_predict};

void classifier_body(const Scope& s) {
    s.annotate(NAME("loss_fn"), getattr(s.attribute(NAME("torch"), NAME("nn")), NAME("CrossEntropyLoss")));
    def_constructor(s, "cross_entropy");

    Object fit_model_annotations = fit_annotations(s, true);
    set_item(fit_model_annotations, NAME("return"), s.name(NAME("Self")));
    // Two defaults for five parameters: classes and batch_size_override may be omitted, while
    // self, X and y are required.
    s.def(fit_model_def, {tuple_of(Py_None, Py_None), none(), fit_model_annotations});

    Object annotations = fit_annotations(s, true);
    // A string, because the class name is not bound in the module until after this body has run.
    set_item(annotations, NAME("return"), text("OVRAClassifier"));
    s.def(fit_def, {tuple_of(Py_None, Py_None), none(), annotations});

    def_predict(s, predict_proba_def);
    def_predict(s, predict_def);

    def_save(s, classifier_save_def);
    def_load(s, classifier_load_def);
}

}  // namespace

// The mixin comes first so that its methods take precedence over those of OVRABase, which must
// already be defined in the module.
void define_classifier(const Scope& module) {
    class_statement(module, "OVRAClassifier", {NAME("ClassifierMixin"), NAME("OVRABase")}, classifier_body);
}

}  // namespace ovra
