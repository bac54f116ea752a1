"""A check that runs on a sum of what a stage wrote tells a sum that
overflowed from finite values apart from a value that is not finite."""
import numpy as np

import builders as b
import morva._engine_rs as eng

A, Z = 3, 3
SCALE = 2.0 ** -20


def test_stored_sperm_summing_past_the_largest_float_mates_as_scaled_down():
    # Every stored value 3e307 and every row below the largest float, the
    # six adult rows together above it. No eggs, so the stage goes through;
    # scaled by a power of two, every operation of the mating step is exact,
    # so the huge state must come out as the small one scaled back up.
    ind = np.full((2, A, Z), 10.0)
    ind[0, 1:] = 1e308
    sperm = np.zeros((A, Z, Z))
    sperm[1:] = 3e307

    def mated(scale):
        s = eng.EngineSession(b.blueprint(), b.params(reproduction_rates=np.zeros(A)), seed=1)
        s.set_state(ind.ravel() * scale, sperm.ravel() * scale, 0)
        s.reproduction()
        _, got_ind, got_sperm = s.state_snapshot()
        return got_ind, got_sperm

    huge_ind, huge_sperm = mated(1.0)
    small_ind, small_sperm = mated(SCALE)
    assert np.isfinite(huge_sperm).all() and (huge_sperm / 4).sum() > np.finfo(float).max / 4
    assert not np.array_equal(huge_sperm, sperm.ravel())  # the step did write
    assert np.array_equal(huge_ind, small_ind / SCALE)
    assert np.array_equal(huge_sperm, small_sperm / SCALE)
