"""Helpers shared by the single-population session tests."""
import struct

import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from conftest import check_message

SCALARS = (
    "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
    "low_density_growth_rate", "growth_mode", "external_expected_eggs",
)
ECO_TENSORS = (
    "survival_rates", "mating_rates", "reproduction_rates", "fertility", "competition_weights",
    "equilibrium_distribution", "migration_rate",
)
GENETICS = (
    "viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
    "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
    "female_ztype_compatibility", "male_ztype_compatibility",
)
KINDS = ("age", "discrete")


def model(kind="age", **dims):
    """(blueprint, params, class) of a small valid model of either kind."""
    if kind == "age":
        return builders.blueprint(**dims), builders.params(**dims), eng.EngineSession
    return (builders.discrete_blueprint(**dims), builders.discrete_params(**dims),
            eng.DiscreteEngineSession)


def make(kind="age", seed=None, **dims):
    bp, params, cls = model(kind, **dims)
    return cls(bp, params) if seed is None else cls(bp, params, seed)


def install(s, ind, sperm=None, tick=0):
    """set_state for either class."""
    if isinstance(s, eng.EngineSession):
        return s.set_state(ind, sperm, tick)
    return s.set_state(ind, tick)


def busy(kind="age", **dims):
    """A session in which nothing is at its default: random state at tick 5,
    written scalars, custom slots, a declared migration rate, its own stream,
    and "Stopped"."""
    s = make(kind, seed=7, **dims)
    rng = np.random.default_rng(1)
    n_ind = len(s.state_snapshot()[1])
    n_sperm = len(s.state_snapshot()[2]) if kind == "age" else 0
    install(s, rng.random(n_ind) * 100, rng.random(n_sperm), 5)
    s.apply({"sex_ratio": 0.4, "carrying_capacity": 500.0})
    s.set_custom_slots({"flag": True, "n": 3, "x": 1.5, "arr": np.arange(6.0).reshape(2, 3)})
    s.tensor_write("migration_rate", [0.1] * len(s.get_tensor("survival_rates")))
    s.stop()
    return s


def seed_words(seed):
    """The four stream words of a seed: the first SplitMix64 outputs."""
    mask, state, words = 2**64 - 1, seed, []
    for _ in range(4):
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        words.append(z ^ (z >> 31))
    return words


def words_of(s):
    return s.snapshot_state()[-2]


def freeze(x):
    """A comparable form in which floats and arrays compare bit for bit."""
    if isinstance(x, np.ndarray):
        return ("array", x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, dict):
        return ("dict", tuple((k, freeze(v)) for k, v in sorted(x.items())))
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, tuple(freeze(v) for v in x))
    if isinstance(x, float):
        return ("float", struct.pack("<d", x))
    return (type(x).__name__, x)


def observable(s):
    """Everything Python can read of a session, frozen."""
    return freeze((
        s.execution_state(),
        s.snapshot_state(),
        s.state_snapshot(),
        {n: s.get_scalar(n) for n in SCALARS},
        {n: s.get_tensor(n) for n in ECO_TENSORS + GENETICS},
        s.get_custom_slots(),
    ))


def assert_refused(s, call, exc, message):
    """`call(s)` raises `exc` with `message` (see check_message) and leaves
    everything observable of `s` as it was."""
    before = observable(s)
    with pytest.raises(exc) as info:
        call(s)
    check_message(info.value, message)
    assert observable(s) == before
