"""Keep a fitted ovrasklearn estimator in a folder, in safe formats only.

    from ovrasklearn import OVRARegressor
    from persistence import make_load_states_fn, make_save_model_fn

    model = OVRARegressor(epochs=200).fit(X, y)
    model.save_model_fn = make_save_model_fn("my_model")
    model.save()

    restored = OVRARegressor.load(make_load_states_fn("my_model"))
    restored.predict(X)

The same works for `OVRAClassifier`. The folder holds the layer state (`weighted_layer.pt`,
read back with `torch.load(..., weights_only=True)`), the model parameters
(`model_parameters.json`) and, for a regressor, its target scaler as plain numbers
(`scaler.json`). Nothing is pickled, so loading a folder runs no code from it.
"""

import json
from pathlib import Path

import numpy as np
import torch
from sklearn.preprocessing import StandardScaler

LAYER_FILE = "weighted_layer.pt"
PARAMETERS_FILE = "model_parameters.json"
SCALER_FILE = "scaler.json"

SCALER_ARRAYS = ("mean_", "scale_", "var_")


def _plain(value):
    """JSON fallback: NumPy arrays become lists, NumPy scalars Python numbers."""
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _write_json(path, data):
    path.write_text(json.dumps(data, default=_plain, indent=2))


def _scaler_to_dict(scaler):
    data = {name: getattr(scaler, name) for name in SCALER_ARRAYS}
    data["n_samples_seen_"] = scaler.n_samples_seen_
    data["n_features_in_"] = scaler.n_features_in_
    data["with_mean"] = scaler.with_mean
    data["with_std"] = scaler.with_std
    return data


def _scaler_from_dict(data):
    scaler = StandardScaler(with_mean=data["with_mean"], with_std=data["with_std"])
    for name in SCALER_ARRAYS:
        value = data[name]
        setattr(scaler, name, None if value is None else np.asarray(value, dtype=np.float64))
    samples = data["n_samples_seen_"]
    scaler.n_samples_seen_ = samples if isinstance(samples, int) else np.asarray(samples)
    scaler.n_features_in_ = data["n_features_in_"]
    return scaler


def make_save_model_fn(folder):
    """A save function that writes the estimator's state into `folder` (created if needed)."""
    folder = Path(folder)

    def save_model(*, scaler, weighted_layer_state_dict, model_parameters):
        folder.mkdir(parents=True, exist_ok=True)
        torch.save(weighted_layer_state_dict, folder / LAYER_FILE)
        _write_json(folder / PARAMETERS_FILE, model_parameters)
        scaler_path = folder / SCALER_FILE
        if scaler is None:
            scaler_path.unlink(missing_ok=True)
        else:
            _write_json(scaler_path, _scaler_to_dict(scaler))

    return save_model


def make_load_states_fn(folder):
    """A load function that reads back what `make_save_model_fn(folder)` wrote."""
    folder = Path(folder)

    def load_states():
        weighted_layer_state_dict = torch.load(folder / LAYER_FILE, weights_only=True)
        model_parameters = json.loads((folder / PARAMETERS_FILE).read_text())
        scaler_path = folder / SCALER_FILE
        scaler = _scaler_from_dict(json.loads(scaler_path.read_text())) if scaler_path.exists() else None
        return scaler, weighted_layer_state_dict, model_parameters

    return load_states
