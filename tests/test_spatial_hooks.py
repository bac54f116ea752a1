"""Spatial session with hook programs and callbacks: scheduling, the merge of
per-deme outcomes, journal rows and their hand-over, and triggered events."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from spatial_support import make, state

CC = 0  # carrying_capacity's parameter id


def program(*hooks, has_set_param=True):
    return b.hook_program(list(hooks), has_set_param=has_set_param)


def add_capacity(event=0, deme=None, amount=10.0):
    """A hook adding `amount` to the carrying capacity of one deme (or all)."""
    selector = (0, ()) if deme is None else (1, (deme,))
    return b.hook(event, [b.op("set_param", param=CC, rpn=[("s", CC), amount, "+"])], selector)


def callback_hook(event, deme=None, slot=0):
    return b.hook(event, selector=(0, ()) if deme is None else (1, (deme,)), slot=slot)


def stop_hook(event, deme):
    return b.hook(event, [b.op("stop_if_empty", ages=[])], (1, (deme,)))


def landscape(**kw):
    rate = np.full(3 * 6, 0.2)
    return make(blueprint=b.blueprint(n_demes=3, stochastic=True),
                ecology_columns=b.ecology_columns(3, migration_rate=rate), seed=21, **kw)


def test_pool_and_ordered_paths_give_identical_bytes():
    hooks = program(add_capacity(0, deme=1), b.hook(1, [b.op("scale", p=0.9, ages=[1], zidx=[0, 1, 2])]))
    runs = []
    for ordered in (False, True):
        s = landscape()
        s.set_hook_program(hooks)
        if ordered:  # a callable that never fires still orders the demes
            s.set_python_callbacks([], [], [], [lambda *a: 0])
        assert s.run_steps(5, 0) == (5, False)
        runs.append((state(s), s.drain_eco_journal()))
    assert runs[0] == runs[1] and runs[0][1]


def test_callbacks_run_in_deme_order_with_each_demes_state():
    s = make()
    s.set_hook_program(program(callback_hook(0), has_set_param=False))
    seen = []

    def f(ind, sperm, tick, deme):
        seen.append((deme, tick, float(ind.sum()), ind.shape, sperm.shape))
        return 0
    totals = [s.counts(d)[0] for d in range(3)]
    s.set_python_callbacks([f], [], [])
    s.run_tick()
    assert seen == [(d, 0, totals[d], (18,), (27,)) for d in range(3)]
    # Without callables the demes tick on the pool again, with the same result.
    s.clear_python_callbacks()
    assert s.run_tick() == 2


def test_set_param_rows_in_deme_order_and_written_back():
    s = make()
    s.set_hook_program(program(add_capacity(0, deme=2), add_capacity(0, deme=0)))
    s.run_tick()
    assert s.drain_eco_journal() == [(0, 0, CC, 1000.0, 1010.0), (2, 0, CC, 1000.0, 1010.0)]
    assert s.drain_eco_journal() == []
    s.run_tick()  # the next tick starts from the written-back values
    assert [r[3:] for r in s.drain_eco_journal()] == [(1010.0, 1020.0)] * 2


def test_stopped_demes_stop_the_tick_at_the_earliest_phase():
    s = landscape()
    s.set_hook_program(program(stop_hook(1, deme=0), stop_hook(2, deme=2), add_capacity(0)))
    before = s.state_snapshot()
    assert s.run_tick() == 0
    assert s.execution_state() == ("Stopped", 2)
    # Every deme's lifecycle ran; nothing migrated; the scalar writes stay.
    after = s.state_snapshot()[1].reshape(3, -1)
    assert all((after[d] != before[1].reshape(3, -1)[d]).any() for d in range(3))
    assert len(s.drain_eco_journal()) == 3
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run_tick()
    assert s.run_steps(0, 0) == (0, False)


def test_first_failing_demes_own_exception_and_no_stale_one():
    s = make()
    s.set_hook_program(program(add_capacity(0), callback_hook(1, deme=1), callback_hook(1, deme=2)))

    def fail(ind, sperm, tick, deme):
        raise KeyError(f"deme {deme}")
    s.set_python_callbacks([], [fail], [])
    with pytest.raises(KeyError) as info:
        s.run_tick()
    assert info.value.args == ("deme 1",)
    assert s.execution_state() == ("Failed", 2) and s.current_tick() == 0
    # Rows of demes 0 and 1 kept, deme 2's dropped.
    assert [r[0] for r in s.drain_eco_journal()] == [0, 1]
    # Nothing was written back: the next tick starts from the old values.
    tick, ind, sperm = s.state_snapshot()
    s.set_state(ind.reshape(3, 2, 3, 3), sperm.reshape(3, 3, 3, 3), tick)
    s.clear_python_callbacks()
    s.run_tick()
    assert [r[3] for r in s.drain_eco_journal()] == [1000.0, 1000.0, 1000.0]
    # A later failure raises its own error, never a leftover exception.
    s.set_hook_program(program(b.hook(0, [b.op(13)], (1, (2,)))))
    with pytest.raises(RuntimeError, match="^Unknown mutation opcode"):
        s.run_tick()


def test_journal_rows_go_to_the_demes_logs_of_a_bound_store():
    s = make()
    s.set_hook_program(program(add_capacity(0)))
    s.run_tick()  # rows made before a store is bound stay in the journal
    store = eng.HistoryStore(1, [3, 2, 3, 3], True)
    logs = [eng.ParameterLog(), eng.ParameterLog()]  # none for deme 2
    store.bind_logs(logs)
    s.bind_history(store)
    s.run_tick()
    assert [r[:2] for r in s.drain_eco_journal()] == [(0, 0), (1, 0), (2, 0)]
    assert [log.details() for log in logs] == [
        [(1, "first", d, "carrying_capacity", 1010.0, 1020.0)] for d in range(2)]
    s.set_hook_program(program(add_capacity(3)))
    assert s.trigger_deme_event(1, 3) == 0
    assert logs[1].details()[-1] == (2, "finish", 1, "carrying_capacity", 1020.0, 1030.0)
    s.trigger_deme_event(2, 3)  # no log for deme 2: dropped
    assert s.drain_eco_journal() == []


def test_triggered_event_status_failure_and_journal():
    s = make()
    s.set_hook_program(program(add_capacity(3, deme=1), stop_hook(1, deme=2)))
    assert s.trigger_deme_event(1, 3) == 0
    assert s.execution_state() == ("Ready", 0)
    assert s.drain_eco_journal() == [(1, 0, CC, 1000.0, 1010.0)]
    assert s.trigger_deme_event(2, 1) == 1
    assert s.execution_state() == ("Stopped", 0) and s.current_tick() == 0
    s.set_hook_program(program(b.hook(0, [b.op("scale", p=0.5, ages=[1], zidx=[0, 1, 2])]),
                               b.hook(0, [b.op("set_param", param=CC, rpn=[-1.0])])))
    before = s.state_snapshot_deme(0)[1]
    # The note under the message names the deme.
    with pytest.raises(RuntimeError, match=r"^set_param value out of bounds: .* \(tick 0\)\nin deme 0 at tick 0$"):
        s.trigger_deme_event(0, 0)
    assert s.execution_state() == ("Failed", 0)
    # The count edit before the failed commit stays.
    assert s.state_snapshot_deme(0)[1].sum() < before.sum()


def test_callbacks_cannot_call_their_session():
    s = make()
    s.set_hook_program(program(callback_hook(0, deme=0), has_set_param=False))
    errors = []

    def f(ind, sperm, tick, deme):
        for call in (lambda: s.stop(), lambda: s.counts(0)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        return 0
    s.set_python_callbacks([f], [], [])
    s.run_tick()
    s.trigger_deme_event(0, 0)
    assert errors == ["Already borrowed", "Already mutably borrowed"] * 2


def test_a_refused_program_keeps_the_installed_one():
    s = make()
    s.set_hook_program(program(add_capacity(0, deme=0)))
    with pytest.raises(Exception):
        s.set_hook_program(object())
    s.run_tick()
    assert len(s.drain_eco_journal()) == 1


def txn(f):
    f.__morva_transaction__ = True
    return f


@pytest.mark.parametrize("triggered", [False, True])
def test_committed_genetics_reach_only_their_deme(triggered):
    """A transaction that zeroes deme 1's viability gives deme 1 a variant of
    its own; the demes that shared the old variant keep it."""
    control, s = make(), make()
    # At "late", after survival: only later ticks can show the new variant.
    s.set_hook_program(program(callback_hook(2, deme=1), has_set_param=False))
    s.set_python_callbacks([], [], [txn(lambda ind, sperm, tick, deme, t:
                                        t.tensor_write("viability_fitness", [0.0] * 18) or 0)])
    if triggered:
        assert s.trigger_deme_event(1, 2) == 0
    else:
        s.run_tick()
        control.run_tick()
        assert s.counts(1)[0] > 0.0
    s.clear_hook_program()
    for _ in range(2):
        s.run_tick()
        control.run_tick()
    assert s.counts(1)[0] == 0.0
    for d in (0, 2):
        assert s.state_snapshot_deme(d)[1].tobytes() == control.state_snapshot_deme(d)[1].tobytes()


def test_a_session_its_callback_refers_to_is_collected():
    import gc

    freed = []

    class Token:
        def __del__(self):
            freed.append(1)

    def cycle():
        s = landscape()
        token = Token()
        # The callback refers to its own session: a cycle through the engine.
        s.set_python_callbacks([lambda *a: (s, token) and 0], [], [])
        s.run_tick()

    gc.collect()
    cycle()
    assert freed == []
    gc.collect()
    assert freed == [1]


def test_errors_of_a_deme_carry_the_deme_and_tick_in_a_note():
    # A refused parameter write in one deme of many: the message stays.
    s = make(n_demes=20, ecology_columns=b.ecology_columns(20))
    s.run_tick()
    s.set_hook_program(program(b.hook(0, [b.op("set_param", param=2, rpn=[1.5])], (1, (7,)))))
    with pytest.raises(RuntimeError, match=r"^set_param value out of bounds: 'sex_ratio'") as info:
        s.run_tick()
    assert info.value.__notes__ == ["in deme 7 at tick 1"]
    # A callback's own exception, in a landscape and in a triggered event.
    s = make()
    s.set_hook_program(program(callback_hook(1, deme=2), has_set_param=False))

    def f(ind, sperm, tick, deme):
        raise KeyError("deme 2")
    s.set_python_callbacks([], [f], [])
    with pytest.raises(KeyError) as info:
        s.run_tick()
    assert info.value.__notes__ == ["in deme 2 at tick 0"]
    with pytest.raises(KeyError) as info:
        s.trigger_deme_event(2, 1)
    assert info.value.__notes__ == ["in deme 2 at tick 0"]
