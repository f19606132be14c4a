"""The layer factory `_init_weighted_layer` and the assembly of an estimator's layer stack."""

import math
import re
import weakref

import numpy as np
import pytest
import torch
from tarvix.layers.dropout import DropoutLayer
from tarvix.layers.general import PytorchGeneralXMV
from tarvix.layers.weighted import WeightedLayer

import ovrasklearn
from ovrasklearn import OVRAClassifier, OVRARegressor, _init_weighted_layer
from conftest import TrainsNothing


class Built:
    """What a fake layer constructor returns."""

    def __init__(self, kind, kwargs):
        self.kind = kind
        self.kwargs = kwargs


def recorder(kind, log, error=None):
    """A fake layer class: logs (kind, keyword items) and returns a `Built`, or raises `error`."""

    def construct(*args, **kwargs):
        assert args == ()
        log.append((kind, list(kwargs.items())))
        if error is not None:
            raise error
        return Built(kind, kwargs)

    return construct


class UntrainedRegressor(TrainsNothing, OVRARegressor):
    pass


class UntrainedClassifier(TrainsNothing, OVRAClassifier):
    pass


@pytest.fixture
def layer_log(monkeypatch):
    """Fake `PytorchGeneralXMV` and `WeightedLayer` in the module; the log of their calls."""
    log = []
    monkeypatch.setattr(ovrasklearn, "PytorchGeneralXMV", recorder("xmv", log))
    monkeypatch.setattr(ovrasklearn, "WeightedLayer", recorder("weighted", log))
    return log


@pytest.fixture
def stack_log(monkeypatch):
    """Fake `_init_weighted_layer` and `DropoutLayer` in the module; the log of their calls."""
    log = []
    monkeypatch.setattr(ovrasklearn, "_init_weighted_layer", recorder("factory", log))
    monkeypatch.setattr(ovrasklearn, "DropoutLayer", recorder("dropout", log))
    return log


# the factory

def test_factory_builds_the_model_then_the_weighted_layer_around_it(layer_log):
    device, groups = object(), [[0, 1]]
    stack = _init_weighted_layer(
        hilbert_space_dim=5, input_operator_count=3, output_operator_count=2, device=device, groups=groups
    )
    (xmv_kind, xmv_kwargs), (weighted_kind, weighted_kwargs) = layer_log
    assert (xmv_kind, weighted_kind) == ("xmv", "weighted")
    assert [name for name, _ in xmv_kwargs] == [
        "hilbert_space_dims", "input_operator_count", "output_operator_count", "device"
    ]
    assert [value for _, value in xmv_kwargs][:3] == [5, 3, 2]
    assert dict(xmv_kwargs)["device"] is device
    assert [name for name, _ in weighted_kwargs] == ["xmv_layer", "groups", "device"]
    assert dict(weighted_kwargs)["xmv_layer"].kind == "xmv"
    assert dict(weighted_kwargs)["groups"] is groups
    assert dict(weighted_kwargs)["device"] is device
    assert stack.kind == "weighted" and stack.kwargs["xmv_layer"].kwargs["hilbert_space_dims"] == 5


def test_factory_defaults_share_one_cpu_device(layer_log):
    for _ in range(2):
        _init_weighted_layer(hilbert_space_dim=2, input_operator_count=1, output_operator_count=1)
    default = _init_weighted_layer.__kwdefaults__["device"]
    assert default == torch.device("cpu")
    assert all(dict(kwargs)["device"] is default for _, kwargs in layer_log)
    assert [dict(kwargs)["groups"] for kind, kwargs in layer_log if kind == "weighted"] == [None, None]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((8, 3, 1), {}, "_init_weighted_layer() takes 0 positional arguments but 3 were given"),
        ((), {"hilbert_space_dim": 8, "input_operator_count": 3},
         "_init_weighted_layer() missing 1 required keyword-only argument: 'output_operator_count'"),
        ((), {"hilbert_space_dim": 8, "input_operator_count": 3, "output_operator_count": 1,
              "hilbert_space_dims": 8},
         "_init_weighted_layer() got an unexpected keyword argument 'hilbert_space_dims'"),
    ],
)
def test_factory_argument_errors_come_before_any_layer(layer_log, args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        _init_weighted_layer(*args, **kwargs)
    assert layer_log == []


def test_factory_passes_a_weighted_layer_error_through_and_releases_the_model(monkeypatch):
    error = RuntimeError("no weighted layer")
    models = []

    def make_model(**kwargs):
        model = Built("xmv", kwargs)
        models.append(weakref.ref(model))
        return model

    def fail(**kwargs):
        kwargs.clear()  # the traceback keeps this frame alive; it must not keep the model too
        raise error

    monkeypatch.setattr(ovrasklearn, "PytorchGeneralXMV", make_model)
    monkeypatch.setattr(ovrasklearn, "WeightedLayer", fail)
    with pytest.raises(RuntimeError) as raised:
        _init_weighted_layer(hilbert_space_dim=2, input_operator_count=1, output_operator_count=1)
    assert raised.value is error
    assert models[0]() is None


def test_factory_builds_real_layers():
    stack = _init_weighted_layer(
        hilbert_space_dim=4, input_operator_count=3, output_operator_count=2, groups=[[0, 2]]
    )
    assert type(stack) is WeightedLayer and type(stack.xmv_layer) is PytorchGeneralXMV
    assert stack.xmv_layer.hilbert_space_dims == 4
    assert stack(torch.zeros(5, 3)).shape == (5, 2)


def test_factory_looks_its_layer_classes_up_at_every_call(monkeypatch):
    monkeypatch.delattr(ovrasklearn, "PytorchGeneralXMV")
    with pytest.raises(NameError, match=re.escape("name 'PytorchGeneralXMV' is not defined")):
        _init_weighted_layer(hilbert_space_dim=2, input_operator_count=1, output_operator_count=1)


# the assembly, as fit runs it

@pytest.mark.parametrize(
    "cls, data, outputs",
    [(UntrainedRegressor, "regression_data", 1), (UntrainedClassifier, "classification_data", 3)],
)
def test_fit_hands_the_estimator_attributes_to_the_factory(stack_log, request, cls, data, outputs):
    X, y = request.getfixturevalue(data)
    groups = [[0, 1]]
    est = cls(hilbert_space_dim=5, groups=groups).fit(X, y)
    [(kind, kwargs)] = stack_log
    assert kind == "factory"
    assert kwargs == [
        ("hilbert_space_dim", 5), ("input_operator_count", 3), ("output_operator_count", outputs),
        ("device", "cpu"), ("groups", groups),
    ]
    assert dict(kwargs)["groups"] is groups
    assert est.weighted_layer.kind == "factory"


@pytest.mark.parametrize("rate", [0.0, 0, -0.5, -1, -math.inf])
def test_no_dropout_leaves_the_stack_unwrapped(stack_log, regression_data, rate):
    est = UntrainedRegressor(dropout_rate=rate).fit(*regression_data)
    assert [kind for kind, _ in stack_log] == ["factory"]
    assert est.weighted_layer.kind == "factory"


@pytest.mark.parametrize("rate", [5e-324, 1e-12, 0.5])
def test_dropout_wraps_the_stack(stack_log, regression_data, rate):
    device = "cpu"
    est = UntrainedRegressor(dropout_rate=rate, device=device).fit(*regression_data)
    (_, factory_kwargs), (kind, kwargs) = stack_log
    assert kind == "dropout"
    assert [name for name, _ in kwargs] == ["underlying_layer", "dropout_rate", "device"]
    underlying, passed_rate, passed_device = (value for _, value in kwargs)
    assert underlying.kind == "factory"
    assert passed_rate is est.dropout_rate and passed_device is device
    assert dict(factory_kwargs)["device"] is device
    assert est.weighted_layer.kind == "dropout"


def test_real_dropout_stack(regression_data):
    est = UntrainedRegressor(dropout_rate=0.25, groups=[[1, 2]]).fit(*regression_data)
    stack = est.weighted_layer
    assert type(stack) is DropoutLayer and stack.dropout_rate == 0.25
    assert type(stack.underlying_layer) is WeightedLayer
    assert stack.device == stack.underlying_layer.device == stack.underlying_layer.xmv_layer.device == "cpu"


@pytest.mark.parametrize(
    "rate, error, message",
    [
        (None, TypeError, "'>' not supported between instances of 'NoneType' and 'float'"),
        ("0.5", TypeError, "'>' not supported between instances of 'str' and 'float'"),
        (1.5, ValueError, "dropout_rate must be between 0 and 1, got 1.5"),
    ],
)
def test_a_failed_wrap_leaves_the_new_unwrapped_stack(regression_data, rate, error, message):
    est = UntrainedRegressor().fit(*regression_data)
    old = est.weighted_layer
    est.dropout_rate = rate
    with pytest.raises(error, match=re.escape(message)):
        est.fit(*regression_data)
    assert type(est.weighted_layer) is WeightedLayer and est.weighted_layer is not old


def test_dropout_layer_is_looked_up_only_when_wrapping(monkeypatch, regression_data):
    monkeypatch.delattr(ovrasklearn, "DropoutLayer")
    UntrainedRegressor().fit(*regression_data)
    with pytest.raises(NameError, match=re.escape("name 'DropoutLayer' is not defined")):
        UntrainedRegressor(dropout_rate=0.1).fit(*regression_data)


@pytest.mark.parametrize("cls", [OVRARegressor, OVRAClassifier])
def test_each_fit_builds_a_new_stack_and_releases_the_old_one(cls, classification_data):
    X, y = classification_data
    est = cls(epochs=2, dropout_rate=0.1)
    est.fit(X, y)
    first = weakref.ref(est.weighted_layer)
    before = est.weight_feature_importances_
    est.fit(X, y)
    assert first() is None
    # Same seed, new stack: the refit starts from fresh weights, not from the trained ones.
    np.testing.assert_array_equal(est.weight_feature_importances_, before)
