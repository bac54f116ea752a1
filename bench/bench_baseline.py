"""The age-structured EngineSession.run tick of this tree against commit
a3bbbfa, side by side: deterministic and integer draws, A in {2, 8, 32} x
Z in {4, 16, 64} (the models of bench_ticks: Z = G*G gamete pairs).

a3bbbfa's module is built once into build/baseline-a3bbbfa/ and reused.
Every figure is the median over fresh processes, alternating between the two
builds, of each process's best batch of ticks from the same state:
microseconds per tick. Without git or the commit, it says so and skips.

`python bench_baseline.py [--reps N] [A,G ...]` runs the given cells only."""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

BASE = "a3bbbfa"
ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = ROOT / "bench"
BASE_DIR = ROOT / "build" / f"baseline-{BASE}"
CELLS = [(a, g) for g in (2, 4, 8) for a in (2, 8, 32)]
FORMS = ("deterministic", "integer")
REPS = 5
BATCHES = 5
BATCH_US = 30_000


def n_ticks(form, n_ages, z):
    """Ticks per batch, about BATCH_US of work, the same for both builds so
    that both take the same path through the same states."""
    per_tick = 0.5 + 0.002 * n_ages * z * z if form == "deterministic" else 1.0 + 6.0 * n_ages * z
    return max(10, int(BATCH_US / per_tick))


def worker(n_ages, n_gtypes):
    """Runs in a fresh process on one build: prints microseconds per tick of
    each form as JSON."""
    import numpy as np

    import morva._engine_rs as eng
    from bench_ticks import model

    bp, params = model(n_ages, n_gtypes)
    z = bp.n_ztypes
    s = eng.EngineSession(bp, params, 1)
    s.run(20 * n_ages, 0)
    _, ind, sperm = s.state_snapshot()
    # Integer draws need whole counts and no class storing more sperm than
    # it has females.
    int_sperm = np.floor(sperm)
    int_ind = np.round(ind).reshape(2, n_ages, z)
    int_ind[0] = np.maximum(int_ind[0], int_sperm.reshape(n_ages, z, z).sum(axis=2))
    states = {"deterministic": ((False, False), (ind, sperm)),
              "integer": ((True, False), (int_ind.ravel(), int_sperm))}
    out = {}
    for form in FORMS:
        flags, state = states[form]
        ticks = n_ticks(form, n_ages, z)
        s.set_execution_flags(*flags, False, 0)
        s.set_state(*state, 0)
        s.run(ticks, 0)  # warm the caches and scratch vectors
        best = float("inf")
        for _ in range(BATCHES):
            s.set_state(*state, 0)
            t0 = time.perf_counter()
            s.run(ticks, 0)
            best = min(best, time.perf_counter() - t0)
        out[form] = best / ticks * 1e6
    print(json.dumps(out))


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True)


def tool(name):
    """The venv's copy of a build tool, else the one on PATH."""
    local = pathlib.Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


def baseline_package():
    """build/baseline-a3bbbfa/pkg with the old module staged in it, built
    when missing; None (after saying why) when it cannot be."""
    pkg = BASE_DIR / "pkg"
    if list((pkg / "morva").glob("_engine_rs*.so")):
        return pkg
    if shutil.which("git") is None:
        print("  skipped: git is not installed")
        return None
    if git("cat-file", "-e", f"{BASE}^{{commit}}").returncode != 0:
        print(f"  skipped: commit {BASE} is not in this repository")
        return None
    cmake, ninja = tool("cmake"), tool("ninja")
    if cmake is None or ninja is None:
        print("  skipped: cmake and ninja are needed to build the baseline")
        return None
    print(f"  building {BASE} into {BASE_DIR.relative_to(ROOT)} (once)", flush=True)
    src, build = BASE_DIR / "src", BASE_DIR / "build"
    shutil.rmtree(src, ignore_errors=True)
    src.mkdir(parents=True)
    archive = git("archive", BASE)
    steps = [
        (["tar", "-x", "-C", str(src)], archive.stdout),
        ([cmake, "-S", str(src), "-B", str(build), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
          f"-DPython_EXECUTABLE={sys.executable}", f"-DMORVA_STAGE_DIR={pkg}",
          "-DCMAKE_BUILD_TYPE=Release", "-DMORVA_TESTS=OFF"], None),
        ([cmake, "--build", str(build), "-j", os.environ.get("JOBS", str(os.cpu_count() or 2)),
          "--target", "_engine_rs"], None),
    ]
    for cmd, stdin in steps:
        done = subprocess.run(cmd, input=stdin, capture_output=True)
        if done.returncode != 0:
            print(f"  skipped: building {BASE} failed at {pathlib.Path(cmd[0]).name}:")
            print(done.stderr.decode(errors="replace")[-2000:])
            return None
    return pkg


def current_package():
    """The staged package this process imports (main's build/dev/pkg)."""
    import morva
    return pathlib.Path(morva.__file__).resolve().parent.parent


def measure(pkg, n_ages, n_gtypes):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pkg), str(ROOT / "tests"), str(HERE)]))
    done = subprocess.run([sys.executable, __file__, "--worker", str(n_ages), str(n_gtypes)],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main(cells=CELLS, reps=REPS):
    base = baseline_package()
    if base is None:
        return
    builds = {"main": current_package(), BASE: base}
    print(f"  us per tick, median of {reps} fresh processes alternating; ratio = main / {BASE}")
    print(f"  {'A':>3} {'Z':>3}  " + "  ".join(f"{form:>13} {'main':>9} {BASE:>9} {'ratio':>6}"
                                               for form in FORMS))
    worst = {form: 0.0 for form in FORMS}
    for n_ages, n_gtypes in cells:
        runs = {name: [] for name in builds}
        for _ in range(reps):
            for name, pkg in builds.items():
                runs[name].append(measure(pkg, n_ages, n_gtypes))
        line = []
        for form in FORMS:
            new, old = (statistics.median(r[form] for r in runs[name]) for name in builds)
            worst[form] = max(worst[form], new / old)
            line.append(f"{'':>13} {new:9.2f} {old:9.2f} {new / old:6.3f}")
        print(f"  {n_ages:>3} {n_gtypes * n_gtypes:>3}  " + "  ".join(line), flush=True)
    print("  worst ratio: " + ", ".join(f"{form} {worst[form]:.3f}" for form in FORMS))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.path.insert(0, str(HERE))
        args = sys.argv[1:]
        reps = REPS
        if args[:1] == ["--reps"]:
            reps, args = int(args[1]), args[2:]
        cells = [tuple(int(v) for v in c.split(",")) for c in args] or CELLS
        main(cells, reps)
