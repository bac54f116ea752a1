"""Integer stochastic ticks per second of the engine against the NumPy peer
(bench/stochastic_peer.py): the age-structured tick, the discrete tick and the
Wright-Fisher generation (deterministic, and stochastic in modes 1 and 2).

Columns: ticks per second of each; the engine's lead (engine ticks/s over
peer ticks/s); the draws one tick makes (counted by the peer); the engine's
nanoseconds per draw; NumPy's own cost per draw (the peer's draws replayed
alone); and the engine's time over draws x that per-draw cost."""
import numpy as np

import bench_ticks
import builders
import morva._engine_rs as eng
import stochastic_peer as peer
from timing import best_of

CAPACITY = 1e5


def model(n_ages, n_gtypes):
    """bench_ticks' neutral model (Z = G*G ordered gamete pairs), regulated by
    capacity (growth mode 1) as the peer is."""
    bp, p = bench_ticks.model(n_ages, n_gtypes)
    p.growth_mode = 1
    p.carrying_capacity = CAPACITY
    return bp, p


def integer_state(bp, p):
    """A settled deterministic state, rounded; no class stores more sperm
    than it has females."""
    n_a, z = bp.n_ages, bp.n_ztypes
    s = eng.EngineSession(bp, p, 1)
    s.run(20 * n_a, 0)
    _, ind, sperm = s.state_snapshot()
    sperm = np.floor(sperm).reshape(n_a, z, z)
    ind = np.round(ind).reshape(2, n_a, z)
    ind[0] = np.maximum(ind[0], sperm.sum(axis=2))
    return ind, sperm


def draw_cost(draws, one_tick):
    """(draws per tick, NumPy's seconds per draw) of one peer tick."""
    draws.record()
    one_tick()
    n = max(draws.count, 1)
    seconds = best_of(draws.replay, repeat=3)
    draws.log = None
    return n, seconds / n


def row(label, engine_s, peer_s, n_draws, numpy_draw_s):
    print(f"  {label:<22} {1 / engine_s:11.0f} {1 / peer_s:11.0f} {peer_s / engine_s:7.2f}x "
          f"{n_draws:10d} {engine_s / n_draws * 1e9:9.1f} {numpy_draw_s * 1e9:9.1f} "
          f"{engine_s / (n_draws * numpy_draw_s):8.2f}")


def age_case(n_ages, n_gtypes):
    bp, p = model(n_ages, n_gtypes)
    n_a, z = bp.n_ages, bp.n_ztypes
    ind, sperm = integer_state(bp, p)
    n_ticks = max(1, min(20, 200_000 // (n_a * z * z)))

    s = eng.EngineSession(bp, p, 1)
    s.set_execution_flags(True, False, False, 0)

    def engine_run():
        s.set_state(ind.ravel(), sperm.ravel(), 0)
        s.run(n_ticks, 0)
    engine_s = best_of(engine_run, repeat=3) / n_ticks

    tick, draws = peer.AgePeer(bp, p), peer.Draws(1)

    def peer_run():
        i, sp = ind.copy(), sperm.copy()
        for _ in range(n_ticks):
            tick.tick(draws, i, sp)
    peer_s = best_of(peer_run, repeat=3) / n_ticks
    n, cost = draw_cost(draws, lambda: tick.tick(draws, ind.copy(), sperm.copy()))
    row(f"age A={n_a} Z={z}", engine_s, peer_s, n, cost)


def discrete_model(n_gtypes):
    """Blueprint, params, Z and adult counts of a discrete-generation case."""
    _, p = model(2, n_gtypes)
    z = n_gtypes * n_gtypes
    counts = np.zeros((4, z))
    counts[1] = counts[3] = np.round(CAPACITY / (4 * z))
    return builders.discrete_blueprint(n_ztypes=z, n_gtypes=n_gtypes), p, z, counts


def discrete_case(n_gtypes, wf=False, mode=0):
    """The discrete tick (wf False), or the Wright-Fisher generation in `mode`
    (0: the deterministic expectations)."""
    bp, p, z, counts = discrete_model(n_gtypes)
    n_ticks = 50 if wf else 20

    s = eng.DiscreteEngineSession(bp, p, 1)
    s.set_execution_flags(mode != 0 or not wf, False, False, mode if mode else 1)

    def engine_run():
        s.set_state(counts.ravel(), 0)
        s.run(n_ticks, 0, wf)
    engine_s = best_of(engine_run, repeat=3) / n_ticks

    draws = peer.Draws(1)
    if wf:
        generation = peer.WrightFisherPeer(p, z)
        tick = lambda c: generation.tick(draws, c, mode)
        label = f"wf {'expected' if mode == 0 else f'mode {mode}'} Z={z}"
    else:
        discrete = peer.DiscretePeer(p, z)
        tick = lambda c: discrete.tick(draws, c)
        label = f"discrete Z={z}"

    def peer_run():
        c = counts.copy()
        for _ in range(n_ticks):
            tick(c)
    peer_s = best_of(peer_run, repeat=3) / n_ticks
    if wf and mode == 0:
        print(f"  {label:<22} {1 / engine_s:11.0f} {1 / peer_s:11.0f} {peer_s / engine_s:7.2f}x")
        return
    n, cost = draw_cost(draws, lambda: tick(counts.copy()))
    row(label, engine_s, peer_s, n, cost)


def main():
    print(f"  {'integer stochastic':<22} {'engine/s':>11} {'numpy/s':>11} {'lead':>8} "
          f"{'draws':>10} {'ns/draw':>9} {'np ns/dr':>9} {'vs draws':>8}")
    for n_gtypes in (2, 4, 8):
        for n_ages in (2, 8, 32):
            age_case(n_ages, n_gtypes)
    for n_gtypes in (2, 4, 8):
        discrete_case(n_gtypes)
    for n_gtypes in (2, 4, 8):
        for mode in (0, 1, 2):
            discrete_case(n_gtypes, True, mode)


if __name__ == "__main__":
    main()
