"""Python callbacks of hook programs: installation, the legacy and
transaction modes, their read-back checks, failures and borrows, and their
effect on runs."""
import gc
import threading
import time

import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from session_support import KINDS, freeze, install, make, observable, words_of

A, Z = 3, 3
BAD_STATE = "Hook state must preserve shape and contain finite nonnegative counts"


def txn(f):
    f.__morva_transaction__ = True
    return f


def reset(s, tick=0):
    """Back to "Ready" with the current state."""
    snap = s.state_snapshot()
    install(s, snap[1], snap[2] if len(snap) == 3 else None, tick)


# ---- installation ---------------------------------------------------------------------


def test_callbacks_run_in_order_after_their_stage():
    s = make()
    seen = []

    def early(tag):
        def f(ind, sperm, tick, deme):
            seen.append((tag, tick, deme, ind.sum()))
            return 0
        return f

    s.set_python_callbacks([], [early("a"), early("b")], [])
    s.run(2, 0)
    assert [x[:3] for x in seen] == [("a", 0, 0), ("b", 0, 0), ("a", 1, 0), ("b", 1, 0)]
    # After reproduction: age 0 was refilled before "early".
    assert seen[0][3] != 2 * A * Z * 10.0


def test_reinstalling_fewer_callables_keeps_the_hooks():
    s = make()
    seen = []
    s.set_python_callbacks([lambda *a: seen.append("f") or 0, lambda *a: seen.append("g") or 0], [], [])
    s.set_python_callbacks([lambda *a: seen.append("h") or 0], [], [])
    s.trigger_event(0)
    assert seen == ["h"]


@pytest.mark.parametrize("args, name", [
    (("abc", [], []), "first"),
    ((None, [], []), "first"),
    (([], {}, []), "early"),
    (([], [], (x for x in [])), "late"),
    (([], [], [], 3), "finish"),
])
def test_set_python_callbacks_refusals_keep_the_installed_ones(args, name):
    s = make()
    seen = []
    s.set_python_callbacks([lambda *a: seen.append(1) or 0], [], [])
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        s.set_python_callbacks(*args)
    s.trigger_event(0)
    assert seen == [1]


def test_set_hook_program_drops_callbacks_and_unregistered_slots_fail():
    s = make()
    seen = []
    s.set_python_callbacks([lambda *a: seen.append(1) or 0], [], [])
    s.set_hook_program(b.hook_program([b.hook(0, slot=0)]))
    with pytest.raises(RuntimeError) as info:
        s.run(1, 0)
    assert str(info.value) == ("hook program references callback 0 of event 0, but no such "
                               "callback is registered")
    assert seen == []
    reset(s)
    s.set_python_callbacks([lambda *a: seen.append(2) or 0], [], [])
    s.run(1, 0)
    assert seen == [2]


def test_non_callable_items_fail_when_their_hook_fires():
    s = make()
    s.set_python_callbacks([3], [], [])
    with pytest.raises(TypeError):
        s.run(1, 0)


# ---- legacy mode -----------------------------------------------------------------------


@pytest.mark.parametrize("result, stopped", [(0, False), (1, True), (-7, True), (True, True)])
def test_legacy_edits_become_the_state_whatever_the_status(result, stopped):
    s = make()

    def halve(ind, sperm, tick, deme):
        ind *= 0.5
        return result

    s.set_python_callbacks([halve], [], [])
    status = s.tick(0)
    assert status == (int(result) if stopped else 0)
    if stopped:
        assert s.execution_state() == ("Stopped", 0) and s.current_tick() == 0
        assert (s.state_snapshot()[1] == 5.0).all()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("edit, exc, message", [
    (lambda ind, sperm: sperm.__setitem__(0, -1.0), ValueError, BAD_STATE),
    (lambda ind, sperm: ind.__setitem__(3, np.nan), ValueError, BAD_STATE),
    (lambda ind, sperm: ind.__setitem__(3, np.inf), ValueError, BAD_STATE),
    (lambda ind, sperm: setattr(ind, "dtype", np.int64), ValueError, BAD_STATE),
    (lambda ind, sperm: setattr(ind, "dtype", np.float32), ValueError, BAD_STATE),
    (lambda ind, sperm: ind.resize(4, refcheck=False), ValueError, BAD_STATE),
    (lambda ind, sperm: setattr(ind, "shape", (2, A * Z)), None, None),  # same count: accepted
    (lambda ind, sperm: ind.__setitem__(3, -5e-324), ValueError, BAD_STATE),
    (lambda ind, sperm: sperm.__setitem__(3, -np.nan), ValueError, BAD_STATE),
    (lambda ind, sperm: ind.__setitem__(0, -0.0), None, None),
    (lambda ind, sperm: ind.__setitem__(0, 1.7976931348623157e308), None, None),
])
def test_legacy_read_back_checks(edit, exc, message):
    s = make()

    def f(ind, sperm, tick, deme):
        edit(ind, sperm)
        return 0

    s.set_python_callbacks([], [], [f])
    before = s.state_snapshot()
    if exc is None:
        s.trigger_event(2)
        assert s.execution_state() == ("Ready", 0)
        return
    with pytest.raises(exc) as info:
        s.trigger_event(2)
    assert str(info.value) == message
    assert freeze(s.state_snapshot()) == freeze(before)
    assert s.execution_state() == ("Failed", 0)


@pytest.mark.parametrize("result, exc", [(None, TypeError), (1.0, TypeError), ("0", TypeError),
                                         (2**31, OverflowError), (np.int64(-2**31 - 1), OverflowError)])
def test_results_that_are_not_32_bit_integers_fail_without_read_back(result, exc):
    s = make()

    def f(ind, sperm, tick, deme):
        ind[:] = 0.0
        return result

    s.set_python_callbacks([f], [], [])
    before = s.state_snapshot()
    with pytest.raises(exc):
        s.run(2, 0)
    assert freeze(s.state_snapshot()) == freeze(before)


def test_callback_exception_passes_through_and_map_error_forgets_it():
    s = make()

    class Boom(Exception):
        pass

    def f(*a):
        raise Boom("mine")

    s.set_python_callbacks([f], [], [])
    with pytest.raises(Boom, match="^mine$"):
        s.run(1, 0)
    assert s.execution_state() == ("Failed", 0)
    # The next engine error is its own again.
    s.set_hook_program(b.hook_program([b.hook(0, [b.op(13)])]))
    reset(s)
    with pytest.raises(RuntimeError, match="^Unknown mutation opcode 13 at operation 0$"):
        s.run(1, 0)


@pytest.mark.parametrize("flag, mode", [(1, "legacy"), ("yes", "legacy"), (False, "legacy"),
                                        (True, "transaction"), (np.True_, "transaction")])
def test_transaction_flag_must_be_a_bool(flag, mode):
    s = make()
    seen = []

    def f(*args):
        seen.append("transaction" if len(args) == 5 and args[0] is None else "legacy")
        return 0

    f.__morva_transaction__ = flag
    s.set_python_callbacks([f], [], [])
    s.trigger_event(0)
    assert seen == [mode]


# ---- borrows ---------------------------------------------------------------------------


def test_a_callback_cannot_call_its_own_session():
    s = make()
    errors = []

    def f(*a):
        for call in (s.stop, s.execution_state, s.drain_eco_journal, lambda: s.set_python_callbacks([], [], []),
                     lambda: s.trigger_event(0), lambda: s.trigger_event("bad")):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        return 0

    s.set_python_callbacks([f], [], [])
    s.run(1, 0)
    assert errors == ["Already borrowed", "Already mutably borrowed"] + ["Already borrowed"] * 4
    assert s.execution_state() == ("Ready", 0)


def test_transaction_borrows_are_real():
    s = make()
    errors = []

    class Sneaky:
        def __float__(self):
            for call in (lambda: box[0].get_scalar("sex_ratio"), lambda: box[0].sample("uniform", 0, 1)):
                try:
                    call()
                except RuntimeError as e:
                    errors.append(str(e))
            return 0.25

    box = []

    @txn
    def f(a, b_, tick, deme, t):
        box.append(t)
        t.apply({"sex_ratio": Sneaky()})
        return 0

    s.set_python_callbacks([f], [], [])
    s.trigger_event(0)
    assert errors == ["Already mutably borrowed", "Already borrowed"]
    assert s.get_scalar("sex_ratio") == 0.25


def test_a_transaction_in_use_on_another_thread_fails_its_callback():
    s = make()
    started = threading.Event()
    worker_errors = []

    class SlowSource:
        @property
        def carrying_capacity(self):
            started.set()
            time.sleep(0.3)  # lets the callback return while refresh_params runs
            return 777.0

    def refresh(t):
        try:
            t.refresh_params(["carrying_capacity"], SlowSource())
        except BaseException as e:  # an engine fault is no Exception
            worker_errors.append(e)

    workers = []

    @txn
    def f(a, b_, tick, deme, t):
        t.apply({"sex_ratio": 0.3})
        workers.append(threading.Thread(target=refresh, args=(t,)))
        workers[0].start()
        started.wait()
        return 0

    s.set_python_callbacks([f], [], [])
    before = observable(s)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.trigger_event(0)
    workers[0].join()
    assert worker_errors == []
    assert observable(s)[1][1:] == before[1][1:]


# ---- garbage collection ----------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_a_session_its_callback_refers_to_is_collected(kind):
    freed = []

    class Token:
        def __del__(self):
            freed.append(1)

    def cycle():
        s = make(kind)
        token = Token()
        # The callback refers to its own session: a cycle through the engine.
        s.set_python_callbacks([lambda *a: (s, token) and 0], [], [])
        s.trigger_event(0)

    gc.collect()
    cycle()
    assert freed == []
    gc.collect()
    assert freed == [1]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("with_ops, drop", [
    (False, lambda s: s.clear_python_callbacks()),
    (True, lambda s: s.clear_python_callbacks()),
    (True, lambda s: s.set_python_callbacks([], [], [])),
])
def test_finalisers_of_dropped_callables_may_run_the_collector(kind, with_ops, drop):
    freed = []

    class Callable:
        def __call__(self, *a):
            return 0

        def __del__(self):
            # The collector then reads the session's callables.
            gc.collect()
            freed.append(1)

    s = make(kind)
    if with_ops:
        s.set_hook_program(b.hook_program([b.hook(0, [b.op("scale", 0.5, ages=[1], zidx=[0])])]))
    s.set_python_callbacks([Callable(), Callable()], [Callable()], [])
    drop(s)
    assert freed == [1, 1, 1]
    calls = []
    s.set_python_callbacks([lambda *a: calls.append(1) or 0], [], [])
    s.trigger_event(0)
    assert calls == [1]


# ---- transaction mode --------------------------------------------------------------------


def test_transaction_class_surface():
    s = make()
    box = []
    s.set_python_callbacks([txn(lambda *a: box.append(a[4]) or 0)], [], [])
    s.trigger_event(0)
    cls = type(box[0])
    assert cls.__name__ == "HookTransaction" and not hasattr(eng, "HookTransaction")
    assert cls.__doc__.startswith("Owned transaction for exactly one Python callback. Its RNG is a candidate\n")
    with pytest.raises(TypeError):
        cls()
    names = [k for k, v in vars(cls).items() if not k.startswith("__") and callable(v)]
    assert names == ["apply", "sample", "ecology", "get_scalar", "get_tensor", "state_arrays",
                     "tensor_write", "refresh_params", "validate_state", "get_custom_slots",
                     "set_custom_slots"]
    assert cls.tensor_write.__text_signature__ == "($self, name, values)"
    # Expired for good once its callback returned.
    with pytest.raises(RuntimeError, match="^Hook context has expired$"):
        box[0].get_scalar("sex_ratio")
    with pytest.raises(TypeError):
        box[0].apply(3)


def in_transaction(s, body, event=0):
    """Runs `body(t)` inside a transaction callback of `event` and returns what it returned."""
    out = []

    @txn
    def f(a, b_, tick, deme, t):
        out.append(body(t))
        return 0

    s.set_python_callbacks(*[[f] if e == event else [] for e in range(4)])
    s.trigger_event(event)
    return out[0]


NAN = float("nan")


@pytest.mark.parametrize("args, result, words_used", [
    (("normal", 5, 0), 5.0, 0),
    (("uniform", 2, 2), 2.0, 1),
    (("binomial", 0, 0.3), 0.0, 0),
    (("binomial", 7, 1), 7.0, 0),
    (("normal", 0, -1), ValueError("invalid distribution or sampling arguments"), 0),
    (("uniform", 3, 2), ValueError("invalid distribution or sampling arguments"), 0),
    (("integers", 0.5, 3), ValueError("invalid distribution or sampling arguments"), 0),
    (("integers", 3, 3), ValueError("invalid distribution or sampling arguments"), 0),
    (("integers", 0, 2**53 + 2), ValueError("invalid distribution or sampling arguments"), 0),
    (("binomial", 10, 1.5), ValueError("invalid distribution or sampling arguments"), 0),
    (("binomial", -1, 0.5), ValueError("invalid distribution or sampling arguments"), 0),
    (("poisson", 1, 1), ValueError("invalid distribution or sampling arguments"), 0),
    (("poisson", NAN, 1), ValueError("sampling arguments must be finite"), 0),
    (("Normal", 0, 1), ValueError("invalid distribution or sampling arguments"), 0),
])
def test_sample(args, result, words_used):
    s = make(seed=4)

    def body(t):
        try:
            return t.sample(*args)
        except ValueError as e:
            return e

    got = in_transaction(s, body)
    if isinstance(result, Exception):
        assert type(got) is ValueError and str(got) == str(result)
    else:
        assert got == result and type(got) is float
    ref = make(seed=4)
    if words_used:
        in_transaction(ref, lambda t: t.sample("uniform", 0, 1))
    assert words_of(s) == words_of(ref)


def test_sample_integers_draws_whole_numbers_in_range():
    s = make(seed=9)
    got = in_transaction(s, lambda t: [t.sample("integers", 0, 10) for _ in range(200)])
    assert set(got) == set(float(i) for i in range(10))


def test_state_arrays_are_the_candidate_state():
    s = make()

    def body(t):
        ind, sperm = t.state_arrays()
        again = t.state_arrays()
        assert again[0] is ind and again[1] is sperm
        ind *= 0.5
        t.validate_state()
        return sperm.size

    assert in_transaction(s, body) == A * Z * Z
    assert (s.state_snapshot()[1] == 5.0).all()


@pytest.mark.parametrize("edit", [
    lambda t: t.state_arrays()[0].__setitem__(0, np.nan),
    lambda t: t.state_arrays()[1].__setitem__(0, -1),
])
def test_bad_candidate_state_fails_and_commits_nothing(edit):
    s = make(seed=2)

    def body(t):
        t.apply({"carrying_capacity": 10.0})
        t.sample("normal", 0, 1)
        edit(t)
        with pytest.raises(ValueError, match=f"^{BAD_STATE}$"):
            t.validate_state()
        return 0

    before = observable(s)
    with pytest.raises(ValueError, match=f"^{BAD_STATE}$"):
        in_transaction(s, body)
    assert s.execution_state() == ("Failed", 0)
    assert observable(s)[1][1:] == before[1][1:]


def test_a_failed_transaction_leaves_everything_as_before():
    s = make(seed=5)
    s.set_custom_slots({"x": 1.0})

    def body(t):
        t.apply({"carrying_capacity": 10.0})
        t.tensor_write("offspring_tensor", np.full(Z ** 3, 1.0 / Z))
        t.tensor_write("survival_rates", [0.5] * (2 * A))
        t.set_custom_slots({"y": 2})
        t.sample("normal", 0, 1)
        t.state_arrays()[0][:] = 1.0
        raise LookupError("no")

    before = observable(s)
    with pytest.raises(LookupError):
        in_transaction(s, body)
    assert s.execution_state() == ("Failed", 0)
    assert observable(s)[1][1:] == before[1][1:]


def test_transaction_reads_and_writes_its_candidate():
    s = make()
    s.set_custom_slots({"n": 3})

    def body(t):
        t.apply({"carrying_capacity": 10})
        t.tensor_write("offspring_tensor", np.full(Z ** 3, 1.0 / Z))
        t.set_custom_slots({"n": 4})
        t.refresh_params(["eggs_per_female"], b.params(eggs_per_female=20.0))
        eco = t.ecology()
        return (t.get_scalar("carrying_capacity"), eco["carrying_capacity"],
                t.get_tensor("offspring_tensor")[0], t.get_custom_slots(), t.get_scalar("eggs_per_female"))

    got = in_transaction(s, body)
    assert got == (10.0, 10.0, 1.0 / Z, {"n": 4}, 20.0)
    assert s.get_scalar("carrying_capacity") == 10.0 and s.get_scalar("eggs_per_female") == 20.0
    assert s.get_custom_slots() == {"n": 4}
    assert (s.get_tensor("offspring_tensor") == 1.0 / Z).all()


@pytest.mark.parametrize("body, exc", [
    (lambda t: t.apply({"no_such": 1.0}), KeyError),
    (lambda t: t.apply({"sex_ratio": 2.0}), ValueError),
    (lambda t: t.tensor_write("offspring_tensor", [1.0]), ValueError),
    (lambda t: t.set_custom_slots(3), TypeError),
])
def test_refused_writes_leave_the_candidate(body, exc):
    s = make()

    def wrapped(t):
        with pytest.raises(exc):
            body(t)
        return t.ecology()["carrying_capacity"]

    assert in_transaction(s, wrapped) == 1000.0
    assert s.execution_state() == ("Ready", 0)
    assert s.get_scalar("sex_ratio") == 0.5


def test_trigger_event_installs_and_settles_its_commit():
    # Installed at once, and not queued for a later failing run to install
    # again over a direct write made in between.
    s = make()
    new = np.full(Z ** 3, 1.0 / Z)
    in_transaction(s, lambda t: t.tensor_write("offspring_tensor", new))
    assert (s.get_tensor("offspring_tensor") == new).all()
    s.tensor_write("offspring_tensor", b.genetics()["offspring_tensor"])
    s.set_python_callbacks([lambda *a: 1 / 0], [], [])
    with pytest.raises(ZeroDivisionError):
        s.run(1, 0)
    assert (s.get_tensor("offspring_tensor") == b.genetics()["offspring_tensor"]).all()


def test_transaction_writes_reach_set_param_of_the_same_event_and_the_queue():
    s = make()
    # Callback hook (slot 0) first, then a set_param reading the pending
    # carrying capacity into eggs_per_female.
    s.set_hook_program(b.hook_program([
        b.hook(0, slot=0),
        b.hook(0, [b.op("set_param", param=1, rpn=[("s", 0), 0.01, "*"])]),
    ]))
    s.set_python_callbacks([txn(lambda a, b_, tick, d, t: t.apply({"carrying_capacity": 200.0}) or 0)],
                           [], [])
    s.trigger_event(0)
    assert s.get_scalar("eggs_per_female") == 2.0
    assert s.drain_eco_journal() == [(0, 1, 50.0, 2.0)]


def test_sampling_only_advances_the_stream():
    s, ref = make(seed=6), make(seed=6)
    in_transaction(s, lambda t: t.sample("normal", 0, 1))
    assert words_of(s) != words_of(ref)
    assert freeze(s.state_snapshot()) == freeze(ref.state_snapshot())


def test_out_of_bounds_write_before_a_callback_fails_without_calling_it():
    s = make()
    seen = []
    s.set_hook_program(b.hook_program([
        b.hook(0, [b.op("set_param", param=2, rpn=[1.5])]),
        b.hook(0, slot=0),
    ]))
    s.set_python_callbacks([lambda *a: seen.append(1) or 0], [], [])
    with pytest.raises(RuntimeError) as info:
        s.run(1, 0)
    assert str(info.value).startswith("set_param value out of bounds: ")
    assert str(info.value).endswith("(tick 0)")
    assert seen == []


# ---- callbacks in runs -------------------------------------------------------------------


@pytest.mark.parametrize("event, phase", [(0, 0), (1, 2), (2, 4)])
def test_stopped_ticks_keep_their_tick_and_phase(event, phase):
    s = make()
    calls = []

    def stop_at_two(ind, sperm, tick, deme):
        calls.append(tick)
        return 1 if tick == 2 else 0

    s.set_python_callbacks(*[[stop_at_two] if e == event else [] for e in range(3)])
    final, history, stopped = s.run(5, 1)
    assert (final, stopped) == (2, True)
    assert history[:, 0].tolist() == [0, 1, 2]
    assert s.execution_state() == ("Stopped", phase)
    with pytest.raises(RuntimeError):
        s.run(1, 0)
    reset(s, 2)
    s.clear_python_callbacks()
    assert s.run(1, 0)[0] == 3


def test_journal_rows_of_a_run_reach_a_bound_log():
    s = make()
    store = eng.HistoryStore(1 + 2 * A * Z + A * Z * Z, [1, 2, A, Z], True)
    log = eng.ParameterLog()
    store.bind_log(log)
    s.bind_history(store)
    s.set_hook_program(b.hook_program([b.hook(1, [b.op("set_param", param=0, start=1, every=10,
                                                      rpn=[500.0])])]))
    s.run(3, 1)
    assert log.details() == [(1, "early", 0, "carrying_capacity", 1000.0, 500.0)]
    assert s.drain_eco_journal() == []
    # A single tick keeps its rows in the session's journal, store or not.
    s.set_hook_program(b.hook_program([b.hook(2, [b.op("set_param", param=0, rpn=[700.0])])]))
    s.tick(0)
    assert s.drain_eco_journal() == [(3, 0, 500.0, 700.0)]
    assert len(log.details()) == 1


@pytest.mark.parametrize("wf", [False, True])
def test_discrete_runs_and_ticks_stop_on_a_callback(wf):
    s = make("discrete")
    s.set_execution_flags(False, False, False, 3)
    seen = []

    def f(ind, sperm, tick, deme):
        seen.append((tick, ind.size, sperm.size))
        return 1 if tick == 1 else 0

    s.set_python_callbacks([f], [], [])
    final, _, stopped = s.run(4, 0, wf)
    assert (final, stopped) == (1, True)
    assert seen == [(0, 4 * Z, 0), (1, 4 * Z, 0)]
    assert s.execution_state() == ("Stopped", 0)
    reset(s, 1)
    assert s.tick(wf) == 1


def test_callback_genetics_are_applied_after_a_failed_run():
    s = make()
    new = np.full(Z ** 3, 1.0 / Z)

    @txn
    def commit_then_fail(a, b_, tick, deme, t):
        if tick == 0:
            t.tensor_write("offspring_tensor", new)
            return 0
        raise KeyError("later")

    s.set_python_callbacks([commit_then_fail], [], [])
    with pytest.raises(KeyError):
        s.run(3, 0)
    assert s.current_tick() == 1
    assert (s.get_tensor("offspring_tensor") == new).all()


@pytest.mark.parametrize("stochastic", [False, True])
def test_genetics_written_between_ticks_match_a_direct_write(stochastic):
    new = b.genetics()["offspring_tensor"].reshape(Z, Z, Z)[:, :, ::-1].ravel().copy()

    def session():
        s = make(seed=11)
        if stochastic:
            s.set_execution_flags(True, False, False, 0)
        return s

    via_callback = session()

    @txn
    def write(a, b_, tick, deme, t):
        if tick == 1:
            t.tensor_write("offspring_tensor", new)
        return 0

    via_callback.set_python_callbacks([write], [], [])
    via_callback.run(3, 0)

    direct = session()
    direct.run(1, 0)
    direct.tensor_write("offspring_tensor", new)
    direct.run(2, 0)
    assert freeze(via_callback.state_snapshot()) == freeze(direct.state_snapshot())
    assert words_of(via_callback) == words_of(direct)
