"""Keep a fitted ovrasklearn estimator in a folder, in safe formats only.

    from ovrasklearn import OVRARegressor
    from persistence import make_load_states_fn, make_save_model_fn

    model = OVRARegressor(epochs=200).fit(X, y)
    model.save_model_fn = make_save_model_fn("my_model")
    model.save()

    restored = OVRARegressor.load(make_load_states_fn("my_model", OVRARegressor))
    restored.predict(X)

The same works for `OVRAClassifier`. The folder holds the layer state (`weighted_layer.pt`,
read back with `torch.load(..., weights_only=True)`), the model parameters
(`model_parameters.json`) and, for a regressor, its target scaler as plain numbers
(`scaler.json`). Nothing is pickled, so loading a folder runs no code from it.

The load function checks the folder before the estimator is built, and refuses a bad one with a
message that names the file and what is wrong with it:

- FileNotFoundError: the folder, or a file it needs, is missing (a regressor needs `scaler.json`);
- ValueError: a file is not valid JSON or not a readable state dict, the folder holds the other
  kind of estimator, or the saved parameters do not fit the layer state (its number of outputs
  differs from `output_operator_count` or, for a classifier, from the number of classes).
"""

import json
import pickle
from pathlib import Path

import numpy as np
import torch
from sklearn.preprocessing import StandardScaler

from ovrasklearn import OVRAClassifier, OVRARegressor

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


def _read_json(path):
    """The JSON object in `path`."""
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing")
    try:
        data = json.loads(path.read_text())
    except json.JSONDecodeError as error:
        raise ValueError(f"{path} is not valid JSON: {error}") from error
    if not isinstance(data, dict):
        raise ValueError(f"{path} holds a JSON {type(data).__name__}, not an object")
    return data


def _read_layer_state(path):
    """The state dict in `path` and its number of outputs."""
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing")
    try:
        state = torch.load(path, weights_only=True)
    except (RuntimeError, EOFError, pickle.UnpicklingError) as error:
        raise ValueError(f"{path} is not a readable state dict "
                         "(torch.load with weights_only=True refused it)") from error
    if not isinstance(state, dict):
        raise ValueError(f"{path} holds a {type(state).__name__}, not a state dict")
    # The layer stack ends in a linear layer; its weight has one row per output.
    weights = [value for key, value in state.items() if key.endswith("xmv_layer.output.weight")]
    if len(weights) != 1 or not isinstance(weights[0], torch.Tensor) or weights[0].ndim != 2:
        raise ValueError(f"{path} holds no layer state with one output layer")
    return state, weights[0].shape[0]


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


def _read_scaler(path):
    """The regressor's target scaler kept in `path`."""
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: a regressor keeps its target scaler there")
    data = _read_json(path)
    try:
        return _scaler_from_dict(data)
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"{path} does not describe a StandardScaler: {error!r}") from error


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


def make_load_states_fn(folder, cls):
    """A load function for `cls.load` that reads back what `make_save_model_fn(folder)` wrote,
    for `cls` OVRARegressor or OVRAClassifier."""
    folder = Path(folder)
    if not isinstance(cls, type) or not issubclass(cls, (OVRARegressor, OVRAClassifier)):
        raise TypeError(f"cls must be OVRARegressor or OVRAClassifier, not {cls!r}")
    is_classifier = issubclass(cls, OVRAClassifier)

    def load_states():
        if not folder.is_dir():
            raise FileNotFoundError(f"{folder} is missing: there is no saved model folder there")
        parameters_path, layer_path = folder / PARAMETERS_FILE, folder / LAYER_FILE
        model_parameters = _read_json(parameters_path)
        # A regressor saves an empty classes_; a classifier saves one entry per output.
        classes = model_parameters.get("classes_") or []
        if is_classifier and not classes:
            raise ValueError(f"{parameters_path} lists no classes_: the folder holds a regressor, "
                             "load it with OVRARegressor")
        if not is_classifier and classes:
            raise ValueError(f"{parameters_path} lists classes_: the folder holds a classifier, "
                             "load it with OVRAClassifier")

        weighted_layer_state_dict, outputs = _read_layer_state(layer_path)
        count = model_parameters.get("output_operator_count")
        if count != outputs:
            raise ValueError(f"{parameters_path} gives output_operator_count {count!r}, but the "
                             f"layer state in {layer_path} has an output width of {outputs}")
        if is_classifier and len(classes) != outputs:
            raise ValueError(f"{parameters_path} lists {len(classes)} classes_, but the layer "
                             f"state in {layer_path} has an output width of {outputs}")

        scaler = None if is_classifier else _read_scaler(folder / SCALER_FILE)
        return scaler, weighted_layer_state_dict, model_parameters

    return load_states
