"""A fair NumPy peer of the engine's stochastic ticks.

Vectorised integer (discrete-sampling) implementations of the age-structured
tick, the discrete-generation tick and the Wright-Fisher generation, making
the same draws with the same distributions and parameters as the engine
through ``numpy.random.Generator`` (the same distributions, not the same
bits). Everything that does not depend on the state is computed once, as a
NumPy user would. Shared by the benchmark and the test that checks the two
agree in mean and variance.

Draws go through ``Draws``, which counts them (one per binomial or Poisson
variate with a nontrivial parameter, one per conditional binomial of a
multinomial) and can record the calls so that the cost of the draws alone can
be timed.
"""
import numpy as np

SMALL = 1e-10
NEAR_ONE = 0.9999999999


def clamp(v):
    return np.clip(np.nan_to_num(np.asarray(v, float), nan=0.0), 0.0, 1.0)


class Draws:
    """numpy.random.Generator's binomial, poisson and multinomial, counted."""

    def __init__(self, seed):
        self.gen = np.random.default_rng(seed)
        self.count = 0
        self.log = None

    def record(self):
        self.count, self.log = 0, []

    def _note(self, name, args, n):
        self.count += n
        if self.log is not None:
            self.log.append((name, args))

    def binomial(self, n, p):
        n = np.asarray(n, np.int64)
        p = np.broadcast_to(np.asarray(p, float), n.shape)
        self._note("binomial", (n, p), int(np.count_nonzero((n >= 1) & (p > 0) & (p < 1))))
        return self.gen.binomial(n, p).astype(float)

    def poisson(self, lam):
        lam = np.asarray(lam, float)
        self._note("poisson", (lam,), int(np.count_nonzero(lam > SMALL)))
        return self.gen.poisson(lam).astype(float)

    def multinomial(self, n, pvals):
        n = np.asarray(n, np.int64)
        # A conditional binomial per nonzero category but the last.
        live = (pvals > 0) & (n[..., None] >= 1)
        self._note("multinomial", (n, pvals), int(np.maximum(live.sum(axis=-1) - 1, 0).sum()))
        return self.gen.multinomial(n, pvals).astype(float)

    def replay(self):
        """Repeats the recorded calls: the time of the draws alone."""
        for name, args in self.log:
            getattr(self.gen, name)(*args)


def offspring_rows(p, z):
    """Each mating pair's offspring row total and the row scaled to sum 1."""
    off = np.asarray(p.offspring_tensor).reshape(z * z, z)
    q = off.sum(axis=1)
    return q, np.divide(off, q[:, None], out=np.zeros_like(off), where=q[:, None] > SMALL)


def mating_shares(ssf, pool):
    """Partner shares of each female genotype, and which rows mate at all."""
    w = ssf * pool
    s = w.sum(axis=1, keepdims=True)
    ok = np.isfinite(s) & (s > SMALL)
    return np.where(ok, w / np.where(ok, s, 1.0), 0.0), ok[:, 0]


def newborns(d, eggs, pair, q, shares, sigma, zv):
    """Daughters and sons from eggs[i] laid by mating pair pair[i]: the eggs
    surviving the pair's row total, split over its row, then the sex split
    and zygote viability."""
    q = q[pair]
    keep = np.where(q >= NEAR_ONE, eggs, 0.0)
    low = (q < NEAR_ONE) & (q > SMALL)
    keep[low] = d.binomial(eggs[low], q[low])
    zyg = d.multinomial(keep, shares[pair]).sum(axis=0)
    if zyg.sum() <= SMALL:
        zyg[:] = 0.0
    daughters = d.binomial(zyg, sigma)
    return d.binomial(daughters, zv[0]), d.binomial(zyg - daughters, zv[1])


class AgePeer:
    """The integer stochastic age-structured tick (growth mode 1, no sex
    chromosomes, eggs drawn): reproduction with sperm storage, survival with
    the age-0 redraw, aging."""

    def __init__(self, bp, p):
        n_a, z = bp.n_ages, bp.n_ztypes
        self.n_a, self.z = n_a, z
        self.a0 = int(bp.adult_ages[0])
        self.adult = np.asarray(bp.adult_ages)
        mr = np.asarray(p.mating_rates, float).reshape(2, n_a)
        self.male_rate = mr[1]
        self.m = clamp(mr[0])[self.a0:, None]
        self.dm = clamp(p.sperm_displacement_rate) * self.m
        self.ssf = np.asarray(p.sexual_selection_fitness).reshape(z, z)
        fec = np.asarray(p.fecundity_fitness).reshape(2, z)
        e = p.eggs_per_female if p.eggs_per_female >= 0 else 0.0
        phi = clamp(p.fertility)[self.a0:]
        self.base = (fec[1][None, None, :] * (fec[0] * e)[None, :, None]) * phi[:, None, None]
        self.r = clamp(p.reproduction_rates)[self.a0:, None, None]
        self.q, self.shares = offspring_rows(p, z)
        self.sigma = float(clamp(p.sex_ratio))
        self.zv = np.asarray(p.zygote_viability_fitness).reshape(2, z)
        self.capacity = p.carrying_capacity
        sr = np.asarray(p.survival_rates).reshape(2, n_a)
        surv = np.asarray(p.viability_fitness).reshape(2, n_a, z) * sr[:, :, None]
        self.p_f, self.p_m = clamp(surv[0]), clamp(surv[1])

    def reproduce(self, d, ind, sperm):
        F, M, a0, z = ind[0], ind[1], self.a0, self.z
        pool = self.male_rate[self.adult] @ M[self.adult]
        if pool.sum() == 0:
            return
        rows, ok = mating_shares(self.ssf, pool)
        S = sperm[a0:]
        T = S.sum(axis=2)
        V = np.maximum(F[a0:] - T, 0.0)
        fresh = d.binomial(np.round(V), self.m)
        thin = (self.dm > SMALL) & (T > SMALL)
        k = d.binomial(np.where(thin[..., None] & (S > SMALL), S, 0.0), np.broadcast_to(self.dm[..., None], S.shape))
        S -= k
        total = fresh + k.sum(axis=2)
        total = np.where((total > SMALL) & ok, total, 0.0)
        S += d.multinomial(np.round(total), np.broadcast_to(rows, S.shape))

        # Eggs of every laying class, then its zygotes.
        x = np.where(S > 0, S, 0.0)
        laid = x > 0
        mean = np.where(self.r >= NEAR_ONE, x, 0.0) * self.base
        thin_r = (self.r < NEAR_ONE)[..., 0, 0]
        if thin_r.any():
            mean[thin_r] = self.base[thin_r] * d.binomial(x[thin_r], np.broadcast_to(self.r[thin_r], x[thin_r].shape))
        eggs = d.poisson(np.where(laid, mean, 0.0)).reshape(len(S), -1)
        eggs = np.where(eggs > SMALL, eggs, 0.0)
        cls, pair = np.nonzero(eggs)
        F[0], M[0] = newborns(d, eggs[cls, pair], pair, self.q, self.shares, self.sigma, self.zv)

    def survive(self, d, ind, sperm):
        F, M = ind[0], ind[1]
        n0 = F[0].sum() + M[0].sum()
        f = min(self.capacity / n0, 1.0) if n0 > 0 else 1.0
        cells = np.round(np.concatenate([F[0], M[0]]))
        total = cells.sum()
        target = np.round(f * total) if total > 0 else 0.0
        if target > 0:
            out = d.multinomial(target, cells / total)
        else:
            out = np.zeros_like(cells)
        F[0], M[0] = out[:self.z], out[self.z:]
        T = sperm.sum(axis=2)
        virgins = np.maximum(F - T, 0.0)
        kept = d.binomial(np.where(sperm > SMALL, sperm, 0.0), np.broadcast_to(self.p_f[..., None], sperm.shape))
        sperm[:] = kept
        ind[0] = kept.sum(axis=2) + d.binomial(np.where(virgins > SMALL, virgins, 0.0), self.p_f)
        ind[1] = d.binomial(np.where(M > SMALL, M, 0.0), self.p_m)

    def tick(self, d, ind, sperm):
        """Advances ind (2, A, Z) and sperm (A, Z, Z) in place."""
        self.reproduce(d, ind, sperm)
        self.survive(d, ind, sperm)
        ind[:, 1:] = ind[:, :-1].copy()
        ind[:, 0] = 0.0
        sperm[1:] = sperm[:-1].copy()
        sperm[0] = 0.0


class DiscretePeer:
    """The integer stochastic discrete-generation tick (growth mode 1, no sex
    chromosomes, eggs drawn) on counts (4, Z): juvenile and adult females,
    juvenile and adult males."""

    def __init__(self, p, z):
        self.z = z
        mating = np.asarray(p.mating_rates, float)
        self.mf, self.mm = float(clamp(mating[1])), float(mating[3])
        self.rr = float(clamp(p.reproduction_rates[1]))
        fec = np.asarray(p.fecundity_fitness).reshape(2, z)
        self.pair_q = np.outer(fec[0] * p.eggs_per_female, fec[1])
        self.ssf = np.asarray(p.sexual_selection_fitness).reshape(z, z)
        self.q, self.shares = offspring_rows(p, z)
        self.sigma = float(clamp(p.sex_ratio))
        self.zv = np.asarray(p.zygote_viability_fitness).reshape(2, z)
        self.capacity = p.carrying_capacity
        rates = np.asarray(p.survival_rates)
        via = np.asarray(p.viability_fitness).reshape(2, 2, z)
        self.p_f, self.p_m = via[0, 0] * rates[0], via[1, 0] * rates[2]

    def tick(self, d, counts):
        f0, f1, m0, m1 = counts
        pool = m1 * self.mm
        if f1.sum() != 0 and pool.sum() != 0:
            rows, ok = mating_shares(self.ssf, pool)
            mated = d.binomial(np.where(f1 > 0, np.round(f1), 0.0), self.mf)
            mated = np.where((mated > SMALL) & ok, mated, 0.0)
            pairs = d.multinomial(mated, rows).ravel()
            live = pairs > 0
            r = pairs.copy() if self.rr >= NEAR_ONE else d.binomial(np.where(live, pairs, 0.0), self.rr)
            eggs = d.poisson(np.where(live, np.maximum(self.pair_q.ravel() * r, 0.0), 0.0))
            pair = np.nonzero(eggs > SMALL)[0]
            f0[:], m0[:] = newborns(d, eggs[pair], pair, self.q, self.shares, self.sigma, self.zv)
        n0 = f0.sum() + m0.sum()
        g = min(self.capacity / n0, 1.0) if n0 > 0 else 1.0
        cells = np.round(np.concatenate([f0, m0]))
        total = cells.sum()
        if total > 0 and np.round(g * total) > 0:
            out = d.multinomial(np.round(g * total), cells / total)
        else:
            out = np.zeros_like(cells)
        f0[:] = d.binomial(out[:self.z], self.p_f)
        m0[:] = d.binomial(out[self.z:], self.p_m)
        f1[:], m1[:] = f0, m0
        f0[:] = 0.0
        m0[:] = 0.0


class WrightFisherPeer:
    """The Wright-Fisher generation (growth mode 1, no sex chromosomes): the
    expected newborns by einsum over the offspring tensor, then a multinomial
    of their rounded total (mode 1), a Poisson per class (mode 2) or the
    expectations themselves (deterministic)."""

    def __init__(self, p, z):
        self.z = z
        mating = np.asarray(p.mating_rates, float)
        self.mf, self.mm = mating[1], mating[3]
        fec = np.asarray(p.fecundity_fitness).reshape(2, z)
        self.fec_f, self.fec_m = fec[0], fec[1]
        self.ssf = np.asarray(p.sexual_selection_fitness).reshape(z, z)
        self.off = np.asarray(p.offspring_tensor).reshape(z, z, z)
        self.scale = p.eggs_per_female * p.reproduction_rates[1]
        self.sr = p.sex_ratio
        self.zv = np.asarray(p.zygote_viability_fitness).reshape(2, z)
        self.capacity = p.carrying_capacity
        rates = np.asarray(p.survival_rates)
        via = np.asarray(p.viability_fitness).reshape(2, 2, z)
        self.p_f, self.p_m = via[0, 0] * rates[0], via[1, 0] * rates[2]

    def expected(self, counts):
        f1, m1 = counts[1], counts[3]
        ma = m1 * self.mm
        wt = f1 * self.fec_f * self.mf
        d = self.ssf @ ma
        ok = (wt > 0) & (d > 0)
        q = np.where(ok[:, None], (ma / np.where(ok, d, 1.0)[:, None]) * wt[:, None] * self.ssf, 0.0)
        zyg = np.einsum("fm,fmz->z", q * self.fec_m, self.off) * self.scale
        fz, mz = self.zv[0] * (self.sr * zyg), self.zv[1] * ((1.0 - self.sr) * zyg)
        n = fz.sum() + mz.sum()
        factor = min(self.capacity / n, 1.0) if n > 0 else 1.0
        return self.p_f * (fz * factor), self.p_m * (mz * factor)

    def tick(self, d, counts, mode):
        fz, mz = self.expected(counts)
        if mode == 1:
            total = fz.sum() + mz.sum()
            out = d.multinomial(np.round(total), np.concatenate([fz, mz]) / total)
            fz, mz = out[:self.z], out[self.z:]
        elif mode == 2:
            fz, mz = d.poisson(fz), d.poisson(mz)
        counts[:] = 0.0
        counts[1], counts[3] = fz, mz
