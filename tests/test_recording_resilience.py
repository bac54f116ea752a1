"""A missing NumPy or an exhausted memory fails the call that met it and leaves
history stores, parameter logs and sessions as they were, and usable."""
import os
import subprocess
import sys
import textwrap

import pytest

import morva._engine_rs as eng
from conftest import skip_sanitized

CAPSULE = "Failed to access NumPy array API capsule"


# Given to every child: an address-space limit just above what the process
# holds, as a job under `ulimit -v` meets it, and its lifting.
LIMITS = """
import resource

_LIMITS_BEFORE = resource.getrlimit(resource.RLIMIT_AS)


def limit_address_space(margin):
    with open("/proc/self/status") as f:
        line = next(l for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (int(line.split()[1]) * 1024 + margin, _LIMITS_BEFORE[1]))


def lift_address_space_limit():
    resource.setrlimit(resource.RLIMIT_AS, _LIMITS_BEFORE)
"""


def _run(code, env=None, **names):
    prelude = LIMITS + "".join(f"{k} = {v!r}\n" for k, v in names.items())
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                       capture_output=True, text=True, timeout=120,
                       env=None if env is None else {**os.environ, **env})
    assert r.returncode == 0, r.stderr + r.stdout
    assert r.stdout.strip().endswith("ok"), r.stdout


@skip_sanitized
def test_store_meeting_a_hidden_numpy_stays_usable():
    _run("""
        import importlib.abc, importlib.machinery, importlib.util, sys

        class HideNumpy(importlib.abc.MetaPathFinder):
            hidden = True

            def find_spec(self, name, path, target=None):
                if self.hidden and name.split(".")[0] == "numpy":
                    raise ImportError(f"{name} is hidden")
                return None

        finder = HideNumpy()
        sys.meta_path.insert(0, finder)
        # Loaded by file: the package would import NumPy first.
        loader = importlib.machinery.ExtensionFileLoader("_engine_rs", PATH)
        spec = importlib.util.spec_from_loader("_engine_rs", loader)
        eng = importlib.util.module_from_spec(spec)
        loader.exec_module(eng)
        assert "numpy" not in sys.modules

        def capsule_fault(call):
            try:
                call()
            except Exception as e:
                raise SystemExit(f"caught as Exception: {e!r}")
            except BaseException as e:
                assert str(e) == CAPSULE, e
                return
            raise SystemExit("no fault")

        store = eng.HistoryStore(3, [1, 1, 1, 1], True)
        log = eng.ParameterLog()
        store.bind_log(log)
        log.append((1, "sex_ratio", 0.5, 0.25))
        for _ in range(2):
            capsule_fault(store.query)
            capsule_fault(lambda: store.query(0, 1))
        # Nothing else of the store or log needs an array.
        assert (len(store), store.ticks(), store.boundaries(), store.max_rows) == (0, [], [], None)
        assert log.details() == [(1, "update", 0, "sex_ratio", 0.5, 0.25)]
        assert log.snapshot() == [(1, "sex_ratio", 0.5, 0.25)]

        finder.hidden = False
        empty = store.query()
        assert empty.shape == (0, 3) and empty.dtype.name == "float64"
        import numpy as np
        store.append(np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 5.0]]))
        assert store.query().tolist() == [[1.0, 2.0, 3.0], [2.0, 4.0, 5.0]]
        assert store.row(2).tolist() == [2.0, 4.0, 5.0]
        assert store.boundaries() == [(1, 0, "Ready"), (2, 0, "Ready")]
        print("ok")
    """, PATH=eng.__file__, CAPSULE=CAPSULE)


@skip_sanitized
def test_running_out_of_memory_leaves_stores_and_logs_usable():
    _run("""
        import numpy as np
        import morva._engine_rs as eng

        def rows(first, n, width=1001):
            out = np.ones((n, width))
            out[:, 0] = np.arange(first, first + n)
            return out

        dims = [1, 1, 1, 1000]
        src = eng.HistoryStore(1001, dims, True)
        src.append(rows(0, 2000))                      # 16 MB of rows
        dst = eng.HistoryStore(1001, dims, True)
        log = eng.ParameterLog()
        for t in range(20):                            # 16 MB of typed values
            log.append_value(t, "x", None, np.full(100_000, float(t)), "update", 0)
        batch = rows(2000, 2000)
        before = src.query().tobytes()

        limit_address_space(8 << 20)
        failed = []
        for name, call in [("observe", lambda: src.observe(dst)), ("details", log.details),
                           ("append", lambda: src.append(batch)), ("query", src.query)]:
            try:
                call()
            except MemoryError:
                failed.append(name)
        lift_address_space_limit()
        assert failed == ["observe", "details", "append", "query"], failed

        # Nothing poisoned: the source and the log are unchanged, the target
        # keeps the rows recorded before the failure.
        assert src.query().tobytes() == before and len(src) == 2000
        kept = dst.ticks()
        assert kept == list(range(len(kept))) and len(kept) < 2000
        assert [t for t, *_ in dst.boundaries()] == kept
        assert log.mark() == 20 and len(log.details()) == 20
        dst.clear()
        src.observe(dst)
        assert dst.query().tobytes() == before
        src.append(batch)
        assert len(src) == 4000 and src.row(3999)[0] == 3999.0
        print("ok")
    """, env={"MALLOC_MMAP_THRESHOLD_": "65536"})  # freed arrays leave no reusable heap


@skip_sanitized
@pytest.mark.parametrize("stochastic", [False, True], ids=["deterministic", "integer draws"])
def test_a_tick_that_runs_out_of_memory_under_an_address_space_limit_can_be_taken_up_again(stochastic):
    # As a job under `ulimit -v` meets it: the first tick of a model with 144
    # genotypes needs megabytes of working memory that the limit denies.
    _run("""
        import sys
        sys.path.insert(0, tests)
        import numpy as np
        import builders
        import morva._engine_rs as eng

        meiosis, offspring = builders.gamete_pairs(12)
        params = builders.params(n_ages=32, n_ztypes=144, n_gtypes=12, offspring_tensor=offspring.ravel(),
                                 meiosis_map=np.stack([meiosis, meiosis]).ravel())
        bp = builders.blueprint(n_ages=32, n_ztypes=144, n_gtypes=12, stochastic=stochastic)
        s, twin = eng.EngineSession(bp, params, 3), eng.EngineSession(bp, params, 3)
        before = s.snapshot_state()

        limit_address_space(1 << 20)
        try:
            s.run(1, 0)
            ran_out = False
        except MemoryError:
            ran_out = True
        lift_address_space_limit()
        assert ran_out
        # The failing stage left the state and the stream as it found them.
        after = s.snapshot_state()
        assert s.execution_state()[0] == "Failed" and after[0] == 0
        assert after[1].tobytes() == before[1].tobytes() and after[2].tobytes() == before[2].tobytes()
        assert list(after[3]) == list(before[3])
        s.restore_state(*before)
        s.run(2, 0)
        twin.run(2, 0)
        assert [x.tobytes() for x in s.snapshot_state()[1:3]] == [x.tobytes() for x in twin.snapshot_state()[1:3]]
        print("ok")
    """, stochastic=stochastic, tests=os.path.dirname(os.path.abspath(__file__)))
