import re
import types

import numpy as np
import pytest
import torch

import ovrasklearn
from ovrasklearn import OVRAClassifier
from conftest import NOT_FITTED, OVERRIDE_MISMATCH, TARGETS_MISSING, TrainsNothing, Tripwire


class CapturingClassifier(TrainsNothing, OVRAClassifier):
    pass


class LogitStack(torch.nn.Module):
    """A layer stack that returns fixed logits per row (or a row-dependent default) and records calls."""

    def __init__(self, classes=3, logits=None):
        super().__init__()
        self.classes = classes
        self.logits = logits
        self.calls = []

    def forward(self, x):
        self.calls.append(types.SimpleNamespace(rows=x.shape[0], training=self.training, grad=torch.is_grad_enabled()))
        if self.logits is not None:
            return torch.tensor(self.logits, dtype=x.dtype)
        return x.sum(dim=1, keepdim=True) * torch.linspace(-1.0, 1.0, self.classes, dtype=x.dtype)


def with_stack(stack, classes, **params):
    """A classifier marked fitted, predicting through `stack` with the labels `classes`."""
    est = OVRAClassifier(**params)
    est.weighted_layer = stack
    est.classes_ = classes
    est._is_fitted = True
    return est


def seeded_state(seed):
    torch.manual_seed(seed)
    return torch.random.get_rng_state()


def scrambled_generator():
    torch.manual_seed(12345)
    torch.rand(7)
    return torch.random.get_rng_state()


# fit: argument tests and seeding

@pytest.mark.parametrize("override", [None, [2], [45]])
def test_fit_rejects_missing_labels_first_and_leaves_the_generator_alone(classification_data, override):
    X, _ = classification_data
    est = OVRAClassifier()
    before = scrambled_generator()
    with pytest.raises(ValueError, match=re.escape(TARGETS_MISSING)):
        est.fit(X, None, None, override)
    assert torch.equal(torch.random.get_rng_state(), before)
    assert not hasattr(est, "classes_")


@pytest.mark.parametrize("override, accepted", [([0, 45], True), ([45], True), ([40, 5], True), ([], False), ([44], False)])
def test_fit_checks_only_the_total_of_the_override(classification_data, override, accepted):
    X, y = classification_data
    est = CapturingClassifier()
    if accepted:
        est.fit(X, y, batch_size_override=override)
        assert est.trained_on[2] is override
    else:
        before = scrambled_generator()
        with pytest.raises(ValueError, match=re.escape(OVERRIDE_MISMATCH)):
            est.fit(X, y, batch_size_override=override)
        assert torch.equal(torch.random.get_rng_state(), before)
        assert not hasattr(est, "classes_")


def test_fit_seeds_torch_from_random_state_on_every_call(classification_data):
    X, y = classification_data
    states = []

    class Recording(CapturingClassifier):
        def _fit(self, X, y, classes=None, batch_size_override=None):
            states.append(torch.random.get_rng_state())
            return super()._fit(X, y, classes, batch_size_override)

    est = Recording(random_state=9)
    for _ in range(2):
        scrambled_generator()
        est.fit(X, y)
    assert len(states) == 2
    assert all(torch.equal(state, seeded_state(9)) for state in states)


# fit: classes and one-hot targets

@pytest.mark.parametrize("labels, classes, expected_classes, positions", [
    ([2, 0, 2, 1], None, [0, 1, 2], [2, 0, 2, 1]),
    (["a", "b", "b", "a"], ["b", "a"], ["b", "a"], [1, 0, 0, 1]),
    (["a", "b", "a", "b"], ["a", "b", "a"], ["a", "b", "a"], [2, 1, 2, 1]),
    ([0, 1, 1, 0], [0, 1, 2, 3], [0, 1, 2, 3], [0, 1, 1, 0]),
    (np.array(["x", "y", "x", "y"]), None, ["x", "y"], [0, 1, 0, 1]),
])
def test_fit_encodes_labels_in_the_order_of_classes(labels, classes, expected_classes, positions):
    X = np.random.default_rng(3).normal(size=(4, 2))
    est = CapturingClassifier()
    assert est.fit(X, labels, classes) is est
    assert isinstance(est.classes_, np.ndarray)
    assert est.classes_.tolist() == expected_classes
    _, onehot, _ = est.trained_on
    np.testing.assert_array_equal(onehot, np.eye(len(expected_classes))[positions])
    assert (est.input_operator_count, est.output_operator_count) == (2, len(expected_classes))
    assert est._is_fitted is True


def test_fit_never_reshapes_the_labels():
    X = np.zeros((4, 2))
    est = CapturingClassifier().fit(X, np.array([[0], [1], [2], [1]]))
    assert est.trained_on[1].shape == (4, 1, 3)
    assert est.output_operator_count == 3


def test_column_shaped_labels_fail_in_the_loss(classification_data):
    X, y = classification_data
    with pytest.raises(RuntimeError):
        OVRAClassifier(epochs=1).fit(X, y.reshape(-1, 1))


@pytest.mark.parametrize("classes, errors", [([], IndexError), ([0, 1], (TypeError, IndexError, ValueError))])
def test_labels_missing_from_classes_fail_in_the_one_hot_step(classification_data, classes, errors):
    X, y = classification_data
    est = OVRAClassifier(epochs=1)
    with pytest.raises(errors):
        est.fit(X, y, classes)
    assert isinstance(est.classes_, np.ndarray)
    assert est.classes_.tolist() == classes
    assert (est.input_operator_count, est.output_operator_count) == (None, None)
    assert not hasattr(est, "weighted_layer")
    assert est._is_fitted is False


def test_fit_accepts_a_plain_list_of_labels_and_keeps_no_scaler(classification_data):
    X, y = classification_data
    est = OVRAClassifier(epochs=3)
    assert est.fit(X, y.tolist()) is est
    assert est.classes_.tolist() == [0, 1, 2]
    assert not hasattr(est, "scaler")
    assert type(est.loss_fn) is torch.nn.CrossEntropyLoss
    assert est.predict(X).shape == (45,)


@pytest.mark.parametrize("loss, shown", [("L1", "L1"), ("CrossEntropy", "CrossEntropy"), (None, "None")])
def test_fit_rejects_losses_other_than_cross_entropy(classification_data, loss, shown):
    X, y = classification_data
    est = OVRAClassifier(loss=loss)
    with pytest.raises(ValueError, match=re.escape(f"Unsupported loss function: {shown}") + "$"):
        est.fit(X, y)
    assert est.classes_.tolist() == [0, 1, 2]
    assert (est.input_operator_count, est.output_operator_count) == (3, 3)
    assert type(est.weighted_layer).__name__ == "WeightedLayer"
    assert not hasattr(est, "loss_fn")


def test_an_unsupported_loss_after_a_fit_keeps_the_estimator_marked_fitted(classification_data):
    X, y = classification_data
    est = OVRAClassifier(epochs=2).fit(X, y)
    old = {name: getattr(est, name) for name in ("classes_", "weighted_layer", "loss_fn", "optimizer")}
    est.loss = "L1"
    with pytest.raises(ValueError, match=re.escape("Unsupported loss function: L1")):
        est.fit(X, y, [0, 1, 2, 3])
    assert est._is_fitted is True
    assert est.classes_.tolist() == [0, 1, 2, 3]
    assert est.output_operator_count == 4
    assert est.weighted_layer is not old["weighted_layer"]
    assert est.loss_fn is old["loss_fn"]
    assert est.optimizer is old["optimizer"]


# predict_proba

def test_a_fitted_classifier_gives_probabilities_in_the_order_of_classes(classification_data):
    X, y = classification_data
    est = OVRAClassifier(epochs=30).fit(X, y, [2, 0, 1])
    proba = est.predict_proba(X)
    assert proba.shape == (45, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)
    # Column j belongs to classes_[j]: the rows of each label give their column the most weight.
    for column, label in enumerate([2, 0, 1]):
        assert proba[y == label].mean(axis=0).argmax() == column
    assert np.mean(est.predict(X) == y) > 0.8


def test_predict_proba_is_a_softmax_over_the_stack_output():
    X = np.random.default_rng(4).normal(size=(6, 3))
    stack = LogitStack(4)
    proba = with_stack(stack, np.arange(4)).predict_proba(X)
    np.testing.assert_allclose(proba, torch.softmax(stack(torch.tensor(X)), dim=1).numpy())


@pytest.mark.parametrize("batch_size, rows", [(None, [10]), (0, [10]), (-1, [10]), (4, [4, 4, 2]), (20, [10])])
def test_predict_proba_runs_one_softmax_over_all_rows(monkeypatch, batch_size, rows):
    X = np.random.default_rng(5).normal(size=(10, 3))
    whole = with_stack(LogitStack(), np.arange(3)).predict_proba(X)
    softmax_rows = []
    real_softmax = torch.softmax

    def softmax(logits, **kwargs):
        softmax_rows.append(len(logits))
        return real_softmax(logits, **kwargs)

    monkeypatch.setattr(torch, "softmax", softmax)
    stack = LogitStack()
    proba = with_stack(stack, np.arange(3), batch_size=batch_size).predict_proba(X)
    assert [call.rows for call in stack.calls] == rows
    assert softmax_rows == [10]
    np.testing.assert_array_equal(proba, whole)
    assert all(not call.training and not call.grad for call in stack.calls)
    assert torch.is_grad_enabled()


def test_a_single_class_gives_one_column_of_ones():
    X = np.random.default_rng(6).normal(size=(8, 2))
    est = OVRAClassifier(epochs=3).fit(X, ["only"] * 8)
    np.testing.assert_array_equal(est.predict_proba(X), np.ones((8, 1)))
    assert est.predict(X).tolist() == ["only"] * 8


# predict

class GuardedLabels(OVRAClassifier):
    @property
    def classes_(self):
        raise AssertionError("classes_ was read")


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_an_unfitted_classifier_refuses_before_anything(classification_data, monkeypatch, method):
    X, _ = classification_data
    monkeypatch.setattr(ovrasklearn, "torch", Tripwire())
    monkeypatch.setattr(ovrasklearn, "np", Tripwire())
    with pytest.raises(ValueError, match=re.escape(NOT_FITTED)):
        getattr(GuardedLabels(), method)(X)


def test_ties_go_to_the_earlier_class():
    logits = [[1.0, 1.0, 0.0], [0.0, 2.0, 2.0], [3.0, 3.0, 3.0], [0.0, 0.0, 1.0]]
    est = with_stack(LogitStack(logits=logits), np.array(["c", "a", "b"]))
    assert est.predict(np.zeros((4, 2))).tolist() == ["c", "a", "c", "b"]


@pytest.mark.parametrize("classes", [np.array(["no", "yes", "maybe"]), ["no", "yes", "maybe"]])
def test_predict_returns_the_labels_of_classes(classes):
    logits = [[0.0, 5.0, 1.0], [9.0, 0.0, 0.0], [0.0, 0.0, 0.1]]
    prediction = with_stack(LogitStack(logits=logits), classes).predict(np.zeros((3, 2)))
    assert isinstance(prediction, np.ndarray)
    assert prediction.dtype.kind == "U"
    assert prediction.tolist() == ["yes", "no", "maybe"]


def test_string_labels_come_back_as_strings(classification_data):
    X, y = classification_data
    names = np.array(["setosa", "versicolor", "virginica"])[y]
    prediction = OVRAClassifier(epochs=5).fit(X, names).predict(X)
    assert prediction.dtype.kind == "U"
    assert set(prediction) <= set(names)


def test_predict_looks_numpy_up_in_the_module(monkeypatch):
    est = with_stack(LogitStack(), np.arange(3))
    monkeypatch.delattr(ovrasklearn, "np")
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")):
        est.predict(np.ones((2, 3)))
