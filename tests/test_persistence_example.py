import copy
import importlib
import json
import pickle
import re
import shutil
from pathlib import Path

import numpy as np
import pytest
import torch

from ovrasklearn import OVRABase, OVRAClassifier, OVRARegressor


EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def persistence(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("persistence")


def fit_small(cls, data, dropout_rate=0.0):
    X, y = data
    return cls(hilbert_space_dim=2, epochs=4, random_state=3, lr=0.05, weights_lr=0.02, batch_size=16,
               groups=[[0, 1], [2]], dropout_rate=dropout_rate, opt_betas=(0.8, 0.9),
               calculate_feature_importances=False).fit(X, y)


# ---------------------------------------------------------------- round trips


def test_example_keeps_a_classifier_as_plain_json(persistence, classification_data, tmp_path):
    X, y = classification_data
    folder = tmp_path / "new" / "classifier"
    original = fit_small(OVRAClassifier, (X, y))
    original.hilbert_space_dim = np.int64(2)
    original.save_model_fn = persistence.make_save_model_fn(folder)
    original.save()

    assert sorted(path.name for path in folder.iterdir()) == ["model_parameters.json", "weighted_layer.pt"]
    stored = json.loads((folder / "model_parameters.json").read_text())
    assert stored["classes_"] == [0, 1, 2]
    assert type(stored["hilbert_space_dim"]) is int

    est = OVRAClassifier.load(persistence.make_load_states_fn(folder, OVRAClassifier))
    assert est.classes_ == [0, 1, 2]
    np.testing.assert_array_equal(est.predict(X), original.predict(X))


def test_example_round_trip_in_a_fresh_interpreter(persistence, regression_data, tmp_path, python):
    X, y = regression_data
    labels = np.array(["low", "mid", "high"])[(X[:, 0] > -0.5).astype(int) + (X[:, 0] > 0.5)]
    regressor = fit_small(OVRARegressor, (X, y), dropout_rate=0.2)
    classifier = fit_small(OVRAClassifier, (X, labels))
    for name, est in [("regressor", regressor), ("classifier", classifier)]:
        est.save_model_fn = persistence.make_save_model_fn(tmp_path / name)
        est.save()
    np.save(tmp_path / "X.npy", X)

    out = python("""
        import json, sys
        from pathlib import Path
        import numpy as np
        from sklearn.preprocessing import StandardScaler
        from ovrasklearn import OVRAClassifier, OVRARegressor
        examples, folder = sys.argv[1], Path(sys.argv[2])
        sys.path.insert(0, examples)
        from persistence import make_load_states_fn
        X = np.load(folder / "X.npy")
        regressor = OVRARegressor.load(make_load_states_fn(folder / "regressor", OVRARegressor))
        classifier = OVRAClassifier.load(make_load_states_fn(folder / "classifier", OVRAClassifier))
        print(json.dumps({
            "scaler": type(regressor.scaler) is StandardScaler,
            "dropout_rate": regressor.dropout_rate,
            "values": regressor.predict(X).tolist(),
            "labels": np.asarray(classifier.predict(X)).tolist(),
            "probabilities": classifier.predict_proba(X).tolist(),
        }))
    """, str(EXAMPLES), str(tmp_path))

    result = json.loads(out)
    assert result["scaler"] is True
    assert result["dropout_rate"] == 0.2
    np.testing.assert_array_equal(np.array(result["values"]), regressor.predict(X))
    np.testing.assert_array_equal(np.array(result["labels"]), classifier.predict(X))
    np.testing.assert_array_equal(np.array(result["probabilities"]), classifier.predict_proba(X))
    assert sorted(path.name for path in (tmp_path / "regressor").iterdir()) == [
        "model_parameters.json", "scaler.json", "weighted_layer.pt"]


def pickled(obj):
    return pickle.loads(pickle.dumps(obj))


@pytest.mark.parametrize("copied", [pickled, copy.deepcopy], ids=["pickle", "deepcopy"])
def test_a_copy_of_an_estimator_keeps_the_saver_and_saves(persistence, regression_data, tmp_path, copied):
    X, y = regression_data
    folder = tmp_path / "saved"
    original = fit_small(OVRARegressor, (X, y))
    original.save_model_fn = persistence.make_save_model_fn(folder)

    copied(original).save()

    restored = OVRARegressor.load(copied(persistence.make_load_states_fn(folder, OVRARegressor)))
    np.testing.assert_array_equal(restored.predict(X), original.predict(X))


# ---------------------------------------------------------------- refusals at load


@pytest.fixture
def saved(persistence, regression_data, classification_data, tmp_path):
    """`saved(cls)`: the folder `saved` holding a freshly fitted `cls` (a classifier of three
    classes, a regressor of one target)."""

    def save(cls):
        est = fit_small(cls, classification_data if cls is OVRAClassifier else regression_data)
        est.save_model_fn = persistence.make_save_model_fn(tmp_path / "saved")
        est.save()
        return tmp_path / "saved"

    return save


def delete(name):
    return lambda folder: (folder / name).unlink()


def write(name, content):
    return lambda folder: (folder / name).write_text(content)


def edit_json(name, change):
    def edit(folder):
        data = json.loads((folder / name).read_text())
        change(data)
        (folder / name).write_text(json.dumps(data))
    return edit


def edit_parameters(**changes):
    return edit_json("model_parameters.json", lambda data: data.update(changes))


def drop_parameters(*keys):
    def drop(data):
        for key in keys:
            del data[key]
    return edit_json("model_parameters.json", drop)


def save_layer(state):
    return lambda folder: torch.save(state, folder / "weighted_layer.pt")


def edit_layer(change):
    def edit(folder):
        state = torch.load(folder / "weighted_layer.pt", weights_only=True)
        change(state)
        torch.save(state, folder / "weighted_layer.pt")
    return edit


def drop_layer_weight(layer):
    return edit_layer(lambda state: state.pop(f"xmv_layer.{layer}.weight"))


class OpensAFile:
    """Pickles as a call to `open(path, "w")`: loading it with code allowed makes the file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return open, (str(self.path), "w")


R, C = OVRARegressor, OVRAClassifier


@pytest.mark.parametrize("saved_as, loaded_as, breaking, error, message, cause", [
    (R, R, shutil.rmtree, FileNotFoundError, "saved is missing: there is no saved model folder", None),
    (R, R, delete("model_parameters.json"), FileNotFoundError, "model_parameters.json is missing", None),
    (C, C, delete("weighted_layer.pt"), FileNotFoundError, "weighted_layer.pt is missing", None),
    (R, R, delete("scaler.json"), FileNotFoundError,
     "scaler.json is missing: a regressor keeps its target scaler there", None),

    (C, C, write("model_parameters.json", '{"epochs": 4,'), ValueError,
     "model_parameters.json is not valid JSON", json.JSONDecodeError),
    (R, R, write("scaler.json", ""), ValueError, "scaler.json is not valid JSON", json.JSONDecodeError),
    (R, R, write("model_parameters.json", "[4]"), ValueError,
     "model_parameters.json holds a JSON list, not an object", None),
    (R, R, edit_json("scaler.json", lambda data: data.pop("mean_")), ValueError,
     "scaler.json does not describe a StandardScaler", KeyError),

    (R, R, write("weighted_layer.pt", "not a state dict"), ValueError,
     "weighted_layer.pt is not a readable state dict", Exception),
    (C, C, save_layer([torch.zeros(2)]), ValueError,
     "weighted_layer.pt holds a list, not a state dict", None),
    (C, C, drop_layer_weight("output"), ValueError,
     "weighted_layer.pt holds no layer state with one output layer", None),
    (R, R, drop_layer_weight("hidden"), ValueError,
     "weighted_layer.pt holds no layer state with one hidden layer", None),

    (R, R, drop_parameters("epochs"), ValueError, "model_parameters.json lacks model parameters: epochs$", None),
    (C, C, drop_parameters("classes_", "input_operator_count"), ValueError,
     "lacks model parameters: input_operator_count, classes_$", None),

    (C, R, None, ValueError, "model_parameters.json lists classes_: the folder holds a classifier", None),
    (R, C, None, ValueError, "model_parameters.json lists no classes_: the folder holds a regressor", None),

    (C, C, edit_parameters(classes_=[0, 1]), ValueError,
     "model_parameters.json lists 2 classes_, but the layer state in", None),
    (C, C, edit_parameters(classes_=[0, 1, 2, 3]), ValueError, "lists 4 classes_", None),
    (C, C, edit_parameters(classes_=[0, 1], output_operator_count=2), ValueError,
     "model_parameters.json gives output_operator_count 2, but the layer state in", None),
    (R, R, edit_parameters(output_operator_count=2), ValueError,
     "weighted_layer.pt has an output width of 1", None),
    # Two features share a weight, so the feature weights are as many as this wrong count.
    (R, R, edit_parameters(input_operator_count=2), ValueError,
     "model_parameters.json gives input_operator_count 2, but the layer state in .+weighted_layer.pt "
     "has an input width of 3$", None),
    (C, C, edit_parameters(hilbert_space_dim=3), ValueError,
     "gives hilbert_space_dim 3, but the layer state in .+ has a hidden width of 2$", None),
    (R, R, edit_parameters(hilbert_space_dim=2.0), ValueError, "gives hilbert_space_dim 2.0, but", None),
], ids=[
    "no folder", "no parameters file", "no layer file", "regressor without scaler",
    "parameters not JSON", "scaler not JSON", "parameters not an object", "scaler without mean_",
    "layer file not readable", "layer file not a dict", "layer state without output layer",
    "layer state without hidden layer", "parameters without epochs", "parameters without two keys",
    "classifier as regressor", "regressor as classifier",
    "fewer classes than outputs", "more classes than outputs", "both counts below the outputs",
    "regressor output count above the outputs", "input count of the feature weights",
    "hidden width above the layer's", "hidden width a float",
])
def test_load_refuses_a_bad_folder_naming_the_file(saved, persistence, saved_as, loaded_as, breaking,
                                                   error, message, cause):
    folder = saved(saved_as)
    if breaking is not None:
        breaking(folder)

    with pytest.raises(error) as raised:
        loaded_as.load(persistence.make_load_states_fn(folder, loaded_as))

    assert type(raised.value) is error
    assert str(folder) in str(raised.value) and re.search(message, str(raised.value))
    if cause is None:
        assert raised.value.__cause__ is None
    else:
        assert isinstance(raised.value.__cause__, cause)


def test_load_refuses_a_layer_file_that_would_run_code_without_running_it(saved, persistence, tmp_path):
    folder = saved(OVRAClassifier)
    made = tmp_path / "made"
    save_layer({"xmv_layer.output.weight": OpensAFile(made)})(folder)

    with pytest.raises(ValueError, match="weighted_layer.pt is not a readable state dict"):
        OVRAClassifier.load(persistence.make_load_states_fn(folder, OVRAClassifier))
    assert not made.exists()


@pytest.mark.parametrize("cls", ["regressor", OVRABase, dict, OVRARegressor()])
def test_load_function_needs_one_of_the_two_estimator_classes(persistence, tmp_path, cls):
    with pytest.raises(TypeError, match="cls must be OVRARegressor or OVRAClassifier"):
        persistence.make_load_states_fn(tmp_path, cls)
