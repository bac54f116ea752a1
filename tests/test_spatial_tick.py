"""Spatial session: the tick, migration, the step loop and the control methods."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from conftest import skip_sanitized
from spatial_support import arguments, make, state

NOT_READY = "Session is not Ready; restore a checkpoint or reset before run"


def migrating(rate=0.1, n_demes=3, stochastic=False, **kw):
    bp = builders.blueprint(n_demes=n_demes, stochastic=stochastic)
    cols = builders.ecology_columns(n_demes, migration_rate=np.full(n_demes * 6, rate))
    return make(blueprint=bp, ecology_columns=cols, n_demes=n_demes, **kw)


def test_tick_advances_and_refuses_when_not_ready():
    s = make()
    assert s.run_tick() == 1
    assert s.execution_state() == ("Ready", 0) and s.current_tick() == 1
    s.stop()
    before = state(s)
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.run_tick()
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.run_steps(2, 0)
    assert state(s) == before


@pytest.mark.parametrize("model", ["age_structured", "discrete_generation"])
def test_deme_counts_that_disagree_fail_the_tick(model):
    word = "discrete" if model == "discrete_generation" else "heterogeneous"
    # Three ecology columns, two variant ids and streams.
    args = arguments(model=model)
    a = 2 if word == "discrete" else 3
    s = eng.HeterogeneousSpatialEngineSession(**dict(
        args, deme_variant_ids=np.zeros(2, np.int64),
        individual_count_all=np.ones((2, 2, a, 3)), sperm_storage_all=np.zeros((2, a, 3, 3))))
    with pytest.raises(RuntimeError, match=(
            f"^{word} spatial run requires 2 ecology columns, variant ids, and RNG streams, "
            "got 3, 2, and 2$")):
        s.run_tick()
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0
    # No deme at all.
    s = eng.HeterogeneousSpatialEngineSession(**dict(
        args, deme_variant_ids=np.zeros(0, np.int64),
        individual_count_all=np.ones((0, 2, a, 3)), sperm_storage_all=np.zeros((0, a, 3, 3))))
    with pytest.raises(RuntimeError, match=f"^{word} spatial run requires at least one deme$"):
        s.run_tick()
    assert s.execution_state() == ("Failed", 0)


def test_each_deme_ticks_like_a_single_population_with_its_own_stream():
    seed = 41
    bp = builders.blueprint(n_demes=3, stochastic=True)
    s = make(blueprint=bp, seed=seed)
    start = s.state_snapshot()
    for _ in range(3):
        s.run_tick()
    for d in range(3):
        single = eng.EngineSession(builders.blueprint(stochastic=True), builders.params(), seed ^ d)
        single.set_state(start[1][d * 18:(d + 1) * 18], start[2][d * 27:(d + 1) * 27], 0)
        for _ in range(3):
            single.tick(d)
        _, ind, sperm = s.state_snapshot_deme(d)
        assert ind.tobytes() == single.state_snapshot()[1].tobytes()
        assert sperm.tobytes() == single.state_snapshot()[2].tobytes()


@pytest.mark.parametrize("model", ["age_structured", "discrete_generation"])
def test_migration_moves_counts_and_conserves_them(model):
    n_ages = 2 if model == "discrete_generation" else 3
    capacity = np.array([500.0, 1000.0, 4000.0])  # demes that differ after the lifecycle
    still = make(model=model, ecology_columns=builders.ecology_columns(
        3, n_ages, carrying_capacity=capacity))
    moving = make(model=model, ecology_columns=builders.ecology_columns(
        3, n_ages, carrying_capacity=capacity, migration_rate=np.full(3 * 2 * n_ages, 0.25)))
    still.run_tick()
    moving.run_tick()
    a, b = still.state_snapshot()[1], moving.state_snapshot()[1]
    assert a.tobytes() != b.tobytes()
    np.testing.assert_allclose(a.sum(), b.sum(), rtol=1e-12)


@pytest.mark.parametrize("rate", [np.zeros(0), np.zeros(18), np.r_[np.zeros(17), -0.5]])
def test_no_positive_rate_means_no_migration(rate):
    still = make()
    s = make(ecology_columns=builders.ecology_columns(3, migration_rate=rate))
    still.run_tick()
    assert s.run_tick() == 1
    assert state(s) == state(still)


@pytest.mark.parametrize("bad", [np.nan, 1.5, -0.1, np.inf])
def test_bad_migration_rates_fail_before_anything_moves(bad):
    rate = np.full(18, 0.2)
    rate[7] = bad
    s = make(ecology_columns=builders.ecology_columns(3, migration_rate=rate))
    still = make()
    still.run_tick()
    with pytest.raises(RuntimeError, match="^migration rate of deme 1 sex 0 age 1 must be finite and within"):
        s.run_tick()
    # The lifecycle ran; nothing migrated and the tick stayed.
    assert s.state_snapshot()[1].tobytes() == still.state_snapshot()[1].tobytes()
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0


def line(weights, adult_rate, stochastic=False, continuous=False):
    """Demes 0 - 1 - 2, each sending its adults to its neighbours."""
    bp = builders.blueprint(n_demes=3, stochastic=stochastic, continuous_sampling=continuous,
                            migration_indptr=np.array([0, 1, 3, 4], np.int64),
                            migration_dest_idx=np.array([1, 0, 2, 1], np.int64),
                            migration_weights=np.array(weights, np.float64))
    adult = np.r_[0.0, adult_rate, adult_rate]
    return make(blueprint=bp, ecology_columns=builders.ecology_columns(
        3, migration_rate=np.tile(np.r_[adult, adult], 3)), seed=5)


NEGATIVE = "migration row of deme 1 holds negative weight -0.5 at edge {}"


@pytest.mark.parametrize("weights,rate,form,message", [
    # Unit weights: the middle deme would send 1.2 of its adults.
    ([1.0, 1.0, 1.0, 1.0], 0.6, {},
     "migration row of deme 1 sends more than it holds: weight sum 2 times rate 0.6 of sex 0 age 1 exceeds 1"),
    ([1.0, -0.5, 1.5, 1.0], 0.5, {}, NEGATIVE.format(1)),
    # The draws would hand the share to the other edge, or split into
    # negative counts.
    ([1.0, 1.0, -0.5, 1.0], 0.2, dict(stochastic=True), NEGATIVE.format(2)),
    ([1.0, 1.0, -0.5, 1.0], 0.2, dict(stochastic=True, continuous=True), NEGATIVE.format(2)),
])
def test_rows_that_would_move_more_than_everyone_fail_before_anything_moves(weights, rate, form, message):
    s, still = line(weights, rate, **form), line(weights, 0.0, **form)
    still.run_tick()
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert str(info.value) == message
    # As a refused rate leaves it: the lifecycle ran, nothing migrated.
    assert s.state_snapshot()[1].tobytes() == still.state_snapshot()[1].tobytes()
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0


ROW = "migration row of deme 1 sends more than it holds: weight sum 2 times rate 0.6 of sex 0 age 1 exceeds 1"
RATE = "migration rate of deme 2 sex 1 age 2 must be finite and within [0, 1], got NaN"


@pytest.mark.parametrize("bad_rate,message", [(False, ROW), (True, RATE)])
@pytest.mark.parametrize("ticks_before", [0, 2])
def test_a_landscape_refuses_rates_and_rows_alike_on_every_tick(bad_rate, message, ticks_before):
    # A landscape keeps what it learnt of its graph from tick to tick; the
    # rates are checked before the rows every time.
    s, still = line([1.0, 1.0, 1.0, 1.0], 0.5), line([1.0, 1.0, 1.0, 1.0], 0.5)
    for x in (s, still):
        assert x.run_steps(ticks_before, 0) == (ticks_before, False)
    rate = np.tile(np.r_[0.0, 0.6, 0.6], 6)
    if bad_rate:
        rate[-1] = np.nan
    s.set_migration_rate(rate)
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert info.value.args[0] == message
    assert s.current_tick() == ticks_before
    # Nothing of the refused move reaches the state: it is as the
    # lifecycles left it, as a tick without migration leaves it.
    still.set_migration_rate(np.zeros(18))
    assert still.run_tick() == ticks_before + 1
    assert all(a.tobytes() == b.tobytes() for a, b in zip(s.state_snapshot()[1:3], still.state_snapshot()[1:3]))


@pytest.mark.parametrize("bad_rate", [False, True])
def test_a_large_landscape_refuses_rates_and_rows_in_the_same_order(bad_rate):
    # Large enough for the workers to share the check of the rates; the
    # first fault in deme order is named all the same, a rate before a row.
    n = 12000
    bp = builders.blueprint(n_demes=n, migration_weights=np.full(n, 1.5))
    s = make(blueprint=bp, ecology_columns=builders.ecology_columns(n, migration_rate=np.full(n * 6, 0.1)),
             n_demes=n)
    assert s.run_tick() == 1  # the landscape now knows its graph
    rate = np.full(n * 6, 0.1)
    rate[5 * 6 + 1] = 0.8
    if bad_rate:
        rate[(11000 * 2 + 1) * 3 + 2] = np.nan
    s.set_migration_rate(rate)
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert info.value.args[0] == (
        "migration rate of deme 11000 sex 1 age 2 must be finite and within [0, 1], got NaN" if bad_rate else
        "migration row of deme 5 sends more than it holds: weight sum 1.5 times rate 0.8 of sex 0 age 1 exceeds 1")
    assert s.current_tick() == 1


def test_draws_normalise_the_rows_the_expected_values_refuse():
    s = line([1.0, 1.0, 1.0, 1.0], 0.6, stochastic=True)
    assert s.run_steps(3, 0) == (3, False)
    assert s.state_snapshot()[1].min() >= 0.0
    # The bound itself passes: the middle deme sends all of its adults.
    s = line([1.0, 1.0, 1.0, 1.0], 0.5)
    assert s.run_tick() == 1
    assert s.state_snapshot()[1].min() >= 0.0


def test_reseed_rebuilds_every_stream():
    a = migrating(stochastic=True, seed=3)
    b = migrating(stochastic=True, seed=9)
    a.run_tick()
    b.reseed(3)
    b.run_tick()
    assert state(a) == state(b)
    with pytest.raises(OverflowError):
        b.reseed(-1)


# ---- the step loop ------------------------------------------------------------------------


def raw_store(s):
    tick, ind, sperm = s.state_snapshot()
    h = eng.HistoryStore(1 + len(ind) + len(sperm), [3, 2, 3, 3], True)
    s.bind_history(h)
    return h


def test_run_steps_records_and_checkpoints_and_resumes_exactly():
    s = migrating(stochastic=True, seed=12)
    with pytest.raises(ValueError, match="^n_steps must be >= 0$"):
        s.run_steps(-1, 1)
    assert s.run_steps(4, 0) == (4, False)  # never records
    with pytest.raises(ValueError, match="^History is not initialized$"):
        s.run_steps(3, 1)  # records first, before any tick
    assert s.current_tick() == 4
    with pytest.raises(ValueError, match="^History is not initialized$"):
        s.run_steps(3, 3)  # ticks 5 and 6, then the record of tick 6 fails
    assert s.current_tick() == 6

    s = migrating(stochastic=True, seed=12)
    h = raw_store(s)
    assert s.run_steps(0, 2) == (0, False)  # records once
    assert list(h.ticks()) == [0]
    assert s.run_steps(6, 2) == (6, False)
    assert list(h.ticks()) == [0, 2, 4, 6]
    final = state(s)
    rows = [np.asarray(h.row(t)).tobytes() for t in (4, 6)]
    # Back to tick 2 and on again: the same rows and states.
    assert s.restore_from_checkpoint(2) == 2
    assert list(h.ticks()) == [0, 2]
    assert s.run_steps(4, 2) == (6, False)
    assert state(s) == final
    assert [np.asarray(h.row(t)).tobytes() for t in (4, 6)] == rows


# ---- scheduling ---------------------------------------------------------------------------

RUN = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    from test_spatial_tick import migrating
    s = migrating(stochastic={stochastic}, n_demes=37, seed=5)
    s.run_steps(6, 0)
    sys.stdout.write(s.state_snapshot()[1].tobytes().hex() + s.state_snapshot()[2].tobytes().hex())
""")


def run_with_workers(workers, stochastic):
    env = dict(os.environ, MORVA_NUM_THREADS=str(workers))
    code = RUN.format(tests=os.path.dirname(__file__), stochastic=stochastic)
    return subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                          text=True).stdout


@skip_sanitized
@pytest.mark.parametrize("stochastic", [False, True])
def test_one_and_many_workers_give_identical_bytes(stochastic):
    one = run_with_workers(1, stochastic)
    assert one and all(run_with_workers(n, stochastic) == one for n in (2, 7))


@skip_sanitized
def test_forked_child_runs_parallel_ticks():
    code = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, {tests!r})
        from test_spatial_tick import migrating
        s = migrating(stochastic=True, n_demes=33, seed=2)
        s.run_tick()
        pid = os.fork()
        if pid == 0:
            s.run_steps(3, 0)
            os.write(1, s.state_snapshot()[1].tobytes().hex().encode())
            os._exit(0)
        os.waitpid(pid, 0)
        s.run_steps(3, 0)
        os.write(1, b"|" + s.state_snapshot()[1].tobytes().hex().encode())
    """).format(tests=os.path.dirname(__file__))
    env = dict(os.environ, MORVA_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, timeout=60).stdout
    child, parent = out.split("|")
    assert child and child == parent


# ---- triggered deme event ---------------------------------------------------------------------


def test_trigger_deme_event_refuses_unknown_demes_and_events():
    s = make()
    before = state(s)
    for deme, event in [(0, 4), (3, 0), (2**64 - 1, 3)]:
        with pytest.raises(ValueError, match="^unknown deme or hook event$"):
            s.trigger_deme_event(deme, event)
    with pytest.raises(OverflowError):
        s.trigger_deme_event(-1, 0)
    assert state(s) == before
    # A deme with state and a stream but past the ecology columns has no
    # ecology to copy: refused the same way.
    bp = builders.blueprint(n_demes=2)
    s = make(blueprint=bp, ecology_columns=builders.ecology_columns(2), n_demes=3)
    with pytest.raises(ValueError, match="^unknown deme or hook event$"):
        s.trigger_deme_event(2, 0)
    assert s.trigger_deme_event(1, 0) == 0


def test_trigger_with_empty_program_changes_nothing_in_any_state():
    s = make()
    s.stop()
    before = state(s)
    for event in range(4):
        assert s.trigger_deme_event(1, event) == 0
    assert state(s) == before and s.drain_eco_journal() == []


def test_fortran_ordered_columns_and_bank_arrays_are_read_row_major():
    survival = np.array([[0.9] * 6, [0.5] * 6, [0.7] * 6])  # one row per deme
    viability = np.linspace(0.5, 1.0, 18).reshape(2, 9)
    runs = []
    for order in (np.ascontiguousarray, np.asfortranarray):
        cols = builders.ecology_columns(3, survival_rates=order(survival))
        bank = [builders.genetics(viability_fitness=order(viability))]
        s = make(ecology_columns=cols, tensor_bank=bank)
        s.run_steps(2, 0)
        runs.append(state(s))
    assert runs[0] == runs[1]


def test_a_tick_that_could_not_be_counted_is_refused():
    s = make()
    s.set_state(np.ones((3, 2, 3, 3)), np.zeros((3, 3, 3, 3)), 2**63 - 1)
    with pytest.raises(RuntimeError, match="^tick counter overflow$"):
        s.run_tick()
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 2**63 - 1
