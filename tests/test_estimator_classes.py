"""The estimator classes as objects: bases, namespaces, annotations, members, the constructors and
the state they leave, and scikit-learn's parameter handling on top of them."""

import inspect
import re
import typing

import numpy as np
import pytest
import torch
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone

from hyper_parameters import NAMES, STATE, STORES, TABLE, defaults, stored
from ovrasklearn import LoadStatesFn, OVRABase, OVRAClassifier, OVRARegressor, SaveModelFn

ESTIMATORS = [OVRARegressor, OVRAClassifier]

OVERRIDE = list[int] | None
ARRAY = np.ndarray

# (class, member, __defaults__, __annotations__ in order)
MEMBERS = [
    (OVRABase, "_train_loop", (None,),
     {"X": ARRAY, "y": ARRAY, "batch_size_override": OVERRIDE, "return": typing.Self}),
    (OVRABase, "_fit_no_batch", None, {"X": ARRAY, "y": ARRAY, "return": None}),
    (OVRABase, "_fit_batch", (None, False),
     {"X": ARRAY, "y": ARRAY, "batch_size_override": OVERRIDE, "use_dataloader": bool, "return": None}),
    (OVRABase, "weight_feature_importances_", None, {"return": ARRAY}),
    (OVRABase, "grad_feature_importances_", None, {"return": ARRAY}),
    (OVRABase, "check_is_fitted", None, {"return": None}),
    (OVRABase, "__sklearn_is_fitted__", None, {"return": bool}),
    (OVRARegressor, "_fit_transform_targets", None, {"y": ARRAY, "return": ARRAY}),
    (OVRARegressor, "_fit", (None,),
     {"X": ARRAY, "y": ARRAY, "batch_size_override": OVERRIDE, "return": typing.Self}),
    (OVRARegressor, "fit", (None,),
     {"X": ARRAY, "y": ARRAY, "batch_size_override": OVERRIDE, "return": "OVRARegressor"}),
    (OVRARegressor, "predict", None, {"X": ARRAY, "return": ARRAY}),
    (OVRARegressor, "save", None, {"return": None}),
    (OVRARegressor, "load", None, {"load_states_fn": LoadStatesFn, "return": typing.Self}),
    (OVRAClassifier, "_fit", (None, None),
     {"X": ARRAY, "y": ARRAY, "classes": list | None, "batch_size_override": OVERRIDE,
      "return": typing.Self}),
    (OVRAClassifier, "fit", (None, None),
     {"X": ARRAY, "y": ARRAY, "classes": list | None, "batch_size_override": OVERRIDE,
      "return": "OVRAClassifier"}),
    (OVRAClassifier, "predict_proba", None, {"X": ARRAY, "return": ARRAY}),
    (OVRAClassifier, "predict", None, {"X": ARRAY, "return": ARRAY}),
    (OVRAClassifier, "save", None, {"return": None}),
    (OVRAClassifier, "load", None, {"load_states_fn": LoadStatesFn, "return": typing.Self}),
]


def function_of(cls, name):
    """The function object behind a member: the getter of a property, the function of a class
    method, else the member itself."""
    member = vars(cls)[name]
    if isinstance(member, property):
        return member.fget
    if isinstance(member, classmethod):
        return member.__func__
    return member


def assert_same_annotations(actual, expected):
    """Equal keys in the same order, and values equal with the same type and, for unions and
    aliases, the same operands in the same order."""
    assert list(actual) == list(expected)
    for key, value in expected.items():
        assert type(actual[key]) is type(value), key
        assert actual[key] == value, key
        assert getattr(actual[key], "__args__", None) == getattr(value, "__args__", None), key


def recording(cls, fail_at=None):
    """A subclass whose instances log every attribute store into `log` as (instance, name);
    storing `fail_at` raises instead."""
    log = []

    class Recording(cls):
        def __setattr__(self, name, value):
            log.append((self, name))
            if name == fail_at:
                raise KeyError(name)
            super().__setattr__(name, value)

    return Recording, log


# classes

def test_bases_and_method_resolution_order():
    assert OVRABase.__bases__ == (BaseEstimator,)
    assert OVRARegressor.__bases__ == (RegressorMixin, OVRABase)
    assert OVRAClassifier.__bases__ == (ClassifierMixin, OVRABase)
    for cls, mixin in [(OVRARegressor, RegressorMixin), (OVRAClassifier, ClassifierMixin)]:
        mro = cls.__mro__
        assert mro.index(mixin) < mro.index(OVRABase) < mro.index(BaseEstimator)


@pytest.mark.parametrize(
    "cls, members",
    [
        (OVRABase, ["__module__", "__annotations__", "save_model_fn", "_train_loop", "_fit_no_batch",
                    "_fit_batch", "weight_feature_importances_", "grad_feature_importances_",
                    "check_is_fitted", "__sklearn_is_fitted__", "__doc__"]),
        (OVRARegressor, ["__module__", "__annotations__", "__init__", "_fit_transform_targets",
                         "_fit", "fit", "predict", "save", "load", "__doc__"]),
        (OVRAClassifier, ["__module__", "__annotations__", "__init__", "_fit", "fit",
                          "predict_proba", "predict", "save", "load", "__doc__"]),
    ],
)
def test_class_namespaces_hold_their_members_in_definition_order(cls, members):
    # scikit-learn's metadata routing adds set_<method>_request helpers when the class is made.
    names = [name for name in vars(cls) if not re.fullmatch(r"set_\w+_request", name)]
    assert names == members
    assert cls.__module__ == "ovrasklearn"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert "__orig_bases__" not in vars(cls)


def test_class_annotations():
    assert_same_annotations(
        vars(OVRABase)["__annotations__"],
        {"save_model_fn": SaveModelFn | None, "optimizer": torch.optim.Optimizer},
    )
    assert_same_annotations(
        vars(OVRARegressor)["__annotations__"],
        {"loss_fn": torch.nn.MSELoss | torch.nn.L1Loss | torch.nn.SmoothL1Loss},
    )
    assert_same_annotations(
        vars(OVRAClassifier)["__annotations__"], {"loss_fn": torch.nn.CrossEntropyLoss}
    )


def test_save_model_fn_is_a_class_attribute_and_the_annotated_state_is_not():
    assert vars(OVRABase)["save_model_fn"] is None
    for cls in ESTIMATORS:
        assert "save_model_fn" not in vars(cls)
    for owner, name in [(OVRABase, "optimizer"), (OVRARegressor, "optimizer"),
                        (OVRARegressor, "loss_fn"), (OVRAClassifier, "loss_fn"),
                        (OVRARegressor(), "optimizer"), (OVRAClassifier(), "loss_fn")]:
        with pytest.raises(AttributeError):
            getattr(owner, name)


def test_assigning_save_model_fn_touches_only_that_estimator():
    first, second = OVRARegressor(), OVRARegressor()
    first.save_model_fn = print
    assert OVRABase.save_model_fn is None and second.save_model_fn is None


# members

@pytest.mark.parametrize(
    "cls, name, defaults, annotations", MEMBERS, ids=[f"{c.__name__}.{n}" for c, n, _, _ in MEMBERS]
)
def test_member_functions(cls, name, defaults, annotations):
    function = function_of(cls, name)
    assert function.__name__ == name
    assert function.__qualname__ == f"{cls.__name__}.{name}"
    assert function.__module__ == "ovrasklearn"
    assert function.__doc__ is None
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert_same_annotations(function.__annotations__, annotations)


def test_every_function_has_an_annotations_dict_of_its_own():
    dicts = [function_of(cls, name).__annotations__ for cls, name, _, _ in MEMBERS]
    dicts += [cls.__init__.__annotations__ for cls in ESTIMATORS]
    assert len({id(d) for d in dicts}) == len(dicts)


@pytest.mark.parametrize("name", ["weight_feature_importances_", "grad_feature_importances_"])
def test_importances_are_read_only_properties(name):
    member = vars(OVRABase)[name]
    assert type(member) is property
    assert member.fset is None and member.fdel is None
    for cls in ESTIMATORS:
        assert getattr(cls, name) is member
        with pytest.raises(AttributeError):
            setattr(cls(), name, np.zeros(3))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_load_is_a_class_method_that_receives_the_class_of_an_instance(cls):
    assert type(vars(cls)["load"]) is classmethod

    class Derived(cls):
        pass

    X = np.linspace(0.0, 1.0, 12).reshape(6, 2)
    y = np.array([0, 1, 0, 1, 0, 1])
    saved = {}
    fitted = Derived(epochs=0, calculate_feature_importances=False).fit(X, y)
    fitted.save_model_fn = lambda **kwargs: saved.update(kwargs)
    fitted.save()
    states = (saved["scaler"], saved["weighted_layer_state_dict"], saved["model_parameters"])

    assert Derived.load.__self__ is Derived
    loaded = Derived().load(lambda: states)
    assert type(loaded) is Derived and loaded._is_fitted


# constructors

@pytest.mark.parametrize("cls", ESTIMATORS)
def test_constructor_signature(cls):
    parameters = list(inspect.signature(cls.__init__).parameters.values())
    assert [(p.name, p.kind) for p in parameters[:1]] == [("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    expected = [
        (row.name, inspect.Parameter.KEYWORD_ONLY, row.annotation, default)
        for row, default in zip(TABLE, defaults(cls).values())
    ]
    assert [(p.name, p.kind, p.annotation, p.default) for p in parameters[1:]] == expected
    assert inspect.signature(cls.__init__).return_annotation is None
    init = cls.__init__
    assert init.__defaults__ is None
    assert list(init.__kwdefaults__.items()) == [(name, default) for name, _, _, default in expected]
    assert [type(v) for v in init.__kwdefaults__.values()] == [type(d) for _, _, _, d in expected]
    assert_same_annotations(
        init.__annotations__, {name: a for name, _, a, _ in expected} | {"return": None}
    )
    assert [p.name for p in inspect.signature(cls).parameters.values()] == NAMES


def test_each_constructor_has_its_own_keyword_defaults(monkeypatch):
    regressor_defaults = OVRARegressor.__init__.__kwdefaults__
    classifier_defaults = OVRAClassifier.__init__.__kwdefaults__
    assert regressor_defaults is not classifier_defaults
    before = dict(classifier_defaults)
    monkeypatch.setitem(regressor_defaults, "epochs", 7)
    assert classifier_defaults == before
    # The constructor reads its defaults from that dict.
    assert OVRARegressor().epochs == 7
    assert OVRAClassifier().epochs == defaults(OVRAClassifier)["epochs"]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_a_default_estimator(cls):
    est = cls()
    state = vars(est)
    expected = stored(defaults(cls)) | STATE
    assert list(state) == list(expected)
    assert state == expected
    assert est._is_fitted is False
    for absent in ["weighted_layer", "scaler", "classes_", "loss_fn", "optimizer"]:
        assert not hasattr(est, absent)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_constructor_makes_its_stores_in_order_and_nothing_else(cls):
    Recording, log = recording(cls)
    est = Recording(epochs=5)
    assert [name for _, name in log] == STORES + list(STATE)
    assert all(instance is est for instance, _ in log)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_a_failing_store_leaves_the_earlier_stores(cls):
    Recording, log = recording(cls, fail_at="loss")
    with pytest.raises(KeyError, match="loss"):
        Recording(epochs=5, device="meta")
    half_built = log[0][0]
    expected = stored(defaults(cls) | {"epochs": 5, "device": "meta"})
    assert vars(half_built) == {name: expected[name] for name in STORES[: STORES.index("loss")]}


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_hyper_parameters_are_stored_unchanged(cls):
    values = {name: object() for name in NAMES} | {
        "epochs": -1, "random_state": "seed", "opt_betas": [0.8, 0.95], "loss": "hinge",
        "groups": [[0, 2]], "device": "meta", "batch_size": 2.5, "dropout_rate": None, "verbose": -3,
        "calculate_feature_importances": "",
    }
    est = cls(**values)
    assert all(getattr(est, name) is value for name, value in values.items())


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "lr, weights_lr, expected",
    [(0.5, None, 0.5), (0.5, 0.0, 0.0), (0.5, 0.2, 0.2), (None, None, None), (None, 0.2, 0.2)],
)
def test_weights_lr_falls_back_to_lr_only_when_none(cls, lr, weights_lr, expected):
    est = cls(lr=lr, weights_lr=weights_lr)
    assert est.weights_lr == expected and type(est.weights_lr) is type(expected)


def test_weights_lr_fallback_is_the_lr_object_and_happens_only_at_construction():
    lr = object()
    est = OVRARegressor(lr=lr)
    assert est.weights_lr is lr
    est.lr = 0.3
    assert est.weights_lr is lr


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((8,), {}, "takes 1 positional argument but 2 were given"),
        ((), {"epoch": 3}, "got an unexpected keyword argument 'epoch'"),
        ((), {"save_model_fn": print}, "got an unexpected keyword argument 'save_model_fn'"),
    ],
)
def test_argument_errors_come_before_any_store(cls, args, kwargs, message):
    Recording, log = recording(cls)
    with pytest.raises(TypeError, match=re.escape(message)):
        Recording(*args, **kwargs)
    assert log == []


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_estimators_never_share_a_loss_record(cls):
    first, second = cls(), cls()
    assert first._loss_dict is not second._loss_dict
    first._loss_dict[0] = 1.0
    assert second._loss_dict == {} and cls()._loss_dict == {}


def test_an_unsupported_loss_constructs_and_fit_rejects_it():
    est = OVRAClassifier(loss="L1")
    assert est.loss == "L1"
    with pytest.raises(ValueError, match="L1$"):
        est.fit(np.zeros((4, 2)), np.array([0, 1, 0, 1]))


# scikit-learn parameter handling

@pytest.mark.parametrize("cls", ESTIMATORS)
def test_get_params_set_params_clone_and_repr(cls):
    est = cls(epochs=5, groups=[[0, 1]], weights_lr=0.02)
    params = est.get_params()
    assert list(params) == sorted(NAMES)
    assert params == {name: getattr(est, name) for name in NAMES}
    assert params["groups"] is est.groups

    assert est.set_params(lr=0.3, batch_size=16) is est
    assert (est.lr, est.batch_size, est.weights_lr) == (0.3, 16, 0.02)
    with pytest.raises(ValueError, match="Invalid parameter 'epoch'"):
        est.set_params(epoch=3)

    copy = clone(est)
    assert type(copy) is cls and copy is not est
    assert copy.get_params() == est.get_params()
    assert copy._loss_dict is not est._loss_dict

    # scikit-learn wraps long reprs over lines.
    assert " ".join(repr(est).split()) == (
        f"{cls.__name__}(batch_size=16, epochs=5, groups=[[0, 1]], lr=0.3, weights_lr=0.02)"
    )
    # The fallback stores lr in weights_lr, so a default estimator shows it as set.
    assert repr(cls()) == f"{cls.__name__}(weights_lr={defaults(cls)['lr']!r})"

