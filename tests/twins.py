"""The module's functions as Python functions of the same signatures, to hold ours against."""

import inspect
import types
import typing

import numpy as np
import torch

import ovrasklearn
from hyper_parameters import TABLE, defaults


def constructor(cls):
    """The source of the constructor of `cls`: the hyper-parameters of the table, keyword-only."""
    parameters = ", ".join(
        f"{row.name}: {inspect.formatannotation(row.annotation)} = {default!r}"
        for row, default in zip(TABLE, defaults(cls).values())
    )
    return f"def __init__(self, *, {parameters}) -> None: ..."


# The module's functions as Python source: same names, qualified names, defaults and annotations.
PYTHON_TWIN = f'''
def _init_weighted_layer(*, hilbert_space_dim: int, input_operator_count: int,
                         output_operator_count: int, device: str = torch.device("cpu"),
                         groups: list[list[int]] | None = None) -> WeightedLayer: ...

class OVRABase:
    def _train_loop(self, X: np.ndarray, y: np.ndarray,
                    batch_size_override: list[int] | None = None) -> Self: ...
    def _fit_no_batch(self, X: np.ndarray, y: np.ndarray) -> None: ...
    def _fit_batch(self, X: np.ndarray, y: np.ndarray, batch_size_override: list[int] | None = None,
                   use_dataloader: bool = False) -> None: ...
    @property
    def weight_feature_importances_(self) -> np.ndarray: ...
    @property
    def grad_feature_importances_(self) -> np.ndarray: ...
    def check_is_fitted(self) -> None: ...

class OVRARegressor:
    {constructor(ovrasklearn.OVRARegressor)}
    def _fit_transform_targets(self, y: np.ndarray) -> np.ndarray: ...
    def _fit(self, X: np.ndarray, y: np.ndarray,
             batch_size_override: list[int] | None = None) -> Self: ...
    def fit(self, X: np.ndarray, y: np.ndarray,
            batch_size_override: list[int] | None = None) -> "OVRARegressor": ...
    def predict(self, X: np.ndarray) -> np.ndarray: ...
    def save(self) -> None: ...
    @classmethod
    def load(cls, load_states_fn: LoadStatesFn) -> Self: ...

class OVRAClassifier:
    {constructor(ovrasklearn.OVRAClassifier)}
    def _fit(self, X: np.ndarray, y: np.ndarray, classes: list | None = None,
             batch_size_override: list[int] | None = None) -> Self: ...
    def fit(self, X: np.ndarray, y: np.ndarray, classes: list | None = None,
            batch_size_override: list[int] | None = None) -> "OVRAClassifier": ...
    def predict_proba(self, X: np.ndarray) -> np.ndarray: ...
    def predict(self, X: np.ndarray) -> np.ndarray: ...
    def save(self) -> None: ...
    @classmethod
    def load(cls, load_states_fn: LoadStatesFn) -> Self: ...
'''

MEMBERS = [
    "_init_weighted_layer",
    "OVRABase._train_loop",
    "OVRABase._fit_no_batch",
    "OVRABase._fit_batch",
    "OVRABase.weight_feature_importances_",
    "OVRABase.grad_feature_importances_",
    "OVRABase.check_is_fitted",
    "OVRARegressor.__init__",
    "OVRARegressor._fit_transform_targets",
    "OVRARegressor._fit",
    "OVRARegressor.fit",
    "OVRARegressor.predict",
    "OVRARegressor.save",
    "OVRARegressor.load",
    "OVRAClassifier.__init__",
    "OVRAClassifier._fit",
    "OVRAClassifier.fit",
    "OVRAClassifier.predict_proba",
    "OVRAClassifier.predict",
    "OVRAClassifier.save",
    "OVRAClassifier.load",
]


def twin_namespace(source=PYTHON_TWIN):
    """The Python twins of the module's functions, defined in a namespace named like the module."""
    namespace = {
        "__name__": "ovrasklearn",
        "np": np,
        "torch": torch,
        "Self": typing.Self,
        "WeightedLayer": ovrasklearn.WeightedLayer,
        "LoadStatesFn": ovrasklearn.LoadStatesFn,
    }
    exec(source, namespace)
    return types.SimpleNamespace(**namespace)


def function_of(namespace, member):
    """The function object behind a member: the getter of a property, the function of a class method."""
    *owner, name = member.split(".")
    found = vars(getattr(namespace, owner[0]))[name] if owner else getattr(namespace, name)
    if isinstance(found, property):
        return found.fget
    return getattr(found, "__func__", found)
