"""The mini-batch training loop: its batches, their order, its loss record and progress text, an
empty batch source, and the data-loader path that only direct callers take."""

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

import ovrasklearn
from ovrasklearn import OVRARegressor
from test_training_full_batch import (  # noqa: F401 (log and bars are fixtures)
    bars,
    by_epoch,
    expected_texts,
    items_by_epoch,
    kinds,
    log,
    prepared,
    small_data,
    texts,
)


def row_count_loss(outputs, target):
    """A loss of one more than the batch's row count, so the epoch's mean shows how batches count."""
    return outputs.sum() * 0 + len(target) + 1


def passes(log):
    """The forward inputs of each epoch and then of the importance pass, which follows "eval"."""
    cut = [("epoch", None) if entry[0] == "eval" else entry for entry in log]
    return [[entry[1] for entry in part if entry[0] == "forward"] for part in by_epoch(cut)[1:]]


def rows(batches):
    """The row indices (first column) that a pass visits, in order."""
    return [int(value) for batch in batches for value in batch[:, 0]]


@pytest.mark.parametrize(
    "batch_size, override, sizes",
    [
        (4, None, [4, 4, 2]),
        (10, None, [10]),
        (25, None, [10]),
        # An override wins; a negative batch size would fail if it were used.
        (-1, [3, 7], [3, 7]),
        (-1, [4, 0, 6], [4, 0, 6]),
    ],
)
def test_batches_follow_the_batch_size_or_the_override(bars, log, batch_size, override, sizes):
    X, Y = small_data()
    estimator = prepared(X, log, row_count_loss, epochs=2, batch_size=batch_size)
    estimator._fit_batch(X, Y, override)
    first, second = passes(log)
    assert [len(batch) for batch in first] == sizes
    # Made once: every epoch visits the same batch tensors.
    assert len(second) == len(first) and all(a is b for a, b in zip(first, second))
    # Each batch counts once, whatever its size, an empty one included.
    mean = sum(size + 1 for size in sizes) / len(sizes)
    assert estimator._loss_dict == {0: pytest.approx(mean), 1: pytest.approx(mean)}
    assert kinds(log).count("item") == 2 * len(sizes)


def test_one_permutation_of_the_global_generator_orders_every_pass(bars, log):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=2, calculate_feature_importances=True)
    torch.manual_seed(7)
    permutation = torch.randperm(10).numpy()
    torch.manual_seed(7)
    estimator._fit_batch(X, Y, [3, 7])
    inputs = passes(log)
    targets = [entry[1] for entry in log if entry[0] == "loss"]
    assert len(inputs) == 3 and len(targets) == 4
    expected_X = np.split(X[permutation].astype(np.float32), [3])
    expected_Y = np.split(Y[permutation].astype(np.float32), [3])
    for batch, expected in zip(inputs[0], expected_X):
        assert batch.dtype == torch.float32
        np.testing.assert_array_equal(batch.numpy(), expected)
    for target, expected in zip(targets, expected_Y * 2):
        np.testing.assert_array_equal(target.numpy(), expected)
    assert all(a is b for pass_ in inputs[1:] for a, b in zip(pass_, inputs[0]))
    assert not any(batch.requires_grad for batch in inputs[0])
    assert estimator._grad_feature_importances.shape == (3,)


def test_fits_with_one_random_state_are_identical(regression_data):
    X, y = regression_data

    def fit(random_state):
        return OVRARegressor(epochs=3, batch_size=8, random_state=random_state).fit(X, y)

    first, again, other = fit(0), fit(0), fit(1)
    assert first._loss_dict == again._loss_dict != other._loss_dict
    np.testing.assert_array_equal(first._grad_feature_importances, again._grad_feature_importances)


@pytest.mark.parametrize("verbose", [0, -1, 1])
def test_mini_batch_progress_text_and_loss_record(bars, log, verbose):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=3, batch_size=4, verbose=verbose)
    estimator._fit_batch(X, Y)
    items = items_by_epoch(log)
    assert [len(values) for values in items] == [3, 3, 3]
    means = [sum(values) / 3 for values in items]
    assert estimator._loss_dict == dict(enumerate(pytest.approx(mean) for mean in means))
    shown = expected_texts(means[0], means) if verbose > 0 else []
    assert texts(log) == shown


def empty_data():
    return np.zeros((0, 3)), np.zeros((0, 1))


def test_an_empty_batch_source_fails_at_the_end_of_the_first_epoch(bars, log):
    estimator = prepared(small_data()[0], log, epochs=2, verbose=1, calculate_feature_importances=True)
    with pytest.raises(ZeroDivisionError):
        estimator._fit_batch(*empty_data(), [])
    assert kinds(log) == ["epoch"]
    assert estimator._loss_dict == {}


def test_no_epoch_over_an_empty_batch_source_fails_to_concatenate_gradients(bars, log):
    estimator = prepared(small_data()[0], log, epochs=0, calculate_feature_importances=True)
    estimator._grad_feature_importances = np.ones(3, dtype=np.float32)
    with pytest.raises(ValueError, match="need at least one array to concatenate"):
        estimator._fit_batch(*empty_data(), [])
    # Reset before the pass, which switched the stack to evaluation mode.
    assert estimator._grad_feature_importances is None
    assert kinds(log) == ["eval"]


@pytest.fixture
def loader_calls(monkeypatch):
    calls = []

    def recording(name, real):
        def call(*args, **kwargs):
            result = real(*args, **kwargs)
            calls.append((name, args, kwargs, result))
            return result

        return call

    monkeypatch.setattr(ovrasklearn, "TensorDataset", recording("TensorDataset", TensorDataset))
    monkeypatch.setattr(ovrasklearn, "DataLoader", recording("DataLoader", DataLoader))
    return calls


def test_the_data_loader_path_reshuffles_batches_of_batch_size(bars, log, loader_calls):
    X, Y = small_data()
    estimator = prepared(X, log, epochs=3, batch_size=4, calculate_feature_importances=True)
    torch.manual_seed(0)
    estimator._fit_batch(X, Y, batch_size_override=[3, 7], use_dataloader=True)

    (_, tensors, dataset_kwargs, dataset), (_, loader_args, loader_kwargs, _) = loader_calls
    assert dataset_kwargs == {}
    for tensor, array in zip(tensors, (X, Y), strict=True):
        assert tensor.dtype == torch.float32 and tensor.device.type == "cpu"
        np.testing.assert_array_equal(tensor.numpy(), array.astype(np.float32))
    assert loader_args == (dataset,)
    assert loader_kwargs == {"batch_size": 4, "shuffle": True}

    orders = [rows(batches) for batches in passes(log)]
    # Three epochs and the importance pass, each over batches of 4, 4 and 2 rows in a new order.
    assert [[len(batch) for batch in batches] for batches in passes(log)] == [[4, 4, 2]] * 4
    assert all(sorted(order) == list(range(10)) for order in orders)
    assert len({tuple(order) for order in orders}) == 4
    assert estimator._loss_dict == {
        epoch: pytest.approx(sum(values) / 3) for epoch, values in enumerate(items_by_epoch(log))
    }
    assert estimator._grad_feature_importances.shape == (3,)
