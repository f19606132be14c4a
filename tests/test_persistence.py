import gc
import re
import weakref

import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

import ovrasklearn
from ovrasklearn import OVRABase, OVRAClassifier, OVRARegressor
from conftest import NOT_FITTED, NOT_SET, NO_COUNTS
from hyper_parameters import MODEL_PARAMETERS, SAVED, UNSAVED, defaults


COUNT_KEYS = ["input_operator_count", "output_operator_count"]
PARAMETER_KEYS = [name for name, _ in MODEL_PARAMETERS]
SAVE_KEYWORDS = ["scaler", "weighted_layer_state_dict", "model_parameters"]

ESTIMATORS = [OVRARegressor, OVRAClassifier]
MISSING = object()


# ---------------------------------------------------------------- helpers for save


class StateStack:
    """A layer stack stand-in that hands out a new state dict on every `state_dict()` call."""

    def __init__(self):
        self.handed = []

    def state_dict(self, *args, **kwargs):
        assert args == () and kwargs == {}
        state = {"call": len(self.handed)}
        self.handed.append(state)
        return state


class SaveRecorder:
    """A save function that records its calls and returns `result`."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class Falsy(SaveRecorder):
    def __bool__(self):
        return False


class SwapOnTruthTest:
    """Not callable itself: its truth test puts `replacement` on the estimator as its save function."""

    def __init__(self, est, replacement):
        self.est = est
        self.replacement = replacement

    def __bool__(self):
        self.est.save_model_fn = self.replacement
        return True


def fitted(cls, **params):
    """An estimator with the state a fit leaves, put together by hand around a `StateStack`."""
    est = cls(**params)
    est.input_operator_count = 3
    est.output_operator_count = 2
    est.weighted_layer = StateStack()
    if cls is OVRARegressor:
        est.scaler = StandardScaler()
    else:
        est.classes_ = np.array(["a", "b"])
    est._is_fitted = True
    return est


# ---------------------------------------------------------------- save


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("save_fn, is_fitted", [
    (None, False),
    (None, True),
    (False, True),
    (0, True),
    ("", True),
    (Falsy(), False),
    (Falsy(), True),
])
def test_save_refuses_a_missing_save_function_before_the_fitted_check(cls, save_fn, is_fitted):
    est = fitted(cls) if is_fitted else cls()
    est.save_model_fn = save_fn
    with pytest.raises(ValueError, match=re.escape(NOT_SET)):
        est.save()
    if isinstance(save_fn, Falsy):
        assert save_fn.calls == []


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_save_refuses_an_unfitted_estimator_without_calling_the_save_function(cls):
    est = cls()
    est.save_model_fn = save_fn = SaveRecorder()
    with pytest.raises(ValueError, match=re.escape(NOT_FITTED)):
        est.save()
    assert save_fn.calls == []


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("inputs, outputs", [
    (None, 2), (0, 2), (3, None), (3, 0),
    (None, MISSING), (0, MISSING),  # the output count is not read once the input count fails
])
def test_save_refuses_unset_operator_counts(cls, inputs, outputs):
    est = fitted(cls)
    est.save_model_fn = save_fn = SaveRecorder()
    est.input_operator_count = inputs
    if outputs is MISSING:
        del est.output_operator_count
    else:
        est.output_operator_count = outputs
    with pytest.raises(ValueError, match=re.escape(NO_COUNTS)):
        est.save()
    assert save_fn.calls == []
    assert est.weighted_layer.handed == []


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("owner", [OVRABase, OVRARegressor, OVRAClassifier])
def test_a_save_function_on_the_class_is_not_seen_by_estimators(cls, owner, monkeypatch):
    save_fn = SaveRecorder()
    monkeypatch.setattr(owner, "save_model_fn", save_fn)
    est = fitted(cls)
    with pytest.raises(ValueError, match=re.escape(NOT_SET)):
        est.save()
    assert save_fn.calls == []


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_save_calls_the_save_function_read_after_the_checks(cls):
    est = fitted(cls)
    replacement = SaveRecorder()
    est.save_model_fn = SwapOnTruthTest(est, replacement)
    est.save()
    assert len(replacement.calls) == 1


def test_regressor_save_hands_over_its_own_objects():
    est = fitted(OVRARegressor, hilbert_space_dim=5, epochs=7, random_state=3, lr=0.05, weights_lr=0.02,
                 loss="L2", device="cpu", batch_size=16, groups=[[0, 1], [2]], dropout_rate=0.25, verbose=2,
                 opt_betas=(0.8, 0.9), calculate_feature_importances=False)
    est.save_model_fn = save_fn = SaveRecorder(result="ignored")

    assert est.save() is None
    assert est.save() is None

    assert len(est.weighted_layer.handed) == 2
    (args1, first), (args2, second) = save_fn.calls
    assert args1 == args2 == ()
    for kwargs, state in zip([first, second], est.weighted_layer.handed):
        assert list(kwargs) == SAVE_KEYWORDS
        assert kwargs["scaler"] is est.scaler
        assert kwargs["weighted_layer_state_dict"] is state
        parameters = kwargs["model_parameters"]
        assert type(parameters) is dict
        assert list(parameters) == PARAMETER_KEYS
        for key in SAVED + COUNT_KEYS:
            assert parameters[key] is getattr(est, key), key
        assert parameters["classes_"] == []
    assert first["model_parameters"] is not second["model_parameters"]
    assert first["model_parameters"]["classes_"] is not second["model_parameters"]["classes_"]


def test_classifier_save_hands_over_its_classes_and_no_scaler():
    est = fitted(OVRAClassifier, groups=[[0], [1, 2]])
    est.scaler = StandardScaler()  # whatever it holds, the classifier hands over no scaler
    est.save_model_fn = save_fn = SaveRecorder(result=object())

    assert est.save() is None

    [(args, kwargs)] = save_fn.calls
    assert args == ()
    assert list(kwargs) == SAVE_KEYWORDS
    assert kwargs["scaler"] is None
    assert kwargs["weighted_layer_state_dict"] is est.weighted_layer.handed[0]
    parameters = kwargs["model_parameters"]
    assert list(parameters) == PARAMETER_KEYS
    for key in PARAMETER_KEYS:
        assert parameters[key] is getattr(est, key), key


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_save_with_a_true_non_callable_save_function_fails_after_reading_the_state(cls):
    est = fitted(cls)
    est.save_model_fn = "not callable"
    with pytest.raises(TypeError):
        est.save()
    assert len(est.weighted_layer.handed) == 1


# ---------------------------------------------------------------- helpers for load


class FakeStack:
    """A layer stack stand-in that logs its construction and `load_state_dict` calls."""

    def __init__(self, log, kind, kwargs, error=None):
        self.log = log
        self.kind = kind
        self.kwargs = list(kwargs.items())
        self.error = error
        log.append((kind, self))

    def load_state_dict(self, *args, **kwargs):
        self.log.append(("load_state_dict", self, args, kwargs))
        if self.error is not None:
            raise self.error


@pytest.fixture
def layers(monkeypatch):
    """Replaces the layer stack assembly with `FakeStack`s; `layers.log` records the events, and
    setting `layers.error` makes `load_state_dict` raise it."""

    class Layers:
        log = []
        error = None

    def factory(**kwargs):
        return FakeStack(Layers.log, "factory", kwargs, Layers.error)

    def dropout(**kwargs):
        return FakeStack(Layers.log, "dropout", kwargs, Layers.error)

    monkeypatch.setattr(ovrasklearn, "_init_weighted_layer", factory)
    monkeypatch.setattr(ovrasklearn, "DropoutLayer", dropout)
    return Layers


def recording(cls, log, **adjust):
    """A subclass of `cls` that logs its constructor keywords and every attribute store after
    construction; its constructor then sets the attributes in `adjust`."""

    class Recorded(cls):
        def __init__(self, **kwargs):
            log.append(("init", list(kwargs.items())))
            super().__init__(**kwargs)
            for name, value in adjust.items():
                setattr(self, name, value)
            self.made = True

        def __setattr__(self, name, value):
            if getattr(self, "made", False):
                log.append(("set", name, value))
            super().__setattr__(name, value)

    return Recorded


def parameters(**changes):
    """Model parameters in the order `save` writes them: every saved hyper-parameter, at the
    regressor's default unless it is given a value here, then the layer fields."""
    regressor = defaults(OVRARegressor)
    values = {name: regressor[name] for name in SAVED}
    values.update(hilbert_space_dim=4, epochs=7, random_state=3, lr=0.05, weights_lr=0.2, loss="L2",
                  device="cpu", batch_size=16, groups=[[0, 1], [2]], dropout_rate=0.0, verbose=0,
                  input_operator_count=3, output_operator_count=2, classes_=["x", "y"])
    values.update(changes)
    return values


def counting(result):
    """A load function returning `result()`, with the number of its calls in `.calls`."""

    def load_states(*args, **kwargs):
        assert args == () and kwargs == {}
        load_states.calls += 1
        return result()

    load_states.calls = 0
    return load_states


def assert_unsaved_at_their_defaults(est, cls):
    """The hyper-parameters that are not saved hold the defaults of the constructor of `cls`."""
    expected = defaults(cls)
    for name in UNSAVED:
        value = getattr(est, name)
        assert value == expected[name] and type(value) is type(expected[name]), name


def events(log):
    """The post-construction steps of a load, as names."""
    names = []
    for event in log:
        if event[0] == "set":
            names.append(f"set {event[1]}")
        elif event[0] in ("factory", "dropout", "load_state_dict"):
            names.append(event[0])
    return names


# ---------------------------------------------------------------- load


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("shape", [tuple, list, iter, lambda items: (item for item in items)])
def test_load_calls_the_load_function_once_and_takes_any_three_item_iterable(cls, shape, layers):
    state = {"weights": 1}
    load_states = counting(lambda: shape([None, state, parameters()]))

    est = cls.load(load_states)

    assert load_states.calls == 1
    assert type(est) is cls
    [(_, stack, args, kwargs)] = [event for event in layers.log if event[0] == "load_state_dict"]
    assert stack is est.weighted_layer
    assert args[0] is state and len(args) == 1 and kwargs == {}


def four_items():
    return None, {}, parameters(), "extra"


def without(key):
    values = parameters()
    del values[key]
    return values


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("result, error", [
    (lambda: (None, {}), ValueError),
    (four_items, ValueError),
    (lambda: iter(four_items()), ValueError),
    (lambda: None, TypeError),
    (lambda: (None, {}, without(SAVED[0])), KeyError),
    (lambda: (None, {}, without(SAVED[-1])), KeyError),
])
def test_load_rejects_a_bad_result_before_making_an_estimator(cls, result, error, layers):
    with pytest.raises(error):
        recording(cls, layers.log).load(result)
    assert layers.log == []  # neither a constructor call nor a layer stack


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_load_constructs_with_the_saved_hyper_parameters_in_order(cls, layers):
    values = parameters(weights_lr=None, **{name: object() for name in UNSAVED})
    recorded = recording(cls, layers.log)
    est = recorded.load(lambda: (None, {}, values))

    assert type(est) is recorded

    [(_, keywords)] = [event for event in layers.log if event[0] == "init"]
    assert [key for key, _ in keywords] == SAVED
    for key, value in keywords:
        assert value is values[key], key
    assert est.groups is values["groups"]
    assert est.weights_lr == est.lr == 0.05
    assert_unsaved_at_their_defaults(est, cls)


@pytest.mark.parametrize("dropout_rate, adjust, wrapped", [
    (0.0, {}, False),
    (0, {}, False),
    (-0.5, {}, False),
    (1e-9, {}, True),
    (0.25, {}, True),
    (0.0, {"dropout_rate": 0.5}, True),  # the stack follows the new estimator, not the parameters
])
@pytest.mark.parametrize("cls, first_sets", [
    (OVRARegressor, ["set scaler", "set input_operator_count", "set output_operator_count"]),
    (OVRAClassifier, ["set input_operator_count", "set output_operator_count", "set classes_"]),
])
def test_load_assembles_the_stack_from_the_new_estimator(cls, first_sets, dropout_rate, adjust, wrapped, layers):
    groups = [[2], [0, 1]]
    values = parameters(dropout_rate=dropout_rate, input_operator_count=5, output_operator_count=4)
    est = recording(cls, layers.log, hilbert_space_dim=6, groups=groups, **adjust).load(
        lambda: (None, {"weights": 1}, values))

    factory_stack = next(stack for kind, stack, *_ in layers.log if kind == "factory")
    assert factory_stack.kwargs == [("hilbert_space_dim", 6), ("input_operator_count", 5),
                                    ("output_operator_count", 4), ("device", "cpu"), ("groups", groups)]
    assert factory_stack.kwargs[4][1] is groups
    wrapping = ["dropout", "set weighted_layer"] if wrapped else []
    assert events(layers.log) == first_sets + ["factory", "set weighted_layer"] + wrapping + [
        "set _is_fitted", "load_state_dict"]
    assert [event[2] for event in layers.log if event[:2] == ("set", "_is_fitted")] == [True]
    if wrapped:
        assert est.weighted_layer.kind == "dropout"
        assert est.weighted_layer.kwargs == [("underlying_layer", factory_stack),
                                             ("dropout_rate", est.dropout_rate), ("device", "cpu")]
    else:
        assert est.weighted_layer is factory_stack
    assert layers.log[-1][1] is est.weighted_layer


@pytest.mark.parametrize("scaler", [None, object(), StandardScaler()])
def test_regressor_load_keeps_any_scaler_and_needs_no_classes(scaler, layers):
    est = OVRARegressor.load(lambda: (scaler, {}, without("classes_")))
    assert est.scaler is scaler
    assert not hasattr(est, "classes_")


def test_classifier_load_keeps_its_classes_and_ignores_the_scaler(layers):
    classes = ["x", "y"]
    est = OVRAClassifier.load(lambda: (StandardScaler(), {}, parameters(classes_=classes)))
    assert est.classes_ is classes
    assert not hasattr(est, "scaler")


def broken_state_dict(layers):
    layers.error = RuntimeError("state does not fit")
    return parameters()


@pytest.mark.parametrize("cls, values, error", [
    (OVRAClassifier, lambda layers: without("classes_"), KeyError),
    (OVRARegressor, lambda layers: without("input_operator_count"), KeyError),
    (OVRAClassifier, lambda layers: without("output_operator_count"), KeyError),
    (OVRARegressor, broken_state_dict, RuntimeError),
    (OVRAClassifier, broken_state_dict, RuntimeError),
])
def test_a_failure_after_construction_leaves_no_estimator(cls, values, error, layers):
    made = []

    class Watched(recording(cls, layers.log)):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(weakref.ref(self))

    model_parameters = values(layers)
    with pytest.raises(error):
        Watched.load(lambda: (None, {}, model_parameters))

    assert len(made) == 1
    gc.collect()
    assert made[0]() is None


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_load_through_an_estimator_makes_a_new_one(cls, layers):
    existing = fitted(cls)
    before = dict(vars(existing))

    est = existing.load(lambda: (None, {}, parameters()))

    assert type(est) is cls and est is not existing
    assert vars(existing).keys() == before.keys()
    assert all(vars(existing)[key] is value for key, value in before.items())


# ---------------------------------------------------------------- round trips


def fit_small(cls, data, dropout_rate=0.0):
    X, y = data
    return cls(hilbert_space_dim=2, epochs=4, random_state=3, lr=0.05, weights_lr=0.02, batch_size=16,
               groups=[[0, 1], [2]], dropout_rate=dropout_rate, opt_betas=(0.8, 0.9),
               calculate_feature_importances=False).fit(X, y)


@pytest.fixture(params=[OVRARegressor, OVRAClassifier], ids=["regressor", "classifier"])
def estimator_and_data(request):
    data = "regression_data" if request.param is OVRARegressor else "classification_data"
    return request.param, request.getfixturevalue(data)


@pytest.mark.parametrize("dropout_rate", [0.0, 0.3])
def test_save_then_load_in_memory_restores_the_estimator(estimator_and_data, dropout_rate):
    cls, (X, y) = estimator_and_data
    original = fit_small(cls, (X, y), dropout_rate)
    original.save_model_fn = saved = SaveRecorder()
    original.save()
    [(_, kwargs)] = saved.calls

    est = cls.load(load_states_fn=lambda: (kwargs["scaler"], kwargs["weighted_layer_state_dict"],
                                           kwargs["model_parameters"]))

    for key in SAVED + COUNT_KEYS:
        assert getattr(est, key) == getattr(original, key), key
    if cls is OVRARegressor:
        assert est.scaler is original.scaler
    else:
        assert est.classes_ is original.classes_
        np.testing.assert_array_equal(est.predict_proba(X), original.predict_proba(X))
    np.testing.assert_array_equal(est.predict(X), original.predict(X))

    assert_unsaved_at_their_defaults(est, cls)
    assert not hasattr(est, "loss_fn") and not hasattr(est, "optimizer")
    assert est.grad_feature_importances_ is None
    assert est._loss_dict == {}
    assert est.save_model_fn is None
    with pytest.raises(ValueError, match=re.escape(NOT_SET)):
        est.save()

    est.save_model_fn = saved_again = SaveRecorder()
    est.save()
    [(_, again)] = saved_again.calls
    assert again["model_parameters"] == kwargs["model_parameters"]
