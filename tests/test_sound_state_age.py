"""Age-structured states stay sound at every population size.

Stored sperm above the female count is told apart from rounding relative to
the counts compared; integer draws take fractional states as they are; a
deterministic stage or a hook edit that would write a count that is not
finite fails instead, naming the parameter that made it so; and age 0's
stored sperm leaves or shrinks with its females."""
import math

import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
import spatial_support
from session_support import freeze

A, Z = 3, 3
FORMS = {"deterministic": (False, False), "integer": (True, False), "continuous": (True, True)}


def session(form="deterministic", seed=1, **params):
    stochastic, continuous = FORMS[form]
    bp = b.blueprint(stochastic=stochastic, continuous_sampling=continuous)
    return eng.EngineSession(bp, b.params(**params), seed=seed)


def assert_sound(ind, sperm):
    """Counts finite and not negative, and no female cell storing more sperm
    than she has members (relative 1e-9)."""
    assert np.isfinite(ind).all() and np.isfinite(sperm).all()
    assert (ind >= 0).all() and (sperm >= 0).all()
    females = ind.reshape(-1, 2, A, Z)[:, 0]
    stored = sperm.reshape(-1, A, Z, Z).sum(axis=3)
    assert (stored <= females + 1e-9 * np.maximum(females, 1.0)).all()


def with_row(females, row):
    """10 of everything, except female cell (age 1, genotype 0) holding
    `females` and storing `row`."""
    ind = np.full(2 * A * Z, 10.0)
    ind[1 * Z + 0] = females
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0] = row
    return ind, sperm.ravel()


# ---- stored sperm above the count: rounding or a break ------------------------------------

TWO_MILLION_F = 400828.26884166885  # a class of the two-million run that failed ...
TWO_MILLION_T = 400828.26884166896  # ... storing sperm one unit in the last place above it
SURVIVAL_BREAK = ("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
                  "(age=1, g=0, n_f_raw={}, total_sperm={})")


@pytest.mark.parametrize("seed", range(4))
def test_continuous_draws_near_two_million_never_fail_for_rounding(seed):
    s = session("continuous", seed, carrying_capacity=2e6)
    assert s.run(300, 0)[0] == 300
    tick, ind, sperm = s.state_snapshot()
    assert_sound(ind, sperm)
    s.set_state(ind, sperm, tick)


@pytest.mark.parametrize("form, females, row, message", [
    ("continuous", TWO_MILLION_F, [TWO_MILLION_T, 0, 0], None),
    ("integer", TWO_MILLION_F, [TWO_MILLION_T, 0, 0], None),
    # Virgins rounded up to mate: 250.6 females store 251 (251 as rounded numbers).
    ("integer", 250.6, [251, 0, 0], None),
    # Fractional entries that fit as the rounded numbers the draws take.
    ("integer", 26.0, [13.1, 13.1, 0], None),
    # Half an individual too many, from the rounding of 0.5 virgins.
    ("integer", 2.0, [2.5, 0, 0], None),
    # A fractional class: half an individual per entry and for the virgins.
    ("integer", 250.6, [126, 126, 0], None),
    # Real breaks.
    ("integer", 10.0, [8, 4, 0], SURVIVAL_BREAK.format(10, 12)),
    ("continuous", 10.0, [8, 4, 0], SURVIVAL_BREAK.format(10, 12)),
    ("continuous", 26.0, [13.1, 13.1, 0], SURVIVAL_BREAK.format(26, 26.2)),
])
def test_survival_tells_rounding_from_a_broken_store(form, females, row, message):
    s = session(form, growth_mode=0)
    s.set_state(*with_row(females, row), 0)
    if message is not None:
        with pytest.raises(RuntimeError) as info:
            s.survival()
        assert info.value.args[0] == message
        return
    s.survival()
    _, ind, sperm = s.state_snapshot()
    assert_sound(ind, sperm)
    if form == "integer":
        assert (ind == np.round(ind)).all() and (sperm == np.round(sperm)).all()


@pytest.mark.parametrize("form", ["integer", "continuous"])
def test_a_broken_store_in_age_0_fails_before_regulation_changes_anything(form):
    s = session(form, carrying_capacity=20.0)
    ind, sperm = with_row(10.0, [0, 0, 0])
    sperm.reshape(A, Z, Z)[0, 0] = [8, 4, 0]  # 12 > the 10 females of age 0, genotype 0
    s.set_state(ind, sperm, 0)
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == SURVIVAL_BREAK.replace("age=1", "age=0").format(10, 12)
    assert freeze(s.snapshot_state()) == before


TARGET_BREAK = "Invalid state: n_virgins < 0 in apply_target_with_sperm: n_virgins_raw={}, n_f_raw={}, total_sperm={}"


@pytest.mark.parametrize("form, females, row, message", [
    ("continuous", TWO_MILLION_F, [TWO_MILLION_T, 0, 0], None),
    # Taken as 250 females storing 250.4.
    ("integer", 250.4, [250.4, 0, 0], None),
    ("integer", 26.0, [13.1, 13.1, 0], None),
    ("integer", 4.0, [5.5, 0, 0], TARGET_BREAK.format(-1.5, 4, 5.5)),
    ("continuous", 4.0, [5.5, 0, 0], TARGET_BREAK.format(-1.5, 4, 5.5)),
])
def test_a_target_edit_tells_rounding_from_a_broken_store(form, females, row, message):
    s = session(form)
    s.set_state(*with_row(females, row), 0)
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("scale", 0.5, ages=[1], zidx=[0], male=False)])]))
    if message is not None:
        with pytest.raises(RuntimeError) as info:
            s.trigger_event(0)
        assert info.value.args[0] == message
        return
    assert s.trigger_event(0) == 0
    _, ind, sperm = s.state_snapshot()
    assert_sound(ind, sperm)
    assert ind[1 * Z] < females
    if form == "integer":
        assert ind[1 * Z] == round(ind[1 * Z]) and (sperm == np.round(sperm)).all()


# ---- integer draws from fractional states ---------------------------------------------------

@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("females, row, displacement", [
    (250.6, [0, 0, 0], 0.05),  # every virgin mates (rate 1): 251 of them
    (26.0, [13.1, 13.1, 0], 0.05),  # 26.2 stored, 26 as rounded numbers
    # 1.2 stored, 2 as rounded numbers; rounded one by one, 1 virgin and
    # two stored entries of 1 would all mate again: 3 of 2 females.
    (2.0, [0.6, 0.6, 0], 1.0),
])
def test_integer_draws_take_a_fractional_state_as_it_is(females, row, displacement, seed):
    ind = np.full(2 * A * Z, 10.0)
    ind.reshape(2, A, Z)[0, 1:] = females
    sperm = np.zeros((A, Z, Z))
    sperm[1:] = row
    bp = b.blueprint(stochastic=True, initial_individual_count=ind, initial_sperm_storage=sperm.ravel())
    s = eng.EngineSession(bp, b.params(sperm_displacement_rate=displacement), seed=seed)
    # Nothing is rounded on the way in or out.
    for _ in range(2):
        tick, got_ind, got_sperm = s.state_snapshot()
        assert (got_ind.tobytes(), got_sperm.tobytes()) == (ind.tobytes(), sperm.tobytes())
        s.set_state(got_ind, got_sperm, tick)
    _, rows, _ = s.run(5, 1)
    assert s.execution_state() == ("Ready", 0)
    after = rows[1:, 1:]
    assert (after == np.round(after)).all()
    assert_sound(after[-1, :2 * A * Z], after[-1, 2 * A * Z:])


@pytest.mark.parametrize("decrease", ["hook scale", "regulation"])
def test_a_drawn_decrease_of_a_fractional_female_class_never_grows_it(decrease):
    # 2 females storing 0.6 and 0.6 have no virgins as integer draws take
    # them: rounded one by one, 1 virgin and two entries of 1 could keep 3.
    age = 1 if decrease == "hook scale" else 0
    for seed in range(40):
        s = session("integer", seed, growth_mode=1, carrying_capacity=1.0, survival_rates=np.ones(2 * A))
        ind, sperm = with_row(2.0, [0.6, 0.6, 0])
        if decrease == "hook scale":
            s.set_state(ind, sperm, 0)
            s.set_hook_program(b.hook_program([b.hook(0, [b.op("scale", 0.9, ages=[1], zidx=[0], male=False)])]))
            assert s.trigger_event(0) == 0
        else:
            # Age 0 holds only these females; regulation keeps one individual.
            ind.reshape(2, A, Z)[:, 0] = 0.0
            ind.reshape(2, A, Z)[0, 0, 0] = 2.0
            s.set_state(ind, sperm.reshape(A, Z, Z)[[1, 0, 2]].ravel(), 0)
            s.survival()
        _, got_ind, got_sperm = s.state_snapshot()
        assert got_ind.reshape(2, A, Z)[0, age, 0] <= 2.0
        assert_sound(got_ind, got_sperm)


@pytest.mark.parametrize("n_gtypes, capacity, seed", [(2, 1000.0, 0), (3, 1000.0, 2), (4, 100.0, 6), (4, 1000.0, 1)])
def test_integer_draws_started_from_a_deterministic_state_never_fail_for_rounding(n_gtypes, capacity, seed):
    # Every female remates (displacement 1), so every stored entry is drawn
    # rounded, and selection leaves some partner shares at 0.
    z = n_gtypes * n_gtypes
    meiosis, offspring = b.gamete_pairs(n_gtypes)
    selection = np.random.default_rng(seed).uniform(0.2, 1.0, z * z)
    params = b.params(n_ztypes=z, n_gtypes=n_gtypes, carrying_capacity=capacity, sperm_displacement_rate=1.0,
                      offspring_tensor=offspring.ravel(), meiosis_map=np.stack([meiosis, meiosis]).ravel(),
                      viability_fitness=np.tile(np.linspace(0.6, 1.0, z), 2 * A),
                      sexual_selection_fitness=selection)
    s = eng.EngineSession(b.blueprint(n_ztypes=z, n_gtypes=n_gtypes), params, seed=seed)
    s.run(100, 0)
    s.set_execution_flags(True, False, False, 0)
    _, rows, _ = s.run(200, 1)
    assert s.execution_state() == ("Ready", 0)
    after = rows[1:, 1:]
    assert (after == np.round(after)).all()


# ---- counts that would not be finite ----------------------------------------------------

def test_a_deterministic_overflow_fails_the_tick_instead_of_emptying_the_population():
    message = ("deterministic reproduction: the egg count of age 1, female genotype 1, "
               "male genotype 1 is not finite (inf)")
    for hooks in ([], [b.hook(2, [b.op("stop_if_extinct")])]):
        s = session(growth_mode=0)
        s.set_hook_program(b.hook_program(hooks))
        start = s.snapshot_state()
        with pytest.raises(RuntimeError) as info:
            s.run(300, 0)
        assert info.value.args[0] == message
        assert s.execution_state() == ("Failed", 1) and 200 < s.current_tick() < 300
        s.restore_state(*start)
        assert s.execution_state() == ("Ready", 0) and s.current_tick() == 0


def test_a_deterministic_landscape_overflow_fails_the_tick():
    args = spatial_support.arguments(ecology_columns=b.ecology_columns(3, A, growth_mode=np.zeros(3, np.int64)))
    s = spatial_support.Session(**args)
    with pytest.raises(RuntimeError) as info:
        for _ in range(300):
            s.run_tick()
    assert info.value.args[0] == "deterministic survival: the regulated size of age 0 is not finite (inf)"
    assert s.execution_state()[0] == "Failed" and 200 < s.current_tick() < 300


def nan_at(name, index):
    value = getattr(b.params(), name)
    if index is None:
        return math.nan
    value = np.array(value, dtype=float)
    value[index] = math.nan
    return value


REPRODUCTION, SURVIVAL = 1, 3


@pytest.mark.parametrize("name, index, phase, what", [
    ("survival_rates", 4, SURVIVAL, "survival_rates of sex 1, age 1"),
    ("viability_fitness", 7, SURVIVAL, "viability_fitness of sex 0, age 2, genotype 1"),
    ("mating_rates", 1, REPRODUCTION, "mating_rates of sex 0, age 1"),
    ("mating_rates", 5, REPRODUCTION, "mating_rates of sex 1, age 2"),
    ("sperm_displacement_rate", None, REPRODUCTION, "sperm_displacement_rate"),
    ("fecundity_fitness", 1, REPRODUCTION, "fecundity_fitness of sex 0, genotype 1"),
    ("reproduction_rates", 2, REPRODUCTION, "reproduction_rates of age 2"),
    ("fertility", 1, REPRODUCTION, "fertility of age 1"),
    ("sex_ratio", None, REPRODUCTION, "sex_ratio"),
    ("zygote_viability_fitness", 5, REPRODUCTION, "zygote_viability_fitness of sex 1, genotype 2"),
])
def test_a_nan_parameter_fails_the_first_stage_that_would_write_a_count(name, index, phase, what):
    stage = "reproduction" if phase == REPRODUCTION else "survival"
    message = f"deterministic {stage}: {what} is not finite (NaN)"
    s = session(**{name: nan_at(name, index)})
    if index is not None:
        # (A tick refuses a NaN hook scalar at its first commit already.)
        with pytest.raises(RuntimeError) as info:
            s.tick(0)
        assert info.value.args[0] == message
        assert s.execution_state() == ("Failed", phase) and s.current_tick() == 0
    # The stage on its own fails the same way and leaves the state machine.
    s = session(**{name: nan_at(name, index)})
    if phase == SURVIVAL:
        s.reproduction()
    with pytest.raises(RuntimeError) as info:
        getattr(s, stage)()
    assert info.value.args[0] == message
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("cell, factors, what", [
    (1 * 9 + 3, dict(survival_rates=np.full(6, 2.0)), "the count of sex 1, age 1, genotype 0"),
    (4, dict(viability_fitness=np.full(18, 1.5)), "the count of sex 0, age 1, genotype 1"),
])
def test_survival_above_one_that_overflows_a_count_fails(cell, factors, what):
    # Survival above 1 grows a class; past the largest float it fails.
    s = session(growth_mode=0, **factors)
    ind = np.full(18, 10.0)
    ind[cell] = 1.7e308
    s.set_state(ind, np.zeros(27), 0)
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == f"deterministic survival: {what} is not finite (inf)"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("growth_mode", [2, 3, 4])
def test_a_nan_competition_weight_fails_regulation_instead_of_killing_the_juveniles(growth_mode, form):
    # Calibrated regulation reads a NaN strength as no room at all.
    s = session(form, growth_mode=growth_mode, **{"competition_weights": nan_at("competition_weights", 0)})
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    stage = "deterministic" if form == "deterministic" else "stochastic"
    assert info.value.args[0] == f"{stage} survival: competition_weights of age 0 is not finite (NaN)"
    assert s.execution_state() == ("Failed", SURVIVAL) and s.current_tick() == 0


TARGET_EDITS = [
    (b.op("assign", math.inf, ages=[1], zidx=[2], male=False),
     "hook target edit: the count of sex 0, age 1, genotype 2 is not finite (inf)"),
    (b.op("add", math.inf, ages=[2], zidx=[0], female=False),
     "hook target edit: the count of sex 1, age 2, genotype 0 is not finite (inf)"),
    (b.op("scale", 1e300, ages=[0, 1], zidx=[1], male=False),
     "hook target edit: the count of sex 0, age 0, genotype 1 is not finite (inf)"),
]
# Integer draws move at most 2^63 - 1 at a time: only the other forms can
# sum two counts past the largest double.
CONVERT = (b.op("convert", 1.0, source_z=0, target_z=1),
           "Op.convert: the count of a target cell is not finite (inf)")


@pytest.mark.parametrize("form, op, message", [(f, *case) for f in FORMS for case in TARGET_EDITS]
                         + [(f, *CONVERT) for f in ("deterministic", "continuous")])
def test_a_hook_edit_that_would_write_an_infinite_count_fails(form, op, message):
    s = session(form)
    s.set_state(np.full(2 * A * Z, 1e308), np.zeros(A * Z * Z), 0)
    s.set_hook_program(b.hook_program([b.hook(0, [op])]))
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(0)
    assert info.value.args[0] == message
    assert s.execution_state()[0] == "Failed"
    if op["kind"] <= 5:
        # The cell it failed at is left as it was.
        assert np.isfinite(s.state_snapshot()[1]).all()


# ---- age 0's stored sperm -----------------------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
def test_newborns_replace_age_0_together_with_its_stored_sperm(form):
    def first(ind, sperm, tick, deme):
        # Mated females moved into age 0 before reproduction.
        ind.reshape(2, A, Z)[0, 0] = 40.0
        sperm.reshape(A, Z, Z)[0, :, 0] = 30.0
        return 0

    seen = []
    s = session(form)
    s.set_python_callbacks([first], [lambda ind, sperm, t, d: seen.append(sperm.copy()) or 0], [])
    assert s.tick(0) == 0
    assert not seen[0].reshape(A, Z, Z)[0].any()
    assert_sound(*s.state_snapshot()[1:])


@pytest.mark.parametrize("form", FORMS)
def test_regulation_thins_age_0_stored_sperm_with_its_females(form):
    def early(ind, sperm, tick, deme):
        # 3,600 juveniles, a tenth of the females mated; regulation keeps 100.
        ind.reshape(2, A, Z)[:, 0] = 600.0
        sperm.reshape(A, Z, Z)[0, :, 1] = 60.0
        return 0

    seen = []
    s = session(form, carrying_capacity=100.0)
    s.set_python_callbacks([], [early], [lambda ind, sperm, t, d: seen.append((ind, sperm)) or 0])
    assert s.tick(0) == 0
    ind, sperm = seen[0]
    females = ind.reshape(2, A, Z)[0, 0]
    stored = sperm.reshape(A, Z, Z)[0].sum(axis=1)
    if form == "deterministic":
        np.testing.assert_allclose(stored, females / 10, rtol=1e-12)
    else:
        assert (stored <= females).all() and stored.sum() <= 0.3 * females.sum()
    assert_sound(*s.state_snapshot()[1:])


# ---- every form and size ------------------------------------------------------------------

@pytest.mark.parametrize("capacity", [1e3, 1e9, 1e12])
@pytest.mark.parametrize("form", FORMS)
def test_runs_of_every_form_and_size_stay_sound(form, capacity):
    for seed in range(2):
        s = session(form, seed, carrying_capacity=capacity)
        assert s.run(300, 0)[0] == 300
        tick, ind, sperm = s.state_snapshot()
        assert_sound(ind, sperm)
        s.set_state(ind, sperm, tick)

    stochastic, continuous = FORMS[form]
    args = spatial_support.arguments(
        n_demes=4, ecology_columns=b.ecology_columns(
            4, A, carrying_capacity=np.full(4, capacity), migration_rate=np.full(4 * 2 * A, 0.1)))
    args["blueprint"].stochastic, args["blueprint"].continuous_sampling = stochastic, continuous
    s = spatial_support.Session(**args)
    s.run_steps(200, 0)
    assert s.execution_state() == ("Ready", 0)
    tick, ind, sperm = s.state_snapshot()
    assert_sound(ind, sperm)
    s.set_state(ind.reshape(4, 2, A, Z), sperm.reshape(4, A, Z, Z), tick)
