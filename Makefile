# Set-up, build and test of morva's native engine. Every target installs what
# it is missing: Debian packages when run as root, PyPI packages into .venv.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
DEV := build/dev
ASAN := build/asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all venv deps build module cross-check build-sanitize test test-sanitize demo bench clean

all: build

# A Python 3.13 interpreter: python3.13 on PATH, else one of pyenv's versions.
define find_python
$(shell for c in python3.13 $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do \
  if [ -x "$$(command -v $$c 2>/dev/null)" ] && $$c -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then command -v $$c; break; fi; done)
endef

$(PY):
	@py="$(call find_python)"; \
	if [ -z "$$py" ]; then echo "Python 3.13 is required: install python3.13 (or pyenv install 3.13)" >&2; exit 1; fi; \
	echo "Using $$py"; "$$py" -m venv $(VENV)

$(STAMP): $(PY) requirements-dev.txt
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $(STAMP)

venv: $(STAMP)

# GoogleTest for the C++ unit tests.
deps: venv
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    (apt-get install -y -q libgtest-dev || (apt-get update -q && apt-get install -y -q libgtest-dev)) >/dev/null; \
	  else echo "GoogleTest is missing: run 'sudo apt-get install libgtest-dev'" >&2; exit 1; fi; \
	fi
	@command -v g++ >/dev/null || { echo "g++ is missing: install g++ (C++20)" >&2; exit 1; }

# Configure build tree $(1); it stages an importable package in $(1)/pkg.
configure = $(VENV)/bin/cmake -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
  -DPython_EXECUTABLE=$(abspath $(PY)) -DMORVA_STAGE_DIR=$(abspath $(1)/pkg)
CONFIGURE_DEV = $(call configure,$(DEV)) -DCMAKE_BUILD_TYPE=Release

# A tree nobody configured yet gets the module alone, which needs no
# GoogleTest; a configured tree keeps its settings (and reconfigures itself
# when CMakeLists.txt changes).
$(DEV)/build.ninja: | $(STAMP)
	$(CONFIGURE_DEV) -DMORVA_TESTS=OFF >/dev/null

# Everything, the C++ unit tests included: configuring again is cheap once
# cached, and switches on the tests in a tree the demo configured.
build: deps
	$(CONFIGURE_DEV) -DMORVA_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(DEV) -j $(JOBS)

# Every source compiled for the platforms that are only compile-checked
# (aarch64 Linux, arm64 macOS), with the zig of the ziglang package.
cross-check: $(STAMP)
	$(PY) tools/cross_check.py

test: build cross-check
	$(PY) tools/check_layers.py
	$(DEV)/engine_tests --gtest_brief=1
	PYTHONPATH=$(DEV)/pkg $(PY) -m pytest -q tests

$(ASAN)/build.ninja: deps CMakeLists.txt
	$(call configure,$(ASAN)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=ON -DMORVA_TESTS=ON >/dev/null

build-sanitize: $(ASAN)/build.ninja
	$(VENV)/bin/cmake --build $(ASAN) -j $(JOBS)

# The interpreter is not instrumented: the sanitizer runtime is preloaded, and
# leak detection is off because the interpreter keeps memory until exit.
test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(ASAN)/engine_tests --gtest_brief=1
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONMALLOC=malloc MORVA_SANITIZED=1 PYTHONPATH=$(ASAN)/pkg $(PY) -m pytest -q -p no:cacheprovider tests

# The module only: the demo and the benchmarks need neither the C++ tests
# nor GoogleTest.
module: $(DEV)/build.ninja
	$(VENV)/bin/cmake --build $(DEV) -j $(JOBS) --target _engine_rs

demo: module
	PYTHONPATH=$(DEV)/pkg $(PY) examples/demo.py

bench: module
	PYTHONPATH=$(abspath $(DEV)/pkg):$(abspath tests) $(PY) bench/run.py

clean:
	rm -rf build
