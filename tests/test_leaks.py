"""Repeated use keeps no reference to the caller's arrays and releases dropped estimators."""

import gc
import sys
import weakref

import pytest

from ovrasklearn import OVRAClassifier, OVRARegressor


@pytest.mark.parametrize(
    "cls, batch_size, data",
    [
        (OVRARegressor, None, "regression_data"),
        (OVRARegressor, 16, "regression_data"),
        (OVRAClassifier, None, "classification_data"),
        (OVRAClassifier, 16, "classification_data"),
    ],
)
def test_fit_and_predict_cycles_leave_reference_counts_unchanged(cls, batch_size, data, request):
    X, y = request.getfixturevalue(data)
    estimator = cls(epochs=2, batch_size=batch_size, dropout_rate=0.1)
    estimator.fit(X, y).predict(X)
    before = sys.getrefcount(X), sys.getrefcount(y)
    for _ in range(200):
        estimator.fit(X, y).predict(X)
    assert (sys.getrefcount(X), sys.getrefcount(y)) == before


@pytest.mark.parametrize("cls", [OVRARegressor, OVRAClassifier])
def test_a_dropped_estimator_and_its_layer_stack_are_collected(cls, classification_data):
    X, y = classification_data
    estimator = cls(epochs=2).fit(X, y)
    estimator.predict(X)
    refs = weakref.ref(estimator), weakref.ref(estimator.weighted_layer)
    del estimator
    gc.collect()
    assert [ref() for ref in refs] == [None, None]
