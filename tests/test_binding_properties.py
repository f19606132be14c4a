"""Argument binding of the module's functions, held against Python functions of the same
signatures on random calls and random defaults."""

import ctypes
import inspect
import re
from contextlib import contextmanager
from dataclasses import dataclass

import pytest
from hypothesis import given, settings, strategies as st

import ovrasklearn
from twins import MEMBERS, PYTHON_TWIN, function_of, twin_namespace

# Twins whose bodies hand back what the call bound to their parameters.
BINDING_TWIN, bodies = re.subn(r": \.\.\.$", ": return locals()", PYTHON_TWIN, flags=re.MULTILINE)
assert bodies == len(MEMBERS)
BINDERS = twin_namespace(BINDING_TWIN)


class Touched(Exception):
    """A function body used one of the call's values, so the call bound."""


class Value:
    """An argument value that fails the first use a function body makes of it, so that no body
    gets as far as real work and the value it used first is known."""

    __slots__ = ("label",)

    def __init__(self, label):
        object.__setattr__(self, "label", label)

    def __repr__(self):
        return object.__getattribute__(self, "label")

    def _used(self, *args, **kwargs):
        raise Touched(self)

    __getattribute__ = __setattr__ = __delattr__ = __call__ = _used
    __bool__ = __len__ = __iter__ = __getitem__ = __index__ = __int__ = __float__ = __array__ = _used


class Alike(str):
    """A keyword name matched to its parameter by equality, never by identity."""

    def __repr__(self):
        return f"Alike({str.__repr__(self)})"


class Compared(Exception):
    pass


class Raising(str):
    """A keyword name whose comparison with a parameter name fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Compared(str.__str__(self))

    def __repr__(self):
        return f"Raising({str.__repr__(self)})"


def equal_copy(name):
    """The same text in a new string object (single characters are shared by the interpreter)."""
    return "".join([name[:1], name[1:]]) if len(name) > 1 else name


UNCHANGED = "unchanged"
UNKNOWN = ("bogus", "Self", "X_", "selff", "cls", "", "not a name")
IDENTIFIERS = tuple(name for name in UNKNOWN if name.isidentifier())
NOT_STRINGS = (1, None, ("X",))

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.argtypes = (ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
_vectorcall.restype = ctypes.py_object


def vectorcall(function, args, keys, values):
    """Calls through the C calling convention, which alone can hand a callee keyword names that
    are not strings or that repeat: `f(**d)` and `f(x=1, x=2)` never reach the callee."""
    stack = (ctypes.py_object * (len(args) + len(values) or 1))(*args, *values)
    kwnames = tuple(keys) or None
    return _vectorcall(function, ctypes.cast(stack, ctypes.c_void_p), len(args),
                       None if kwnames is None else id(kwnames))


def spelled(call):
    """`f(a0, a1, X=kw0, ...)` compiled from source: keyword names come from the code object."""
    source = ", ".join([f"a{i}" for i in range(len(call["args"]))]
                       + [f"{key}=kw{j}" for j, key in enumerate(call["keys"])])
    names = {"f": call["function"]}
    names.update((f"a{i}", value) for i, value in enumerate(call["args"]))
    names.update((f"kw{j}", value) for j, value in enumerate(call["values"]))
    return eval(compile(f"f({source})", "<call>", "eval"), names)


ROUTES = {
    "f(*args, **kwargs)": lambda c: c["function"](*c["args"], **dict(zip(c["keys"], c["values"]))),
    "f.__call__(*args, **kwargs)": lambda c: c["function"].__call__(*c["args"],
                                                                  **dict(zip(c["keys"], c["values"]))),
    "f(a0, ..., name=kw0, ...)": spelled,
    "PyObject_Vectorcall": lambda c: vectorcall(c["function"], c["args"], c["keys"], c["values"]),
}


@dataclass
class Call:
    """One call: after setting `__defaults__` to `defaults` values (or None, or leaving it) and
    `__kwdefaults__` to a dict of `kwdefaults` keys (likewise), call through `route` with
    `positional` arguments and keyword arguments named `keywords`, in that order."""

    route: str
    positional: int
    keywords: list
    defaults: object
    kwdefaults: object


def text_of(key):
    """What a key collides with in a dict: keys of equal text may not share one."""
    return str.__str__(key) if isinstance(key, str) else repr(key)


def first_of_each_text(keys):
    chosen = {}
    for key in keys:
        chosen.setdefault(text_of(key), key)
    return list(chosen.values())


def spelling(name, choice):
    """Mostly the name itself, else an equal copy, an `Alike` or a `Raising` of it."""
    return [name, name, name, equal_copy(name), Alike(name), Raising(name)][choice]


@st.composite
def calls(draw, names, argcount):
    route = draw(st.sampled_from(list(ROUTES)))
    source = route == "f(a0, ..., name=kw0, ...)"
    if draw(st.booleans()):
        # A call that may well bind: some parameters by position, all but at most two of the
        # others by keyword.
        positional = draw(st.integers(0, argcount))
        rest = draw(st.permutations(names[positional:]))
        chosen = draw(st.lists(st.integers(0, 4), min_size=len(rest), max_size=len(rest)))
        keywords = [name if source else spelling(name, choice) for name, choice in zip(rest, chosen)]
        keywords = keywords[:len(keywords) - draw(st.integers(0, min(2, len(keywords))))]
    else:
        positional = draw(st.integers(0, argcount + 2))
        # A keyword names a parameter not given by position, one given by position (a duplicate),
        # an unknown name, or is no string at all, in the proportions 5:2:2:1.
        pools = [names[positional:]] * 5 + [names[:positional]] * 2
        pools += [IDENTIFIERS if source else UNKNOWN] * 2 + [() if source else NOT_STRINGS]
        keywords = []
        for pool, index, choice in draw(st.lists(st.tuples(st.integers(0, 9), st.integers(0, 15),
                                                           st.integers(0, 5)), max_size=len(names) + 2)):
            pool = pools[pool] or pools[-2]
            key = pool[index % len(pool)]
            keywords.append(key if source or not isinstance(key, str) else spelling(key, choice))
        if route != "PyObject_Vectorcall":
            keywords = first_of_each_text(keywords)
    defaults = draw(st.sampled_from([UNCHANGED, None]) | st.integers(0, argcount + 2))
    kwdefaults = draw(st.sampled_from([UNCHANGED, None]) | st.lists(
        st.tuples(st.booleans(), st.integers(0, 15), st.integers(0, 5)), max_size=len(names) + 1))
    if isinstance(kwdefaults, list):
        pools = [names[argcount:] or UNKNOWN, UNKNOWN]
        kwdefaults = first_of_each_text(spelling(pools[unknown][index % len(pools[unknown])], choice)
                                        for unknown, index, choice in kwdefaults)
    return Call(route, positional, keywords, defaults, kwdefaults)


@contextmanager
def defaults_restored(*functions):
    saved = [(function, function.__defaults__, function.__kwdefaults__) for function in functions]
    try:
        yield
    finally:
        for function, defaults, kwdefaults in saved:
            function.__defaults__, function.__kwdefaults__ = defaults, kwdefaults


def outcome(route, call):
    """What a call came to: a twin returns what it bound, a body of ours fails at the first value
    it uses."""
    try:
        return "returned", route(call)
    except Touched as touched:
        return "touched", touched.args[0]
    except Exception as error:
        return type(error), str(error)


def cases():
    for member in MEMBERS:
        ours, theirs = function_of(ovrasklearn, member), function_of(BINDERS, member)
        parameters = inspect.signature(theirs).parameters.values()
        names = [parameter.name for parameter in parameters]
        argcount = sum(parameter.kind is parameter.POSITIONAL_OR_KEYWORD for parameter in parameters)
        yield pytest.param(ours, theirs, calls(names, argcount), id=member)


@pytest.mark.parametrize("ours, theirs, strategy", list(cases()))
@settings(max_examples=50, deadline=None, derandomize=True, database=None)
@given(data=st.data())
def test_random_calls_bind_as_in_python_functions(ours, theirs, strategy, data):
    call = data.draw(strategy, label="call")

    # Both functions get the very same values, so that a value ours used can be looked up in what
    # the twin bound.
    arguments = {
        "args": [Value(f"a{i}") for i in range(call.positional)],
        "keys": call.keywords,
        "values": [Value(f"kw{j}") for j in range(len(call.keywords))],
    }
    defaults, kwdefaults = call.defaults, call.kwdefaults
    if isinstance(defaults, int):
        defaults = tuple(Value(f"default{i}") for i in range(defaults))
    if isinstance(kwdefaults, list):
        kwdefaults = {key: Value(f"kwdefault {key!r}") for key in kwdefaults}

    route = ROUTES[call.route]
    results = []
    with defaults_restored(ours, theirs):
        for function in (theirs, ours):
            if defaults is not UNCHANGED:
                function.__defaults__ = defaults
            if kwdefaults is not UNCHANGED:
                function.__kwdefaults__ = kwdefaults
            results.append(outcome(route, {**arguments, "function": function}))
    (their_kind, their_detail), (our_kind, our_detail) = results

    if their_kind != "returned":
        assert (our_kind, our_detail) == (their_kind, their_detail)
        return
    # The twin bound: ours must have bound too, and then its body ran and failed or finished in its
    # own way, but never with an argument error of its own; a value its body used is one the twin
    # bound.
    assert not (our_kind is TypeError and our_detail.startswith(f"{ours.__qualname__}()")), our_detail
    if our_kind == "touched":
        assert any(our_detail is value for value in their_detail.values()), (our_detail, their_detail)
