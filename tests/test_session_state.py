"""Single-population sessions: state install, snapshots and restore, totals
and observation."""
import struct

import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from conftest import check_message
from session_support import (KINDS, busy, freeze, install, make, observable, seed_words,
                             words_of)


def bits(x):
    return struct.pack("<d", x)


# ---- set_state and state_snapshot ------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("as_type", [list, tuple, np.array])
def test_set_state_installs_and_makes_ready(kind, as_type):
    s = busy(kind)
    assert s.execution_state() == ("Stopped", 0)
    n_ind = len(s.state_snapshot()[1])
    ind = [float(i) for i in range(n_ind)]
    ind[0] = -0.0
    ind[1] = 3  # ints convert
    sperm = [0.5] * (27 if kind == "age" else 0)
    assert install(s, as_type(ind), as_type(sperm), 0) is None
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 0
    snap = s.state_snapshot()
    assert snap[1].tobytes() == np.array(ind, dtype=np.float64).tobytes()
    if kind == "age":
        np.testing.assert_array_equal(snap[2], sperm)
    # The stream and the parameters are not part of the state.
    assert words_of(s) == seed_words(7)
    assert s.get_scalar("sex_ratio") == 0.4


@pytest.mark.parametrize("kind", KINDS)
def test_snapshots_are_detached_copies(kind):
    s = busy(kind)
    before = observable(s)
    for snap in (s.state_snapshot(), s.snapshot_state()):
        for item in snap:
            if isinstance(item, np.ndarray):
                assert item.flags.owndata and item.flags.writeable
                item[:] = 123.0
            elif isinstance(item, list):
                item[:] = [0, 0, 0, 0]
            elif isinstance(item, dict):
                item["sex_ratio"] = 1.0
                item["survival_rates"][:] = 5.0
                item["custom_slots"]["arr"][:] = -1.0
                item["custom_slots"].clear()
    assert observable(s) == before


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "kind, args, exc, message",
    [
        # n_ages 3, n_ztypes 2: 12 counts, 12 sperm values.
        ("age", ([1.0] * 11, [0.0] * 12, 0), ValueError, "ind_flat must contain 12 values, got 11"),
        ("age", ([1.0] * 12, [0.0] * 5, -1), ValueError, "sperm_flat must contain 12 values, got 5"),
        ("age", ([1.0] * 12, [0.0] * 12, -1), ValueError, "tick must be nonnegative"),
        ("age", ([1.0] * 11 + [NAN], [0.0] * 12, 0), ValueError,
         "state counts must be finite and nonnegative"),
        ("age", ([1.0] * 12, [0.0] * 11 + [INF], 0), ValueError,
         "state counts must be finite and nonnegative"),
        ("age", ([1.0] * 12, [0.0] * 11 + [-1e-300], 0), ValueError,
         "state counts must be finite and nonnegative"),
        ("age", ("abc", [0.0] * 12, 0), TypeError, "argument 'ind_flat': "),
        ("age", ([1.0] * 12, 5.0, 0), TypeError, "argument 'sperm_flat': "),
        ("age", ([1.0] * 12, [0.0] * 11 + ["x"], 0), TypeError, "argument 'sperm_flat': "),
        ("age", ([1.0] * 12, [0.0] * 12, 1.0), TypeError, "argument 'tick': "),
        ("age", ([1.0] * 12, [0.0] * 12, 2**63), OverflowError, None),
        ("age", ([1.0] * 12, [0.0] * 12), TypeError,
         "EngineSession.set_state() missing 1 required positional argument: 'tick'"),
        # Discrete: n_ages 2, n_ztypes 2: 8 counts.
        ("discrete", ([1.0] * 7, 0), ValueError, "ind_flat must contain 8 values, got 7"),
        ("discrete", ([1.0] * 8, -1), ValueError, "tick must be nonnegative"),
        ("discrete", ([-1.0] + [1.0] * 7, 0), ValueError, "state counts must be finite and nonnegative"),
        ("discrete", ([1.0] * 8, [0.0] * 8, 0), TypeError,
         "DiscreteEngineSession.set_state() takes 2 positional arguments but 3 were given"),
    ],
)
def test_set_state_errors_change_nothing(kind, args, exc, message):
    s = busy(kind, n_ztypes=2)
    before = observable(s)
    with pytest.raises(exc) as info:
        s.set_state(*args)
    check_message(info.value, message)
    assert observable(s) == before


# ---- snapshot_state and restore_state ----------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_snapshot_tuple_layout(kind):
    s = busy(kind)
    snap = s.snapshot_state()
    assert len(snap) == (5 if kind == "age" else 4)
    tick, ind, *rest = snap
    words, ecology = rest[-2], rest[-1]
    assert tick == 5 and isinstance(tick, int)
    assert ind.dtype == np.float64 and ind.ndim == 1
    assert words == seed_words(7) and all(type(w) is int for w in words)
    assert list(ecology) == [
        "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
        "low_density_growth_rate", "growth_mode", "external_expected_eggs", "survival_rates",
        "mating_rates", "reproduction_rates", "fertility", "competition_weights",
        "equilibrium_distribution", "migration_rate", "custom_slots"]
    assert all(type(ecology[k]) is float for k in list(ecology)[:7])
    assert ecology["growth_mode"] == 1.0 and ecology["sex_ratio"] == 0.4
    assert all(ecology[k].dtype == np.float64 and ecology[k].ndim == 1 for k in list(ecology)[7:14])
    assert ecology["equilibrium_distribution"].shape == (0,)
    assert set(ecology["custom_slots"]) == {"flag", "n", "x", "arr"}
    assert "offspring_tensor" not in ecology


def _scramble(s, kind):
    """Changes everything a restore rolls back, and one genetics tensor."""
    n_ind = len(s.state_snapshot()[1])
    install(s, np.full(n_ind, 2.0), np.full(27 if kind == "age" else 0, 3.0), 99)
    s.apply({"sex_ratio": 0.9, "growth_mode": 3, "external_expected_eggs": 4.0})
    s.tensor_write("fertility", [9.0, 9.0, 9.0] if kind == "age" else [9.0, 9.0])
    s.tensor_write("equilibrium_distribution", [1.0] * len(s.get_tensor("survival_rates")))
    s.tensor_write("migration_rate", [0.7] * len(s.get_tensor("survival_rates")))
    s.set_custom_slots({"other": 1})
    s.reseed(1234)
    s.tensor_write("fecundity_fitness", [0.5] * 6)
    s.stop()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("declared_at_snapshot", [True, False])
def test_restore_returns_to_the_snapshot_but_keeps_genetics(kind, declared_at_snapshot):
    if declared_at_snapshot:
        s = busy(kind)
    else:
        # Snapshot taken before migration_rate was declared, restored after it
        # was written: the column comes back empty.
        s = make(kind, seed=7)
        s.set_custom_slots({"a": np.zeros((0, 3))})
    s.set_state(*s.state_snapshot()[1:], s.current_tick())  # "Ready"
    snap = s.snapshot_state()
    expected = observable(s)
    for _ in range(2):  # the same tuple restores any number of times
        _scramble(s, kind)
        assert s.restore_state(*snap) == snap[0]
        # Genetics are never rolled back.
        np.testing.assert_array_equal(s.get_tensor("fecundity_fitness"), [0.5] * 6)
        s.tensor_write("fecundity_fitness", [1.0] * 6)
        assert observable(s) == expected


@pytest.mark.parametrize("kind", KINDS)
def test_restore_of_zero_words_installs_the_stream_of_seed_zero(kind):
    s = busy(kind)
    snap = list(s.snapshot_state())
    snap[-2] = [0, 0, 0, 0]
    s.restore_state(*snap)
    assert words_of(s) == seed_words(0) == words_of(make(kind, seed=0))
    snap[-2] = (0, 0, 0, 1)
    s.restore_state(*snap)
    assert words_of(s) == [0, 0, 0, 1]


class _MutatingWords(list):
    """Stream words whose iteration runs `action` first."""

    def __init__(self, words, action):
        super().__init__(words)
        self.action = action

    def __iter__(self):
        self.action()
        return super().__iter__()


class _MutatingEcology(dict):
    def __init__(self, ecology, action):
        super().__init__(ecology)
        self.action = action

    def __getitem__(self, key):
        if key == "custom_slots":
            self.action()
        return super().__getitem__(key)


@pytest.mark.parametrize("where", ["rng_words", "ecology"])
@pytest.mark.parametrize("action", ["overwrite", "free"])
def test_restore_copies_the_arrays_before_python_code_runs(where, action):
    s = busy("age")
    tick, ind, sperm, words, ecology = s.snapshot_state()
    expected_ind, expected_sperm = ind.copy(), sperm.copy()

    def change():
        if action == "overwrite":
            ind[:] = 1e300
            sperm[:] = np.nan
        else:  # give the buffers back to the allocator
            ind.resize(0, refcheck=False)
            sperm.resize(0, refcheck=False)

    _scramble(s, "age")
    if where == "rng_words":
        words = _MutatingWords(words, change)
    else:
        ecology = _MutatingEcology(ecology, change)
    s.restore_state(tick, ind, sperm, words, ecology)
    snap = s.state_snapshot()
    assert snap[1].tobytes() == expected_ind.tobytes()
    assert snap[2].tobytes() == expected_sperm.tobytes()


def _strided(n):
    return np.zeros(2 * n)[::2]


def _eco(**changes):
    def edit(ecology):
        out = dict(ecology)
        for k, v in changes.items():
            if v is _DROP:
                del out[k]
            else:
                out[k] = v
        return out
    return edit


_DROP = object()

# (changes to the age-structured snapshot tuple, exception, message). The
# session has n_ages 3, n_ztypes 3: 18 counts, 27 sperm values.
RESTORE_ERRORS = [
    (dict(words=[1, 2, 3], ind=np.zeros(5)), ValueError, "rng_words must contain 4 state words, got 3"),
    (dict(words=[1, 2, 3, 4, 5]), ValueError, "rng_words must contain 4 state words, got 5"),
    (dict(words="abcd"), TypeError, "argument 'rng_words': "),
    (dict(words=5), TypeError, "argument 'rng_words': "),
    (dict(words=[1, 2, 3, 4.0]), TypeError, "argument 'rng_words': "),
    (dict(words=[1, 2, 3, -1]), OverflowError, None),
    (dict(words=[1, 2, 3, 2**64]), OverflowError, None),
    (dict(ind=_strided(18), sperm=np.zeros(3)), ValueError, "The given array is not contiguous"),
    (dict(sperm=_strided(27)), ValueError, "The given array is not contiguous"),
    (dict(ind=[0.0] * 18), TypeError, "argument 'ind_flat': "),
    (dict(ind=np.zeros(18, np.int64)), TypeError, "argument 'ind_flat': "),
    (dict(sperm=np.zeros((3, 9))), TypeError, "argument 'sperm_flat': "),
    (dict(tick=1.0), TypeError, "argument 'tick': "),
    (dict(tick=2**63), OverflowError, None),
    (dict(ind=np.zeros(17), tick=-1), ValueError, "checkpoint arrays do not match the live state size"),
    (dict(sperm=np.zeros(28)), ValueError, "checkpoint arrays do not match the live state size"),
    (dict(tick=-1, ind=np.full(18, np.nan)), ValueError, "tick must be nonnegative"),
    (dict(ind=np.full(18, -1.0)), ValueError, "state counts must be finite and nonnegative"),
    (dict(sperm=np.full(27, np.inf)), ValueError, "state counts must be finite and nonnegative"),
    (dict(ecology=_eco(custom_slots=_DROP)), KeyError, "custom_slots"),
    (dict(ecology=_eco(sex_ratio=_DROP)), KeyError, "sex_ratio"),
    # What construction refuses (values it takes are restored: below).
    (dict(ecology=_eco(growth_mode=7.5)), ValueError, "Invalid value for growth_mode: 7.5"),
    (dict(ecology=_eco(growth_mode=np.nan)), ValueError, "Invalid value for growth_mode: NaN"),
    (dict(ecology=_eco(low_density_growth_rate=0.5)), ValueError,
     "low_density_growth_rate must be finite and at least 1.0"),
    (dict(ecology=_eco(sex_ratio="x")), TypeError, None),
    (dict(ecology=_eco(fertility=[1.0, 1.0, 1.0])), TypeError, None),
    (dict(ecology=_eco(fertility=_strided(3))), TypeError, "The given array is not contiguous"),
    (dict(ecology=_eco(fertility=np.ones(2))), ValueError, "Params.fertility: expected 3 elements, got 2"),
    (dict(ecology=_eco(custom_slots=[])), TypeError, None),
    (dict(ecology=lambda e: 5), TypeError, None),
]


@pytest.mark.parametrize("changes, exc, message", RESTORE_ERRORS)
def test_restore_errors_change_nothing(changes, exc, message):
    s = busy("age")
    tick, ind, sperm, words, ecology = s.snapshot_state()
    s.reseed(99)
    s.apply({"sex_ratio": 0.3})
    install(s, np.ones(18), np.ones(27), 2)
    s.stop()
    before = observable(s)
    args = dict(tick=tick, ind=ind, sperm=sperm, words=words, ecology=ecology)
    for k, v in changes.items():
        args[k] = v(ecology) if k == "ecology" else v
    with pytest.raises(exc) as info:
        s.restore_state(args["tick"], args["ind"], args["sperm"], args["words"], args["ecology"])
    check_message(info.value, message)
    assert observable(s) == before


@pytest.mark.parametrize("kind", ["age", "discrete"])
def test_a_restore_takes_the_values_construction_takes(kind):
    # Construction checks no value bounds, so a memory checkpoint of a session
    # built with such values holds them: a restore takes them back, refused
    # only where they are used (the next commit, a stage).
    s = busy(kind)
    ecology = dict(s.snapshot_state()[-1])
    taken = dict(sex_ratio=2.0, carrying_capacity=1e13, growth_mode=7.0, external_expected_eggs=-np.inf)
    ecology.update(taken)
    n = len(ecology["survival_rates"])
    ecology.update(survival_rates=np.full(n, -1.0), mating_rates=np.full(n, np.nan),
                   competition_weights=np.full(n // 2, np.inf))
    tick, ind, *rest = s.snapshot_state()
    assert s.restore_state(tick, ind, *rest[:-1], ecology) == tick
    assert s.execution_state() == ("Ready", 0)
    assert freeze(s.snapshot_state()[-1]) == freeze(ecology)
    assert all(s.get_scalar(name) == value for name, value in taken.items())


def test_discrete_restore_checks_only_the_counts():
    s = busy("discrete")
    tick, ind, words, ecology = s.snapshot_state()
    s.stop()
    before = observable(s)
    for bad, message in [(np.zeros(17), "checkpoint array does not match the live state size"),
                         (_strided(18), "The given array is not contiguous")]:
        with pytest.raises(ValueError) as info:
            s.restore_state(tick, bad, words, ecology)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^rng_words must contain 4 state words, got 2$"):
        s.restore_state(tick, np.zeros(1), words[:2], ecology)
    assert observable(s) == before
    assert s.restore_state(tick, ind, words, ecology) == tick


# ---- totals ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_ages, n_ztypes",
    [(3, 1), (3, 5), (4, 40), (129, 1), (1100, 8), (2731, 3)],  # planes 3 .. 8800
)
def test_totals_equal_numpy_sums_bit_for_bit(n_ages, n_ztypes):
    rng = np.random.default_rng(n_ages * 1000 + n_ztypes)
    s = make("age", n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=1, new_adult_age=1)
    a = rng.random((2, n_ages, n_ztypes)) * 10.0 ** rng.integers(-3, 12, (2, n_ages, n_ztypes))
    a.flat[:: max(1, a.size // 7)] = -0.0
    s.set_state(a.ravel(), np.zeros(n_ages * n_ztypes * n_ztypes), 0)
    total, female, male = s.counts()
    assert (bits(total), bits(female), bits(male)) == (bits(a.sum()), bits(a[0].sum()),
                                                       bits(a[1].sum()))
    for first_adult in sorted({0, 1, n_ages // 2, n_ages}):
        s2 = eng.EngineSession(
            builders.blueprint(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=1,
                               new_adult_age=first_adult,
                               initial_individual_count=a.ravel(),
                               initial_sperm_storage=np.zeros(0)),
            builders.params(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=1))
        f = a[0, first_adult:, :].sum()
        m = a[1, first_adult:, :].sum()
        assert tuple(map(bits, s2.adult_counts())) == (bits(f + m), bits(f), bits(m))


@pytest.mark.parametrize("kind", KINDS)
def test_totals_of_zero_state(kind):
    s = make(kind)
    install(s, np.full(len(s.state_snapshot()[1]), -0.0), np.zeros(27 if kind == "age" else 0), 0)
    assert tuple(map(bits, s.counts())) == (bits(0.0),) * 3
    if kind == "age":
        assert tuple(map(bits, s.adult_counts())) == (bits(0.0),) * 3


@pytest.mark.parametrize(
    "new_adult_age, adult_ages",
    [(3, []), (7, []), (-1, [-1, 0, 1, 2]), (2**62, [])],  # none adult: past the end, negative, overflowing
)
def test_adult_counts_without_adult_ages(new_adult_age, adult_ages):
    bp = builders.blueprint(n_ztypes=4, new_adult_age=new_adult_age,
                            adult_ages=np.array(adult_ages, np.int64))
    s = eng.EngineSession(bp, builders.params(n_ztypes=4))
    assert s.counts()[0] == 240.0
    assert s.adult_counts() == (0.0, 0.0, 0.0)


# ---- observe_current -------------------------------------------------------------------


def _reference(ind, mask, n_ages, n_ztypes, selected, collapse_age, aggregate):
    plane = mask.reshape(-1, 2, n_ages, n_ztypes)
    per = (plane * ind.reshape(2, n_ages, n_ztypes)).sum(axis=3)  # [group][sex][age]
    if collapse_age:
        per = per.sum(axis=2, keepdims=True)
    blocks = np.stack([per] * len(selected), axis=1)  # [group][deme][sex][age]
    if aggregate:
        blocks = blocks.sum(axis=1, keepdims=True)
    return blocks.ravel()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("groups", [0, 1, 3])
@pytest.mark.parametrize("selected", [[0], [0, 0], (0, 0, 0)])
@pytest.mark.parametrize("collapse_age", [False, True])
@pytest.mark.parametrize("aggregate", [False, np.True_])
def test_observe_current_projects_the_live_counts(kind, groups, selected, collapse_age, aggregate):
    s = busy(kind)
    n_ages = 3 if kind == "age" else 2
    ind = s.state_snapshot()[1]
    rng = np.random.default_rng(groups)
    mask = rng.integers(0, 2, groups * 2 * n_ages * 3).astype(np.float64)
    tick, obs = s.observe_current(mask, selected, collapse_age, aggregate)
    assert tick == 5
    want = _reference(ind, mask, n_ages, 3, selected, collapse_age, bool(aggregate))
    assert obs.shape == want.shape and obs.flags.owndata
    np.testing.assert_allclose(obs, want, rtol=1e-12)


def _unaligned(values):
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, dtype=np.float64, offset=1, count=values.size)
    out[...] = values
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("collapse_age, aggregate", [(False, False), (True, True)])
def test_observe_current_reads_an_unaligned_mask_like_an_aligned_one(kind, collapse_age, aggregate):
    s = busy(kind)
    n_ages = 3 if kind == "age" else 2
    mask = np.random.default_rng(11).random(2 * 2 * n_ages * 3)
    want = s.observe_current(mask, [0, 0], collapse_age, aggregate)
    got = s.observe_current(_unaligned(mask), [0, 0], collapse_age, aggregate)
    assert got[0] == want[0] and got[1].tobytes() == want[1].tobytes()


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((np.ones(18), [1], False, False), ValueError,
         "Observation dimensions or deme selection do not match the population layout"),
        ((np.ones(18), [], False, False), ValueError,
         "Observation dimensions or deme selection do not match the population layout"),
        ((np.ones(17), [0], False, False), ValueError,
         "Observation dimensions or deme selection do not match the population layout"),
        ((_strided(18), [0], False, False), TypeError, "The given array is not contiguous"),
        ((list(np.ones(18)), [0], False, False), TypeError, "argument 'mask': "),
        ((np.ones(18, np.int64), [0], False, False), TypeError, "argument 'mask': "),
        ((np.ones(18), "0", False, False), TypeError, "argument 'selected': "),
        ((np.ones(18), [-1], False, False), OverflowError, None),
        ((np.ones(18), [0], 1, False), TypeError, "argument 'collapse_age': "),
        ((np.ones(18), [0], False, None), TypeError, "argument 'aggregate': "),
    ],
)
def test_observe_current_errors(args, exc, message):
    s = busy("age")
    before = observable(s)
    with pytest.raises(exc) as info:
        s.observe_current(*args)
    check_message(info.value, message)
    assert observable(s) == before


def test_observe_current_refuses_a_blueprint_with_other_than_two_sexes():
    s = eng.EngineSession(builders.blueprint(n_sexes=1), builders.params())
    with pytest.raises(ValueError, match="^Observation dimensions"):
        s.observe_current(np.ones(9), [0], False, False)
