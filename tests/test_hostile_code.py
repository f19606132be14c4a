"""Python code that turns the module against itself, each case in a fresh interpreter: it must end
in a Python exception or the sound result, never in a crash, an abort or a hang."""

import textwrap

import pytest

from conftest import run_python

PRELUDE = """
import inspect, sys, threading, time
import numpy as np
import ovrasklearn
from ovrasklearn import OVRABase, OVRAClassifier, OVRARegressor

entered = threading.Event()

def gives_up_the_gil_until_exit():
    \"\"\"Gives up the GIL again and again, once it has told the main thread to exit.\"\"\"
    entered.set()
    while True:
        time.sleep(0.001)

class Held:
    \"\"\"An object whose release gives up the GIL until the interpreter exits.\"\"\"
    def __del__(self):
        gives_up_the_gil_until_exit()

def gives_up_the_gil_at_exit(run):
    \"\"\"Runs `run` in a daemon thread until it reaches gives_up_the_gil_until_exit(); the
    interpreter then exits, and the thread's next wait for the GIL ends it.\"\"\"
    threading.Thread(target=run, daemon=True).start()
    entered.wait()
    print("exiting")
"""

# name: (code, what it prints)
CASES = {
    "a method that reaches itself through a subclass": (
        """
        class Labels(OVRAClassifier):
            predict_proba = OVRAClassifier.predict
        try:
            Labels().predict(np.zeros((2, 2)))
        except RecursionError:
            print("RecursionError")
        """,
        "RecursionError",
    ),
    "defaults replaced while the signature is being built": (
        """
        f = OVRABase._fit_batch
        class Meddling(inspect.Parameter):
            def __init__(self, *args, **kwargs):
                f.__defaults__ = None
                super().__init__(*args, **kwargs)
        inspect.Parameter = Meddling
        print(f.__signature__, f.__signature__)
        """,
        "(self, X: numpy.ndarray, y: numpy.ndarray, batch_size_override: list[int] | None = None, "
        "use_dataloader: bool = False) -> None "
        "(self, X: numpy.ndarray, y: numpy.ndarray, batch_size_override: list[int] | None, "
        "use_dataloader: bool) -> None",
    ),
    "defaults replaced by another thread while the signature is read": (
        """
        sys.setswitchinterval(1e-6)
        f = OVRABase._fit_batch
        def assign():
            for i in range(20000):
                f.__defaults__ = (None, False) if i % 2 else None
        writer = threading.Thread(target=assign)
        writer.start()
        while writer.is_alive():
            f.__signature__
        print("done")
        """,
        "done",
    ),
    "a keyword default whose key replaces the keyword defaults when compared": (
        """
        init = OVRARegressor.__init__
        class Key(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                init.__kwdefaults__ = {}
                return str.__eq__(self, other)
        kwdefaults = dict(init.__kwdefaults__)
        del kwdefaults["epochs"]
        kwdefaults[Key("epochs")] = 7
        init.__kwdefaults__ = kwdefaults
        print(OVRARegressor().epochs)
        """,
        "7",
    ),
    "a function cleared by the garbage collector": (
        """
        import ctypes
        f = ovrasklearn._init_weighted_layer
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(f), 51))
        tp_clear(f)
        print(repr(f.__name__), repr(f.__qualname__), f.__globals__, f.__kwdefaults__, repr(f).startswith("<function  at"))
        print(f.__signature__)
        try:
            f(hilbert_space_dim=1, input_operator_count=1, output_operator_count=1)
        except RuntimeError as error:
            print(error)
        """,
        "'' '' None None True\n"
        "(*, hilbert_space_dim, input_operator_count, output_operator_count, device, groups)\n"
        "_init_weighted_layer() has been cleared by the garbage collector and cannot be called",
    ),
    "a daemon thread inside fit at exit": (
        """
        class Spinning(OVRARegressor):
            def _train_loop(self, X, y, batch_size_override=None):
                while True:
                    pass
        X = np.random.rand(20, 3)
        threading.Thread(target=lambda: Spinning(epochs=1).fit(X, X.sum(1)), daemon=True).start()
        time.sleep(0.5)
        print("exiting")
        """,
        "exiting",
    ),
    "a daemon thread inside a finalizer that the fit's end runs at exit": (
        """
        class R(OVRARegressor):
            def _fit_transform_targets(self, y):
                return Held()
            def _fit(self, X, y, batch_size_override=None):
                return self
        gives_up_the_gil_at_exit(lambda: R().fit(np.zeros((4, 2)), np.zeros(4)))
        """,
        "exiting",
    ),
    "a daemon thread inside a finalizer that an exception's unwinding drops at exit": (
        """
        class R(OVRARegressor):
            _fit = None  # not callable: the TypeError keeps no reference to the targets
            def _fit_transform_targets(self, y):
                return Held()
        gives_up_the_gil_at_exit(lambda: R().fit(np.zeros((4, 2)), np.zeros(4)))
        """,
        "exiting",
    ),
    "a daemon thread inside a finalizer that rebinding a local runs at exit": (
        """
        class Targets:
            ndim = 1
            def reshape(self, *shape):
                return Held()
        class R(OVRARegressor):
            def _fit_transform_targets(self, y):
                return np.zeros((4, 1))
            def _fit(self, X, y, batch_size_override=None):
                return self
        gives_up_the_gil_at_exit(lambda: R().fit(np.zeros((4, 2)), Targets()))
        """,
        "exiting",
    ),
    "a daemon thread inside a module dict key's __eq__ while a traceback entry is made, at exit": (
        """
        class Key(str):
            def __hash__(self):
                return hash("__file__")
            def __eq__(self, other):
                gives_up_the_gil_until_exit()
        del ovrasklearn.__file__  # the look-up of the file then meets the key
        vars(ovrasklearn)[Key("key")] = None
        gives_up_the_gil_at_exit(lambda: OVRAClassifier().predict(np.zeros((2, 2))))
        """,
        "exiting",
    ),
    "a daemon thread inside __exit__ of prediction's no-gradient block, after the body failed, at exit": (
        """
        class Manager:
            def __enter__(self):
                return self
            def __exit__(self, *raised):
                gives_up_the_gil_until_exit()
        class Torch:
            def __getattr__(self, name):
                return getattr(real, name)
            def no_grad(self):
                return Manager()
        class Failing:
            def eval(self):
                pass
            def __call__(self, rows):
                raise RuntimeError("layer failed")
        real, ovrasklearn.torch = ovrasklearn.torch, Torch()
        est = OVRARegressor()
        est._is_fitted, est.weighted_layer = True, Failing()
        gives_up_the_gil_at_exit(lambda: est.predict(np.zeros((2, 3))))
        """,
        "exiting",
    ),
    "positional arguments whose owner frees them during the call": (
        """
        import functools
        class Sizes(list):
            def __iter__(self):  # run by sum() in fit's checks
                p.__setstate__((print, (), {}, None))  # frees the partial's argument tuple
                return list.__iter__(self)
        p = functools.partial(OVRARegressor.fit, OVRARegressor(epochs=1), np.zeros((20, 3)), np.zeros(20),
                              Sizes([20]))
        print(type(p()).__name__)
        """,
        "OVRARegressor",
    ),
    "the running method freed by code it calls": (
        """
        import functools, gc
        real = ovrasklearn.PytorchGeneralXMV
        def general(**kw):  # called by _init_weighted_layer inside _fit
            del OVRARegressor._fit
            p.__setstate__((print, (), {}, None))
            gc.collect()
            junk = [dict(a=i) for i in range(3000)]
            return real(**kw)
        ovrasklearn.PytorchGeneralXMV = general
        est, X, y = OVRARegressor(epochs=1), np.zeros((20, 3)), np.zeros((20, 1))
        est.input_operator_count = 3
        p = functools.partial(OVRARegressor._fit, est, X, y, None)
        print(p() is est)
        """,
        "True",
    ),
    "a property's getter replaced while it runs": (
        """
        import gc
        prop = vars(OVRABase)["grad_feature_importances_"]
        class R(OVRARegressor):
            def check_is_fitted(self):
                prop.__init__(print)  # drops the getter, the running function
                gc.collect()
                junk = [dict(a=i) for i in range(3000)]
                raise ValueError("not fitted")
        try:
            R().grad_feature_importances_
        except ValueError as error:
            print(error)
        """,
        "not fitted",
    ),
    "a daemon thread inside prediction's no-gradient block at exit": (
        """
        class Spinner:
            def eval(self):
                pass
            def __call__(self, rows):
                while True:
                    pass
        est = OVRARegressor()
        est._is_fitted, est.weighted_layer = True, Spinner()
        threading.Thread(target=lambda: est.predict(np.zeros((2, 3))), daemon=True).start()
        time.sleep(0.5)
        print("exiting")
        """,
        "exiting",
    ),
}


@pytest.mark.parametrize("code, printed", CASES.values(), ids=CASES.keys())
def test_hostile_code_ends_cleanly(code, printed):
    done = run_python(PRELUDE + textwrap.dedent(code))
    assert (done.returncode, done.stdout.strip()) == (0, printed), done.stderr


SUBINTERPRETER = """
import _xxsubinterpreters as interpreters
interpreter = interpreters.create(**({"isolated": False} if sys.version_info >= (3, 12) else {}))
interpreters.run_string(interpreter, '''
import sys, warnings
warnings.simplefilter("ignore")
sys.modules["torch"] = None
try:
    import ovrasklearn
except ImportError as error:
    print(type(error).__name__, error)
''')
"""


def test_a_failed_import_in_a_subinterpreter_raises_instead_of_hanging():
    done = run_python("import sys\n" + SUBINTERPRETER, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ModuleNotFoundError import of torch halted; None in sys.modules"
