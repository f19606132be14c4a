import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

# The messages of the estimators' own errors.
TARGETS_MISSING = "Target values (y) must be provided and cannot be None."
OVERRIDE_MISMATCH = "The sum of batch sizes in `batch_size_override` must be equal to the number of rows in X."
NOT_FITTED = "Model has not been fitted yet. Call 'fit' with appropriate arguments before using the model."
NOT_SET = "Save model function not set."
NO_COUNTS = "Input operator count and output operator count have not been set."


class Tripwire:
    """Stands in for a module that must not be used."""

    def __getattr__(self, name):
        raise AssertionError(f"{name} was used")


class TrainsNothing:
    """Mixed in before an estimator class: its fit runs up to the training engine, which records
    what it was handed and trains nothing."""

    def _train_loop(self, X, y, batch_size_override=None):
        self.trained_on = (X, y, batch_size_override)
        return self


# The data here is tiny: one thread trains it fastest, and a busy machine does not slow it down,
# as it does a pool of one thread per core whose threads wait for one another. The interpreters
# that the tests start take one thread too.
torch.set_num_threads(1)


@pytest.fixture
def regression_data():
    """40 rows, 3 features, a smooth target: small enough for a fit of a few epochs."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] - 0.25 * X[:, 2] ** 2
    return X, y


@pytest.fixture
def classification_data():
    """45 rows, 3 features, three classes labelled 0, 1 and 2, separable by the first feature."""
    rng = np.random.default_rng(1)
    y = np.repeat([0, 1, 2], 15)
    X = rng.normal(size=(45, 3)) + y[:, None] * np.array([2.0, 0.0, 0.0])
    return X, y


def run_python(code, *args, timeout=300):
    """Runs `code` in a fresh interpreter; returns the completed process (text output)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "OMP_NUM_THREADS": "1"},
    )


@pytest.fixture
def python():
    """A fresh interpreter: `python(code)` fails the test unless the code exits 0, and returns
    its standard output."""

    def run(code, *args):
        done = run_python(code, *args)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
