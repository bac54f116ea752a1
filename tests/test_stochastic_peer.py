"""The benchmark's NumPy peer makes the engine's draws: over many seeds, one
integer stochastic tick of either gives the same mean and variance of every
count. (If they drifted apart, the benchmark would time different work.)"""
import pathlib
import sys

import numpy as np
import pytest

import builders
import morva._engine_rs as eng

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import stochastic_peer as peer  # noqa: E402

SAMPLES = 2000
G = 2
Z = G * G


def params(n_ages, **extra):
    adult = (np.arange(n_ages) >= 1).astype(float)
    fields = dict(
        offspring_tensor=0.9 * builders.gamete_pairs(G)[1].ravel(), eggs_per_female=3.0, carrying_capacity=150.0,
        growth_mode=1, sperm_displacement_rate=0.4, sex_ratio=0.45,
        reproduction_rates=0.8 * adult, mating_rates=np.concatenate([0.7 * adult, adult]),
        fecundity_fitness=np.array([1.0, 0.8, 0.9, 0.6, 1.0, 0.7, 0.9, 0.8]),
        zygote_viability_fitness=np.array([0.9, 1.0, 0.8, 0.95, 1.0, 0.85, 0.9, 0.7]),
        sexual_selection_fitness=np.linspace(0.5, 1.0, Z * Z),
    )
    fields.update(extra)
    return builders.params(n_ages=n_ages, n_ztypes=Z, n_gtypes=G, **fields)


def assert_same_moments(engine, numpy_, groups):
    """Every count, and its sums over genotypes (`groups` rows of Z), agree in
    mean and variance; the sums show shifts too small to see per genotype."""
    def with_sums(x):
        x = np.asarray(x)
        return np.concatenate([x, x[:, :groups * Z].reshape(len(x), groups, Z).sum(axis=2)], axis=1)
    engine, numpy_ = with_sums(engine), with_sums(numpy_)
    n = len(engine)
    m_e, m_p = engine.mean(axis=0), numpy_.mean(axis=0)
    v_e, v_p = engine.var(axis=0, ddof=1), numpy_.var(axis=0, ddof=1)
    assert (np.abs(m_e - m_p) <= 5 * np.sqrt((v_e + v_p) / n) + 1e-9).all()
    # Normal-theory spread of a sample variance, with room for heavier tails.
    assert (np.abs(v_e - v_p) <= 6 * np.sqrt(2 / n) * (v_e + v_p) / 2 + 1e-9).all()
    # Something was drawn at all.
    assert (v_e > 0).sum() >= engine.shape[1] // 4


def test_age_structured_tick_agrees_with_the_peer():
    n_a = 3
    bp = builders.blueprint(n_ages=n_a, n_ztypes=Z, n_gtypes=G, stochastic=True)
    p = params(n_a)
    rng = np.random.default_rng(5)
    ind = rng.integers(5, 30, (2, n_a, Z)).astype(float)
    sperm = np.zeros((n_a, Z, Z))
    sperm[1:] = rng.integers(0, 3, (n_a - 1, Z, Z))
    ind[0] = np.maximum(ind[0], sperm.sum(axis=2))

    s = eng.EngineSession(bp, p, 0)
    engine = []
    for seed in range(SAMPLES):
        s.reseed(seed)
        s.set_state(ind.ravel(), sperm.ravel(), 0)
        s.tick(0)
        _, i, sp = s.state_snapshot()
        engine.append(np.concatenate([i, sp]))

    tick, draws, numpy_ = peer.AgePeer(bp, p), peer.Draws(1), []
    for _ in range(SAMPLES):
        i, sp = ind.copy(), sperm.copy()
        tick.tick(draws, i, sp)
        numpy_.append(np.concatenate([i.ravel(), sp.ravel()]))
    assert_same_moments(engine, numpy_, 2 * n_a)


@pytest.mark.parametrize("wf, mode", [(False, 0), (True, 1), (True, 2)])
def test_discrete_tick_and_generation_agree_with_the_peer(wf, mode):
    bp = builders.discrete_blueprint(n_ztypes=Z, n_gtypes=G, stochastic=True)
    p = params(2)
    counts = np.zeros((4, Z))
    counts[1] = [20, 12, 8, 30]
    counts[3] = [15, 25, 10, 5]

    s = eng.DiscreteEngineSession(bp, p, 0)
    s.set_execution_flags(True, False, False, mode)
    engine = []
    for seed in range(SAMPLES):
        s.reseed(seed)
        s.set_state(counts.ravel(), 0)
        s.run(1, 0, wf)
        engine.append(s.state_snapshot()[1])

    draws, numpy_ = peer.Draws(1), []
    tick = peer.WrightFisherPeer(p, Z) if wf else peer.DiscretePeer(p, Z)
    for _ in range(SAMPLES):
        c = counts.copy()
        if wf:
            tick.tick(draws, c, mode)
        else:
            tick.tick(draws, c)
        numpy_.append(c.ravel())
    assert_same_moments(engine, numpy_, 4)
