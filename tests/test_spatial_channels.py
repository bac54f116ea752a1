"""Per-deme ecology channels and the genetics variant bank of the spatial session."""
import numpy as np
import pytest

import builders
import morva._engine_rs as eng
from conftest import check_message
from session_support import GENETICS, freeze

D, A, Z = 4, 3, 3


def spatial(n_demes=D, ids=None, bank=None, **columns):
    bp = builders.blueprint(n_demes=n_demes)
    ind, sperm = builders.spatial_state(bp, len(ids) if ids is not None else n_demes)
    # Deme d's carrying capacity is 100 + d, so demes can be told apart.
    columns.setdefault("carrying_capacity", 100.0 + np.arange(n_demes))
    cols = builders.ecology_columns(n_demes=n_demes, **columns)
    if ids is None:
        ids = np.zeros(n_demes, np.int64)
    return eng.HeterogeneousSpatialEngineSession(
        bp, cols, bank or [builders.genetics()], np.asarray(ids, np.int64), ind, sperm, 0)


def variants(s, n=D):
    """Each deme's genetics, frozen."""
    return [freeze([s.get_deme_tensor(d, g) for g in GENETICS]) for d in range(n)]


def observable(s, n=D):
    return freeze((
        s.ecology_columns_snapshot(),
        [s.get_deme_custom_slots(d) for d in range(n)],
        [s.get_deme_tensor(d, g) for d in range(n) for g in GENETICS],
        s.n_variants(),
        s.state_snapshot(),
        s.execution_state(),
    ))


class Source:
    """A params-like object that records which attributes were read."""

    def __init__(self, **values):
        self.__dict__["values"] = values
        self.__dict__["read"] = []

    def __getattr__(self, name):
        self.read.append(name)
        try:
            return self.values[name]
        except KeyError:
            raise AttributeError(name) from None


# ---- ecology of one deme ---------------------------------------------------------------


def test_apply_deme_writes_one_deme_only():
    s = spatial()
    s.apply_deme(2, {"sex_ratio": 0.25, "growth_mode": 3})
    assert [s.get_deme_scalar(d, "sex_ratio") for d in range(D)] == [0.5, 0.5, 0.25, 0.5]
    assert s.get_deme_scalar(2, "growth_mode") == 3.0
    assert [s.get_deme_scalar(d, "carrying_capacity") for d in range(D)] == [100.0, 101.0, 102.0, 103.0]
    cols = dict(s.ecology_columns_snapshot())
    assert cols["growth_mode"].tolist() == [1, 1, 3, 1]


def test_get_deme_tensor_reads_the_deme_block_or_its_variant():
    fert = np.arange(D * A, dtype=float)
    s = spatial(fertility=fert)
    np.testing.assert_array_equal(s.get_deme_tensor(2, "fertility"), fert[2 * A:3 * A])
    off = s.get_deme_tensor(1, "offspring_tensor")
    assert off.shape == (Z**3,)
    np.testing.assert_array_equal(off, builders.genetics()["offspring_tensor"])
    off[:] = 7.0  # a detached copy
    np.testing.assert_array_equal(s.get_deme_tensor(1, "offspring_tensor"),
                                  builders.genetics()["offspring_tensor"])
    assert s.get_deme_tensor(0, "migration_rate").size == 0
    with pytest.raises(KeyError) as e:
        s.get_deme_tensor(0, "sex_ratio")
    check_message(e.value, 'unknown or non-tensor params field "sex_ratio"')
    with pytest.raises(KeyError) as e:
        s.get_deme_scalar(0, "fertility")
    check_message(e.value, 'unknown or non-scalar params field "fertility"')


def test_custom_slots_per_deme():
    s = spatial()
    s.set_deme_custom_slots(1, {"flag": True, "n": 3, "x": 0.5, "arr": np.arange(6.0).reshape(2, 3)})
    got = s.get_deme_custom_slots(1)
    assert (got["flag"], got["n"], got["x"]) == (True, 3, 0.5)
    assert type(got["n"]) is int and got["arr"].shape == (2, 3)
    assert all(s.get_deme_custom_slots(d) == {} for d in (0, 2, 3))
    s.set_deme_custom_slots(1, {"x": 1})
    assert s.get_deme_custom_slots(1) == {"x": 1}


def test_refresh_deme_ecology_pulls_named_fields_of_one_deme():
    s = spatial()
    src = builders.params(carrying_capacity=5.0, fertility=np.full(A, 2.0), custom_slots={"k": 1})
    s.refresh_deme_ecology(1, ["carrying_capacity", "fertility", "custom_slots"], src)
    assert [s.get_deme_scalar(d, "carrying_capacity") for d in range(D)] == [100.0, 5.0, 102.0, 103.0]
    np.testing.assert_array_equal(s.get_deme_tensor(1, "fertility"), np.full(A, 2.0))
    assert s.get_deme_custom_slots(1) == {"k": 1}
    assert s.get_deme_custom_slots(0) == {}
    # Nothing is read for an empty list.
    quiet = Source()
    s.refresh_deme_ecology(0, [], quiet)
    assert quiet.read == []


def test_per_deme_write_needs_a_declared_column():
    s = spatial()
    before = s.get_deme_scalar(0, "carrying_capacity")
    src = builders.params(carrying_capacity=5.0, migration_rate=np.full(2 * A, 0.1))
    with pytest.raises(ValueError) as e:
        s.refresh_deme_ecology(0, ["carrying_capacity", "migration_rate"], src)
    check_message(e.value, f"Params.migration_rate: column holds 0 elements, expected {D * 2 * A}; "
                           "cannot write one deme of an undeclared column \u2014 declare "
                           "migration_rate at build time to enable per-deme writes")
    assert s.get_deme_scalar(0, "carrying_capacity") == before
    s.refresh_deme_ecology(0, ["carrying_capacity", "migration_rate"], builders.params(carrying_capacity=5.0))
    assert s.get_deme_scalar(0, "carrying_capacity") == 5.0
    assert dict(s.ecology_columns_snapshot())["migration_rate"].size == 0


def test_equilibrium_declaration_cleared_deme_by_deme():
    eq = np.tile(np.full(2 * A, 0.1), D)
    s = spatial(equilibrium_distribution=eq,
                equilibrium_declared=np.array([1, 1, 0, 0], np.int64))
    empty = builders.params(equilibrium_distribution=np.zeros(0))
    s.refresh_deme_ecology(1, ["equilibrium_distribution"], empty)
    cols = dict(s.ecology_columns_snapshot())
    assert cols["equilibrium_declared"].tolist() == [1, 0, 0, 0]
    assert cols["equilibrium_distribution"].size == D * 2 * A
    # A declared column shows each deme's block, its own flag set or not.
    assert s.get_deme_tensor(1, "equilibrium_distribution").tolist() == [0.1] * (2 * A)
    assert s.get_deme_tensor(2, "equilibrium_distribution").tolist() == [0.1] * (2 * A)
    s.refresh_deme_ecology(0, ["equilibrium_distribution"], empty)
    assert dict(s.ecology_columns_snapshot())["equilibrium_distribution"].size == 0


def test_apply_deme_drops_a_column_no_deme_declares():
    s = spatial(equilibrium_distribution=np.tile(np.full(2 * A, 0.1), D),
                equilibrium_declared=np.zeros(D, np.int64))
    assert dict(s.ecology_columns_snapshot())["equilibrium_distribution"].size == D * 2 * A
    s.apply_deme(0, {"sex_ratio": 0.5})
    assert dict(s.ecology_columns_snapshot())["equilibrium_distribution"].size == 0
    assert all(s.get_deme_tensor(d, "equilibrium_distribution").size == 0 for d in range(D))


def test_set_migration_rate_declares_the_column():
    s = spatial()
    rates = np.arange(D * 2 * A, dtype=float) / 100
    rates[0] = np.nan  # stored as given
    s.set_migration_rate(rates)
    got = dict(s.ecology_columns_snapshot())["migration_rate"]
    np.testing.assert_array_equal(got, rates)
    np.testing.assert_array_equal(s.get_deme_tensor(1, "migration_rate"), rates[2 * A:4 * A])


def test_ecology_columns_snapshot_order_and_types():
    s = spatial()
    snap = s.ecology_columns_snapshot()
    assert type(snap) is list and all(type(p) is tuple and len(p) == 2 for p in snap)
    assert [name for name, _ in snap] == [
        "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
        "low_density_growth_rate", "growth_mode", "equilibrium_declared", "external_expected_eggs",
        "survival_rates", "mating_rates", "reproduction_rates", "fertility", "competition_weights",
        "equilibrium_distribution", "migration_rate"]
    cols = dict(snap)
    assert cols["growth_mode"].dtype == np.int64 and cols["equilibrium_declared"].dtype == np.int64
    assert cols["equilibrium_distribution"].dtype == np.float64
    assert cols["equilibrium_distribution"].shape == (0,)
    assert cols["survival_rates"].shape == (D * 2 * A,)
    assert cols["fertility"].shape == (D * A,)
    assert all(a.flags.owndata and a.flags.writeable for a in cols.values())


# ---- the genetics variant bank ------------------------------------------------------------


def test_edits_share_the_first_equal_variant():
    s = spatial()
    w = np.full(2 * A * Z, 0.5)
    old = s.get_deme_tensor(0, "viability_fitness")
    s.tensor_write_deme(2, "viability_fitness", list(w))
    assert s.n_variants() == 2
    np.testing.assert_array_equal(s.get_deme_tensor(2, "viability_fitness"), w)
    assert variants(s)[0] == variants(s)[1] == variants(s)[3]
    s.tensor_write_deme(3, "viability_fitness", w)
    assert s.n_variants() == 2
    s.tensor_write_deme(2, "viability_fitness", old)
    assert s.n_variants() == 2
    np.testing.assert_array_equal(s.get_deme_tensor(2, "viability_fitness"), old)
    np.testing.assert_array_equal(s.get_deme_tensor(3, "viability_fitness"), w)


def test_fork_then_refresh_changes_one_deme_shared_entry_changes_all():
    s = spatial()
    new = s.fork_variant(1)
    assert new == 1 and s.n_variants() == 2
    off = np.zeros(Z**3)
    off[::Z] = 1.0
    s.refresh_variant_tensors(new, ["offspring_tensor"], builders.params(offspring_tensor=off))
    np.testing.assert_array_equal(s.get_deme_tensor(1, "offspring_tensor"), off)
    assert variants(s)[0] == variants(s)[2] != variants(s)[1]
    fec = np.full(2 * Z, 0.5)
    s.refresh_variant_tensors(0, ["fecundity_fitness"], builders.params(fecundity_fitness=fec))
    for d in (0, 2, 3):
        np.testing.assert_array_equal(s.get_deme_tensor(d, "fecundity_fitness"), fec)
    assert s.get_deme_tensor(1, "fecundity_fitness").tolist() == [1.0] * (2 * Z)
    assert s.n_variants() == 2


def test_unedited_fork_is_left_by_a_later_edit():
    s = spatial()
    assert s.fork_variant(2) == 1
    s.tensor_write_deme(2, "fertility", np.full(A, 2.0))
    # Deme 2 is back on entry 0: refreshing the fork no longer reaches it.
    s.refresh_variant_tensors(1, ["fecundity_fitness"], builders.params(fecundity_fitness=np.full(2 * Z, 0.5)))
    assert s.get_deme_tensor(2, "fecundity_fitness").tolist() == [1.0] * (2 * Z)
    assert s.n_variants() == 2


def test_refresh_deme_parameters_merges_ecology_and_genetics():
    s = spatial()
    src = builders.params(sex_ratio=0.3, fertility=np.full(A, 4.0), fecundity_fitness=np.full(2 * Z, 0.5),
                      migration_rate=np.full(2 * A, 0.2), custom_slots={"m": 2.0})
    s.refresh_deme_parameters(1, ["sex_ratio", "fertility", "fecundity_fitness", "migration_rate",
                                  "custom_slots"], src)
    assert s.get_deme_scalar(1, "sex_ratio") == 0.3
    assert s.get_deme_tensor(1, "fecundity_fitness").tolist() == [0.5] * (2 * Z)
    assert s.get_deme_tensor(0, "fecundity_fitness").tolist() == [1.0] * (2 * Z)
    # The one-deme write declares the column, zero-filled for the others.
    mig = dict(s.ecology_columns_snapshot())["migration_rate"]
    assert mig.tolist() == [0.0] * (2 * A) + [0.2] * (2 * A) + [0.0] * (2 * A * (D - 2))
    assert s.get_deme_custom_slots(1) == {"m": 2.0}
    assert s.n_variants() == 2
    # Back to the shared genetics: the deme rejoins entry 0, no new entry.
    s.refresh_deme_parameters(1, ["fecundity_fitness"], builders.params())
    assert s.n_variants() == 2
    assert variants(s)[1] == variants(s)[0]


def test_empty_refresh_repoints_to_the_first_equal_entry():
    s = spatial()
    s.fork_variant(3)
    quiet = Source()
    s.refresh_deme_parameters(3, [], quiet)
    assert quiet.read == []
    s.refresh_variant_tensors(1, ["meiosis_map"], builders.params(meiosis_map=np.full(2 * Z * 2, 0.5)))
    assert s.get_deme_tensor(3, "meiosis_map").tolist() == builders.genetics()["meiosis_map"].tolist()


def test_nan_variant_equals_nothing():
    g = builders.genetics()
    g["meiosis_map"] = g["meiosis_map"].copy()
    g["meiosis_map"][0] = np.nan
    s = spatial(bank=[g])
    s.tensor_write_deme(0, "fertility", np.ones(A))
    s.refresh_deme_parameters(0, [], None)
    assert s.n_variants() == 3


def test_variant_refresh_checks_names_before_reading():
    s = spatial()
    quiet = Source()
    with pytest.raises(KeyError) as e:
        s.refresh_variant_tensors(0, ["offspring_tensor", "fertility"], quiet)
    check_message(e.value, '"fertility" is not a genetics tensor (expected one of ['
                  + ", ".join(f'"{g}"' for g in GENETICS) + "])")
    assert quiet.read == []
    with pytest.raises(ValueError) as e:
        s.refresh_variant_tensors(1, [], quiet)
    check_message(e.value, "variant_id 1 out of range for a bank of 1 entries")


# ---- refused calls --------------------------------------------------------------------------



BAD = [
    # deme ranges
    (lambda s: s.apply_deme(D, {}), ValueError, "deme out of range"),
    (lambda s: s.get_deme_scalar(D, "sex_ratio"), ValueError, "deme out of range"),
    (lambda s: s.get_deme_tensor(D, "fertility"), ValueError, "deme out of range"),
    (lambda s: s.get_deme_custom_slots(D), ValueError, "deme out of range"),
    (lambda s: s.set_deme_custom_slots(D, "not a dict"), ValueError, "deme out of range"),
    (lambda s: s.tensor_write_deme(D, "fertility", [1.0] * A), ValueError, "deme out of range"),
    (lambda s: s.refresh_deme_parameters(D, [], None), ValueError, "deme out of range"),
    (lambda s: s.refresh_deme_ecology(D, [], None), ValueError,
     f"deme {D} out of range for {D} ecology columns"),
    (lambda s: s.fork_variant(D), ValueError, f"deme {D} out of range for {D} variant ids"),
    (lambda s: s.apply_deme(-1, {}), OverflowError, None),
    (lambda s: s.fork_variant("0"), TypeError, "argument 'deme': "),
    # values and names
    (lambda s: s.apply_deme(1, {"sex_ratio": 0.25, "carrying_capacity": -1.0}), ValueError,
     "'carrying_capacity' requires a value in [0, 1000000000000], got -1"),
    (lambda s: s.apply_deme(1, {"fertility": 1.0}), ValueError,
     '"fertility" is a tensor field; use tensor_write'),
    (lambda s: s.apply_deme(1, {"nope": 1.0}), KeyError, 'unknown params field "nope"'),
    (lambda s: s.apply_deme(1, {"low_density_growth_rate": 0.5}), ValueError,
     "'low_density_growth_rate' requires a value in [1, 1000000], got 0.5"),
    (lambda s: s.apply_deme(1, [1]), TypeError, "argument 'writes': "),
    (lambda s: s.set_deme_custom_slots(1, {"a": "text"}), TypeError, "argument 'source': "),
    (lambda s: s.tensor_write_deme(1, "offspring_tensor", [1.0] * 3), ValueError,
     f"genetics offspring_tensor: expected {Z**3} elements, got 3"),
    (lambda s: s.tensor_write_deme(1, "offspring_tensor", [-1.0] * Z**3), ValueError,
     "offspring_tensor requires finite nonnegative values"),
    (lambda s: s.tensor_write_deme(1, "fertility", [1.0] * (A + 1)), ValueError,
     f"Params.fertility: expected {A} elements, got {A + 1}"),
    (lambda s: s.tensor_write_deme(1, "sex_ratio", [0.5]), KeyError, 'unknown params field "sex_ratio"'),
    (lambda s: s.tensor_write_deme(1, "fertility", "abc"), TypeError, "argument 'values': "),
    (lambda s: s.refresh_deme_ecology(1, ["viability_fitness"], builders.params()), KeyError,
     '"viability_fitness" is a genetics tensor; this channel carries ecology only'),
    (lambda s: s.refresh_deme_ecology(1, "sex_ratio", builders.params()), TypeError, "argument 'fields': "),
    (lambda s: s.refresh_deme_ecology(1, ["sex_ratio", "fertility"],
                                      builders.params(sex_ratio=0.1, fertility=np.ones(A + 1))),
     ValueError, f"Params.fertility: expected {A} elements, got {A + 1}"),
    (lambda s: s.refresh_deme_ecology(1, ["sex_ratio", "fertility"], Source(sex_ratio=0.1)),
     AttributeError, "fertility"),
    (lambda s: s.refresh_deme_parameters(1, ["sex_ratio", "offspring_tensor"],
                                         builders.params(sex_ratio=0.1, offspring_tensor=np.full(Z**3, np.nan))),
     ValueError, "offspring_tensor requires finite nonnegative values"),
    (lambda s: s.refresh_deme_parameters(1, ["custom_slots", "meiosis_map"],
                                         builders.params(custom_slots=5, meiosis_map=np.zeros(2 * Z * 2))),
     TypeError, None),
    (lambda s: s.refresh_variant_tensors(0, ["meiosis_map", "offspring_tensor"],
                                         builders.params(meiosis_map=np.zeros(2 * Z * 2),
                                                     offspring_tensor=np.zeros(Z))),
     ValueError, f"genetics offspring_tensor: expected {Z**3} elements, got {Z}"),
    (lambda s: s.refresh_variant_tensors(0, ["meiosis_map", "offspring_tensor"],
                                         builders.params(meiosis_map=np.zeros(2 * Z * 2),
                                                     offspring_tensor=np.full(Z**3, np.inf))),
     ValueError, "offspring_tensor requires finite nonnegative values"),
    (lambda s: s.set_migration_rate(np.zeros(D * 2 * A + 1)), ValueError,
     f"migration_rate must hold (n_demes, 2, n_ages) = {D * 2 * A} values, got {D * 2 * A + 1}"),
    (lambda s: s.set_migration_rate(np.zeros(2 * D * 2 * A)[::2]), ValueError,
     "The given array is not contiguous"),
    (lambda s: s.set_migration_rate(np.zeros((D, 2 * A))), TypeError, "argument 'values': "),
]


@pytest.mark.parametrize("call, exc, message", BAD)
def test_refused_calls_change_nothing(call, exc, message):
    s = spatial()
    s.fork_variant(0)
    s.set_deme_custom_slots(1, {"keep": 1.5})
    before = observable(s)
    with pytest.raises(exc) as info:
        call(s)
    check_message(info.value, message)
    assert observable(s) == before


def test_deme_past_the_ecology_columns():
    # Five variant ids over four ecology demes: deme 4 has state and an id
    # but no ecology, and every per-deme channel refuses it.
    s = spatial(ids=np.zeros(D + 1, np.int64))
    for call in (lambda: s.apply_deme(D, {}), lambda: s.get_deme_tensor(D, "offspring_tensor"),
                 lambda: s.tensor_write_deme(D, "offspring_tensor", np.ones(Z**3)),
                 lambda: s.set_deme_custom_slots(D, {})):
        with pytest.raises(ValueError, match="^deme out of range$"):
            call()
    assert s.fork_variant(D) == 1


# ---- what the tick reads --------------------------------------------------------------------

# Sixteen genotypes make the offspring tensors sparse enough for the tick to
# work from their column lists, which it keeps while a tensor is unchanged.
ZS = 16


def selfing_tensor():
    """Every pair's offspring take the mother's genotype."""
    off = np.zeros((ZS, ZS, ZS))
    for f in range(ZS):
        off[f, :, f] = 1.0
    return off.reshape(-1)


def sparse_landscape(offspring=None, state=None):
    bp = builders.blueprint(n_demes=D, n_ztypes=ZS, n_gtypes=2)
    ind, sperm = builders.spatial_state(bp) if state is None else state
    g = builders.genetics(n_ztypes=ZS, n_gtypes=2)
    if offspring is not None:
        g["offspring_tensor"] = offspring
    s = eng.HeterogeneousSpatialEngineSession(
        bp, builders.ecology_columns(n_demes=D), [g], np.zeros(D, np.int64), ind, sperm, 0)
    s.set_migration_rate(np.zeros(D * 2 * A))  # demes stay apart
    return s


CHANGES = {
    "variant in place": ([0, 1, 2, 3], lambda s, p: s.refresh_variant_tensors(0, ["offspring_tensor"], p)),
    "every deme": ([0, 1, 2, 3], lambda s, p: [s.tensor_write_deme(d, "offspring_tensor", p.offspring_tensor)
                                               for d in range(D)]),
    "one deme": ([2], lambda s, p: s.tensor_write_deme(2, "offspring_tensor", p.offspring_tensor)),
    "forked deme": ([1], lambda s, p: s.refresh_variant_tensors(s.fork_variant(1), ["offspring_tensor"], p)),
    "merged update": ([3], lambda s, p: s.refresh_deme_parameters(3, ["offspring_tensor"], p)),
}


@pytest.mark.parametrize("how", CHANGES)
def test_offspring_tensor_writes_reach_the_next_tick(how):
    changed, change = CHANGES[how]
    s = sparse_landscape()
    s.run_tick()  # the tick has listed the first tensor's columns
    change(s, builders.params(n_ztypes=ZS, n_gtypes=2, offspring_tensor=selfing_tensor()))
    tick, ind, sperm = s.state_snapshot()
    state = (ind.reshape(D, 2, A, ZS), sperm.reshape(D, A, ZS, ZS))
    s.run_tick()
    refs = {}
    for offspring in (None, "selfing"):
        ref = sparse_landscape(selfing_tensor() if offspring else None, state)
        ref.run_tick()
        refs[offspring] = ref
    for d in range(D):
        ref = refs["selfing" if d in changed else None]
        assert freeze(s.state_snapshot_deme(d)[1:]) == freeze(ref.state_snapshot_deme(d)[1:]), d
    assert freeze(refs[None].state_snapshot_deme(0)) != freeze(refs["selfing"].state_snapshot_deme(0))



def test_code_run_by_a_refresh_cannot_reenter_the_session():
    # Reading the source runs Python code; every channel it calls on the
    # session is refused, writers and readers alike.
    s = spatial()
    calls = {
        "refresh_deme_ecology": (lambda: s.refresh_deme_ecology(0, [], None), "Already borrowed"),
        "refresh_variant_tensors": (lambda: s.refresh_variant_tensors(0, [], None), "Already borrowed"),
        "refresh_deme_parameters": (lambda: s.refresh_deme_parameters(0, [], None), "Already borrowed"),
        "set_deme_custom_slots": (lambda: s.set_deme_custom_slots(0, {}), "Already borrowed"),
        "get_deme_scalar": (lambda: s.get_deme_scalar(0, "sex_ratio"), "Already mutably borrowed"),
        "get_deme_tensor": (lambda: s.get_deme_tensor(0, "fertility"), "Already mutably borrowed"),
        "get_deme_custom_slots": (lambda: s.get_deme_custom_slots(0), "Already mutably borrowed"),
        "apply_deme": (lambda: s.apply_deme(0, {}), "Already borrowed"),
        "tensor_write_deme": (lambda: s.tensor_write_deme(0, "fertility", [1.0] * A), "Already borrowed"),
        "n_variants": (lambda: s.n_variants(), "Already mutably borrowed"),
        "fork_variant": (lambda: s.fork_variant(0), "Already borrowed"),
        "set_migration_rate": (lambda: s.set_migration_rate(np.zeros(D * 2 * A)), "Already borrowed"),
        "ecology_columns_snapshot": (lambda: s.ecology_columns_snapshot(), "Already mutably borrowed"),
    }
    seen = {}

    class Reentrant:
        def __getattr__(self, name):
            for method, (call, _) in calls.items():
                with pytest.raises(RuntimeError) as e:
                    call()
                seen[method] = str(e.value)
            return 0.25

    s.refresh_deme_parameters(1, ["sex_ratio"], Reentrant())
    assert seen == {method: message for method, (_, message) in calls.items()}
    assert s.get_deme_scalar(1, "sex_ratio") == 0.25
    assert s.n_variants() == 1
