"""`_train_loop`: the Adam optimizer it builds over the layer stack and the loop it hands over to."""

import re

import numpy as np
import pytest
import torch

from ovrasklearn import OVRAClassifier, OVRARegressor

X = np.zeros((4, 3))
Y = np.zeros((4, 1))


class FakeStack:
    """A layer stack yielding the given (name, parameter) items; logs its calls into `log`."""

    def __init__(self, items, log):
        self.items = items
        self.log = log

    def named_parameters(self):
        self.log.append("named_parameters")
        return iter(self.items)

    def train(self, *args, **kwargs):
        self.log.append(("train", args, kwargs))
        return "ignored"


class FakeAdam:
    """Stands in for `torch.optim.Adam`: keeps its arguments, logs its construction."""

    log = None

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.log.append("Adam")


def dispatching(cls):
    """A subclass whose two loops log (loop name, positional args, keyword args) and return a
    value that is not the estimator."""

    class Dispatching(cls):
        def _fit_no_batch(self, *args, **kwargs):
            self.log.append(("_fit_no_batch", args, kwargs))
            return "loop result"

        def _fit_batch(self, *args, **kwargs):
            self.log.append(("_fit_batch", args, kwargs))
            return "loop result"

    return Dispatching


NAMED = [("xmv_layer.hidden.weight", "p0"), ("feature_weights", "p1"), ("xmv_layer.hidden.bias", "p2"),
         ("weights", "p3"), ("weights.scale", "p4"), ("xweights", "p5")]


@pytest.fixture
def log(monkeypatch):
    calls = []
    monkeypatch.setattr(FakeAdam, "log", calls)
    monkeypatch.setattr(torch.optim, "Adam", FakeAdam)
    return calls


def estimator(log, cls=OVRARegressor, items=NAMED, **params):
    est = dispatching(cls)(**params)
    est.log = log
    est.weighted_layer = FakeStack(items, log)
    return est


@pytest.mark.parametrize("cls", [OVRARegressor, OVRAClassifier])
def test_the_optimizer_is_built_first_then_training_mode_then_the_loop(log, cls):
    est = estimator(log, cls, lr=0.25, weights_lr=0.75)
    assert est._train_loop(X, Y) is est
    assert log == ["named_parameters", "named_parameters", "Adam", ("train", (True,), {}),
                   ("_fit_no_batch", (X, Y), {})]
    optimizer = est.optimizer
    assert type(optimizer) is FakeAdam and optimizer.args == ()
    assert list(optimizer.kwargs) == ["params", "lr", "amsgrad"]
    first, second = optimizer.kwargs["params"]
    assert list(first.items()) == [("params", ["p0", "p2", "p4"])]
    assert list(second.items()) == [("params", ["p1", "p3", "p5"]), ("lr", 0.75)]
    assert optimizer.kwargs["lr"] is est.lr and second["lr"] is est.weights_lr
    assert optimizer.kwargs["amsgrad"] is True


@pytest.mark.parametrize("betas", [(0.8, 0.95), [0.5, 0.6], "as stored"])
def test_betas_are_passed_exactly_as_stored(log, betas):
    est = estimator(log, opt_betas=betas)
    est._train_loop(X, Y)
    assert list(est.optimizer.kwargs) == ["params", "lr", "amsgrad", "betas"]
    assert est.optimizer.kwargs["betas"] is betas


def test_a_stack_without_weights_gives_an_empty_second_group(log):
    est = estimator(log, items=[("a.weight", "p0"), ("a.bias", "p1")])
    est._train_loop(X, Y)
    first, second = est.optimizer.kwargs["params"]
    assert first == {"params": ["p0", "p1"]}
    assert second == {"params": [], "lr": 0.1}


@pytest.mark.parametrize(
    "item, message",
    [(("lonely",), "not enough values to unpack (expected 2, got 1)"),
     (("a", "p", "extra"), "too many values to unpack (expected 2)")],
)
def test_a_named_item_that_is_not_a_pair_fails_before_any_optimizer(log, item, message):
    est = estimator(log, items=[("a.bias", "p0"), item])
    with pytest.raises(ValueError, match=re.escape(message)):
        est._train_loop(X, Y)
    assert "Adam" not in log and not hasattr(est, "optimizer")


OVERRIDE = [2, 2]


@pytest.mark.parametrize(
    "batch_size, override, loop",
    [
        (None, None, "_fit_no_batch"),
        (0, None, "_fit_no_batch"),
        (-4, None, "_fit_no_batch"),
        (32, None, "_fit_batch"),
        (None, OVERRIDE, "_fit_batch"),
        (0, OVERRIDE, "_fit_batch"),
        (-4, OVERRIDE, "_fit_batch"),
        (32, OVERRIDE, "_fit_batch"),
    ],
)
def test_dispatch(log, batch_size, override, loop):
    est = estimator(log, batch_size=batch_size)
    assert est._train_loop(X, Y, override) is est
    expected = (X, Y, override) if loop == "_fit_batch" else (X, Y)
    name, args, kwargs = log[-1]
    assert (name, kwargs) == (loop, {})
    assert len(args) == len(expected) and all(a is e for a, e in zip(args, expected))


# real optimizer

def group_rates(est):
    return [group["lr"] for group in est.optimizer.param_groups]


def group_names(est):
    """The names, in the current layer stack, of each optimizer group's parameters."""
    names = {id(p): n for n, p in est.weighted_layer.named_parameters()}
    return [[names.get(id(p)) for p in group["params"]] for group in est.optimizer.param_groups]


def test_real_adam_groups_follow_lr_and_weights_lr(regression_data):
    est = OVRARegressor(epochs=1, lr=0.05, opt_betas=(0.8, 0.95))
    est.fit(*regression_data)
    optimizer = est.optimizer
    assert type(optimizer) is torch.optim.Adam
    assert group_rates(est) == [0.05, 0.05]
    assert [group["amsgrad"] for group in optimizer.param_groups] == [True, True]
    assert [group["betas"] for group in optimizer.param_groups] == [(0.8, 0.95)] * 2
    others = [n for n, _ in est.weighted_layer.named_parameters() if n != "feature_weights"]
    assert group_names(est) == [others, ["feature_weights"]]

    est.lr = 0.2
    est.fit(*regression_data)
    assert est.optimizer is not optimizer
    assert group_rates(est) == [0.2, 0.05]
    assert group_names(est) == [others, ["feature_weights"]]


def test_real_adam_without_betas_keeps_its_default(regression_data):
    est = OVRARegressor(epochs=1).fit(*regression_data)
    assert [group["betas"] for group in est.optimizer.param_groups] == [(0.9, 0.999)] * 2
