"""The estimators as scikit-learn users meet them: real data, pipelines, model selection,
cloning and pickling."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.exceptions import NotFittedError
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.validation import check_is_fitted

from ovrasklearn import OVRAClassifier, OVRARegressor


def regressor():
    return OVRARegressor(epochs=100, lr=0.01, loss="L2")


def classifier(**params):
    return OVRAClassifier(epochs=60, lr=0.01, **params)


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return train_test_split(X, y, random_state=0)


@pytest.fixture(scope="module", params=[load_iris, load_breast_cancer], ids=["iris", "breast_cancer"])
def labelled(request):
    X, y = request.param(return_X_y=True)
    return train_test_split(X, y, random_state=0, stratify=y)


def test_regressor_beats_a_constant_prediction_on_held_out_rows(diabetes):
    X_train, X_test, y_train, y_test = diabetes
    model = regressor().fit(X_train, y_train)
    constant = np.full_like(y_test, y_train.mean())
    assert r2_score(y_test, model.predict(X_test)) > r2_score(y_test, constant) + 0.2


@pytest.mark.parametrize("batch_size", [None, 32])
def test_classifier_beats_the_majority_class_on_held_out_rows(labelled, batch_size):
    X_train, X_test, y_train, y_test = labelled
    model = make_pipeline(StandardScaler(), classifier(batch_size=batch_size)).fit(X_train, y_train)
    majority = np.bincount(y_train).argmax()
    assert model.score(X_test, y_test) > np.mean(y_test == majority) + 0.25
    probabilities = model.predict_proba(X_test)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=1e-5)


@pytest.mark.parametrize("make", [regressor, classifier])
def test_scikit_learn_sees_fitted_state(make):
    estimator = make()
    with pytest.raises(NotFittedError):
        check_is_fitted(estimator)
    X, y = load_iris(return_X_y=True)
    check_is_fitted(estimator.fit(X, y))


def test_regressor_in_a_pipeline_and_cross_validation(diabetes):
    X_train, X_test, y_train, y_test = diabetes
    pipeline = make_pipeline(StandardScaler(), regressor()).fit(X_train, y_train)
    assert pipeline.score(X_test, y_test) > 0.2
    scores = cross_val_score(make_pipeline(StandardScaler(), regressor()), X_train, y_train, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.1)


def test_classifier_cross_validation(labelled):
    X_train, _, y_train, _ = labelled
    scores = cross_val_score(make_pipeline(StandardScaler(), classifier()), X_train, y_train, cv=3)
    assert np.all(scores > 0.7)


@pytest.mark.parametrize(
    "make, data, step",
    [(regressor, load_diabetes, "ovraregressor"), (classifier, load_iris, "ovraclassifier")],
    ids=["regressor", "classifier"],
)
def test_grid_search_in_two_worker_processes(make, data, step):
    X, y = data(return_X_y=True)
    grid = {f"{step}__lr": [0.005, 0.01], f"{step}__epochs": [20, 40]}
    search = GridSearchCV(make_pipeline(StandardScaler(), make()), grid, cv=2, n_jobs=2).fit(X, y)
    assert len(search.cv_results_["params"]) == 4
    assert search.best_estimator_[-1]._is_fitted
    assert np.isfinite(search.score(X, y))


@pytest.mark.parametrize("make", [regressor, classifier])
def test_clone_copies_the_hyper_parameters_and_none_of_the_learned_state(make):
    X, y = load_iris(return_X_y=True)
    fitted = make().set_params(groups=[[0, 1]], weights_lr=0.02).fit(X, y)
    copy = clone(fitted)
    assert copy.get_params() == fitted.get_params()
    assert not copy._is_fitted and not hasattr(copy, "weighted_layer")


@pytest.mark.parametrize("make, data", [(regressor, load_diabetes), (classifier, load_iris)])
def test_pickle_round_trip_predicts_identically(make, data):
    X, y = data(return_X_y=True)
    fitted = make().fit(X, y)
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.predict(X), fitted.predict(X))
    if make is classifier:
        np.testing.assert_array_equal(restored.predict_proba(X), fitted.predict_proba(X))
