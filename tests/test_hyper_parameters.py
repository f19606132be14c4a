"""The orders of the hyper-parameters' table, held against the constructor's parameters, its stores,
the fields of ModelParameters and the keys `save` writes and `load` reads."""

import pytest

import ovrasklearn
from hyper_parameters import LAYER_FIELDS, LOSSES, MODEL_PARAMETERS, SAVED, STATE, STORES, TABLE, defaults
from ovrasklearn import ModelParameters


def test_each_position_column_is_an_order():
    for column in ("store", "saved"):
        positions = [getattr(row, column) for row in TABLE if getattr(row, column) is not None]
        assert sorted(positions) == list(range(len(positions)))


@pytest.mark.parametrize("cls", LOSSES)
def test_constructor_parameters_follow_the_table(cls):
    init = cls.__init__
    assert list(init.__kwdefaults__.items()) == list(defaults(cls).items())
    assert [type(value) for value in init.__kwdefaults__.values()] == [
        type(default) for default in defaults(cls).values()
    ]
    assert list(init.__annotations__.items()) == [(row.name, row.annotation) for row in TABLE] + [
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
    assert stored == STORES + list(STATE)


def test_model_parameters_fields_follow_the_saved_column():
    assert list(ModelParameters.__annotations__.items()) == MODEL_PARAMETERS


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
