"""Runs every bench/bench_*.py and prints its report. `make bench` calls this."""
import importlib.util
import pathlib
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
for path in sorted(here.glob("bench_*.py")):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    print(f"== {path.stem}")
    mod.main()
