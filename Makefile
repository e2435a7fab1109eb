# The README's commands: `make` installs what is missing and builds every module at every level;
# `make test` builds and runs the tests; `make bench` runs the benchmarks.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Test processes (pytest-xdist); each test's own thread counts are fixed by the test, not by this.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: all deps build test bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(PYTHON) -m pytest -q -n $(TEST_JOBS) tests

bench: build
	$(PYTHON) bench/run.py $(BENCH)

clean:
	rm -rf $(BUILD_DIR) tamul/x86_64_v*/*.so
