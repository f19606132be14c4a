"""The module namespace, its import and what a failed import leaves."""

import builtins
import collections.abc
import ctypes
import importlib
import inspect
import json
import re
import shutil
import subprocess
import typing

import numpy as np
import pytest
import sklearn.base
import sklearn.preprocessing
import torch
import torch.utils.data
import tqdm

import tarvix.layers.dropout
import tarvix.layers.general
import tarvix.layers.weighted

import ovrasklearn
from conftest import run_python

IMPORTED = {
    "Callable": collections.abc.Callable,
    "Self": typing.Self,
    "TypedDict": typing.TypedDict,
    "Unpack": typing.Unpack,
    "np": np,
    "torch": torch,
    "DropoutLayer": tarvix.layers.dropout.DropoutLayer,
    "PytorchGeneralXMV": tarvix.layers.general.PytorchGeneralXMV,
    "WeightedLayer": tarvix.layers.weighted.WeightedLayer,
    "BaseEstimator": sklearn.base.BaseEstimator,
    "ClassifierMixin": sklearn.base.ClassifierMixin,
    "RegressorMixin": sklearn.base.RegressorMixin,
    "StandardScaler": sklearn.preprocessing.StandardScaler,
    "DataLoader": torch.utils.data.DataLoader,
    "TensorDataset": torch.utils.data.TensorDataset,
    "tqdm": tqdm.tqdm,
}
CLASSES = ["ModelParameters", "SaveModelKwargs", "OVRABase", "OVRARegressor", "OVRAClassifier"]
NAMES = [*IMPORTED, "_init_weighted_layer", "ModelParameters", "SaveModelKwargs", "SaveModelFn",
         "LoadStatesFn", "OVRABase", "OVRARegressor", "OVRAClassifier"]
IMPORT_SYSTEM_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

# Imports ovrasklearn in a fresh interpreter, first as it is, then with one dependency broken at
# a time, then once more; prints what each attempt gave beside what the interpreter's own
# statements give for the same breakage.
FRESH_IMPORTS = r'''
import json, sys, types
from unittest import mock

import numpy, torch, tqdm, sklearn.base, sklearn.preprocessing, torch.utils.data
import tarvix.layers.dropout, tarvix.layers.general, tarvix.layers.weighted


def attempt():
    """A new ovrasklearn module, or the exception that importing it raised."""
    try:
        import ovrasklearn
    except Exception as error:
        return error
    del sys.modules["ovrasklearn"]
    return ovrasklearn


def report(error):
    return {"type": type(error).__name__, "message": str(error), "name": getattr(error, "name", None),
            "path": getattr(error, "path", None), "name_from": getattr(error, "name_from", None)}


def failure(statement):
    """The failed import of ovrasklearn, beside the failure of the Python `statement`."""
    error = attempt()
    assert isinstance(error, Exception), "the import succeeded"
    left = "ovrasklearn" in sys.modules
    try:
        exec(statement, {})
    except Exception as own:
        return {"ovrasklearn": report(error), "interpreter": report(own), "left in sys.modules": left}
    raise AssertionError("the statement succeeded")


results = {}
first = attempt()
results["names"] = list(vars(first))

with mock.patch.dict(sys.modules, {"tarvix.layers.dropout": None}):
    results["layer library missing"] = failure("from tarvix.layers.dropout import DropoutLayer")

bare = types.ModuleType("sklearn.preprocessing")
statement = "from sklearn.preprocessing import StandardScaler"
with mock.patch.dict(sys.modules, {"sklearn.preprocessing": bare}):
    results["module without a file"] = failure(statement)
    bare.__file__ = "/opt/fake/preprocessing.py"
    results["module with a file"] = failure(statement)
    del bare.__file__, bare.__name__
    results["module without a name"] = failure(statement)

partial = types.ModuleType("torch.utils.data")
partial.TensorDataset = torch.utils.data.TensorDataset
submodule = types.ModuleType("torch.utils.data.DataLoader")
with mock.patch.dict(sys.modules, {"torch.utils.data": partial, "torch.utils.data.DataLoader": submodule}):
    module = attempt()
    results["submodule taken"] = not isinstance(module, Exception) and module.DataLoader is submodule


class Refusal(Exception):
    pass


refusal = Refusal()


def refuse(name):
    if name == "tqdm":
        raise refusal
    raise AttributeError(name)


refusing = types.ModuleType("tqdm")
refusing.__getattr__ = refuse
with mock.patch.dict(sys.modules, {"tqdm": refusing}):
    results["exception passed on"] = attempt() is refusal
    results["left after the exception"] = "ovrasklearn" in sys.modules


class MetaA(type):
    pass


class MetaB(type):
    pass


class Preparing(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return 1


with mock.patch.multiple(sklearn.base, BaseEstimator=MetaA("BaseEstimator", (), {}),
                         RegressorMixin=MetaB("RegressorMixin", (), {})):
    results["metaclass conflict"] = failure(
        "from sklearn.base import BaseEstimator, RegressorMixin\n"
        "class OVRABase(BaseEstimator): pass\n"
        "class OVRARegressor(RegressorMixin, OVRABase): pass\n"
    )
with mock.patch.object(sklearn.base, "BaseEstimator", Preparing("BaseEstimator", (), {})):
    results["prepare without a mapping"] = failure(
        "from sklearn.base import BaseEstimator\nclass OVRABase(BaseEstimator): pass\n"
    )

import builtins
with mock.patch.dict(vars(builtins)):
    del vars(builtins)["classmethod"]
    results["missing in a class body"] = failure("class OVRARegressor:\n    load = classmethod")
with mock.patch.dict(vars(builtins)):
    del vars(builtins)["float"]
    results["missing in an annotation"] = failure("class ModelParameters:\n    lr: float")

second = attempt()
defined = ["_init_weighted_layer", "ModelParameters", "SaveModelKwargs", "SaveModelFn", "LoadStatesFn",
           "OVRABase", "OVRARegressor", "OVRAClassifier"]
results["rebuilt"] = [name for name in defined if getattr(second, name) is not getattr(first, name)]
results["new default device"] = (
    second._init_weighted_layer.__kwdefaults__["device"] is not first._init_weighted_layer.__kwdefaults__["device"]
)
results["same imports"] = [name for name in vars(first) if not name.startswith("__") and name not in defined
                           and getattr(second, name) is getattr(first, name)]
print(json.dumps(results))
'''


@pytest.fixture(scope="module")
def fresh_imports():
    done = run_python(FRESH_IMPORTS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


class Recorder:
    """Stands in for a layer class: records the keyword arguments of every construction."""

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return object()


class TorchSpy:
    """Stands in for the torch module: records every attribute read, then hands out torch's."""

    def __init__(self):
        self.used = []

    def __getattr__(self, name):
        self.used.append(name)
        return getattr(torch, name)


def test_namespace_holds_the_names_in_binding_order(fresh_imports):
    names = fresh_imports["names"]
    assert names[-len(NAMES):] == NAMES
    assert set(names[: -len(NAMES)]) <= IMPORT_SYSTEM_ENTRIES
    assert "__all__" not in names and "__annotations__" not in names


def test_imported_names_are_the_dependencies_own_objects():
    assert [name for name, value in IMPORTED.items() if getattr(ovrasklearn, name) is not value] == []


def test_module_has_no_docstring():
    assert ovrasklearn.__doc__ is None


def test_star_import_binds_every_name_but_the_private_one():
    namespace = {}
    exec("from ovrasklearn import *", namespace)
    del namespace["__builtins__"]
    assert namespace == {name: getattr(ovrasklearn, name) for name in NAMES if name != "_init_weighted_layer"}


def test_importing_again_gives_the_same_module():
    assert importlib.import_module("ovrasklearn") is ovrasklearn
    assert __import__("ovrasklearn") is ovrasklearn


def defined_objects():
    yield ovrasklearn._init_weighted_layer
    for name in CLASSES:
        cls = getattr(ovrasklearn, name)
        yield cls
        for member in vars(cls).values():
            if isinstance(member, property):
                yield from (member, member.fget)
            elif isinstance(member, classmethod):
                yield member.__func__
            elif isinstance(member, type(ovrasklearn._init_weighted_layer)):
                yield member


def test_nothing_defined_carries_a_docstring():
    assert [obj for obj in defined_objects() if obj.__doc__ is not None] == []


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_top_level_classes_of_the_module(name):
    cls = getattr(ovrasklearn, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "ovrasklearn")


def test_only_the_module_entry_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", ovrasklearn.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_ovrasklearn"]


class ModuleDef(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p),
    ]


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


def test_the_entry_returns_a_definition_with_one_execution_slot():
    entry = ctypes.PyDLL(ovrasklearn.__file__).PyInit_ovrasklearn
    entry.restype = ctypes.POINTER(ModuleDef)
    definition = entry().contents
    assert (definition.m_name, definition.m_doc, definition.m_size) == (b"ovrasklearn", None, 0)
    assert not definition.m_methods
    assert not (definition.m_traverse or definition.m_clear or definition.m_free)
    slots = ctypes.cast(definition.m_slots, ctypes.POINTER(ModuleDefSlot))
    py_mod_exec = 2
    assert [slots[0].slot, slots[1].slot] == [py_mod_exec, 0]


def test_layer_factory_takes_keywords_only_with_two_defaults():
    factory = ovrasklearn._init_weighted_layer
    parameters = inspect.signature(factory).parameters
    assert {p.kind for p in parameters.values()} == {inspect.Parameter.KEYWORD_ONLY}
    assert factory.__defaults__ is None
    assert list(factory.__kwdefaults__) == ["device", "groups"]
    assert factory.__kwdefaults__["groups"] is None
    device = factory.__kwdefaults__["device"]
    assert type(device) is torch.device and device == torch.device("cpu")
    assert factory.__annotations__["device"] is str
    assert factory.__annotations__["return"] is tarvix.layers.weighted.WeightedLayer


def test_default_device_is_one_object_shared_by_every_call(monkeypatch):
    xmv, weighted = Recorder(), Recorder()
    monkeypatch.setattr(ovrasklearn, "PytorchGeneralXMV", xmv)
    monkeypatch.setattr(ovrasklearn, "WeightedLayer", weighted)
    for _ in range(2):
        ovrasklearn._init_weighted_layer(hilbert_space_dim=2, input_operator_count=3, output_operator_count=1)
    default = ovrasklearn._init_weighted_layer.__kwdefaults__["device"]
    assert [call["device"] is default for call in xmv.calls + weighted.calls] == [True] * 4


def test_rebound_torch_is_used_by_later_calls(monkeypatch, regression_data):
    X, y = regression_data
    spy = TorchSpy()
    monkeypatch.setattr(ovrasklearn, "torch", spy)
    regressor = ovrasklearn.OVRARegressor(epochs=2, calculate_feature_importances=False).fit(X, y)
    assert "manual_seed" in spy.used
    spy.used.clear()
    assert regressor.predict(X).shape[0] == len(X)
    assert {"tensor", "no_grad"} <= set(spy.used)


def test_deleted_np_is_missed_at_its_next_use_then_found_in_builtins(monkeypatch, classification_data):
    X, y = classification_data
    classifier = ovrasklearn.OVRAClassifier(epochs=2, calculate_feature_importances=False).fit(X, y)
    monkeypatch.delattr(ovrasklearn, "np")
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")) as caught:
        classifier.predict(X)
    assert caught.value.name == "np"
    monkeypatch.setattr(builtins, "np", np, raising=False)
    assert classifier.predict(X).shape == (len(X),)


def test_builtins_are_the_interpreters_whatever_the_calling_frame_has(regression_data):
    X, y = regression_data
    est = ovrasklearn.OVRARegressor(epochs=1, calculate_feature_importances=False)
    exec("est.fit(X, y, batch_size_override=[len(X)])", {"__builtins__": {"len": len}, "est": est, "X": X, "y": y})
    assert est._is_fitted


def test_missing_layer_library_fails_the_import_as_the_import_system_does(fresh_imports):
    case = fresh_imports["layer library missing"]
    assert case["ovrasklearn"] == case["interpreter"]
    assert case["ovrasklearn"]["type"] == "ModuleNotFoundError"
    assert case["ovrasklearn"]["name"] == "tarvix.layers.dropout"
    assert not case["left in sys.modules"]


@pytest.mark.parametrize(
    "case, message, name",
    [
        ("module without a file", "(unknown location)", "sklearn.preprocessing"),
        ("module with a file", "(/opt/fake/preprocessing.py)", "sklearn.preprocessing"),
        ("module without a name", "(unknown location)", None),
    ],
)
def test_missing_from_list_name_fails_as_a_python_from_import(fresh_imports, case, message, name):
    outcome = fresh_imports[case]
    module = "<unknown module name>" if name is None else name
    assert outcome["ovrasklearn"]["message"] == f"cannot import name 'StandardScaler' from '{module}' {message}"
    assert outcome["ovrasklearn"]["type"] == "ImportError"
    assert outcome["ovrasklearn"]["name"] == name
    assert outcome["ovrasklearn"] == outcome["interpreter"]
    assert not outcome["left in sys.modules"]


def test_from_list_name_found_as_a_submodule_is_taken(fresh_imports):
    assert fresh_imports["submodule taken"]


def test_exception_from_a_dependency_reaches_the_importer_unchanged(fresh_imports):
    assert fresh_imports["exception passed on"]
    assert not fresh_imports["left after the exception"]


@pytest.mark.parametrize(
    "case, message",
    [
        ("metaclass conflict", "metaclass conflict: the metaclass of a derived class must be a "
                               "(non-strict) subclass of the metaclasses of all its bases"),
        ("prepare without a mapping", "Preparing.__prepare__() must return a mapping, not int"),
    ],
)
def test_class_creation_fails_as_a_class_statement_does(fresh_imports, case, message):
    outcome = fresh_imports[case]
    assert (outcome["ovrasklearn"]["type"], outcome["ovrasklearn"]["message"]) == ("TypeError", message)
    assert outcome["ovrasklearn"] == outcome["interpreter"]
    assert not outcome["left in sys.modules"]


@pytest.mark.parametrize("case, name", [("missing in a class body", "classmethod"),
                                        ("missing in an annotation", "float")])
def test_a_name_missing_at_import_fails_as_in_a_class_statement(fresh_imports, case, name):
    outcome = fresh_imports[case]
    assert outcome["ovrasklearn"] == outcome["interpreter"]
    assert (outcome["ovrasklearn"]["type"], outcome["ovrasklearn"]["name"]) == ("NameError", name)
    assert not outcome["left in sys.modules"]


def test_a_later_import_builds_everything_afresh(fresh_imports):
    assert fresh_imports["rebuilt"] == NAMES[len(IMPORTED):]
    assert fresh_imports["new default device"]
    assert fresh_imports["same imports"] == list(IMPORTED)
