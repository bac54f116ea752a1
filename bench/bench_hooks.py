"""Hook overhead per tick of EngineSession.run: a 10-operation hook program and
one no-op Python callback per event, each beside the same run without hooks.
The callback cost per event is set beside a bare Python call of the same
function with the same arguments."""
import time

import numpy as np

import builders
import morva._engine_rs as eng
from timing import best_of

A, Z, G = 8, 16, 4
TICKS = 200
REPEATS = 60


def targeted_operations():
    """Ten operations of the kind models use: releases and removals of a few
    genotype classes on a schedule, stop tests, a scheduled parameter write,
    a conversion and a sperm clearing. They keep the population as it is."""
    return builders.hook_program([
        builders.hook(0, [
            builders.op("add", 0.0, ages=[1], zidx=[2], female=False, cond=[(2, 5)]),
            builders.op("scale", 1.0, ages=[1, 2], zidx=[0, 1], cond=[(3, 0), (4, 10**9), (100, 0)]),
            builders.op("stop_if_extinct"),
            builders.op("stop_if_below", -1.0, ages=list(range(1, A)), zidx=[0, 1, 2]),
        ]),
        builders.hook(1, [
            builders.op("set_param", param=1, start=0, every=5, rpn=[("s", 1), 1.0, "*"]),
            builders.op("cap", 1e12, ages=[0], zidx=[0, 1, 2, 3]),
            builders.op("remove_fraction", 0.0, ages=[A - 1], zidx=[4, 5], male=False),
        ]),
        builders.hook(2, [
            builders.op("convert", 0.0, pairs=[((1, 1, 0), (1, 1, 1)), ((0, 1, 0), (0, 1, 1))]),
            builders.op("clear_sperm", clear=[(0, 0, 0)]),
            builders.op("stop_if_above", 1e15, ages=[1], zidx=[0]),
        ]),
    ])


def whole_population_operations():
    """Ten operations that each select (nearly) every class: the heavy end."""
    ages, zidx = list(range(1, A)), list(range(Z))
    ops = [
        builders.op("scale", 1.0, ages=ages, zidx=zidx, cond=[(3, 0)]),
        builders.op("cap", 1e12, ages=[0], zidx=zidx),
        builders.op("stop_if_below", -1.0, ages=ages, zidx=zidx),
        builders.op("stop_if_above", 1e15, ages=ages, zidx=zidx),
        builders.op("stop_if_extinct"),
        builders.op("add", 0.0, ages=[1, 2], zidx=zidx, cond=[(2, 2), (6, 0), (100, 0)]),
        builders.op("set_param", param=1, start=0, every=5, rpn=[("s", 1), 1.0, "*"]),
        builders.op("convert", 0.0, source_z=0, target_z=1),
        builders.op("clear_sperm", clear=[(0, a, z) for a in range(A) for z in range(2)]),
        builders.op("remove_fraction", 0.0, ages=[A - 1], zidx=zidx),
    ]
    return builders.hook_program([
        builders.hook(0, ops[:4]), builders.hook(1, ops[4:7]), builders.hook(2, ops[7:]),
    ])


def noop(ind, sperm, tick, deme):
    return 0


def main():
    bp = builders.blueprint(n_ages=A, n_ztypes=Z, n_gtypes=G)
    params = builders.params(n_ages=A, n_ztypes=Z, n_gtypes=G)
    start = eng.EngineSession(bp, params, 1)
    start.run(20, 0)  # a populated, settled state to start every run from
    _, ind, sperm = start.state_snapshot()

    def session(setup):
        s = eng.EngineSession(bp, params, 1)
        setup(s)
        return s

    variants = [
        session(lambda s: None),
        session(lambda s: s.set_hook_program(targeted_operations())),
        session(lambda s: s.set_hook_program(whole_population_operations())),
        session(lambda s: s.set_python_callbacks([noop], [noop], [noop])),
    ]
    # The overheads are small beside a tick: the variants are timed in turn,
    # many times, and each keeps its best, so that drifts of the machine's
    # speed fall on all of them alike.
    best = [float("inf")] * len(variants)
    for _ in range(REPEATS):
        for i, s in enumerate(variants):
            s.set_state(ind, sperm, 0)
            t0 = time.perf_counter()
            s.run(TICKS, 0)
            best[i] = min(best[i], (time.perf_counter() - t0) / TICKS)
    bare, targeted, whole, callbacks = best
    call_ind, call_sperm = ind.copy(), sperm.copy()
    direct = best_of(lambda: noop(call_ind, call_sperm, 7, 0))
    # What a Python caller pays to hand the callback fresh copies, as the engine does.
    with_copies = best_of(lambda: noop(call_ind.copy(), call_sperm.copy(), 7, 0))

    us = 1e6
    print(f"  run A={A} Z={Z}, no hooks                      {bare * us:10.3f} us/tick")
    print(f"  10 targeted operations: overhead              {(targeted - bare) * us:10.3f} us/tick"
          f"   (target < 1 us)")
    print(f"  10 whole-population operations: overhead      {(whole - bare) * us:10.3f} us/tick")
    per_event = (callbacks - bare) / 3
    print(f"  no-op callback per event: overhead            {per_event * us:10.3f} us/event")
    print(f"  bare Python call, same function and arrays    {direct * us:10.3f} us"
          f"   ratio {per_event / direct:6.2f}x (target < 3x)")
    print(f"  the same call with fresh copies of the arrays {with_copies * us:10.3f} us"
          f"   ratio {per_event / with_copies:6.2f}x")


if __name__ == "__main__":
    main()
