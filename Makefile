# The README's commands: `make` installs what is missing and builds every module at every level;
# `make test` builds and runs the tests; `make bench` runs the benchmarks.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(PYTHON) -m pytest -q tests

bench: build
	$(PYTHON) bench/run.py $(BENCH)

clean:
	rm -rf $(BUILD_DIR) tamul/x86_64_v*/*.so
