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
(`scaler.json`). Nothing in the folder is pickled, so loading it runs no code from it.

The load function checks the folder before the estimator is built, and refuses a bad one with a
message that names the file and what is wrong with it:

- FileNotFoundError: the folder, or a file it needs, is missing (a regressor needs `scaler.json`);
- ValueError: a file is not valid JSON or not a readable state dict, the folder holds the other
  kind of estimator, the model parameters lack a key that `load` reads (it names the keys), or
  they do not fit the layer state: `input_operator_count`, `hilbert_space_dim` or
  `output_operator_count` is not the input, hidden or output width of the saved layers, or a
  classifier's number of classes differs from its output width (it names the key, the saved value
  and the layer state's width).

The save and load functions are small objects holding the folder (and the estimator class), so an
estimator with the saver attached survives `pickle` and `copy.deepcopy`. A pickled one refers to
this module by name, `persistence`: it loads wherever `persistence` is importable. Like every
attribute that is not a hyper-parameter, the saver is left behind by `sklearn.base.clone`.
"""

import json
import pickle
from pathlib import Path

import numpy as np
import torch
from sklearn.preprocessing import StandardScaler

from ovrasklearn import ModelParameters, OVRAClassifier, OVRARegressor

LAYER_FILE = "weighted_layer.pt"
PARAMETERS_FILE = "model_parameters.json"
SCALER_FILE = "scaler.json"

SCALER_ARRAYS = ("mean_", "scale_", "var_")
# The keys that the estimators' `load` reads.
MODEL_PARAMETER_KEYS = tuple(ModelParameters.__annotations__)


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


def _layer_weight(state, path, layer):
    """The weight of the stack's linear layer `layer`: one row per unit, one column per input."""
    weights = [value for key, value in state.items() if key.endswith(f"xmv_layer.{layer}.weight")]
    if len(weights) != 1 or not isinstance(weights[0], torch.Tensor) or weights[0].ndim != 2:
        raise ValueError(f"{path} holds no layer state with one {layer} layer")
    return weights[0]


def _read_layer_state(path):
    """The state dict in `path` and its widths: model parameter -> (width, what it is)."""
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing")
    try:
        state = torch.load(path, weights_only=True)
    except (RuntimeError, EOFError, pickle.UnpicklingError) as error:
        raise ValueError(f"{path} is not a readable state dict "
                         "(torch.load with weights_only=True refused it)") from error
    if not isinstance(state, dict):
        raise ValueError(f"{path} holds a {type(state).__name__}, not a state dict")
    # The feature weights have one slot per group, so only the hidden layer tells the input width.
    hidden, output = _layer_weight(state, path, "hidden"), _layer_weight(state, path, "output")
    return state, {"input_operator_count": (hidden.shape[1], "an input width"),
                   "hilbert_space_dim": (hidden.shape[0], "a hidden width"),
                   "output_operator_count": (output.shape[0], "an output width")}


def _read_model_parameters(path, is_classifier):
    """The model parameters in `path`, checked to hold every key that `load` reads and to be of a
    classifier if `is_classifier`, else of a regressor."""
    model_parameters = _read_json(path)
    missing = [key for key in MODEL_PARAMETER_KEYS if key not in model_parameters]
    if missing:
        raise ValueError(f"{path} lacks model parameters: {', '.join(missing)}")
    # A regressor saves an empty classes_; a classifier saves one entry per output.
    classes = model_parameters["classes_"]
    if is_classifier and not classes:
        raise ValueError(f"{path} lists no classes_: the folder holds a regressor, "
                         "load it with OVRARegressor")
    if not is_classifier and classes:
        raise ValueError(f"{path} lists classes_: the folder holds a classifier, "
                         "load it with OVRAClassifier")
    return model_parameters


def _check_widths(parameters_path, model_parameters, layer_path, widths, is_classifier):
    """Refuse model parameters that would build a layer stack other than the saved one."""
    for key, (width, what) in widths.items():
        value = model_parameters[key]
        # 2.0 equals 2, but builds no layer.
        if type(value) is not int or value != width:
            raise ValueError(f"{parameters_path} gives {key} {value!r}, but the layer state "
                             f"in {layer_path} has {what} of {width}")
    classes = model_parameters["classes_"]
    outputs, _ = widths["output_operator_count"]
    if is_classifier and len(classes) != outputs:
        raise ValueError(f"{parameters_path} lists {len(classes)} classes_, but the layer "
                         f"state in {layer_path} has an output width of {outputs}")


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


class FolderSaver:
    """The save function of `make_save_model_fn`: a plain object, so an estimator holding it
    still pickles."""

    def __init__(self, folder):
        self.folder = Path(folder)

    def __call__(self, *, scaler, weighted_layer_state_dict, model_parameters):
        self.folder.mkdir(parents=True, exist_ok=True)
        torch.save(weighted_layer_state_dict, self.folder / LAYER_FILE)
        _write_json(self.folder / PARAMETERS_FILE, model_parameters)
        scaler_path = self.folder / SCALER_FILE
        if scaler is None:
            scaler_path.unlink(missing_ok=True)
        else:
            _write_json(scaler_path, _scaler_to_dict(scaler))


class FolderLoader:
    """The load function of `make_load_states_fn`: a plain object, so it pickles."""

    def __init__(self, folder, cls):
        self.folder = Path(folder)
        self.cls = cls

    def __call__(self):
        if not self.folder.is_dir():
            raise FileNotFoundError(f"{self.folder} is missing: there is no saved model folder there")
        parameters_path, layer_path = self.folder / PARAMETERS_FILE, self.folder / LAYER_FILE
        is_classifier = issubclass(self.cls, OVRAClassifier)
        model_parameters = _read_model_parameters(parameters_path, is_classifier)
        weighted_layer_state_dict, widths = _read_layer_state(layer_path)
        _check_widths(parameters_path, model_parameters, layer_path, widths, is_classifier)
        scaler = None if is_classifier else _read_scaler(self.folder / SCALER_FILE)
        return scaler, weighted_layer_state_dict, model_parameters


def make_save_model_fn(folder):
    """A save function that writes the estimator's state into `folder` (created if needed)."""
    return FolderSaver(folder)


def make_load_states_fn(folder, cls):
    """A load function for `cls.load` that reads back what `make_save_model_fn(folder)` wrote,
    for `cls` OVRARegressor or OVRAClassifier."""
    if not isinstance(cls, type) or not issubclass(cls, (OVRARegressor, OVRAClassifier)):
        raise TypeError(f"cls must be OVRARegressor or OVRAClassifier, not {cls!r}")
    return FolderLoader(folder, cls)
