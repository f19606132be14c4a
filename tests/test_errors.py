"""Where an error raised inside the module shows in the caller's traceback."""

import traceback

import numpy as np
import pytest

import ovrasklearn
from ovrasklearn import OVRAClassifier, OVRARegressor


def fitted(**params):
    X = np.random.default_rng(0).normal(size=(10, 2))
    return OVRARegressor(epochs=1, calculate_feature_importances=False, **params).fit(X, X.sum(1))


def failing_layer(rows):
    raise RuntimeError("layer failed")


def with_batch_size(est, batch_size):
    est.batch_size = batch_size
    return est


CASES = {
    "a loss the fit rejects": (lambda X: OVRARegressor(loss="bogus", epochs=1).fit(X, X.sum(1)),
                               ValueError, "OVRARegressor._fit"),
    "prediction before fitting": (lambda X: OVRAClassifier().predict(X), ValueError, "OVRABase.check_is_fitted"),
    "a batch size that does not compare": (lambda X: with_batch_size(fitted(), "x").predict(X),
                                           TypeError, "OVRARegressor.predict"),
    "input that PyTorch's C code refuses": (lambda X: fitted().predict("rows"), TypeError, "OVRARegressor.predict"),
}


@pytest.mark.parametrize("call, error, function", CASES.values(), ids=CASES.keys())
def test_an_error_raised_by_the_module_names_the_function_that_failed(call, error, function):
    with pytest.raises(error) as caught:
        call(np.zeros((4, 2)))
    *_, last = traceback.extract_tb(caught.value.__traceback__)
    assert (last.filename, last.name) == (ovrasklearn.__file__, function)


def test_an_error_of_python_code_keeps_its_own_traceback():
    est = fitted()
    est.weighted_layer = failing_layer
    failing_layer.eval = lambda: None
    with pytest.raises(RuntimeError) as caught:
        est.predict(np.zeros((4, 2)))
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-1] == "failing_layer" and not any(name.startswith("OVRA") for name in names)


def test_an_argument_error_has_no_entry_of_the_function_as_for_python_functions():
    with pytest.raises(TypeError) as caught:
        OVRARegressor().fit(np.zeros((4, 2)))
    *_, last = traceback.extract_tb(caught.value.__traceback__)
    assert last.filename == __file__
