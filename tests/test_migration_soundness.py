"""Migration writes no count below zero from a sound state, at every size.

A sound state holds finite counts at or above zero and stored sperm at or
below each female count (a hair above it being rounding). What rounding
leaves below zero in a class that was sound is written as 0, class by class;
a class written as 0 keeps no stored sperm."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng

# Deme 0's weights normalised by division: they sum to a hair above 1.
SHARES = [0.6156387293626171, 0.3414842396346318, 0.042877031002751226]


def assert_sound(ind, sperm, shape):
    """Finite counts at or above zero, stored sperm at or below the females
    (relative 1e-9)."""
    d, _, a, z = shape
    ind, sperm = ind.reshape(shape), sperm.reshape(d, a, z, z)
    assert np.isfinite(ind).all() and np.isfinite(sperm).all()
    assert ind.min() >= 0.0 and sperm.min() >= 0.0
    females, stored = ind[:, 0], sperm.sum(axis=-1)
    assert (stored - females <= 1e-9 * np.maximum(1.0, females)).all()


def assert_survives(ind, sperm, shape):
    """Sound, and within the bound the lifecycle's own check of the sperm
    store allows: 1e-10 of the larger of 1 and the two amounts."""
    assert_sound(ind, sperm, shape)
    d, _, a, z = shape
    females, stored = ind.reshape(shape)[:, 0], sperm.reshape(d, a, z, z).sum(axis=-1)
    assert (stored - females <= 1e-10 * np.maximum(1.0, np.maximum(females, stored))).all()


def landscape(model="age_structured", mode="deterministic", K=3e9, D=4):
    """Deme 0 sends all its new adults to the three others; nobody else moves.
    Every cell starts at K / 3."""
    discrete = model == "discrete_generation"
    A = 2 if discrete else 3
    bp = b.blueprint(n_ages=A, n_demes=D, stochastic=mode != "deterministic",
                     continuous_sampling=mode == "continuous", discrete_generation=discrete,
                     migration_indptr=np.r_[0, np.full(D, 3)].astype(np.int64),
                     migration_dest_idx=np.arange(1, 4, dtype=np.int64),
                     migration_weights=np.array(SHARES))
    rate = np.zeros((D, 2, A))
    rate[0, :, 1] = 1.0
    ind, sperm = b.spatial_state(bp, count=K / 3)
    return eng.HeterogeneousSpatialEngineSession(
        blueprint=bp, ecology_columns=b.ecology_columns(D, A, carrying_capacity=np.full(D, K),
                                                        migration_rate=rate.ravel()),
        tensor_bank=[b.genetics(A)], deme_variant_ids=np.zeros(D, np.int64),
        individual_count_all=ind, sperm_storage_all=sperm, tick=0, model=model, seed=3)


def check_tick(s, shape):
    tick, ind, sperm = s.state_snapshot()
    assert s.execution_state() == ("Ready", 0)
    assert_sound(ind, sperm, shape)
    return tick, ind, sperm


def test_a_deme_sending_everyone_along_shares_summing_past_one_writes_no_negative():
    # Deme 0's remainders fall a hair below zero (-1.19e-7 at tick 2), while
    # at 1e9 females some virgins count falls short by rounding: a class that
    # is sound by the relative tolerance must not keep the others' hairs.
    s = landscape()
    for _ in range(4):
        s.run_tick()
        tick, ind, sperm = check_tick(s, (4, 2, 3, 3))
    # The landscape takes its own state back, bit for bit.
    s.set_state(ind.reshape(4, 2, 3, 3), sperm.reshape(4, 3, 3, 3), tick)
    again = s.state_snapshot()
    assert again[1].tobytes() == ind.tobytes() and again[2].tobytes() == sperm.tobytes()


@pytest.mark.parametrize("K", [1e3, 1e9, 1e12])
@pytest.mark.parametrize("model,mode", [
    ("age_structured", "deterministic"), ("age_structured", "integer"), ("age_structured", "continuous"),
    ("discrete_generation", "deterministic"), ("discrete_generation", "integer"),
    ("discrete_generation", "continuous"),
])
def test_every_form_stays_sound_at_every_size(model, mode, K):
    s = landscape(model, mode, K)
    shape = (4, 2, 2 if model == "discrete_generation" else 3, 3)
    for _ in range(200):
        s.run_tick()
        tick, ind, sperm = check_tick(s, shape)
    s.set_state(ind.reshape(shape), sperm.reshape(shape[0], shape[2], 3, 3), tick)


@pytest.mark.parametrize("form", ["deterministic", "integer", "continuous"])
def test_a_deme_sending_everyone_leaves_a_sound_state(form):
    # Rate 1 sends every unit whole along shares normalised by division; what
    # each unit leaves is a hair of either sign (integer draws: up to half an
    # individual of a fractional count), and the hairs of a female class can
    # leave more stored sperm than females in it.
    rng = np.random.default_rng(0)
    indptr, dest = np.array([0, 3, 3, 3, 3], np.int64), np.array([1, 2, 3], np.int64)
    rate = np.zeros((4, 2, 3))
    rate[0] = 1.0
    for trial in range(40):
        weights = rng.random(3)
        weights /= weights.sum()
        ind = rng.random((4, 2, 3, 3)) * 10.0 ** (trial % 13)
        sperm = ind[:, 0, :, :, None] * rng.dirichlet(np.ones(4), (4, 3, 3))[..., :3]
        if form == "deterministic":
            out = eng.migrate_csr_deterministic(ind, sperm, indptr, dest, weights, rate.ravel(), False)
        else:
            out = eng.migrate_csr_stochastic(ind, sperm, indptr, dest, weights, rate.ravel(), trial,
                                             form == "continuous")
        assert_survives(*out, ind.shape)


def test_integer_draws_of_a_fraction_leave_no_count_below_zero():
    # 250.6 males and 2.1 virgins plus 1.6 mated females, all leaving: the
    # draws move 251, 2 and 2 of them.
    ind, sperm = np.zeros((2, 2, 1, 1)), np.zeros((2, 1, 1, 1))
    ind[0, :, 0, 0] = [3.7, 250.6]
    sperm[0] = 1.6
    graph = (np.array([0, 1, 1], np.int64), np.array([1], np.int64), np.ones(1))
    out, out_sperm = eng.migrate_csr_stochastic(ind, sperm, *graph, np.ones(4), 0, False)
    assert out.ravel().tolist() == [0.0, 0.0, 4.0, 251.0]
    assert out_sperm.ravel().tolist() == [0.0, 2.0]


def over_stored_stack():
    """10 females of deme 0 (age 2, genotype 1) storing 20, all leaving for deme 1."""
    ind, sperm = np.zeros((2, 2, 3, 2)), np.zeros((2, 3, 2, 2))
    ind[0, 0, 2, 1] = 10.0
    sperm[0, 2, 1, 0] = 20.0
    graph = (np.array([0, 1, 1], np.int64), np.array([1], np.int64), np.ones(1))
    return ind, sperm, graph


@pytest.mark.parametrize("continuous", [False, True])
def test_drawn_migration_refuses_a_store_above_its_females(continuous):
    ind, sperm, graph = over_stored_stack()
    with pytest.raises(RuntimeError) as info:
        eng.migrate_csr_stochastic(ind, sperm, *graph, np.ones(12), 0, continuous)
    assert info.value.args[0] == ("stochastic migration: females of deme 0, age 2, genotype 1 store more "
                                  "sperm (20) than their count (10)")
    # The deterministic move writes no count below zero from it.
    out, _ = eng.migrate_csr_deterministic(ind, sperm, *graph, np.ones(12), False)
    assert out.min() >= 0.0


@pytest.mark.parametrize("continuous", [False, True])
def test_a_landscape_tick_refuses_it_in_migration_and_keeps_the_class(continuous):
    # A "late" callback of deme 1 leaves each of its female classes storing
    # twice her count; migration then meets them.
    D, A, Z = 3, 3, 3
    bp = b.blueprint(n_ages=A, n_ztypes=Z, n_demes=D, stochastic=True, continuous_sampling=continuous)
    ind, sperm = b.spatial_state(bp)
    s = eng.HeterogeneousSpatialEngineSession(
        blueprint=bp, ecology_columns=b.ecology_columns(D, A, migration_rate=np.full(D * 2 * A, 0.2)),
        tensor_bank=[b.genetics(A, Z)], deme_variant_ids=np.zeros(D, np.int64),
        individual_count_all=ind, sperm_storage_all=sperm, tick=0, model="age_structured", seed=4)
    s.set_hook_program(b.hook_program([b.hook(2, selector=(1, (1,)), slot=0)]))

    def over_store(ind, sperm, tick, deme):
        sperm.reshape(A, Z, Z)[:, :, 0] = 2.0 * ind.reshape(2, A, Z)[0]
        return 0
    s.set_python_callbacks([], [], [over_store])
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert info.value.args[0].startswith("stochastic migration: females of deme 1, age 1, genotype 0 store more")
    assert "in migration at tick 0" in info.value.__notes__
    _, ind, sperm = s.state_snapshot()
    ind, sperm = ind.reshape(D, 2, A, Z), sperm.reshape(D, A, Z, Z)
    assert ind.min() >= 0.0 and s.execution_state()[0] == "Failed"
    # Nobody moved: deme 1's females of age 1 still store twice their count.
    assert (sperm[1, 1].sum(-1) == 2.0 * ind[1, 0, 1]).all()
