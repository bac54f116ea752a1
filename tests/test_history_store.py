import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from morva import _engine_rs
from morva._engine_rs import HistoryStore, ParameterLog, project_observation
from conftest import check_message, skip_sanitized

DIMS = [1, 2, 3, 4]  # 24 counts
LAYOUT = "Observation dimensions or deme selection do not match the population layout"
ORDER = "History ticks must be strictly increasing and unique; batch starts before the latest tick"
PAYLOAD = "Kernel History boundary payload does not match the latest recorded state"


def rows(*ticks, width=3):
    return np.array([[t] + [float(t) * 10 + i for i in range(1, width)] for t in ticks])


def state(store):
    """Everything a failed call must leave as it was."""
    return (len(store), store.ticks(), store.boundaries(), store.query().tobytes(), store.max_rows)


def store_with(*ticks, width=3, **kw):
    store = HistoryStore(width, DIMS, True, **kw)
    store.append(rows(*ticks, width=width))
    return store


def raise_value(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert e.value.args[0] == message


# ---- construction ----------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kw, kind, message",
    [
        ((0, DIMS, True), {}, ValueError, "row_size and max_rows must be positive"),
        ((5, DIMS, True), dict(max_rows=0), ValueError, "row_size and max_rows must be positive"),
        ((5, DIMS, 1), {}, TypeError, "argument 'raw': "),
        ((-1, DIMS, True), {}, OverflowError, None),
        ((5, [1, 2, 3], True), {}, ValueError, "expected a sequence of length 4 (got 3)"),
        ((5, [1, 2, 3, -1], True), {}, OverflowError, None),
        ((5, 4, True), {}, TypeError,
         "argument 'dimensions': 'int' object cannot be converted to 'Sequence'"),
        ((5, {1, 2, 3, 4}, True), {}, TypeError, "argument 'dimensions': "),
        ((5, DIMS, True), dict(max_rows=-2), OverflowError, None),
    ],
)
def test_constructor_errors(args, kw, kind, message):
    with pytest.raises(kind) as e:
        HistoryStore(*args, **kw)
    check_message(e.value, message)


@pytest.mark.parametrize("dims", [(1, 2, 3, 4), np.array(DIMS), [0, 0, 0, 0], range(4)])
def test_constructor_accepts_any_dimensions(dims):
    store = HistoryStore(5, dims, np.True_, max_rows=None)
    assert len(store) == 0 and store.max_rows is None and store.ticks() == []


# ---- append ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "batch, continuation, message",
    [
        (np.zeros((2, 4)), False, "History row width does not match schema"),
        (np.zeros((0, 2)), False, "History row width does not match schema"),
        (np.array([[6, 0, 0], [6, 0, 0.0]]), False, ORDER),
        (np.array([[6, 0, 0], [7.5, 0, 0]]), False, "History tick must be a finite integer"),
        (np.array([[6, 0, 0], [np.nan, 0, 0]]), False, "History tick must be a finite integer"),
        (np.array([[np.inf, 0, 0]]), False, "History tick must be a finite integer"),
        (rows(5, 6), False, ORDER),
        (rows(4), True, ORDER),
        (np.array([[5, 1, 3.0]]), True, PAYLOAD),
        (np.array([[5, np.nan, 2.0]]), True, PAYLOAD),
        (np.array([[5, 1, 2], [5, 1, 2.0]]), True, ORDER),
        (np.array([[6, 0, 0], [8, 0, 0], [7, 0, 0.0]]), False, ORDER),
    ],
)
def test_append_validates_the_whole_batch_first(batch, continuation, message):
    store = HistoryStore(3, DIMS, True)
    store.append(np.array([[5, 1, 2.0]]))
    before = state(store)
    raise_value(lambda: store.append(batch, continuation), message)
    assert state(store) == before


def test_append_continuation_skips_an_equal_first_row():
    store = HistoryStore(3, DIMS, True)
    store.append(np.array([[5, 1, 2.0]]))
    store.append(np.array([[5, 1, 2], [6, 0, 0.0]]), continuation=True)
    assert store.ticks() == [5, 6]
    store.append(np.array([[6, 0, 0.0]]), True)  # only the continuation: nothing changes
    assert store.append(np.empty((0, 3))) is None
    assert store.ticks() == [5, 6]
    assert store.boundaries() == [(5, 0, "Ready"), (6, 0, "Ready")]
    # An empty store takes any tick, negative ones included.
    fresh = HistoryStore(3, DIMS, True)
    fresh.append(rows(-3), continuation=True)
    assert fresh.ticks() == [-3]


@pytest.mark.parametrize(
    "layout",
    [lambda a: np.asfortranarray(a), lambda a: np.repeat(a, 2, axis=1)[:, ::2],
     lambda a: a[::-1][::-1], lambda a: np.ascontiguousarray(a[::-1])[::-1]],
)
def test_append_reads_any_memory_layout(layout):
    data = rows(1, 2, 3, 4, width=5)
    plain = HistoryStore(5, DIMS, True)
    plain.append(data)
    other = HistoryStore(5, DIMS, True)
    other.append(layout(data.copy()))
    assert other.query().tobytes() == plain.query().tobytes()


# ---- queries ---------------------------------------------------------------------

def test_query_slices_columns_into_owned_arrays():
    store = store_with(1, 2, width=4)
    full = store.query()
    assert full.shape == (2, 4) and full.flags.c_contiguous and full.flags.owndata
    np.testing.assert_array_equal(full, rows(1, 2, width=4))
    np.testing.assert_array_equal(store.query(1, 3), rows(1, 2, width=4)[:, 1:3])
    assert store.query(4).shape == (2, 0)
    assert store.query(end=None, start=2).shape == (2, 2)
    full[:] = 0.0
    np.testing.assert_array_equal(store.query(), rows(1, 2, width=4))
    assert HistoryStore(4, DIMS, True).query(1).shape == (0, 3)
    for start, end in [(3, 2), (0, 5), (5, None)]:
        raise_value(lambda: store.query(start, end), "History column slice is out of bounds")
    with pytest.raises(OverflowError):
        store.query(-1)


def test_row_ticks_and_boundaries():
    store = store_with(3, 5)
    np.testing.assert_array_equal(store.row(5), rows(5)[0])
    assert store.row(tick=3).flags.owndata
    assert store.ticks() == [3, 5]
    assert all(type(t) is int for t in store.ticks())
    assert store.boundaries() == [(3, 0, "Ready"), (5, 0, "Ready")]
    for tick in (4, 6, -(2**63)):
        raise_value(lambda: store.row(tick), f"Tick {tick} not found in history.")


def test_huge_ticks_read_as_saturated_integers():
    store = HistoryStore(1, DIMS, True)
    store.append(np.array([[-1e300], [1e19], [2e19]]))
    assert store.ticks() == [-(2**63), 2**63 - 1, 2**63 - 1]
    assert store.row(2**63 - 1)[0] == 1e19  # the oldest match


# ---- max_rows ----------------------------------------------------------------------

def test_max_rows_bounds_and_evicts():
    store = HistoryStore(3, DIMS, True, max_rows=3)
    store.append(rows(1, 2, 3, 4, 5))
    assert len(store) == 3 and store.ticks() == [3, 4, 5] and store.max_rows == 3
    assert [b[0] for b in store.boundaries()] == [3, 4, 5]
    store.max_rows = 1
    assert len(store) == 1 and store.ticks() == [5]
    store.max_rows = None
    store.append(rows(6, 7))
    assert store.max_rows is None and len(store) == 3
    before = state(store)
    raise_value(lambda: setattr(store, "max_rows", 0), "max_rows must be >= 1 or None")
    with pytest.raises(TypeError, match="^argument 'value': "):
        store.max_rows = 1.5
    with pytest.raises(OverflowError):
        store.max_rows = -1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del store.max_rows
    assert state(store) == before


# ---- truncate, clear, restore --------------------------------------------------------

def test_truncate_clear_and_their_refusals():
    log = ParameterLog()
    store = HistoryStore(3, DIMS, True)
    store.bind_log(log)
    store.append(rows(2, 4, 6))
    log.append((7, "p", 0.0, 1.0))
    before = state(store)
    raise_value(lambda: store.truncate(1), "No records with tick <= 1 exist.")
    assert state(store) == before
    store.truncate(5)
    assert store.ticks() == [2, 4] and len(store.boundaries()) == 2
    assert log.mark() == 1
    store.clear()
    assert len(store) == 0 and store.boundaries() == [] and store.query().shape == (0, 3)
    assert log.mark() == 1
    raise_value(lambda: store.truncate(10), "No records with tick <= 10 exist.")
    raise_value(lambda: store.restore_timeline(2), "Tick 2 not found in history.")
    store.append(rows(1))  # the layout survives a clear
    assert store.ticks() == [1]


def test_restore_timeline_cuts_every_bound_log():
    primary, d0, d1 = ParameterLog(), ParameterLog(), ParameterLog()
    store = HistoryStore(3, DIMS, True, max_rows=3)
    store.bind_log(primary)
    store.bind_logs([d0, d1])

    def grow(log, n):
        for _ in range(n):
            log.append((0, "p", 0.0, 1.0))

    grow(primary, 3), grow(d0, 1), grow(d1, 4)
    store.append(rows(10))  # cursor [3, 1, 4]
    grow(primary, 2), grow(d0, 2)
    store.append(rows(11, 12))
    grow(d1, 5)

    before = (state(store), primary.mark(), d0.mark(), d1.mark())
    for tick in (9, 13, 11 + 2**40):
        raise_value(lambda: store.restore_timeline(tick), f"Tick {tick} not found in history.")
    assert (state(store), primary.mark(), d0.mark(), d1.mark()) == before

    store.restore_timeline(10)
    assert store.ticks() == [10] and len(store.boundaries()) == 1
    assert (primary.mark(), d0.mark(), d1.mark()) == (3, 1, 4)

    # An evicted row can no longer be restored to.
    store.append(rows(11, 12, 13))
    raise_value(lambda: store.restore_timeline(10), "Tick 10 not found in history.")


def test_bind_logs_and_rebinding():
    first, late = ParameterLog(), ParameterLog()
    store = HistoryStore(3, DIMS, True)
    store.bind_logs((first,))
    first.append((0, "p", 0.0, 1.0))
    store.append(rows(1))
    first.append((1, "p", 0.0, 1.0))

    with pytest.raises(TypeError, match="^argument 'logs': "):
        store.bind_logs("ab")
    with pytest.raises(TypeError, match="^argument 'logs': 'int' object cannot be converted to 'ParameterLog'$"):
        store.bind_logs([late, 3])
    with pytest.raises(TypeError, match="^argument 'logs': 'int' object cannot be converted to 'Sequence'$"):
        store.bind_logs(3)
    with pytest.raises(TypeError, match="^argument 'log': "):
        store.bind_log(first.details)
    store.restore_timeline(1)  # the refused calls kept `first` bound
    assert first.mark() == 1

    # Deme logs bound after a row was stored are beyond its cursor.
    store.bind_logs([])
    store.append(rows(2))  # cursor holds only the primary log
    store.bind_logs([late])
    late.append((0, "p", 0.0, 1.0))
    store.restore_timeline(2)
    assert late.mark() == 1

    # A rebound primary log is cut at the old list's length, never lengthened.
    main = ParameterLog()
    store.bind_log(main)
    main.append((0, "p", 0.0, 1.0))
    store.restore_timeline(1)
    assert main.mark() == 0


# ---- observation ---------------------------------------------------------------------

def raw_rows(ticks, width=73):
    rng = np.random.default_rng(3)
    data = rng.random((len(ticks), width))
    data[:, 0] = ticks
    return data


def test_observe_projects_raw_rows_into_a_target():
    source = HistoryStore(73, DIMS, True)  # tick, 24 counts, 48 sperm values
    data = raw_rows([2, 3, 5])
    source.append(data)
    mask = np.random.default_rng(4).random(48)
    target = HistoryStore(13, DIMS, False)
    target.configure_observation(mask, [0], False, False)
    source.observe(target)
    assert target.ticks() == [2, 3, 5]
    assert target.boundaries() == [(2, 0, "Ready"), (3, 0, "Ready"), (5, 0, "Ready")]
    for row, out in zip(data, target.query(1)):
        assert out.tobytes() == project_observation(row[1:25], mask, DIMS, [0], False, False).tobytes()
    before = state(target)
    raise_value(lambda: source.observe(target), "Kernel History starts before the latest recorded tick")
    one_row = HistoryStore(73, DIMS, True)
    one_row.append(data[2:])
    raise_value(lambda: one_row.observe(target), "History already contains tick 5.")
    assert state(target) == before
    assert source.query().tobytes() == data.tobytes()

    raw_target = HistoryStore(25, DIMS, True)
    source.observe(target=raw_target)
    np.testing.assert_array_equal(raw_target.query(), data[:, :25])


@pytest.mark.parametrize(
    "source, message",
    [
        (lambda: HistoryStore(73, DIMS, False), "observe() is only valid on raw-mode History"),
        (lambda: HistoryStore(24, DIMS, True),
         "Raw history row width does not match population dimensions"),
        (lambda: HistoryStore(3, [1, 2**32, 2**16, 2**16], True),
         "Raw history row width does not match population dimensions"),
    ],
)
def test_observe_refusals(source, message):
    target = HistoryStore(1, DIMS, False)
    raise_value(lambda: source().observe(target), message)
    store = HistoryStore(73, DIMS, True)
    raise_value(lambda: store.observe(store), "Observation destination must be independent")
    with pytest.raises(TypeError, match="^argument 'target': "):
        store.observe(ParameterLog())


def test_observe_keeps_rows_recorded_before_a_failure():
    source = HistoryStore(73, DIMS, True)
    source.append(raw_rows([1, 4, 6]))
    target = HistoryStore(1, DIMS, False)  # empty mask: rows of the tick alone
    target.append(np.array([[5.0]]))
    raise_value(lambda: source.observe(target), "Kernel History starts before the latest recorded tick")
    assert target.ticks() == [5]
    wrong_width = HistoryStore(2, DIMS, False)
    raise_value(lambda: source.observe(wrong_width), "History row has an invalid width or tick")


def test_configure_observation_is_all_or_nothing():
    source = HistoryStore(73, DIMS, True)
    source.append(raw_rows([1]))
    target = HistoryStore(5, DIMS, False)
    mask = np.ones(48)
    target.configure_observation(mask, selected=(0,), collapse_age=True, aggregate=False)
    before = state(target)
    for bad in [
        dict(mask=np.ones(36)),
        dict(selected=[1]),
        dict(selected=[]),
    ]:
        args = {**dict(mask=np.ones(24), selected=[0], collapse_age=False, aggregate=False), **bad}
        raise_value(lambda: target.configure_observation(**args), LAYOUT)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        target.configure_observation(np.ones(96)[::2], [0], False, False)
    with pytest.raises(TypeError, match="^argument 'selected': "):
        target.configure_observation(mask, "0", False, False)
    with pytest.raises(TypeError, match="^argument 'aggregate': "):
        target.configure_observation(mask, [0], False, 0)
    assert state(target) == before
    # The old selector (2 groups, ages collapsed) is still the one in use.
    source.observe(target)
    assert target.query().shape == (1, 5)

    huge = HistoryStore(1, [1, 2**32, 2**32, 1], False)
    raise_value(lambda: huge.configure_observation(np.ones(0), [0], False, False), LAYOUT)


@skip_sanitized
def test_a_large_deme_count_costs_no_memory_up_front():
    # Peak resident size of a fresh interpreter that builds stores declaring
    # 2**28 and 2**31 demes and uses them with a small explicit selection.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from morva._engine_rs import HistoryStore

        HistoryStore(3, [1, 2, 1, 1], True).query()  # NumPy's API loaded first
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for n in (2**28, 2**31):
            for raw in (True, False):
                store = HistoryStore(3, [n, 2, 1, 1], raw)
                assert store.query().shape == (0, 3) and store.ticks() == []
                store.configure_observation(np.ones(2), [0, n - 1], False, True)
                store.append(np.array([[1.0, 2.0, 3.0]]))
                assert store.query().tolist() == [[1.0, 2.0, 3.0]]
                try:
                    store.configure_observation(np.ones(2), [n], False, False)
                except ValueError as e:
                    assert str(e).startswith("Observation dimensions"), e
                else:
                    raise SystemExit("selection past the last deme accepted")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 8 * 1024  # KiB


# ---- the binding frame through these classes -------------------------------------------

STORE = HistoryStore(3, DIMS, True)
LOG = ParameterLog()


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: STORE.row(), TypeError,
         "HistoryStore.row() missing 1 required positional argument: 'tick'"),
        (lambda: STORE.configure_observation(np.ones(24)), TypeError,
         "HistoryStore.configure_observation() missing 3 required positional arguments: "
         "'selected', 'collapse_age', and 'aggregate'"),
        (lambda: LOG.append_detail(event="e"), TypeError,
         "ParameterLog.append_detail() missing 2 required positional arguments: 'row' and 'deme'"),
        (lambda: STORE.row(1, 2), TypeError,
         "HistoryStore.row() takes 1 positional arguments but 2 were given"),
        (lambda: LOG.mark(1), TypeError,
         "ParameterLog.mark() takes 0 positional arguments but 1 was given"),
        (lambda: STORE.query(0, 1, 2), TypeError,
         "HistoryStore.query() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: STORE.row(tik=1), TypeError,
         "HistoryStore.row() got an unexpected keyword argument 'tik'"),
        (lambda: STORE.query(0, start=1), TypeError,
         "HistoryStore.query() got multiple values for argument 'start'"),
        (lambda: project_observation(1, 2, 3, 4, 5, 6, 7), TypeError,
         "project_observation() takes 6 positional arguments but 7 were given"),
        (lambda: STORE.row(1.5), TypeError, "argument 'tick': "),
        (lambda: STORE.truncate(2**63), OverflowError, None),
        (lambda: LOG.rollback(-1), OverflowError, None),
    ],
)
def test_binding_frame_messages(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    check_message(e.value, message)


def test_changing_methods_borrow_the_store_exclusively():
    store = store_with(1, 2)

    class Reads:
        def __index__(self):
            store.ticks()
            return 0

    class Clears:
        def __index__(self):
            store.clear()
            return 0

    class LogsThatRead(list):
        def __iter__(self):
            store.ticks()
            return super().__iter__()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        store.configure_observation(np.ones(24), [Reads()], False, False)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        store.bind_logs(LogsThatRead([ParameterLog()]))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        store.query(Clears())
    assert store.query(Reads()).shape == (2, 3)  # two readers at once are fine
    assert store.ticks() == [1, 2]


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (HistoryStore, "(width, dimensions, raw, max_rows=None)",
         "Query adapter around shared native history storage; Python owns no numerical rows."),
        (HistoryStore.append, "($self, rows, continuation=False)",
         "Append an externally imported batch with atomic validation."),
        (HistoryStore.query, "($self, start=0, end=None)", None),
        (HistoryStore.observe, "($self, target)",
         "Recompute retained raw observations entirely within native storage."),
        (HistoryStore.truncate, "($self, tick)", ""),
        (ParameterLog, "()", "Native append-only parameter timeline, truncated by checkpoint cursors."),
        (ParameterLog.append_value, "($self, tick, name, old, new, event, deme)",
         "Append typed scalar, tensor, or custom commits after native validation."),
        (project_observation, "(ind, mask, dimensions, selected, collapse_age, aggregate)",
         "Apply the same native projection to a current-state snapshot."),
    ],
)
def test_docs_and_signatures(obj, signature, doc):
    assert obj.__text_signature__ == signature
    if doc is not None:
        assert (obj.__doc__ or "") == doc


def test_class_surface():
    assert _engine_rs.__all__[:3] == ["HistoryStore", "ParameterLog", "project_observation"]
    methods = ["bind_log", "bind_logs", "configure_observation", "ticks", "boundaries", "append",
               "query", "row", "clear", "truncate", "restore_timeline", "observe"]
    assert all(callable(getattr(HistoryStore, m)) for m in methods)
    assert inspect.isdatadescriptor(inspect.getattr_static(HistoryStore, "max_rows"))
