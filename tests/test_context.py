"""Prediction's no-gradient block leaves as a `with` statement does, whatever its __exit__ does
with the exception the block raised."""

import sys
import types

import numpy as np
import pytest
import torch

import ovrasklearn
from ovrasklearn import OVRARegressor


class Recording:
    """A context manager whose __exit__ records what it was given, then acts as `action` says."""

    def __init__(self, action):
        self.action = action
        self.seen = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.seen = (exc_type, str(exc_value), type(traceback) is types.TracebackType,
                     sys.exception() is exc_value)
        return self.action(exc_value)


def reraise(exc_value):
    raise exc_value


def raise_new(exc_value):
    raise LookupError("from __exit__")


def raise_chained(exc_value):
    try:
        raise KeyError("inner")
    except KeyError:
        raise LookupError("outer") from None


def raise_in_handler(exc_value):
    try:
        raise KeyError("inner")
    except KeyError:
        raise LookupError("outer")


def suppress(exc_value):
    return True


def let_through(exc_value):
    return False


ACTIONS = [reraise, raise_new, raise_chained, raise_in_handler, suppress, let_through]


def chain(error):
    """What reached the caller: each exception of the context chain, with its cause and flag."""
    links, seen = [], []
    while error is not None and not any(error is earlier for earlier in seen):
        seen.append(error)
        links.append((type(error).__name__, str(error), repr(error.__cause__), error.__suppress_context__))
        error = error.__context__
    if error is not None:
        links.append("cycle")
    return links


class Layer:
    def __init__(self, failure):
        self.failure = failure

    def eval(self):
        return self

    def __call__(self, rows):
        raise self.failure


def python_predict(est, X, manager):
    """The steps of prediction up to the use of its result, as Python code."""
    test_data = torch.tensor(X, device=est.device)
    with manager:
        est.weighted_layer.eval()
        if est.batch_size and est.batch_size > 0:
            y_pred = None
        else:
            y_pred = est.weighted_layer(test_data)
    return len(y_pred)


class NoGradOf(types.SimpleNamespace):
    """Stands in for torch: torch's own attributes, but no_grad() gives the recording manager."""

    def __getattr__(self, name):
        return getattr(torch, name)


BODIES = {
    # raised by the module's own comparison: it carries no traceback of Python code
    "batch size that does not compare": dict(batch_size="x", failure=None),
    # raised by Python code called from the block
    "layer that raises": dict(batch_size=None, failure=RuntimeError("layer failed")),
}


@pytest.mark.parametrize("action", ACTIONS, ids=lambda action: action.__name__)
@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
def test_the_block_leaves_as_a_with_statement(monkeypatch, body, action):
    X = np.zeros((3, 2))
    outcomes = []
    for module_side in (True, False):
        est = OVRARegressor(batch_size=body["batch_size"])
        est._is_fitted, est.weighted_layer = True, Layer(body["failure"])
        manager = Recording(action)
        with monkeypatch.context() as patch:
            if module_side:
                patch.setattr(ovrasklearn, "torch", NoGradOf(no_grad=lambda: manager))
                run = lambda: est.predict(X)
            else:
                run = lambda: python_predict(est, X, manager)
            with pytest.raises(Exception) as caught:
                run()
        outcomes.append((manager.seen, chain(caught.value)))
    ours, python = outcomes
    assert ours == python
    assert ours[0][2:] == (True, True)  # a traceback object, and the exception being handled


def test_a_body_that_succeeds_exits_with_three_nones(monkeypatch):
    calls = []

    class Manager:
        def __enter__(self):
            return self

        def __exit__(self, *args):
            calls.append((args, sys.exception()))

    handled = ValueError("handled by the caller")
    est = OVRARegressor()
    est._is_fitted, est.weighted_layer = True, lambda rows: torch.zeros((len(rows), 1))
    est.weighted_layer.eval = lambda: None
    est.scaler = types.SimpleNamespace(inverse_transform=lambda values: values)
    monkeypatch.setattr(ovrasklearn, "torch", NoGradOf(no_grad=Manager))
    try:
        raise handled
    except ValueError:
        est.predict(np.zeros((2, 2)))
    assert calls == [((None, None, None), handled)]
