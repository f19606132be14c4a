"""Times the estimators against the same work written without them, in this process, and prints
per-call times and ratios (ours / baseline) with the peak resident memory of each side.

    .venv/bin/python bench/bench.py [--repeats N] [--threads N] [--only NAME,NAME,...]

The baselines, with the NAME that selects each comparison: hand-written PyTorch loops doing the
same steps on the same layer stack (fit, mini_batch_fit, predict, predict_proba), and the
regressor written as a Python class on scikit-learn's bases, with the identical signature and
attribute stores (construct: OVRARegressor() with and without keywords; get_params; call: one
check_is_fitted() call). The small calls are timed in samples of thousands of calls; "call"
has no target, so its verdict is "-".

Every comparison runs in N rounds (--repeats, default 15). A round times each of three sides once,
as a sample of `calls` runs: ours, the baseline, and a second, independent copy of the baseline
("again"); the order of the sides rotates from round to round, so no side always runs first or
after the same neighbour. Each round gives two ratios: ours/baseline, and again/baseline, which
measures only the machine: its spread is the noise floor. Columns printed:

    ours, baseline     median over the rounds of the time per call
    ours/baseline      median of the per-round ratios [interquartile range]; not the quotient of
                       the two median times, as each round's ratio pairs that round's times
    again/baseline     the same for the copy of the baseline: the noise floor
    target, verdict    see below
    peak RSS           peak resident memory of this process while each side runs once, in MiB

Verdict: "ok" when the median ours/baseline ratio is at most the target. Otherwise "within noise"
when the interquartile ranges of ours/baseline and again/baseline overlap (the overhead cannot be
told from the machine's noise: run more rounds, or on a quieter machine), else "ABOVE TARGET".
A ratio near 1.0 means the estimator adds nothing measurable to the work of its baseline.
"""

import argparse
import statistics
import time
from collections import namedtuple
from functools import partial

import numpy as np
import torch
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.preprocessing import StandardScaler
from tqdm import tqdm

import ovrasklearn
from ovrasklearn import OVRAClassifier, OVRARegressor

ROWS, FEATURES = 10_000, 20
FULL_BATCH_EPOCHS = 200
MINI_BATCH_EPOCHS, BATCH_SIZE = 50, 256
LR = 0.01
DEVICE = "cpu"  # the estimators' default device, a string as they store it


def make_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    y = X @ rng.normal(size=FEATURES) + np.sin(X[:, 0])
    labels = (y > np.median(y)).astype(int) + (y > np.quantile(y, 0.8)).astype(int)
    return X, y, labels


# ---- hand-written baselines: the same steps without the estimator around them ----

def float_tensor(values):
    return torch.tensor(values, dtype=torch.float32, device=DEVICE)


def raw_stack(output_count):
    return ovrasklearn._init_weighted_layer(
        hilbert_space_dim=8, input_operator_count=FEATURES, output_operator_count=output_count, device=DEVICE,
        groups=None,
    )


def raw_parameters(stack, weights):
    """The stack's parameters whose names end in "weights" (or, with `weights` false, do not)."""
    return [p for n, p in stack.named_parameters() if n.endswith("weights") == weights]


def raw_optimizer(stack):
    groups = [{"params": raw_parameters(stack, False)}, {"params": raw_parameters(stack, True), "lr": LR}]
    return torch.optim.Adam(params=groups, lr=LR, amsgrad=True)


def raw_epochs(count):
    # The estimator iterates its epochs through a tqdm bar, disabled at verbose=0.
    return tqdm(range(count), disable=True)


def raw_train_step(stack, loss_fn, optimizer, inputs, targets):
    loss = loss_fn(stack(inputs), targets)
    loss.backward()
    optimizer.step()
    optimizer.zero_grad()
    return loss


def input_gradients(stack, inputs):
    requires_grad = inputs.requires_grad
    inputs.requires_grad = True
    outputs = stack(inputs)
    outputs.backward(torch.ones_like(outputs))
    grads = inputs.grad.cpu().numpy()
    inputs.requires_grad = requires_grad
    return grads


def raw_one_hot(labels):
    classes = np.array(np.unique(labels))
    class_to_index = {label: position for position, label in enumerate(classes)}
    return np.eye(len(classes))[np.vectorize(class_to_index.get)(labels)]


def raw_full_batch_fit(X, y, losses):
    """Returns the stack, the target scaler and the importances; `losses` is the per-epoch store,
    kept across fits as the estimator keeps its own."""
    torch.manual_seed(0)
    scaler = StandardScaler()
    targets = scaler.fit_transform(y.reshape(-1, 1))
    stack = raw_stack(1)
    loss_fn = torch.nn.L1Loss()
    optimizer = raw_optimizer(stack)
    stack.train(True)
    X_tensor = float_tensor(X)
    y_tensor = float_tensor(targets)
    for epoch in raw_epochs(FULL_BATCH_EPOCHS):
        loss = raw_train_step(stack, loss_fn, optimizer, X_tensor, y_tensor)
        losses[epoch] = loss.item()
    stack.eval()
    return stack, scaler, input_gradients(stack, X_tensor).mean(axis=0)


def raw_mini_batch_fit(X, labels, losses):
    """Returns the stack and the importances; `losses` as in raw_full_batch_fit."""
    torch.manual_seed(0)
    targets = raw_one_hot(labels)
    stack = raw_stack(3)
    loss_fn = torch.nn.CrossEntropyLoss()
    optimizer = raw_optimizer(stack)
    stack.train(True)
    order = torch.randperm(X.shape[0])
    X_tensor = float_tensor(X[order])
    y_tensor = float_tensor(targets[order])
    batches = list(zip(torch.split(X_tensor, BATCH_SIZE), torch.split(y_tensor, BATCH_SIZE)))
    for epoch in raw_epochs(MINI_BATCH_EPOCHS):
        running = 0.0
        for inputs, batch_targets in batches:
            running += raw_train_step(stack, loss_fn, optimizer, inputs, batch_targets).item()
        losses[epoch] = running / len(batches)
    stack.eval()
    grads = [input_gradients(stack, inputs) for inputs, _ in batches]
    return stack, np.concat(grads).mean(axis=0)


def raw_predict(stack, scaler, X):
    test_data = torch.tensor(X, device=DEVICE)
    with torch.no_grad():
        stack.eval()
        out = stack(test_data)
    return scaler.inverse_transform(out.cpu().detach().numpy())


def raw_predict_proba(stack, X):
    test_data = torch.tensor(X, device=DEVICE)
    with torch.no_grad():
        stack.eval()
        # The classifier was fitted with a batch size, so it predicts in chunks of that many rows.
        chunks = [stack(chunk).cpu().detach() for chunk in torch.split(test_data, BATCH_SIZE)]
        probabilities = torch.softmax(torch.cat(chunks), dim=1)
    return probabilities.cpu().detach().numpy()


def python_regressor_class():
    """The regressor's constructor and fitted check written in Python, in the same class layout
    (the fitted check on the base); new classes at each call, so that two copies share no caches."""

    class PythonBase(BaseEstimator):
        save_model_fn = None

        def check_is_fitted(self):
            if not self._is_fitted:
                raise ValueError("Model has not been fitted yet. Call 'fit' with appropriate arguments before using the model.")

    class PythonRegressor(RegressorMixin, PythonBase):
        def __init__(
            self,
            *,
            hilbert_space_dim: int = 8,
            epochs: int = 1000,
            random_state: int = 0,
            lr: float = 0.1,
            weights_lr: float | None = None,
            opt_betas: tuple[float, float] | None = None,
            loss: str = "L1",
            groups: list[list[int]] | None = None,
            device: str = "cpu",
            batch_size: int | None = None,
            dropout_rate: float = 0.0,
            verbose: int = 0,
            calculate_feature_importances: bool = True,
        ) -> None:
            self.hilbert_space_dim = hilbert_space_dim
            self.epochs = epochs
            self.random_state = random_state
            self.lr = lr
            self.weights_lr = weights_lr if weights_lr is not None else lr
            self.opt_betas = opt_betas
            self.device = device
            self.loss = loss
            self.batch_size = batch_size
            self.groups = groups
            self.dropout_rate = dropout_rate
            self.verbose = verbose
            self.calculate_feature_importances = calculate_feature_importances
            self.save_model_fn = None
            self._is_fitted = False
            self._grad_feature_importances = None
            self.input_operator_count = None
            self.output_operator_count = None
            self._loss_dict = {}

    return PythonRegressor


# ---- measurement ----

Spread = namedtuple("Spread", "median q1 q3")


def spread(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return Spread(median, q1, q3)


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


def peak_rss_of(run):
    """The peak resident memory of this process while `run` runs once."""
    reset_peak_rss()
    run()
    return peak_rss_mib()


def seconds(run, calls):
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - start) / calls


def timed_rounds(sides, rounds, calls):
    """Seconds per call of each side in each round, the sides' order rotated by one each round."""
    times = [[] for _ in sides]
    for round_index in range(rounds):
        for k in range(len(sides)):
            side = (round_index + k) % len(sides)
            times[side].append(seconds(sides[side], calls))
    return times


def verdict(ratio, noise, target):
    """The rule in the module's docstring; the spreads are interquartile ranges."""
    if target is None:
        return "-"
    if ratio.median <= target:
        return "ok"
    if ratio.q1 <= noise.q3 and noise.q1 <= ratio.q3:
        return "within noise"
    return "ABOVE TARGET"


def format_time(value):
    for unit, scale in (("s", 1), ("ms", 1e3), ("us", 1e6)):
        if value >= 1 / scale:
            return f"{value * scale:7.2f} {unit:<2}"
    return f"{value * 1e9:7.1f} ns"


def format_spread(s):
    return f"{s.median:5.3f} [{s.q1:5.3f}-{s.q3:5.3f}]"


def print_header():
    print("times: median per call over the rounds; ratios: median of the per-round ratios [interquartile range],"
          " which is not the quotient of the two median times")
    print(f"{'':<32} {'ours':>10} {'baseline':>10}  {'ours/baseline [IQR]':<20}  {'again/baseline [IQR]':<20}"
          f"  {'target':<8} {'verdict':<12}  peak RSS MiB: ours, baseline, again")


def compare(name, ours, make_baseline, rounds, target, calls=1):
    """Times `ours` against the baseline and an independent copy of it (`make_baseline` is called
    once for each) in rounds, and prints a line of the table."""
    sides = [ours, make_baseline(), make_baseline()]
    # The single run for the memory figure also warms each side up before the timing.
    rss = [peak_rss_of(side) for side in sides]
    ours_times, base_times, again_times = timed_rounds(sides, rounds, calls)
    ratio = spread([o / b for o, b in zip(ours_times, base_times)])
    noise = spread([a / b for a, b in zip(again_times, base_times)])
    target_text = "-" if target is None else f"<= {target}"
    print(
        f"{name:<32} {format_time(statistics.median(ours_times))} {format_time(statistics.median(base_times))}"
        f"  {format_spread(ratio):<20}  {format_spread(noise):<20}  {target_text:<8} {verdict(ratio, noise, target):<12}"
        f"  {rss[0]:7.1f}, {rss[1]:7.1f}, {rss[2]:7.1f}"
    )


# ---- the comparisons ----

def bench_fit(data, rounds):
    X, y, _ = data
    regressor = OVRARegressor(epochs=FULL_BATCH_EPOCHS, lr=LR)
    compare("fit, full batch", partial(regressor.fit, X, y), lambda: partial(raw_full_batch_fit, X, y, {}), rounds,
            1.02)


def bench_predict(data, rounds):
    X, y, _ = data
    regressor = OVRARegressor(epochs=FULL_BATCH_EPOCHS, lr=LR).fit(X, y)

    def baseline():
        stack, scaler, _ = raw_full_batch_fit(X, y, {})
        return partial(raw_predict, stack, scaler, X)

    compare("predict", partial(regressor.predict, X), baseline, rounds, 1.05, calls=50)


def bench_mini_batch_fit(data, rounds):
    X, _, labels = data
    classifier = OVRAClassifier(epochs=MINI_BATCH_EPOCHS, lr=LR, batch_size=BATCH_SIZE)
    compare("fit, mini-batch", partial(classifier.fit, X, labels), lambda: partial(raw_mini_batch_fit, X, labels, {}),
            rounds, 1.03)


def bench_predict_proba(data, rounds):
    X, _, labels = data
    classifier = OVRAClassifier(epochs=MINI_BATCH_EPOCHS, lr=LR, batch_size=BATCH_SIZE).fit(X, labels)

    def baseline():
        stack, _ = raw_mini_batch_fit(X, labels, {})
        return partial(raw_predict_proba, stack, X)

    compare("predict_proba", partial(classifier.predict_proba, X), baseline, rounds, 1.05, calls=20)


def bench_construct(data, rounds):
    for kwargs in ({}, {"epochs": 5, "lr": 0.2}):
        arguments = ", ".join(f"{key}={value}" for key, value in kwargs.items())
        compare(f"OVRARegressor({arguments})", partial(OVRARegressor, **kwargs),
                lambda: partial(python_regressor_class(), **kwargs), rounds, 1.0, calls=50_000)


def bench_get_params(data, rounds):
    compare("get_params()", OVRARegressor().get_params, lambda: python_regressor_class()().get_params,
            rounds, 1.0, calls=2_000)


def fitted_check(cls):
    estimator = cls()
    estimator._is_fitted = True
    return estimator.check_is_fitted


def bench_call(data, rounds):
    compare("check_is_fitted() call", fitted_check(OVRARegressor), lambda: fitted_check(python_regressor_class()),
            rounds, None, calls=1_000_000)


COMPARISONS = {
    "fit": bench_fit,
    "predict": bench_predict,
    "mini_batch_fit": bench_mini_batch_fit,
    "predict_proba": bench_predict_proba,
    "construct": bench_construct,
    "get_params": bench_get_params,
    "call": bench_call,
}


def comparison_names(text):
    names = text.split(",")
    unknown = [name for name in names if name not in COMPARISONS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown {', '.join(unknown)}; choose from {', '.join(COMPARISONS)}")
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=15, metavar="N",
                        help="rounds of each comparison, at least 2 (default: %(default)s)")
    parser.add_argument("--threads", type=int, metavar="N",
                        help="PyTorch's intra-op threads (default: PyTorch's own choice)")
    parser.add_argument("--only", type=comparison_names, default=list(COMPARISONS), metavar="NAME,...",
                        help=f"comma-separated comparisons to run (default: all), of: {', '.join(COMPARISONS)}")
    args = parser.parse_args()
    if args.repeats < 2:
        parser.error("--repeats must be at least 2, for a spread")
    if args.threads:
        torch.set_num_threads(args.threads)
    data = make_data()
    print(f"{ROWS} rows x {FEATURES} features, torch {torch.__version__}, {torch.get_num_threads()} threads, "
          f"{args.repeats} rounds")
    print_header()
    for name in args.only:
        COMPARISONS[name](data, args.repeats)


if __name__ == "__main__":
    main()
