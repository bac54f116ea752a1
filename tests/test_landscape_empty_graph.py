"""A one-deme landscape may give the empty graph: no row pointer and no
edges (its weights are not read). It is the row pointer [0, 0]: a deme
without edges keeps everyone, whatever its migration rates."""
import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng

TICKS = 4
EMPTY = ([], [], [])
NO_EDGES = ([0, 0], [], [])


def run(model, mode, graph, rate):
    """The state after each of TICKS ticks, as bytes."""
    discrete = model == "discrete_generation"
    n_ages = 2 if discrete else 3
    indptr, dest, weights = graph
    bp = b.blueprint(n_ages=n_ages, n_demes=1, stochastic=mode != "deterministic",
                     continuous_sampling=mode == "continuous", discrete_generation=discrete,
                     migration_indptr=np.array(indptr, np.int64),
                     migration_dest_idx=np.array(dest, np.int64),
                     migration_weights=np.array(weights, float))
    z = bp.n_ztypes
    rng = np.random.default_rng(3)
    ind = rng.integers(0, 40, (1, 2, n_ages, z)).astype(float)
    sperm = np.zeros((1, n_ages, z, z))
    if not discrete:
        sperm[:, 1:] = rng.integers(0, 3, (1, n_ages - 1, z, z))
        ind[:, 0] += sperm.sum(axis=3)
    s = eng.HeterogeneousSpatialEngineSession(
        blueprint=bp, ecology_columns=b.ecology_columns(1, n_ages, migration_rate=np.full(2 * n_ages, rate)),
        tensor_bank=[b.genetics(n_ages, z, 2)], deme_variant_ids=np.zeros(1, np.int64),
        individual_count_all=ind, sperm_storage_all=sperm, tick=0, model=model, seed=5)
    states = []
    for _ in range(TICKS):
        s.run_tick()
        tick, i, sp = s.state_snapshot()
        states.append((tick, i.tobytes(), sp.tobytes()))
    return states


@pytest.mark.parametrize("model", ["age_structured", "discrete_generation"])
@pytest.mark.parametrize("mode", ["deterministic", "integer", "continuous"])
@pytest.mark.parametrize("rate", [0.4, 1.0])
def test_the_empty_graph_of_one_deme_keeps_everyone(model, mode, rate):
    given = run(model, mode, NO_EDGES, rate)
    assert run(model, mode, EMPTY, rate) == given
    # The weight list of the empty graph is not read.
    assert run(model, mode, ([], [], [0.5, -2.0]), rate) == given
    # Nobody leaves: with no stored sperm, the move gives back every count
    # as it was, as no migration does. (A move rebuilds each female count
    # from her virgins and stored-sperm entries, which can round.)
    if mode == "deterministic" and model == "discrete_generation":
        assert given == run(model, mode, EMPTY, 0.0)
