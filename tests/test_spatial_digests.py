"""Spatial runs from fixed seeds give the same bytes as the recorded ones.

The digests were taken before the spatial tick and migration were made
faster: a change to a draw, to the order of the draws, or to the order of a
sum that builds a migrated count (negative zeros included) shows up here. A
digest covers the state after every tick and the drained journal; the
streams show through the draws of later ticks."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import builders as b
import morva._engine_rs as eng
from conftest import skip_sanitized

N_DEMES = 12
TICKS = 5


def ring(n):
    """Both neighbours, weights summing to 0.8 (the rest stays)."""
    d = np.arange(n)
    dest = np.stack([(d - 1) % n, (d + 1) % n], axis=1).ravel()
    return np.arange(0, 2 * n + 1, 2), dest, np.tile([0.3, 0.5], n)


def grid(n, rows=3):
    """A torus with 8 neighbours, equal weights summing to 1."""
    cols = n // rows
    r, c = np.divmod(np.arange(n), cols)
    dest = [((r + dr) % rows) * cols + (c + dc) % cols
            for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]
    return np.arange(0, 8 * n + 1, 8), np.stack(dest, axis=1).ravel(), np.full(8 * n, 1 / 8)


def irregular(n):
    """Self-loops, repeated edges, empty rows and a zero weight."""
    rows, dest, w = [0], [], []
    for d in range(n):
        if d % 4 != 3:
            dest += [d, (d + 1) % n, (d + 1) % n, (d + 5) % n]
            w += [0.1, 0.2, 0.25, 0.0 if d % 3 == 0 else 0.4]
        rows.append(len(dest))
    return np.array(rows), np.array(dest), np.array(w)


GRAPHS = dict(ring=ring, grid=grid, irregular=irregular)


def session(model, mode, graph, migrate, hooks, n_demes):
    discrete = model == "discrete_generation"
    n_ages = 2 if discrete else 3
    indptr, dest, w = GRAPHS[graph](n_demes)
    bp = b.blueprint(n_ages=n_ages, n_demes=n_demes, stochastic=mode != "deterministic",
                     continuous_sampling=mode == "continuous", discrete_generation=discrete,
                     migration_indptr=indptr.astype(np.int64), migration_dest_idx=dest.astype(np.int64),
                     migration_weights=w.astype(float))
    z = bp.n_ztypes
    rng = np.random.default_rng(7)
    # Integer counts with empty cells, stored sperm in adult females only.
    ind = rng.integers(0, 30, (n_demes, 2, n_ages, z)).astype(float)
    ind[rng.random(ind.shape) < 0.3] = 0.0
    sperm = np.zeros((n_demes, n_ages, z, z))
    if not discrete:
        sperm[:, 1:] = rng.integers(0, 3, (n_demes, n_ages - 1, z, z))
        ind[:, 0] += sperm.sum(axis=3)
    # Per-deme rates: juveniles stay, some adults all leave.
    rate = np.zeros((n_demes, 2, n_ages))
    if migrate:
        rate[:, :, 1:] = rng.choice([0.0, 0.15, 0.4, 1.0], (n_demes, 2, n_ages - 1))
    cols = b.ecology_columns(n_demes, n_ages, migration_rate=rate.ravel(),
                             carrying_capacity=np.linspace(80.0, 200.0, n_demes))
    s = eng.HeterogeneousSpatialEngineSession(
        blueprint=bp, ecology_columns=cols, tensor_bank=[b.genetics(n_ages, z, 2)],
        deme_variant_ids=np.zeros(n_demes, np.int64), individual_count_all=ind,
        sperm_storage_all=sperm, tick=0, model=model, seed=11)
    if hooks:
        add = b.op("set_param", param=0, rpn=[("s", 0), 5.0, "+"])
        s.set_hook_program(b.hook_program([b.hook(1, [add], (1, (2, 7)))], has_set_param=True))
    return s


def run_digest(model, mode, graph, migrate=True, hooks=False, n_demes=N_DEMES):
    s = session(model, mode, graph, migrate, hooks, n_demes)
    h = hashlib.sha256()
    for _ in range(TICKS):
        s.run_tick()
        tick, ind, sperm = s.state_snapshot()
        h.update(np.int64(tick).tobytes() + ind.tobytes() + sperm.tobytes())
    h.update(repr(s.drain_eco_journal()).encode())
    return h.hexdigest()[:24]


CASES = {
    ("age_structured", "deterministic", "ring", True, False): "f61c790856e68eef3657c4f1",
    ("age_structured", "deterministic", "grid", True, True): "41c738715b9b2befac868486",
    ("age_structured", "deterministic", "irregular", True, False): "b1db6cd59f52b66d5069cef0",
    ("age_structured", "deterministic", "ring", False, False): "7bead3c0d83a952cd10fdbd9",
    ("age_structured", "integer", "ring", True, False): "e2c9ec261931554c8c7cf517",
    ("age_structured", "integer", "grid", True, True): "d1929ff5f9948d0f1c0c4ae7",
    ("age_structured", "integer", "irregular", True, False): "6a473a225fe873775dada9d5",
    ("age_structured", "continuous", "grid", True, False): "89ea238f1700034c82f96974",
    ("age_structured", "continuous", "irregular", True, True): "72b4f983f7c4de1eb847d1c5",
    ("age_structured", "integer", "grid", False, False): "a458a88dab31ce225fc15c7b",
    ("discrete_generation", "deterministic", "grid", True, False): "46233a265e9ceee8f640920b",
    ("discrete_generation", "deterministic", "irregular", True, True): "3bb1889c549d1f86ec4b06b0",
    ("discrete_generation", "integer", "ring", True, False): "2f9a01c5368623820af9a5a7",
    ("discrete_generation", "continuous", "irregular", True, False): "c405e5a1356013a5251e91eb",
    # Large enough for the workers to share the ticks and the moves.
    ("age_structured", "deterministic", "grid", True, False, 1536): "fa23158f6c1abc90240f4f1f",
    ("age_structured", "deterministic", "irregular", True, True, 1536): "17d0131e434858a3782d7ee9",
    ("discrete_generation", "deterministic", "ring", True, False, 3072): "a01c1ad1b56171b1d79b1628",
    ("age_structured", "integer", "grid", True, True, 3600): "dfeffadf1482881daf01cba6",
    # Rate-1 rows of real-valued draws used to leave rounding negatives at
    # their sources (172 counts near -1e-15 in the first tick); they are
    # written as 0 now, which is the only change of these bytes.
    ("age_structured", "continuous", "ring", True, False, 3600): "48a88dd7a5e8cd7bf3b23e9b",
    ("discrete_generation", "integer", "irregular", True, False, 3600): "ee59bc71e9af73071efb5f9f",
    ("discrete_generation", "continuous", "grid", True, True, 3600): "3a95bd4918f0587c5860cf2a",
}


@pytest.mark.parametrize("case", list(CASES), ids=lambda c: "-".join(map(str, c)))
def test_spatial_runs_keep_their_bytes(case):
    assert run_digest(*case) == CASES[case]


# Every case in a fresh process with a given worker count: the small
# landscapes tick on the calling thread, the large ones share their ticks and
# moves among the workers, and each gives its recorded bytes either way. The
# child also reports the threads its runs used (the workers they started and
# the calling thread), to show that the pool did take part.
CHILD = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, {tests!r})
    from test_spatial_digests import CASES, run_digest
    before = len(os.listdir("/proc/self/task"))
    got = [run_digest(*case) for case in CASES]
    print(json.dumps([got, len(os.listdir("/proc/self/task")) - before + 1]))
""")


@skip_sanitized
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("workers", [1, 2, 8])
def test_every_worker_count_gives_the_recorded_bytes(workers):
    env = dict(os.environ, MORVA_NUM_THREADS=str(workers))
    code = CHILD.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, timeout=600).stdout
    got, threads = json.loads(out)
    assert dict(zip(CASES, got)) == CASES
    assert threads == workers


def migration_arrays(graph):
    indptr, dest, w = GRAPHS[graph](N_DEMES)
    rng = np.random.default_rng(5)
    a, z = 3, 4
    sperm = rng.integers(0, 4, (N_DEMES, a, z, z)).astype(float)
    ind = rng.integers(0, 40, (N_DEMES, 2, a, z)).astype(float)
    ind[rng.random(ind.shape) < 0.3] = 0.0
    ind[:, 0] += sperm.sum(axis=3)
    # Exact zeros of both signs and a virgin count negative by rounding.
    ind[0, 1, 0, 0], ind[1, 1, 2, 3] = -0.0, -0.0
    ind[2, 0, 1, 1] = sperm[2, 1, 1].sum() - 1e-12
    rate = rng.choice([0.0, 0.25, 1.0], N_DEMES * 2 * a)
    return ind, sperm, indptr.astype(np.int64), dest.astype(np.int64), w.astype(float), rate


def digest(*arrays):
    h = hashlib.sha256()
    for x in arrays:
        h.update(np.ascontiguousarray(x).tobytes())
    return h.hexdigest()[:24]


MIGRATIONS = {
    ("deterministic", "irregular"): "919ad501c902cef608ab6550",
    ("deterministic", "grid"): "4f36ba4ef90e31764bf178ed",
    ("integer", "irregular"): "89b0d3e3c68dee33f3fe8d47",
    ("continuous", "grid"): "d62221074dd3522ced55a9bb",
}


@pytest.mark.parametrize("case", list(MIGRATIONS), ids="-".join)
def test_migration_functions_keep_their_bytes(case):
    mode, graph = case
    ind, sperm, indptr, dest, w, rate = migration_arrays(graph)
    if mode == "deterministic":
        out = eng.migrate_csr_deterministic(ind, sperm, indptr, dest, w, rate, False)
    else:
        out = eng.migrate_csr_stochastic(ind, sperm, indptr, dest, w, rate, 99, mode == "continuous")
    assert digest(*out) == MIGRATIONS[case]
