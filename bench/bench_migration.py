"""One migration step of a stacked landscape against the same move in NumPy
(`np.add.at` over the edge list)."""
import numpy as np

import morva._engine_rs as eng
from timing import best_of, report

A = 8


def ring(n):
    dest = np.stack([(np.arange(n) - 1) % n, (np.arange(n) + 1) % n], axis=1).ravel()
    return np.arange(0, 2 * n + 1, 2, dtype=np.int64), dest.astype(np.int64), np.full(2 * n, 0.5)


def grid(n):
    side = int(round(n ** 0.5))
    r, c = np.divmod(np.arange(side * side), side)
    dest = [((r + dr) % side) * side + (c + dc) % side
            for dr in (-1, 0, 1) for dc in (-1, 0, 1) if dr or dc]
    dest = np.stack(dest, axis=1).ravel().astype(np.int64)
    return np.arange(0, 8 * side * side + 1, 8, dtype=np.int64), dest, np.full(dest.size, 0.125)


def landscape(n, z, graph, seed=0):
    rng = np.random.default_rng(seed)
    indptr, dest, weights = graph(n)
    n = indptr.size - 1
    ind = rng.integers(0, 50, (n, 2, A, z)).astype(np.float64)
    sperm = rng.random((n, A, z, z)) * (ind[:, 0, :, :, None] / (2 * z))
    rate = rng.random(n * 2 * A) * 0.2
    return ind, sperm, indptr, dest, weights, rate


def numpy_move(ind, sperm, indptr, dest, weights, rate):
    n = ind.shape[0]
    r = rate.reshape(n, 2, A)
    stored = sperm.sum(-1)
    virgins = ind[:, 0] - stored
    virgins[(virgins < 0) & (virgins > -1e-9)] = 0.0
    mv = virgins * r[:, 0, :, None]
    ms = sperm * r[:, 0, :, None, None]
    mm = ind[:, 1] * r[:, 1, :, None]
    src = np.repeat(np.arange(n), np.diff(indptr))
    wsum = np.bincount(src, weights=weights, minlength=n)
    out = np.empty_like(ind)
    out_s = sperm - ms * wsum[:, None, None, None]
    out[:, 0] = virgins - mv * wsum[:, None, None] + out_s.sum(-1)
    out[:, 1] = ind[:, 1] - mm * wsum[:, None, None]
    w = weights[:, None, None]
    np.add.at(out[:, 0], dest, w * (mv[src] + ms[src].sum(-1)))
    np.add.at(out[:, 1], dest, w * mm[src])
    np.add.at(out_s, dest, w[..., None] * ms[src])
    return out, out_s


def main():
    for graph in (ring, grid):
        for n, z in ((1024, 4), (10_000, 4), (1024, 16)):
            args = landscape(n, z, graph)
            got = eng.migrate_csr_deterministic(*args, False)
            want = numpy_move(*args)
            assert np.allclose(got[0], want[0]) and np.allclose(got[1], want[1])
            e = best_of(lambda: eng.migrate_csr_deterministic(*args, False), repeat=3)
            p = best_of(lambda: numpy_move(*args), repeat=3)
            label = f"{graph.__name__} D={args[0].shape[0]} Z={z}"
            report(f"deterministic {label}", e, p)
            s = best_of(lambda: eng.migrate_csr_stochastic(*args, 1, False), repeat=3)
            c = best_of(lambda: eng.migrate_csr_stochastic(*args, 1, True), repeat=3)
            print(f"  {'stochastic ' + label:<40} integer {s * 1e6:10.2f} us   "
                  f"continuous {c * 1e6:10.2f} us")


if __name__ == "__main__":
    main()
