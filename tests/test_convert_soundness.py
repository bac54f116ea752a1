"""A hook `convert` leaves every female cell's stored sperm within the bound of
what remains of her, in every form, and a convert that would write an
infinite count changes nothing."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng

A = 3
FORMS = {"deterministic": (False, False), "integer": (True, False), "continuous": (True, True)}


def session(form, Z, seed=1):
    stochastic, continuous = FORMS[form]
    bp = b.blueprint(n_ages=A, n_ztypes=Z, stochastic=stochastic, continuous_sampling=continuous)
    return eng.EngineSession(bp, b.params(n_ages=A, n_ztypes=Z), seed=seed)


def store_excess(s, Z):
    """Per female cell: how far her stored sperm exceeds her count, over the
    bound the lifecycle allows (above 0: beyond it)."""
    _, ind, sperm = s.state_snapshot()
    females, stored = ind.reshape(2, A, Z)[0], sperm.reshape(A, Z, Z).sum(-1)
    return (stored - females) - 1e-10 * np.maximum(1.0, np.maximum(females, stored))


def one_female_cell(Z, age, z, count, row):
    ind, sperm = np.zeros((2, A, Z)), np.zeros((A, Z, Z))
    ind[0, age, z] = count
    sperm[age, z] = row
    return ind.ravel(), sperm.ravel()


# 5.25 females storing 2.3e-10 more than them: within the bound of her count,
# as migration leaves such cells. Converting 88% of her into males used to
# keep that whole excess over the 0.63 left.
ROUNDED_STORE = one_female_cell(2, 2, 1, 5.2547229669285676, [4.163778430790187, 1.0909445363712107])
TO_MALES = b.op("convert", 0.88, pairs=[((0, 2, 1), (1, 1, 1))])


@pytest.mark.parametrize("form", FORMS)
def test_a_convert_of_a_store_within_rounding_leaves_a_tick_that_runs(form):
    for seed in range(20):
        s = session(form, 2, seed)
        s.set_state(*ROUNDED_STORE, 0)
        s.set_hook_program(b.hook_program([b.hook(0, [TO_MALES])]))
        s.run(1, 0)
        assert s.execution_state()[0] == "Ready"


@pytest.mark.parametrize("form", ["deterministic", "continuous"])
def test_the_source_of_a_convert_keeps_her_store_within_her_count(form):
    s = session(form, 2, seed=5)
    s.set_state(*ROUNDED_STORE, 0)
    s.set_hook_program(b.hook_program([b.hook(0, [TO_MALES])]))
    s.trigger_event(0)
    assert (store_excess(s, 2) <= 0.0).all()


def test_two_pairs_from_one_source_leave_no_cancellation_above_her_count():
    # 2 x 0.4999999 of 3,012,345.678 mated females leave 0.60 of them; the
    # subtractions from the large amounts leave their rounding (1.16e-10
    # used to remain above her count).
    Z = 3
    s = session("deterministic", Z)
    s.set_state(*one_female_cell(Z, 1, 0, 3012345.678, [1000000.123, 2000000.5, 12345.055]), 0)
    pairs = [((0, 1, 0), (0, 1, 1)), ((0, 1, 0), (1, 1, 0))]
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("convert", 0.4999999, pairs=pairs)])]))
    s.trigger_event(0)
    assert (store_excess(s, Z) <= 0.0).all()


@pytest.mark.parametrize("form", ["deterministic", "continuous"])
@pytest.mark.parametrize("op, empty, source", [
    # Age 0's males move onto an empty cell, then its females onto 1e308.
    (b.op("convert", 1.0, source_z=0, target_z=1), (1, 0, 1), (1, 0, 0)),
    # A first pair moves onto an empty cell, a second one onto 1e308.
    (b.op("convert", 1.0, pairs=[((1, 2, 2), (1, 0, 0)), ((0, 1, 0), (0, 1, 1))]), (1, 0, 0), (1, 2, 2)),
])
def test_a_convert_that_would_write_an_infinite_count_changes_nothing(form, op, empty, source):
    Z = 3
    s = session(form, Z)
    ind = np.full((2, A, Z), 1e308)
    ind[empty] = 0.0
    sperm = np.full(A * Z * Z, 1e307)
    s.set_state(ind.ravel(), sperm, 0)
    s.set_hook_program(b.hook_program([b.hook(0, [op])]))
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(0)
    assert info.value.args[0] == "Op.convert: the count of a target cell is not finite (inf)"
    assert s.execution_state()[0] == "Failed"
    # The move before it stays made; the failing one left both its cells and
    # their stored sperm as they were.
    ind[empty], ind[source] = 1e308, 0.0
    _, got_ind, got_sperm = s.state_snapshot()
    assert got_ind.tolist() == ind.ravel().tolist() and got_sperm.tolist() == sperm.tolist()
