"""Single-population session: construction, snapshot/restore round trip and
totals, each against the NumPy work that moves or reduces the same data."""
import numpy as np

import builders
import morva._engine_rs as eng
from timing import best_of, report

A, Z, G = 10, 64, 8


def arrays_of(*objs):
    return [v for o in objs for v in vars(o).values() if isinstance(v, np.ndarray)]


def main():
    bp = builders.blueprint(n_ages=A, n_ztypes=Z, n_gtypes=G)
    params = builders.params(n_ages=A, n_ztypes=Z, n_gtypes=G)
    inputs = arrays_of(bp, params)
    e = best_of(lambda: eng.EngineSession(bp, params, 1))
    n = best_of(lambda: [a.copy() for a in inputs])
    report(f"construction A={A} Z={Z} (vs copying inputs)", e, n)

    s = eng.EngineSession(bp, params, 1)
    rng = np.random.default_rng(0)
    s.set_state(rng.random(2 * A * Z), rng.random(A * Z * Z), 3)
    snap = s.snapshot_state()
    e = best_of(lambda: s.restore_state(*s.snapshot_state()))
    state = [snap[1], snap[2]] + [v for v in snap[4].values() if isinstance(v, np.ndarray)]
    n = best_of(lambda: [a.copy() for a in state] + [a.copy() for a in state])
    report(f"snapshot+restore A={A} Z={Z} (vs two copies)", e, n)

    for n_ages in (A, 400, 5000):
        a = rng.random((2, n_ages, Z // 8))
        s = eng.EngineSession(
            builders.blueprint(n_ages=n_ages, n_ztypes=Z // 8, n_gtypes=2,
                               initial_individual_count=a.ravel(),
                               initial_sperm_storage=np.zeros(0)),
            builders.params(n_ages=n_ages, n_ztypes=Z // 8, n_gtypes=2))
        assert s.counts() == (a.sum(), a[0].sum(), a[1].sum())
        e = best_of(s.counts)
        n = best_of(lambda: (a.sum(), a[0].sum(), a[1].sum()))
        report(f"counts() {a.size} values (vs numpy.sum)", e, n)


if __name__ == "__main__":
    main()
