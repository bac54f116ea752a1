"""The model's Python readers when Python code runs in the middle of a
conversion and changes what is being read."""
import pytest

from session_support import busy, observable


class _Mutating:
    """Converts to `value` after applying `change` to the dict being read."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __float__(self):
        self.change()
        return self.value


def _grow(d):
    d["sex_ratio"] = 0.3


def _shrink(d):
    del d["eggs_per_female"]


def _swap_keys(d):
    # Same size, other keys: the walk would otherwise read the new key too.
    del d["carrying_capacity"]
    d["sex_ratio"] = 0.3


@pytest.mark.parametrize("change", [_grow, _shrink, _swap_keys])
def test_writes_dict_changed_during_the_walk_is_an_internal_fault(change):
    s = busy("age")
    before = observable(s)
    writes = {}
    writes["carrying_capacity"] = _Mutating(400.0, lambda: change(writes))
    writes["eggs_per_female"] = 2.0
    with pytest.raises(BaseException) as info:
        s.apply(writes)
    assert not isinstance(info.value, Exception)
    assert "during iteration" in str(info.value)
    assert observable(s) == before
