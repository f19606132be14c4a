"""The module's function type, held against real Python functions of the same signatures."""

import copy
import gc
import importlib.util
import inspect
import pickle
import re
import types
import weakref

import pytest

import ovrasklearn
from conftest import NOT_FITTED
from twins import MEMBERS, function_of, twin_namespace

FunctionType = type(ovrasklearn._init_weighted_layer)


def fresh_module():
    """A new module object made from the same definition, independent of the imported one."""
    found = importlib.util.find_spec("ovrasklearn")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def spare():
    """A module of its own, so that a test may change its functions freely."""
    return fresh_module()


@pytest.fixture
def twin():
    """The Python twins of the module's functions, defined in a namespace named like the module."""
    return twin_namespace()


def described(function):
    signature = inspect.signature(function)
    kwdefaults = function.__kwdefaults__
    return {
        "name": function.__name__,
        "qualname": function.__qualname__,
        "module": function.__module__,
        "doc": function.__doc__,
        "defaults": function.__defaults__,
        "kwdefaults": None if kwdefaults is None else list(kwdefaults.items()),
        "annotations": list(function.__annotations__.items()),
        "dict": vars(function),
        "signature": signature,
        "parameter order": list(signature.parameters),
        "repr": repr(function).rsplit(" at ", 1)[0],
    }


def type_error_of(call, namespace):
    with pytest.raises(TypeError) as caught:
        call(namespace)
    return str(caught.value)


def outcome(action, function):
    try:
        return "done", action(function)
    except (TypeError, AttributeError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("member", MEMBERS)
def test_functions_read_like_their_python_twins(twin, member):
    function = function_of(ovrasklearn, member)
    assert type(function) is FunctionType
    assert function.__globals__ is vars(ovrasklearn)
    assert described(function) == described(function_of(twin, member))


@pytest.mark.parametrize(
    "subject",
    [
        lambda m: m.OVRARegressor,
        lambda m: m.OVRAClassifier,
        lambda m: m.OVRARegressor().fit,
        lambda m: m.OVRAClassifier().predict_proba,
        lambda m: m.OVRARegressor.load,
        lambda m: m.OVRAClassifier().load,
    ],
    ids=["regressor class", "classifier class", "bound fit", "bound predict_proba",
         "class method", "class method through an instance"],
)
def test_signatures_of_classes_and_bound_methods_match_python(twin, subject):
    ours, theirs = inspect.signature(subject(ovrasklearn)), inspect.signature(subject(twin))
    assert ours == theirs
    assert list(ours.parameters) == list(theirs.parameters)


CALL_ERRORS = {
    "three keyword-only missing": lambda m: m._init_weighted_layer(),
    "two keyword-only missing": lambda m: m._init_weighted_layer(input_operator_count=1),
    "one keyword-only missing": lambda m: m._init_weighted_layer(hilbert_space_dim=1, output_operator_count=1),
    "positional to keyword-only": lambda m: m._init_weighted_layer(1),
    "positional beside keyword-only": lambda m: m._init_weighted_layer(1, 2, hilbert_space_dim=1),
    "three positional missing": lambda m: m.OVRABase._fit_batch(),
    "two positional missing": lambda m: m.OVRABase._fit_batch(None),
    "one positional missing": lambda m: m.OVRABase._fit_batch(None, None),
    "missing before a keyword": lambda m: m.OVRABase._fit_batch(None, y=None),
    "too many with defaults": lambda m: m.OVRABase._fit_batch(None, None, None, None, None, None),
    "too many without defaults": lambda m: m.OVRABase.check_is_fitted(None, None),
    "duplicated": lambda m: m.OVRABase._fit_batch(None, None, X=None),
    "unexpected": lambda m: m.OVRABase._fit_batch(None, None, None, bogus=None),
    "unexpected beside too many": lambda m: m.OVRABase.check_is_fitted(None, None, bogus=None),
    "constructor positional": lambda m: m.OVRARegressor(8),
    "constructor unexpected": lambda m: m.OVRAClassifier(epoch=3),
    "bound method missing": lambda m: m.OVRARegressor().predict(),
    "bound method too many": lambda m: m.OVRAClassifier().fit(None, None, None, None, None),
    "class method missing": lambda m: m.OVRARegressor.load(),
    "non-string keyword": lambda m: m._init_weighted_layer(**{1: 2}),
    "non-string keyword to a method": lambda m: m.OVRARegressor().save(**{1: 2}),
}


@pytest.mark.parametrize("call", CALL_ERRORS.values(), ids=CALL_ERRORS.keys())
def test_argument_errors_are_worded_as_for_python_functions(twin, call):
    assert type_error_of(call, ovrasklearn) == type_error_of(call, twin)


WRITES = [
    ("__name__", "renamed"),
    ("__name__", 1),
    ("__qualname__", "Other.renamed"),
    ("__qualname__", None),
    ("__module__", "elsewhere"),
    ("__doc__", "text"),
    ("__defaults__", (1,)),
    ("__defaults__", None),
    ("__defaults__", [1]),
    ("__kwdefaults__", {"a": 1}),
    ("__kwdefaults__", None),
    ("__kwdefaults__", ()),
    ("__annotations__", {"x": int}),
    ("__annotations__", None),
    ("__annotations__", []),
    ("__dict__", {"note": 1}),
    ("__dict__", 1),
    ("__globals__", {}),
    ("note", 1),
]

ATTRIBUTES = ["__name__", "__qualname__", "__module__", "__doc__", "__defaults__",
              "__kwdefaults__", "__annotations__", "__dict__", "__globals__"]


@pytest.mark.parametrize("attribute, value", WRITES)
def test_attribute_writes_behave_as_on_python_functions(spare, twin, attribute, value):
    def write(function):
        setattr(function, attribute, value)
        return getattr(function, attribute)

    ours = outcome(write, spare.OVRABase.check_is_fitted)
    assert ours == outcome(write, twin.OVRABase.check_is_fitted)


@pytest.mark.parametrize("attribute", ATTRIBUTES)
def test_attribute_deletion_behaves_as_on_python_functions(spare, twin, attribute):
    def delete(function):
        delattr(function, attribute)
        return getattr(function, attribute)

    ours = outcome(delete, spare.OVRABase.check_is_fitted)
    assert ours == outcome(delete, twin.OVRABase.check_is_fitted)


def test_changed_keyword_defaults_change_the_next_call(spare):
    init = spare.OVRARegressor.__init__
    init.__kwdefaults__["epochs"] = 5
    assert spare.OVRARegressor().epochs == 5
    init.__kwdefaults__ = {**init.__kwdefaults__, "loss": "L2"}
    assert spare.OVRARegressor().loss == "L2"
    assert inspect.signature(spare.OVRARegressor).parameters["loss"].default == "L2"
    assert spare.OVRAClassifier().epochs == 1000


def test_changed_positional_defaults_change_the_next_call(spare, regression_data):
    X, y = regression_data
    spare.OVRARegressor.fit.__defaults__ = ([1],)
    message = "The sum of batch sizes in `batch_size_override` must be equal to the number of rows in X."
    with pytest.raises(ValueError, match=re.escape(message)):
        spare.OVRARegressor().fit(X, y)


@pytest.mark.parametrize(
    "member, attribute, call",
    [
        ("OVRARegressor.__init__", "__kwdefaults__", lambda m: m.OVRARegressor()),
        ("OVRAClassifier.fit", "__defaults__", lambda m: m.OVRAClassifier().fit(None, None)),
    ],
    ids=["keyword defaults", "positional defaults"],
)
def test_removed_defaults_make_the_parameters_required(spare, twin, member, attribute, call):
    for namespace in (spare, twin):
        setattr(function_of(namespace, member), attribute, None)
    assert type_error_of(call, spare) == type_error_of(call, twin)


def test_functions_bind_as_methods():
    estimator = ovrasklearn.OVRARegressor()
    fit = vars(ovrasklearn.OVRARegressor)["fit"]
    assert ovrasklearn.OVRARegressor.fit is fit
    assert fit.__get__(None, ovrasklearn.OVRARegressor) is fit
    bound = estimator.fit
    assert type(bound) is types.MethodType
    assert (bound.__func__, bound.__self__) == (fit, estimator)
    # the inherited method binds to the subclass instance too
    assert estimator.check_is_fitted.__func__ is vars(ovrasklearn.OVRABase)["check_is_fitted"]


def test_class_methods_bind_to_the_class_they_are_reached_through():
    class Subclass(ovrasklearn.OVRAClassifier):
        pass

    load = vars(ovrasklearn.OVRAClassifier)["load"]
    assert type(load) is classmethod
    assert type(load.__func__) is FunctionType
    for reached, cls in [
        (ovrasklearn.OVRAClassifier.load, ovrasklearn.OVRAClassifier),
        (ovrasklearn.OVRAClassifier().load, ovrasklearn.OVRAClassifier),
        (Subclass.load, Subclass),
        (Subclass().load, Subclass),
    ]:
        assert (reached.__func__, reached.__self__) == (load.__func__, cls)


@pytest.mark.parametrize("name", ["weight_feature_importances_", "grad_feature_importances_"])
def test_properties_call_their_getter_with_the_instance(name):
    prop = vars(ovrasklearn.OVRABase)[name]
    assert type(prop) is property
    assert getattr(ovrasklearn.OVRARegressor, name) is prop
    assert type(prop.fget) is FunctionType and prop.__doc__ is None
    with pytest.raises(ValueError, match=re.escape(NOT_FITTED)):
        getattr(ovrasklearn.OVRAClassifier(), name)


def test_functions_in_cycles_are_collected():
    module = fresh_module()
    function = module._init_weighted_layer
    function.itself = function

    class Holder:
        pass

    holder = Holder()
    holder.function, function.holder = function, holder
    watched = [function, holder, module, module.OVRARegressor, module.OVRARegressor.fit]
    references = [weakref.ref(obj) for obj in watched]
    del function, holder, module, watched
    gc.collect()
    assert [reference() for reference in references] == [None] * len(references)


REACHABLE = [member for member in MEMBERS if "importances" not in member and not member.endswith(".load")]


@pytest.mark.parametrize("member", REACHABLE)
def test_functions_copy_and_pickle_by_reference_as_python_functions_do(member):
    function = function_of(ovrasklearn, member)
    assert copy.copy(function) is function
    assert copy.deepcopy({"f": function})["f"] is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


@pytest.mark.parametrize("member", sorted(set(MEMBERS) - set(REACHABLE)))
def test_functions_the_module_does_not_hold_by_name_refuse_pickling(member):
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(function_of(ovrasklearn, member))


def test_an_assigned_signature_is_kept_as_on_python_functions(spare, twin):
    def assign_then_delete(function):
        built = inspect.signature(function)
        function.__signature__ = signature = inspect.Signature()
        assigned = inspect.signature(function) is signature and vars(function) == {"__signature__": signature}
        del function.__signature__
        return assigned, inspect.signature(function) == built, outcome(delete_signature, function)

    def delete_signature(function):
        del function.__signature__

    ours = assign_then_delete(spare.OVRARegressor.fit)
    assert ours == assign_then_delete(twin.OVRARegressor.fit) == (True, True, ours[2])
    assert ours[2][0] is AttributeError


def test_the_signature_follows_every_change_of_defaults_and_annotations(spare):
    init = spare.OVRARegressor.__init__
    first = init.__signature__
    assert init.__signature__ is first  # unchanged attributes give the signature already built
    init.__kwdefaults__["epochs"] = 5
    init.__annotations__["epochs"] = float
    parameter = inspect.signature(spare.OVRARegressor).parameters["epochs"]
    assert (parameter.default, parameter.annotation) == (5, float)
    del init.__annotations__["return"]
    assert inspect.signature(init).return_annotation is inspect.Signature.empty
    fit = spare.OVRARegressor.fit
    fit.__defaults__ = ("override",)
    assert inspect.signature(fit).parameters["batch_size_override"].default == "override"
