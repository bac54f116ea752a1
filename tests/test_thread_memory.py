"""The process lives when the loader cannot allocate a thread's
thread-local data: the engine asks for the C++ runtime's per-thread data on
no path where nothing failed (a lock, a tick), and its pool workers make
theirs when they start. Run in interpreters that preload a malloc refusing
the loader's allocations on command, as Python loads the module (a test
binary links the runtime at start-up, where that data is not made lazily)."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import morva._engine_rs as eng
from conftest import skip_sanitized

SHIM = pathlib.Path(eng.__file__).resolve().parents[2] / "libloader_alloc_shim.so"

PRELUDE = """
    import ctypes, sys, threading
    sys.path.insert(0, {tests!r})
    import numpy as np
    import builders as b
    import morva._engine_rs as eng
    shim = ctypes.CDLL(None)
    assert shim.morva_shim_found_loader()

    def on_fresh_thread(call):
        out = []
        def body():
            shim.morva_shim_refuse_loader(1)
            try:
                out.append(call())
            except BaseException as e:
                out.append(type(e).__name__)
            finally:
                shim.morva_shim_refuse_loader(0)
        t = threading.Thread(target=body)
        t.start()
        t.join()
        return out[0]
"""

CASES = {
    # The runtime's per-thread data asked for on a fresh thread: glibc ends
    # the process. Shows that the preloaded malloc does refuse.
    "control": """
        libstdcxx = ctypes.CDLL("libstdc++.so.6")
        on_fresh_thread(lambda: libstdcxx.__cxa_get_globals())
        print("lived")
    """,
    "first lock on a fresh thread": """
        log = eng.ParameterLog()
        print(on_fresh_thread(log.mark))
    """,
    "first tick on a fresh thread": """
        s = eng.EngineSession(b.blueprint(stochastic=True), b.params(), 3)
        print(on_fresh_thread(lambda: s.run(2, 1)[0]))
    """,
    # Every deme fails on the workers, whose first lock (the phase queue's)
    # comes then: the tick fails, the process lives.
    "demes failing on the workers": """
        from spatial_support import make
        n = 160
        s = make(n_demes=n, blueprint=b.blueprint(n_demes=n, stochastic=True),
                 ecology_columns=b.ecology_columns(n), seed=3)
        s.run_tick()
        s.set_hook_program(b.hook_program([b.hook(0, [b.op("set_param", param=2, rpn=[1.5])])],
                                          has_set_param=True))
        shim.morva_shim_refuse_loader(1)
        try:
            s.run_tick()
        except RuntimeError as e:
            print(str(e).split(":")[0], e.__notes__)
        finally:
            shim.morva_shim_refuse_loader(0)
    """,
    # The module made the importing thread's runtime data: its first throw
    # (the moved state's allocation refused) is a MemoryError.
    "first throw on the importing thread": """
        n, A, Z = 64, 8, 16
        ind = np.ones((n, 2, A, Z))
        sperm = np.ones((n, A, Z, Z))
        indptr = np.arange(n + 1, dtype=np.int64)
        dest = (np.arange(n, dtype=np.int64) + 1) % n
        shim.morva_shim_refuse_loader(1)
        shim.morva_shim_refuse_from(1 << 20)
        try:
            eng.migrate_csr_deterministic(ind, sperm, indptr, dest, np.ones(n), np.full(n * 2 * A, 0.5), False)
            print("moved")
        except MemoryError:
            print("MemoryError")
        finally:
            shim.morva_shim_refuse_from(0)
            shim.morva_shim_refuse_loader(0)
    """,
    # The workers made theirs as they started: a second landscape's first
    # pooled tick, whose deme copies are refused, throws on every thread.
    "first throw on a pool worker": """
        from spatial_support import make
        def landscape(n, A, Z):
            bp = b.blueprint(n_demes=n, stochastic=True, n_ages=A, n_ztypes=Z, n_gtypes=4)
            return make(n_demes=n, n_ages=A, n_ztypes=Z, n_gtypes=4, blueprint=bp,
                        ecology_columns=b.ecology_columns(n, A), seed=3)
        landscape(3000, 3, 3).run_tick()
        s = landscape(400, 8, 16)
        shim.morva_shim_refuse_loader(1)
        shim.morva_shim_refuse_from(8 << 10)
        try:
            print(s.run_tick())
        except MemoryError:
            print("MemoryError")
        finally:
            shim.morva_shim_refuse_from(0)
            shim.morva_shim_refuse_loader(0)
    """,
    # Each landscape keeps whether the threads are sized for it: however
    # many are ticked in turn, none is rehearsed twice.
    "many landscapes in turn allocate nothing after their first ticks": """
        from spatial_support import make
        n = 100
        scapes = [make(n_demes=n, blueprint=b.blueprint(n_demes=n, stochastic=True),
                       ecology_columns=b.ecology_columns(n), seed=3) for _ in range(20)]
        for s in scapes:
            s.run_tick()
        shim.morva_shim_refuse_all(1)
        try:
            ticks = [s.run_tick() for s in scapes]
        finally:
            shim.morva_shim_refuse_all(0)
        print(set(ticks), shim.morva_shim_refused())
    """,
    # Two demes of much work: each tick wakes one worker, not always the
    # same. After the first tick no thread allocates, a worker whose first
    # deme comes later included: every allocation refused, ticks run on.
    "ticks after the first allocate nothing": """
        from spatial_support import make
        for model, n, dims in [("age_structured", 2, dict(n_ages=8, n_ztypes=16, n_gtypes=4)),
                               ("discrete_generation", 64, dict(n_ztypes=16, n_gtypes=4))]:
            if model == "age_structured":
                bp = b.blueprint(n_demes=n, stochastic=True, **dims)
                cols = b.ecology_columns(n, 8, migration_rate=np.full(n * 16, 0.1))
            else:
                bp = b.discrete_blueprint(n_demes=n, stochastic=True, **dims)
                cols = b.ecology_columns(n, 2)
            s = make(model=model, n_demes=n, blueprint=bp, ecology_columns=cols, seed=3, **dims)
            s.set_hook_program(b.hook_program([b.hook(1, [b.op("scale", p=0.99, ages=[1], zidx=[0, 1])])]))
            s.run_tick()
            shim.morva_shim_refuse_all(1)
            try:
                for _ in range(20):
                    tick = s.run_tick()
            finally:
                shim.morva_shim_refuse_all(0)
            print(model, tick, shim.morva_shim_refused())
    """,
}

EXPECTED = {
    "many landscapes in turn allocate nothing after their first ticks": "{2} 0",
    "first throw on the importing thread": "MemoryError",
    "first throw on a pool worker": "MemoryError",
    "ticks after the first allocate nothing": "age_structured 21 0\ndiscrete_generation 21 0",
    "first lock on a fresh thread": "0",
    "first tick on a fresh thread": "2",
    "demes failing on the workers": "set_param value out of bounds ['in deme 0 at tick 1']",
}


def run(case):
    code = textwrap.dedent(PRELUDE).format(tests=os.path.dirname(__file__)) + textwrap.dedent(CASES[case])
    env = dict(os.environ, LD_PRELOAD=str(SHIM), MORVA_NUM_THREADS="8")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


@skip_sanitized
def test_refusing_the_loader_ends_a_process_that_asks_for_the_runtimes_data():
    assert SHIM.exists(), f"{SHIM} is built with the tests"
    done = run("control")
    assert done.returncode != 0 and "lived" not in done.stdout
    assert "cannot allocate memory for thread-local data" in done.stderr


@skip_sanitized
@pytest.mark.parametrize("case", sorted(EXPECTED))
def test_engine_calls_live_without_the_loaders_memory(case):
    done = run(case)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == EXPECTED[case]
