"""Single-population sessions: construction, execution state, control methods,
method tables and borrows."""
import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from session_support import KINDS, assert_refused, busy, make, model, observable, seed_words, words_of
from conftest import check_message

# Registration order of the methods.
SHARED_HEAD = [
    "trigger_event", "execution_state", "stop", "refresh_params", "apply",
]
HOOK_METHODS = [
    "set_hook_program", "clear_hook_program", "set_python_callbacks", "clear_python_callbacks",
    "reseed", "drain_eco_journal",
]
METHODS = {
    eng.EngineSession: SHARED_HEAD + [
        "set_custom_slots", "get_custom_slots", "get_scalar", "get_tensor", "tensor_write",
        "set_execution_flags"] + HOOK_METHODS + ["reproduction", "survival", "aging", "tick", "run",
        "set_state", "state_snapshot", "counts", "current_tick", "adult_counts", "snapshot_state",
        "restore_state", "restore_from_checkpoint", "observe_current", "bind_history",
        "record_history", "clear_checkpoints", "retain_checkpoints_from", "truncate_checkpoints",
    ],
    eng.DiscreteEngineSession: SHARED_HEAD + [
        "tensor_write", "set_custom_slots", "get_custom_slots", "get_scalar", "get_tensor",
        "set_execution_flags"] + HOOK_METHODS + ["tick", "run", "set_state", "state_snapshot", "counts",
        "current_tick", "snapshot_state", "restore_state", "restore_from_checkpoint",
        "observe_current", "bind_history", "record_history", "clear_checkpoints",
        "retain_checkpoints_from", "truncate_checkpoints",
    ],
}
SIGNATURES = {
    "set_state": {eng.EngineSession: "($self, ind_flat, sperm_flat, tick)",
                  eng.DiscreteEngineSession: "($self, ind_flat, tick)"},
    "restore_state": {
        eng.EngineSession: "($self, tick, ind_flat, sperm_flat, rng_words, ecology)",
        eng.DiscreteEngineSession: "($self, tick, ind_flat, rng_words, ecology)"},
    "set_execution_flags": "($self, stochastic, continuous_sampling, fixed_egg_count, "
                           "extreme_speed_mode)",
    "observe_current": "($self, mask, selected, collapse_age, aggregate)",
    "refresh_params": "($self, fields, source)",
    "tensor_write": "($self, field, values)",
    "tick": {eng.EngineSession: "($self, deme_id)", eng.DiscreteEngineSession: "($self, wf)"},
    "run": {
        eng.EngineSession: "($self, n_ticks, record_interval, observation_mask=None, "
                           "checkpoint_every=0)",
        eng.DiscreteEngineSession: "($self, n_ticks, record_interval, wf, observation_mask=None, "
                                   "checkpoint_every=0)"},
    "bind_history": "($self, history)",
    "record_history": "($self, continuation)",
    "restore_from_checkpoint": "($self, tick)",
    "retain_checkpoints_from": "($self, from_tick)",
    "truncate_checkpoints": "($self, retain_until_tick)",
    "trigger_event": "($self, event, deme_id=0)",
    "set_hook_program": "($self, program)",
    "set_python_callbacks": "($self, first, early, late, finish=None)",
    "drain_eco_journal": "($self)",
}


@pytest.mark.parametrize("cls", list(METHODS))
def test_method_table_order_signatures_and_class_doc(cls):
    names = [k for k, v in vars(cls).items() if not k.startswith("__") and callable(v)]
    assert names == METHODS[cls]
    for name in names:
        sig = getattr(cls, name).__text_signature__
        want = SIGNATURES.get(name)
        if isinstance(want, dict):
            want = want[cls]
        assert sig.startswith("($self") and (want is None or sig == want), name
        assert getattr(cls, name).__doc__.strip()
    assert cls.__text_signature__ == "(blueprint, params, seed=0)"
    assert cls.__doc__.startswith("Stateful session for ")


@pytest.mark.parametrize("kind", KINDS)
def test_fresh_session(kind):
    bp, params, cls = model(kind)
    s = cls(bp, params)
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 0
    assert words_of(s) == seed_words(0) == words_of(cls(bp, params, 0))
    assert words_of(cls(params=params, blueprint=bp, seed=2**64 - 1)) == seed_words(2**64 - 1)
    snap = s.state_snapshot()
    assert snap[0] == 0
    np.testing.assert_array_equal(snap[1], bp.initial_individual_count)
    if kind == "age":
        np.testing.assert_array_equal(snap[2], bp.initial_sperm_storage)
    else:
        assert len(snap) == 2


def test_initial_sperm_storage_is_copied_or_zero_filled():
    bp = builders.blueprint(initial_sperm_storage=np.arange(27.0))
    np.testing.assert_array_equal(eng.EngineSession(bp, builders.params()).state_snapshot()[2],
                                  np.arange(27.0))
    bp = builders.blueprint(initial_sperm_storage=np.zeros(0))
    sperm = eng.EngineSession(bp, builders.params()).state_snapshot()[2]
    assert sperm.dtype == np.float64 and sperm.shape == (27,) and not sperm.any()


@pytest.mark.parametrize(
    "kind, args, kw, exc, message",
    [
        ("age", (), dict(seed=-1), OverflowError, None),
        ("age", (), dict(seed=2**64), OverflowError, None),
        ("age", (), dict(seed=None), TypeError, "argument 'seed': "),
        ("age", (), dict(seed=1.0), TypeError, "argument 'seed': "),
        ("discrete", (), dict(seed="1"), TypeError, "argument 'seed': "),
        ("age", ("only",), {}, TypeError,
         "EngineSession.__new__() missing 1 required positional argument: 'params'"),
        ("discrete", (1, 2, 3, 4), {}, TypeError,
         "DiscreteEngineSession.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_constructor_argument_errors(kind, args, kw, exc, message):
    bp, params, cls = model(kind)
    call_args = args if args else (bp, params)
    with pytest.raises(exc) as info:
        cls(*call_args, **kw)
    check_message(info.value, message)


class _Bare:
    pass


def _drop(obj, name):
    delattr(obj, name)
    return obj


@pytest.mark.parametrize(
    "kind, make_bp, make_params, exc, message",
    [
        # Reader errors pass through unchanged, blueprint first.
        ("age", lambda: _Bare(), lambda: _Bare(), AttributeError, None),
        ("age", lambda: builders.blueprint(), lambda: _drop(builders.params(), "fertility"),
         AttributeError, None),
        ("age", lambda: builders.blueprint(), lambda: _drop(builders.params(), "meiosis_map"),
         AttributeError, None),
        # Then the validators: blueprint, ecology, genetics, discrete shape.
        ("age", lambda: builders.blueprint(initial_individual_count=np.ones(5)),
         lambda: builders.params(fertility=np.ones(2)), ValueError, None),
        ("age", lambda: builders.blueprint(), lambda: builders.params(
            fertility=np.ones(2), offspring_tensor=np.ones(2)), ValueError,
         "Params.fertility: expected 3 elements, got 2"),
        ("age", lambda: builders.blueprint(), lambda: builders.params(offspring_tensor=np.ones(2)),
         ValueError, "genetics offspring_tensor: expected 27 elements, got 2"),
        ("discrete", lambda: builders.blueprint(), lambda: builders.params(), ValueError,
         "discrete blueprint must have n_ages == 2, got 3"),
    ],
)
def test_constructor_model_errors(kind, make_bp, make_params, exc, message):
    cls = eng.EngineSession if kind == "age" else eng.DiscreteEngineSession
    with pytest.raises(exc) as info:
        cls(make_bp(), make_params())
    if message is not None:
        assert str(info.value) == message


def test_the_constructor_ignores_the_values_of_the_initial_state():
    bp = builders.blueprint(initial_individual_count=np.full(18, -np.inf),
                            initial_sperm_storage=np.full(27, np.nan))
    snap = eng.EngineSession(bp, builders.params()).state_snapshot()
    assert np.isneginf(snap[1]).all() and np.isnan(snap[2]).all()


@pytest.mark.parametrize("kind", KINDS)
def test_stop_reseed_and_flags_keep_everything_else(kind):
    s = busy(kind)
    s.set_state(*s.state_snapshot()[1:], 5)  # "Ready" again
    before = observable(s)
    s.stop()
    assert s.execution_state() == ("Stopped", 0)
    s.stop()
    assert s.execution_state() == ("Stopped", 0)
    s.set_execution_flags(True, np.True_, False, 3)
    s.set_execution_flags(False, False, np.False_, 0)
    s.reseed(2**64 - 1)
    assert words_of(s) == seed_words(2**64 - 1)
    s.reseed(seed=12345)
    assert words_of(s) == seed_words(12345) == words_of(make(kind, seed=12345))
    s.reseed(7)  # the seed busy() used
    assert s.execution_state() == ("Stopped", 0)
    s.set_state(*s.state_snapshot()[1:], 5)
    assert observable(s) == before


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.set_execution_flags(True, True, True, 4), ValueError,
         "extreme_speed_mode must be between 0 and 3"),
        (lambda s: s.set_execution_flags(True, True, True, -1), ValueError,
         "extreme_speed_mode must be between 0 and 3"),
        (lambda s: s.set_execution_flags(1, False, False, 0), TypeError, "argument 'stochastic': "),
        (lambda s: s.set_execution_flags(True, 0, False, 0), TypeError,
         "argument 'continuous_sampling': "),
        (lambda s: s.set_execution_flags(True, True, None, 9), TypeError,
         "argument 'fixed_egg_count': "),
        (lambda s: s.set_execution_flags(True, True, True, 1.0), TypeError,
         "argument 'extreme_speed_mode': "),
        (lambda s: s.set_execution_flags(True, True, True, 2**63), OverflowError, None),
        (lambda s: s.set_execution_flags(True, True, True), TypeError,
         "EngineSession.set_execution_flags() missing 1 required positional argument: "
         "'extreme_speed_mode'"),
        (lambda s: s.reseed(-1), OverflowError, None),
        (lambda s: s.reseed(2**64), OverflowError, None),
        (lambda s: s.reseed(None), TypeError, "argument 'seed': "),
        (lambda s: s.reseed("3"), TypeError, "argument 'seed': "),
        (lambda s: s.stop(1), TypeError, "EngineSession.stop() takes 0 positional arguments but 1 was given"),
        (lambda s: s.current_tick(x=1), TypeError,
         "EngineSession.current_tick() got an unexpected keyword argument 'x'"),
    ],
)
def test_control_errors_change_nothing(call, exc, message):
    assert_refused(busy("age"), call, exc, message)


class _Reenter:
    """Converts like `value`, after calling `action` (which must raise)."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def _enter(self):
        self.action()
        raise AssertionError("the re-entrant call was not refused")

    def __float__(self):
        self._enter()

    def __index__(self):
        self._enter()

    def __getattr__(self, name):
        self._enter()


class _ReenterWords(list):
    def __init__(self, action):
        super().__init__([0, 0, 0, 0])
        self.action = action

    def __iter__(self):
        self.action()
        raise AssertionError("the re-entrant call was not refused")


# Exclusive methods refuse even a shared borrow ("Already mutably borrowed");
# shared methods refuse an exclusive one ("Already borrowed").
@pytest.mark.parametrize(
    "call, inner, message",
    [
        (lambda s, r: s.reseed(r), "read", "Already mutably borrowed"),
        (lambda s, r: s.set_execution_flags(True, True, True, r), "read", "Already mutably borrowed"),
        (lambda s, r: s.apply({"sex_ratio": r}), "read", "Already mutably borrowed"),
        (lambda s, r: s.tensor_write("fertility", [r]), "read", "Already mutably borrowed"),
        (lambda s, r: s.refresh_params(["sex_ratio"], r), "read", "Already mutably borrowed"),
        (lambda s, r: s.set_state([r], [], 0), "read", "Already mutably borrowed"),
        (lambda s, r: s.restore_state(r, np.zeros(18), np.zeros(27), [0] * 4, {}), "read",
         "Already mutably borrowed"),
        (lambda s, r: s.restore_state(0, np.zeros(18), np.zeros(27), _ReenterWords(r.action), {}),
         "read", "Already mutably borrowed"),
        (lambda s, r: s.reseed(r), "stop", "Already borrowed"),
        (lambda s, r: s.observe_current(np.zeros(18), [r], False, False), "stop",
         "Already borrowed"),
    ],
)
def test_borrow_modes(call, inner, message):
    s = busy("age")
    before = observable(s)
    action = s.current_tick if inner == "read" else s.stop
    with pytest.raises(RuntimeError) as info:
        call(s, _Reenter(1, action))
    assert str(info.value) == message
    assert observable(s) == before
