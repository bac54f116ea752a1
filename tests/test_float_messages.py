"""Floats in error messages: Python's shortest round-trip digits, written
without an exponent."""
import math
import random
import struct
import sys
from decimal import Decimal

import pytest

from session_support import make


def expanded(x):
    """repr's digits with the exponent expanded; integral values lose '.0'."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(Decimal(repr(x)), "f")
    return text[:-2] if text.endswith(".0") else text


def growth_mode_message(session, x):
    # growth_mode refuses every value but 0 to 4 and prints it.
    with pytest.raises(ValueError) as e:
        session.apply({"growth_mode": x})
    prefix = "Invalid value for growth_mode: "
    assert e.value.args[0].startswith(prefix)
    return e.value.args[0][len(prefix):]


EDGES = [
    2.0**53 - 1, 2.0**53, 2.0**53 + 2, 2.0**54 + 4, 1e22, 1e23, -1e23, 1e300,
    sys.float_info.max, -sys.float_info.max, 5e-324, -5e-324, sys.float_info.min,
    -1e-7, -2.5e-5, -0.1, 0.5, 1.0000000000000002, 1e-7, 4.5, -1.0,
    float("nan"), float("inf"), float("-inf"),
]


@pytest.mark.parametrize("x", EDGES, ids=repr)
def test_edge_values_print_as_python_repr_expanded(x):
    assert growth_mode_message(make(), x) == expanded(x)


def test_random_doubles_print_as_python_repr_expanded():
    session = make()
    rng = random.Random(8)
    for _ in range(2000):
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if x in (0.0, 1.0, 2.0, 3.0, 4.0):
            continue
        assert growth_mode_message(session, x) == expanded(x)


def test_bounds_message_prints_the_value_shortest():
    with pytest.raises(ValueError) as e:
        make().apply({"carrying_capacity": 1e23})
    assert e.value.args[0] == (
        "'carrying_capacity' requires a value in [0, 1000000000000], got 100000000000000000000000")
