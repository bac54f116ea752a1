"""Equilibrium calibration: equilibrium_metrics and equilibrium_metrics_flat."""
import math
import struct

import numpy as np
import pytest

import builders
import morva._engine_rs as eng

flat = eng.equilibrium_metrics_flat


def clamp01(v):
    if v <= 0.0:
        return 0.0
    if v >= 1.0:
        return 1.0
    return v


def reference(sr, repro, fert, cw, declared, adult, n, discrete, k, e, r, x):
    """The calibration transcribed with Python floats, one operation at a time
    in the documented order (Python never fuses or regroups float operations)."""
    sr, repro, fert, cw = ([float(v) for v in np.ravel(a)] for a in (sr, repro, fert, cw))
    rep = [0.0] * n
    for a in range(adult, n):
        rep[a] = clamp01(repro[a])
    if declared is not None:
        dist = [float(v) for v in np.ravel(declared)]
    else:
        dist = [0.0] * (2 * n)
        s0f, s0m = sr[0], sr[n]
        by_ratio = True
        if not (s0f == s0m):
            wf = s0f * r
            wm = s0m * (1.0 - r)
            t = wf + wm
            if not (t <= 0.0):
                dist[1] = (wf / t) * k
                dist[n + 1] = (wm / t) * k
                by_ratio = False
        if by_ratio:
            dist[1] = k * r
            dist[n + 1] = (1.0 - r) * k
        for a in range(1, n - 1):
            dist[a + 1] = dist[a] * sr[a]
            dist[n + a + 1] = dist[n + a] * sr[n + a]
    eggs = 0.0
    for a in range(adult, n):
        term = dist[a] * rep[a]
        if not discrete:
            term = term * clamp01(fert[a])
        term = term * e
        eggs = eggs + term
    k1 = dist[1] + dist[n + 1] if declared is not None else k
    strength = cw[0] * eggs
    for a in range(1, adult):
        strength = strength + (dist[a] + dist[n + a]) * cw[a]
    used = eggs if x < 0 else x
    s0 = ((1.0 - r) * sr[n]) + (sr[0] * r)
    survival = k1 / (used * s0) if (used > 0 and s0 > 1e-10) else 1.0
    return strength, survival


def bits(pair):
    """Bit patterns, with every NaN folded to one (its payload is not part of the result)."""
    return tuple("nan" if math.isnan(v) else struct.pack("<d", v).hex() for v in pair)


def case(n=3, adult=1, k=100.0, e=50.0, r=0.5, sr=None, repro=None, fert=None, cw=None,
         declared=None, discrete=False, sex_chrom=False, x=None):
    """Keyword arguments of equilibrium_metrics_flat, defaults filled in."""
    return dict(
        carrying_capacity=k, eggs_per_female=e, sex_ratio=r,
        survival_rates=np.full((2, n), 0.8) if sr is None else np.asarray(sr, float).reshape(2, n),
        reproduction_rates=(np.arange(n) >= adult).astype(float) if repro is None else np.asarray(repro, float),
        fertility=np.ones(n) if fert is None else np.asarray(fert, float),
        competition_weights=np.ones(n) if cw is None else np.asarray(cw, float),
        new_adult_age=adult, n_ages=n, has_sex_chromosomes=sex_chrom, discrete_generation=discrete,
        declared_distribution=declared, external_expected_eggs=x,
    )


def expected(kw):
    declared = kw["declared_distribution"]
    if declared is not None and np.size(declared) == 0:
        declared = None
    x = kw["external_expected_eggs"]
    return reference(
        kw["survival_rates"], kw["reproduction_rates"], kw["fertility"], kw["competition_weights"],
        declared, kw["new_adult_age"], kw["n_ages"], kw["discrete_generation"],
        kw["carrying_capacity"], kw["eggs_per_female"],
        0.5 if kw["has_sex_chromosomes"] else kw["sex_ratio"], -1.0 if x is None else x)


def random_case(rng):
    n = int(rng.integers(2, 7))
    kw = case(
        n=n, adult=int(rng.integers(0, n + 1)),
        k=float(rng.uniform(1, 1e4)), e=float(rng.uniform(0, 200)), r=float(rng.uniform(0, 1)),
        # beyond [0, 1] on both sides, so the clamps matter
        sr=rng.uniform(-0.1, 1.1, 2 * n), repro=rng.uniform(-0.2, 1.2, n),
        fert=rng.uniform(-0.2, 1.2, n), cw=rng.uniform(0, 3, n),
        discrete=bool(rng.integers(2)), sex_chrom=rng.integers(4) == 0,
        x=[None, -1.0, float(rng.uniform(0, 1e5))][int(rng.integers(3))],
    )
    if rng.integers(3) == 0:
        kw["declared_distribution"] = rng.uniform(0, 500, (2, n))
    if rng.integers(2) == 0:  # equal age-0 survival takes the other split
        kw["survival_rates"][1, 0] = kw["survival_rates"][0, 0]
    return kw


def test_random_parameter_sets_match_the_reference_bit_for_bit():
    rng = np.random.default_rng(20)
    for _ in range(2000):
        kw = random_case(rng)
        assert bits(flat(**kw)) == bits(expected(kw)), kw


NAN = float("nan")


@pytest.mark.parametrize(
    "kw",
    [
        case(sr=[0.75, 0.8, 0.8, 0.25, 0.6, 0.6]),  # different age-0 survival
        case(r=1.0, sr=[0.0, 0.8, 0.8, 0.5, 0.6, 0.6]),  # both weighted rates 0
        case(sr=[NAN, 0.8, 0.8, 0.5, 0.6, 0.6]),
        case(sr=[0.8, NAN, 0.8, 0.8, 0.6, 0.6]),
        case(e=NAN),
        case(x=NAN),
        case(r=NAN),
        case(k=float("inf")),
        # Overflows from finite inputs are the arithmetic's: (inf, 0.0) from
        # eggs past the largest float64, a rate of 0.0 from eggs times the
        # age-0 survival past it (the stages refuse both).
        case(k=2e307, e=50.0),
        case(k=1e12, e=1e6, sr=[4.0, 2e290, 0.8, 4.0, 2e290, 0.8]),
        case(n=2, adult=0, declared=np.array([[7.0, 3.0], [5.0, 2.0]])),
        case(n=4, adult=4, cw=[1.0, 2.0, 3.0, 4.0]),
        case(n=5, adult=3, discrete=True, fert=np.zeros(5), x=500.0),
    ],
)
def test_edge_inputs_match_the_reference(kw):
    assert bits(flat(**kw)) == bits(expected(kw))


def juvenile_totals(n, **kw):
    """dist[a] + dist[A + a] for each juvenile age a, read through the strength
    with one-hot competition weights and no reproducing adults."""
    out = []
    for a in range(1, n):
        cw = np.zeros(n)
        cw[a] = 1.0
        out.append(flat(**case(n=n, adult=n, cw=cw, **kw))[0])
    return out


def test_equilibrium_counts():
    # equal age-0 survival: K split by the sex ratio, then each sex's survival
    assert juvenile_totals(3, sr=[0.8, 0.5, 0, 0.8, 0.25, 0]) == [100.0, 50 * 0.5 + 50 * 0.25]
    assert juvenile_totals(3, r=0.25, sr=[0.8, 0.5, 0, 0.8, 1.0, 0]) == [100.0, 25 * 0.5 + 75.0]
    # different age-0 survival: split (0.75 * 0.5) : (0.25 * 0.5) = 3 : 1
    assert juvenile_totals(3, sr=[0.75, 1.0, 0, 0.25, 0.0, 0]) == [100.0, 75.0]
    # both weighted rates 0: back to the sex ratio (all female at r = 1)
    assert juvenile_totals(3, r=1.0, sr=[0.0, 0.5, 0, 0.5, 0.0, 0]) == [100.0, 50.0]


def test_declared_distribution_replaces_the_counts_and_k1():
    declared = np.array([[1000.0, 30.0, 20.0], [2000.0, 10.0, 5.0]])
    kw = case(declared=declared, e=2.0, x=None)
    strength, survival = flat(**kw)
    # adults from age 1: eggs 30 + 20 (rates 1) times e; K1 = 30 + 10, not K
    assert strength == 100.0
    assert survival == 40.0 / (100.0 * 0.8)
    # age-0 entries enter the eggs only when age 0 reproduces
    assert flat(**case(declared=declared, adult=0, e=1.0, repro=[1, 0, 0]))[0] == 1000.0
    # an empty array of any 2-D shape is no declaration
    base = flat(**case())
    assert flat(**case(declared=np.zeros((0, 0)))) == base
    assert flat(**case(declared=np.zeros((3, 0)))) == base


def test_flags_and_external_eggs():
    base = case(n=4, adult=2, r=0.3, sr=[0.9, 0.7, 0.6, 0.5, 0.4, 0.8, 0.7, 0.6])
    plain = flat(**base)
    assert flat(**{**base, "external_expected_eggs": -1.0}) == plain
    # with sex chromosomes the sex_ratio argument is not used; 0.5 is
    with_chrom = flat(**{**base, "has_sex_chromosomes": True})
    assert with_chrom == flat(**{**base, "sex_ratio": 0.5})
    assert with_chrom == flat(**{**base, "has_sex_chromosomes": True, "sex_ratio": NAN})
    # external eggs replace E in the survival rate only
    strength, survival = flat(**{**base, "external_expected_eggs": 500.0})
    assert strength == plain[0] and survival != plain[1]
    assert flat(**{**base, "external_expected_eggs": 0.0}) == (plain[0], 1.0)
    # no reproducing adults: juvenile strength only, survival exactly 1
    strength, survival = flat(**{**base, "reproduction_rates": np.zeros(4)})
    assert survival == 1.0 and strength == juvenile_totals(4, r=0.3, sr=base["survival_rates"])[0]
    # discrete generations ignore fertility
    fert0 = {**base, "fertility": np.zeros(4)}
    assert flat(**fert0)[1] == 1.0
    assert flat(**{**fert0, "discrete_generation": True}) == flat(**{**base, "discrete_generation": True})


def test_arrays_are_read_where_they_lie():
    kw = case(n=4, adult=2, sr=np.linspace(0.3, 0.9, 8), declared=np.arange(8.0).reshape(2, 4))
    want = flat(**kw)
    before = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}

    def unaligned(arr):
        buf = bytearray(arr.nbytes + 1)
        out = np.frombuffer(buf, np.float64, count=arr.size, offset=1).reshape(arr.shape)
        out[...] = arr
        return out

    moved = {k: unaligned(v) if isinstance(v, np.ndarray) else v for k, v in kw.items()}
    assert not moved["survival_rates"].flags.aligned
    assert flat(**moved) == want
    for k, v in before.items():
        assert kw[k].tobytes() == v.tobytes()


def test_matches_the_flat_form_on_model_objects():
    cases = [
        (builders.blueprint(), builders.params()),
        (builders.discrete_blueprint(), builders.discrete_params(fertility=np.zeros(2))),
        (builders.blueprint(n_ages=4, new_adult_age=2, has_sex_chromosomes=True),
         builders.params(n_ages=4, new_adult_age=2, sex_ratio=0.2, external_expected_eggs=700.0,
                         survival_rates=np.array([0.9, 0.7, 0.6, 0.5, 0.4, 0.8, 0.7, 0.6]))),
        (builders.blueprint(n_ages=4, new_adult_age=2),
         builders.params(n_ages=4, new_adult_age=2,
                         equilibrium_distribution=np.arange(1.0, 9.0), competition_weights=np.arange(4.0))),
    ]
    for bp, p in cases:
        n = bp.n_ages
        declared = p.equilibrium_distribution.reshape(2, n) if p.equilibrium_distribution.size else None
        want = flat(
            p.carrying_capacity, p.eggs_per_female, p.sex_ratio, p.survival_rates.reshape(2, n),
            p.reproduction_rates, p.fertility, p.competition_weights, bp.new_adult_age, n,
            bp.has_sex_chromosomes, bp.discrete_generation, declared, p.external_expected_eggs)
        got = eng.equilibrium_metrics(bp, p)
        assert type(got) is tuple and bits(got) == bits(want)
        assert eng.equilibrium_metrics(params=p, blueprint=bp) == got


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_python_code_run_by_a_later_argument_cannot_unsettle_the_arrays():
    class Eggs:
        def __init__(self, change):
            self.change = change

        def __float__(self):
            self.change()
            return 10.0

    kw = case()

    def retype():
        kw["survival_rates"].dtype = np.int64

    with pytest.raises(TypeError, match="^argument 'survival_rates': "):
        flat(**{**kw, "external_expected_eggs": Eggs(retype)})

    kw = case()

    def reshape():
        kw["survival_rates"].shape = (3, 2)

    with pytest.raises(ValueError, match=r"^survival_rates shape must be \(2, 3\), got \[3, 2\]$"):
        flat(**{**kw, "external_expected_eggs": Eggs(reshape)})


class Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def without(obj, name):
    fields = dict(obj.__dict__)
    del fields[name]
    return Obj(**fields)


BP, P = builders.blueprint(), builders.params()


@pytest.mark.parametrize(
    "call, kind, message",
    [
        # ---- equilibrium_metrics: reader errors pass unchanged
        (lambda: eng.equilibrium_metrics(without(BP, "n_ages"), P), AttributeError, "n_ages"),
        (lambda: eng.equilibrium_metrics(BP, without(P, "fertility")), AttributeError, "fertility"),
        (lambda: eng.equilibrium_metrics(BP, Obj(**{**P.__dict__, "fertility": [1.0]})), TypeError, None),
        (lambda: eng.equilibrium_metrics(BP), TypeError, None),
        # ---- equilibrium_metrics: sizes the calibration reads, checked instead of read past
        (lambda: eng.equilibrium_metrics(BP, Obj(**{**P.__dict__, "survival_rates": np.ones(4)})),
         ValueError, "Params.survival_rates: expected 6 elements, got 4"),
        (lambda: eng.equilibrium_metrics(BP, Obj(**{**P.__dict__, "reproduction_rates": np.ones(4)})),
         ValueError, "Params.reproduction_rates: expected 3 elements, got 4"),
        (lambda: eng.equilibrium_metrics(BP, Obj(**{**P.__dict__, "fertility": np.ones(2)})),
         ValueError, "Params.fertility: expected 3 elements, got 2"),
        (lambda: eng.equilibrium_metrics(BP, Obj(**{**P.__dict__, "competition_weights": np.ones(0)})),
         ValueError, "Params.competition_weights: expected 3 elements, got 0"),
        (lambda: eng.equilibrium_metrics(BP, Obj(**{**P.__dict__, "equilibrium_distribution": np.ones(3)})),
         ValueError, "Params.equilibrium_distribution: expected 6 elements, got 3"),
        (lambda: eng.equilibrium_metrics(Obj(**{**BP.__dict__, "n_ages": 1}), P),
         ValueError, "n_ages must be at least 2, got 1"),
        (lambda: eng.equilibrium_metrics(Obj(**{**BP.__dict__, "n_ages": -3}), P),
         ValueError, "n_ages must be at least 2, got -3"),
        (lambda: eng.equilibrium_metrics(Obj(**{**BP.__dict__, "new_adult_age": 4}), P),
         ValueError, "new_adult_age must be between 0 and n_ages (3), got 4"),
        (lambda: eng.equilibrium_metrics(Obj(**{**BP.__dict__, "new_adult_age": -1}), P),
         ValueError, "new_adult_age must be between 0 and n_ages (3), got -1"),
        # ---- equilibrium_metrics_flat: conversions
        (lambda: flat(**{**case(), "survival_rates": np.ones((2, 3), np.float32)}),
         TypeError, "argument 'survival_rates': "),
        (lambda: flat(**{**case(), "fertility": [1.0, 1.0, 1.0]}), TypeError, "argument 'fertility': "),
        (lambda: flat(**{**case(), "new_adult_age": -1}), OverflowError, None),
        (lambda: flat(**{**case(), "n_ages": 2**64}), OverflowError, None),
        (lambda: flat(**case(declared=np.ones(6))), TypeError, "argument 'declared_distribution': "),
        (lambda: flat(**case(declared=np.zeros(0))), TypeError, "argument 'declared_distribution': "),
        (lambda: flat(**case(x="many")), TypeError, "argument 'external_expected_eggs': "),
        # ---- shapes, then lengths, then layouts, then the declared distribution
        (lambda: flat(**{**case(), "survival_rates": np.ones((3, 3)), "fertility": np.ones(4)}),
         ValueError, "survival_rates shape must be (2, 3), got [3, 3]"),
        (lambda: flat(**{**case(), "survival_rates": np.ones((2, 4))}),
         ValueError, "survival_rates shape must be (2, 3), got [2, 4]"),
        (lambda: flat(**{**case(), "fertility": np.ones(4), "competition_weights": np.ones(1),
                         "reproduction_rates": np.ones(6)[::2][::-1]}),
         ValueError, "fertility must have length 3, got 4"),
        (lambda: flat(**{**case(), "competition_weights": np.ones(2)}),
         ValueError, "competition_weights must have length 3, got 2"),
        (lambda: flat(**{**case(), "survival_rates": np.ones((3, 2)).T, "fertility": np.ones(6)[::2]}),
         ValueError, "survival_rates must be C-contiguous"),
        (lambda: flat(**{**case(), "survival_rates": np.ones((2, 6))[:, ::2]}),
         ValueError, "survival_rates must be C-contiguous"),
        (lambda: flat(**{**case(), "reproduction_rates": np.ones(3)[::-1], "fertility": np.ones(6)[::2]}),
         ValueError, "reproduction_rates must be C-contiguous"),
        (lambda: flat(**{**case(), "fertility": np.ones(6)[::2]}), ValueError, "fertility must be C-contiguous"),
        (lambda: flat(**{**case(), "competition_weights": np.ones(6)[::2],
                         "declared_distribution": np.ones((3, 3))}),
         ValueError, "competition_weights must be C-contiguous"),
        (lambda: flat(**case(declared=np.ones((3, 3)))),
         ValueError, "declared_distribution shape must be (2, 3), got [3, 3]"),
        (lambda: flat(**case(declared=np.ones((3, 2)).T)), ValueError, "declared_distribution must be C-contiguous"),
        # ---- sizes the calibration needs, after every other check
        (lambda: flat(**case(n=1, adult=0)), ValueError, "n_ages must be at least 2, got 1"),
        (lambda: flat(**case(n=0, adult=0)), ValueError, "n_ages must be at least 2, got 0"),
        (lambda: flat(**{**case(n=2), "new_adult_age": 3}),
         ValueError, "new_adult_age must be between 0 and n_ages (2), got 3"),
        (lambda: flat(**{**case(n=2), "new_adult_age": 2**64 - 1}),
         ValueError, "new_adult_age must be between 0 and n_ages (2), got 18446744073709551615"),
    ],
)
def test_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    if message is not None:
        if kind is TypeError:
            assert str(info.value).startswith(message)
        elif kind is AttributeError:
            assert message in str(info.value)
        else:
            assert str(info.value) == message


def test_signatures_and_docs():
    assert eng.equilibrium_metrics.__text_signature__ == "(blueprint, params)"
    assert flat.__text_signature__ == (
        "(carrying_capacity, eggs_per_female, sex_ratio, survival_rates, reproduction_rates, "
        "fertility, competition_weights, new_adult_age, n_ages, has_sex_chromosomes, "
        "discrete_generation, declared_distribution=None, external_expected_eggs=None)")
    assert eng.equilibrium_metrics.__doc__.startswith("Python-exposed equilibrium-metric calibration")
    assert flat.__doc__.startswith("Flat-signature equilibrium metrics for the Python sync channel.\n\n")
