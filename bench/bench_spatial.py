"""Spatial landscapes: deme-ticks per second of HeterogeneousSpatialEngineSession.run_steps
(deterministic and stochastic, on a ring and on a 2-D torus grid with 8 neighbours),
its speed-up over one worker and its memory per deme, against a vectorised NumPy
landscape (all demes of a tick as stacked arrays, migration with np.add.at) of the
same deterministic step; and, per landscape of the migration table, the deterministic tick on
one worker with and without migration (every rate 0), so that migration's share shows.

MORVA_BENCH_FULL=1 runs 100 steps at every size, up to 10^5 demes (it needs tens of
gigabytes at Z=16); by default the larger landscapes run fewer steps (the rate is per
deme-tick either way) and the slowest or largest are skipped."""
import os
import subprocess
import sys
import time

import numpy as np

import morva._engine_rs as eng
from bench_ticks import NumpyTick, model
from timing import best_of

N_AGES = 8
RATE = 0.1  # emigration of adults
SCALARS = ("carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
           "low_density_growth_rate", "external_expected_eggs")
TENSORS = ("survival_rates", "mating_rates", "reproduction_rates", "fertility", "competition_weights")
GENETICS = ("viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
            "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
            "female_ztype_compatibility", "male_ztype_compatibility")
FULL = os.environ.get("MORVA_BENCH_FULL") == "1"


def ring(n):
    """Each deme sends to both neighbours on a ring."""
    d = np.arange(n)
    dest = np.stack([(d - 1) % n, (d + 1) % n], axis=1).ravel()
    return np.arange(0, 2 * n + 1, 2, dtype=np.int64), dest.astype(np.int64), np.full(2 * n, 0.5)


def grid(n):
    """A torus of rows x cols demes, each sending to its 8 neighbours."""
    rows = int(np.sqrt(n))
    while n % rows:
        rows -= 1
    cols = n // rows
    r, c = np.divmod(np.arange(n), cols)
    dest = [((r + dr) % rows) * cols + (c + dc) % cols
            for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]
    dest = np.stack(dest, axis=1).ravel()
    return np.arange(0, 8 * n + 1, 8, dtype=np.int64), dest.astype(np.int64), np.full(8 * n, 1 / 8)


def landscape(n_demes, n_gtypes, graph, stochastic, rate=RATE):
    bp, p = model(N_AGES, n_gtypes)
    bp.n_demes = n_demes
    bp.migration_indptr, bp.migration_dest_idx, bp.migration_weights = graph(n_demes)
    bp.stochastic = stochastic
    a, z = bp.n_ages, bp.n_ztypes
    cols = {n: np.full(n_demes, float(getattr(p, n))) for n in SCALARS}
    cols["growth_mode"] = np.full(n_demes, p.growth_mode, np.int64)
    cols.update({n: np.tile(np.asarray(getattr(p, n), float), n_demes) for n in TENSORS})
    cols["migration_rate"] = np.tile(np.tile(np.r_[0.0, np.full(a - 1, rate)], 2), n_demes)
    bank = [{n: np.asarray(getattr(p, n), float) for n in GENETICS}]
    # A settled single-population state, in every deme; integer for draws.
    single = eng.EngineSession(builders_blueprint(bp), p, 1)
    single.run(20 * a, 0)
    _, ind, sperm = single.state_snapshot()
    ind, sperm = ind.reshape(2, a, z), sperm.reshape(a, z, z)
    if stochastic:
        sperm = np.floor(sperm)
        ind = np.round(ind)
        ind[0] = np.maximum(ind[0], sperm.sum(axis=2))
    ind_all = np.broadcast_to(ind, (n_demes, 2, a, z)).copy()
    sperm_all = np.broadcast_to(sperm, (n_demes, a, z, z)).copy()
    before = rss_bytes()
    s = eng.HeterogeneousSpatialEngineSession(bp, cols, bank, np.zeros(n_demes, np.int64),
                                              ind_all, sperm_all, 0, seed=3)
    s.run_tick()
    s.set_state(ind_all, sperm_all, 0)
    landscape.bytes_per_deme = (rss_bytes() - before) / n_demes
    return s, bp, p, ind_all, sperm_all


def builders_blueprint(bp):
    """The one-deme form of a landscape blueprint, for the settling run."""
    import copy
    one = copy.copy(bp)
    one.n_demes = 1
    one.migration_indptr = np.zeros(2, np.int64)
    one.migration_dest_idx = np.zeros(0, np.int64)
    one.migration_weights = np.zeros(0)
    one.stochastic = False
    return one


class NumpyLandscape(NumpyTick):
    """The deterministic tick of every deme at once on stacked arrays, then
    migration along the CSR graph with np.add.at."""

    def __init__(self, bp, p):
        super().__init__(bp, p)
        a = bp.n_ages
        indptr = bp.migration_indptr
        degree = np.diff(indptr)
        src = np.repeat(np.arange(bp.n_demes), degree)
        self.wsum = np.bincount(src, bp.migration_weights, bp.n_demes)
        # Edges grouped by their slot in the row: temporaries stay the size
        # of the state, not of the edge list.
        self.slots = []
        for k in range(int(degree.max(initial=0))):
            rows = np.nonzero(degree > k)[0]
            edge = indptr[rows] + k
            self.slots.append((rows, bp.migration_dest_idx[edge], bp.migration_weights[edge]))
        self.rate = np.r_[0.0, np.full(a - 1, RATE)]

    def __call__(self, ind, sperm):
        d = ind.shape[0]
        F, M, a0 = ind[:, 0], ind[:, 1], self.a0
        pool = np.einsum("a,daz->dz", self.male_rate, M[:, a0:])
        w = self.ssf[None] * pool[:, None, :]
        s = w.sum(axis=2, keepdims=True)
        ok = np.isfinite(s) & (s > 1e-10)
        rows = np.where(ok, w / np.where(ok, s, 1.0), 0.0)
        S = sperm[:, a0:]
        T = S.sum(axis=3)
        V = np.maximum(F[:, a0:] - T, 0.0)
        R = self.dm[None] * T
        thin = (T > 1e-10) & (R > 1e-10)
        S -= np.where(thin, np.minimum(R / np.where(thin, T, 1.0), 1.0), 0.0)[..., None] * S
        total = V * self.m[None] + R
        S += rows[:, None] * np.where(total > 1e-10, total, 0.0)[..., None]
        eggs = np.where(S > 0, S, 0.0) * self.egg_rate[None]
        eggs[eggs <= 1e-10] = 0.0
        zyg = eggs.reshape(d, S.shape[1], -1).sum(axis=1) @ self.offspring
        zyg[zyg <= 1e-10] = 0.0
        zyg[zyg.sum(axis=1) <= 1e-10] = 0.0
        daughters = self.sigma * zyg
        has_pool = (pool.sum(axis=1) != 0)[:, None]
        F[:, 0] = np.where(has_pool, self.zv[0] * daughters, F[:, 0])
        M[:, 0] = np.where(has_pool, self.zv[1] * (zyg - daughters), M[:, 0])

        n = ind[:, :, :self.juv].sum(axis=(1, 3)) @ self.cw
        if self.strength_eq > 0:
            r = self.growth
            f = self.survival_eq * np.maximum(0.0, r - n / self.strength_eq * (r - 1.0))
        else:
            f = np.zeros(d)
        n0 = ind[:, :, 0].sum(axis=(1, 2))
        ind[:, :, 0] *= np.where((n0 > 0) & (f * n0 > 0), f, 0.0)[:, None, None]
        ind *= self.p_survive[None]
        sperm *= self.p_survive[0][None, ..., None]
        ind[:, :, 1:] = ind[:, :, :-1].copy()
        ind[:, :, 0] = 0.0
        sperm[:, 1:] = sperm[:, :-1].copy()
        sperm[:, 0] = 0.0

        moved_ind = ind * self.rate[None, None, :, None]
        moved_sperm = sperm * self.rate[None, :, None, None]
        new_ind = ind - moved_ind * self.wsum[:, None, None, None]
        new_sperm = sperm - moved_sperm * self.wsum[:, None, None, None]
        for rows, dest, w in self.slots:
            np.add.at(new_ind, dest, w[:, None, None, None] * moved_ind[rows])
            np.add.at(new_sperm, dest, w[:, None, None, None] * moved_sperm[rows])
        return new_ind, new_sperm


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# Rough seconds per deme-tick on all workers, to size each run: about a
# second of ticking per measurement.
COST = {(False, 4): 2e-6, (False, 9): 1e-5, (False, 16): 3e-5, (True, 4): 6e-5, (True, 16): 1e-3}


def steps_for(n_demes, z, stochastic):
    if FULL:
        return 100
    return int(np.clip(1.0 / (n_demes * COST[stochastic, z]), 1, 100))


def too_long(n_demes, z, stochastic):
    """Skipped by default: one step on one worker would take minutes, or the
    NumPy peer's temporaries would take several gigabytes."""
    state_bytes = (2 * N_AGES * z + N_AGES * z * z) * 8
    return not FULL and (n_demes * COST[stochastic, z] * 8 > 30 or n_demes * state_bytes > 5e8)


def measure(n_demes, n_gtypes, graph, stochastic):
    """Seconds per deme-tick of run_steps, and the session's bytes per deme."""
    s, bp, p, ind, sperm = landscape(n_demes, n_gtypes, graph, stochastic)
    per_deme = landscape.bytes_per_deme
    n_steps = steps_for(n_demes, bp.n_ztypes, stochastic)

    def run():
        s.set_state(ind, sperm, 0)
        s.run_steps(n_steps, 0)
    repeat = 3 if n_demes * n_steps <= 10**5 else 1
    return best_of(run, repeat=repeat, number=1) / (n_steps * n_demes), per_deme


def single_worker(n_demes, n_gtypes, graph_name, stochastic):
    code = (f"import bench_spatial as b; t, _ = b.measure({n_demes}, {n_gtypes}, b.{graph_name}, "
            f"{stochastic}); print(t)")
    env = dict(os.environ, MORVA_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return float(out.stdout.split()[-1])


def check_peer(n_gtypes, graph):
    """The NumPy landscape computes what the engine does, to rounding."""
    s, bp, p, ind, sperm = landscape(16, n_gtypes, graph, False)
    peer = NumpyLandscape(bp, p)
    i, sp = ind.copy(), sperm.copy()
    for _ in range(3):
        i, sp = peer(i, sp)
    s.run_steps(3, 0)
    _, got_ind, got_sperm = s.state_snapshot()
    assert np.allclose(got_ind, i.ravel(), rtol=1e-9, atol=1e-9)
    assert np.allclose(got_sperm, sp.ravel(), rtol=1e-9, atol=1e-9)


def numpy_seconds(n_demes, n_gtypes, graph):
    s, bp, p, ind, sperm = landscape(n_demes, n_gtypes, graph, False)
    del s
    peer = NumpyLandscape(bp, p)
    n_steps = steps_for(n_demes, bp.n_ztypes, False)

    def run():
        i, sp = ind.copy(), sperm.copy()
        for _ in range(n_steps):
            i, sp = peer(i, sp)
    repeat = 3 if n_demes * n_steps <= 10**5 else 1
    return best_of(run, repeat=repeat, number=1) / (n_steps * n_demes)


# The cells of the allocation-and-scaling table: demes, genotypes (Z = G^2),
# graph. 10^5 demes at Z=16 needs about 4 GB for the engine and four times
# that for the NumPy landscape: run with MORVA_BENCH_FULL=1.
TABLE = [(10**4, 4, "ring"), (10**4, 2, "grid"), (10**5, 2, "grid"), (10**5, 2, "ring")] + (
    [(10**5, 4, "ring")] if FULL else [])
TABLE_WORKERS = 8


# The cells of the migration table: demes, genotypes (Z = G^2), graph. 10^5
# demes at Z=16 (a 1.8 GB state) run with MORVA_BENCH_FULL=1. Z=4 and 16 fill
# the move's blocks of eight classes exactly; the Z=9 torus times the lanes
# an age's classes leave over, which cost more per unit.
MIGRATION_TABLE = [(d, g, graph) for d in (10**4, 10**5) for g in (2, 4) for graph in ("ring", "grid")] + [
    (10**4, 3, "grid")]


def tick_seconds(n_demes, n_gtypes, graph_name, rate):
    """Median seconds of a deterministic tick (each timed on its own, after a
    first tick and a fresh state) on this process's workers."""
    s, bp, p, ind, sperm = landscape(n_demes, n_gtypes, globals()[graph_name], False, rate)
    n_steps = max(8, min(30, steps_for(n_demes, bp.n_ztypes, False)))
    s.set_state(ind, sperm, 0)
    s.run_tick()
    times = []
    for _ in range(n_steps):
        t0 = time.perf_counter()
        s.run_steps(1, 0)
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def migration_cell(n_demes, n_gtypes, graph_name, rate):
    """tick_seconds on one worker in a fresh process."""
    code = (f"import bench_spatial as b; print(b.tick_seconds({n_demes}, {n_gtypes}, {graph_name!r}, {rate}))")
    env = dict(os.environ, MORVA_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    return float(run.stdout.split()[-1])


def tick_and_lifecycle(n_demes, n_gtypes, graph_name, rounds=3):
    """The tick and the same tick with rates 0, each the best of `rounds`
    runs taken in turn: a burst of load from elsewhere then slows one run of
    each rather than every run of one, which their difference would show."""
    tick, life = float("inf"), float("inf")
    for _ in range(rounds):
        tick = min(tick, migration_cell(n_demes, n_gtypes, graph_name, RATE))
        life = min(life, migration_cell(n_demes, n_gtypes, graph_name, 0.0))
    return tick, life


def migration_table():
    """Where a deterministic landscape's tick goes on one worker (A=8, rate 0.1
    of adults): the tick, the same tick with every migration rate 0 (the
    lifecycle alone) and their difference (migration), in microseconds per
    deme-tick; migration against the lifecycle, and one worker against the
    NumPy landscape."""
    print(f"  deterministic, A={N_AGES}, one worker, us per deme-tick; mig/life: migration over the lifecycle; "
          "1w/np: one worker over NumPy")
    print(f"  {'demes':>7} {'Z':>3} {'graph':<5} {'tick':>8} {'rates 0':>8} {'migration':>9} {'mig/life':>8} "
          f"{'numpy':>8} {'1w/np':>6}")
    for n_demes, n_gtypes, graph_name in MIGRATION_TABLE:
        z = n_gtypes * n_gtypes
        state_bytes = (2 * N_AGES * z + N_AGES * z * z) * 8
        if not FULL and n_demes * state_bytes > 1e9:
            print(f"  {n_demes:>7} {z:>3} {graph_name:<5} (skipped; MORVA_BENCH_FULL=1 runs it)")
            continue
        tick, life = (t / n_demes for t in tick_and_lifecycle(n_demes, n_gtypes, graph_name))
        np_cell = f"{'(skipped)':>8} {'':>6}"
        if not too_long(n_demes, z, False):
            tn = numpy_seconds(n_demes, n_gtypes, globals()[graph_name])
            np_cell = f"{tn * 1e6:>8.2f} {tn / tick:>6.2f}"
        print(f"  {n_demes:>7} {z:>3} {graph_name:<5} {tick * 1e6:>8.2f} {life * 1e6:>8.2f} "
              f"{(tick - life) * 1e6:>9.2f} {(tick - life) / life:>8.2f} {np_cell}", flush=True)


def faults_and_seconds(n_demes, n_gtypes, graph_name):
    """Minor page faults per tick of run_steps and the median seconds of a
    tick, each tick timed on its own (a single slow tick on a shared machine
    moves a median little, a mean of a few ticks much), after a first tick
    and a fresh state; the pages the state holds."""
    import resource
    s, bp, p, ind, sperm = landscape(n_demes, n_gtypes, globals()[graph_name], False)
    n_steps = max(12, steps_for(n_demes, bp.n_ztypes, False))
    s.set_state(ind, sperm, 0)
    s.run_tick()  # a session's first tick may size what it keeps
    times = []
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(n_steps):
        t0 = time.perf_counter()
        s.run_steps(1, 0)
        times.append(time.perf_counter() - t0)
    faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0) / n_steps
    pages = (ind.nbytes + sperm.nbytes) // os.sysconf("SC_PAGE_SIZE")
    return float(np.median(times)), faults, pages


def table_child(n_demes, n_gtypes, graph_name):
    t, faults, pages = faults_and_seconds(n_demes, n_gtypes, graph_name)
    print(t, faults, pages)


def table_cell(n_demes, n_gtypes, graph_name, workers):
    code = f"import bench_spatial as b; b.table_child({n_demes}, {n_gtypes}, {graph_name!r})"
    env = dict(os.environ, MORVA_NUM_THREADS=str(workers), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    t, faults, pages = out.stdout.split()[-3:]
    return float(t), float(faults), int(pages)


def table():
    """The deterministic landscape (A=8, rate 0.1 of adults) on 1 and 8
    workers: microseconds per deme-tick, minor page faults per tick (getrusage)
    against the pages the state holds, the 8-worker efficiency (speed-up / 8)
    and one worker against the NumPy landscape."""
    print(f"  deterministic, A={N_AGES}; faults: minor page faults per tick (getrusage); "
          f"eff: {TABLE_WORKERS}-worker speed-up / {TABLE_WORKERS}; 1w/np: one worker over NumPy")
    print(f"  {'demes':>7} {'Z':>3} {'graph':<5} {'us/deme-tick 1/8w':>19} {'faults/tick 1/8w':>19} "
          f"{'state pages':>11} {'eff':>5} {'1w/np':>6}")
    for n_demes, n_gtypes, graph_name in TABLE:
        # The better of two fresh processes each: where the memory and the
        # threads of one process land moves its ticks by up to a third.
        t1, f1, pages = min(table_cell(n_demes, n_gtypes, graph_name, 1) for _ in range(2))
        t8, f8, _ = min(table_cell(n_demes, n_gtypes, graph_name, TABLE_WORKERS) for _ in range(2))
        tn = numpy_seconds(n_demes, n_gtypes, globals()[graph_name]) * n_demes
        print(f"  {n_demes:>7} {n_gtypes ** 2:>3} {graph_name:<5} {t1 / n_demes * 1e6:>9.2f} /"
              f"{t8 / n_demes * 1e6:>7.2f}  {f1:>9.0f} /{f8:>7.0f}  {pages:>11} "
              f"{t1 / t8 / TABLE_WORKERS:>5.2f} {tn / t1:>6.2f}", flush=True)


def main():
    table()
    migration_table()
    print(f"  {len(os.sched_getaffinity(0))} usable processors. Mdt/s: million deme-ticks per second (A={N_AGES});"
          " x: speed-up over one worker; 1w/np: one worker over the NumPy landscape"
          " (deterministic); mem: session bytes per deme over its counts and stored sperm")
    for n_gtypes in (2, 4):
        z = n_gtypes * n_gtypes
        state_bytes = (2 * N_AGES * z + N_AGES * z * z) * 8
        for graph_name in ("ring", "grid"):
            graph = globals()[graph_name]
            check_peer(n_gtypes, graph)
            for n_demes in (64, 1024, 10**4, 10**5):
                if too_long(n_demes, z, False):
                    print(f"  Z={z:<2} {graph_name:<4} D={n_demes:<6} (skipped; MORVA_BENCH_FULL=1 runs it)")
                    continue
                cells = []
                for stochastic in (False, True):
                    kind = "sto" if stochastic else "det"
                    if too_long(n_demes, z, stochastic):
                        cells.append(f"{kind} {'(skipped)':>34}")
                        continue
                    t, per_deme = measure(n_demes, n_gtypes, graph, stochastic)
                    t1 = single_worker(n_demes, n_gtypes, graph_name, stochastic)
                    cells.append(f"{kind} {1e-6 / t:8.3f} Mdt/s x{t1 / t:5.2f} (1w {1e-6 / t1:7.3f})")
                    if not stochastic:
                        det_t1, mem = t1, per_deme
                tn = numpy_seconds(n_demes, n_gtypes, graph)
                print(f"  Z={z:<2} {graph_name:<4} D={n_demes:<6} " + "  ".join(cells) +
                      f"  np {1e-6 / tn:7.3f} Mdt/s 1w/np {tn / det_t1:5.1f}x" +
                      # Page-granular RSS says nothing about small landscapes.
                      (f"  mem {mem / state_bytes:4.2f}x of {state_bytes} B" if n_demes >= 10**4 else ""),
                      flush=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["table"]:
        table()
    elif sys.argv[1:] == ["migration"]:
        migration_table()
    else:
        main()
