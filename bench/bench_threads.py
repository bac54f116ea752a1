"""One landscape tick on one thread (MORVA_NUM_THREADS=1) against the default
pool, from small landscapes to large ones, in the three forms: deterministic,
integer draws and continuous draws. A 6-age, 6-genotype model (adults from age
2, per-deme migration rates up to 0.3, a ring). Every figure is the least of
several fresh processes, each timing its best batch of ticks from the same
settled state.

Then replicate landscapes ticked in turn in one process, on the default pool,
against one landscape alone: each landscape's first pooled tick sizes the
threads for it, and no later tick of any of them does so again.

MORVA_BENCH_FULL=1 adds D = 2000 and D = 10^4. `python bench_threads.py FORM [D ...]`
runs one form, at the given sizes if any."""
import os
import subprocess
import sys
import time

import numpy as np

import builders
import morva._engine_rs as eng

FORMS = ("deterministic", "integer", "continuous")
N_AGES, N_GTYPES, ADULT = 6, 3, 2
N_ZTYPES = 6
MAX_RATE = 0.3
FULL = os.environ.get("MORVA_BENCH_FULL") == "1"
SIZES = (1, 2, 4, 8, 16, 32, 50, 100, 200, 300, 500, 1000) + ((2000, 10_000) if FULL else ())
PROCESSES = 3


def ring(n):
    """Both neighbours, half the migrants to each."""
    d = np.arange(n)
    dest = np.stack([(d - 1) % n, (d + 1) % n], axis=1).ravel()
    return np.arange(0, 2 * n + 1, 2, dtype=np.int64), dest.astype(np.int64), np.full(2 * n, 0.5)


def landscape(form, n_demes):
    indptr, dest, weights = ring(n_demes)
    bp = builders.blueprint(n_ages=N_AGES, n_ztypes=N_ZTYPES, n_gtypes=N_GTYPES,
                            new_adult_age=ADULT, n_demes=n_demes,
                            stochastic=form != "deterministic",
                            continuous_sampling=form == "continuous",
                            migration_indptr=indptr, migration_dest_idx=dest,
                            migration_weights=weights)
    rng = np.random.default_rng(1)
    rate = np.zeros((n_demes, 2, N_AGES))
    rate[:, :, ADULT:] = rng.uniform(0.0, MAX_RATE, (n_demes, 2, N_AGES - ADULT))
    cols = builders.ecology_columns(n_demes, N_AGES, ADULT, migration_rate=rate.ravel(),
                                    carrying_capacity=np.full(n_demes, 2000.0))
    ind = np.full((n_demes, 2, N_AGES, N_ZTYPES), 20.0)
    sperm = np.zeros((n_demes, N_AGES, N_ZTYPES, N_ZTYPES))
    s = eng.HeterogeneousSpatialEngineSession(
        blueprint=bp, ecology_columns=cols,
        tensor_bank=[builders.genetics(N_AGES, N_ZTYPES, N_GTYPES)],
        deme_variant_ids=np.zeros(n_demes, np.int64), individual_count_all=ind,
        sperm_storage_all=sperm, tick=0, seed=5)
    s.run_steps(4 * N_AGES, 0)  # settle: every class and sperm cell populated
    return s


def child(form, n_demes):
    """Prints the best seconds per tick of this process."""
    s = landscape(form, n_demes)
    tick, ind, sperm = s.state_snapshot()
    ind = ind.reshape(n_demes, 2, N_AGES, N_ZTYPES)
    sperm = sperm.reshape(n_demes, N_AGES, N_ZTYPES, N_ZTYPES)
    per_batch = 1
    while True:
        s.set_state(ind, sperm, tick)
        t0 = time.perf_counter()
        s.run_steps(per_batch, 0)
        if time.perf_counter() - t0 > 0.02 or per_batch >= 4096:
            break
        per_batch *= 2
    best = float("inf")
    for _ in range(5):
        s.set_state(ind, sperm, tick)
        t0 = time.perf_counter()
        s.run_steps(per_batch, 0)
        best = min(best, (time.perf_counter() - t0) / per_batch)
    print(best)


def turns_child(form, n_demes, n_landscapes):
    """Prints the best seconds per landscape tick of n landscapes ticked in
    turn, each from its own settled state."""
    scapes = [landscape(form, n_demes) for _ in range(n_landscapes)]
    states = [s.state_snapshot() for s in scapes]
    shapes = ((n_demes, 2, N_AGES, N_ZTYPES), (n_demes, N_AGES, N_ZTYPES, N_ZTYPES))

    def rounds(k):
        for s, (tick, ind, sperm) in zip(scapes, states):
            s.set_state(ind.reshape(shapes[0]), sperm.reshape(shapes[1]), tick)
        t0 = time.perf_counter()
        for _ in range(k):
            for s in scapes:
                s.run_tick()
        return (time.perf_counter() - t0) / (k * n_landscapes)

    k = 1
    while rounds(k) * k * n_landscapes < 0.05 and k < 4096:
        k *= 2
    print(min(rounds(k) for _ in range(5)))


def turns_seconds(form, n_demes, n_landscapes):
    """Seconds per landscape tick in a fresh process on the default pool."""
    env = {k: v for k, v in os.environ.items() if k != "MORVA_NUM_THREADS"}
    env["OPENBLAS_NUM_THREADS"] = "1"
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import bench_threads as b; b.turns_child({form!r}, {n_demes}, {n_landscapes})"
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, cwd=here)
    return float(out.stdout.split()[-1])


TURNS_FORM, TURNS_DEMES, TURNS = "deterministic", 3000, (1, 4, 17, 32)


def turns_table():
    print(f"  Landscapes ticked in turn, microseconds per landscape tick on the default pool, least of "
          f"{PROCESSES} fresh processes taken in turns: {TURNS_FORM}, D={TURNS_DEMES}.")
    print(f"  {'landscapes':>10} {'per tick':>12} {'n/one':>8}")
    best = {n: float("inf") for n in TURNS}
    for _ in range(PROCESSES):
        for n in TURNS:
            best[n] = min(best[n], turns_seconds(TURNS_FORM, TURNS_DEMES, n))
    for n in TURNS:
        print(f"  {n:>10} {best[n] * 1e6:>12,.0f} {best[n] / best[1]:>8.2f}", flush=True)


def tick_seconds(form, n_demes, threads):
    """Seconds per tick in a fresh process; threads None: the default pool."""
    env = {k: v for k, v in os.environ.items() if k != "MORVA_NUM_THREADS"}
    # NumPy's BLAS threads, which spin a while after the set-up's products,
    # would take processors from the engine's workers.
    env["OPENBLAS_NUM_THREADS"] = "1"
    if threads is not None:
        env["MORVA_NUM_THREADS"] = str(threads)
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import bench_threads as b; b.child({form!r}, {n_demes})"
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, cwd=here)
    return float(out.stdout.split()[-1])


def one_and_default(form, n_demes):
    """The least of PROCESSES fresh processes each, taken in turns so that a
    busy spell of the machine does not fall on one side only."""
    one = default = float("inf")
    for _ in range(PROCESSES):
        one = min(one, tick_seconds(form, n_demes, 1))
        default = min(default, tick_seconds(form, n_demes, None))
    return one, default


def main():
    usable = len(os.sched_getaffinity(0))
    print(f"  One landscape tick in microseconds, least of {PROCESSES} fresh processes; "
          f"{usable} usable processors. A={N_AGES}, Z={N_ZTYPES}, ring, rates up to {MAX_RATE}.")
    print(f"  {'form':<14} {'D':>6} {'one thread':>12} {'default':>12} {'default/one':>12}")
    for form in FORMS:
        for n_demes in SIZES:
            one, default = one_and_default(form, n_demes)
            print(f"  {form:<14} {n_demes:>6} {one * 1e6:>12,.0f} {default * 1e6:>12,.0f} "
                  f"{default / one:>12.2f}", flush=True)
    turns_table()


if __name__ == "__main__":
    if len(sys.argv) > 1:  # form and sizes, for a quick look at one form
        SIZES = tuple(int(v) for v in sys.argv[2:]) or SIZES
        FORMS = (sys.argv[1],)
    main()
