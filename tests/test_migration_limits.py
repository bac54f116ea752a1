"""A landscape's migration within what a double holds and an integer draw
takes: a move that adds past the largest double fails naming the class it
could not hold, and integer draws refuse a class of 2^63 or more; either
way the state and the streams stay as the demes' lifecycles left them."""
import types

import numpy as np
import pytest

import morva._engine_rs as eng

A, Z, D = 3, 1, 2
BIG = 1e19  # above 2^63
LIMIT_TEXT = ("is too large for integer draws, which take counts below 2^63; continuous draws take "
              "such sizes")
FORMS = {"deterministic": (False, False), "integer": (True, False), "continuous": (True, True)}


def land(form, big, rate=1.0):
    """Deme 0 sends everyone to deme 1; males of age 1 only, `big` in each deme."""
    stochastic, continuous = FORMS[form]
    one = np.ones
    bp = types.SimpleNamespace(
        adult_ages=np.array([1, 2]), n_sexes=2, n_ages=A, n_ztypes=Z, n_gtypes=1, n_glabs=1,
        new_adult_age=1, stochastic=stochastic, continuous_sampling=continuous, fixed_egg_count=False,
        has_sex_chromosomes=False, discrete_generation=False, extreme_speed_mode=1, ztype_names=["a"],
        gtype_names=["g"], female_only_by_sex_chrom=np.zeros(Z, bool), male_only_by_sex_chrom=np.zeros(Z, bool),
        initial_individual_count=np.zeros(2 * A * Z), initial_sperm_storage=np.zeros(0), n_demes=D,
        migration_indptr=np.array([0, 1, 1]), migration_dest_idx=np.array([1]), migration_weights=np.array([1.0]))
    cols = dict(
        carrying_capacity=np.full(D, 1e3), eggs_per_female=np.full(D, 10.0), sex_ratio=np.full(D, 0.5),
        sperm_displacement_rate=np.full(D, 0.1), low_density_growth_rate=np.full(D, 2.0),
        external_expected_eggs=np.full(D, -1.0), growth_mode=np.full(D, 1), survival_rates=one(2 * A * D),
        mating_rates=one(2 * A * D), reproduction_rates=one(A * D), fertility=one(A * D),
        competition_weights=one(A * D), migration_rate=np.full(2 * A * D, rate))
    var = dict(
        viability_fitness=one(2 * A * Z), fecundity_fitness=one(2 * Z), sexual_selection_fitness=one(Z * Z),
        zygote_viability_fitness=one(2 * Z), offspring_tensor=one(Z ** 3), meiosis_map=one(2 * Z),
        female_ztype_compatibility=one(Z), male_ztype_compatibility=one(Z))
    start = np.zeros((D, 2, A, Z))
    start[:, 1, 1, 0] = big
    return eng.HeterogeneousSpatialEngineSession(bp, cols, [var], np.zeros(D, np.int64), start,
                                                 np.zeros((D, A, Z, Z)), 0, seed=1)


def swell_late(s, amount):
    """A "late" callback adding `amount` to the adult males of every deme."""
    def late(ind, sperm, tick, deme):
        ind.reshape(2, A, Z)[1, 1:] += amount
        return 0
    s.set_python_callbacks([], [], [late])


def failure(s):
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    return info.value.args[0], info.value.__notes__


def state(s):
    tick, ind, sperm = s.state_snapshot()
    return tick, ind.tobytes(), sperm.tobytes()


def assert_streams_equal(a, b):
    """Both sessions draw alike from here: the same state, rates 0.5, one tick."""
    for s in (a, b):
        s.set_python_callbacks([], [], [])
        s.set_migration_rate(np.full(2 * A * D, 0.5))
        s.set_state(np.full((D, 2, A, Z), 40.0), np.zeros((D, A, Z, Z)), 0)
        s.run_tick()
    assert state(a) == state(b)


@pytest.mark.parametrize("form", ["deterministic", "continuous"])
def test_a_move_past_the_largest_double_fails_naming_the_class_and_keeps_the_lifecycles_state(form):
    s, stay = land(form, 1e308), land(form, 1e308, rate=0.0)
    stage = "deterministic" if form == "deterministic" else "stochastic"
    assert failure(s) == (f"{stage} migration: the count of sex 1, age 2, genotype 0 of deme 1 is not "
                          "finite (inf)", ["in migration at tick 0"])
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0
    # The lifecycles ran, nobody moved: what the twin that moves nobody holds.
    assert stay.run_tick() == 1
    assert state(s)[1:] == state(stay)[1:]
    assert np.isfinite(s.state_snapshot()[1]).all()
    assert_streams_equal(s, stay)


@pytest.mark.parametrize("rate", [1.0, 0.5])
def test_integer_draws_refuse_a_class_of_2_63_or_more_and_change_nothing(rate):
    s, stay = land("integer", 10.0, rate), land("integer", 10.0, rate=0.0)
    for x in (s, stay):
        swell_late(x, BIG)
    message, notes = failure(s)
    # 1e19 + 10 is 1e19 as a double.
    assert message == ("stochastic migration: the count of sex 1, age 2, genotype 0 of deme 0 "
                       f"(10000000000000000000) {LIMIT_TEXT}")
    assert notes == ["in migration at tick 0"]
    assert stay.run_tick() == 1
    assert state(s)[1:] == state(stay)[1:]
    assert_streams_equal(s, stay)


def test_integer_draws_take_a_class_just_below_2_63_and_one_that_stays():
    # 2^63 - 1024 is the largest double an int64 holds; a class that does
    # not move is never drawn, whatever its size.
    below = land("integer", 0.0)
    swell_late(below, 2.0**63 - 1024)
    assert below.run_tick() == 1
    ind = below.state_snapshot()[1].reshape(D, 2, A, Z)
    assert ind[1, 1, 2, 0] == 2 * (2.0**63 - 1024) and ind[0, 1, 2, 0] == 0.0
    still = land("integer", 0.0, rate=0.0)
    swell_late(still, BIG)
    assert still.run_tick() == 1
    assert (still.state_snapshot()[1].reshape(D, 2, A, Z)[:, 1, 2, 0] == BIG).all()


def test_the_standalone_integer_move_refuses_it_too():
    ind, sperm = np.zeros((2, 2, 1, 1)), np.zeros((2, 1, 1, 1))
    ind[1, 0, 0, 0] = BIG
    graph = (np.array([0, 1, 2], np.int64), np.array([1, 0], np.int64), np.ones(2))
    with pytest.raises(RuntimeError) as info:
        eng.migrate_csr_stochastic(ind, sperm, *graph, np.full(4, 0.5), 0, False)
    assert info.value.args[0].startswith("stochastic migration: the count of sex 0, age 0, genotype 0 of deme 1 (")
    assert info.value.args[0].endswith(LIMIT_TEXT)
