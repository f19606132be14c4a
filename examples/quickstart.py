"""A regressor and a classifier on scikit-learn's bundled data sets, a look at what they learned,
and a save/load round trip through the files in a folder.

    scripts/quickstart            # sets everything up, then runs this file
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
import torch
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from ovrasklearn import OVRAClassifier, OVRARegressor

sys.path.insert(0, str(Path(__file__).parent))
from persistence import make_load_states_fn, make_save_model_fn  # noqa: E402


def regression():
    data = load_diabetes()
    X_train, X_test, y_train, y_test = train_test_split(data.data, data.target, random_state=0)
    model = OVRARegressor(epochs=200, lr=0.01, loss="L2", verbose=1).fit(X_train, y_train)
    baseline = np.full_like(y_test, y_train.mean())
    print(f"held-out R²: {r2_score(y_test, model.predict(X_test)):.3f} "
          f"(predicting the training mean: {r2_score(y_test, baseline):.3f})")
    print("importance by feature (learned weight, mean input gradient):")
    for name, weight, grad in zip(data.feature_names, model.weight_feature_importances_,
                                  model.grad_feature_importances_):
        print(f"  {name:>4}  {weight:+.3f}  {grad:+.3f}")
    return model, X_test


def classification():
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=y)
    scaler = StandardScaler().fit(X_train)
    model = OVRAClassifier(epochs=50, lr=0.01, batch_size=32).fit(scaler.transform(X_train), y_train)
    majority = np.bincount(y_train).argmax()
    accuracy = accuracy_score(y_test, model.predict(scaler.transform(X_test)))
    print(f"held-out accuracy with mini-batches of 32: {accuracy:.3f} "
          f"(always the majority class: {np.mean(y_test == majority):.3f})")
    return model, scaler.transform(X_test)


def round_trip(model, X, folder):
    model.save_model_fn = make_save_model_fn(folder)
    model.save()
    restored = type(model).load(make_load_states_fn(folder, type(model)))
    same = np.array_equal(restored.predict(X), model.predict(X))
    files = ", ".join(sorted(path.name for path in Path(folder).iterdir()))
    print(f"{type(model).__name__} saved to {files}; loaded copy predicts identically: {same}")


def main():
    # The models are small and gain little from threads, which on a busy machine wait for one another.
    torch.set_num_threads(1)
    regressor, X_regression = regression()
    classifier, X_classification = classification()
    with tempfile.TemporaryDirectory() as folder:
        round_trip(regressor, X_regression, Path(folder) / "regressor")
        round_trip(classifier, X_classification, Path(folder) / "classifier")


if __name__ == "__main__":
    main()
