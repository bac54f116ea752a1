"""A small tour of the engine: an offspring tensor from Mendelian tables, a
history store with a parameter log, an observation projection, and an
age-structured population run deterministically and stochastically."""
import pathlib
import sys

import numpy as np

import morva._engine_rs as eng

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import builders  # noqa: E402  (the shared fixture builders)

# One locus, two alleles A and a. Zygote genotypes AA, Aa, aa; gametes A, a.
ztypes, gtypes = ["AA", "Aa", "aa"], ["A", "a"]
one_sex = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
meiosis = np.stack([one_sex, one_sex])  # (sex, ztype, gtype)
fusion = np.zeros((2, 2, 3))
fusion[0, 0, 0] = fusion[1, 1, 2] = 1.0
fusion[0, 1, 1] = fusion[1, 0, 1] = 1.0
offspring = eng.compute_offspring_tensor(meiosis, fusion).reshape(3, 3, 3)
print("Offspring of Aa x Aa:", {z: float(p) for z, p in zip(ztypes, offspring[1, 1])})

# Counts laid out [sex][age][genotype] for one deme with two ages.
dims = [1, 2, 2, 3]
counts = np.array([[[50.0, 100.0, 50.0], [40.0, 80.0, 40.0]],
                   [[45.0, 90.0, 45.0], [35.0, 70.0, 35.0]]]).ravel()
# One observation group counting carriers of allele a.
mask = np.array([0.0, 1.0, 1.0] * 4)
print("Carriers of a per sex and age:",
      eng.project_observation(counts, mask, dims, [0], False, False))

history = eng.HistoryStore(1 + 4, dims, False)
history.configure_observation(mask, [0], False, False)
log = eng.ParameterLog()
history.bind_log(log)
for tick in range(3):
    history.append(np.array([[tick, *eng.project_observation(counts * (1 + tick), mask, dims, [0], False, False)]]))
    log.append((tick, "carrying_capacity", 1000.0 + tick, 1001.0 + tick))
print("History ticks:", history.ticks(), "rows:\n", history.query())
history.restore_timeline(1)
print("After rolling back to tick 1:", history.ticks(), "log:", log.snapshot())

# An age-structured population of the same locus, run inside the engine;
# a row is recorded every 5 ticks.
bp, params = builders.blueprint(), builders.params()
n_counts = 2 * bp.n_ages * bp.n_ztypes
for label, stochastic in (("deterministic", False), ("stochastic", True)):
    session = eng.EngineSession(bp, params, seed=2024)
    session.set_execution_flags(stochastic, False, False, 0)
    final_tick, rows, _ = session.run(30, 5)
    print(f"{label} run to tick {final_tick}:")
    for row in rows:
        counts = row[1:1 + n_counts].reshape(2, -1)
        female, male = counts.sum(axis=1)
        print(f"  tick {int(row[0]):2d}: total {female + male:9.1f}  female {female:9.1f}  male {male:9.1f}")

# A landscape: a line of demes, each exchanging a share of its adults with its
# neighbours after every tick. Homozygous aa adults are released at the west
# end into demes that hold only AA; the allele spreads east deme by deme.
n_demes = 8
dest, indptr = [], [0]
for d in range(n_demes):
    dest += [nb for nb in (d - 1, d + 1) if 0 <= nb < n_demes]
    indptr.append(len(dest))
bp = builders.blueprint(n_demes=n_demes, migration_indptr=np.array(indptr, np.int64),
                        migration_dest_idx=np.array(dest, np.int64),
                        migration_weights=np.ones(len(dest)))
n_ages, n_z = bp.n_ages, bp.n_ztypes
adult_rate = np.r_[0.0, np.full(n_ages - 1, 0.2)]  # juveniles stay at home
columns = builders.ecology_columns(n_demes, migration_rate=np.tile(np.r_[adult_rate, adult_rate], n_demes))
ind = np.zeros((n_demes, 2, n_ages, n_z))
ind[:, :, :, 0] = 100.0  # AA everywhere
ind[0, :, 1:, 2] = 300.0  # the release: aa adults at the west end
landscape = eng.HeterogeneousSpatialEngineSession(
    bp, columns, [builders.genetics()], np.zeros(n_demes, np.int64), ind,
    np.zeros((n_demes, n_ages, n_z, n_z)), 0, seed=7)
print(f"Landscape of {n_demes} demes in a line, aa released at deme 0; "
      "frequency of allele a per deme:")
for tick in range(0, 41, 5):
    if tick:
        landscape.run_steps(5, 0)
    by_genotype = landscape.state_snapshot()[1].reshape(n_demes, -1, n_z).sum(axis=1)
    freq = (by_genotype[:, 1] + 2 * by_genotype[:, 2]) / (2 * by_genotype.sum(axis=1))
    print(f"  tick {landscape.current_tick():2d}: " + " ".join(f"{f:5.3f}" for f in freq))
