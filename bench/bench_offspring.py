"""Offspring tensor from Mendelian tables against a NumPy einsum."""
import numpy as np

import morva._engine_rs as eng
from timing import best_of, report


def tables(loci):
    # Independent biallelic loci: Z = 3^loci, G = 2^loci.
    one = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
    fus = np.zeros((2, 2, 3))
    fus[0, 0, 0] = fus[1, 1, 2] = fus[0, 1, 1] = fus[1, 0, 1] = 1.0
    m, f = one, fus
    for _ in range(loci - 1):
        m = np.kron(m, one)
        f = np.einsum("abk,cdl->acbdkl", f, fus).reshape(
            f.shape[0] * 2, f.shape[1] * 2, f.shape[2] * 3)
    return np.ascontiguousarray(np.stack([m, m])), np.ascontiguousarray(f)


def main():
    for loci in (1, 2, 3):
        meiosis, fusion = tables(loci)
        ref = np.einsum("ia,jb,abk->ijk", meiosis[0], meiosis[1], fusion).ravel()
        got = eng.compute_offspring_tensor(meiosis, fusion)
        assert np.allclose(got, ref)
        e = best_of(lambda: eng.compute_offspring_tensor(meiosis, fusion))
        n = best_of(lambda: np.einsum("ia,jb,abk->ijk", meiosis[0], meiosis[1], fusion))
        report(f"offspring tensor Z={meiosis.shape[1]} G={meiosis.shape[2]}", e, n)


if __name__ == "__main__":
    main()
