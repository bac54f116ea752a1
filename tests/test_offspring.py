"""compute_offspring_tensor: results, argument checks and their order."""
import numpy as np
import pytest

import morva._engine_rs as eng

offspring = eng.compute_offspring_tensor


def reference(meiosis, fusion):
    """The documented summation order, in plain Python floats."""
    _, z, g = meiosis.shape
    out = []
    for i in range(z):
        for j in range(z):
            for k in range(z):
                acc = 0.0
                for a in range(g):
                    if meiosis[0, i, a] == 0:
                        continue
                    for b in range(g):
                        if meiosis[1, j, b] == 0:
                            continue
                        acc = acc + (float(meiosis[1, j, b]) * float(meiosis[0, i, a])) * float(fusion[a, b, k])
                out.append(acc)
    return np.array(out, dtype=np.float64)


def test_small_models():
    assert offspring(np.ones((2, 1, 1)), np.ones((1, 1, 1))).tolist() == [1.0]

    eye = np.stack([np.eye(2), np.eye(2)])
    fusion = np.zeros((2, 2, 2))
    fusion[0, :, 0] = fusion[1, :, 1] = 1.0  # the zygote takes the mother's gamete
    out = offspring(meiosis=eye, fusion=fusion).reshape(2, 2, 2)
    assert out.tolist() == [[[1, 0], [1, 0]], [[0, 1], [0, 1]]]


def test_random_model_matches_the_documented_order_bit_for_bit():
    rng = np.random.default_rng(5)
    z, g = 5, 4
    meiosis = rng.random((2, z, g)) * (rng.random((2, z, g)) < 0.6)
    meiosis[meiosis == 0] = -0.0
    fusion = rng.standard_normal((g, g, z)) * 10.0 ** rng.integers(-12, 12, (g, g, z))
    m0, f0 = meiosis.copy(), fusion.copy()
    out = offspring(meiosis, fusion)
    assert out.dtype == np.float64 and out.shape == (z**3,) and out.flags.c_contiguous
    assert out.flags.owndata and out.flags.writeable
    assert out.tobytes() == reference(meiosis, fusion).tobytes()
    assert meiosis.tobytes() == m0.tobytes() and fusion.tobytes() == f0.tobytes()


def test_non_finite_fusion_is_reached_only_through_nonzero_meiosis():
    meiosis = np.array([[[0.5, 0.0]], [[-0.0, 1.0]]])
    fusion = np.array([[[np.inf], [2.0]], [[np.nan], [np.nan]]])
    assert offspring(meiosis, fusion).tolist() == [1.0]
    meiosis[0, 0, 1] = 1e-300
    assert np.isnan(offspring(meiosis, fusion)[0])


@pytest.mark.parametrize(
    "meiosis, fusion",
    [
        (np.zeros((2, 0, 3)), np.zeros((3, 3, 0))),  # no zygote genotypes
        (np.zeros((2, 3, 0)), np.zeros((0, 0, 3))),  # no gamete genotypes: all zero
        (np.zeros((2, 3))[:, None, :], np.zeros((3, 3, 1))),  # an extent-1 axis may have any stride
    ],
)
def test_degenerate_extents(meiosis, fusion):
    z = meiosis.shape[1]
    out = offspring(meiosis, fusion)
    assert out.shape == (z**3,) and not out.any()


def _strided(shape, axis):
    """A view of `shape` that takes every second element along `axis`."""
    big = list(shape)
    big[axis] *= 2
    index = [slice(None)] * 3
    index[axis] = slice(None, None, 2)
    return np.zeros(big)[tuple(index)]


M = np.zeros((2, 3, 2))
F = np.zeros((2, 2, 3))


@pytest.mark.parametrize(
    "meiosis, fusion, kind, message",
    [
        (np.zeros((3, 2, 2)), np.zeros((2, 2, 2)), ValueError,
         "meiosis must have a leading sex axis of 2, got shape [3, 2, 2]"),
        # the leading axis is checked before fusion is looked at
        (np.zeros((1, 3, 2)), np.zeros((5, 5, 5)), ValueError,
         "meiosis must have a leading sex axis of 2, got shape [1, 3, 2]"),
        (M, np.zeros((3, 2, 2)), ValueError, "fusion shape must be (2, 2, 3), got [3, 2, 2]"),
        # same element count, transposed
        (M, np.zeros((3, 2, 2)).transpose(1, 2, 0).copy().reshape(3, 2, 2), ValueError,
         "fusion shape must be (2, 2, 3), got [3, 2, 2]"),
        (M, np.zeros((2, 2)), TypeError, None),
        (M, F.astype(np.float32), TypeError, None),
        (_strided((2, 3, 2), 2), F, ValueError, "meiosis must be C-contiguous"),
        (np.asfortranarray(M), F, ValueError, "meiosis must be C-contiguous"),
        (M, _strided((2, 2, 3), 1), ValueError, "fusion must be C-contiguous"),
        (M[:, :, ::-1], F, ValueError, "meiosis must be C-contiguous"),
        # shape before layout, meiosis layout before fusion layout
        (_strided((2, 3, 2), 2), _strided((2, 2, 2), 0), ValueError,
         "fusion shape must be (2, 2, 3), got [2, 2, 2]"),
        (_strided((2, 3, 2), 1), _strided((2, 2, 3), 0), ValueError, "meiosis must be C-contiguous"),
        # no gamete genotypes: Z^3 past 64 bits, and past any array, is refused
        (np.zeros((2, 2**22, 0)), np.zeros((0, 0, 2**22)), ValueError,
         "offspring tensor size n_ztypes^3 overflows (n_ztypes = 4194304)"),
        (np.zeros((2, 2**20, 0)), np.zeros((0, 0, 2**20)), ValueError,
         "offspring tensor size n_ztypes^3 overflows (n_ztypes = 1048576)"),
    ],
)
def test_argument_errors(meiosis, fusion, kind, message):
    with pytest.raises(kind) as info:
        offspring(meiosis, fusion)
    if message is None:
        assert str(info.value).startswith("argument 'fusion': ")
    else:
        assert str(info.value) == message


def test_doc():
    assert offspring.__doc__ == (
        "Compute the offspring tensor from 3-D meiosis/fusion tables.\n\n"
        "## Parameters\n"
        "- `meiosis`: Read-only `(2, n_ztypes, n_gtypes)` meiosis table.\n"
        "- `fusion`: Read-only `(n_gtypes, n_gtypes, n_ztypes)` fusion table.\n\n"
        "## Returns\n"
        "A fresh `(n_ztypes^3,)` row-major flat tensor as a NumPy array.\n\n"
        "## Errors\n"
        "Raises `ValueError` on shape mismatches."
    )
