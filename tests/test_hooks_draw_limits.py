"""Integer draws count below 2^63: a hook edit that would draw from a larger
amount fails naming the cell, leaving the counts, the stored sperm and the
stream as they were, where it used to take 2^63 for the amount and report
success. What needs no such draw stays exact."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from session_support import freeze

A, Z = 3, 2
BIG = 1e19  # 2^63 is 9.22e18
MALES = dict(ages=[1], zidx=[0], female=False)
FEMALES = dict(ages=[1], zidx=[0], male=False)
FORMS = {"deterministic": (False, False), "integer": (True, False), "continuous": (True, True)}


def session(form="integer", sex=1, row=(0.0, 0.0)):
    """BIG individuals of sex `sex`, age 1, genotype 0 (a female storing `row`)."""
    stochastic, continuous = FORMS[form]
    bp = b.blueprint(n_ages=A, n_ztypes=Z, stochastic=stochastic, continuous_sampling=continuous)
    s = eng.EngineSession(bp, b.params(n_ages=A, n_ztypes=Z), seed=3)
    ind, sperm = np.zeros((2, A, Z)), np.zeros((A, Z, Z))
    ind[sex, 1, 0] = BIG
    sperm[1, 0] = row
    s.set_state(ind.ravel(), sperm.ravel(), 0)
    return s


def run_first(s, op):
    s.set_hook_program(b.hook_program([b.hook(0, [op])]))
    return s.trigger_event(0)


def live(s):
    """Counts, stored sperm and stream words, frozen."""
    return freeze((s.state_snapshot(), s.snapshot_state()))


def too_large(stage, sex):
    return (f"{stage}: the count of sex {sex}, age 1, genotype 0 (10000000000000000000) is too large "
            "for integer draws, which take counts below 2^63; continuous draws take such sizes")


@pytest.mark.parametrize("op, stage, sex, row", [
    (b.op("convert", 1.0, source_z=0, target_z=1), "Op.convert", 1, (0, 0)),
    (b.op("convert", 0.5, pairs=[((1, 1, 0), (1, 2, 0))]), "Op.convert", 1, (0, 0)),
    (b.op("scale", 0.5, **MALES), "hook target edit", 1, (0, 0)),
    (b.op("assign", 1e18, **MALES), "hook target edit", 1, (0, 0)),
    (b.op("subtract", 1e18, **MALES), "hook target edit", 1, (0, 0)),
    (b.op("remove_fraction", 0.25, **MALES), "hook target edit", 1, (0, 0)),
    (b.op("cap", 1e18, **MALES), "hook target edit", 1, (0, 0)),
    # A mated female: one stored entry is past the limit.
    (b.op("scale", 0.5, **FEMALES), "hook target edit", 0, (9.5e18, 0)),
    (b.op("convert", 0.5, source_z=0, target_z=1), "Op.convert", 0, (9.5e18, 0)),
    # Her virgins are.
    (b.op("scale", 0.5, **FEMALES), "hook target edit", 0, (1e17, 0)),
    (b.op("convert", 0.5, pairs=[((0, 1, 0), (0, 1, 1))]), "Op.convert", 0, (1e17, 0)),
])
def test_an_integer_draw_from_2_to_the_63_or_more_fails_and_changes_nothing(op, stage, sex, row):
    s = session(sex=sex, row=row)
    before = live(s)
    with pytest.raises(RuntimeError) as info:
        run_first(s, op)
    assert info.value.args[0] == too_large(stage, sex)
    assert s.execution_state()[0] == "Failed"
    assert live(s) == before


@pytest.mark.parametrize("op, form, sex, row, want", [
    # A share of 0 is exactly nothing, drawn or not.
    (b.op("scale", 0.0, **MALES), "integer", 1, (0, 0), {(1, 1, 0): 0.0}),
    (b.op("convert", 0.0, source_z=0, target_z=1), "integer", 1, (0, 0), {(1, 1, 0): BIG}),
    # Parts that each fit are drawn: the stored entries and the virgins of
    # BIG mated females, all moved.
    (b.op("convert", 1.0, source_z=0, target_z=1), "integer", 0, (5e18, 4e18),
     {(0, 1, 0): 0.0, (0, 1, 1): BIG}),
    # An increase draws nothing.
    (b.op("add", 1e18, **MALES), "integer", 1, (0, 0), {(1, 1, 0): BIG + 1e18}),
    # The other forms take such sizes.
    (b.op("convert", 1.0, source_z=0, target_z=1), "deterministic", 1, (0, 0), {(1, 1, 0): 0.0, (1, 1, 1): BIG}),
    (b.op("convert", 1.0, source_z=0, target_z=1), "continuous", 1, (0, 0), {(1, 1, 0): 0.0, (1, 1, 1): BIG}),
    (b.op("scale", 0.5, **MALES), "deterministic", 1, (0, 0), {(1, 1, 0): BIG / 2}),
])
def test_what_needs_no_draw_past_the_limit_stays_exact(op, form, sex, row, want):
    s = session(form, sex=sex, row=row)
    assert run_first(s, op) == 0
    ind = s.state_snapshot()[1].reshape(2, A, Z)
    assert {cell: ind[cell] for cell in want} == want
