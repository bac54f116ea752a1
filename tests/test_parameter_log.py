import gc
import math

import numpy as np
import pytest

from morva._engine_rs import HistoryStore, ParameterLog

NAN = float("nan")


def test_append_records_only_changes():
    log = ParameterLog()
    log.append((5, "sex_ratio", 0.5, 0.5))
    log.append((5, "sex_ratio", 0.0, -0.0))
    assert log.mark() == 0
    log.append((5, "sex_ratio", NAN, NAN))  # unordered counts as a change
    log.append(row=(1, "carrying_capacity", 10, True))  # ints and bools read as floats
    snap = log.snapshot()
    assert [s[:2] for s in snap] == [(5, "sex_ratio"), (1, "carrying_capacity")]
    assert math.isnan(snap[0][2]) and snap[1][2:] == (10.0, 1.0)
    assert log.details()[1] == (1, "update", 0, "carrying_capacity", 10.0, 1.0)


def test_append_detail_keeps_event_and_deme():
    log = ParameterLog()
    log.append_detail((3, "growth", 1.0, 2.0), "late", 7)
    log.append_detail((3, "growth", 2.0, 2.0), "late", 7)
    assert log.details() == [(3, "late", 7, "growth", 1.0, 2.0)]
    assert log.snapshot() == [(3, "growth", 1.0, 2.0)]


@pytest.mark.parametrize(
    "row, kind, message",
    [
        ([5, "a", 1.0, 2.0], TypeError, "argument 'row': 'list' object cannot be converted to "),
        ((5, "a", 1.0), ValueError, "expected tuple of length 4, but got tuple of length 3"),
        ((5.0, "a", 1.0, 2.0), TypeError, "argument 'row': "),
        ((5, 3, 1.0, 2.0), TypeError, "argument 'row': 'int' object cannot be converted to "),
        ((5, "a", "x", 2.0), TypeError, "argument 'row': "),
        ((2**63, "a", 1.0, 2.0), OverflowError, None),
        ((5, "\ud800", 1.0, 2.0), UnicodeEncodeError, None),
    ],
)
def test_row_reader_errors(row, kind, message):
    log = ParameterLog()
    for call in (lambda: log.append(row), lambda: log.append_detail(row, "e", 0)):
        with pytest.raises(kind) as e:
            call()
        if message is None:
            assert not str(e.value).startswith("argument")
        elif message.endswith(" "):
            assert str(e.value).startswith(message)
        else:
            assert str(e.value) == message
    assert log.mark() == 0


def test_mark_and_rollback():
    log = ParameterLog()
    assert log.mark() == 0
    for i in range(3):
        log.append((i, "p", 0.0, float(i + 1)))
    assert log.mark() == 3
    log.rollback(3)
    assert log.mark() == 3
    with pytest.raises(ValueError) as e:
        log.rollback(4)
    assert e.value.args[0] == "Invalid parameter log transaction mark"
    with pytest.raises(OverflowError):
        log.rollback(-1)
    assert log.mark() == 3
    log.rollback(position=1)
    assert log.snapshot() == [(0, "p", 0.0, 1.0)]
    log.clear()
    assert log.mark() == 0 and log.details() == []


ARR = np.arange(6.0).reshape(2, 3)


@pytest.mark.parametrize(
    "old, new, appended",
    [
        (None, None, False),
        (2, 2, False),
        (0.5, 0.5, False),
        (0.0, -0.0, False),
        (ARR, ARR.copy(), False),
        (ARR, np.asfortranarray(ARR), False),  # same logical values
        (1, 1.0, True),
        (True, 1, True),
        (None, 3, True),
        (NAN, NAN, True),
        (ARR, ARR.reshape(3, 2), True),
        (np.array([NAN]), np.array([NAN]), True),
    ],
)
def test_append_value_change_test(old, new, appended):
    log = ParameterLog()
    log.append_value(4, "slot", old, new, "hook", 2)
    assert log.mark() == int(appended)


def test_typed_entries_in_snapshot_and_details():
    log = ParameterLog()
    log.append_value(1, "flag", True, 2.5, "first", 0)
    log.append_value(2, "count", 2**62, -3, "early", 1)
    log.append_value(3, "tensor", None, ARR.T, "late", 2)
    assert log.snapshot() == [(1, "flag", 1.0, 2.5), (2, "count", float(2**62), -3.0)]
    details = log.details()
    assert details[0] == (1, "first", 0, "flag", True, 2.5)
    assert type(details[0][4]) is bool and type(details[1][4]) is int
    tick, event, deme, name, old, new = details[2]
    assert (tick, event, deme, name, old) == (3, "late", 2, "tensor", None)
    np.testing.assert_array_equal(new, ARR.T)
    assert new.flags.c_contiguous and new.flags.owndata and new.flags.writeable
    new[:] = -1.0  # the log keeps its own copy
    np.testing.assert_array_equal(log.details()[2][5], ARR.T)


@pytest.mark.parametrize(
    "old, kind",
    [(np.int64(3), TypeError), ([1.0], TypeError), ("x", TypeError),
     (np.ones(2, dtype=np.float32), TypeError), (2**64, OverflowError)],
)
def test_append_value_refuses_untyped_values_unprefixed(old, kind):
    log = ParameterLog()
    with pytest.raises(kind) as e:
        log.append_value(1, "slot", old, 1.0, "hook", 0)
    assert not str(e.value).startswith("argument")
    with pytest.raises(kind):
        log.append_value(1, "slot", 1.0, old, "hook", 0)
    assert log.mark() == 0


def test_append_value_reads_arguments_before_values():
    log = ParameterLog()
    with pytest.raises(TypeError, match="^argument 'event': "):
        log.append_value(1, "slot", [1.0], 1.0, None, 0)
    with pytest.raises(OverflowError):
        log.append_value(1, "slot", [1.0], 1.0, "e", -1)


def test_list_outlives_the_python_object_while_bound():
    store = HistoryStore(1, [1, 1, 1, 1], True)
    log = ParameterLog()
    log.append((1, "p", 0.0, 1.0))
    store.bind_log(log)
    del log
    gc.collect()
    store.append(np.array([[1.0], [2.0]]))
    store.restore_timeline(1)
    assert store.ticks() == [1]


def test_log_methods_only_borrow_for_reading():
    log = ParameterLog()

    class Appends:
        def __index__(self):
            log.append((9, "p", 0.0, 1.0))
            return 0

    log.rollback(Appends())  # a callback may use the log while it is in use
    assert log.mark() == 0
