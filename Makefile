# The README's commands: `make` installs what is missing and builds every module at every level;
# `make test` builds and runs the tests; `make bench` runs the benchmarks.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Test processes (pytest-xdist); each test's own thread counts are fixed by the test, not by this.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: all deps build test build-sanitize test-sanitize bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(PYTHON) -m pytest -q -n $(TEST_JOBS) tests

# The sanitized build: one level (v2 runs on any CI machine) in its own build directory, with its package in
# $(SANITIZE_DIR)/pkg, which the tests import when TAMUL_SANITIZE_BUILD names that directory.
SANITIZE_DIR ?= build-sanitize
SANITIZE_LEVEL ?= 2
SANITIZE_TESTS ?= tests
# The interpreter leaks at exit by design, so leak checks stay off. The C++ runtime is preloaded too: the
# sanitizer's hook on thrown exceptions finds the real one only if it is loaded from the start.
SANITIZE_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TAMUL_SANITIZE_BUILD=$(abspath $(SANITIZE_DIR))

build-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release -DTAMUL_SANITIZE=ON \
		-DTAMUL_LEVELS=$(SANITIZE_LEVEL) -DTAMUL_PACKAGE_DIR=$(abspath $(SANITIZE_DIR))/pkg/tamul
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: build-sanitize
	$(SANITIZE_ENV) $(PYTHON) -m pytest -q -n $(TEST_JOBS) $(SANITIZE_TESTS)

bench: build
	$(PYTHON) bench/run.py $(BENCH)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) tamul/x86_64_v*/*.so
