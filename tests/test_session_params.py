"""Single-population sessions: parameter channels, and the model's readers
seen through the constructors and refresh_params."""
import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from session_support import ECO_TENSORS, GENETICS, KINDS, SCALARS, assert_refused, busy, make, observable

NAN, INF = float("nan"), float("inf")


# ---- successful writes and reads ------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_apply_and_get_scalar(kind):
    s = busy(kind)
    before = observable(s)
    assert s.apply({}) is None
    assert observable(s) == before
    writes = dict(carrying_capacity=10, eggs_per_female=1e6, sex_ratio=0.0,
                  sperm_displacement_rate=1.0, low_density_growth_rate=1.0, growth_mode=4,
                  external_expected_eggs=-1.0)
    s.apply(writes)
    for name in SCALARS:
        value = s.get_scalar(name)
        assert type(value) is float and value == writes[name]
    s.apply({"growth_mode": np.float64(3.0), "external_expected_eggs": 0.0})
    assert s.get_scalar("growth_mode") == 3.0
    assert s.get_scalar("external_expected_eggs") == 0.0
    # Nothing but the scalars changed: execution state, state, tensors, slots.
    after = observable(s)
    assert [after[1][i] for i in (0, 2, 4, 5)] == [before[1][i] for i in (0, 2, 4, 5)]


@pytest.mark.parametrize("kind", KINDS)
def test_tensor_write_and_get_tensor(kind):
    s = busy(kind)
    a = 3 if kind == "age" else 2
    writes = {
        "survival_rates": list(np.linspace(0.0, 1.0, 2 * a)),
        "fertility": tuple(range(a)),  # ints convert
        "competition_weights": np.arange(a, dtype=np.float64)[::-1],
        "equilibrium_distribution": [0.25] * (2 * a),
        "offspring_tensor": np.full(27, 0.5),
        "male_ztype_compatibility": [-0.0, 1.0, 2.0],
    }
    for name, values in writes.items():
        assert s.tensor_write(name, values) is None
        got = s.get_tensor(name)
        assert got.dtype == np.float64 and got.ndim == 1 and got.flags.owndata
        assert got.tobytes() == np.asarray(values, dtype=np.float64).tobytes()
        got[:] = 7.0  # a copy: the session keeps its values
        assert s.get_tensor(name).tobytes() == np.asarray(values, dtype=np.float64).tobytes()
    # An empty equilibrium distribution undeclares it; a full one declares it again.
    s.tensor_write("equilibrium_distribution", [])
    assert s.get_tensor("equilibrium_distribution").shape == (0,)
    s.tensor_write("equilibrium_distribution", [1.0] * (2 * a))
    assert s.get_tensor("equilibrium_distribution").shape == (2 * a,)


def test_migration_rate_accepts_empty_only_while_undeclared():
    s = make("age")
    s.tensor_write("migration_rate", [])
    assert s.get_tensor("migration_rate").shape == (0,)
    s.tensor_write("migration_rate", [0.5] * 6)
    np.testing.assert_array_equal(s.get_tensor("migration_rate"), [0.5] * 6)
    with pytest.raises(ValueError, match=r"^Params\.migration_rate: expected 6 elements, got 0$"):
        s.tensor_write("migration_rate", [])


@pytest.mark.parametrize("kind", KINDS)
def test_refresh_params_pulls_exactly_the_named_fields(kind):
    s = busy(kind)
    a = 3 if kind == "age" else 2
    fresh = builders.params(
        n_ages=a, sex_ratio=0.125, carrying_capacity=7.0, fertility=np.full(a, 2.0),
        growth_mode=np.int64(2), offspring_tensor=np.full(27, 0.25),
        migration_rate=np.zeros(0), custom_slots={"k": False})
    before = observable(s)
    s.refresh_params([], object())  # reads nothing
    assert observable(s) == before
    s.refresh_params(("sex_ratio", "fertility", "custom_slots", "offspring_tensor", "growth_mode",
                      "migration_rate", "sex_ratio"), fresh)
    assert s.get_scalar("sex_ratio") == 0.125
    assert s.get_scalar("growth_mode") == 2.0
    assert s.get_scalar("carrying_capacity") == 500.0  # not listed
    np.testing.assert_array_equal(s.get_tensor("fertility"), [2.0] * a)
    np.testing.assert_array_equal(s.get_tensor("offspring_tensor"), [0.25] * 27)
    # An empty migration_rate changes nothing.
    np.testing.assert_array_equal(s.get_tensor("migration_rate"), [0.1] * (2 * a))
    assert s.get_custom_slots() == {"k": False}
    assert s.execution_state() == ("Stopped", 0)


@pytest.mark.parametrize("kind", KINDS)
def test_custom_slots_round_trip(kind):
    s = busy(kind)
    arr = np.arange(6.0).reshape(2, 3)
    s.set_custom_slots({"b": True, "i": -(2**63), "f": -0.0, "a": arr,
                        "sub": np.float64(2.5), "empty": np.zeros((0, 4))})
    arr[:] = -1.0  # converted, not referenced
    got = s.get_custom_slots()
    assert set(got) == {"b", "i", "f", "a", "sub", "empty"}
    assert got["b"] is True and type(got["i"]) is int and got["i"] == -(2**63)
    assert type(got["f"]) is float and str(got["f"]) == "-0.0"
    assert got["a"].shape == (2, 3) and got["a"].dtype == np.float64
    np.testing.assert_array_equal(got["a"], np.arange(6.0).reshape(2, 3))
    assert got["sub"] == 2.5 and got["empty"].shape == (0, 4)
    got["a"][:] = 9.0
    got.clear()
    assert set(s.get_custom_slots()) == {"b", "i", "f", "a", "sub", "empty"}
    s.set_custom_slots({})
    assert s.get_custom_slots() == {}


# ---- rejected writes and reads -------------------------------------------------------------


class _Bare:
    pass


def _p(**overrides):
    return builders.params(**overrides)


PARAM_ERRORS = [
    # apply
    (lambda s: s.apply({"bogus": 1.0}), KeyError, 'unknown params field "bogus"'),
    (lambda s: s.apply({"survival_rates": 1.0}), ValueError,
     '"survival_rates" is a tensor field; use tensor_write'),
    (lambda s: s.apply({"offspring_tensor": 1.0}), ValueError,
     '"offspring_tensor" is a tensor field; use tensor_write'),
    (lambda s: s.apply({"sex_ratio": 1.5}), ValueError,
     "'sex_ratio' requires a value in [0, 1], got 1.5"),
    (lambda s: s.apply({"sex_ratio": 0.25, "carrying_capacity": -1.0}), ValueError,
     "'carrying_capacity' requires a value in [0, 1000000000000], got -1"),
    (lambda s: s.apply({"eggs_per_female": NAN}), ValueError,
     "'eggs_per_female' requires a value in [0, 1000000], got NaN"),
    (lambda s: s.apply({"low_density_growth_rate": 0.5}), ValueError,
     "'low_density_growth_rate' requires a value in [1, 1000000], got 0.5"),
    (lambda s: s.apply({"growth_mode": 2.5}), ValueError, "Invalid value for growth_mode: 2.5"),
    (lambda s: s.apply({"growth_mode": 5}), ValueError, "Invalid value for growth_mode: 5"),
    (lambda s: s.apply({"external_expected_eggs": -2.0}), ValueError,
     "Invalid value for external_expected_eggs: -2"),
    (lambda s: s.apply({"external_expected_eggs": INF}), ValueError,
     "Invalid value for external_expected_eggs: inf"),
    (lambda s: s.apply([("sex_ratio", 0.1)]), TypeError, "argument 'writes': "),
    (lambda s: s.apply({1: 0.1}), TypeError, "argument 'writes': "),
    (lambda s: s.apply({"sex_ratio": "0.1"}), TypeError, "argument 'writes': "),
    # tensor_write: values, then name, then length
    (lambda s: s.tensor_write("carrying_capacity", [1.0]), KeyError,
     'unknown params field "carrying_capacity"'),
    (lambda s: s.tensor_write("carrying_capacity", [-1.0]), ValueError,
     "carrying_capacity requires finite nonnegative values"),
    (lambda s: s.tensor_write("bogus", [NAN]), ValueError, "bogus requires finite nonnegative values"),
    (lambda s: s.tensor_write("survival_rates", [1.0] * 5), ValueError,
     "Params.survival_rates: expected 6 elements, got 5"),
    (lambda s: s.tensor_write("fertility", []), ValueError, "Params.fertility: expected 3 elements, got 0"),
    (lambda s: s.tensor_write("migration_rate", []), ValueError,
     "Params.migration_rate: expected 6 elements, got 0"),
    (lambda s: s.tensor_write("equilibrium_distribution", [1.0] * 5), ValueError,
     "Params.equilibrium_distribution: expected 6 elements, got 5"),
    (lambda s: s.tensor_write("offspring_tensor", [1.0]), ValueError,
     "genetics offspring_tensor: expected 27 elements, got 1"),
    (lambda s: s.tensor_write("meiosis_map", [1.0] * 11 + [INF]), ValueError,
     "meiosis_map requires finite nonnegative values"),
    (lambda s: s.tensor_write("fertility", "abc"), TypeError, "argument 'values': "),
    (lambda s: s.tensor_write("fertility", 1.0), TypeError, "argument 'values': "),
    (lambda s: s.tensor_write("fertility", [1.0, None, 1.0]), TypeError, "argument 'values': "),
    (lambda s: s.tensor_write(b"fertility", [1.0] * 3), TypeError, "argument 'field': "),
    # refresh_params: everything is read and checked before anything is written
    (lambda s: s.refresh_params("sex_ratio", _p()), TypeError, "argument 'fields': "),
    (lambda s: s.refresh_params(["sex_ratio", 3], _p()), TypeError, "argument 'fields': "),
    (lambda s: s.refresh_params(["sex_ratio", "bogus"], _p()), KeyError, 'unknown params field "bogus"'),
    (lambda s: s.refresh_params(["sex_ratio", "fertility"], _p(sex_ratio=0.25, fertility=np.ones(2))),
     ValueError, "Params.fertility: expected 3 elements, got 2"),
    (lambda s: s.refresh_params(["sex_ratio"], _Bare()), AttributeError, None),
    (lambda s: s.refresh_params(["fertility", "sex_ratio"], _p(fertility=np.ones(3), sex_ratio=2.0)),
     ValueError, "'sex_ratio' requires a value in [0, 1], got 2"),
    (lambda s: s.refresh_params(["offspring_tensor"], _p(offspring_tensor=np.ones(3))), ValueError,
     "genetics offspring_tensor: expected 27 elements, got 3"),
    (lambda s: s.refresh_params(["custom_slots", "fertility"], _p(custom_slots=[])), TypeError, None),
    (lambda s: s.refresh_params(["fertility"], _p(fertility=np.array([1.0, -1.0, 1.0]))), ValueError,
     "fertility requires finite nonnegative values"),
    (lambda s: s.refresh_params(["sex_ratio", "viability_fitness"],
                                _p(sex_ratio=0.2, viability_fitness=np.full(18, NAN))), ValueError,
     "viability_fitness requires finite nonnegative values"),
    # set_custom_slots
    (lambda s: s.set_custom_slots([]), TypeError, "argument 'values': "),
    (lambda s: s.set_custom_slots({1: 1}), TypeError, "argument 'values': "),
    (lambda s: s.set_custom_slots({"ok": 1, "a": "s"}), TypeError, "argument 'values': "),
    (lambda s: s.set_custom_slots({"a": np.ones(3, np.int64)}), TypeError, "argument 'values': "),
    (lambda s: s.set_custom_slots({"a": 2**63}), OverflowError, None),
    # reads
    (lambda s: s.get_scalar("fertility"), KeyError, 'unknown or non-scalar params field "fertility"'),
    (lambda s: s.get_scalar("custom_slots"), KeyError,
     'unknown or non-scalar params field "custom_slots"'),
    (lambda s: s.get_scalar(3), TypeError, "argument 'name': "),
    (lambda s: s.get_tensor("sex_ratio"), KeyError, 'unknown or non-tensor params field "sex_ratio"'),
    (lambda s: s.get_tensor('odd"name'), KeyError, 'unknown or non-tensor params field "odd\\"name"'),
    (lambda s: s.get_tensor(None), TypeError, "argument 'name': "),
]


@pytest.mark.parametrize("call, exc, message", PARAM_ERRORS)
def test_rejected_parameter_calls_change_nothing(call, exc, message):
    assert_refused(busy("age"), call, exc, message)


# ---- the model's readers, through construction and refresh --------------------------------


class _Item:
    """A value that converts only through its item()."""

    def __init__(self, value):
        self.value = value

    def item(self):
        return self.value


_F = np.asfortranarray(np.arange(18.0).reshape(6, 3))
_C2 = np.arange(6.0).reshape(2, 3) / 10

# (where the value goes, attribute, value, expected reading or exception).
# refresh_params reads every scalar as a float, so integer-reader cases are
# checked through the constructor only.
READER_CASES = [
    ("params", "carrying_capacity", np.float64(100.0), 100.0),
    ("params", "carrying_capacity", np.array(100.0), 100.0),
    ("params", "carrying_capacity", 100, 100.0),
    ("params", "carrying_capacity", _Item(250.0), 250.0),
    ("params", "carrying_capacity", _Item("x"), TypeError),
    ("params", "growth_mode", np.int64(2), 2.0),
    ("params", "growth_mode", _Item(3), 3.0),
    ("construct-only", "growth_mode", np.float64(2.0), TypeError),  # an integer reading
    ("construct-only", "growth_mode", 2.0, AttributeError),  # item() is missing
    ("params", "survival_rates", np.ones(12)[::2], (TypeError, "The given array is not contiguous")),
    ("params", "survival_rates", [0.8] * 6, TypeError),
    ("params", "survival_rates", np.ones(6, np.float32), TypeError),
    ("params", "survival_rates", _C2, _C2.ravel()),
    ("params", "viability_fitness", _F, _F.ravel(order="F")),
    ("params", "custom_slots", {"a": 1}, {"a": 1}),
    ("params", "custom_slots", [], TypeError),
    ("bp", "stochastic", np.True_, None),
    ("bp", "stochastic", 1, TypeError),
    ("bp", "discrete_generation", 0, TypeError),
    ("bp", "initial_individual_count", _F, _F.ravel(order="F")),
    ("bp", "initial_individual_count", np.ones(36)[::2], (TypeError, "The given array is not contiguous")),
    ("bp", "n_ages", np.int64(3), None),
    ("bp", "n_ages", np.float64(3.0), TypeError),
]


def _read(s, attr):
    if attr in SCALARS:
        return s.get_scalar(attr)
    if attr in ECO_TENSORS + GENETICS:
        return s.get_tensor(attr)
    if attr == "custom_slots":
        return s.get_custom_slots()
    if attr == "initial_individual_count":
        return s.state_snapshot()[1]
    return None


def _expect_failure(expected, call):
    exc, message = expected if isinstance(expected, tuple) else (expected, None)
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "via, where, attr, value, expected",
    [("construct", *case) for case in READER_CASES]
    + [("refresh", *case) for case in READER_CASES if case[0] == "params"]
    + [("refresh", "params", "growth_mode", np.float64(2.0), 2.0)],
)
def test_model_readers(via, where, attr, value, expected):
    failing = isinstance(expected, tuple) and isinstance(expected[0], type) or \
        isinstance(expected, type)
    if via == "construct":
        bp, params = builders.blueprint(), builders.params()
        setattr(bp if where == "bp" else params, attr, value)
        if failing:
            _expect_failure(expected, lambda: eng.EngineSession(bp, params))
            return
        s = eng.EngineSession(bp, params)
    else:
        s = busy("age")
        before = observable(s)
        source = builders.params(**{attr: value})
        if failing:
            _expect_failure(expected, lambda: s.refresh_params([attr], source))
            assert observable(s) == before
            return
        s.refresh_params([attr], source)
    got = _read(s, attr)
    if isinstance(expected, np.ndarray):
        assert got.tobytes() == expected.astype(np.float64).tobytes()
    elif expected is not None:
        assert got == expected
