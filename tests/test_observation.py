import numpy as np
import pytest

from morva._engine_rs import project_observation
from conftest import check_message

LAYOUT = "Observation dimensions or deme selection do not match the population layout"
DIMS = [1, 2, 3, 4]  # plane of 24


def reference(ind, mask, dims, selected, collapse_age, aggregate):
    """Genotype sums inside age sums inside deme sums, each from +0.0."""
    _, n_sexes, n_ages, n_z = dims
    plane = n_sexes * n_ages * n_z
    slots = [list(selected)] if aggregate else [[d] for d in selected]
    age_slots = [list(range(n_ages))] if collapse_age else [[a] for a in range(n_ages)]
    out = []
    for g in range(len(mask) // plane):
        for demes in slots:
            for s in range(n_sexes):
                for ages in age_slots:
                    cell = 0.0
                    for d in demes:
                        deme_part = 0.0
                        for a in ages:
                            age_part = 0.0
                            for z in range(n_z):
                                off = (s * n_ages + a) * n_z + z
                                age_part += float(ind[d * plane + off]) * float(mask[g * plane + off])
                            deme_part += age_part
                        cell += deme_part
                    out.append(cell)
    return np.array(out, dtype=np.float64)


@pytest.mark.parametrize(
    "selected, collapse_age, aggregate",
    [([0], False, False), ([0], True, False), ([2, 0], False, False), ([1, 1, 2], True, False),
     ([0, 0], True, True), ([2, 1, 0], False, True)],
)
def test_projection_matches_nested_sums_bit_for_bit(selected, collapse_age, aggregate):
    rng = np.random.default_rng(7)
    dims = [3, 2, 3, 4]
    # Mixed signs and magnitudes make the grouping of the sums visible.
    ind = rng.standard_normal(72) * 10.0 ** rng.integers(-8, 9, 72)
    mask = rng.standard_normal(48) * 10.0 ** rng.integers(-8, 9, 48)
    out = project_observation(ind, mask, dims, selected, collapse_age, aggregate)
    expect = reference(ind, mask, dims, selected, collapse_age, aggregate)
    assert out.dtype == np.float64 and out.shape == expect.shape
    assert out.tobytes() == expect.tobytes()


def test_layout_group_slot_sex_age():
    ind = np.arange(24.0)
    mask = np.concatenate([np.ones(24), np.full(24, 2.0)])
    out = project_observation(ind, mask, DIMS, [0], False, False)
    per_age = ind.reshape(2, 3, 4).sum(axis=2).ravel()
    np.testing.assert_array_equal(out, np.concatenate([per_age, 2 * per_age]))
    collapsed = project_observation(ind, mask, DIMS, [0], True, False)
    np.testing.assert_array_equal(collapsed, [66, 210, 132, 420])
    np.testing.assert_array_equal(project_observation(ind, mask, DIMS, [0, 0], True, True),
                                  2 * collapsed)
    # Each listed deme gets its slot, in list order.
    three = np.concatenate([np.zeros(24), np.ones(24), np.full(24, 5.0)])
    slots = project_observation(three, np.ones(24), [3, 2, 3, 4], [2, 0], True, False)
    np.testing.assert_array_equal(slots, [60, 60, 0, 0])


def test_sums_are_grouped_not_running():
    # 1e16 + 1 rounds back to 1e16; one running total would end at 1.
    ind = np.array([1.0, 1e16, -1e16, 1.0])
    assert project_observation(ind, np.ones(4), [1, 1, 2, 2], [0], True, False)[0] == 0.0
    assert project_observation(ind, np.ones(2), [2, 1, 1, 2], [0, 1], False, True)[0] == 0.0


def test_result_is_a_fresh_owned_array():
    ind = np.ones(24)
    out = project_observation(ind, np.ones(24), DIMS, [0], False, False)
    assert out.flags.owndata and out.flags.c_contiguous and out.flags.writeable
    empty = project_observation(ind, np.empty(0), DIMS, [0], False, False)
    assert empty.shape == (0,)


@pytest.mark.parametrize(
    "ind_len, mask_len, dims, selected",
    [
        (24, 12, DIMS, [0]),           # half a plane
        (24, 36, DIMS, [0]),           # 1.5 planes
        (24, 24, DIMS, []),
        (72, 24, [3, 2, 3, 4], [3]),
        (23, 24, DIMS, [0]),
        (0, 0, [1, 0, 3, 4], [0]),
        (0, 0, [1, 2, 0, 4], [0]),
        (0, 0, [1, 2, 3, 0], [0]),
        (0, 0, [0, 2, 3, 4], [0]),
        (0, 0, [1, 2**32, 2**32, 1], [0]),      # plane overflows 64 bits
        (0, 0, [2**40, 2**12, 2**12, 1], [0]),  # counts overflow 64 bits
    ],
)
def test_layout_mismatch(ind_len, mask_len, dims, selected):
    with pytest.raises(ValueError) as e:
        project_observation(np.ones(ind_len), np.ones(mask_len), dims, selected, False, False)
    assert e.value.args[0] == LAYOUT


GOOD = dict(ind=np.ones(24), mask=np.ones(24), dimensions=DIMS, selected=[0], collapse_age=False,
            aggregate=False)


@pytest.mark.parametrize(
    "changes, kind, message",
    [
        (dict(ind=[1.0] * 24), TypeError, "argument 'ind': "),
        (dict(ind=np.ones(24, dtype=np.float32)), TypeError, "argument 'ind': "),
        (dict(mask=np.ones((2, 12))), TypeError, "argument 'mask': "),
        (dict(dimensions=4), TypeError,
         "argument 'dimensions': 'int' object cannot be converted to 'Sequence'"),
        (dict(dimensions={1: 1, 2: 2, 3: 3, 4: 4}), TypeError, "argument 'dimensions': "),
        (dict(dimensions=[1, 2, 3]), ValueError, "expected a sequence of length 4 (got 3)"),
        (dict(dimensions=[1, 2, 3, -1]), OverflowError, None),
        (dict(dimensions=[1, 2, 3, 4.0]), TypeError, "argument 'dimensions': "),
        (dict(selected="01"), TypeError, "argument 'selected': "),
        (dict(selected=3), TypeError,
         "argument 'selected': 'int' object cannot be converted to 'Sequence'"),
        (dict(selected=[0, -1]), OverflowError, None),
        (dict(selected=[0, 2**64]), OverflowError, None),
        (dict(selected=[0.0]), TypeError, "argument 'selected': "),
        (dict(collapse_age=1), TypeError, "argument 'collapse_age': "),
        (dict(aggregate=None), TypeError, "argument 'aggregate': "),
        (dict(ind=np.ones(48)[::2]), TypeError, "The given array is not contiguous"),
        (dict(mask=np.ones(48)[::2]), TypeError, "The given array is not contiguous"),
        # The first argument that cannot be read raises.
        (dict(mask=[1.0], selected="x"), TypeError, "argument 'mask': "),
    ],
)
def test_argument_errors(changes, kind, message):
    with pytest.raises(kind) as e:
        project_observation(**{**GOOD, **changes})
    check_message(e.value, message)


@pytest.mark.parametrize(
    "changes",
    [dict(selected=(0,)), dict(selected=range(1)), dict(selected=np.array([0])),
     dict(selected=[False]), dict(dimensions=(1, 2, 3, 4)), dict(dimensions=np.array(DIMS)),
     dict(dimensions=range(1, 5)), dict(collapse_age=np.bool_(True), aggregate=np.True_)],
)
def test_accepted_argument_forms(changes):
    out = project_observation(**{**GOOD, **changes})
    assert out.dtype == np.float64


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_arrays_changed_by_a_later_reader_are_checked_again():
    ind = np.arange(24.0)

    class Reshapes:
        def __index__(self):
            ind.shape = (2, 12)
            return 0

    with pytest.raises(TypeError, match="^argument 'ind': "):
        project_observation(ind, np.ones(24), DIMS, [Reshapes()], False, False)
