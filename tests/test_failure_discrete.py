"""A discrete-generation or Wright-Fisher run that must fail ends "Failed"
with its tick, counts and stream as they were before the failing stage, and
its RuntimeError names the stage and the parameter or cell at fault: one
that is not finite, or a count too large for integer draws. A Wright-Fisher
generation takes partners as the discrete tick does, so finite adults never
turn into a NaN."""
import types

import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from morva.contracts import Params

WF = "wright-fisher generation: "
TOO_LARGE = " is too large for integer draws, which take counts below 2^63; "
FORMS = {"deterministic": dict(), "integer": dict(stochastic=True),
         "continuous": dict(stochastic=True, continuous_sampling=True)}


def two_genotypes(**overrides):
    """A discrete model of two genotypes whose offspring are all genotype 0
    and whose female genotype 1 never takes male genotype 1 as a partner."""
    z, one = 2, np.ones
    bp = types.SimpleNamespace(
        adult_ages=np.array([1]), n_sexes=2, n_ages=2, n_ztypes=z, n_gtypes=1, n_glabs=1,
        new_adult_age=1, stochastic=False, continuous_sampling=False, fixed_egg_count=False,
        has_sex_chromosomes=False, discrete_generation=True, extreme_speed_mode=3,
        ztype_names=["a", "b"], gtype_names=["g"], female_only_by_sex_chrom=np.zeros(z, bool),
        male_only_by_sex_chrom=np.zeros(z, bool), initial_individual_count=np.zeros(4 * z),
        initial_sperm_storage=np.zeros(0), n_demes=1, migration_indptr=np.zeros(0, np.int64),
        migration_dest_idx=np.zeros(0, np.int64), migration_weights=np.zeros(0))
    fields = dict(
        carrying_capacity=1e12, eggs_per_female=2.0, sex_ratio=0.5, sperm_displacement_rate=0.0,
        low_density_growth_rate=2.0, growth_mode=0, external_expected_eggs=-1.0,
        survival_rates=one(4), mating_rates=one(4), reproduction_rates=one(2), fertility=one(2),
        competition_weights=one(2), equilibrium_distribution=np.zeros(0), migration_rate=np.zeros(0),
        viability_fitness=one(4 * z), fecundity_fitness=one(2 * z),
        sexual_selection_fitness=np.array([1.0, 1.0, 1.0, 0.0]), zygote_viability_fitness=one(2 * z),
        offspring_tensor=np.tile([1.0, 0.0], z * z), meiosis_map=one(2 * z),
        female_ztype_compatibility=one(z), male_ztype_compatibility=one(z), custom_slots={})
    fields.update(overrides)
    return bp, Params(**fields)


def after_one(bp, params, adults, wf):
    s = eng.DiscreteEngineSession(bp, params, seed=1)
    s.set_state(np.array(adults, float), 0)
    s.run(1, 0, wf)
    assert s.execution_state() == ("Ready", 0)
    return s.state_snapshot()[1]


# Adults laid out [sex][age][genotype]: ages 0 then 1 of the females, then of the males.
MATES = [
    # A male genotype decayed to 1e-300 is the only partner of female
    # genotype 1: a negligible male weight, so nobody mates.
    ("lost allele", dict(), [0, 0, 0, 8e7, 0, 0, 1e-300, 5.6e7]),
    # Share times weight overflows beside a partner weight of 0.
    ("classes above 1.3e154", dict(), [0, 0, 1, 1e155, 0, 0, 1, 1e155]),
    # A tiny partner weight: the share of the males overflows on the way,
    # the matings themselves do not.
    ("tiny partner weight", dict(sexual_selection_fitness=np.array([1.0, 1.0, 1e-300, 0.0])),
     [0, 0, 0, 1e10, 0, 0, 1e295, 0]),
    # A subnormal partner weight keeps the male weight of female genotype 1
    # just above 1e-10 (males / weight overflowed: she failed); at 1e298
    # males it is below, and nobody mates.
    ("subnormal partner weight", dict(sexual_selection_fitness=np.array([1.0, 1.0, 1e-309, 0.0])),
     [0, 0, 0, 10, 0, 0, 1e300, 0]),
    ("subnormal partner weight, negligible", dict(sexual_selection_fitness=np.array([1.0, 1.0, 1e-309, 0.0])),
     [0, 0, 0, 10, 0, 0, 1e298, 0]),
]


@pytest.mark.parametrize("overrides, adults", [c[1:] for c in MATES], ids=[c[0] for c in MATES])
def test_a_generation_mates_as_the_discrete_tick_does(overrides, adults):
    # With no regulation, full survival and an even sex ratio the two paths
    # form the same products (in another grouping): equal adults.
    bp, params = two_genotypes(**overrides)
    tick = after_one(bp, params, adults, False)
    generation = after_one(bp, params, adults, True)
    assert np.isfinite(generation).all()
    np.testing.assert_allclose(generation, tick, rtol=1e-12, atol=0)
    assert generation[[0, 1, 4, 5]].tolist() == [0, 0, 0, 0]
    if adults[6] in (1e-300, 1e298):
        assert generation.tolist() == [0.0] * 8 == tick.tolist()
    else:
        assert generation.any()


def check_failed_as_before(s, tick, phase, before, restorable=True):
    """`s` failed and holds `before` (counts and stream words) at `tick`;
    what it holds can be exported and put back (`restore_state` also checks
    the ecology: not `restorable` when that holds a NaN)."""
    assert s.execution_state() == ("Failed", phase)
    assert s.current_tick() == tick
    memory = s.snapshot_state()
    assert memory[0] == tick
    assert memory[1].tobytes() == before[1].tobytes()
    assert list(memory[2]) == list(before[2])
    if restorable:
        assert s.restore_state(*memory) == tick and s.execution_state() == ("Ready", 0)
    s.set_state(memory[1], tick)
    assert s.execution_state() == ("Ready", 0)


def failing_tick(s, wf, message):
    with pytest.raises(RuntimeError) as info:
        s.tick(wf)
    assert info.value.args[0] == message
    return info


# A population without regulation outgrows what integer draws can take at
# tick 13; before, its counts levelled off at 2^63 - 1 and the run went on.
GROWING = [
    ("tick", False, 1, "stochastic reproduction: the egg count of female genotype 0, male genotype 0 "
     "(9330746170561993000)" + TOO_LARGE + "continuous draws take such sizes", 1),
    ("wright-fisher mode 1", True, 1, WF + "expected total (95125792684598400000)" + TOO_LARGE
     + "extreme_speed_mode 3 takes such sizes", 0),
    ("wright-fisher mode 2", True, 2, WF + "expected female count of genotype 0 (13277385814591111000)"
     + TOO_LARGE + "extreme_speed_mode 3 takes such sizes", 0),
]


@pytest.mark.parametrize("wf, mode, message, phase", [c[1:] for c in GROWING], ids=[c[0] for c in GROWING])
def test_integer_draws_refuse_a_count_they_cannot_take(wf, mode, message, phase):
    bp = b.discrete_blueprint(stochastic=True, extreme_speed_mode=mode)
    s = eng.DiscreteEngineSession(bp, b.discrete_params(growth_mode=0), seed=1)
    with pytest.raises(RuntimeError) as info:
        s.run(3000, 0, wf)
    assert info.value.args[0] == message
    assert s.current_tick() == 13

    s = eng.DiscreteEngineSession(bp, b.discrete_params(growth_mode=0), seed=1)
    s.run(13, 0, wf)
    before = s.snapshot_state()
    failing_tick(s, wf, message)
    check_failed_as_before(s, 13, phase, before)


def juveniles_at_early(count, zidx, male, stop=False):
    """A hook program that sets juvenile cells to `count` at event "early",
    between reproduction and survival; `stop` then stops the tick."""
    ops = [b.op("assign", count, ages=[0], zidx=zidx, male=male)]
    if stop:
        ops.append(b.op("stop_if_above", -1.0, ages=[0], zidx=[0, 1, 2]))
    return b.hook_program([b.hook(1, ops)])


# Survival failures: (form, parameters, juvenile cells set at "early", message).
SURVIVAL = [
    ("integer", dict(growth_mode=0), (4e18, [0, 1, 2], True),
     "stochastic survival: the regulated size of the juveniles (24000000000000000000)" + TOO_LARGE
     + "continuous draws take such sizes"),
    ("deterministic", dict(growth_mode=0, survival_rates=np.array([1.9, 0.8, 0.8, 0.8])),
     (1e308, [0], False),
     "deterministic survival: the count of sex 0, age 0, genotype 0 is not finite (inf)"),
    ("continuous", dict(growth_mode=0), (1.7e308, [0, 1, 2], True),
     "stochastic survival: the juvenile total is not finite (inf)"),
]


@pytest.mark.parametrize("form, overrides, cells, message", SURVIVAL, ids=[c[0] for c in SURVIVAL])
def test_a_failed_survival_leaves_what_reproduction_left(form, overrides, cells, message):
    # The twin stops right before survival: it holds what survival was given,
    # stream words included.
    def session(stop):
        s = eng.DiscreteEngineSession(b.discrete_blueprint(**FORMS[form]), b.discrete_params(**overrides), 3)
        s.run(2, 0, False)
        s.set_hook_program(juveniles_at_early(*cells, stop))
        return s

    twin = session(True)
    assert twin.tick(False) == 1
    s = session(False)
    failing_tick(s, False, message)
    check_failed_as_before(s, 2, 3, twin.snapshot_state())


# A generation whose values overflow names the first that did, never a NaN
# made from finite inputs (an overflow met by a rate of 0).
OVERFLOWS = [
    ("zygotes times a survival of 0",
     dict(survival_rates=np.array([1.0, 1, 0, 1]), eggs_per_female=1e6),
     [0, 0, 1e303, 1e303, 0, 0, 1e303, 1e303],
     WF + "the expected zygote count of female genotype 0, male genotype 0, zygote genotype 0 is not "
     "finite (inf)"),
    ("survivors", dict(viability_fitness=np.array([1, 1, 1, 1, 1e300, 1, 1, 1.0])),
     [0, 0, 1e10, 1e10, 0, 0, 1e10, 1e10],
     WF + "expected male count of genotype 0 is not finite (inf)"),
    ("male weight", dict(mating_rates=np.array([1, 1, 1, 1e300])), [0, 0, 1, 1, 0, 0, 1e10, 1e10],
     WF + "the mating weight of the males for female genotype 0 is not finite (inf)"),
]


@pytest.mark.parametrize("overrides, adults, message", [c[1:] for c in OVERFLOWS],
                         ids=[c[0] for c in OVERFLOWS])
@pytest.mark.parametrize("mode", [1, 2, 3])
def test_an_overflowing_generation_names_what_overflowed(overrides, adults, message, mode):
    bp, params = two_genotypes(**overrides)
    bp.stochastic, bp.extreme_speed_mode = mode != 3, mode
    s = eng.DiscreteEngineSession(bp, params, seed=1)
    s.set_state(np.array(adults, float), 0)
    before = s.snapshot_state()
    failing_tick(s, True, message)
    check_failed_as_before(s, 0, 0, before)


def nan_at(name, index):
    values = np.array(getattr(b.discrete_params(), name), float)
    values[index] = np.nan
    return {name: values}


REPRODUCTION, SURVIVAL_STAGE = 1, 3
# (parameter, entry, what the error names, stage of the discrete tick).
NAN_INPUTS = [
    ("survival_rates", 0, "survival_rates of sex 0, age 0", SURVIVAL_STAGE),
    ("survival_rates", 2, "survival_rates of sex 1, age 0", SURVIVAL_STAGE),
    ("viability_fitness", 7, "viability_fitness of sex 1, age 0, genotype 1", SURVIVAL_STAGE),
    ("mating_rates", 3, "mating_rates of sex 1, age 1", REPRODUCTION),
    ("fecundity_fitness", 4, "fecundity_fitness of sex 1, genotype 1", REPRODUCTION),
    ("sexual_selection_fitness", 5, "sexual_selection_fitness of female genotype 1, male genotype 2",
     REPRODUCTION),
    ("offspring_tensor", 14, "offspring_tensor of female genotype 1, male genotype 1, offspring genotype 2",
     REPRODUCTION),
    ("zygote_viability_fitness", 5, "zygote_viability_fitness of sex 1, genotype 2", REPRODUCTION),
]
# Read only by the generation, which clamps no rate.
WF_ONLY = [
    ("mating_rates", 1, "mating_rates of sex 0, age 1", None),
    ("reproduction_rates", 1, "reproduction_rates of age 1", None),
]


def nan_params(name, index, growth_mode):
    return b.discrete_params(growth_mode=growth_mode, **nan_at(name, index))


@pytest.mark.parametrize("growth_mode", [1, 2, 3, 4])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name, index, what, phase", NAN_INPUTS, ids=[f"{c[0]}[{c[1]}]" for c in NAN_INPUTS])
def test_a_nan_input_of_the_tick_is_named(name, index, what, phase, form, growth_mode):
    s = eng.DiscreteEngineSession(b.discrete_blueprint(**FORMS[form]), nan_params(name, index, growth_mode), 1)
    before = s.snapshot_state()
    stage = ("deterministic " if form == "deterministic" else "stochastic ")
    stage += "reproduction: " if phase == REPRODUCTION else "survival: "
    message = stage + what + " is not finite (NaN)"
    failing_tick(s, False, message)
    if phase == REPRODUCTION:
        check_failed_as_before(s, 0, phase, before, restorable=False)
    else:
        assert s.execution_state() == ("Failed", phase) and s.current_tick() == 0


@pytest.mark.parametrize("growth_mode", [1, 2, 3, 4])
@pytest.mark.parametrize("mode, form", [(3, "deterministic"), (1, "integer"), (2, "continuous")])
@pytest.mark.parametrize("name, index, what, _", NAN_INPUTS + WF_ONLY,
                         ids=[f"{c[0]}[{c[1]}]" for c in NAN_INPUTS + WF_ONLY])
def test_a_nan_input_of_the_generation_is_named(name, index, what, _, mode, form, growth_mode):
    bp = b.discrete_blueprint(extreme_speed_mode=mode, **FORMS[form])
    s = eng.DiscreteEngineSession(bp, nan_params(name, index, growth_mode), 1)
    before = s.snapshot_state()
    message = WF + what + " is not finite (NaN)"
    failing_tick(s, True, message)
    check_failed_as_before(s, 0, 0, before, restorable=False)


# With sex chromosomes a genotype's newborns split by its compatibilities: one
# that is not finite fails reproduction in every form, naming it, where the
# deterministic tick made every newborn of that genotype a son.
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name, value", [("female_ztype_compatibility", np.nan),
                                         ("male_ztype_compatibility", np.nan),
                                         ("female_ztype_compatibility", np.inf)])
def test_a_compatibility_that_is_not_finite_is_named(name, value, form):
    values = np.ones(3)
    values[1] = value
    bp = b.discrete_blueprint(has_sex_chromosomes=True, **FORMS[form])
    s = eng.DiscreteEngineSession(bp, b.discrete_params(**{name: values}), 1)
    before = s.snapshot_state()
    stage = "deterministic" if form == "deterministic" else "stochastic"
    shown = "NaN" if np.isnan(value) else "inf"
    failing_tick(s, False, f"{stage} reproduction: {name} of genotype 1 is not finite ({shown})")
    check_failed_as_before(s, 0, REPRODUCTION, before)


@pytest.mark.parametrize("mode, form", [(3, "deterministic"), (1, "integer"), (2, "integer")])
@pytest.mark.parametrize("name, value", [("female_ztype_compatibility", np.nan),
                                         ("male_ztype_compatibility", np.nan),
                                         ("male_ztype_compatibility", np.inf)])
def test_a_compatibility_that_is_not_finite_fails_the_generation(name, value, mode, form):
    # It split the genotype's zygotes evenly (NaN) or made them all sons (inf).
    values = np.ones(3)
    values[1] = value
    bp = b.discrete_blueprint(has_sex_chromosomes=True, extreme_speed_mode=mode, **FORMS[form])
    s = eng.DiscreteEngineSession(bp, b.discrete_params(**{name: values}), 1)
    before = s.snapshot_state()
    shown = "NaN" if np.isnan(value) else "inf"
    failing_tick(s, True, f"{WF}{name} of genotype 1 is not finite ({shown})")
    check_failed_as_before(s, 0, 0, before)


HUGE_FECUNDITY = dict(growth_mode=0, fecundity_fitness=np.full(6, 1e300))
HUGE_PAIR = dict(growth_mode=0, fecundity_fitness=np.array([1, 1e300, 1, 1, 1e300, 1.0]))
EGGS = "reproduction: the egg count of female genotype {}, male genotype {} is not finite (inf)"
# Eggs past the largest double are named in every form, never the NaN that an
# offspring entry of 0 makes of them (all eggs overflow) nor the newborns
# they make (those of one pair do). Integer draws refuse the finite eggs of
# an earlier pair first.
EGG_OVERFLOWS = [
    ("all, deterministic", HUGE_FECUNDITY, "deterministic", "deterministic " + EGGS.format(0, 0)),
    ("all, integer", HUGE_FECUNDITY, "integer", "stochastic " + EGGS.format(0, 0)),
    ("all, continuous", HUGE_FECUNDITY, "continuous", "stochastic " + EGGS.format(0, 0)),
    ("one pair, deterministic", HUGE_PAIR, "deterministic", "deterministic " + EGGS.format(1, 1)),
    ("one pair, continuous", HUGE_PAIR, "continuous", "stochastic " + EGGS.format(1, 1)),
]


@pytest.mark.parametrize("overrides, form, message", [c[1:] for c in EGG_OVERFLOWS],
                         ids=[c[0] for c in EGG_OVERFLOWS])
def test_overflowing_eggs_are_named(overrides, form, message):
    s = eng.DiscreteEngineSession(b.discrete_blueprint(**FORMS[form]), b.discrete_params(**overrides), 1)
    before = s.snapshot_state()
    failing_tick(s, False, message)
    check_failed_as_before(s, 0, REPRODUCTION, before)


@pytest.mark.parametrize("mode, form", [(3, "deterministic"), (1, "integer"), (2, "continuous")])
def test_the_generation_names_the_same_pair_for_overflowing_eggs(mode, form):
    # Its products are grouped otherwise: the first to overflow is the pair's
    # expected zygotes.
    bp = b.discrete_blueprint(extreme_speed_mode=mode, **FORMS[form])
    s = eng.DiscreteEngineSession(bp, b.discrete_params(**HUGE_FECUNDITY), 1)
    before = s.snapshot_state()
    failing_tick(s, True, WF + "the expected zygote count of female genotype 0, male genotype 0, zygote "
                 "genotype 0 is not finite (inf)")
    check_failed_as_before(s, 0, 0, before)


# A factor of 0 against eggs per pair that overflow: nobody reproduces, or
# every male fecundity is 0. The drawn forms laid no eggs; the deterministic
# form failed on the NaN this made ("the zygote count of genotype 0").
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("overrides", [
    dict(fecundity_fitness=np.full(6, 1e300), reproduction_rates=np.zeros(2)),
    dict(fecundity_fitness=np.array([1e307] * 3 + [0.0] * 3)),
], ids=["no reproduction", "no male fecundity"])
def test_a_factor_of_0_lays_no_eggs_in_every_form(overrides, form):
    s = eng.DiscreteEngineSession(b.discrete_blueprint(**FORMS[form]),
                                  b.discrete_params(growth_mode=0, **overrides), 1)
    s.run(1, 0, False)
    assert s.execution_state() == ("Ready", 0)
    assert s.state_snapshot()[1].tolist() == [0.0] * 12
