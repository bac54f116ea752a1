"""Sums that overflow inside a stochastic stage fail the stage with an error
naming what overflowed; no sampler is handed a non-finite parameter."""
import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from session_support import freeze

BIG = 1.797e308
ZYGOTES = "stochastic reproduction: the zygotes of an offspring genotype are not finite"


def to_genotype_0():
    """Every pair's offspring are genotype 0 (Z = 2)."""
    off = np.zeros((2, 2, 2))
    off[:, :, 0] = 1.0
    return off.ravel()


def age_session(continuous, **params):
    bp = builders.blueprint(n_ages=2, n_ztypes=2, n_gtypes=2, stochastic=True,
                            continuous_sampling=continuous)
    return eng.EngineSession(bp, builders.params(n_ages=2, n_ztypes=2, n_gtypes=2, **params), 1)


def discrete_session(continuous, **params):
    bp = builders.discrete_blueprint(n_ztypes=2, n_gtypes=2, stochastic=True,
                                     continuous_sampling=continuous)
    return eng.DiscreteEngineSession(bp, builders.discrete_params(n_ztypes=2, n_gtypes=2, **params), 1)


AGE = "stochastic reproduction: "
TOO_LARGE = ("{} ({}) is too large for integer draws, which take counts below 2^63; "
             "continuous draws take such sizes")
# (name, builder of a session in its state, expected message per form: (discrete, continuous)).
AGE_CASES = [
    # One female class's stored sperm sums to +inf.
    ("sperm total", lambda c: (age_session(c), [0, 0, 0, 0, BIG, BIG, 0, 0]),
     (AGE + "the stored sperm of age 1, female genotype 0 is not finite (inf)",) * 2),
    # Two pairs' finite zygotes sum to +inf in genotype 0; integer draws
    # cannot take the stored sperm they come from.
    ("zygote sum",
     lambda c: (age_session(c, offspring_tensor=to_genotype_0(), eggs_per_female=1.0),
                [0, 0, 0, 0, 1e308, 0, 1e308, 0]),
     (AGE + TOO_LARGE.format("the stored sperm of age 1, female genotype 0, male genotype 0", "1" + "0" * 308),
      AGE + "the zygote count of genotype 0 is not finite (inf)")),
    # Finite offspring entries whose row sums to +inf.
    ("offspring row",
     lambda c: (age_session(c, offspring_tensor=np.full(8, 1e308), eggs_per_female=1.0),
                [0, 0, 0, 0, 3, 0, 0, 0]),
     (AGE + "the sum of the offspring_tensor row of female genotype 0, male genotype 0 is not finite (inf)",) * 2),
]


@pytest.mark.parametrize("name, build, messages", AGE_CASES, ids=[c[0] for c in AGE_CASES])
@pytest.mark.parametrize("continuous", [False, True])
def test_age_structured_overflow_fails_the_stage_and_the_tick(name, build, messages, continuous):
    s, sperm = build(continuous)
    message = messages[continuous]
    s.set_state(np.full(8, 10.0), np.array(sperm, float), 0)
    before = s.snapshot_state()
    with pytest.raises(RuntimeError) as info:
        s.reproduction()
    assert info.value.args[0] == message
    assert s.execution_state() == ("Ready", 0)
    # Whatever the stage drew or stored before it failed is undone, the stream included.
    assert freeze(s.snapshot_state()) == freeze(before)

    s.set_state(np.full(8, 10.0), np.array(sperm, float), 0)
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    assert info.value.args[0] == message
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 0


# Integer draws refuse the adult count itself: they cannot draw from it.
DISCRETE_BIG_FEMALES = ("stochastic reproduction: the count of sex 0, age 1, genotype 0 (1797" + "0" * 305
                        + ") is too large for integer draws, which take counts below 2^63; continuous "
                        "draws take such sizes")
DISCRETE_ZYGOTES = "stochastic reproduction: the zygote count of genotype 0 is not finite (inf)"


@pytest.mark.parametrize("continuous, message", [(False, DISCRETE_BIG_FEMALES), (True, DISCRETE_ZYGOTES)])
@pytest.mark.parametrize("wf_run", [False, True])
def test_discrete_overflowing_zygotes_fail_the_tick(continuous, message, wf_run):
    s = discrete_session(continuous, offspring_tensor=to_genotype_0(), eggs_per_female=1.0)
    # Two female genotypes of the largest counts, all mating with one male.
    s.set_state(np.array([0, 0, BIG, BIG, 0, 0, 1, 0], float), 0)
    call = (lambda: s.run(1, 1, False)) if wf_run else (lambda: s.tick(False))
    with pytest.raises(RuntimeError) as info:
        call()
    assert info.value.args[0] == message
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 0


@pytest.mark.parametrize("continuous", [False, True])
def test_age_zero_total_overflowing_in_its_own_order_fails_survival(continuous):
    # Males first, the class total is the largest double; females first,
    # the two small counts add up before the large one and the total is +inf.
    half_ulp = 0.6 * 2.0 ** 970
    ind = np.array([half_ulp, 0, 0, 0, half_ulp, np.finfo(float).max, 0, 0])
    s = age_session(continuous, growth_mode=0)
    s.set_state(ind, np.zeros(8), 0)
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert info.value.args[0] == "stochastic survival: the age-0 class total is not finite (inf)"
    assert s.execution_state() == ("Ready", 0)
    assert np.array_equal(s.state_snapshot()[1], ind)


@pytest.mark.parametrize("continuous", [False, True])
def test_discrete_offspring_row_summing_past_the_largest_float_is_named(continuous):
    s = discrete_session(continuous, offspring_tensor=np.full(8, 1e308), eggs_per_female=1.0)
    state = np.array([0, 0, 3, 0, 0, 0, 3, 0], float)
    s.set_state(state, 0)
    with pytest.raises(RuntimeError) as info:
        s.tick(False)
    assert info.value.args[0] == ("stochastic reproduction: the sum of the offspring_tensor row of female "
                                  "genotype 0, male genotype 0 is not finite (inf)")
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 0
    assert np.array_equal(s.state_snapshot()[1], state)
