"""Failure texts of the discrete-generation tick and the Wright-Fisher
generation that finite inputs reach, in every form: each names the value it
met, never a count or total it did not."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng

FORMS = {"deterministic": (dict(), 3), "integer": (dict(stochastic=True), 1),
         "continuous": (dict(stochastic=True, continuous_sampling=True), 2)}
WF = "wright-fisher generation: "


def adults(f0, m0):
    """Adults of genotype 0 only (females, males); no juveniles."""
    ind = np.zeros(12)
    ind[3], ind[9] = f0, m0
    return ind


# (label, wf, parameters, adults, message after the stage's name)
CASES = [
    # A rate times a viability past the largest float64, deterministic form included.
    ("survival probability", False,
     dict(survival_rates=np.array([1e10, 1, 1, 1.0]), viability_fitness=np.r_[1e300, np.ones(11)]),
     adults(10.0, 10.0), "the survival probability of sex 0, age 0, genotype 0 is not finite (inf)"),
    ("survival probability", True,
     dict(survival_rates=np.array([1e10, 1, 1, 1.0]), viability_fitness=np.r_[1e300, np.ones(11)]),
     adults(10.0, 10.0), "the survival probability of sex 0, age 0, genotype 0 is not finite (inf)"),
    # External eggs of 1e-320 make an expected survival rate past the largest float64.
    ("density-regulation factor", False, dict(growth_mode=2, external_expected_eggs=1e-320),
     adults(10.0, 10.0), "the density-regulation factor is not finite (inf)"),
    ("density-regulation factor", True, dict(growth_mode=2, external_expected_eggs=1e-320),
     adults(10.0, 10.0), "the density-regulation factor is not finite (inf)"),
    # Each zygote class finite, their total not.
    ("zygote total", True,
     dict(growth_mode=1, eggs_per_female=1e6, zygote_viability_fitness=np.full(6, 10.0)),
     adults(2e301, 2e301), "the expected zygote total is not finite (inf)"),
    ("female weight", True, dict(fecundity_fitness=np.r_[1e300, np.ones(5)]), adults(1e10, 10.0),
     "the mating weight of the females of genotype 0 is not finite (inf)"),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("label, wf, overrides, ind, message", CASES,
                         ids=[f"{c[0]}{'-wf' if c[1] else ''}" for c in CASES])
def test_a_listed_text_is_reached(label, wf, overrides, ind, message, form):
    flags, speed = FORMS[form]
    bp = b.discrete_blueprint(extreme_speed_mode=speed, **flags)
    s = eng.DiscreteEngineSession(bp, b.discrete_params(**overrides), 1)
    s.set_state(ind, 0)
    stage = WF if wf else ("deterministic" if form == "deterministic" else "stochastic") + " survival: "
    with pytest.raises(RuntimeError) as info:
        s.run(1, 0, wf)
    assert info.value.args[0] == stage + message
    assert s.execution_state() == ("Failed", 0 if wf else 3)
