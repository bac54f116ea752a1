"""Spatial session: construction, stacked state, snapshots, totals,
checkpoints and history."""
import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from conftest import check_message
from spatial_support import Session, arguments, make, state

U64 = 2**64 - 1


# ---- construction ------------------------------------------------------------------------


def cols(**over):
    c = builders.ecology_columns(3)
    for k, v in over.items():
        if v is None:
            c.pop(k)
        else:
            c[k] = v
    return c


def no_viability():
    g = builders.genetics()
    del g["viability_fitness"]
    return [g]


CONSTRUCTION_ERRORS = [
    # The tick is checked before the blueprint is read.
    (dict(tick=-1, blueprint=object()), ValueError, "state tick must be nonnegative"),
    (dict(ecology_columns={}), ValueError, "low_density_growth_rate must be finite and at least 1.0"),
    (dict(ecology_columns={"low_density_growth_rate": np.full(3, 2.0)}), ValueError,
     "Params.survival_rates: expected 18 elements, got 0"),
    (dict(ecology_columns=cols(low_density_growth_rate=np.array([1.0, 0.999, 2.0]))), ValueError,
     "low_density_growth_rate must be finite and at least 1.0"),
    (dict(ecology_columns=cols(low_density_growth_rate=np.array([1.0, np.nan, 2.0]))), ValueError,
     "low_density_growth_rate must be finite and at least 1.0"),
    (dict(ecology_columns=cols(equilibrium_declared=np.array([0, 1, 0]))), ValueError,
     "equilibrium declaration presence does not match its columns"),
    (dict(ecology_columns=cols(equilibrium_declared=np.array([0, 2, 0]))), ValueError,
     "equilibrium_declared must contain 0 or 1"),
    (dict(ecology_columns=cols(equilibrium_declared=np.array([0, -1, 0]))), ValueError,
     "equilibrium_declared must contain 0 or 1"),
    (dict(ecology_columns=cols(growth_mode=np.zeros(3))), TypeError, None),
    (dict(ecology_columns=cols(sex_ratio=np.zeros(3, np.int64))), TypeError, None),
    (dict(ecology_columns=cols(sex_ratio=np.full(6, 0.5)[::2])), TypeError,
     "The given array is not contiguous"),
    (dict(ecology_columns=cols(carrying_capacity=np.ones(4))), ValueError,
     "ecology column carrying_capacity: expected 3 entries, got 4"),
    (dict(ecology_columns=cols(survival_rates=np.ones(19))), ValueError,
     "ecology column survival_rates: length 19 is not a multiple of 3 demes"),
    (dict(ecology_columns=cols(survival_rates=np.ones(27))), ValueError,
     "Params.survival_rates: expected 18 elements, got 27"),
    (dict(ecology_columns=cols(custom_slots=np.ones(3))), KeyError,
     'unknown ecology column "custom_slots"'),
    # The value is converted before the name is looked at.
    (dict(ecology_columns=cols(bogus=[1.0])), TypeError, None),
    (dict(ecology_columns=[("sex_ratio", np.ones(3))]), TypeError, None),
    (dict(ecology_columns={1: np.ones(3)}), TypeError, None),
    (dict(tensor_bank=no_viability()), ValueError, "genetics viability_fitness: expected 18 elements, got 0"),
    (dict(tensor_bank=[]), ValueError, "tensor_bank must contain at least one genetics variant"),
    (dict(tensor_bank=[dict(builders.genetics(), extra=np.ones(1))]), KeyError,
     'unknown genetics tensor "extra"'),
    (dict(tensor_bank=5), TypeError, None),
    (dict(tensor_bank=[[1.0]]), TypeError, None),
    (dict(deme_variant_ids=np.array([0, 1, 0])), ValueError,
     "deme 1 variant id 1 out of range for a bank of 1 entries"),
    (dict(deme_variant_ids=np.array([0, 0, -1])), ValueError,
     f"deme 2 variant id {U64} out of range for a bank of 1 entries"),
    (dict(deme_variant_ids=np.zeros(6, np.int64)[::2]), ValueError, "The given array is not contiguous"),
    (dict(deme_variant_ids=np.zeros(3)), TypeError, "argument 'deme_variant_ids': "),
    (dict(model="discrete"), ValueError,
     'unknown spatial model "discrete" (expected "age_structured" or "discrete_generation")'),
    (dict(model=None), TypeError, "argument 'model': "),
    (dict(stay_after_send=1), TypeError, "argument 'stay_after_send': "),
    (dict(seed=-1), OverflowError, None),
    (dict(individual_count_all=np.zeros((3, 2, 3))), TypeError, "argument 'individual_count_all': "),
    (dict(individual_count_all=np.zeros((3, 2, 3, 4))), ValueError,
     "individual_count_all must have shape (3, 2, 3, 3), got [3, 2, 3, 4]"),
    (dict(sperm_storage_all=np.zeros((3, 3, 3, 4))), ValueError,
     "sperm_storage_all must have shape [3, 3, 3, 3], got [3, 3, 3, 4]"),
    (dict(individual_count_all=np.zeros((3, 2, 3, 6))[..., ::2]), ValueError,
     "The given array is not contiguous"),
    (dict(individual_count_all=np.full((3, 2, 3, 3), -1e-300)), ValueError,
     "individual_count_all must contain finite nonnegative values"),
    (dict(sperm_storage_all=np.full((3, 3, 3, 3), np.inf)), ValueError,
     "sperm_storage_all must contain finite nonnegative values"),
]


@pytest.mark.parametrize("over,exc,message", CONSTRUCTION_ERRORS)
def test_construction_errors(over, exc, message):
    with pytest.raises(exc) as info:
        Session(**arguments(**over))
    if message is not None or exc is not TypeError:
        check_message(info.value, message)


def test_model_shape_errors():
    # The stacked arrays are checked against the blueprint's A before the
    # discrete model's own shape rule.
    with pytest.raises(ValueError, match=r"^discrete blueprint must have n_ages == 2, got 3$"):
        Session(**arguments(n_ages=3) | {"model": "discrete_generation"})
    bp = builders.blueprint(n_demes=3, new_adult_age=0)
    with pytest.raises(ValueError, match=r"^new_adult_age must be in \[1, 3\], got 0$"):
        make(blueprint=bp)
    make(blueprint=builders.blueprint(n_demes=3, new_adult_age=3))


def test_construction_accepts_and_copies():
    ind = np.asfortranarray(np.arange(3 * 2 * 3 * 3, dtype=float).reshape(3, 2, 3, 3))
    sperm = np.zeros((3, 3, 3, 3))
    sperm[0, 0, 0, 0] = -0.0
    columns = cols(sex_ratio=np.array([1.5, 0.5, 0.5]),
                   carrying_capacity=np.array([np.nan, 1.0, 1.0]),
                   survival_rates=np.full((3, 6), 0.8),  # 2-D, taken flat
                   equilibrium_distribution=np.zeros(0))
    bank = (builders.genetics() for _ in range(2))  # any iterable
    s = Session(**arguments(individual_count_all=ind, sperm_storage_all=sperm, ecology_columns=columns,
                            tensor_bank=bank, deme_variant_ids=np.array([1, 0, 1]), seed=U64,
                            stay_after_send=np.bool_(True), tick=4))
    # A Fortran-ordered array is copied in its logical (row-major) order.
    tick, flat, sp = s.state_snapshot()
    assert tick == 4
    assert flat.tobytes() == np.ascontiguousarray(ind).ravel().tobytes()
    # The arguments were copied: changing them later changes nothing.
    ind[:] = 7.0
    assert s.state_snapshot()[1].tobytes() == flat.tobytes()
    assert s.execution_state() == ("Ready", 0)


def test_variant_ids_may_differ_from_blueprint_demes():
    bp = builders.blueprint(n_demes=3)
    ind, sperm = builders.spatial_state(bp, n_demes=2)
    s = make(blueprint=bp, deme_variant_ids=np.zeros(2, np.int64), individual_count_all=ind,
             sperm_storage_all=sperm)
    assert len(s.state_snapshot()[1]) == 2 * 18


# ---- stacked state, snapshots and totals ---------------------------------------------------


def test_set_state_checks_in_order_and_installs():
    s = make()
    good_ind, good_sperm = np.ones((3, 2, 3, 3)), np.zeros((3, 3, 3, 3))
    bad_ind, bad_sperm = np.ones((2, 2, 3, 3)), np.ones((3, 3, 3, 2))
    before = state(s)
    for args, message in [
        ((bad_ind, bad_sperm, -1), "state tick must be nonnegative"),
        ((bad_ind, bad_sperm, 0), "individual_count_all must have shape (3, 2, 3, 3), got [2, 2, 3, 3]"),
        ((good_ind, bad_sperm, 0), "sperm_storage_all must have shape [3, 3, 3, 3], got [3, 3, 3, 2]"),
        ((good_ind * np.nan, good_sperm, 0), "individual_count_all must contain finite nonnegative values"),
        ((good_ind, good_sperm[..., ::-1], 0), "The given array is not contiguous"),
    ]:
        with pytest.raises(ValueError) as info:
            s.set_state(*args)
        assert str(info.value) == message
        assert state(s) == before
    with pytest.raises(TypeError, match="^argument 'sperm_storage_all': "):
        s.set_state(good_ind, good_sperm.ravel(), 0)

    s.stop()
    rng = np.random.default_rng(3)
    ind, sperm = rng.random((3, 2, 3, 3)), rng.random((3, 3, 3, 3))
    assert s.set_state(ind, np.asfortranarray(sperm), 9) is None
    assert s.execution_state() == ("Ready", 0)
    tick, flat_ind, flat_sperm = s.state_snapshot()
    assert (tick, flat_ind.tobytes(), flat_sperm.tobytes()) == (9, ind.tobytes(), sperm.tobytes())
    assert s.current_tick() == 9
    for d in range(3):
        t, i, sp = s.state_snapshot_deme(d)
        assert (t, i.tobytes(), sp.tobytes()) == (9, ind[d].tobytes(), sperm[d].tobytes())
    # Snapshots are detached.
    i[:] = -1.0
    assert s.state_snapshot_deme(2)[1].tobytes() == ind[2].tobytes()


@pytest.mark.parametrize("method", ["counts", "state_snapshot_deme"])
def test_deme_readers_check_the_deme(method):
    s = make()
    with pytest.raises(ValueError, match=r"^deme 3 out of range for 3 demes$"):
        getattr(s, method)(3)
    with pytest.raises(OverflowError):
        getattr(s, method)(-1)
    getattr(s, method)(2)


# Deme planes of 6 to 9000 values (8800 and 9000 past two 4096 halves): below, at and past NumPy's pairwise blocks.
@pytest.mark.parametrize("n_ages,n_ztypes", [(3, 1), (4, 16), (3, 22), (400, 11), (300, 15)])
def test_counts_equal_numpy_sums_bitwise(n_ages, n_ztypes):
    s = make(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=1)
    rng = np.random.default_rng(n_ztypes)
    shape = (3, 2, n_ages, n_ztypes)
    ind = rng.random(shape) * 10.0 ** rng.integers(-3, 8, shape)
    s.set_state(ind, np.zeros((3, n_ages, n_ztypes, n_ztypes)), 0)
    for d in range(3):
        plane = ind[d].ravel()
        half = len(plane) // 2
        want = (float(plane.sum()), float(plane[:half].sum()), float(plane[half:].sum()))
        assert s.counts(d) == want


def test_observe_current():
    s = make()
    ind = np.random.default_rng(0).random((3, 2, 3, 3))
    s.set_state(ind, np.zeros((3, 3, 3, 3)), 6)
    mask = np.random.default_rng(1).random(2 * 2 * 3 * 3)
    for selected, collapse, aggregate in [([2, 0], False, False), ([1], True, False), ([0, 1, 2], True, True)]:
        tick, obs = s.observe_current(mask, selected, collapse, aggregate)
        want = eng.project_observation(ind.ravel(), mask, [3, 2, 3, 3], selected, collapse, aggregate)
        assert tick == 6 and obs.tobytes() == np.asarray(want).tobytes()
    assert s.observe_current(np.zeros(0), [0], False, False)[1].shape == (0,)
    layout = "Observation dimensions or deme selection do not match the population layout"
    for args in [(mask, [], False, False), (mask, [3], False, False), (mask[:5], [0], False, False)]:
        with pytest.raises(ValueError, match=f"^{layout}$"):
            s.observe_current(*args)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        s.observe_current(mask[::2], [0], False, False)
    s.observe_current(np.ascontiguousarray(mask[::2]), [0], False, False)


# ---- checkpoints and history ------------------------------------------------------------


def at(s, tick, value):
    """Install a recognisable state at `tick`."""
    s.set_state(np.full((3, 2, 3, 3), float(value)), np.full((3, 3, 3, 3), float(value)), tick)


def test_restore_keeps_earlier_checkpoints_and_drops_later_ones():
    s = make()
    captured = {}
    for tick in (5, 10, 15, 20):
        at(s, tick, tick)
        if tick == 10:
            s.stop()  # a capture keeps the state and phase of its moment
        assert s.capture_checkpoint() == tick
        captured[tick] = state(s)
    s.reseed(99)
    at(s, 30, 1)
    assert s.restore_from_checkpoint(10) == 10
    assert state(s) == captured[10]
    assert s.execution_state() == ("Stopped", 0)
    assert s.restore_from_checkpoint(15) is None
    assert s.restore_from_checkpoint(20) is None
    assert state(s) == captured[10]
    assert s.restore_from_checkpoint(5) == 5
    assert state(s) == captured[5]
    assert s.restore_from_checkpoint(7) is None


def test_same_tick_checkpoints_restore_the_later_one():
    s = make()
    at(s, 4, 1)
    s.capture_checkpoint()
    at(s, 4, 2)
    s.capture_checkpoint()
    at(s, 8, 3)
    assert s.restore_from_checkpoint(4) == 4
    assert state(s)[1] == np.full(54, 2.0).tobytes()


@pytest.mark.parametrize("method,arg,kept", [
    ("retain_checkpoints_from", 10, [10, 15]),
    ("truncate_checkpoints", 10, [5, 10]),
    ("clear_checkpoints", None, []),
])
def test_checkpoint_pruning(method, arg, kept):
    s = make()
    for tick in (5, 10, 15):
        at(s, tick, tick)
        s.capture_checkpoint()
    getattr(s, method)(*([] if arg is None else [arg]))
    for tick in (15, 10, 5):
        assert (s.restore_from_checkpoint(tick) == tick) == (tick in kept)


def raw_store(s, max_rows=None, n_demes=3):
    width = 1 + len(s.state_snapshot()[1]) + len(s.state_snapshot()[2])
    h = eng.HistoryStore(width, [n_demes, 2, 3, 3], True, max_rows)
    s.bind_history(h)
    return h


def test_record_history_rows_boundaries_and_checkpoints():
    s = make()
    with pytest.raises(ValueError, match="^History is not initialized$"):
        s.record_history(True)
    with pytest.raises(TypeError, match="^argument 'history': "):
        s.bind_history(object())
    h = raw_store(s)
    at(s, 0, 1)
    s.record_history(True)
    tick, ind, sperm = s.state_snapshot()
    row = h.row(0)
    assert np.asarray(row).tobytes() == np.concatenate([[0.0], ind, sperm]).tobytes()
    # An unchanged continuation stores nothing; a fresh record of a held tick fails.
    s.record_history(True)
    assert list(h.ticks()) == [0]
    with pytest.raises(ValueError, match=r"^History already contains tick 0\.$"):
        s.record_history(False)
    # The newest boundary carries the session's state and phase cursor.
    at(s, 1, 2)
    s.stop()
    s.record_history(True)
    assert tuple(h.boundaries()[-1]) == (1, 0, "Stopped")
    # Each stored raw row captured a checkpoint.
    at(s, 9, 9)
    assert s.restore_from_checkpoint(0) == 0
    assert state(s)[1] == np.full(54, 1.0).tobytes()
    assert list(h.ticks()) == [0]


def test_eviction_drops_the_checkpoints_of_evicted_rows():
    s = make()
    raw_store(s, max_rows=2)
    for tick in range(3):
        at(s, tick, tick + 1)
        s.record_history(True)
    assert s.restore_from_checkpoint(0) is None
    assert s.restore_from_checkpoint(1) == 1


def test_restore_with_history_missing_the_tick_changes_nothing():
    s = make()
    h = raw_store(s)
    at(s, 4, 4)
    s.record_history(True)
    at(s, 3, 3)
    s.capture_checkpoint()
    before = state(s)
    with pytest.raises(ValueError, match=r"^Tick 3 not found in history\.$"):
        s.restore_from_checkpoint(3)
    assert state(s) == before and list(h.ticks()) == [4]


def test_discrete_raw_rows_hold_counts_only():
    s = make(model="discrete_generation")
    n_ind = len(s.state_snapshot()[1])
    h = eng.HistoryStore(1 + n_ind, [3, 2, 2, 3], True)
    s.bind_history(h)
    s.record_history(True)
    assert len(h.row(0)) == 1 + n_ind
    start = s.state_snapshot()
    s.set_state(np.ones((3, 2, 2, 3)), np.zeros((3, 2, 3, 3)), 2)
    assert s.restore_from_checkpoint(0) == 0
    assert s.state_snapshot()[1].tobytes() == start[1].tobytes()
    assert s.state_snapshot()[2].tobytes() == np.zeros(54).tobytes()


STORES_NO_SPERM = "a discrete-generation landscape stores no sperm: sperm_storage_all must be all zero"


def discrete_pair():
    """Two discrete demes of one genotype, ten per cell, integer draws; only
    deme 1's individuals migrate, and deme 1 makes no offspring (set after
    construction)."""
    return arguments(
        n_demes=2, n_ztypes=1, n_gtypes=1, model="discrete_generation",
        blueprint=builders.discrete_blueprint(n_ztypes=1, n_gtypes=1, n_demes=2, stochastic=True),
        tensor_bank=[builders.genetics(2, 1, 1)],
        ecology_columns=builders.ecology_columns(2, 2, migration_rate=np.r_[np.zeros(4), np.full(4, 0.2)]),
        individual_count_all=np.full((2, 2, 2, 1), 10.0), seed=0)


def test_a_discrete_landscape_stores_no_sperm():
    # Six stored-sperm females in deme 1's adult class. Its lifecycle never
    # updates them: once deme 1 has no females left, migration moved the six
    # as mated females and left its female count at -2.
    stale = np.zeros((2, 2, 1, 1))
    stale[1, 1] = 6.0
    with pytest.raises(ValueError) as info:
        Session(**discrete_pair() | {"sperm_storage_all": stale})
    check_message(info.value, STORES_NO_SPERM)

    # An all-zero block (negative zeros are zero): every female moves as a virgin.
    zero = np.zeros((2, 2, 1, 1))
    zero[1, 1] = -0.0
    s = Session(**discrete_pair() | {"sperm_storage_all": zero})
    s.tensor_write_deme(1, "offspring_tensor", [0.0])
    assert s.run_tick() == 1
    assert s.state_snapshot()[1].min() >= 0.0 and s.state_snapshot()[2].max() == 0.0

    s.stop()
    before = state(s)
    with pytest.raises(ValueError) as info:
        s.set_state(np.full((2, 2, 2, 1), 10.0), stale, 0)
    check_message(info.value, STORES_NO_SPERM)
    assert state(s) == before

    # An age-structured landscape keeps its stored sperm.
    args = arguments()
    args["sperm_storage_all"][1, 1, 0, 0] = 4.0
    assert Session(**args).state_snapshot()[2].max() == 4.0


def test_a_discrete_event_cannot_store_sperm():
    """A triggered event hands its hooks the deme's sperm block: a callback
    that writes into it fails the event, and the block stays zero."""
    s = make(model="discrete_generation")
    s.set_hook_program(builders.hook_program([builders.hook(0, selector=(1, (1,)), slot=0)]))

    def mate(ind, sperm, tick, deme):
        sperm[0] = 1.0
        return 0
    s.set_python_callbacks([mate], [], [])
    with pytest.raises(RuntimeError) as info:
        s.trigger_deme_event(1, 0)
    check_message(info.value, "a discrete-generation landscape stores no sperm: the event wrote into deme 1's "
                              "sperm block")
    assert s.execution_state()[0] == "Failed"
    assert s.state_snapshot()[2].max() == 0.0
