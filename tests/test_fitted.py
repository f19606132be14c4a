"""The fitted check and the two importance properties."""

import re

import numpy as np
import pytest
import torch
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from ovrasklearn import OVRAClassifier, OVRARegressor
from conftest import NOT_FITTED

ESTIMATORS = [OVRARegressor, OVRAClassifier]
PROPERTIES = ["weight_feature_importances_", "grad_feature_importances_"]


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def reading(cls):
    """An estimator of a subclass that logs every attribute it is asked for; and the log."""
    reads = []

    class Reading(cls):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    return Reading(), reads


@pytest.fixture
def fitted(regression_data):
    return OVRARegressor(epochs=3).fit(*regression_data)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("value", [True, 1, "yes", [0]])
def test_check_passes_for_a_true_flag(cls, value):
    est = cls()
    est._is_fitted = value
    assert est.check_is_fitted() is None
    assert est.__sklearn_is_fitted__() is True
    check_is_fitted(est)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("value", [False, None, 0, [], ""])
def test_check_fails_for_a_false_flag(cls, value):
    est = cls()
    est._is_fitted = value
    with pytest.raises(ValueError, match=f"^{re.escape(NOT_FITTED)}$") as raised:
        est.check_is_fitted()
    assert raised.value.args == (NOT_FITTED,)
    assert est.__sklearn_is_fitted__() is False
    with pytest.raises(NotFittedError):
        check_is_fitted(est)


def test_an_error_of_the_truth_test_passes_through():
    est = OVRARegressor()
    est._is_fitted = Truthless()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        est.check_is_fitted()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_an_estimator_without_the_flag_raises_attribute_error(cls):
    est = cls.__new__(cls)
    with pytest.raises(AttributeError, match="_is_fitted"):
        est.check_is_fitted()


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_of_an_unfitted_estimator_raise_before_reading_anything(cls, name):
    est, reads = reading(cls)
    est.weighted_layer = est._grad_feature_importances = object()
    reads.clear()
    with pytest.raises(ValueError, match=re.escape(NOT_FITTED)):
        getattr(est, name)
    assert reads == [name, "check_is_fitted", "_is_fitted"]


@pytest.mark.parametrize("dropout_rate", [0.0, 0.3])
def test_weight_importances_are_read_from_the_stack_at_every_access(regression_data, dropout_rate):
    est = OVRARegressor(epochs=3, dropout_rate=dropout_rate).fit(*regression_data)
    first = est.weight_feature_importances_
    assert type(first) is np.ndarray and first.shape == (3,) and np.all(np.isfinite(first))
    second = est.weight_feature_importances_
    assert second is not first
    np.testing.assert_array_equal(second, first)
    np.testing.assert_allclose(first, est.weighted_layer.get_weights_by_feature().detach().numpy())

    with torch.no_grad():
        layer = est.weighted_layer if dropout_rate == 0.0 else est.weighted_layer.underlying_layer
        layer.feature_weights.mul_(2.0)
    np.testing.assert_allclose(est.weight_feature_importances_, 2.0 * first)


def test_weight_importances_go_through_detach_cpu_numpy():
    calls = []

    class Result:
        def __init__(self, step):
            self.step = step

        def __getattr__(self, name):
            def call(*args, **kwargs):
                calls.append((self.step, name, args, kwargs))
                return Result(name)

            return call

    class Stack:
        def get_weights_by_feature(self, *args, **kwargs):
            calls.append(("stack", "get_weights_by_feature", args, kwargs))
            return Result("get_weights_by_feature")

    est = OVRARegressor()
    est._is_fitted = True
    est.weighted_layer = Stack()
    assert est.weight_feature_importances_.step == "numpy"
    assert calls == [
        ("stack", "get_weights_by_feature", (), {}),
        ("get_weights_by_feature", "detach", (), {}),
        ("detach", "cpu", (), {}),
        ("cpu", "numpy", (), {}),
    ]


def test_grad_importances_are_the_stored_object(fitted):
    stored = fitted._grad_feature_importances
    assert type(stored) is np.ndarray and stored.shape == (3,)
    assert fitted.grad_feature_importances_ is stored
    assert fitted.grad_feature_importances_ is stored
    fitted._grad_feature_importances = marker = object()
    assert fitted.grad_feature_importances_ is marker


@pytest.mark.parametrize("cls, data", [(OVRARegressor, "regression_data"),
                                       (OVRAClassifier, "classification_data")])
def test_grad_importances_are_none_when_not_computed(cls, data, request):
    X, y = request.getfixturevalue(data)
    est = cls(epochs=2).fit(X, y)
    assert est.grad_feature_importances_ is not None
    est.set_params(calculate_feature_importances=False).fit(X, y)
    assert est.grad_feature_importances_ is None
    assert est.weight_feature_importances_.shape == (3,)


def test_properties_honour_an_overridden_check():
    calls = []

    class Lenient(OVRARegressor):
        def check_is_fitted(self):
            calls.append("checked")
            return "ignored"

    class Stack:
        def get_weights_by_feature(self):
            return torch.tensor([1.0, 2.0])

    est = Lenient()
    est.weighted_layer = Stack()
    assert est.grad_feature_importances_ is None
    np.testing.assert_array_equal(est.weight_feature_importances_, [1.0, 2.0])
    assert calls == ["checked", "checked"]


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_raise_what_an_overridden_check_raises(fitted, name):
    class Strict(OVRARegressor):
        def check_is_fitted(self):
            raise LookupError("strict")

    fitted.__class__ = Strict
    with pytest.raises(LookupError, match="strict"):
        getattr(fitted, name)


def test_a_fit_marks_the_estimator_fitted_for_scikit_learn_too(fitted):
    assert fitted._is_fitted is True
    fitted.check_is_fitted()
    assert fitted.__sklearn_is_fitted__() is True
    check_is_fitted(fitted)


def test_a_failed_refit_keeps_the_flag_and_the_properties_read_what_it_left(fitted, regression_data):
    old_stack, old_grads = fitted.weighted_layer, fitted._grad_feature_importances
    fitted.verbose = "loud"  # fails in the first epoch, after the optimizer step
    with pytest.raises(TypeError):
        fitted.fit(*regression_data)
    fitted.check_is_fitted()
    assert fitted.weighted_layer is not old_stack
    np.testing.assert_array_equal(
        fitted.weight_feature_importances_, fitted.weighted_layer.get_weights_by_feature().detach().numpy()
    )
    assert fitted.grad_feature_importances_ is old_grads
