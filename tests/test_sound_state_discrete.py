"""A discrete-generation run never reports success over a count that is not
finite or that a NaN turned into 0: a deterministic stage that would write
one fails the tick, naming itself and, where plain, the parameter. Integer
draws take fractional states as they are, and at every population size a
run stays sound."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
import spatial_support as sps

REPRODUCTION = "deterministic reproduction: "
SURVIVAL = "deterministic survival: "


FORMS = [dict(), dict(stochastic=True), dict(stochastic=True, continuous_sampling=True)]
FORM_IDS = ["deterministic", "integer", "continuous"]


def nan_at(name, index):
    """The default discrete value of parameter `name` with entry `index` NaN."""
    values = np.array(getattr(b.discrete_params(), name), float)
    values[index] = np.nan
    return {name: values}


# (id, parameter overrides, ticks asked, message, tick and phase of the failure).
FAILURES = [
    ("growth overflows", dict(growth_mode=0), 300,
     REPRODUCTION + "the egg count of female genotype 1, male genotype 1 is not finite (inf)", 235, 1),
    ("survival_rates", nan_at("survival_rates", 2), 5,
     SURVIVAL + "survival_rates of sex 1, age 0 is not finite (NaN)", 0, 3),
    ("viability_fitness", nan_at("viability_fitness", 1), 5,
     SURVIVAL + "viability_fitness of sex 0, age 0, genotype 1 is not finite (NaN)", 0, 3),
    ("mating_rates", nan_at("mating_rates", 3), 5,
     REPRODUCTION + "mating_rates of sex 1, age 1 is not finite (NaN)", 0, 1),
    ("fecundity_fitness", nan_at("fecundity_fitness", 4), 5,
     REPRODUCTION + "fecundity_fitness of sex 1, genotype 1 is not finite (NaN)", 0, 1),
    ("zygote_viability_fitness", nan_at("zygote_viability_fitness", 5), 5,
     REPRODUCTION + "zygote_viability_fitness of sex 1, genotype 2 is not finite (NaN)", 0, 1),
    ("sexual_selection_fitness", nan_at("sexual_selection_fitness", 5), 5,
     REPRODUCTION + "sexual_selection_fitness of female genotype 1, male genotype 2 is not finite (NaN)",
     0, 1),
    ("offspring_tensor", nan_at("offspring_tensor", 14), 5,
     REPRODUCTION + "offspring_tensor of female genotype 1, male genotype 1, offspring genotype 2 "
                    "is not finite (NaN)", 0, 1),
]


@pytest.mark.parametrize("overrides, n_ticks, message, tick, phase",
                         [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_count_that_would_not_be_finite_fails_the_tick(overrides, n_ticks, message, tick, phase):
    s = eng.DiscreteEngineSession(b.discrete_blueprint(), b.discrete_params(**overrides), seed=1)
    with pytest.raises(RuntimeError) as info:
        s.run(n_ticks, 0, False)
    assert info.value.args[0] == message
    assert s.execution_state() == ("Failed", phase)
    assert s.current_tick() == tick
    # Nothing that is not finite was written: the state left behind installs.
    failed = s.state_snapshot()[1]
    assert np.isfinite(failed).all()
    s.set_state(failed, tick)
    assert s.execution_state() == ("Ready", 0)


def test_an_overflowing_population_fails_the_same_tick_through_tick():
    s = eng.DiscreteEngineSession(b.discrete_blueprint(), b.discrete_params(growth_mode=0), seed=1)
    s.run(235, 0, False)
    memory = s.snapshot_state()
    with pytest.raises(RuntimeError) as info:
        s.tick(False)
    assert info.value.args[0] == FAILURES[0][3]
    assert s.execution_state() == ("Failed", 1)
    assert s.state_snapshot()[0] == 235 and s.state_snapshot()[1].tobytes() == memory[1].tobytes()
    assert s.restore_state(*memory) == 235 and s.execution_state() == ("Ready", 0)


def test_an_overflowing_discrete_landscape_fails_instead_of_emptying():
    args = sps.arguments(model="discrete_generation",
                         ecology_columns=b.ecology_columns(3, 2, growth_mode=np.zeros(3, np.int64)))
    s = sps.Session(**args)
    with pytest.raises(RuntimeError) as info:
        s.run_steps(300, 0)
    assert info.value.args[0] == FAILURES[0][3]
    assert s.execution_state() == ("Failed", 0)
    tick, ind, _ = s.state_snapshot()
    assert tick == 235 and np.isfinite(ind).all() and ind.max() > 1e300


@pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
@pytest.mark.parametrize("wf", [False, True], ids=["tick", "wright-fisher"])
def test_a_nan_expected_competition_strength_fails_regulation(form, wf):
    # Regulation leaves no room for juveniles when the expected strength is
    # NaN: all of them would die of it.
    bp = b.discrete_blueprint(extreme_speed_mode=3, **form)
    params = b.discrete_params(growth_mode=2, **nan_at("competition_weights", 0))
    s = eng.DiscreteEngineSession(bp, params, seed=1)
    with pytest.raises(RuntimeError) as info:
        s.tick(wf)
    stage = "wright-fisher generation" if wf else ("stochastic" if form else "deterministic") + " survival"
    # The weight the expected strength came from is named.
    assert info.value.args[0] == stage + ": competition_weights of age 0 is not finite (NaN)"
    assert s.execution_state() == ("Failed", 0 if wf else 3) and s.current_tick() == 0


# A declared distribution whose eggs overflow, times a weight of 0, makes the
# expected strength NaN; (id, overrides, what the error names). The entries
# the calibration does not read are not blamed for it.
DECLARED = [
    ("unread distribution entry", dict(equilibrium_distribution=np.array([np.nan, 1e308, 0, 500])),
     "the expected competition strength"),
    ("read distribution entry", dict(equilibrium_distribution=np.array([0, 1e308, 0, np.nan])),
     "equilibrium_distribution of sex 1, age 1"),
]


@pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
@pytest.mark.parametrize("overrides, what", [c[1:] for c in DECLARED], ids=[c[0] for c in DECLARED])
def test_regulation_names_only_calibration_inputs_it_reads(overrides, what, form):
    params = b.discrete_params(growth_mode=2, competition_weights=np.array([0.0, 1.0]), **overrides)
    s = eng.DiscreteEngineSession(b.discrete_blueprint(**form), params, seed=1)
    with pytest.raises(RuntimeError) as info:
        s.tick(False)
    stage = ("stochastic" if form else "deterministic") + " survival"
    assert info.value.args[0].startswith(stage + ": " + what + " is not finite (")
    assert s.execution_state() == ("Failed", 3) and s.current_tick() == 0


@pytest.mark.parametrize("overrides", [nan_at("reproduction_rates", 1), nan_at("mating_rates", 1)],
                         ids=["reproduction_rates", "female mating_rates"])
def test_a_clamp_still_reads_nan_as_zero(overrides):
    # The reproduction rate and the female mating rate are clamped to [0, 1]
    # with NaN as 0: no female reproduces, and the tick succeeds.
    s = eng.DiscreteEngineSession(b.discrete_blueprint(), b.discrete_params(**overrides), seed=1)
    assert s.tick(False) == 0
    assert s.execution_state() == ("Ready", 0)
    assert not s.state_snapshot()[1].any()


# (wf, extreme_speed_mode, fixed_egg_count): the discrete tick and the two
# drawn Wright-Fisher generations.
INTEGER_TICKS = [(False, 1, False), (False, 1, True), (True, 1, False), (True, 2, False)]


@pytest.mark.parametrize("wf, mode, fixed", INTEGER_TICKS)
def test_integer_draws_take_fractional_counts_as_they_are(wf, mode, fixed):
    # A deterministic state with fractions, halves among them.
    start = np.array([0.5, 3.25, 0, 250.6, 250.5, 0.4, 1.5, 0, 2.75, 192.847, 0.5, 250.4])
    for seed in range(20):
        bp = b.discrete_blueprint(stochastic=True, fixed_egg_count=fixed, extreme_speed_mode=mode)
        s = eng.DiscreteEngineSession(bp, b.discrete_params(growth_mode=seed % 5), seed=seed)
        s.set_state(start, 0)
        assert s.state_snapshot()[1].tobytes() == start.tobytes()
        assert s.tick(wf) == 0
        counts = s.state_snapshot()[1]
        assert s.execution_state() == ("Ready", 0)
        assert np.array_equal(counts, np.round(counts)) and counts.min() >= 0.0


@pytest.mark.parametrize("K", [1e3, 1e9, 1e12])
@pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
def test_runs_stay_sound_at_every_population_size(form, K):
    def check(counts):
        assert np.isfinite(counts).all() and counts.min() >= 0.0

    for wf, mode in [(False, 0), (True, 1), (True, 2), (True, 3)]:
        bp = b.discrete_blueprint(extreme_speed_mode=mode, **form)
        s = eng.DiscreteEngineSession(bp, b.discrete_params(carrying_capacity=K), seed=1)
        assert s.run(300, 0, wf)[0] == 300 and s.execution_state() == ("Ready", 0)
        tick, counts = s.state_snapshot()
        check(counts)
        assert counts.sum() > K / 10
        s.set_state(counts, tick)

    args = sps.arguments(model="discrete_generation", blueprint=b.discrete_blueprint(n_demes=3, **form),
                         ecology_columns=b.ecology_columns(3, 2, carrying_capacity=np.full(3, K),
                                                           migration_rate=np.full(12, 0.2)))
    s = sps.Session(**args)
    assert s.run_steps(300, 0) == (300, False) and s.execution_state() == ("Ready", 0)
    tick, ind, sperm = s.state_snapshot()
    check(ind)
    s.set_state(ind.reshape(3, 2, 2, 3), sperm.reshape(3, 2, 3, 3), tick)
