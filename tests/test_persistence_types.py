import collections.abc
import typing

import pytest
from sklearn.preprocessing import StandardScaler

import ovrasklearn
from hyper_parameters import MODEL_PARAMETERS, UNSAVED
from ovrasklearn import LoadStatesFn, ModelParameters, SaveModelFn, SaveModelKwargs

SAVE_MODEL_KWARGS = [
    ("scaler", StandardScaler),
    ("weighted_layer_state_dict", dict),
    ("model_parameters", ModelParameters),
]


@pytest.mark.parametrize(
    "record, fields",
    [(ModelParameters, MODEL_PARAMETERS), (SaveModelKwargs, SAVE_MODEL_KWARGS)],
    ids=["ModelParameters", "SaveModelKwargs"],
)
def test_typed_dictionaries_declare_their_fields_in_order_all_required(record, fields):
    assert list(record.__annotations__.items()) == fields
    assert record.__required_keys__ == frozenset(name for name, _ in fields)
    assert record.__optional_keys__ == frozenset()
    assert record.__orig_bases__ == (typing.TypedDict,)
    assert record.__orig_bases__[0] is typing.TypedDict


def test_model_parameters_leave_out_the_unsaved_hyper_parameters():
    assert not set(UNSAVED) & ModelParameters.__annotations__.keys()


@pytest.mark.parametrize("cls", ["OVRABase", "OVRARegressor", "OVRAClassifier"])
def test_estimator_classes_have_no_orig_bases(cls):
    assert "__orig_bases__" not in vars(getattr(ovrasklearn, cls))


def test_calling_a_typed_dictionary_gives_a_plain_dict():
    parameters = ModelParameters(epochs=3, loss="L1")
    assert type(parameters) is dict
    assert parameters == {"epochs": 3, "loss": "L1"}
    kwargs = SaveModelKwargs(scaler=None, weighted_layer_state_dict={}, model_parameters=parameters)
    assert type(kwargs) is dict
    assert list(kwargs) == ["scaler", "weighted_layer_state_dict", "model_parameters"]


@pytest.mark.parametrize(
    "alias, args",
    [
        (SaveModelFn, ([typing.Unpack[SaveModelKwargs]], None)),
        (LoadStatesFn, ([], tuple[StandardScaler, dict, ModelParameters])),
    ],
    ids=["SaveModelFn", "LoadStatesFn"],
)
def test_callable_types_are_collections_abc_callable_forms(alias, args):
    assert typing.get_origin(alias) is collections.abc.Callable
    # typing.Callable[...] has the same origin; the alias's own type tells the two apart
    assert type(alias) is type(collections.abc.Callable[[], None])
    assert typing.get_args(alias) == args


def test_save_model_fn_or_none_is_a_valid_union():
    optional = SaveModelFn | None
    assert typing.get_args(optional) == (SaveModelFn, type(None))
    assert ovrasklearn.OVRABase.__annotations__["save_model_fn"] == optional
