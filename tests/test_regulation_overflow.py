"""A calibration that overflows from finite inputs (an expected competition
strength, or the expected eggs times the age-0 survival, past the largest
float64) fails the survival stage that reads it in growth modes 2 to 4,
naming what overflowed, and leaves the juveniles as they were: taken as it
comes out, it reads as no room at all and empties them."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
import spatial_support as sp

FORMS = {"deterministic": dict(), "integer": dict(stochastic=True),
         "continuous": dict(stochastic=True, continuous_sampling=True)}
STRENGTH = "the expected competition strength is not finite (inf)"
DIVISOR = "the expected eggs times the age-0 survival rate is not finite (inf)"


def stage(form):
    return ("deterministic" if form == "deterministic" else "stochastic") + " survival: "


def survival_fails_as_it_started(bp, params, message):
    """survival() of 1e4 in each age-0 cell fails with `message`, counts and stream as they were."""
    s = eng.EngineSession(bp, params, 5)
    ind = np.zeros(18)
    ind[[0, 1, 2, 9, 10, 11]] = 1e4
    s.set_state(ind, np.zeros(27), 0)
    before = s.snapshot_state()
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == message
    after = s.snapshot_state()
    assert after[1].tobytes() == before[1].tobytes() and list(after[3]) == list(before[3])


# Age-structured parameters: (overrides, expected metrics, what the stage names).
AGE = {
    # Construction takes a carrying capacity above its bound: the eggs overflow.
    "carrying capacity 2e307": (dict(carrying_capacity=2e307), (float("inf"), 0.0), STRENGTH),
    # Within every bound a run checks: survival rates are only finite and
    # nonnegative, and a large one makes eggs near the largest float64 that
    # the age-0 survival of 4 takes past it.
    "survival rates": (dict(carrying_capacity=1e12, eggs_per_female=1e6,
                            survival_rates=np.array([4.0, 2e290, 0.8, 4.0, 2e290, 0.8])),
                       (1e308, 0.0), DIVISOR),
}


@pytest.mark.parametrize("mode", [2, 3, 4])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", AGE)
def test_the_age_structured_survival_fails_and_keeps_the_juveniles(case, form, mode):
    overrides, metrics, what = AGE[case]
    bp, params = b.blueprint(**FORMS[form]), b.params(growth_mode=mode, **overrides)
    # The module function keeps the calibration's arithmetic.
    assert eng.equilibrium_metrics(bp, params) == metrics
    survival_fails_as_it_started(bp, params, stage(form) + what)

    if case == "survival rates":  # a run meets it after reproduction, at phase 3
        s = eng.EngineSession(bp, params, 5)
        with pytest.raises(RuntimeError) as info:
            s.run(1, 0)
        assert info.value.args[0] == stage(form) + what
        assert s.execution_state() == ("Failed", 3) and s.current_tick() == 0


# Where no juvenile competes (none is younger than new_adult_age, or every
# weight is 0) the factor still scales age 0: an overflowing calibration
# fails there too instead of emptying it. Weights of 0 make the expected
# strength inf times 0.
@pytest.mark.parametrize("mode", [2, 3, 4])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("adult_age, weights, value", [(0, 1.0, "inf"), (1, 0.0, "NaN"), (0, 0.0, "NaN")])
def test_an_overflowing_calibration_fails_where_no_juvenile_competes(adult_age, weights, value, form, mode):
    bp = b.blueprint(new_adult_age=adult_age, **FORMS[form])
    params = b.params(growth_mode=mode, carrying_capacity=2e307, competition_weights=np.full(3, weights))
    survival_fails_as_it_started(
        bp, params, stage(form) + f"the expected competition strength is not finite ({value})")


@pytest.mark.parametrize("mode", [2, 3, 4])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("wf", [False, True], ids=["tick", "wright-fisher"])
def test_the_discrete_survival_fails_on_an_overflowing_strength(wf, form, mode):
    # Declared adults of 1e307 lay more eggs than a float64 holds.
    params = b.discrete_params(growth_mode=mode, equilibrium_distribution=np.array([0, 1e307, 0, 1e307]))
    speed = {"deterministic": 3, "integer": 1, "continuous": 2}[form]
    bp = b.discrete_blueprint(extreme_speed_mode=speed, **FORMS[form])
    assert eng.equilibrium_metrics(bp, params) == (float("inf"), 0.0)
    s = eng.DiscreteEngineSession(bp, params, 5)
    before = s.snapshot_state()
    with pytest.raises(RuntimeError) as info:
        s.run(1, 0, wf)
    assert info.value.args[0] == ("wright-fisher generation: " if wf else stage(form)) + STRENGTH
    assert s.execution_state() == ("Failed", 0 if wf else 3) and s.current_tick() == 0
    if wf:  # the generation fails before it replaces the adults
        assert s.snapshot_state()[1].tobytes() == before[1].tobytes()


@pytest.mark.parametrize("mode", [2, 3, 4])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("model", ["discrete_generation", "age_structured"])
def test_a_landscape_without_hooks_fails_its_first_deme(model, form, mode):
    n_ages = 2 if model == "discrete_generation" else 3
    cols = b.ecology_columns(2, n_ages, carrying_capacity=np.full(2, 1e308),
                             growth_mode=np.full(2, mode, np.int64))
    bp = (b.discrete_blueprint if n_ages == 2 else b.blueprint)(n_demes=2, **FORMS[form])
    s = sp.make(n_demes=2, model=model, ecology_columns=cols, blueprint=bp)
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert info.value.args[0] == stage(form) + STRENGTH
    assert info.value.__notes__ == ["in deme 0 at tick 0"]
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 0
