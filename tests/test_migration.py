"""migrate_csr_deterministic and migrate_csr_stochastic on plain arrays."""
import inspect

import numpy as np
import pytest

import morva._engine_rs as eng
from conftest import check_message

det = eng.migrate_csr_deterministic
sto = eng.migrate_csr_stochastic


def reference(ind, sperm, indptr, dest, weights, rate):
    """The documented move, unit by unit in the documented order, in plain floats."""
    n, _, a_n, z_n = ind.shape
    out, out_s = np.zeros_like(ind), np.zeros_like(sperm)
    rate = rate.reshape(n, 2, a_n)

    def move(d, unit, r, cell, stored):
        moved = unit * r
        total = 0.0
        for e in range(indptr[d], indptr[d + 1]):
            amount = float(weights[e]) * moved
            out[(dest[e],) + cell] += amount
            if stored:
                out_s[(dest[e],) + stored] += amount
            total += amount
        out[(d,) + cell] += unit - total
        if stored:
            out_s[(d,) + stored] += unit - total

    for d in range(n):
        for a in range(a_n):
            for z in range(z_n):
                s = 0.0
                for zm in range(z_n):
                    s += float(sperm[d, a, z, zm])
                f = float(ind[d, 0, a, z])
                v = f - s
                if v < 0 and (-v < 1e-9 or -v <= 1e-10 * max(1.0, f, s)):
                    v = 0.0
                move(d, v, float(rate[d, 0, a]), (0, a, z), None)
                for zm in range(z_n):
                    move(d, float(sperm[d, a, z, zm]), float(rate[d, 0, a]), (0, a, z), (a, z, zm))
        for a in range(a_n):
            for z in range(z_n):
                move(d, float(ind[d, 1, a, z]), float(rate[d, 1, a]), (1, a, z), None)
    return out, out_s


def landscape(n=5, a=3, z=2, seed=0):
    """Integer counts, stored sperm within each female count, a graph with a
    self-edge, an empty row and rows whose weights do not sum to 1."""
    rng = np.random.default_rng(seed)
    ind = rng.integers(0, 40, (n, 2, a, z)).astype(np.float64)
    sperm = np.zeros((n, a, z, z))
    for idx in np.ndindex(n, a, z):
        d, ai, zi = idx
        sperm[d, ai, zi] = rng.multinomial(int(ind[d, 0, ai, zi]) // 2, [1 / z] * z)
    rows = [[(d + 1) % n, d, (d + 3) % n] if d != 2 else [] for d in range(n)]
    indptr = np.array([0] + list(np.cumsum([len(r) for r in rows])), dtype=np.int64)
    dest = np.array([t for r in rows for t in r], dtype=np.int64)
    weights = rng.random(len(dest)) * 0.6
    rate = rng.random(n * 2 * a) * 0.5
    return ind, sperm, indptr, dest, weights, rate


def test_deterministic_matches_the_documented_order_bit_for_bit():
    args = landscape()
    before = [x.copy() for x in args]
    ind, sperm = det(*args, False)
    want_ind, want_sperm = reference(*args)
    assert ind.tobytes() == want_ind.tobytes()
    assert sperm.tobytes() == want_sperm.tobytes()
    assert ind.shape == args[0].shape and sperm.shape == args[1].shape
    for out in (ind, sperm):
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.owndata
    for x, b in zip(args, before):
        assert x.tobytes() == b.tobytes()
        assert not np.shares_memory(x, ind) and not np.shares_memory(x, sperm)
    # stay_after is read but changes nothing.
    again = det(*args, stay_after=True)
    assert again[0].tobytes() == ind.tobytes() and again[1].tobytes() == sperm.tobytes()


@pytest.mark.parametrize("continuous", [False, True])
def test_stochastic_is_reproducible_and_conserves_individuals(continuous):
    args = landscape(n=6, seed=3)
    ind, sperm = sto(*args, 11, continuous)
    again = sto(*args, seed=11, continuous_sampling=continuous)
    assert ind.tobytes() == again[0].tobytes() and sperm.tobytes() == again[1].tobytes()
    assert not np.array_equal(ind, args[0])  # something moved
    assert ind.sum() == pytest.approx(args[0].sum(), rel=1e-12)
    assert sperm.sum() == pytest.approx(args[1].sum(), rel=1e-12)
    if not continuous:
        assert np.array_equal(ind, np.round(ind)) and ind.min() >= 0
        # Males move as whole individuals, per class: totals per (sex, age, z) are kept.
        assert np.array_equal(ind.sum(axis=0), args[0].sum(axis=0))
    other = sto(*args, 12, continuous)
    assert not np.array_equal(other[0], ind)


@pytest.mark.parametrize("fn,extra", [(det, (False,)), (sto, (5, False)), (sto, (5, True))])
def test_fortran_ordered_state_is_read_in_logical_order(fn, extra):
    ind, sperm, *graph = landscape(seed=7)
    want = fn(ind, sperm, *graph, *extra)
    got = fn(np.asfortranarray(ind), np.asfortranarray(sperm), *graph, *extra)
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()


@pytest.mark.parametrize("fn,extra", [(det, (False,)), (sto, (0, True))])
def test_no_demes(fn, extra):
    ind, sperm = fn(np.zeros((0, 2, 3, 4)), np.zeros((0, 3, 4, 4)), np.zeros(1, np.int64),
                    np.zeros(0, np.int64), np.zeros(0), np.zeros(0), *extra)
    assert ind.shape == (0, 2, 3, 4) and sperm.shape == (0, 3, 4, 4)


# Demes without a genotype or without an age hold nothing to move: every
# form hands back empty classes of the state's shape (no genotype once
# divided a run's size by zero and ended the process).
@pytest.mark.parametrize("ages,ztypes", [(1, 0), (0, 0), (0, 3)])
@pytest.mark.parametrize("fn,extra", [(det, (False,)), (sto, (5, False)), (sto, (5, True))])
def test_demes_without_genotypes_or_ages(fn, extra, ages, ztypes):
    ind, sperm = fn(np.zeros((3, 2, ages, ztypes)), np.zeros((3, ages, ztypes, ztypes)), np.arange(4, dtype=np.int64),
                    np.array([1, 2, 0], np.int64), np.full(3, 0.5), np.full(3 * 2 * ages, 0.3), *extra)
    assert ind.shape == (3, 2, ages, ztypes) and sperm.shape == (3, ages, ztypes, ztypes)


def test_signatures():
    assert list(inspect.signature(det).parameters) == [
        "individual_count_all", "sperm_storage_all", "indptr", "dest_idx", "weights", "rate",
        "stay_after"]
    assert list(inspect.signature(sto).parameters)[-2:] == ["seed", "continuous_sampling"]
    assert det.__doc__.startswith("Deterministic CSR migration exposed to Python.")
    assert sto.__doc__.endswith("## Returns\nNew stacked arrays.")


def _edit(**changes):
    def build():
        ind, sperm, indptr, dest, weights, rate = landscape(n=3, a=2, z=2)
        args = dict(individual_count_all=ind, sperm_storage_all=sperm, indptr=indptr,
                    dest_idx=dest, weights=weights, rate=rate)
        for k, v in changes.items():
            args[k] = v(args[k]) if callable(v) else v
        return args
    return build


BAD = [
    ("counts shape", _edit(individual_count_all=np.zeros((2, 3, 4, 5))), ValueError,
     "individual_count_all must have shape (n_demes, 2, n_ages, n_ztypes), got [2, 3, 4, 5]"),
    ("sperm shape", _edit(individual_count_all=np.zeros((2, 2, 4, 5)),
                          sperm_storage_all=np.zeros((2, 4, 5, 4))), ValueError,
     "sperm_storage_all must have shape (2, 4, 5, 5), got [2, 4, 5, 4]"),
    ("strided rate", _edit(rate=lambda r: np.repeat(r, 2)[::2]), ValueError,
     "The given array is not contiguous"),
    ("strided counts", _edit(individual_count_all=lambda x: np.concatenate([x, x], axis=2)[:, :, ::2]),
     ValueError, "The given array is not contiguous"),
    ("indptr int32", _edit(indptr=lambda x: x.astype(np.int32)), TypeError, "argument 'indptr': "),
    ("rate 2-D", _edit(rate=lambda r: r.reshape(3, 4)), TypeError, "argument 'rate': "),
    ("counts list", _edit(individual_count_all=lambda x: x.tolist()), TypeError,
     "argument 'individual_count_all': "),
    ("indptr length", _edit(indptr=lambda x: x[:-1]), RuntimeError,
     "migration indptr length 3 does not match n_demes + 1 (4)"),
    ("rate length", _edit(rate=lambda r: r[:-1]), RuntimeError,
     "migration rate length 11 does not match (n_demes, 2, n_ages) = 12"),
    ("indptr start", _edit(indptr=lambda x: x + 1), ValueError, "migration indptr must start at 0"),
    ("indptr decreasing", _edit(indptr=np.array([0, 3, 2, 5])), ValueError,
     "migration indptr must be non-decreasing (3 > 2 at 2)"),
    ("indptr past edges", _edit(indptr=np.array([0, 3, 6, 7])), ValueError,
     "migration indptr entry 7 exceeds the 6 edges"),
    ("edge lists differ", _edit(weights=lambda w: w[:-1]), ValueError,
     "migration dest_idx has 6 entries but weights has 5"),
    ("destination", _edit(dest_idx=lambda d: np.where(d == 0, 3, d)), ValueError,
     "migration destination 3 of edge 1 out of range for 3 demes"),
    ("rate NaN", _edit(rate=lambda r: np.where(np.arange(12) == 5, np.nan, r)), RuntimeError,
     "migration rate of deme 1 sex 0 age 1 must be finite and within [0, 1], got NaN"),
    ("rate above one", _edit(rate=lambda r: np.where(np.arange(12) == 0, 2.0, r)), RuntimeError,
     "migration rate of deme 0 sex 0 age 0 must be finite and within [0, 1], got 2"),
    ("weight NaN", _edit(weights=lambda w: np.where(np.arange(6) == 4, np.nan, w)), RuntimeError,
     "migration weight of edge 4 must be finite, got NaN"),
]


@pytest.mark.parametrize("build,exc,message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
@pytest.mark.parametrize("fn,extra", [(det, {"stay_after": False}),
                                      (sto, {"seed": 1, "continuous_sampling": False})])
def test_refused_calls(fn, extra, build, exc, message):
    args = build()
    before = {k: np.copy(v) for k, v in args.items()}
    with pytest.raises(exc) as info:
        fn(**args, **extra)
    check_message(info.value, message)
    for k, v in args.items():
        assert np.array_equal(np.asarray(v), before[k], equal_nan=True)


@pytest.mark.parametrize("call,exc,message", [
    (lambda a: det(*a), TypeError,
     "migrate_csr_deterministic() missing 1 required positional argument: 'stay_after'"),
    (lambda a: det(*a, 1), TypeError, "argument 'stay_after': "),
    (lambda a: sto(*a, -1, False), OverflowError, None),
    (lambda a: sto(*a, 2**64, False), OverflowError, None),
    (lambda a: sto(*a, 1, 0), TypeError, "argument 'continuous_sampling': "),
    # Every conversion runs before any shape check.
    (lambda a: det(np.zeros((1, 3, 1, 1)), *a[1:], None), TypeError, "argument 'stay_after': "),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(landscape(n=3))
    check_message(info.value, message)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_array_changed_by_a_later_conversion_is_checked_again():
    ind, sperm, *graph = landscape(n=3)

    class Seed:
        def __index__(self):
            ind.dtype = np.int64  # same bytes, now the wrong element type
            return 1

    with pytest.raises(TypeError, match="^argument 'individual_count_all': "):
        sto(ind, sperm, *graph, Seed(), False)

    ind2, sperm2, *graph2 = landscape(n=3)

    class Reshape:
        def __index__(self):
            ind2.shape = (3, 2, 1, 6)  # same elements, other dimensions
            return 1

    with pytest.raises(ValueError, match=r"^sperm_storage_all must have shape \(3, 1, 6, 6\)"):
        sto(ind2, sperm2, *graph2, Reshape(), False)


def test_continuous_draws_need_finite_counts():
    ind, sperm, *graph = landscape(n=3)
    ind[2, 1, 0, 1] = np.inf
    with pytest.raises(RuntimeError, match="^continuous migration requires finite counts; deme 2 "):
        sto(ind, sperm, *graph, 1, True)
    out, _ = sto(ind, sperm, *graph, 1, False)  # integer draws leave it in place
    assert out[2, 1, 0, 1] == np.inf


def line(weights, adult_rate, n=3):
    """n demes in a line, each sending its adults to its neighbours; 1000 per cell."""
    dest = [t for d in range(n) for t in (d - 1, d + 1) if 0 <= t < n]
    indptr = np.r_[0, np.cumsum([(d > 0) + (d < n - 1) for d in range(n)])].astype(np.int64)
    rate = np.tile([0.0, adult_rate], 2 * n)
    return (np.full((n, 2, 2, 1), 1000.0), np.zeros((n, 2, 1, 1)), indptr,
            np.array(dest, np.int64), np.array(weights, np.float64), rate)


@pytest.mark.parametrize("weights,rate,message", [
    ([1.0, 1.0, 1.0, 1.0], 0.6,
     "migration row of deme 1 sends more than it holds: weight sum 2 times rate 0.6 of sex 0 age 1 exceeds 1"),
    ([1.0, -0.5, 1.5, 1.0], 0.5, "migration row of deme 1 holds negative weight -0.5 at edge 1"),
    # Past rounding: the bound allows 1e-9.
    ([1.0, 0.0, 1.000000002, 1.0], 1.0,
     "migration row of deme 1 sends more than it holds: weight sum 1.000000002 times rate 1 of sex 0 age 1 "
     "exceeds 1"),
])
def test_deterministic_rows_that_would_write_negative_counts(weights, rate, message):
    args = line(weights, rate)
    before = [np.copy(x) for x in args]
    with pytest.raises(RuntimeError) as info:
        det(*args, False)
    check_message(info.value, message)
    for x, b in zip(args, before):
        assert x.tobytes() == b.tobytes()
    for continuous in (False, True):
        if min(weights) >= 0:  # the draws normalise each row
            ind, _ = sto(*args, 3, continuous)
            assert ind.min() >= 0.0
        else:
            with pytest.raises(RuntimeError) as info:
                sto(*args, 3, continuous)
            check_message(info.value, message)


@pytest.mark.parametrize("females,stored,rounding", [
    (0.3 - 5e-10, [0.1, 0.2], True),     # short by less than 1e-9
    (1e9, [5e8, 5e8 + 0.05], True),      # by 5e-11 of the count
    (4e5, [4e5, 3.9e-5], True),          # by just under 1e-10 of it
    (1e9, [5e8, 5e8 + 0.2], False),      # by 2e-10 of it
    (10.0, [6.0, 6.0], False),           # 10 females storing 12
])
@pytest.mark.parametrize("fn,extra", [(det, (False,)), (sto, (4, False)), (sto, (4, True))])
# Two genotypes: a class of its own; eight: a lane among eight classes.
@pytest.mark.parametrize("z,at", [(2, 1), (8, 5)])
def test_stored_sperm_above_the_females_by_rounding_leaves_no_virgins(fn, extra, z, at, females, stored, rounding):
    # Nobody moves, so each female count is rebuilt as its virgins plus its
    # stored sperm: exactly the stored sperm when the virgins are taken as 0.
    ind, sperm = np.zeros((2, 2, 1, z)), np.zeros((2, 1, z, z))
    ind[1, 0, 0, at] = females
    sperm[1, 0, at, :2] = stored
    zero = (np.array([0, 1, 1], np.int64), np.array([1], np.int64), np.ones(1), np.zeros(4))
    out, out_sperm = fn(ind, sperm, *zero, *extra)
    virgins = females - (0.0 + stored[0] + stored[1])
    want = (0.0 + stored[0]) + stored[1] if rounding else ((0.0 + virgins) + stored[0]) + stored[1]
    assert virgins < 0.0 and out[1, 0, 0, at] == want
    assert out_sperm.tobytes() == sperm.tobytes()


def test_rounding_below_zero_is_written_as_zero():
    # 1, 6, 3 and 3 thirteenths sum to a hair above 1: with rate 1 the
    # documented move leaves deme 0 with -2.2e-16 males, written as 0.
    ind, sperm = np.zeros((5, 2, 1, 1)), np.zeros((5, 1, 1, 1))
    ind[0, 1] = 1.0
    graph = (np.array([0, 4, 4, 4, 4, 4], np.int64), np.arange(1, 5, dtype=np.int64),
             np.array([1, 6, 3, 3]) / 13)
    rate = np.tile([0.0, 1.0], 5)
    want, want_sperm = reference(ind, sperm, *graph, rate)
    assert want[0, 1, 0, 0] < 0.0
    got, got_sperm = det(ind, sperm, *graph, rate, False)
    want[0, 1, 0, 0] = 0.0
    assert got.tobytes() == want.tobytes() and got_sperm.tobytes() == want_sperm.tobytes()
