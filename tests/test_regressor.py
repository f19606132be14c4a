import re
import types

import numpy as np
import pytest
import torch
from sklearn.preprocessing import StandardScaler

import ovrasklearn
from ovrasklearn import OVRARegressor
from conftest import NOT_FITTED, OVERRIDE_MISMATCH, TARGETS_MISSING, TrainsNothing, Tripwire


class CapturingRegressor(TrainsNothing, OVRARegressor):
    pass


class RecordingStack(torch.nn.Module):
    """A layer stack with a fixed, row-dependent output that records every call."""

    def __init__(self, outputs=1, error=None):
        super().__init__()
        self.outputs = outputs
        self.error = error
        self.calls = []

    def forward(self, x):
        self.calls.append(types.SimpleNamespace(
            rows=x.shape[0], dtype=x.dtype, training=self.training, grad=torch.is_grad_enabled()))
        if self.error is not None:
            raise self.error
        return x.sum(dim=1, keepdim=True) * torch.arange(1, self.outputs + 1, dtype=x.dtype) + 0.5


def seeded_state(seed):
    torch.manual_seed(seed)
    return torch.random.get_rng_state()


def scrambled_generator():
    torch.manual_seed(12345)
    torch.rand(7)
    return torch.random.get_rng_state()


def with_stack(stack, targets, **params):
    """A regressor marked fitted, predicting through `stack` and a scaler fitted on `targets`."""
    est = OVRARegressor(**params)
    est.weighted_layer = stack
    est.scaler = StandardScaler().fit(targets)
    est._is_fitted = True
    return est


@pytest.fixture
def seed_calls(monkeypatch):
    calls = []
    real = torch.manual_seed

    def spy(seed):
        calls.append(seed)
        return real(seed)

    monkeypatch.setattr(torch, "manual_seed", spy)
    return calls


# fit: argument tests

@pytest.mark.parametrize("override", [None, [1], [40]])
def test_fit_rejects_missing_targets_first_and_leaves_the_generator_alone(regression_data, override):
    X, _ = regression_data
    est = OVRARegressor()
    before = scrambled_generator()
    with pytest.raises(ValueError, match=re.escape(TARGETS_MISSING)):
        est.fit(X, None, override)
    assert torch.equal(torch.random.get_rng_state(), before)
    assert not hasattr(est, "scaler")


@pytest.mark.parametrize("override", [[0, 40], [40], [10, 10, 20], [-5, 45]])
def test_fit_accepts_overrides_whose_total_is_the_row_count(regression_data, override):
    X, y = regression_data
    est = CapturingRegressor()
    est.fit(X, y, override)
    assert est.trained_on[2] is override


@pytest.mark.parametrize("override", [[], [39], [20, 21], [0]])
def test_fit_rejects_overrides_with_a_wrong_total_and_changes_nothing(regression_data, override):
    X, y = regression_data
    est = OVRARegressor()
    before = dict(vars(est))
    generator = scrambled_generator()
    with pytest.raises(ValueError, match=re.escape(OVERRIDE_MISMATCH)):
        est.fit(X, y, override)
    assert vars(est).keys() == before.keys()
    assert all(vars(est)[name] is value for name, value in before.items())
    assert torch.equal(torch.random.get_rng_state(), generator)


def test_an_empty_override_passes_for_an_empty_X():
    est = OVRARegressor()
    # The override test passes; the scaler is the first to object to zero rows.
    with pytest.raises(ValueError, match="0 sample"):
        est.fit(np.empty((0, 3)), np.empty(0), [])
    assert isinstance(est.scaler, StandardScaler)


# fit: seeding

def test_fit_seeds_torch_from_random_state_on_every_call(regression_data):
    X, y = regression_data
    states = []

    class Recording(CapturingRegressor):
        def _fit_transform_targets(self, y):
            states.append(torch.random.get_rng_state())
            return super()._fit_transform_targets(y)

    est = Recording(random_state=7)
    for _ in range(2):
        scrambled_generator()
        est.fit(X, y)
    assert len(states) == 2
    assert all(torch.equal(state, seeded_state(7)) for state in states)


def test_two_fits_with_the_same_random_state_train_identically(regression_data):
    X, y = regression_data
    est = OVRARegressor(epochs=5, random_state=3)
    first = est.fit(X, y).predict(X)
    torch.rand(100)
    second = est.fit(X, y).predict(X)
    other = OVRARegressor(epochs=5, random_state=3).fit(X, y).predict(X)
    np.testing.assert_array_equal(first, second)
    np.testing.assert_array_equal(first, other)


def test_a_plain_list_as_targets_fails_at_ndim_after_reseeding(regression_data):
    X, y = regression_data
    est = OVRARegressor(random_state=11)
    scrambled_generator()
    with pytest.raises(AttributeError, match="ndim"):
        est.fit(X, list(y))
    assert torch.equal(torch.random.get_rng_state(), seeded_state(11))
    assert not hasattr(est, "scaler")


# fit: targets, scaler and operator counts

@pytest.mark.parametrize("columns", [None, 1, 3])
def test_fit_standardizes_the_targets_as_columns(regression_data, columns):
    X, y = regression_data
    if columns is not None:
        y = np.column_stack([y * (i + 1) + i for i in range(columns)])
    column_targets = y.reshape(len(y), -1)
    est = CapturingRegressor()
    assert est.fit(X, y) is est
    trained_X, trained_y, _ = est.trained_on
    assert trained_X is X
    np.testing.assert_allclose(trained_y, (column_targets - column_targets.mean(0)) / column_targets.std(0))
    assert type(est.scaler) is StandardScaler
    np.testing.assert_allclose(est.scaler.mean_, column_targets.mean(0))
    assert (est.input_operator_count, est.output_operator_count) == (3, column_targets.shape[1])
    assert est._is_fitted is True


def test_fit_replaces_the_scaler_on_every_call(regression_data):
    X, y = regression_data
    est = CapturingRegressor().fit(X, y)
    first = est.scaler
    est.fit(X, y * 10)
    assert est.scaler is not first
    np.testing.assert_allclose(est.scaler.mean_, [y.mean() * 10])


def test_the_layer_stack_sees_the_unscaled_features(regression_data, monkeypatch):
    X, y = regression_data
    X = X * 100 + 50
    built = []
    real_factory = ovrasklearn._init_weighted_layer

    class Recorder(torch.nn.Module):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner
            self.inputs = []

        def forward(self, x):
            self.inputs.append(x.detach().clone())
            return self.inner(x)

    def factory(**kwargs):
        built.append(kwargs)
        stack = Recorder(real_factory(**kwargs))
        built.append(stack)
        return stack

    monkeypatch.setattr(ovrasklearn, "_init_weighted_layer", factory)
    est = OVRARegressor(epochs=2, calculate_feature_importances=False)
    est.fit(X, np.column_stack([y, -y]))
    kwargs, stack = built
    assert (kwargs["input_operator_count"], kwargs["output_operator_count"]) == (3, 2)
    assert len(stack.inputs) == 2
    for seen in stack.inputs:
        torch.testing.assert_close(seen, torch.tensor(X, dtype=torch.float32))


def test_fit_trains_a_model_that_beats_the_mean(regression_data):
    X, y = regression_data
    est = OVRARegressor(epochs=60, lr=0.05, loss="L2")
    assert est.fit(X, y) is est
    prediction = est.predict(X)
    assert np.isfinite(prediction).all()
    assert np.mean((prediction[:, 0] - y) ** 2) < np.var(y)


def test_fit_model_directly_counts_one_dimensional_targets_as_one_output(regression_data):
    X, y = regression_data
    est = CapturingRegressor()
    assert est._fit(X, y) is est
    assert est.output_operator_count == 1
    assert est.trained_on[1] is y


# fit: loss table

@pytest.mark.parametrize("loss, loss_type", [
    ("L2", torch.nn.MSELoss), ("L1", torch.nn.L1Loss), ("SmoothL1", torch.nn.SmoothL1Loss),
])
def test_fit_selects_the_loss(regression_data, loss, loss_type):
    X, y = regression_data
    est = CapturingRegressor(loss=loss).fit(X, y)
    assert type(est.loss_fn) is loss_type


@pytest.mark.parametrize("loss, shown", [
    ("l2", "l2"), ("mse", "mse"), ("L1 ", "L1 "), ("cross_entropy", "cross_entropy"), (None, "None"), (2, "2"),
])
def test_fit_rejects_other_losses(regression_data, loss, shown):
    X, y = regression_data
    with pytest.raises(ValueError, match=re.escape(f"Unsupported loss function: {shown}") + "$"):
        OVRARegressor(loss=loss).fit(X, y)


def test_an_unsupported_loss_after_a_fit_keeps_the_estimator_marked_fitted(regression_data):
    X, y = regression_data
    est = OVRARegressor(epochs=2).fit(X, y)
    old = {name: getattr(est, name) for name in ("scaler", "weighted_layer", "loss_fn", "optimizer")}
    est.loss = "l2"
    new_y = np.column_stack([y, 2 * y + 1])
    with pytest.raises(ValueError, match=re.escape("Unsupported loss function: l2")):
        est.fit(X, new_y)
    assert est._is_fitted is True
    assert est.scaler is not old["scaler"]
    np.testing.assert_allclose(est.scaler.mean_, new_y.mean(0))
    assert est.weighted_layer is not old["weighted_layer"]
    assert est.output_operator_count == 2
    assert est.loss_fn is old["loss_fn"]
    assert est.optimizer is old["optimizer"]


# fit: state left by a failing step

def layer_state(est):
    """What a failed fit left behind, in a comparable form."""
    scaler = getattr(est, "scaler", None)
    return {
        "scaler": None if scaler is None else ("fitted" if hasattr(scaler, "mean_") else "new"),
        "counts": (est.input_operator_count, est.output_operator_count),
        "stack": type(getattr(est, "weighted_layer", None)).__name__,
        "loss_fn": hasattr(est, "loss_fn"),
        "optimizer": hasattr(est, "optimizer"),
    }


def unchanged(X, y):
    return X, y, None


UNTOUCHED = dict(scaler=None, counts=(None, None), stack="NoneType")


@pytest.mark.parametrize("arguments, params, error, reseeded, state", [
    pytest.param(lambda X, y: (X, None, None), {}, ValueError, False, UNTOUCHED, id="no targets"),
    pytest.param(lambda X, y: (X, y, [1]), {}, ValueError, False, UNTOUCHED, id="override with a wrong total"),
    pytest.param(lambda X, y: (X, np.array(["a"] * len(y)), None), {}, ValueError, True,
                 dict(scaler="new", counts=(None, None), stack="NoneType"), id="targets the scaler rejects"),
    pytest.param(lambda X, y: (X[:, 0], y, None), {}, IndexError, True,
                 dict(scaler="fitted", counts=(None, None), stack="NoneType"), id="X without a second dimension"),
    pytest.param(lambda X, y: (types.SimpleNamespace(shape=(len(y), None)), y, None), {}, AssertionError, True,
                 dict(scaler="fitted", counts=(None, 1), stack="NoneType"), id="X with no column count"),
    pytest.param(unchanged, {"groups": [[7]]}, ValueError, True,
                 dict(scaler="fitted", counts=(3, 1), stack="NoneType"), id="groups the layer library rejects"),
    pytest.param(unchanged, {"dropout_rate": 1.5}, ValueError, True,
                 dict(scaler="fitted", counts=(3, 1), stack="WeightedLayer"), id="dropout rate the library rejects"),
    pytest.param(unchanged, {"loss": "Huber"}, ValueError, True,
                 dict(scaler="fitted", counts=(3, 1), stack="WeightedLayer"), id="unsupported loss"),
])
def test_a_failing_fit_leaves_what_it_had_replaced(regression_data, seed_calls, arguments, params, error, reseeded,
                                                    state):
    X, y, override = arguments(*regression_data)
    est = OVRARegressor(random_state=4, **params)
    with pytest.raises(error):
        est.fit(X, y, override)
    assert seed_calls == ([4] if reseeded else [])
    assert layer_state(est) == dict(state, loss_fn=False, optimizer=False)
    assert est._is_fitted is False


# predict

def test_predict_refuses_an_unfitted_estimator_before_making_a_tensor(regression_data, monkeypatch):
    X, _ = regression_data
    monkeypatch.setattr(ovrasklearn, "torch", Tripwire())
    with pytest.raises(ValueError, match=re.escape(NOT_FITTED)):
        OVRARegressor().predict(X)


@pytest.mark.parametrize("columns", [None, 2])
def test_predict_returns_rows_in_target_units(regression_data, columns):
    X, y = regression_data
    if columns is not None:
        y = np.column_stack([y * 10 + 100, -y])
    est = OVRARegressor(epochs=3).fit(X, y)
    prediction = est.predict(X[:7])
    assert prediction.shape == (7, 1 if columns is None else columns)
    with torch.no_grad():
        raw = est.weighted_layer(torch.tensor(X[:7])).numpy()
    np.testing.assert_allclose(prediction, est.scaler.inverse_transform(raw), rtol=1e-6)


@pytest.mark.parametrize("batch_size", [None, 0, -3, False])
def test_predict_runs_all_rows_at_once_without_a_positive_batch_size(batch_size):
    X = np.arange(30.0).reshape(10, 3)
    stack = RecordingStack()
    with_stack(stack, [[0.0], [2.0]], batch_size=batch_size).predict(X)
    assert [call.rows for call in stack.calls] == [10]


@pytest.mark.parametrize("batch_size, rows", [(4, [4, 4, 2]), (5, [5, 5]), (10, [10]), (64, [10])])
def test_predict_chunks_rows_in_order(batch_size, rows):
    X = np.random.default_rng(2).normal(size=(10, 3))
    targets = [[1.0, -4.0], [3.0, 8.0]]
    whole = with_stack(RecordingStack(2), targets).predict(X)
    stack = RecordingStack(2)
    chunked = with_stack(stack, targets, batch_size=batch_size).predict(X)
    assert [call.rows for call in stack.calls] == rows
    np.testing.assert_array_equal(chunked, whole)


@pytest.mark.parametrize("grad_mode", [True, False])
@pytest.mark.parametrize("batch_size", [None, 3])
def test_predict_runs_the_stack_in_eval_mode_without_gradients(grad_mode, batch_size):
    stack = RecordingStack()
    est = with_stack(stack, [[0.0], [1.0]], batch_size=batch_size)
    with torch.set_grad_enabled(grad_mode):
        est.predict(np.ones((5, 2)))
        assert torch.is_grad_enabled() is grad_mode
    assert stack.calls and all(not call.training and not call.grad for call in stack.calls)
    assert stack.training is False


@pytest.mark.parametrize("batch_size", [None, 3])
def test_an_error_of_the_stack_propagates_and_gradient_mode_is_restored(batch_size):
    error = RuntimeError("stack failed")
    stack = RecordingStack(error=error)
    est = with_stack(stack, [[0.0], [1.0]], batch_size=batch_size)
    with pytest.raises(RuntimeError) as raised:
        est.predict(np.ones((5, 2)))
    assert raised.value is error
    assert torch.is_grad_enabled() is True
    assert stack.training is False


@pytest.mark.parametrize("dtype, expected", [(np.float64, torch.float64), (np.float32, torch.float32)])
def test_predict_keeps_the_element_type_of_X(dtype, expected):
    stack = RecordingStack()
    with_stack(stack, [[0.0], [1.0]]).predict(np.ones((4, 3), dtype=dtype))
    assert [call.dtype for call in stack.calls] == [expected]


def test_predict_returns_an_output_without_rows_unscaled():
    class NoInverse(StandardScaler):
        def inverse_transform(self, X, copy=None):
            raise AssertionError("inverse_transform called")

    est = with_stack(RecordingStack(2), [[0.0, 0.0]])
    est.scaler = NoInverse().fit([[1.0, 5.0], [3.0, 9.0]])
    prediction = est.predict(np.empty((0, 3)))
    assert isinstance(prediction, np.ndarray)
    assert prediction.shape == (0, 2)


@pytest.mark.parametrize("batch_size, override, rows", [(None, [10, 30], [40]), (16, [40], [16, 16, 8])])
def test_the_fit_override_does_not_change_prediction_chunks(regression_data, batch_size, override, rows):
    X, y = regression_data
    est = OVRARegressor(epochs=2, batch_size=batch_size).fit(X, y, override)
    sizes = []
    est.weighted_layer.register_forward_pre_hook(lambda module, args: sizes.append(len(args[0])))
    est.predict(X)
    assert sizes == rows
