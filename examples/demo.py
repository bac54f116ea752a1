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
