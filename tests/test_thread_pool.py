"""How many threads a parallel landscape tick uses, seen from a fresh process."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import skip_sanitized

AVAILABLE = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 0

# The child narrows its own mask (None: leaves it), counts its threads before
# and after a stochastic tick of `demes` demes, and prints the threads the
# tick used: the workers the engine added plus the calling thread, which
# takes part in every parallel call.
CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {tests!r})
    import builders
    from spatial_support import make
    mask, demes = {mask!r}, {demes!r}
    if mask is not None:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:mask])
    s = make(blueprint=builders.blueprint(n_demes=demes, stochastic=True),
             ecology_columns=builders.ecology_columns(demes), n_demes=demes, seed=3)
    before = len(os.listdir("/proc/self/task"))
    s.run_tick()
    after = len(os.listdir("/proc/self/task"))
    print(after - before + 1, len(os.sched_getaffinity(0)))
""")

# Enough demes for the tick to be worth the pool, which it starts.
MANY = 1000


def tick_threads(mask, env_value, demes=MANY):
    env = {k: v for k, v in os.environ.items() if k != "MORVA_NUM_THREADS"}
    if env_value is not None:
        env["MORVA_NUM_THREADS"] = env_value
    code = CHILD.format(tests=os.path.dirname(__file__), mask=mask, demes=demes)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, timeout=60).stdout
    used, processors = map(int, out.split())
    return used, processors


@skip_sanitized
@pytest.mark.skipif(not AVAILABLE or not os.path.isdir("/proc/self/task"),
                    reason="needs affinity masks and /proc")
@pytest.mark.parametrize("mask, env_value, expected", [
    (2, None, 2),
    (2, "0", 2),  # not a positive integer: the default
    (1, "4", 4),  # the variable wins over the mask
    pytest.param(None, None, AVAILABLE, marks=pytest.mark.skipif(
        AVAILABLE < 4, reason="needs four usable processors")),
])
def test_default_thread_count_follows_the_affinity_mask(mask, env_value, expected):
    if mask is not None and AVAILABLE < mask:
        pytest.skip(f"needs {mask} usable processors")
    used, processors = tick_threads(mask, env_value)
    assert processors == (mask or AVAILABLE)
    assert used == expected
    if mask is None:
        assert used > 2


@skip_sanitized
@pytest.mark.skipif(AVAILABLE < 2 or not os.path.isdir("/proc/self/task"),
                    reason="needs two usable processors and /proc")
@pytest.mark.parametrize("demes", [2, 24])
def test_a_small_landscape_ticks_on_the_calling_thread(demes):
    # Its tick is worth less than waking the workers: the pool is not even
    # started, though the default would give it several threads.
    assert tick_threads(None, None, demes) == (1, AVAILABLE)
