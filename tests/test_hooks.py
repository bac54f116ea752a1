"""Hook programs through the sessions: reading a program object, running its
operations, installing and clearing programs, triggered events and the
journal."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from session_support import KINDS, assert_refused, install, make, observable

A, Z = 3, 3


def counts(s):
    return s.state_snapshot()[1].reshape(2, -1, Z)


def halve_female_age1():
    return b.hook_program([b.hook(0, [b.op("scale", 0.5, ages=[1], zidx=[0], male=False)])])


def missing(name):
    p = halve_female_age1()
    delattr(p, name)
    return p


def with_attrs(**fields):
    return halve_female_age1().__dict__ | fields


# ---- reading a program -------------------------------------------------------------


@pytest.mark.parametrize("fields, exc, message", [
    (dict(has_set_param=None), TypeError, None),
    (dict(python_callback_slots=np.zeros(1)),
     ValueError, "hook program is missing 'python_callback_slots'; rebuild the population "
                 "program with the current morva version"),
    (dict(python_callback_slots=np.array([-1, -1, -1])), ValueError,
     "python_callback_slots has 3 entries but n_hooks is 1"),
    (dict(n_hooks=-1, python_callback_slots=np.zeros(0, np.int64)), ValueError,
     "python_callback_slots has 0 entries but n_hooks is -1"),
    (dict(sp_every=np.array([0])), ValueError, "sp_every must be positive, got 0 at operation 0"),
    (dict(zidx_data=np.array([0], np.uint32)), ValueError, "zidx_data must be an int32 or int64 array"),
    (dict(age_data=np.array([1], np.int16)), ValueError, "age_data must be an int32 or int64 array"),
    (dict(age_data=np.array([[1]])), ValueError, "age_data must be an int32 or int64 array"),
    (dict(age_data=[1]), ValueError, "age_data must be an int32 or int64 array"),
    (dict(age_data=np.array([1, 5])[::-1]), TypeError, "The given array is not contiguous"),
    (dict(sex_masks_data=np.array([1, 0])), ValueError,
     "sex_masks_data must be a bool or float64 array"),
    (dict(params_data=np.array([1])), TypeError, None),
    (dict(n_hooks=1.0), AttributeError, None),
    (dict(n_hooks=np.float64(1.0)), TypeError, None),
    # Shapes the interpreter would index past.
    (dict(op_offsets=np.array([0, 2])), ValueError, None),
    (dict(zidx_offsets_data=np.array([0, 4])), ValueError, None),
    (dict(rpn_kinds=np.array([0]), rpn_payload=np.array([3]), rpn_offsets=np.array([0, 1])),
     ValueError, None),
    (dict(hook_offsets=np.array([0, 1])), ValueError, None),
    # Every entry counts: installing callbacks keeps and shifts them all.
    (dict(n_events=0, hook_offsets=np.array([-(2**40), -(2**40) + 1])), ValueError, None),
    (dict(hook_offsets=np.array([0, 1, 1, 1, 1, -7])), ValueError,
     "malformed hook program: hook_offsets entry 5 is -7, outside [1, 4611686018427387903] or decreasing"),
])
def test_refused_programs_leave_the_installed_one(fields, exc, message):
    s = make()
    s.set_hook_program(halve_female_age1())
    with pytest.raises(exc) as info:
        s.set_hook_program(b.HookProgram(**with_attrs(**fields)))
    if message is not None:
        assert str(info.value) == message
    s.trigger_event(0)
    assert counts(s)[0, 1, 0] == 5.0


def test_hook_ranges_past_the_hooks_end_at_the_last_hook():
    s = make()
    p = b.hook_program([b.hook(0, [b.op("scale", 0.5, ages=[0], zidx=[0], male=False)])], n_events=1)
    p.hook_offsets = np.array([0, 2**61], np.int64)
    s.set_hook_program(p)
    calls = []
    s.set_python_callbacks([lambda *a: calls.append(1) or 0], [], [])
    # The callable's hook goes after the program's one hook, inside event 0.
    assert s.trigger_event(0) == 0
    assert counts(s)[0, 0, 0] == 5.0 and calls == [1]


@pytest.mark.parametrize("name", ["has_set_param", "n_events", "hook_offsets", "clear_coords"])
def test_missing_attributes_raise_the_lookup_error(name):
    s = make()
    cb = []
    s.set_hook_program(halve_female_age1())
    s.set_python_callbacks([lambda *a: cb.append(1) or 0], [], [])
    with pytest.raises(AttributeError):
        s.set_hook_program(missing(name))
    s.tick(0)
    assert cb == [1]
    assert s.drain_eco_journal() == []
    again = make()
    again.set_hook_program(halve_female_age1())
    again.tick(0)
    assert (s.state_snapshot()[1] == again.state_snapshot()[1]).all()


def test_accepted_column_kinds():
    s = make()
    # int32 columns, a float64 sex mask (NaN selects, -0.0 does not), counts
    # through the index protocol and item(), and no slot column without hooks.
    p = b.hook_program([b.hook(0, [b.op("scale", 0.5, ages=[0], zidx=[0, 1, 2, 0])])])
    p.zidx_data = p.zidx_data.astype(np.int32)
    p.sex_masks_data = np.array([np.nan, -0.0])
    p.n_hooks = np.array([1])
    p.n_events = np.int32(4)
    s.set_hook_program(p)
    s.trigger_event(0)
    assert counts(s)[0, 0].tolist() == [2.5, 5.0, 5.0]
    assert counts(s)[1, 0].tolist() == [10.0] * 3
    empty = b.hook_program([])
    del empty.python_callback_slots
    s.set_hook_program(empty)
    assert s.trigger_event(0) == 0


# ---- operations through the sessions ---------------------------------------------------


def run_op(operation, tick=0, sperm=None, stochastic=False):
    s = make(seed=3)
    ind = np.full(2 * A * Z, 10.0)
    install(s, ind, np.zeros(A * Z * Z) if sperm is None else sperm, tick)
    if stochastic:
        s.set_execution_flags(True, False, False, 0)
    s.set_hook_program(b.hook_program([b.hook(1, [operation])]))
    return s, s.trigger_event(1)


@pytest.mark.parametrize("operation, status, female_age0", [
    (b.op("assign", -2, ages=[0], zidx=[0, 2], male=False), 0, [0, 10, 0]),
    (b.op("add", 3, ages=[0, 0], zidx=[1], male=False), 0, [10, 16, 10]),
    (b.op("cap", 4, ages=[0, 7, -1], zidx=[0, 3], male=False), 0, [4, 10, 10]),
    (b.op("remove_fraction", 0.25, ages=[0], zidx=[2], male=False), 0, [10, 10, 7.5]),
    (b.op("scale", 0.5, ages=[], zidx=[0]), 0, [10, 10, 10]),
    (b.op("stop_if_below", 30.5, ages=[0], zidx=[0, 1, 2], male=False), 1, [10, 10, 10]),
    (b.op("stop_if_above", 30.5, ages=[0], zidx=[0, 1, 2], male=False), 0, [10, 10, 10]),
    (b.op("stop_if_empty", 0, ages=[]), 1, [10, 10, 10]),
    (b.op("stop_if_extinct"), 0, [10, 10, 10]),
    (b.op("convert", 0.5, female=False, source_z=0, target_z=1), 0, [5, 15, 10]),
    (b.op("scale", 0.0, ages=[0], zidx=[0], male=False, cond=[(3, 10), (4, 20), (100, 0)]), 0,
     [10, 10, 10]),
])
def test_operations(operation, status, female_age0):
    s, got = run_op(operation)
    assert got == status
    assert counts(s)[0, 0].tolist() == female_age0
    assert s.execution_state() == ("Stopped" if status else "Ready", 0)
    assert s.current_tick() == 0


def test_target_edits_thin_stored_sperm_and_clear_sperm_keeps_counts():
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0] = [4, 2, 0]
    sperm[1, 2] = [1, 1, 1]
    s, _ = run_op(b.op("scale", 0.5, ages=[1], zidx=[0], male=False), sperm=sperm.ravel())
    snap = s.state_snapshot()
    assert snap[1].reshape(2, A, Z)[0, 1, 0] == 5.0
    assert snap[2].reshape(A, Z, Z)[1, 0].tolist() == [2, 1, 0]
    s, _ = run_op(b.op("clear_sperm", clear=[(0, 1, 2), (1, 1, 0)]), sperm=sperm.ravel())
    stored = s.state_snapshot()[2].reshape(A, Z, Z)
    assert stored[1, 2].tolist() == [0, 0, 0] and stored[1, 0].tolist() == [4, 2, 0]
    assert counts(s)[0, 1, 2] == 10.0


def test_convert_errors_raise_runtime_error_after_earlier_pairs():
    pairs = [((1, 0, 0), (1, 0, 1)), ((1, 0, 0), (2, 0, 2))]
    s, _ = None, None
    with pytest.raises(RuntimeError, match="^Op.convert selector mapping is outside state bounds$"):
        run_op(b.op("convert", 0.5, pairs=pairs))
    s = make()
    s.set_hook_program(b.hook_program([b.hook(1, [b.op("convert", 0.5, pairs=pairs)])]))
    with pytest.raises(RuntimeError):
        s.trigger_event(1)
    assert counts(s)[1, 0].tolist() == [5, 15, 10]
    assert s.execution_state() == ("Failed", 0)


def test_unknown_opcode_fails_every_event():
    s = make()
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("scale", 0.0, ages=[0], zidx=[0]), b.op(13)])]))
    before = s.state_snapshot()[1]
    with pytest.raises(RuntimeError, match="^Unknown mutation opcode 13 at operation 1$"):
        s.trigger_event(3)
    assert (s.state_snapshot()[1] == before).all()
    assert s.execution_state() == ("Failed", 0)


# ---- set_param, the journal and triggered events ------------------------------------------


def set_param_program(event=0, value=2000.0, start=0, every=1, param=0):
    return b.hook_program([b.hook(event, [b.op("set_param", param=param, start=start, every=every,
                                               rpn=[value])])])


@pytest.mark.parametrize("kind", KINDS)
def test_set_param_schedule_journals_changes_only(kind):
    s = make(kind)
    s.set_hook_program(b.hook_program([b.hook(0, [
        b.op("set_param", param=0, start=1, every=2, rpn=[("s", 0), 10.0, "+"]),
        b.op("set_param", param=2, rpn=[0.5]),  # same value: no row
    ])]))
    s.run(5, 0) if kind == "age" else s.run(5, 0, False)
    assert s.drain_eco_journal() == [(1, 0, 1000.0, 1010.0), (3, 0, 1010.0, 1020.0)]
    assert s.drain_eco_journal() == []
    assert s.get_scalar("carrying_capacity") == 1020.0


def test_out_of_bounds_write_fails_the_tick_at_the_commit():
    s = make()
    s.set_hook_program(set_param_program(event=1, value=-1.0))
    with pytest.raises(RuntimeError) as info:
        s.run(3, 0)
    assert str(info.value).startswith("set_param value out of bounds: ")
    assert str(info.value).endswith(" (tick 0)")
    assert s.execution_state() == ("Failed", 2)
    assert s.get_scalar("carrying_capacity") == 1000.0


@pytest.mark.parametrize("kind", KINDS)
def test_trigger_event_journals_and_keeps_tick_and_state(kind):
    s = make(kind)
    install(s, s.state_snapshot()[1], s.state_snapshot()[2] if kind == "age" else None, 7)
    s.stop()
    s.set_hook_program(set_param_program(event=3))
    assert s.trigger_event(3, deme_id=5) == 0
    assert s.execution_state() == ("Stopped", 0) and s.current_tick() == 7
    assert s.drain_eco_journal() == [(7, 0, 1000.0, 2000.0)]
    # With a store bound, the rows go to its primary log, deme 0, labelled by the event.
    store = eng.HistoryStore(1, [1, 2, 2 if kind == "discrete" else A, Z], True)
    log = eng.ParameterLog()
    store.bind_log(log)
    s.bind_history(store)
    s.set_hook_program(set_param_program(event=2, value=3000.0))
    s.trigger_event(2, 5)
    assert log.details() == [(7, "late", 0, "carrying_capacity", 2000.0, 3000.0)]
    assert s.drain_eco_journal() == []


def test_trigger_event_refusals_change_nothing():
    s = make()
    s.set_hook_program(set_param_program())
    assert_refused(s, lambda s: s.trigger_event(4), ValueError, "unknown hook event")
    assert_refused(s, lambda s: s.trigger_event(-1), OverflowError, None)
    assert_refused(s, lambda s: s.trigger_event("0"), TypeError, "argument 'event': ")


def test_trigger_event_status_and_failed_sessions():
    s = make()
    s.set_hook_program(b.hook_program([b.hook(1, [b.op("stop_if_empty", ages=[])])]))
    assert s.trigger_event(0) == 0 and s.execution_state() == ("Ready", 0)
    assert s.trigger_event(1) == 1 and s.execution_state() == ("Stopped", 0)
    s.set_hook_program(b.hook_program([b.hook(0, [b.op(13)])]))
    install(s, s.state_snapshot()[1], s.state_snapshot()[2])
    with pytest.raises(RuntimeError):
        s.run(1, 0)
    s.clear_hook_program()
    assert s.trigger_event(1) == 0
    assert s.execution_state()[0] == "Failed"


def test_clear_hook_program_and_clear_python_callbacks():
    s = make()
    calls = []
    s.set_hook_program(halve_female_age1())
    s.set_python_callbacks([lambda *a: calls.append("f") or 0], [], [])
    s.clear_python_callbacks()
    s.trigger_event(0)  # the operation still runs, the callback does not
    assert counts(s)[0, 1, 0] == 5.0 and calls == []
    s.set_python_callbacks([lambda *a: calls.append("g") or 0], [], [])
    s.trigger_event(0)
    assert counts(s)[0, 1, 0] == 2.5 and calls == ["g"]
    s.clear_hook_program()
    s.trigger_event(0)
    assert counts(s)[0, 1, 0] == 2.5 and calls == ["g"]


def test_discrete_events_see_two_ages_and_no_sperm():
    s = make("discrete")
    seen = []
    s.set_python_callbacks([], [], [], [lambda ind, sperm, t, d: seen.append((ind.size, sperm.size, d)) or 0])
    s.trigger_event(3, 2)
    assert seen == [(4 * Z, 0, 2)]
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("scale", 0.5, ages=[1], zidx=[0], male=False)])]))
    s.trigger_event(0)
    assert s.state_snapshot()[1].reshape(2, 2, Z)[0, 1, 0] == 5.0


@pytest.mark.parametrize("continuous", [False, True])
def test_a_broken_sperm_invariant_fails_with_runtime_error(continuous):
    s = make()
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0] = [8, 4, 0]  # more stored than the 10 females hold
    install(s, np.full(2 * A * Z, 10.0), sperm.ravel())
    s.set_execution_flags(True, continuous, False, 0)
    s.set_hook_program(halve_female_age1())
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(0)
    assert str(info.value) == ("Invalid state: n_virgins < 0 in apply_target_with_sperm: "
                               "n_virgins_raw=-2, n_f_raw=10, total_sperm=12")


@pytest.mark.parametrize("cond, ticks", [
    ([(3, 10), (4, 20), (100, 0)], [10, 19]),
    ([(2, 5)], [0, 5, 10, 20]),
    ([(2, 0)], []),
    ([(100, 0)], []),
    ([(1, 1), (1, 1)], []),
    ([(1, 3), (102, 0), (5, 3), (100, 0)], [0, 2]),
    ([(6, 9), (1, 0), (101, 0)], [0, 10, 19, 20]),
    ([(42, 0)], []),
    ([(0, 0)] * 65 + [(100, 0)] * 64, [0, 2, 3, 5, 9, 10, 19, 20]),
])
def test_conditions_through_a_session(cond, ticks):
    s = make()
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("add", 1.0, ages=[0], zidx=[0], male=False,
                                                      cond=cond)])]))
    ran = []
    for t in [0, 2, 3, 5, 9, 10, 19, 20]:
        install(s, np.full(2 * A * Z, 10.0), np.zeros(A * Z * Z), t)
        s.trigger_event(0)
        if counts(s)[0, 0, 0] == 11.0:
            ran.append(t)
    assert ran == ticks


@pytest.mark.parametrize("rpn, value", [
    ([6.0, 2.0, "/"], 3.0),
    ([1.0, 2.0], 1.0),
    ([("s", 2), 4.0, "*", ("s", 0), "+"], 1002.0),
    ([("s", 0), 0.0, "/"], None),  # +inf: refused at the commit
    (["+"], None),                  # NaN
    ([("k", 9, 0)], None),          # an unknown kind pops two and pushes NaN
])
def test_value_expressions_through_a_session(rpn, value):
    s = make()
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("set_param", param=0, rpn=rpn)])]))
    if value is None:
        with pytest.raises(RuntimeError, match="^set_param value out of bounds: "):
            s.trigger_event(0)
        assert s.get_scalar("carrying_capacity") == 1000.0
    else:
        s.trigger_event(0)
        assert s.get_scalar("carrying_capacity") == value
