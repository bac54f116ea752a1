#!/usr/bin/env python3
"""Compiles every C++ source of the module for the platforms that are only
compile-checked (aarch64 Linux, arm64 macOS) with zig's clang, and fails on
any error, so x86-only or Linux-only code outside its guard shows up here
rather than on someone else's machine.

The host's NumPy headers describe this Linux host: for macOS they include
<endian.h>, which macOS does not have. That one error is expected and
skipped; it is fatal, so a source that includes them is checked for macOS
only up to that include (and fully for aarch64 Linux). The host's Python
headers serve both targets."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "cross"
TARGETS = ["aarch64-linux-gnu", "aarch64-macos"]
MACOS = "aarch64-macos"

# The language flags of CMakeLists.txt and a Release build. Warnings are read
# only for what marks x86-only code (FOREIGN below): clang's others differ
# from GCC's, which the real build reports. Machine code is generated, since some
# of what a processor lacks (its instructions in inline assembly, target
# attributes) shows only there, but no pass runs over the IR: inlining the
# move's vector loops alone took minutes for aarch64 and checks nothing.
FLAGS = ["-std=c++20", "-ffp-contract=off", "-fno-fast-math", "-fPIC", "-fvisibility=hidden",
         "-fvisibility-inlines-hidden", "-O0", "-g0", "-Xclang", "-disable-llvm-passes", "-DNDEBUG"]

NUMPY_INCLUDE = Path(numpy.get_include()).resolve()
INCLUDES = [ROOT / "src", Path(sysconfig.get_paths()["include"]), NUMPY_INCLUDE]

DIAGNOSTIC = re.compile(
    r"^(?P<file>[^\s:][^:]*):(?P<line>\d+):(?P<col>\d+): (?P<kind>(?:fatal )?error|warning): (?P<msg>.*)$")
# What clang only warns about, or the code generator prints outside any
# diagnostic, but means code for another processor, which GCC refuses: a
# feature test or target attribute that names another processor's
# instructions.
FOREIGN = re.compile(r"invalid cpu feature string for builtin|'target' attribute ignored")
FOREIGN_FEATURE = re.compile(r"^'\+(?P<feature>[^']+)' is not a recognized feature for this target", re.M)


def where(m):
    path = Path(m["file"])
    if path.resolve().is_relative_to(ROOT):
        path = path.resolve().relative_to(ROOT)
    return f"{path}:{m['line']}:{m['col']}"


def numpy_endian_error(target, m):
    return (target == MACOS and Path(m["file"]).resolve() == NUMPY_INCLUDE / "numpy" / "npy_endian.h"
            and m["msg"] == "'endian.h' file not found")


def compile_one(target, source):
    """(target, source, failure lines, whether NumPy's macOS error stopped
    it, whether zig kept the object all the same)."""
    obj = OUT / "obj" / target / source.relative_to(ROOT / "src").with_suffix(".o")
    obj.parent.mkdir(parents=True, exist_ok=True)
    cmd = [sys.executable, "-m", "ziglang", "c++", "-target", target, *FLAGS,
           *(f"-I{d}" for d in INCLUDES), "-c", str(source), "-o", str(obj)]
    run = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    text = run.stdout + run.stderr
    failures, skipped = [], False
    for line in text.splitlines():
        m = DIAGNOSTIC.match(line)
        if m and m["kind"] == "warning":
            if FOREIGN.search(m["msg"]):
                failures.append(f"{where(m)}: {m['msg']}")
        elif m and numpy_endian_error(target, m):
            skipped = True
        elif m:
            failures.append(f"{where(m)}: {m['msg']}")
        elif "error:" in line:
            failures.append(f"{source.relative_to(ROOT)}: {line.strip()}")
    failures += [f"{source.relative_to(ROOT)}: a target attribute names '{f}', which this processor lacks"
                 for f in dict.fromkeys(m["feature"] for m in FOREIGN_FEATURE.finditer(text))]
    if run.returncode != 0 and not failures and not skipped:
        failures = [f"{source.relative_to(ROOT)}: {line}" for line in text.splitlines() if line.strip()][-3:]
        failures = failures or [f"{source.relative_to(ROOT)}: exit code {run.returncode}"]
    return target, source, failures, skipped, run.returncode == 0


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def weight(source):
    """Bytes of the source and the project headers it includes, all the way
    down: a rough cost, so that the longest compiles start first."""
    seen, todo = set(), [source]
    while todo:
        path = todo.pop()
        for m in INCLUDE.finditer(path.read_text()):
            for candidate in (path.parent / m.group(1), ROOT / "src" / m.group(1)):
                if candidate.is_file():
                    if candidate.resolve() not in seen:
                        seen.add(candidate.resolve())
                        todo.append(candidate.resolve())
                    break
    return source.stat().st_size + sum(p.stat().st_size for p in seen)


def forget(sources):
    """zig caches an object that compiled with a message but no error, and
    would not compile it again: drop the cache entries that name these
    sources (or the whole cache, if none do) so that the failure stays."""
    cache = Path(os.environ["ZIG_LOCAL_CACHE_DIR"])
    manifests = list((cache / "h").glob("*"))
    for source in sources:
        named = [m for m in manifests if str(source).encode() in m.read_bytes()]
        if not named:
            shutil.rmtree(cache, ignore_errors=True)
            return
        for m in named:
            m.unlink(missing_ok=True)


def main():
    if importlib.util.find_spec("ziglang") is None:
        print("cross-check: the ziglang package is missing: pip install -r requirements-dev.txt", file=sys.stderr)
        return 1
    sources = sorted((ROOT / "src").rglob("*.cpp"), key=weight, reverse=True)
    os.environ.setdefault("ZIG_GLOBAL_CACHE_DIR", str(OUT / "zig-global"))
    os.environ.setdefault("ZIG_LOCAL_CACHE_DIR", str(OUT / "zig-local"))
    jobs = [(t, s) for s in sources for t in TARGETS]
    start = time.monotonic()
    failed, stopped, kept = 0, 0, set()
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for target, source, failures, skipped, compiled in pool.map(lambda j: compile_one(*j), jobs):
            stopped += skipped
            if failures:
                failed += 1
                if compiled:
                    kept.add(source)
                for line in failures:
                    print(f"cross-check FAILED [{target}] {line}")
    if kept:
        forget(kept)
    print(f"cross-check: {len(sources)} sources for {', '.join(TARGETS)}: {len(jobs) - failed} passed, "
          f"{failed} failed; {stopped} checked for macOS only up to the host NumPy's <endian.h> "
          f"({time.monotonic() - start:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
