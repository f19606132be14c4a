"""The hyper-parameters as one table, and the lists the tests take from it: the constructor's
parameters, its stores, the fields of ModelParameters, the keys `save` writes and `load` reads."""

from typing import Any, NamedTuple

from ovrasklearn import OVRAClassifier, OVRARegressor

LOSS = object()  # the default of `loss`, which is the estimator's own
LOSSES = {OVRARegressor: "L1", OVRAClassifier: "cross_entropy"}


class HyperParameter(NamedTuple):
    name: str
    annotation: Any  # of the constructor's parameter
    default: Any
    store: int  # position among the constructor's stores
    saved: int | None = None  # position among the model parameters; None: not saved
    saved_annotation: Any = None  # of the model parameters' field
    none_takes: str | None = None  # a None argument stores the argument of this parameter instead


# The rows are in the order of the constructor's parameters.
TABLE = [
    #              name                             annotation                  default store saved saved annotation
    HyperParameter("hilbert_space_dim",             int,                        8,      0,    0,    int),
    HyperParameter("epochs",                        int,                        1000,   1,    1,    int),
    HyperParameter("random_state",                  int,                        0,      2,    2,    int),
    HyperParameter("lr",                            float,                      0.1,    3,    3,    float),
    HyperParameter("weights_lr",                    float | None,               None,   4,    4,    float, none_takes="lr"),
    HyperParameter("opt_betas",                     tuple[float, float] | None, None,   5),
    HyperParameter("loss",                          str,                        LOSS,   7,    5,    str),
    HyperParameter("groups",                        list[list[int]] | None,     None,   9,    8,    list[list[int]] | None),
    HyperParameter("device",                        str,                        "cpu",  6,    6,    str),
    HyperParameter("batch_size",                    int | None,                 None,   8,    7,    int | None),
    HyperParameter("dropout_rate",                  float,                      0.0,    10,   9,    float),
    HyperParameter("verbose",                       int,                        0,      11,   10,   int),
    HyperParameter("calculate_feature_importances", bool,                       True,   12),
]

STORE_ROWS = sorted(TABLE, key=lambda row: row.store)
SAVED_ROWS = sorted((row for row in TABLE if row.saved is not None), key=lambda row: row.saved)

NAMES = [row.name for row in TABLE]
STORES = [row.name for row in STORE_ROWS]
SAVED = [row.name for row in SAVED_ROWS]
UNSAVED = [row.name for row in TABLE if row.saved is None]

# What the constructor stores after the hyper-parameters, with the values it stores.
STATE = {
    "save_model_fn": None,
    "_is_fitted": False,
    "_grad_feature_importances": None,
    "input_operator_count": None,
    "output_operator_count": None,
    "_loss_dict": {},
}

# The fields of ModelParameters that come from the layer stack, after the saved hyper-parameters.
LAYER_FIELDS = [("input_operator_count", int), ("output_operator_count", int), ("classes_", list)]
MODEL_PARAMETERS = [(row.name, row.saved_annotation) for row in SAVED_ROWS] + LAYER_FIELDS


def defaults(cls):
    """The keyword defaults of the constructor of `cls`, in the order of its parameters."""
    return {row.name: LOSSES[cls] if row.default is LOSS else row.default for row in TABLE}


def stored(arguments):
    """What the constructor stores for these hyper-parameter arguments, in the order of its stores."""
    values = {}
    for row in STORE_ROWS:
        value = arguments[row.name]
        if value is None and row.none_takes:
            value = arguments[row.none_takes]
        values[row.name] = value
    return values
