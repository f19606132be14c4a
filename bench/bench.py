"""Times the estimators against hand-written PyTorch loops doing the same steps on the same layer
stack, in this process, and prints the ratios (estimator / baseline) with the peak resident memory
of each side.

    .venv/bin/python bench/bench.py [--repeats N] [--threads N]

A ratio near 1.0 means the estimator adds nothing measurable to the work PyTorch does.
"""

import argparse
import statistics
import time
import timeit

import numpy as np
import torch
from sklearn.preprocessing import StandardScaler

import ovrasklearn
from ovrasklearn import OVRAClassifier, OVRARegressor

ROWS, FEATURES = 10_000, 20
FULL_BATCH_EPOCHS = 200
MINI_BATCH_EPOCHS, BATCH_SIZE = 50, 256
LR = 0.01


def make_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    y = X @ rng.normal(size=FEATURES) + np.sin(X[:, 0])
    labels = (y > np.median(y)).astype(int) + (y > np.quantile(y, 0.8)).astype(int)
    return X, y, labels


# ---- hand-written baselines: the same steps without the estimator around them ----

def raw_stack(output_count):
    return ovrasklearn._init_weighted_layer(
        hilbert_space_dim=8, input_operator_count=FEATURES, output_operator_count=output_count, device="cpu"
    )


def raw_optimizer(stack):
    named = list(stack.named_parameters())
    groups = [
        {"params": [p for n, p in named if not n.endswith("weights")]},
        {"params": [p for n, p in named if n.endswith("weights")], "lr": LR},
    ]
    return torch.optim.Adam(params=groups, lr=LR, amsgrad=True)


def raw_importances(stack, batches):
    stack.eval()
    grads = []
    for inputs in batches:
        inputs.requires_grad = True
        outputs = stack(inputs)
        outputs.backward(torch.ones_like(outputs))
        grads.append(inputs.grad.cpu().numpy())
        inputs.requires_grad = False
    return np.concat(grads).mean(axis=0)


def raw_full_batch_fit(X, y):
    torch.manual_seed(0)
    scaler = StandardScaler()
    targets = scaler.fit_transform(y.reshape(-1, 1))
    stack = raw_stack(1)
    optimizer = raw_optimizer(stack)
    loss_fn = torch.nn.L1Loss()
    stack.train(True)
    X_tensor = torch.tensor(X, dtype=torch.float32)
    y_tensor = torch.tensor(targets, dtype=torch.float32)
    losses = {}
    for epoch in range(FULL_BATCH_EPOCHS):
        loss = loss_fn(stack(X_tensor), y_tensor)
        loss.backward()
        optimizer.step()
        optimizer.zero_grad()
        losses[epoch] = loss.item()
    raw_importances(stack, [X_tensor])
    return stack, scaler


def raw_mini_batch_fit(X, labels):
    torch.manual_seed(0)
    targets = np.eye(3)[labels]
    stack = raw_stack(3)
    optimizer = raw_optimizer(stack)
    loss_fn = torch.nn.CrossEntropyLoss()
    stack.train(True)
    order = torch.randperm(ROWS)
    X_tensor = torch.tensor(X[order], dtype=torch.float32)
    y_tensor = torch.tensor(targets[order], dtype=torch.float32)
    batches = list(zip(torch.split(X_tensor, BATCH_SIZE), torch.split(y_tensor, BATCH_SIZE)))
    losses = {}
    for epoch in range(MINI_BATCH_EPOCHS):
        running = 0.0
        for inputs, batch_targets in batches:
            loss = loss_fn(stack(inputs), batch_targets)
            loss.backward()
            optimizer.step()
            optimizer.zero_grad()
            running += loss.item()
        losses[epoch] = running / len(batches)
    raw_importances(stack, [inputs for inputs, _ in batches])
    return stack


def raw_predict(stack, scaler, X):
    with torch.no_grad():
        stack.eval()
        out = stack(torch.tensor(X))
    return scaler.inverse_transform(out.numpy())


def raw_predict_proba(stack, X):
    # The classifier was fitted with a batch size, so it predicts in chunks of that many rows.
    with torch.no_grad():
        stack.eval()
        chunks = [stack(chunk) for chunk in torch.split(torch.tensor(X), BATCH_SIZE)]
        probabilities = torch.softmax(torch.cat(chunks), dim=1)
    return probabilities.numpy()


# ---- measurement ----

def peak_rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak_rss():
    # Linux resets the high-water mark of this process when "5" is written here.
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass


def seconds(run, calls):
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - start) / calls


def peak_rss_of(run):
    """The peak resident memory of this process while `run` runs once."""
    reset_peak_rss()
    run()
    return peak_rss_mib()


def compare(name, ours, baseline, repeats, target, calls=1):
    """Runs the two sides alternately, so that both see the same machine, and compares the medians
    of `repeats` samples of `calls` runs each."""
    ours_rss, base_rss = peak_rss_of(ours), peak_rss_of(baseline)
    ours_times, base_times = [], []
    for _ in range(repeats):
        ours_times.append(seconds(ours, calls))
        base_times.append(seconds(baseline, calls))
    ours_time, base_time = statistics.median(ours_times), statistics.median(base_times)
    ratio = ours_time / base_time
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(
        f"{name:<28} ours {ours_time * 1e3:9.2f} ms  baseline {base_time * 1e3:9.2f} ms  "
        f"ratio {ratio:5.3f} (target <= {target})  {verdict}  "
        f"peak RSS ours {ours_rss:7.1f} MiB, baseline {base_rss:7.1f} MiB"
    )


class PythonChecked(OVRARegressor):
    """The same estimator with its fitted check written as a Python method."""

    def check_is_fitted(self):
        if not self._is_fitted:
            raise ValueError("Model has not been fitted yet.")


def compare_call_overhead():
    """One call of a trivial published method against the same call of a Python method."""
    number = 1_000_000
    timings = []
    for cls in (OVRARegressor, PythonChecked):
        estimator = cls()
        estimator._is_fitted = True
        timer = timeit.Timer("estimator.check_is_fitted()", globals={"estimator": estimator})
        timings.append(min(timer.repeat(repeat=7, number=number)) / number)
    ours, python = timings
    print(f"{'check_is_fitted() call':<28} ours {ours * 1e9:9.1f} ns  python   {python * 1e9:9.1f} ns  "
          f"ratio {ours / python:5.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--threads", type=int, help="PyTorch's intra-op threads (default: its own choice)")
    args = parser.parse_args()
    repeats = args.repeats
    if args.threads:
        torch.set_num_threads(args.threads)
    X, y, labels = make_data()
    print(f"{ROWS} rows x {FEATURES} features, torch {torch.__version__}, {torch.get_num_threads()} threads")

    regressor = OVRARegressor(epochs=FULL_BATCH_EPOCHS, lr=LR)
    compare("fit, full batch", lambda: regressor.fit(X, y), lambda: raw_full_batch_fit(X, y), repeats, 1.02)
    stack, scaler = raw_full_batch_fit(X, y)
    compare("predict", lambda: regressor.predict(X), lambda: raw_predict(stack, scaler, X), repeats * 3, 1.05, calls=50)

    classifier = OVRAClassifier(epochs=MINI_BATCH_EPOCHS, lr=LR, batch_size=BATCH_SIZE)
    compare("fit, mini-batch", lambda: classifier.fit(X, labels), lambda: raw_mini_batch_fit(X, labels), repeats, 1.03)
    stack = raw_mini_batch_fit(X, labels)
    compare("predict_proba", lambda: classifier.predict_proba(X), lambda: raw_predict_proba(stack, X), repeats * 3, 1.05, calls=20)

    compare_call_overhead()


if __name__ == "__main__":
    main()
