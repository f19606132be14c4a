"""The module's functions as Python functions of the same signatures, to hold ours against."""

import types
import typing

import numpy as np
import torch

import ovrasklearn

# The module's functions as Python source: same names, qualified names, defaults and annotations.
PYTHON_TWIN = '''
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
    def __init__(self, *, hilbert_space_dim: int = 8, epochs: int = 1000, random_state: int = 0,
                 lr: float = 0.1, weights_lr: float | None = None,
                 opt_betas: tuple[float, float] | None = None, loss: str = "L1",
                 groups: list[list[int]] | None = None, device: str = "cpu",
                 batch_size: int | None = None, dropout_rate: float = 0.0, verbose: int = 0,
                 calculate_feature_importances: bool = True) -> None: ...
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
    def __init__(self, *, hilbert_space_dim: int = 8, epochs: int = 1000, random_state: int = 0,
                 lr: float = 0.1, weights_lr: float | None = None,
                 opt_betas: tuple[float, float] | None = None, loss: str = "cross_entropy",
                 groups: list[list[int]] | None = None, device: str = "cpu",
                 batch_size: int | None = None, dropout_rate: float = 0.0, verbose: int = 0,
                 calculate_feature_importances: bool = True) -> None: ...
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
