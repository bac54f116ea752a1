"""Going on after a run fails on a value construction stored without a value
check (a NaN or infinite rate, a carrying capacity above its bound): restore
a memory checkpoint or a checkpoint taken before, set the value right, run.
The restore takes the bad value back, as construction took it, and the run
refuses it again until it is set right."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
import spatial_support as sp

REPRODUCTION = "deterministic reproduction: mating_rates of sex 1, age 1 is not finite ({})"
BOUNDS = ("set_param value out of bounds: 'carrying_capacity' requires a value in [0, 1000000000000], "
          "got 10000000000000 (tick 0)")
# (what construction stores, the run's error, the phase it fails at)
BAD = {
    "NaN mating rate": ("mating_rates", np.nan, REPRODUCTION.format("NaN"), 1),
    "inf mating rate": ("mating_rates", np.inf, REPRODUCTION.format("inf"), 1),
    "carrying capacity 1e13": ("carrying_capacity", 1e13, BOUNDS, 0),
}


def session(kind, name, bad):
    params = b.params() if kind == "age" else b.discrete_params()
    good = getattr(params, name)
    if name == "mating_rates":
        stored = good.copy()
        stored[len(good) // 2 + 1] = bad  # the males of age 1
    else:
        stored = bad
    setattr(params, name, stored)
    s = eng.EngineSession(b.blueprint(), params) if kind == "age" else \
        eng.DiscreteEngineSession(b.discrete_blueprint(), params)
    return s, good


def write(s, name, value):
    if name == "mating_rates":
        s.tensor_write(name, value)
    else:
        s.apply({name: value})


@pytest.mark.parametrize("via", ["snapshot", "checkpoint"])
@pytest.mark.parametrize("kind", ["age", "discrete"])
@pytest.mark.parametrize("case", BAD)
def test_restore_then_set_the_value_right_goes_on(case, kind, via):
    name, bad, message, phase = BAD[case]
    s, good = session(kind, name, bad)
    run = {} if kind == "age" else {"wf": False}
    saved = s.snapshot_state()

    def restore():
        if via == "snapshot":
            assert s.restore_state(*saved) == 0
        else:
            assert s.restore_from_checkpoint(0)[0] == 0
        assert s.execution_state() == ("Ready", 0) and s.current_tick() == 0

    def fails():
        with pytest.raises(RuntimeError) as info:
            s.run(2, 1, checkpoint_every=1, **run)
        assert info.value.args[0] == message
        assert s.execution_state() == ("Failed", phase) and s.current_tick() == 0

    fails()
    restore()  # the bad value comes back with it, and is refused again
    fails()
    restore()
    write(s, name, good)
    assert s.run(2, 1, checkpoint_every=1, **run)[0] == 2
    assert s.execution_state() == ("Ready", 0)
    # The same as a session built right from the start.
    fresh, _ = session(kind, name, bad)
    write(fresh, name, good)
    fresh.run(2, 0, **run)
    assert s.state_snapshot()[1].tobytes() == fresh.state_snapshot()[1].tobytes()


@pytest.mark.parametrize("model", ["age_structured", "discrete_generation"])
@pytest.mark.parametrize("case", BAD)
def test_a_landscape_goes_on_the_same_way(case, model):
    name, bad, message, _ = BAD[case]
    n_ages = 3 if model == "age_structured" else 2
    cols = b.ecology_columns(3, n_ages)
    good = b.ecology(n_ages)[name]
    if name == "mating_rates":
        cols[name][2 * n_ages + n_ages + 1] = bad  # deme 1, the males of age 1
    else:
        cols[name][1] = bad
    s = sp.make(model=model, ecology_columns=cols)
    # A hook context makes the tick commit, and the commit checks the bounds.
    s.set_hook_program(b.hook_program([b.hook(0, [b.op("scale", 1.0, ages=[1], zidx=[0])])]))
    assert s.capture_checkpoint() == 0
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert info.value.args[0] == message and info.value.__notes__ == ["in deme 1 at tick 0"]
    assert s.restore_from_checkpoint(0) == 0 and s.execution_state() == ("Ready", 0)
    if name == "mating_rates":
        s.tensor_write_deme(1, name, good)
    else:
        s.apply_deme(1, {name: good})
    assert s.run_tick() == 1 and s.execution_state() == ("Ready", 0)
