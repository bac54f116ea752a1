"""Module surface: registration, class traits, and the binding frame."""
import shutil
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from conftest import skip_sanitized

REGISTERED = [
    "HistoryStore", "ParameterLog", "project_observation", "EngineSession",
    "DiscreteEngineSession", "HeterogeneousSpatialEngineSession", "equilibrium_metrics",
    "equilibrium_metrics_flat", "migrate_csr_deterministic", "migrate_csr_stochastic",
    "compute_offspring_tensor",
]
# One small instance per registered class.
INSTANCES = {
    "HistoryStore": lambda: eng.HistoryStore(3, [1, 1, 1, 1], True),
    "ParameterLog": lambda: eng.ParameterLog(),
    "EngineSession": lambda: eng.EngineSession(builders.blueprint(), builders.params()),
    "DiscreteEngineSession": lambda: eng.DiscreteEngineSession(
        builders.discrete_blueprint(), builders.discrete_params()),
    "HeterogeneousSpatialEngineSession": lambda: eng.HeterogeneousSpatialEngineSession(
        builders.blueprint(), builders.ecology_columns(1), [builders.genetics()],
        np.zeros(1, np.int64), *builders.spatial_state(builders.blueprint()), 0),
}
CLASSES = list(INSTANCES)


def test_registration_order_and_doc():
    assert eng.__all__ == [n for n in REGISTERED if hasattr(eng, n)]
    assert eng.__all__ == REGISTERED
    assert eng.__doc__ == ""
    assert not hasattr(eng, "HookTransaction")


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("morva._engine_rs")
    try:
        import importlib

        again = importlib.import_module("morva._engine_rs")
        assert again is first
        assert again.__all__ == REGISTERED  # the body did not run twice
    finally:
        sys.modules["morva._engine_rs"] = first


@pytest.mark.parametrize("name", CLASSES)
def test_class_traits(name):
    cls = getattr(eng, name)
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = INSTANCES[name]()
    with pytest.raises(AttributeError):
        obj.x = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert cls.__text_signature__ is not None or name == "ParameterLog"


def test_function_objects_are_bound_to_the_module():
    f = eng.compute_offspring_tensor
    assert f.__self__ is eng
    assert f.__module__ == eng.__name__
    assert f.__text_signature__ == "(meiosis, fusion)"
    assert eng.HistoryStore.query.__text_signature__ == "($self, start=0, end=None)"


M = np.zeros((2, 1, 1))
F = np.zeros((1, 1, 1))


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: eng.compute_offspring_tensor(M), TypeError,
         "compute_offspring_tensor() missing 1 required positional argument: 'fusion'"),
        (lambda: eng.compute_offspring_tensor(), TypeError,
         "compute_offspring_tensor() missing 2 required positional arguments: 'meiosis' and 'fusion'"),
        (lambda: eng.HistoryStore(), TypeError,
         "HistoryStore.__new__() missing 3 required positional arguments: 'width', 'dimensions', and 'raw'"),
        (lambda: eng.compute_offspring_tensor(M, F, F), TypeError,
         "compute_offspring_tensor() takes 2 positional arguments but 3 were given"),
        (lambda: eng.HistoryStore(1, [1, 1, 1, 1], True, None, 5), TypeError,
         "HistoryStore.__new__() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: eng.HistoryStore(1, [1, 1, 1, 1], True).ticks(1), TypeError,
         "HistoryStore.ticks() takes 0 positional arguments but 1 was given"),
        (lambda: eng.compute_offspring_tensor(M, F, bogus=1), TypeError,
         "compute_offspring_tensor() got an unexpected keyword argument 'bogus'"),
        (lambda: eng.compute_offspring_tensor(M, meiosis=M), TypeError,
         "compute_offspring_tensor() got multiple values for argument 'meiosis'"),
    ],
)
def test_matching_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value",
    [np.zeros((2, 1, 1), dtype=np.int64), [[[1.0]], [[1.0]]], np.zeros((2, 1)), np.float64(1.0)],
)
def test_conversion_type_errors_name_the_argument_and_keep_the_cause(value):
    with pytest.raises(TypeError) as info:
        eng.compute_offspring_tensor(value, F)
    assert str(info.value).startswith("argument 'meiosis': ")
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value) == f"argument 'meiosis': {info.value.__cause__}"


def test_arguments_convert_in_parameter_order():
    with pytest.raises(TypeError, match="^argument 'meiosis'"):
        eng.compute_offspring_tensor(fusion=None, meiosis=None)


@pytest.mark.parametrize("value, kind", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)])
def test_unsigned_conversion(value, kind):
    with pytest.raises(kind) as info:
        eng.HistoryStore(value, [1, 1, 1, 1], True)
    assert str(info.value).startswith("argument 'width'") == (kind is TypeError)


@pytest.mark.parametrize("value, ok", [(True, True), (np.True_, True), (1, False), (0, False), (None, False)])
def test_bool_conversion_accepts_only_bools(value, ok):
    if ok:
        eng.HistoryStore(3, [1, 1, 1, 1], value)
    else:
        with pytest.raises(TypeError, match="^argument 'raw'"):
            eng.HistoryStore(3, [1, 1, 1, 1], value)


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


@skip_sanitized
def test_without_numpy_import_works_and_arrays_raise_the_internal_fault():
    r = _run("""
        import sys
        sys.modules["numpy"] = None
        import morva._engine_rs as eng
        assert eng.__all__
        for attempt in range(2):
            try:
                eng.compute_offspring_tensor(1, 2)
            except Exception as e:
                raise SystemExit(f"caught as Exception: {e!r}")
            except BaseException as e:
                assert str(e) == "Failed to access NumPy array API capsule", e
                assert not isinstance(e, Exception)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr + r.stdout
    assert r.stdout.strip() == "ok"
    assert "Failed to access NumPy array API capsule" in r.stderr


@skip_sanitized
def test_sub_interpreter_import_fails_and_main_module_keeps_working():
    r = _run("""
        import _interpreters
        import morva._engine_rs as eng
        interp = _interpreters.create("legacy")
        err = _interpreters.run_string(interp, "import morva._engine_rs")
        assert err is not None and err.type.__name__ == "ImportError", err
        assert eng.HistoryStore(3, [1, 1, 1, 1], True) is not None
        print("ok")
    """)
    assert r.returncode == 0, r.stderr + r.stdout


def _unaligned(values):
    values = np.ascontiguousarray(values, dtype=np.float64)
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, dtype=np.float64, offset=1, count=values.size).reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned
    return out


def test_unaligned_arrays_read_in_place_give_the_aligned_results():
    rng = np.random.default_rng(5)
    ind, mask = rng.random(24), rng.random(48)
    expect = eng.project_observation(ind, mask, [1, 2, 3, 4], [0], False, False)
    got = eng.project_observation(_unaligned(ind), _unaligned(mask), [1, 2, 3, 4], [0], False, False)
    assert got.tobytes() == expect.tobytes()
    meiosis, fusion = rng.random((2, 3, 2)), rng.random((2, 2, 3))
    expect = eng.compute_offspring_tensor(meiosis, fusion)
    got = eng.compute_offspring_tensor(_unaligned(meiosis), _unaligned(fusion))
    assert got.tobytes() == expect.tobytes()


def test_module_never_allocates_thread_local_storage_lazily():
    # glibc allocates a loaded module's dynamic thread-local block on a
    # thread's first use and aborts the process when that fails; the engine
    # keeps to initial-exec storage, so it imports no __tls_get_addr.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--undefined-only", eng.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert "__tls_get_addr" not in out
