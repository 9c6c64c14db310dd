# The README's commands: `make run` and `make test`. Everything else supports them.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-sanitize bench bench-build bench-micro bench-ladder bench-compare clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/corvane examples/minimal.json

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The micro-benchmarks, then the end-to-end ladder (bench/run-ladder).
bench: bench-micro bench-ladder

bench-build: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCHMARKS=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

bench-micro: bench-build
	@for b in build-bench/ipu-exchange/ipu_exchange_bench build-bench/bench/ipu_codegen_bench; do \
	  if [ -x $$b ]; then $$b $(BENCH_FLAGS) || exit 1; fi; done

bench-ladder: bench-build
	@RUNGS="$(RUNGS)" bench/run-ladder ladder build-bench

# make bench-compare BASE=<commit> [RUNGS="p2p-64k read"]: BASE is built in
# the work tree .bench/base, kept between runs; this tree's generator makes
# the snapshots.
bench-compare: build
	@test -n "$(BASE)" || { echo "usage: make bench-compare BASE=<commit> [RUNGS=...]" >&2; exit 2; }
	@JOBS=$(JOBS) bench/run-ladder base $(BASE)
	@RUNGS="$(RUNGS)" bench/run-ladder compare .bench/base/build/corvane $(BUILD)/corvane $(BUILD)/corvane-gen

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-bench .bench/data
