"""The full-batch training loop and the gradient feature importances that both loops compute.

The fakes defined here (progress bar, spies around the layer stack, loss and optimizer) are
shared with the mini-batch tests.
"""

import numpy as np
import pytest
import torch

import ovrasklearn
from ovrasklearn import OVRARegressor

LOOPS = ["full batch", "mini batch"]


class FakeBar:
    """Stands in for tqdm: iterates the range it is given and logs what the loop asks of it."""

    def __init__(self, log, iterable, *, disable):
        self.log = log
        self.iterable = iterable
        self.disable = disable

    def __iter__(self):
        for epoch in self.iterable:
            self.log.append(("epoch", epoch))
            yield epoch

    def set_description(self, text):
        self.log.append(("description", text))

    def set_postfix(self, *args, **kwargs):
        self.log.append(("postfix", args, kwargs))


class FailingBar(FakeBar):
    def set_description(self, text):
        raise RuntimeError("no terminal")


def bind_bar(monkeypatch, log, bar_class=FakeBar):
    """Binds a fake tqdm in the module; returns the list of the bars it makes."""
    made = []

    def make(iterable, **kwargs):
        made.append(bar_class(log, iterable, **kwargs))
        return made[-1]

    monkeypatch.setattr(ovrasklearn, "tqdm", make)
    return made


class LayerSpy:
    def __init__(self, layer, log):
        self.layer, self.log = layer, log

    def __call__(self, x):
        self.log.append(("forward", x))
        return self.layer(x)

    def eval(self):
        self.log.append(("eval",))
        return self.layer.eval()


class LossSpy:
    def __init__(self, loss_fn, log):
        self.loss_fn, self.log = loss_fn, log

    def __call__(self, outputs, target):
        self.log.append(("loss", target))
        return LossTensorSpy(self.loss_fn(outputs, target), self.log)


class LossTensorSpy:
    def __init__(self, tensor, log):
        self.tensor, self.log = tensor, log

    def backward(self):
        self.log.append(("backward",))
        self.tensor.backward()

    def item(self):
        value = self.tensor.item()
        self.log.append(("item", value))
        return value


class OptimizerSpy:
    def __init__(self, optimizer, log):
        self.optimizer, self.log = optimizer, log

    def step(self):
        self.log.append(("step",))
        self.optimizer.step()

    def zero_grad(self):
        self.log.append(("zero_grad",))
        self.optimizer.zero_grad()


class RecordingDict(dict):
    def __init__(self, log):
        super().__init__()
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("record", key, value))
        super().__setitem__(key, value)


@pytest.fixture
def log():
    return []


@pytest.fixture
def bars(monkeypatch, log):
    return bind_bar(monkeypatch, log)


def small_data():
    """10 rows whose first column is the row's index, so a batch shows which rows it holds."""
    rng = np.random.default_rng(3)
    X = np.column_stack([np.arange(10.0), rng.normal(size=(10, 2))])
    return X, rng.normal(size=(10, 1))


def prepared(X, log, loss_fn=None, **params):
    """An estimator with a real layer stack, loss and optimizer (fitted for no epoch), each
    behind a spy, ready for a direct call of a training loop."""
    estimator = OVRARegressor(epochs=0, lr=0.01, calculate_feature_importances=False)
    estimator.fit(X, X[:, 1])
    estimator.weighted_layer = LayerSpy(estimator.weighted_layer, log)
    estimator.loss_fn = LossSpy(loss_fn or estimator.loss_fn, log)
    estimator.optimizer = OptimizerSpy(estimator.optimizer, log)
    estimator._loss_dict = RecordingDict(log)
    for name, value in params.items():
        setattr(estimator, name, value)
    return estimator


def run_loop(estimator, loop, X, Y):
    if loop == "full batch":
        estimator._fit_no_batch(X, Y)
    else:
        estimator._fit_batch(X, Y)


def by_epoch(log):
    """The log cut at each epoch that the bar yields; part 0 is what came before the first."""
    parts = [[]]
    for entry in log:
        if entry[0] == "epoch":
            parts.append([])
        else:
            parts[-1].append(entry)
    return parts


def items_by_epoch(log):
    """The values that each epoch's item() calls returned."""
    return [[entry[1] for entry in part if entry[0] == "item"] for part in by_epoch(log)[1:]]


def kinds(entries):
    return [entry[0] for entry in entries]


def texts(entries):
    return [entry for entry in entries if entry[0] in ("description", "postfix")]


def expected_texts(initial_loss, losses):
    return [
        entry
        for loss in losses
        for entry in (
            ("description", f"Training initial loss: {initial_loss:.4f}"),
            ("postfix", (), {"loss": f"{loss:.4f}"}),
        )
    ]


def input_gradients(layer, X):
    """Gradients of the summed outputs with respect to every input value, one row per row of X."""
    x = torch.tensor(X, dtype=torch.float32, requires_grad=True)
    layer(x).sum().backward()
    return x.grad.numpy()


@pytest.mark.parametrize("batch_size", [None, 16], ids=LOOPS)
@pytest.mark.parametrize("verbose", [0, 1, -1, np.int64(0)], ids=repr)
def test_fit_disables_the_bar_exactly_when_verbose_equals_0(regression_data, bars, batch_size, verbose):
    X, y = regression_data
    OVRARegressor(epochs=3, batch_size=batch_size, verbose=verbose).fit(X, y)
    [bar] = bars
    assert bar.iterable == range(3)
    # The comparison's own result is handed over, not a bool made of it.
    assert type(bar.disable) is type(verbose == 0)
    assert bar.disable == (verbose == 0)


@pytest.mark.parametrize(
    "verbose, items_per_epoch", [(0, [1, 1, 1]), (-1, [1, 1, 1]), (1, [3, 2, 2])]
)
def test_full_batch_progress_text_and_loss_record(bars, log, verbose, items_per_epoch):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=3, verbose=verbose)
    estimator._fit_no_batch(X, Y)
    items = items_by_epoch(log)
    assert [len(values) for values in items] == items_per_epoch
    losses = [values[0] for values in items]
    assert estimator._loss_dict == dict(enumerate(losses))
    assert all(type(loss) is float for loss in estimator._loss_dict.values())
    shown = expected_texts(losses[0], losses) if verbose > 0 else []
    assert texts(log) == shown


STEP = ["forward", "loss", "backward", "step", "zero_grad", "item"]


@pytest.mark.parametrize(
    "loop, first_epoch, last_epoch",
    [
        (
            # The full-batch record comes before the text; epoch 0 reads the loss once more
            # for the description.
            "full batch",
            STEP + ["record", "item", "description", "item", "postfix"],
            STEP + ["record", "description", "item", "postfix", "eval", "forward"],
        ),
        (
            # Two batches per epoch; the mini-batch record comes after the text.
            "mini batch",
            STEP * 2 + ["description", "postfix", "record"],
            STEP * 2 + ["description", "postfix", "record", "eval", "forward", "forward"],
        ),
    ],
)
def test_each_epoch_runs_its_steps_in_order(bars, log, loop, first_epoch, last_epoch):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=2, verbose=1, batch_size=6, calculate_feature_importances=True)
    run_loop(estimator, loop, X, Y)
    before, first, last = by_epoch(log)
    assert before == []
    assert kinds(first) == first_epoch
    assert kinds(last) == last_epoch


def test_full_batch_hands_the_same_float32_tensors_to_every_pass(bars, log):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=3, calculate_feature_importances=True)
    estimator._fit_no_batch(X, Y)
    inputs = [entry[1] for entry in log if entry[0] == "forward"]
    targets = [entry[1] for entry in log if entry[0] == "loss"]
    assert len(inputs) == 4 and len(targets) == 3
    assert all(x is inputs[0] for x in inputs) and all(t is targets[0] for t in targets)
    for tensor, array in ((inputs[0], X), (targets[0], Y)):
        assert tensor.dtype == torch.float32 and tensor.device.type == "cpu"
        np.testing.assert_array_equal(tensor.numpy(), array.astype(np.float32))
    assert inputs[0].requires_grad is False


@pytest.mark.parametrize("loop", LOOPS)
def test_training_tensors_are_made_on_the_estimator_device(bars, log, loop):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=2, batch_size=4, device="no-such-device")
    bars.clear()
    with pytest.raises(RuntimeError, match="no-such-device"):
        run_loop(estimator, loop, X, Y)
    # The tensors come first: no bar is made.
    assert bars == [] and estimator._loss_dict == {}


@pytest.mark.parametrize("loop, recorded", [("full batch", True), ("mini batch", False)])
def test_failing_progress_text_ends_the_loop(monkeypatch, log, loop, recorded):
    bind_bar(monkeypatch, log, FailingBar)
    X, Y = small_data()
    earlier = np.ones(3, dtype=np.float32)
    estimator = prepared(X, log, epochs=3, verbose=1, batch_size=4, calculate_feature_importances=True)
    estimator._grad_feature_importances = earlier
    with pytest.raises(RuntimeError, match="no terminal"):
        run_loop(estimator, loop, X, Y)
    # Only the full-batch loop records an epoch before its text.
    assert list(estimator._loss_dict) == ([0] if recorded else [])
    assert kinds(log).count("step") == (1 if loop == "full batch" else 3)
    assert estimator._grad_feature_importances is earlier


@pytest.mark.parametrize("batch_size", [None, 16], ids=LOOPS)
def test_a_shorter_refit_keeps_the_higher_epochs_of_the_loss_record(regression_data, batch_size):
    X, y = regression_data
    estimator = OVRARegressor(epochs=5, batch_size=batch_size).fit(X, y)
    record = estimator._loss_dict
    first = dict(record)
    assert list(first) == [0, 1, 2, 3, 4]
    assert all(type(loss) is float and np.isfinite(loss) for loss in first.values())
    estimator.set_params(epochs=3, random_state=1).fit(X, y)
    assert estimator._loss_dict is record
    assert list(record) == [0, 1, 2, 3, 4]
    assert [record[epoch] for epoch in (3, 4)] == [first[3], first[4]]
    assert all(record[epoch] != first[epoch] for epoch in (0, 1, 2))


# A linear stack has the same input gradient in every row: the sum of its weight rows, here
# [1.5, -3.0, 1.0, -1.0, 2.0]. Its importances can therefore be stated exactly.
LINEAR_WEIGHTS = [[1.0, -1.0, 0.5, 0.5, 1.0], [0.5, -2.0, 0.5, -1.5, 1.0]]


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize(
    "groups, importances",
    [
        (None, [1.5, -3.0, 1.0, -1.0, 2.0]),
        ([[0, 1], [2, 3]], [-0.75, -0.75, 0.0, 0.0, 2.0]),
        ([[0, 0, 1]], [0.0, 0.0, 1.0, -1.0, 2.0]),
        ([[0, 1], [1, 2]], [-0.75, 0.125, 0.125, -1.0, 2.0]),
        ([[1, 2], [0, 1]], [0.25, 0.25, -1.0, -1.0, 2.0]),
    ],
    ids=["no groups", "disjoint", "column twice", "overlapping", "overlapping reversed"],
)
def test_importances_average_groups_in_order_after_no_epoch(bars, log, loop, groups, importances):
    layer = torch.nn.Linear(5, 2, bias=False)
    with torch.no_grad():
        layer.weight.copy_(torch.tensor(LINEAR_WEIGHTS))
    X = np.random.default_rng(4).normal(size=(10, 5))
    estimator = prepared(
        small_data()[0], log, epochs=0, verbose=1, batch_size=4, groups=groups,
        calculate_feature_importances=True, weighted_layer=LayerSpy(layer, log),
    )
    run_loop(estimator, loop, X, np.zeros((10, 1)))
    assert estimator._loss_dict == {}
    assert "step" not in kinds(log) and texts(log) == []
    result = estimator._grad_feature_importances
    assert result.dtype == np.float32 and result.shape == (5,)
    np.testing.assert_allclose(result, importances, atol=1e-6)
    assert not layer.training


@pytest.mark.parametrize("batch_size", [None, 16], ids=LOOPS)
@pytest.mark.parametrize(
    "dropout_rate, groups", [(0.5, None), (0.0, [[0, 1]])], ids=["dropout", "grouped"]
)
def test_importances_are_column_means_of_input_gradients(regression_data, batch_size, dropout_rate, groups):
    X, y = regression_data
    estimator = OVRARegressor(
        epochs=5, batch_size=batch_size, dropout_rate=dropout_rate, groups=groups
    ).fit(X, y)
    result = estimator._grad_feature_importances
    assert result.dtype == np.float32 and result.shape == (3,)
    # Left in evaluation mode, so dropout is off both for the module and for this check.
    assert not estimator.weighted_layer.training
    gradients = input_gradients(estimator.weighted_layer, X)
    for group in groups or []:
        gradients[:, group] = gradients[:, group].mean(axis=1, keepdims=True)
    np.testing.assert_allclose(result, gradients.mean(axis=0), rtol=1e-5, atol=1e-7)
    if groups:
        assert result[0] == result[1] != result[2]


@pytest.mark.parametrize("batch_size", [None, 16], ids=LOOPS)
def test_importances_switched_off_leave_none_and_the_stack_training(regression_data, batch_size):
    X, y = regression_data
    estimator = OVRARegressor(epochs=2, batch_size=batch_size).fit(X, y)
    assert estimator._grad_feature_importances is not None
    estimator.set_params(calculate_feature_importances=False).fit(X, y)
    assert estimator._grad_feature_importances is None
    assert estimator.weighted_layer.training
