"""Age-structured ticks per second of EngineSession.run (deterministic, discrete
and continuous stochastic) against a vectorised NumPy deterministic tick."""
import numpy as np

import builders
import morva._engine_rs as eng
from timing import best_of

CAPACITY = 1e5
GROWTH_MODE = 2


def model(n_ages, n_gtypes):
    """Blueprint and params: genotypes are ordered gamete pairs (Z = G*G), each
    parent passes either gamete with probability 1/2. Fitness is neutral so that
    selection does not empty genotypes: every class and sperm cell stays populated."""
    g = n_gtypes
    z = g * g
    meiosis, offspring = builders.gamete_pairs(g)
    params = builders.params(
        n_ages=n_ages, n_ztypes=z, n_gtypes=g,
        carrying_capacity=CAPACITY, growth_mode=GROWTH_MODE,
        sperm_displacement_rate=0.2, low_density_growth_rate=3.0,
        offspring_tensor=offspring.ravel(),
        meiosis_map=np.stack([meiosis, meiosis]).ravel(),
    )
    return builders.blueprint(n_ages=n_ages, n_ztypes=z, n_gtypes=g), params


class NumpyTick:
    """The deterministic tick (reproduction with sperm storage, survival with
    density regulation, aging) as array operations. Everything that does not
    depend on the state is computed once, as a NumPy user would."""

    def __init__(self, bp, p):
        n_a, z = bp.n_ages, bp.n_ztypes
        self.a0 = int(bp.adult_ages[0])
        self.juv = int(bp.new_adult_age)
        clamp = lambda v: np.clip(v, 0.0, 1.0)
        mr = np.asarray(p.mating_rates).reshape(2, n_a)
        self.male_rate = mr[1, self.a0:]
        self.m = clamp(mr[0, self.a0:])[:, None]
        self.dm = clamp(p.sperm_displacement_rate) * self.m
        self.ssf = np.asarray(p.sexual_selection_fitness).reshape(z, z)
        fec = np.asarray(p.fecundity_fitness).reshape(2, z)
        base = np.outer(fec[0] * max(p.eggs_per_female, 0.0), fec[1])
        r = clamp(p.reproduction_rates[self.a0:]) * clamp(p.fertility[self.a0:])
        self.egg_rate = r[:, None, None] * base
        self.offspring = np.asarray(p.offspring_tensor).reshape(z * z, z)
        self.sigma = clamp(p.sex_ratio)
        self.zv = np.asarray(p.zygote_viability_fitness).reshape(2, z)
        self.cw = np.asarray(p.competition_weights)[:self.juv]
        self.strength_eq, self.survival_eq = eng.equilibrium_metrics(bp, p)
        self.growth = p.low_density_growth_rate
        sr = np.asarray(p.survival_rates).reshape(2, n_a)
        self.p_survive = np.asarray(p.viability_fitness).reshape(2, n_a, z) * sr[:, :, None]

    def __call__(self, ind, sperm):
        """Advances ind (2, A, Z) and sperm (A, Z, Z) in place."""
        F, M, a0 = ind[0], ind[1], self.a0
        pool = self.male_rate @ M[a0:]
        if pool.sum() != 0:
            w = self.ssf * pool
            s = w.sum(axis=1, keepdims=True)
            ok = np.isfinite(s) & (s > 1e-10)
            rows = np.where(ok, w / np.where(ok, s, 1.0), 0.0)
            S = sperm[a0:]
            T = S.sum(axis=2)
            V = np.maximum(F[a0:] - T, 0.0)
            R = self.dm * T
            thin = (T > 1e-10) & (R > 1e-10)
            S -= np.where(thin, np.minimum(R / np.where(thin, T, 1.0), 1.0), 0.0)[..., None] * S
            total = V * self.m + R
            S += rows * np.where(total > 1e-10, total, 0.0)[..., None]
            eggs = np.where(S > 0, S, 0.0) * self.egg_rate
            eggs[eggs <= 1e-10] = 0.0
            # Summing the eggs over ages first contracts Z^3 values, not A*Z^3.
            zyg = eggs.reshape(len(S), -1).sum(axis=0) @ self.offspring
            if zyg.sum() > 1e-10:
                zyg[zyg <= 1e-10] = 0.0
            else:
                zyg[:] = 0.0
            daughters = self.sigma * zyg
            F[0] = self.zv[0] * daughters
            M[0] = self.zv[1] * (zyg - daughters)

        n = ind[:, :self.juv].sum(axis=(0, 2)) @ self.cw
        if self.strength_eq > 0:
            r = self.growth
            f = self.survival_eq * max(0.0, r - n / self.strength_eq * (r - 1.0))
        else:
            f = 0.0
        n0 = ind[:, 0].sum()
        ind[:, 0] *= f if n0 > 0 and f * n0 > 0 else 0.0
        ind *= self.p_survive
        sperm *= self.p_survive[0][..., None]

        ind[:, 1:] = ind[:, :-1].copy()
        ind[:, 0] = 0.0
        sperm[1:] = sperm[:-1].copy()
        sperm[0] = 0.0


def case(n_ages, n_gtypes):
    bp, params = model(n_ages, n_gtypes)
    n_a, z = bp.n_ages, bp.n_ztypes
    s = eng.EngineSession(bp, params, 1)
    s.run(20 * n_a, 0)
    _, ind, sperm = s.state_snapshot()

    numpy_tick = NumpyTick(bp, params)
    want_ind, want_sperm = ind.reshape(2, n_a, z).copy(), sperm.reshape(n_a, z, z).copy()
    for _ in range(3):
        numpy_tick(want_ind, want_sperm)
        s.tick(0)
    _, got_ind, got_sperm = s.state_snapshot()
    assert np.allclose(got_ind, want_ind.ravel(), rtol=1e-9, atol=1e-12)
    assert np.allclose(got_sperm, want_sperm.ravel(), rtol=1e-9, atol=1e-12)

    # Integer draws need integer counts, and no class may store more sperm than
    # it has females.
    int_sperm = np.floor(sperm)
    int_ind = np.round(ind).reshape(2, n_a, z)
    int_ind[0] = np.maximum(int_ind[0], int_sperm.reshape(n_a, z, z).sum(axis=2))
    int_ind = int_ind.ravel()

    n_ticks = 50 if z < 64 else 10
    per_tick = {}
    for name, flags, state in (("deterministic", (False, False), (ind, sperm)),
                               ("discrete", (True, False), (int_ind, int_sperm)),
                               ("continuous", (True, True), (int_ind, int_sperm))):
        s.set_execution_flags(*flags, False, 0)

        def run():
            s.set_state(*state, 0)
            s.run(n_ticks, 0)
        per_tick[name] = best_of(run) / n_ticks

    def numpy_run():
        i, sp = ind.reshape(2, n_a, z).copy(), sperm.reshape(n_a, z, z).copy()
        for _ in range(n_ticks):
            numpy_tick(i, sp)
    numpy_s = best_of(numpy_run) / n_ticks

    cells = " ".join(f"{1 / t:12.0f} {numpy_s / t:7.1f}x" for t in per_tick.values())
    print(f"  A={n_a:<3} Z={z:<3} {1 / numpy_s:12.0f}  {cells}")


def main():
    print(f"  ticks/s  {'numpy':>13}  {'deterministic':>21} {'discrete':>21} {'continuous':>21}")
    for n_gtypes in (2, 4, 8):
        for n_ages in (2, 8, 32):
            case(n_ages, n_gtypes)


if __name__ == "__main__":
    main()
