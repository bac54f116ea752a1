"""Single-population sessions: runs, single ticks, stages, checkpoints and the
history binding."""
import math

import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from session_support import assert_refused, busy, freeze, install, make, observable, words_of

NOT_READY = "Session is not Ready; restore a checkpoint or reset before run"
A, Z = 3, 3
RAW_WIDTH = 1 + 2 * A * Z + A * Z * Z


def raw_store(max_rows=None, width=RAW_WIDTH):
    return eng.HistoryStore(width, [1, 2, A, Z], True, max_rows)


def stochastic(seed, continuous=False, fixed_eggs=False):
    s = make("age", seed=seed)
    s.set_execution_flags(True, continuous, fixed_eggs, 0)
    return s


def checkpoint_ticks(s, ticks):
    """Ticks that have a checkpoint, probed newest first (a restore keeps
    every record, and with a bound store keeps the rows up to it)."""
    return sorted(t for t in sorted(ticks, reverse=True) if s.restore_from_checkpoint(t) is not None)


def run_state(s):
    return freeze((s.current_tick(), s.execution_state(), s.state_snapshot(), words_of(s)))


# ---- the run loop ------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, n_ticks, interval, ticks",
    [
        (0, 0, 1, [0]),
        (0, -4, 1, [0]),
        (0, 3, 1, [0, 1, 2, 3]),
        # The last pass records too.
        (1, 5, 2, [2, 4, 6]),
        (1, 5, 0, []),
        (1, 5, -2, []),
        (4, 2, 7, []),
    ],
)
def test_run_records_every_multiple_of_the_interval(start, n_ticks, interval, ticks):
    s = make("age")
    install(s, *s.state_snapshot()[1:], start)
    final, rows, stopped = s.run(n_ticks, interval)
    assert (final, stopped) == (start + max(n_ticks, 0), False)
    assert s.current_tick() == final and s.execution_state() == ("Ready", 0)
    assert rows.dtype == np.float64 and rows.flags.c_contiguous and rows.flags.owndata
    if not ticks:
        assert rows.shape == (0, 0)
        return
    assert rows.shape == (len(ticks), RAW_WIDTH)
    assert rows[:, 0].tolist() == ticks
    # The newest row is the state the run ended with (the last pass records).
    if ticks[-1] == final:
        _, ind, sperm = s.state_snapshot()
        assert rows[-1, 1:].tobytes() == np.concatenate([ind, sperm]).tobytes()


def test_each_run_returns_only_its_own_rows_and_rows_match_single_ticks():
    a, b = make("age"), make("age")
    rows = a.run(4, 1)[1]
    assert a.run(1, 1)[1][:, 0].tolist() == [4, 5]
    for t in range(4):
        _, ind, sperm = b.state_snapshot()
        assert rows[t].tobytes() == np.concatenate([[float(t)], ind, sperm]).tobytes()
        assert b.tick(0) == 0
    assert b.current_tick() == 4 and b.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("continuous, fixed_eggs", [(False, False), (True, False), (False, True)])
def test_runs_are_bitwise_reproducible_from_the_seed(continuous, fixed_eggs):
    def outcome(seed):
        s = stochastic(seed, continuous, fixed_eggs)
        rows = s.run(6, 1)[1]
        return rows.tobytes(), run_state(s)

    first = outcome(11)
    assert outcome(11) == first
    assert outcome(12) != first
    # The draws really are integers in the discrete form.
    rows = np.frombuffer(first[0]).reshape(-1, RAW_WIDTH)
    assert (np.round(rows[1:]) == rows[1:]).all() != continuous


def test_a_deterministic_run_is_bitwise_reproducible_and_draws_nothing():
    a, b = make("age", seed=3), make("age", seed=3)
    assert a.run(5, 1)[1].tobytes() == b.run(5, 1)[1].tobytes()
    assert run_state(a) == run_state(b)
    assert words_of(a) == words_of(make("age", seed=3))


def test_observation_mask_rows_are_projections_of_the_state():
    s = make("age")
    rng = np.random.default_rng(4)
    mask = rng.random((2, 2, A, Z))
    project = lambda: s.observe_current(mask.ravel(), [0], False, False)[1]
    first = project()
    rows = s.run(3, 1, mask)[1]
    assert rows.shape == (4, 1 + 2 * 2 * A)
    assert rows[0, 1:].tobytes() == first.tobytes()
    assert rows[-1, 1:].tobytes() == project().tobytes()
    # A Fortran-ordered mask is read in its logical [group][sex][age][genotype] order.
    s2 = make("age")
    assert s2.run(3, 1, observation_mask=np.asfortranarray(mask))[1].tobytes() == rows.tobytes()


def test_unbound_checkpoint_cadence_and_one_record_per_tick():
    s = make("age")
    s.run(5, 1, None, 2)
    assert checkpoint_ticks(s, range(7)) == [0, 2, 4]
    # Restoring tick 2 and running again captures no second record of 2 or 4.
    s.restore_from_checkpoint(2)
    s.run(4, 1, None, 1)
    assert checkpoint_ticks(s, range(8)) == [0, 2, 3, 4, 5, 6]
    # Without recording there are no captures, whatever the cadence.
    t = make("age")
    t.run(4, 0, None, 1)
    t.run(4, -1, None, 1)
    assert checkpoint_ticks(t, range(9)) == []


def test_a_bound_raw_store_gets_rows_and_a_checkpoint_at_every_stored_row():
    s, store = make("age"), raw_store()
    s.bind_history(store)
    final, rows, stopped = s.run(3, 1, None, 0)
    assert (final, rows.shape, stopped) == (3, (0, 0), False)
    assert store.ticks() == [0, 1, 2, 3]
    assert store.boundaries() == [(t, 0, "Ready") for t in range(4)]
    # The mask is ignored when a store is bound; its first row continues the store.
    s.run(2, 1, np.ones((1, 2, A, Z)))
    assert store.ticks() == list(range(6))
    assert checkpoint_ticks(s, range(7)) == list(range(6))


def test_an_observation_store_gets_projected_rows_and_no_checkpoints():
    s = make("age")
    mask = np.ones(2 * A * Z)
    store = eng.HistoryStore(1 + 2 * A, [1, 2, A, Z], False)
    store.configure_observation(mask, [0], False, False)
    s.bind_history(store)
    s.run(2, 1, None, 1)
    assert store.ticks() == [0, 1, 2]
    assert store.query()[-1, 1:].tobytes() == s.observe_current(mask, [0], False, False)[1].tobytes()
    assert checkpoint_ticks(s, range(3)) == []


def test_eviction_by_a_bounded_store_drops_older_checkpoints_in_the_same_pass():
    s, store = make("age"), raw_store(max_rows=3)
    s.bind_history(store)
    s.run(6, 1)
    assert store.ticks() == [4, 5, 6]
    assert checkpoint_ticks(s, range(8)) == [4, 5, 6]


@pytest.mark.parametrize("bound", [False, True])
def test_a_run_resumed_from_a_checkpoint_repeats_the_uninterrupted_run(bound):
    def session():
        s = stochastic(21)
        store = raw_store() if bound else None
        if bound:
            s.bind_history(store)
        return s, store

    whole, whole_store = session()
    whole_rows = whole.run(8, 1, None, 1)[1]

    part, part_store = session()
    part.run(5, 1, None, 1)
    tick, ecology = part.restore_from_checkpoint(2)
    assert tick == 2 and ecology["sex_ratio"] == 0.5
    assert part.current_tick() == 2 and part.execution_state() == ("Ready", 0)
    part.truncate_checkpoints(2)
    rows = part.run(6, 1, None, 1)[1]

    assert run_state(part) == run_state(whole)
    if bound:
        assert part_store.query().tobytes() == whole_store.query().tobytes()
        assert part_store.boundaries() == whole_store.boundaries()
    else:
        assert rows.tobytes() == whole_rows[2:].tobytes()


# ---- refusals and failures -------------------------------------------------------------


@pytest.mark.parametrize("setup", ["stop", "fail"])
@pytest.mark.parametrize("call", [
    lambda s: s.run(3, 1), lambda s: s.run(0, 0), lambda s: s.tick(0)])
def test_run_and_tick_need_ready(setup, call):
    s = busy("age")  # "Stopped"
    if setup == "fail":
        install(s, *s.state_snapshot()[1:], 5)
        with pytest.raises(ValueError):
            s.run(1, 1, np.zeros((1, 2, A, Z))[:, :, :, ::2])
        assert s.execution_state() == ("Failed", 0)
    before = observable(s)
    with pytest.raises(RuntimeError) as info:
        call(s)
    assert info.value.args[0] == NOT_READY
    assert observable(s) == before


def _noncontiguous_mask():
    return np.ones((1, 2, A, 2 * Z))[:, :, :, ::2]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.run("3", 1), TypeError, "argument 'n_ticks': "),
        (lambda s: s.run(3, None), TypeError, "argument 'record_interval': "),
        (lambda s: s.run(3, 1, np.ones(2 * A * Z)), TypeError, "argument 'observation_mask': "),
        (lambda s: s.run(3, 1, np.ones((1, 2, A, Z), np.float32)), TypeError,
         "argument 'observation_mask': "),
        (lambda s: s.run(3, 1, None, 1.5), TypeError, "argument 'checkpoint_every': "),
        (lambda s: s.run(2**63, 1), OverflowError, None),
        (lambda s: s.run(3), TypeError,
         "EngineSession.run() missing 1 required positional argument: 'record_interval'"),
        (lambda s: s.tick(), TypeError,
         "EngineSession.tick() missing 1 required positional argument: 'deme_id'"),
        (lambda s: s.tick(0.0), TypeError, "argument 'deme_id': "),
        (lambda s: s.reproduction(1), TypeError,
         "EngineSession.reproduction() takes 0 positional arguments but 1 was given"),
        (lambda s: s.bind_history(object()), TypeError, "argument 'history': "),
        (lambda s: s.bind_history(eng.ParameterLog()), TypeError, "argument 'history': "),
        (lambda s: s.record_history(1), TypeError, "argument 'continuation': "),
        (lambda s: s.record_history(True), ValueError, "History is not initialized"),
        (lambda s: s.restore_from_checkpoint("0"), TypeError, "argument 'tick': "),
        (lambda s: s.restore_from_checkpoint(2**63), OverflowError, None),
        (lambda s: s.retain_checkpoints_from(None), TypeError, "argument 'from_tick': "),
        (lambda s: s.truncate_checkpoints(1.0), TypeError, "argument 'retain_until_tick': "),
        # A tick without a checkpoint restores nothing.
        (lambda s: s.restore_from_checkpoint(4), None, None),
    ],
)
def test_refused_calls_change_nothing(call, exc, message):
    s = make("age")
    s.run(3, 1, None, 1)
    install(s, *s.state_snapshot()[1:], 5)
    if exc is None:
        before = observable(s)
        assert call(s) is None
        assert observable(s) == before
    else:
        assert_refused(s, call, exc, message)
    assert checkpoint_ticks(s, range(5)) == [0, 1, 2, 3]


def _store_ahead():
    store = raw_store()
    store.append(np.concatenate([[9.0], np.zeros(RAW_WIDTH - 1)])[None, :])
    return store


def _store_differs():
    store = raw_store()
    store.append(np.concatenate([[0.0], np.zeros(RAW_WIDTH - 1)])[None, :])
    return store


@pytest.mark.parametrize(
    "store, mask, exc, message",
    [
        (None, _noncontiguous_mask(), ValueError, "The given array is not contiguous"),
        (raw_store, _noncontiguous_mask(), ValueError, "The given array is not contiguous"),
        (None, np.ones((1, 2, A, Z + 1)), ValueError,
         "Observation dimensions or deme selection do not match the population layout"),
        (lambda: raw_store(width=5), None, ValueError, "History row has an invalid width or tick"),
        (_store_ahead, None, ValueError, "Kernel History starts before the latest recorded tick"),
        (_store_differs, None, ValueError,
         "Kernel History boundary payload does not match the latest recorded state"),
    ],
)
def test_run_failures_leave_the_session_failed(store, mask, exc, message):
    s = make("age")
    h = store() if store else None
    if h is not None:
        s.bind_history(h)
        rows_before = h.query().tobytes()
    snap = s.state_snapshot()
    with pytest.raises(exc) as info:
        s.run(3, 1, mask)
    assert info.value.args[0] == message
    assert s.execution_state() == ("Failed", 0)
    assert freeze(s.state_snapshot()) == freeze(snap)
    if h is not None:
        assert h.query().tobytes() == rows_before


def test_a_recording_failure_mid_run_keeps_the_ticks_already_run():
    s, store = make("age"), raw_store(max_rows=None)
    s.bind_history(store)
    s.run(2, 1)
    # Python appends a row ahead of the session.
    store.append(np.concatenate([[4.0], np.zeros(RAW_WIDTH - 1)])[None, :])
    with pytest.raises(ValueError) as info:
        s.run(3, 1)
    assert info.value.args[0] == "Kernel History starts before the latest recorded tick"
    # The first pass refused tick 2: no tick ran.
    assert s.current_tick() == 2 and s.execution_state() == ("Failed", 0)


@pytest.mark.parametrize(
    "kind, call",
    [
        ("age", lambda s: s.run(1, 1)),
        ("discrete", lambda s: s.run(1, 1, False)),
        ("discrete", lambda s: s.run(1, 1, True)),
        ("age", lambda s: s.tick(0)),
        ("discrete", lambda s: s.tick(False)),
    ],
)
def test_a_tick_past_the_largest_tick_fails_instead_of_wrapping(kind, call):
    s = make(kind, seed=3)
    s.set_execution_flags(True, False, False, 1)
    install(s, *s.state_snapshot()[1:], tick=2**63 - 1)
    before = (freeze(s.state_snapshot()), words_of(s))
    with pytest.raises(RuntimeError) as info:
        call(s)
    assert info.value.args[0] == "tick counter overflow"
    # Refused before the tick runs: nothing of it is applied.
    assert s.execution_state() == ("Failed", 0)
    assert (freeze(s.state_snapshot()), words_of(s)) == before


# ---- the single tick and the stages -------------------------------------------------------


def test_tick_and_stages():
    a, b = make("age"), make("age")
    for t in range(3):
        assert a.tick(t - 1) == 0
        b.stop()  # the stages ignore the execution state
        b.reproduction()
        b.survival()
        b.aging()
        assert b.execution_state() == ("Stopped", 0) and b.current_tick() == 0
        assert freeze(a.state_snapshot()[1:]) == freeze(b.state_snapshot()[1:])
    assert a.current_tick() == 3 and a.execution_state() == ("Ready", 0)
    # Aging n_ages times empties every class.
    for _ in range(A):
        b.aging()
    assert not any(x.any() for x in b.state_snapshot()[1:])


def test_stochastic_stages_draw_from_the_session_stream():
    a, b = stochastic(5), stochastic(5)
    a.reproduction()
    a.survival()
    a.aging()
    b.tick(0)
    assert freeze(a.state_snapshot()[1:]) == freeze(b.state_snapshot()[1:])
    assert words_of(a) == words_of(b) != words_of(stochastic(5))


def test_a_survival_error_is_a_runtime_error_and_keeps_the_state_machine():
    s = stochastic(1)
    ind, sperm = s.state_snapshot()[1:]
    sperm[:] = 0.0
    sperm[A * Z * Z - Z * Z: A * Z * Z - Z * Z + 2] = [8.0, 4.0]  # 12 > 10 females of age 2, genotype 0
    install(s, ind, sperm, 0)
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0].startswith(
        "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age=2, g=0, ")
    assert s.execution_state() == ("Ready", 0)
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    assert info.value.args[0].startswith("Invalid state: n_virgins < 0")
    assert s.execution_state() == ("Failed", 3) and s.current_tick() == 0


# ---- record_history and restore_from_checkpoint ---------------------------------------------


def test_record_history_stamps_the_boundary_and_captures_the_moment():
    s, store = make("age"), raw_store()
    s.bind_history(store)
    s.record_history(True)
    s.record_history(True)  # same tick and state: nothing stored, nothing raised
    assert store.ticks() == [0]
    with pytest.raises(ValueError) as info:
        s.record_history(False)
    assert info.value.args[0] == "History already contains tick 0."
    ind, sperm = s.state_snapshot()[1:]
    s.set_state(ind * 2, sperm, 0)
    with pytest.raises(ValueError) as info:
        s.record_history(True)
    assert info.value.args[0] == "Kernel History boundary payload does not match the latest recorded state"

    s.set_state(ind, sperm, 1)
    s.stop()
    s.record_history(False)
    assert store.boundaries() == [(0, 0, "Ready"), (1, 0, "Stopped")]
    s.set_state(ind * 3, sperm, 4)
    assert s.restore_from_checkpoint(1)[0] == 1
    assert s.execution_state() == ("Stopped", 0)
    assert s.state_snapshot()[1].tobytes() == ind.tobytes()
    with pytest.raises(RuntimeError) as info:
        s.run(1, 1)
    assert info.value.args[0] == NOT_READY


def test_record_history_into_a_bounded_store_prunes_checkpoints():
    s, store = make("age"), raw_store(max_rows=2)
    s.bind_history(store)
    for t in range(3):
        install(s, *s.state_snapshot()[1:], t)
        s.record_history(False)
    assert store.ticks() == [1, 2]
    assert checkpoint_ticks(s, range(4)) == [1, 2]


def test_the_newest_checkpoint_of_a_tick_wins():
    s, store = make("age"), raw_store()
    s.bind_history(store)
    s.run(5, 1)
    store.truncate(4)
    s.apply({"sex_ratio": 0.3})
    s.stop()
    s.record_history(False)  # a second record of tick 5
    install(s, *s.state_snapshot()[1:], 7)
    tick, ecology = s.restore_from_checkpoint(5)
    assert tick == 5 and ecology["sex_ratio"] == 0.3
    assert s.execution_state() == ("Stopped", 0)


def test_restore_rolls_back_state_stream_ecology_and_history_but_not_genetics():
    s, store = stochastic(8), raw_store()
    s.bind_history(store)
    s.set_custom_slots({"x": 1.0})
    s.run(2, 1)
    snapshot = s.snapshot_state()
    s.run(3, 1)
    s.apply({"carrying_capacity": 5.0})
    s.set_custom_slots({"y": 2})
    s.tensor_write("fecundity_fitness", [0.5] * (2 * Z))
    tick, ecology = s.restore_from_checkpoint(2)
    assert freeze(s.snapshot_state()) == freeze(snapshot)
    assert freeze(ecology) == freeze(snapshot[-1])
    assert store.ticks() == [0, 1, 2]
    assert (s.get_tensor("fecundity_fitness") == 0.5).all()
    # Later records stay until truncated: tick 5 is found, its row is not.
    with pytest.raises(ValueError, match="^Tick 5 not found in history.$"):
        s.restore_from_checkpoint(5)
    s.truncate_checkpoints(2)
    assert s.restore_from_checkpoint(5) is None


def test_restore_of_a_tick_the_store_no_longer_holds_changes_nothing():
    s, store = make("age"), raw_store()
    s.bind_history(store)
    s.run(6, 1)
    store.truncate(4)
    before, rows = observable(s), store.query().tobytes()
    with pytest.raises(ValueError) as info:
        s.restore_from_checkpoint(5)
    assert info.value.args[0] == "Tick 5 not found in history."
    assert observable(s) == before and store.query().tobytes() == rows


@pytest.mark.parametrize("kind", ["age", "discrete"])
@pytest.mark.parametrize(
    "taken, via, bound",
    [
        (dict(growth_mode=7), "run", False),
        (dict(growth_mode=7), "run", True),
        (dict(growth_mode=7), "record", True),
        (dict(sex_ratio=1.5), "record", True),
    ],
)
def test_a_checkpoint_holding_what_construction_took_is_restored(kind, taken, via, bound):
    # The constructor does not range-check these values, and a restore takes
    # back what it took: the next commit checks them as after construction.
    bp, params, cls = (builders.blueprint(), builders.params(**taken), eng.EngineSession) \
        if kind == "age" else \
        (builders.discrete_blueprint(), builders.discrete_params(**taken), eng.DiscreteEngineSession)
    s = cls(bp, params, 3)
    s.set_execution_flags(True, False, False, 0)
    width = 1 + sum(len(part) for part in s.state_snapshot()[1:])
    store = eng.HistoryStore(width, [1, 2, A if kind == "age" else 2, Z], True)
    if bound:
        s.bind_history(store)
    run = {} if kind == "age" else {"wf": False}

    def advance_to(last):
        if via == "run":
            s.run(last - s.current_tick(), 1, checkpoint_every=1, **run)
            return
        for t in range(s.current_tick() if last == 1 else 2, last + 1):
            install(s, *(part * (t + 1) for part in s.state_snapshot()[1:]), tick=t)
            s.reseed(t)
            s.record_history(False)

    s.set_custom_slots({"x": 1.0})
    advance_to(1)
    at_one = s.snapshot_state()
    advance_to(3)
    s.apply({"carrying_capacity": 5.0})
    s.set_custom_slots({"y": 2})
    s.stop()
    tick, ecology = s.restore_from_checkpoint(1)
    assert tick == 1 and freeze(s.snapshot_state()) == freeze(at_one)
    assert freeze(ecology) == freeze(at_one[-1])
    assert s.execution_state() == ("Ready", 0)
    (name, value), = taken.items()
    assert s.get_scalar(name) == value
    if bound:
        assert store.ticks()[-1] == 1
    s.truncate_checkpoints(1)
    if name == "sex_ratio":  # refused at the next commit, as after construction
        with pytest.raises(RuntimeError, match="^set_param value out of bounds: 'sex_ratio'"):
            s.run(1, 0, **run)
        assert s.execution_state() == ("Failed", 0)
        s.restore_from_checkpoint(1)
        s.apply({"sex_ratio": 0.5})
    assert s.run(2, 0, **run)[0] == 3 and s.execution_state() == ("Ready", 0)


def test_checkpoint_list_operations():
    s = make("age")
    s.run(6, 1, None, 1)
    s.retain_checkpoints_from(2)
    s.truncate_checkpoints(4)
    assert checkpoint_ticks(s, range(8)) == [2, 3, 4]
    s.retain_checkpoints_from(4)
    s.truncate_checkpoints(4)
    assert checkpoint_ticks(s, range(8)) == [4]
    s.clear_checkpoints()
    assert checkpoint_ticks(s, range(8)) == []
    for op in (s.clear_checkpoints, lambda: s.retain_checkpoints_from(0),
               lambda: s.truncate_checkpoints(0)):
        assert op() is None


# ---- an independent transcription of the deterministic tick ---------------------------------


def clamp01(x):
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    return x


def seq_sum(values):
    total = 0.0
    for v in values:
        total = total + v
    return total


def eq_metrics(bp, eco):
    a_n, nadult = bp.n_ages, bp.new_adult_age
    sr, rr, fert, cw = eco["survival_rates"], eco["reproduction_rates"], eco["fertility"], eco["competition_weights"]
    K, e, x = eco["carrying_capacity"], eco["eggs_per_female"], eco["external_expected_eggs"]
    r = 0.5 if bp.has_sex_chromosomes else eco["sex_ratio"]
    repro = [0.0] * a_n
    for a in range(nadult, a_n):
        repro[a] = clamp01(rr[a])
    dist = [0.0] * (2 * a_n)
    s0f, s0m = sr[0], sr[a_n]
    split = None
    if not s0f == s0m:
        wf, wm = s0f * r, s0m * (1.0 - r)
        t = wf + wm
        if not t <= 0:
            split = (wf / t) * K, (wm / t) * K
    dist[1], dist[a_n + 1] = split if split else (K * r, (1.0 - r) * K)
    for a in range(1, a_n - 1):
        dist[a + 1] = dist[a] * sr[a]
        dist[a_n + a + 1] = dist[a_n + a] * sr[a_n + a]
    eggs = 0.0
    for a in range(nadult, a_n):
        term = dist[a] * repro[a]
        if not bp.discrete_generation:
            term = term * clamp01(fert[a])
        eggs = eggs + term * e
    strength = cw[0] * eggs
    for a in range(1, nadult):
        strength = strength + (dist[a] + dist[a_n + a]) * cw[a]
    used = eggs if x < 0 else x
    s0 = ((1.0 - r) * sr[a_n]) + (sr[0] * r)
    survival = K / (used * s0) if used > 0 and s0 > 1e-10 else 1.0
    return strength, survival


def regulation(mode, n, k, r, s):
    if mode == 0:
        return 1.0
    if mode == 1:
        if n > 0:
            q = k / n
            return 1.0 if math.isnan(q) else min(q, 1.0)
        return 1.0
    if mode not in (2, 3, 4):
        return 1.0
    if not k > 0:
        return 0.0
    ratio = n / k
    if mode == 2:
        inner = r - ratio * (r - 1.0)
        return s * (inner if inner > 0 else 0.0)
    if mode == 3:
        return s * (r / (ratio * (r - 1.0) + 1.0))
    return s * r ** (1.0 - ratio)


def deterministic_tick(bp, eco, gen, ind, sperm, reproduction_only=False):
    """One deterministic tick of an empty hook program, value by value (or its
    reproduction stage only)."""
    n_a, n_z = bp.n_ages, bp.n_ztypes
    F = [[ind[a * n_z + z] for z in range(n_z)] for a in range(n_a)]
    M = [[ind[n_a * n_z + a * n_z + z] for z in range(n_z)] for a in range(n_a)]
    S = [[[sperm[(a * n_z + f) * n_z + m] for m in range(n_z)] for f in range(n_z)] for a in range(n_a)]
    mr = eco["mating_rates"]
    adults = [int(a) for a in bp.adult_ages]

    # Reproduction.
    pool = [0.0] * n_z
    for a in adults:
        for z in range(n_z):
            pool[z] = pool[z] + M[a][z] * mr[n_a + a]
    if seq_sum(pool) != 0:
        ssf = gen["sexual_selection_fitness"]
        rows = []
        for gf in range(n_z):
            w = [ssf[gf * n_z + gm] * pool[gm] for gm in range(n_z)]
            s = seq_sum(w)
            rows.append([x / s for x in w] if math.isfinite(s) and s > 1e-10 else [0.0] * n_z)
        delta = clamp01(eco["sperm_displacement_rate"])
        for a in range(adults[0], n_a):
            for gf in range(n_z):
                m = clamp01(mr[a])
                dm = delta * m
                T = seq_sum(S[a][gf])
                V = F[a][gf] - T
                if not V >= 0:
                    V = 0.0
                new = V * m
                R = dm * T
                if T > 1e-10 and R > 1e-10:
                    f = min(R / T, 1.0)
                    S[a][gf] = [x - f * x for x in S[a][gf]]
                total = new + R
                if total > 1e-10:
                    S[a][gf] = [S[a][gf][gm] + rows[gf][gm] * total for gm in range(n_z)]
        e = eco["eggs_per_female"]
        e = e if e >= 0 else 0.0
        fec, off = gen["fecundity_fitness"], gen["offspring_tensor"]
        acc = [0.0] * n_z
        for a in range(adults[0], n_a):
            r = clamp01(eco["reproduction_rates"][a])
            phi = clamp01(eco["fertility"][a])
            for gf in range(n_z):
                for gm in range(n_z):
                    x = S[a][gf][gm]
                    if not x > 0:
                        continue
                    base = (fec[n_z + gm] * (fec[gf] * e)) * phi
                    eggs = (x * r) * base
                    if eggs <= 1e-10:
                        continue
                    for z in range(n_z):
                        acc[z] = acc[z] + off[(gf * n_z + gm) * n_z + z] * eggs
        daughters, sons = [0.0] * n_z, [0.0] * n_z
        if not seq_sum(acc) <= 1e-10:
            for k in range(n_z):
                z = acc[k]
                if not z > 1e-10:
                    continue
                if bp.has_sex_chromosomes:
                    if bp.female_only_by_sex_chrom[k]:
                        p = 1.0
                    elif bp.male_only_by_sex_chrom[k]:
                        p = 0.0
                    else:
                        fa, mb = gen["female_ztype_compatibility"][k], gen["male_ztype_compatibility"][k]
                        p = clamp01(fa / (mb + fa)) if mb + fa > 1e-10 else 0.5
                else:
                    p = clamp01(eco["sex_ratio"])
                daughters[k] = p * z
                sons[k] = z - daughters[k]
        zv = gen["zygote_viability_fitness"]
        for k in range(n_z):
            F[0][k] = zv[k] * daughters[k]
            M[0][k] = zv[n_z + k] * sons[k]
        S[0] = [[0.0] * n_z for _ in range(n_z)]

    def arrays():
        return np.array([F, M], dtype=np.float64).ravel(), np.array(S, dtype=np.float64).ravel()

    if reproduction_only:
        return arrays()

    # Survival.
    mode = eco["growth_mode"]
    if mode == 0:
        f = 1.0
    elif mode == 1:
        f = regulation(1, seq_sum(F[0]) + seq_sum(M[0]), eco["carrying_capacity"], 0.0, 0.0)
    else:
        strength = 0.0
        for j in range(bp.new_adult_age):
            strength = strength + (seq_sum(F[j]) + seq_sum(M[j])) * eco["competition_weights"][j]
        ecs, esr = eq_metrics(bp, eco)
        f = regulation(mode, strength, ecs, eco["low_density_growth_rate"], esr)
    n0 = seq_sum(M[0]) + seq_sum(F[0])
    if n0 <= 0 or not f * n0 > 0:
        F[0], M[0] = [0.0] * n_z, [0.0] * n_z
        S[0] = [[0.0] * n_z for _ in range(n_z)]
    else:
        scale = (f * n0) / n0
        F[0] = [c * scale for c in F[0]]
        M[0] = [c * scale for c in M[0]]
        S[0] = [[x * scale for x in row] for row in S[0]]
    vf, sr = gen["viability_fitness"], eco["survival_rates"]
    for a in range(n_a):
        for g in range(n_z):
            pf = vf[a * n_z + g] * sr[a]
            pm = vf[n_a * n_z + a * n_z + g] * sr[n_a + a]
            F[a][g] = F[a][g] * pf
            S[a][g] = [x * pf for x in S[a][g]]
            M[a][g] = pm * M[a][g]

    # Aging.
    F = [[0.0] * n_z] + F[:-1]
    M = [[0.0] * n_z] + M[:-1]
    S = [[[0.0] * n_z for _ in range(n_z)]] + S[:-1]
    return arrays()


@pytest.mark.parametrize("growth_mode", [0, 1, 2, 3, 4, 7])
@pytest.mark.parametrize("sex_chromosomes", [False, True])
@pytest.mark.parametrize("sparse_offspring", [False, True])
def test_the_deterministic_tick_matches_an_independent_transcription(growth_mode, sex_chromosomes,
                                                                      sparse_offspring):
    n_a, n_z, nadult = 4, 3, 2
    rng = np.random.default_rng(growth_mode + 10 * sex_chromosomes)
    bp = builders.blueprint(
        n_ages=n_a, new_adult_age=nadult, has_sex_chromosomes=sex_chromosomes,
        female_only_by_sex_chrom=np.array([True, False, False]),
        male_only_by_sex_chrom=np.array([True, False, True]),
    )
    gen = builders.genetics(
        n_ages=n_a,
        viability_fitness=rng.uniform(0.5, 1.1, 2 * n_a * n_z),
        fecundity_fitness=rng.uniform(0.5, 1.5, 2 * n_z),
        sexual_selection_fitness=rng.uniform(0.2, 1.0, n_z * n_z),
        zygote_viability_fitness=rng.uniform(0.6, 1.0, 2 * n_z),
        female_ztype_compatibility=np.array([1.0, 0.3, 0.0]),
        male_ztype_compatibility=np.array([1.0, 0.9, 0.0]),
    )
    gen["offspring_tensor"] = gen["offspring_tensor"] * 0.95
    if sparse_offspring:
        # Mostly zeros, one entry negative: the zygote sums then skip the zeros.
        offspring = np.zeros((n_z * n_z, n_z))
        offspring[0, 0], offspring[2, 1], offspring[4, 0] = 0.9, 1.1, 0.7
        offspring[4, 2], offspring[7, 1], offspring[8, 2] = -0.2, 0.5, 1.0
        gen["offspring_tensor"] = offspring.ravel()
    eco = builders.ecology(
        n_ages=n_a, new_adult_age=nadult, growth_mode=growth_mode, carrying_capacity=800.0,
        eggs_per_female=7.5, sex_ratio=0.45, sperm_displacement_rate=0.3,
        low_density_growth_rate=3.0,
        survival_rates=rng.uniform(0.5, 0.95, 2 * n_a),
        mating_rates=np.array([0.0, 0.1, 0.7, 1.3, 0.0, 0.2, 0.9, 0.6]),
        reproduction_rates=np.array([0.0, 0.4, 0.8, 1.2]),
        fertility=np.array([0.0, 0.5, 0.9, 0.7]),
        competition_weights=np.array([1.0, 0.6, 0.3, 0.1]),
    )
    params = builders.params(n_ages=n_a, new_adult_age=nadult, **eco, **gen)
    s = eng.EngineSession(bp, params)
    ind = rng.uniform(0.0, 60.0, 2 * n_a * n_z)
    sperm = rng.uniform(0.0, 8.0, n_a * n_z * n_z)
    install(s, ind, sperm, 0)
    eco["growth_mode"] = growth_mode
    for _ in range(3):
        ind, sperm = deterministic_tick(bp, eco, gen, list(ind), list(sperm))
        assert s.tick(0) == 0
        _, got_ind, got_sperm = s.state_snapshot()
        assert got_ind.tobytes() == ind.tobytes()
        assert got_sperm.tobytes() == sperm.tobytes()


@pytest.mark.parametrize(
    "n_z, offspring_kind, nadult",
    [
        (9, "sparse", 2),  # zygote columns summed in pairs, four pairs at a time, and one on its own
        (11, "sparse", 4),  # one adult age; column pairs four and one at a time
        (16, "sparse", 2),  # two blocks of four column pairs
        (1, "dense", 2),  # one genotype: no two-wide step anywhere
        (11, "dense", 2),  # offspring rows in strips of eight columns, then three
        (13, "infinite entry", 3),  # a non-finite tensor fails the stage
        (14, "infinite eggs", 2),  # so do non-finite egg counts, naming their parameter
    ],
)
@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_the_deterministic_tick_with_many_genotypes_matches_the_transcription(
        n_z, offspring_kind, nadult):
    n_a = 5
    rng = np.random.default_rng(21)
    bp = builders.blueprint(n_ages=n_a, n_ztypes=n_z, new_adult_age=nadult)
    offspring = rng.uniform(-0.3, 1.2, n_z ** 3)
    if offspring_kind == "sparse":
        offspring = np.where(rng.uniform(size=n_z ** 3) < 0.15, offspring, 0.0)
    elif offspring_kind == "infinite entry":
        offspring[(2 * n_z + 5) * n_z + 7] = np.inf
    fecundity = rng.uniform(0.5, 1.5, 2 * n_z)
    if offspring_kind == "infinite eggs":
        # Nonnegative entries, so that the sums are infinite rather than NaN.
        offspring, fecundity[n_z + 4] = np.abs(offspring), np.inf
    gen = builders.genetics(
        n_ages=n_a, n_ztypes=n_z,
        viability_fitness=rng.uniform(0.5, 1.1, 2 * n_a * n_z),
        fecundity_fitness=fecundity,
        sexual_selection_fitness=rng.uniform(0.2, 1.0, n_z * n_z),
        zygote_viability_fitness=rng.uniform(0.6, 1.0, 2 * n_z),
        offspring_tensor=offspring,
    )
    eco = builders.ecology(
        n_ages=n_a, new_adult_age=nadult, growth_mode=2, eggs_per_female=7.5, sex_ratio=0.45,
        sperm_displacement_rate=0.3, low_density_growth_rate=3.0,
        survival_rates=rng.uniform(0.5, 0.95, 2 * n_a),
        mating_rates=np.array([0.0, 0.1, 0.7, 1.3, 0.8, 0.0, 0.2, 0.9, 0.6, 1.0]),
        reproduction_rates=np.array([0.0, 0.4, 0.8, 1.2, 0.6]),
        fertility=np.array([0.0, 0.5, 0.9, 0.7, 1.0]),
    )
    params = builders.params(n_ages=n_a, n_ztypes=n_z, new_adult_age=nadult, **eco, **gen)
    s = eng.EngineSession(bp, params)
    ind = rng.uniform(0.0, 60.0, 2 * n_a * n_z)
    sperm = rng.uniform(0.0, 8.0, n_a * n_z * n_z)
    install(s, ind, sperm, 0)
    if "infinite" in offspring_kind:
        # Zygotes that are not finite never reach age 0: the stage, and a tick, fail.
        message = "deterministic reproduction: " + (
            "the zygote count of genotype 7 is not finite (inf)" if offspring_kind == "infinite entry"
            else "fecundity_fitness of sex 1, genotype 4 is not finite (inf)")
        with pytest.raises(RuntimeError) as info:
            s.reproduction()
        assert info.value.args[0] == message
        install(s, ind, sperm, 0)
        with pytest.raises(RuntimeError) as info:
            s.tick(0)
        assert info.value.args[0] == message
        assert s.execution_state() == ("Failed", 1) and s.current_tick() == 0
        return
    # The reproduction stage on its own shows the zygotes before survival
    # scales the new age class.
    want = deterministic_tick(bp, eco, gen, list(ind), list(sperm), reproduction_only=True)
    s.reproduction()
    _, got_ind, got_sperm = s.state_snapshot()
    assert (got_ind.tobytes(), got_sperm.tobytes()) == (want[0].tobytes(), want[1].tobytes())
    install(s, ind, sperm, 0)
    for t in range(5):
        if t == 3:
            # A new tensor between ticks: the zygote sums follow it.
            gen["offspring_tensor"] = np.where(rng.uniform(size=n_z ** 3) < 0.1,
                                               rng.uniform(0.1, 1.0, n_z ** 3), 0.0)
            s.tensor_write("offspring_tensor", gen["offspring_tensor"])
        ind, sperm = deterministic_tick(bp, eco, gen, list(ind), list(sperm))
        assert s.tick(0) == 0
        _, got_ind, got_sperm = s.state_snapshot()
        assert got_ind.tobytes() == ind.tobytes()
        assert got_sperm.tobytes() == sperm.tobytes()


# ---- the discrete-generation session --------------------------------------------------------

DISCRETE_WIDTH = 1 + 4 * Z


def discrete(seed=0, stochastic=False, mode=3, continuous=False):
    s = make("discrete", seed=seed)
    s.set_execution_flags(stochastic, continuous, False, mode)
    return s


@pytest.mark.parametrize("wf", [False, True])
@pytest.mark.parametrize(
    "n_ticks, interval, ticks", [(0, 1, [0]), (-1, 1, [0]), (3, 1, [0, 1, 2, 3]), (3, 0, [])])
def test_discrete_run_records_counts_without_sperm(wf, n_ticks, interval, ticks):
    s = discrete()
    final, rows, stopped = s.run(n_ticks, interval, wf)
    assert (final, stopped, s.execution_state()) == (max(n_ticks, 0), False, ("Ready", 0))
    if not ticks:
        assert rows.shape == (0, 0)
        return
    assert rows.shape == (len(ticks), DISCRETE_WIDTH) and rows[:, 0].tolist() == ticks
    assert rows[-1, 1:].tobytes() == s.state_snapshot()[1].tobytes()
    if n_ticks > 0:
        # Between ticks only adults are left.
        assert not rows[1:, 1:].reshape(-1, 2, 2, Z)[:, :, 0].any()


@pytest.mark.parametrize("wf, mode", [(False, 0), (True, 1), (True, 2)])
@pytest.mark.parametrize("continuous", [False, True])
def test_discrete_runs_are_bitwise_reproducible_from_the_seed(wf, mode, continuous):
    def outcome(seed):
        s = discrete(seed, True, mode, continuous)
        return s.run(6, 1, wf)[1].tobytes(), run_state(s)

    first = outcome(31)
    assert outcome(31) == first and outcome(32) != first


def test_discrete_tick_is_a_run_of_one_tick_without_recording():
    a, b = discrete(5, True, 2), discrete(5, True, 2)
    store = eng.HistoryStore(DISCRETE_WIDTH, [1, 2, 2, Z], True)
    a.bind_history(store)
    for wf in (False, True, True, False):
        assert a.tick(wf) == 0
        b.run(1, 0, wf)
        assert run_state(a) == run_state(b)
    assert store.ticks() == [] and checkpoint_ticks(a, range(5)) == []


def test_expectation_modes_draw_nothing():
    # Mode 3 takes the expectations even in a stochastic run; so do modes 1
    # and 2 when the run is deterministic.
    runs = [discrete(9, True, 3), discrete(9, False, 1), discrete(9, False, 2), discrete(9, False, 3)]
    outcomes = [s.run(4, 1, True)[1].tobytes() for s in runs]
    assert len(set(outcomes)) == 1
    assert all(words_of(s) == words_of(make("discrete", seed=9)) for s in runs)


def test_an_unrecognised_generation_mode_fails_the_wright_fisher_run():
    s = discrete(mode=3)
    s.run(2, 1, True)
    s.set_execution_flags(False, False, False, 0)
    snap = s.state_snapshot()
    with pytest.raises(RuntimeError) as info:
        s.run(3, 1, True)
    assert info.value.args[0] == "unrecognised extreme_speed_mode=0"
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 2
    assert freeze(s.state_snapshot()) == freeze(snap)
    with pytest.raises(RuntimeError) as info:
        s.tick(False)
    assert info.value.args[0] == NOT_READY
    # The discrete tick does not look at the mode.
    install(s, snap[1], tick=2)
    assert s.tick(False) == 0 and s.current_tick() == 3


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.run(3, 1, 1), TypeError, "argument 'wf': "),
        (lambda s: s.run(3, 1), TypeError,
         "DiscreteEngineSession.run() missing 1 required positional argument: 'wf'"),
        (lambda s: s.run(3, 1, False, np.ones(4 * Z)), TypeError, "argument 'observation_mask': "),
        (lambda s: s.tick(None), TypeError, "argument 'wf': "),
        (lambda s: s.record_history(True), ValueError, "History is not initialized"),
    ],
)
def test_discrete_refusals_change_nothing(call, exc, message):
    s = discrete()
    s.run(2, 1, False, None, 1)
    before = observable(s)
    with pytest.raises(exc) as info:
        call(s)
    text = str(info.value)
    assert text.startswith(message) if message.endswith(": ") else text == message
    assert observable(s) == before


@pytest.mark.parametrize("wf", [False, True])
def test_a_discrete_run_resumed_from_a_checkpoint_repeats_the_uninterrupted_run(wf):
    def session():
        s, store = discrete(41, True, 1), eng.HistoryStore(DISCRETE_WIDTH, [1, 2, 2, Z], True)
        s.bind_history(store)
        return s, store

    whole, whole_store = session()
    whole.run(7, 1, wf)
    part, part_store = session()
    part.run(5, 1, wf)
    tick, ecology = part.restore_from_checkpoint(3)
    assert tick == 3 and freeze(ecology) == freeze(part.snapshot_state()[-1])
    part.truncate_checkpoints(3)
    part.run(4, 1, wf)
    assert run_state(part) == run_state(whole)
    assert part_store.query().tobytes() == whole_store.query().tobytes()


def test_discrete_observation_rows_and_record_history():
    s = discrete()
    mask = np.arange(2 * 2 * 2 * Z, dtype=np.float64).reshape(2, 2, 2, Z)
    rows = s.run(2, 1, False, mask)[1]
    assert rows.shape == (3, 1 + 2 * 2 * 2)
    assert rows[-1, 1:].tobytes() == s.observe_current(mask.ravel(), [0], False, False)[1].tobytes()
    store = eng.HistoryStore(DISCRETE_WIDTH, [1, 2, 2, Z], True)
    s.bind_history(store)
    s.record_history(True)
    assert store.query()[0, 1:].tobytes() == s.state_snapshot()[1].tobytes()
    assert s.restore_from_checkpoint(2)[0] == 2


def discrete_tick_expected(bp, eco, gen, ind):
    """One deterministic discrete-generation tick, value by value."""
    z_n = bp.n_ztypes
    F0, F1 = ind[:z_n], ind[z_n:2 * z_n]
    M0, M1 = ind[2 * z_n:3 * z_n], ind[3 * z_n:]
    mr, sr_rates = eco["mating_rates"], eco["survival_rates"]
    mf, mm = clamp01(mr[1]), mr[3]
    rr, e, sr = clamp01(eco["reproduction_rates"][1]), eco["eggs_per_female"], clamp01(eco["sex_ratio"])

    pool = [M1[z] * mm for z in range(z_n)]
    females = -0.0
    for v in F1:
        females = females + v
    pool_total = -0.0
    for v in pool:
        pool_total = pool_total + v
    if females != 0 and pool_total != 0:
        ssf, fec, off = gen["sexual_selection_fitness"], gen["fecundity_fitness"], gen["offspring_tensor"]
        P = [[0.0] * z_n for _ in range(z_n)]
        for gf in range(z_n):
            w = [ssf[gf * z_n + gm] * pool[gm] for gm in range(z_n)]
            s = seq_sum(w)
            row = [x / s for x in w] if math.isfinite(s) and s > 1e-10 else [0.0] * z_n
            n = F1[gf]
            if n <= 0:
                continue
            x = n * mf
            if x <= 1e-10:
                continue
            P[gf] = [P[gf][gm] + row[gm] * x for gm in range(z_n)]
        Y = [0.0] * z_n
        for gf in range(z_n):
            for gm in range(z_n):
                p = P[gf][gm]
                if not p > 0:
                    continue
                eggs = (fec[z_n + gm] * (fec[gf] * e)) * (p * rr)
                if eggs <= 1e-10:
                    continue
                for k in range(z_n):
                    Y[k] = Y[k] + off[(gf * z_n + gm) * z_n + k] * eggs
        nf, nm = [0.0] * z_n, [0.0] * z_n
        total = -0.0
        for v in Y:
            total = total + v
        if total > 1e-10:
            for k in range(z_n):
                y = Y[k]
                if y > 1e-10:
                    f = sr * y
                    nf[k], nm[k] = f, y - f
        zv = gen["zygote_viability_fitness"]
        F0 = [nf[k] * zv[k] for k in range(z_n)]
        M0 = [nm[k] * zv[z_n + k] for k in range(z_n)]

    n0 = -0.0
    for z in range(z_n):
        n0 = n0 + (F0[z] + M0[z])
    mode = eco["growth_mode"]
    if mode == 1:
        g = regulation(1, n0, eco["carrying_capacity"], 0.0, 0.0)
    elif mode == 0:
        g = 1.0
    else:
        ecs, esr = eq_metrics(bp, eco)
        g = regulation(mode, n0, ecs, eco["low_density_growth_rate"], esr)
    cells = F0 + M0
    T = seq_sum(cells)
    if T <= 0 or not g * T > 0:
        cells = [0.0] * (2 * z_n)
    else:
        cells = [c * ((g * T) / T) for c in cells]
    vf = gen["viability_fitness"]
    F0 = [cells[z] * (vf[z] * sr_rates[0]) for z in range(z_n)]
    M0 = [cells[z_n + z] * (vf[2 * z_n + z] * sr_rates[2]) for z in range(z_n)]
    return np.array([0.0] * z_n + F0 + [0.0] * z_n + M0)


def wright_fisher_expected(bp, eco, gen, ind):
    """One fused Wright-Fisher generation in expectation, value by value."""
    z_n = bp.n_ztypes
    F, M = ind[z_n:2 * z_n], ind[3 * z_n:]
    mr, sr_rates = eco["mating_rates"], eco["survival_rates"]
    mf, mm, R = mr[1], mr[3], eco["reproduction_rates"][1]
    E, sr, growth = eco["eggs_per_female"], eco["sex_ratio"], eco["growth_mode"]
    S, O, fec = gen["sexual_selection_fitness"], gen["offspring_tensor"], gen["fecundity_fitness"]
    Ma = [M[g] * mm for g in range(z_n)]
    fz, mz = [0.0] * z_n, [0.0] * z_n
    one_minus = 1.0 - sr
    for gf in range(z_n):
        w = (F[gf] * fec[gf]) * mf
        if w <= 0:
            continue
        D = S[gf * z_n] * Ma[0]
        for gm in range(1, z_n):
            D = D + S[gf * z_n + gm] * Ma[gm]
        if D <= 0:
            continue
        for gm in range(z_n):
            if Ma[gm] <= 0:
                continue
            q = ((Ma[gm] / D) * w) * S[gf * z_n + gm]
            if q <= 0:
                continue
            for z in range(z_n):
                o = O[(gf * z_n + gm) * z_n + z]
                if o <= 0:
                    continue
                e = (((o * q) * E) * R) * fec[z_n + gm]
                fz[z] = fz[z] + sr * e
                mz[z] = mz[z] + e * one_minus
    zv = gen["zygote_viability_fitness"]
    fz = [zv[z] * fz[z] for z in range(z_n)]
    mz = [zv[z_n + z] * mz[z] for z in range(z_n)]
    if growth >= 1:
        N = 0.0
        for v in fz + mz:
            N = N + v
        ecs, esr = eq_metrics(bp, eco)
        target = eco["carrying_capacity"] if growth == 1 else ecs
        factor = regulation(growth, N, target, eco["low_density_growth_rate"], esr)
        fz = [v * factor for v in fz]
        mz = [v * factor for v in mz]
    vf = gen["viability_fitness"]
    fz = [(vf[z] * sr_rates[0]) * fz[z] for z in range(z_n)]
    mz = [(vf[2 * z_n + z] * sr_rates[2]) * mz[z] for z in range(z_n)]
    return np.array([0.0] * z_n + fz + [0.0] * z_n + mz)


@pytest.mark.parametrize("growth_mode", [0, 1, 2, 3, 4, 7])
@pytest.mark.parametrize("wf", [False, True])
def test_the_deterministic_discrete_steps_match_independent_transcriptions(growth_mode, wf):
    z_n = 3
    rng = np.random.default_rng(100 + growth_mode)
    bp = builders.discrete_blueprint(extreme_speed_mode=3)
    gen = builders.genetics(
        n_ages=2,
        viability_fitness=rng.uniform(0.5, 1.1, 4 * z_n),
        fecundity_fitness=rng.uniform(0.5, 1.5, 2 * z_n),
        sexual_selection_fitness=rng.uniform(0.2, 1.0, z_n * z_n),
        zygote_viability_fitness=rng.uniform(0.6, 1.0, 2 * z_n),
    )
    gen["offspring_tensor"] = gen["offspring_tensor"] * 0.9
    eco = builders.ecology(
        n_ages=2, growth_mode=growth_mode, carrying_capacity=300.0, eggs_per_female=3.5,
        sex_ratio=0.55, low_density_growth_rate=2.5,
        survival_rates=np.array([0.7, 0.9, 0.6, 0.85]),
        mating_rates=np.array([0.0, 0.8, 0.0, 1.2]),
        reproduction_rates=np.array([0.0, 0.9]),
    )
    s = eng.DiscreteEngineSession(bp, builders.discrete_params(**eco, **gen))
    ind = np.concatenate([np.zeros(z_n), rng.uniform(5, 60, z_n), np.zeros(z_n), rng.uniform(5, 60, z_n)])
    install(s, ind, tick=0)
    step = wright_fisher_expected if wf else discrete_tick_expected
    for _ in range(3):
        ind = step(bp, eco, gen, list(ind))
        assert s.tick(wf) == 0
        assert s.state_snapshot()[1].tobytes() == ind.tobytes()
