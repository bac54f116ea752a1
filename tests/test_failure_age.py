"""A stage of the age-structured lifecycle that fails leaves the state and the
stream as they were before it, in every form; its error names the stage and
the parameter or cell, and integer draws refuse a count they cannot take
instead of taking it saturated."""
import math

import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from session_support import freeze

A, Z = 3, 3
FORMS = {"deterministic": (False, False), "integer": (True, False), "continuous": (True, True)}
REPRODUCTION, SURVIVAL = 1, 3
TOO_LARGE = ("{}: {} ({}) is too large for integer draws, which take counts below 2^63; "
             "continuous draws take such sizes")


def session(form="deterministic", seed=1, **params):
    stochastic, continuous = FORMS[form]
    bp = b.blueprint(stochastic=stochastic, continuous_sampling=continuous)
    return eng.EngineSession(bp, b.params(**params), seed=seed)


def stage_of(form, name):
    return ("deterministic " if form == "deterministic" else "stochastic ") + name


def assert_failed_as_before(s, twin, info, message, phase, tick=0):
    """`s` failed a tick at `phase` with `message`; its state and stream are
    those of `twin`, which ran the stages before the failing one; what it
    holds can be exported and put back."""
    assert info.value.args[0] == message
    assert s.execution_state() == ("Failed", phase) and s.current_tick() == tick
    snap = s.snapshot_state()
    assert freeze(snap[:4]) == freeze(twin.snapshot_state()[:4])
    s.restore_state(*snap)
    s.set_state(snap[1], snap[2], snap[0])
    assert s.execution_state() == ("Ready", 0)


# ---- a failure after the stage has written ------------------------------------------------

def test_an_overflowing_survival_leaves_the_state_as_reproduction_left_it():
    ind = np.full(2 * A * Z, 10.0)
    ind[(1 * A + 2) * Z] = 1e308
    s, twin = (session(growth_mode=0, survival_rates=np.full(2 * A, 1.9)) for _ in range(2))
    for x in (s, twin):
        x.set_state(ind, np.zeros(A * Z * Z), 0)
    twin.reproduction()
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    assert_failed_as_before(s, twin, info,
                            "deterministic survival: the count of sex 1, age 2, genotype 0 is not finite (inf)",
                            SURVIVAL)


def test_a_regulation_factor_above_one_that_overflows_age_0_leaves_it_as_it_was():
    # Few juveniles against a steep growth rate: regulation scales age 0 up
    # some hundredfold, and a (broken) store of 1e307 with it.
    s = session(growth_mode=3, low_density_growth_rate=1e6)
    ind = np.full((2, A, Z), 10.0)
    ind[:, 0] = 1.0
    sperm = np.zeros((A, Z, Z))
    sperm[0, 0, 0] = 1e307
    s.set_state(ind.ravel(), sperm.ravel(), 0)
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == ("deterministic survival: the stored sperm of age 0, female genotype 0, "
                                  "male genotype 0 is not finite (inf)")
    assert freeze(s.snapshot_state()) == before


@pytest.mark.parametrize("params, message", [
    # Newborns past the largest double: found after the mating step rewrote the stored sperm.
    (dict(zygote_viability_fitness=np.full(2 * Z, 1e305)),
     "deterministic reproduction: the count of sex 0, age 0, genotype 0 is not finite (inf)"),
    # Eggs past the largest double.
    (dict(eggs_per_female=1e300, fecundity_fitness=np.full(2 * Z, 1e10)),
     "deterministic reproduction: the egg count of age 1, female genotype 0, male genotype 0 is not finite (inf)"),
])
def test_a_deterministic_reproduction_that_fails_puts_the_stored_sperm_back(params, message):
    s = session(**params)
    ind = np.full(2 * A * Z, 1e6)
    sperm = np.zeros((A, Z, Z))
    sperm[1:] = 1e5  # every adult class mated: the mating step rewrites every row
    s.set_state(ind, sperm.ravel(), 0)
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.reproduction()
    assert info.value.args[0] == message
    assert freeze(s.snapshot_state()) == before


@pytest.mark.parametrize("form", ["integer", "continuous"])
@pytest.mark.parametrize("age", [1, 2])
def test_a_broken_store_fails_stochastic_survival_before_any_class_is_drawn(form, age):
    s = session(form, growth_mode=0)
    ind = np.full(2 * A * Z, 10.0)
    sperm = np.zeros((A, Z, Z))
    sperm[age, 0] = [8, 4, 0]  # 12 stored by 10 females
    s.set_state(ind, sperm.ravel(), 0)
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == ("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
                                  f"(age={age}, g=0, n_f_raw=10, total_sperm=12)")
    assert info.value.__notes__ == [f"females of age {age}, genotype 0 store more sperm (12) than their count (10)"]
    assert freeze(s.snapshot_state()) == before


# ---- counts an integer draw cannot take -----------------------------------------------------

def growing(form, seed=3):
    # No regulation, 50 eggs a female: the population grows some twentyfold a tick.
    return session(form, seed, growth_mode=0)


@pytest.mark.parametrize("form", FORMS)
def test_unregulated_growth_fails_where_the_form_cannot_go_on(form):
    s = growing(form)
    with pytest.raises(RuntimeError) as info:
        s.run(3000, 0)
    message = info.value.args[0]
    state, phase = s.execution_state()
    tick = s.current_tick()
    assert state == "Failed" and tick < 3000
    if form == "integer":
        # Before: levelled off at about 1.74e18 a cell, "Ready", for thousands of ticks.
        assert "is too large for integer draws" in message and tick < 40
        assert s.state_snapshot()[1].max() < 2.0**63
    else:
        assert "is not finite" in message
    # The state is that before the failing stage: a twin run to the same
    # tick, then through the stages before it.
    twin = growing(form)
    assert twin.run(tick, 0)[0] == tick
    if phase == SURVIVAL:
        twin.reproduction()
    assert_failed_as_before(s, twin, info, message, phase, tick)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("growth_mode", [1, 2, 3, 4])
def test_an_age_0_total_past_the_largest_double_is_named(form, growth_mode):
    # Each cell finite, their total not: a regulated size f x inf is NaN
    # (f = 0), which named "the regulated size" as if a count were NaN.
    ind = np.full((2, A, Z), 10.0)
    ind[:, 0, 0] = 1.5e308
    s = session(form, growth_mode=growth_mode)
    s.set_state(ind.ravel(), np.zeros(A * Z * Z), 0)
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == stage_of(form, "survival") + ": the age-0 class total is not finite (inf)"
    assert freeze(s.snapshot_state()) == before


@pytest.mark.parametrize("ind_cell, sperm_cell, stage, what, value", [
    # A male class of survival.
    ((1, 2, 0), None, "survival", "the count of sex 1, age 2, genotype 0", 1e19),
    # A stored entry drawn by survival (and by the mating step before it).
    ((0, 2, 1), (2, 1, 2), "reproduction", "the stored sperm of age 2, female genotype 1, male genotype 2", 1e19),
    # Virgins of a class: its count less what it stores.
    ((0, 1, 2), None, "reproduction", "the virgins of age 1, genotype 2", 1e19),
])
def test_integer_draws_refuse_a_count_past_their_limit(ind_cell, sperm_cell, stage, what, value):
    s = session("integer", growth_mode=0)
    ind = np.full((2, A, Z), 10.0)
    sperm = np.zeros((A, Z, Z))
    ind[ind_cell] = value
    if sperm_cell is not None:
        sperm[sperm_cell] = value
    s.set_state(ind.ravel(), sperm.ravel(), 0)
    if stage == "survival":
        s.reproduction()
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        getattr(s, stage)()
    assert info.value.args[0] == TOO_LARGE.format("stochastic " + stage, what, "10000000000000000000")
    assert freeze(s.snapshot_state()) == before


def test_integer_draws_refuse_eggs_past_their_limit():
    # A Poisson mean of about 1e19 eggs gives a count past 2^63.
    s = session("integer", eggs_per_female=1e13, fecundity_fitness=np.ones(2 * Z))
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0, 0] = 1e6
    ind = np.full(2 * A * Z, 10.0)
    ind[(0 * A + 1) * Z] = 1e6
    s.set_state(ind, sperm.ravel(), 0)
    s.set_execution_flags(True, False, True, 0)  # fixed egg count: the mean, rounded
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.reproduction()
    message = info.value.args[0]
    assert message.startswith("stochastic reproduction: the eggs of age 1, female genotype 0, male genotype ")
    assert "is too large for integer draws" in message
    assert freeze(s.snapshot_state()) == before


# ---- what is not finite is named --------------------------------------------------------------

def nan_at(name, index):
    if index is None:
        return math.nan
    value = np.array(getattr(b.params(), name), dtype=float)
    value[index] = math.nan
    return value


# (parameter, index, growth modes, forms, phase, what it is named)
NAN_CASES = [
    ("survival_rates", 4, (1, 2, 3, 4), tuple(FORMS), SURVIVAL, "survival_rates of sex 1, age 1"),
    ("survival_rates", 0, (1, 2, 3, 4), tuple(FORMS), SURVIVAL, "survival_rates of sex 0, age 0"),
    ("viability_fitness", 7, (1, 2, 3, 4), tuple(FORMS), SURVIVAL, "viability_fitness of sex 0, age 2, genotype 1"),
    ("competition_weights", 0, (2, 3, 4), tuple(FORMS), SURVIVAL, "competition_weights of age 0"),
    ("carrying_capacity", None, (2, 3, 4), tuple(FORMS), SURVIVAL, "carrying_capacity"),
    ("mating_rates", 5, (1, 2), tuple(FORMS), REPRODUCTION, "mating_rates of sex 1, age 2"),
    ("fecundity_fitness", 4, (1, 2), tuple(FORMS), REPRODUCTION, "fecundity_fitness of sex 1, genotype 1"),
    ("sexual_selection_fitness", 5, (1, 4), ("integer", "continuous"), REPRODUCTION,
     "sexual_selection_fitness of female genotype 1, male genotype 2"),
    ("offspring_tensor", 13, (1, 3), ("integer", "continuous"), REPRODUCTION,
     "offspring_tensor of female genotype 1, male genotype 1, offspring genotype 1"),
    ("eggs_per_female", None, (1, 2), ("integer", "continuous"), REPRODUCTION, "eggs_per_female"),
    ("zygote_viability_fitness", 5, (1, 2), tuple(FORMS), REPRODUCTION, "zygote_viability_fitness of sex 1, genotype 2"),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name, index, modes, forms, phase, what", NAN_CASES, ids=[f"{c[0]}-{c[1]}" for c in NAN_CASES])
def test_a_nan_parameter_is_named_in_every_form_and_growth_mode(form, name, index, modes, forms, phase, what):
    if form not in forms:
        pytest.skip("a deterministic stage reads this NaN as nothing")
    # The stages on their own: a tick refuses a NaN hook scalar at its first
    # commit already.
    stage = "reproduction" if phase == REPRODUCTION else "survival"
    for mode in modes:
        params = {name: nan_at(name, index), "growth_mode": mode}
        s, twin = session(form, **params), session(form, **params)
        if phase == SURVIVAL:
            s.reproduction()
            twin.reproduction()
        with pytest.raises(RuntimeError) as info:
            getattr(s, stage)()
        assert info.value.args[0] == f"{stage_of(form, stage)}: {what} is not finite (NaN)"
        assert freeze(s.snapshot_state()[:4]) == freeze(twin.snapshot_state()[:4])


# A factor of 0 against eggs per pair that overflow (female fecundity times
# eggs_per_female past the largest double): nobody reproduces, nobody is
# fertile, or every male fecundity is 0. Each lays no eggs, in every form,
# as in the discrete-generation model; the NaN that 0 times inf makes was
# named as an egg count before.
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("overrides", [
    dict(fecundity_fitness=np.full(6, 1e300), reproduction_rates=np.zeros(3)),
    dict(fecundity_fitness=np.full(6, 1e300), fertility=np.zeros(3)),
    dict(fecundity_fitness=np.array([1e307] * 3 + [0.0] * 3)),
], ids=["no reproduction", "no fertility", "no male fecundity"])
def test_a_factor_of_0_lays_no_eggs_in_every_form(overrides, form):
    s = session(form, growth_mode=0, **overrides)
    s.run(1, 0)
    assert s.execution_state() == ("Ready", 0)
    ind = s.snapshot_state()[1].reshape(2, 3, 3)
    assert ind[:, 1].tolist() == [[0.0] * 3] * 2  # no newborns, now of age 1
