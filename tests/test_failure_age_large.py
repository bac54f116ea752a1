"""A deterministic reproduction that fails after its mating step puts the
stored sperm back bit for bit on large states too, where the rows as they
were are kept in another way than on small ones (stores that bypass the
cache, on aligned rows only)."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from session_support import freeze

# (ages, genotypes): 8 adult ages of 64 x 64 stored values, and 4 of 91 x 91
# (rows of odd length, so every other one unaligned), are past the size from
# which the kept rows bypass the cache; 3 x 3 is below it.
SIZES = [(3, 3), (9, 64), (5, 91)]


def session(n_ages, n_ztypes, **params):
    bp = b.blueprint(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=2)
    return eng.EngineSession(bp, b.params(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=2, **params), seed=1)


def failing(n_ages, n_ztypes, kind):
    z = n_ztypes
    if kind == "newborns":
        return dict(zygote_viability_fitness=np.full(2 * z, 1e305)), "the count of sex 0, age 0, genotype 0"
    return (dict(eggs_per_female=1e300, fecundity_fitness=np.full(2 * z, 1e10)),
            "the egg count of age 1, female genotype 0, male genotype 0")


@pytest.mark.parametrize("n_ages, n_ztypes", SIZES)
@pytest.mark.parametrize("kind", ["newborns", "eggs"])
def test_a_failing_reproduction_puts_every_stored_row_back(n_ages, n_ztypes, kind):
    params, what = failing(n_ages, n_ztypes, kind)
    s = session(n_ages, n_ztypes, **params)
    rng = np.random.default_rng(3)
    ind = rng.uniform(1e5, 1e6, 2 * n_ages * n_ztypes)
    # Fractional values on every adult row, so that every row is rewritten
    # and a value not put back shows.
    sperm = rng.uniform(0.0, 50.0, (n_ages, n_ztypes, n_ztypes))
    sperm[0] = 0.0
    s.set_state(ind, sperm.ravel(), 0)
    before = freeze(s.snapshot_state())
    with pytest.raises(RuntimeError) as info:
        s.reproduction()
    assert info.value.args[0] == f"deterministic reproduction: {what} is not finite (inf)"
    assert freeze(s.snapshot_state()) == before
