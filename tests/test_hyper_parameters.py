"""The hyper-parameters as one table, and every order derived from it: the constructor's
parameters, its stores, the fields of ModelParameters, the keys `save` writes and `load` reads."""

import pytest

import ovrasklearn
from ovrasklearn import ModelParameters, OVRAClassifier, OVRARegressor

LOSS = object()  # the default of `loss`, which is the estimator's own

# name, annotation, default, position among the constructor's stores, position among the model
# parameters (None: not saved), annotation there
TABLE = [
    ("hilbert_space_dim", int, 8, 0, 0, int),
    ("epochs", int, 1000, 1, 1, int),
    ("random_state", int, 0, 2, 2, int),
    ("lr", float, 0.1, 3, 3, float),
    ("weights_lr", float | None, None, 4, 4, float),
    ("opt_betas", tuple[float, float] | None, None, 5, None, None),
    ("loss", str, LOSS, 7, 5, str),
    ("groups", list[list[int]] | None, None, 9, 8, list[list[int]] | None),
    ("device", str, "cpu", 6, 6, str),
    ("batch_size", int | None, None, 8, 7, int | None),
    ("dropout_rate", float, 0.0, 10, 9, float),
    ("verbose", int, 0, 11, 10, int),
    ("calculate_feature_importances", bool, True, 12, None, None),
]
STATE = ["save_model_fn", "_is_fitted", "_grad_feature_importances", "input_operator_count",
         "output_operator_count", "_loss_dict"]
LAYER_FIELDS = [("input_operator_count", int), ("output_operator_count", int), ("classes_", list)]
LOSSES = {OVRARegressor: "L1", OVRAClassifier: "cross_entropy"}


def ordered_by(column):
    rows = sorted((row for row in TABLE if row[column] is not None), key=lambda row: row[column])
    return [row[0] for row in rows]


STORES = ordered_by(3)
SAVED = ordered_by(4)


def test_each_position_column_is_an_order():
    for column in (3, 4):
        positions = [row[column] for row in TABLE if row[column] is not None]
        assert sorted(positions) == list(range(len(positions)))


@pytest.mark.parametrize("cls", LOSSES)
def test_constructor_parameters_follow_the_table(cls):
    init = cls.__init__
    assert list(init.__kwdefaults__.items()) == [
        (name, LOSSES[cls] if default is LOSS else default) for name, _, default, *_ in TABLE
    ]
    assert [type(value) for value in init.__kwdefaults__.values()] == [
        type(LOSSES[cls] if default is LOSS else default) for _, _, default, *_ in TABLE
    ]
    assert list(init.__annotations__.items()) == [(name, annotation) for name, annotation, *_ in TABLE] + [
        ("return", None)
    ]


@pytest.mark.parametrize("cls", LOSSES)
def test_constructor_stores_in_the_order_of_its_column(cls):
    stored = []

    class Recording(cls):
        def __setattr__(self, name, value):
            stored.append(name)
            super().__setattr__(name, value)

    Recording()
    assert stored == STORES + STATE


def test_model_parameters_fields_follow_the_saved_column():
    annotations = {name: saved for name, _, _, _, position, saved in TABLE if position is not None}
    assert list(ModelParameters.__annotations__.items()) == [
        (name, annotations[name]) for name in SAVED
    ] + LAYER_FIELDS


class Reading(dict):
    """Model parameters that log the order in which keys are read."""

    def __init__(self, values, log):
        super().__init__(values)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("cls", LOSSES)
def test_save_writes_and_load_reads_in_the_order_of_the_saved_column(cls, monkeypatch):
    est = cls()
    est._is_fitted, est.input_operator_count, est.output_operator_count, est.classes_ = True, 2, 1, ["a"]
    est.weighted_layer = type("Layer", (), {"state_dict": lambda self: {}})()
    est.scaler = None
    saved = {}
    est.save_model_fn = lambda **kwargs: saved.update(kwargs)
    est.save()
    assert list(saved["model_parameters"]) == SAVED + [name for name, _ in LAYER_FIELDS]

    read, constructed = [], []

    class Recorded(cls):
        def __init__(self, **kwargs):
            constructed.extend(kwargs)
            super().__init__(**kwargs)

    layer = type("Layer", (), {"load_state_dict": lambda self, state: None})()
    monkeypatch.setattr(ovrasklearn, "_init_weighted_layer", lambda **kwargs: layer)
    Recorded.load(lambda: (None, {}, Reading(saved["model_parameters"], read)))
    assert constructed == SAVED
    assert read[: len(SAVED)] == SAVED
