# The README's commands: `make run` and `make test`. Everything else supports them.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

PREFIX ?= /usr/local

.PHONY: all deps build install run test test-sanitize test-tsan bench bench-build bench-micro bench-ladder bench-compare fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The three commands and scripts/run-shards into $(PREFIX)/bin. Only those
# targets are built (cmake --install builds nothing itself), not the tests.
install: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target corvane corvane-compare corvane-gen
	@cmake --install $(BUILD) --prefix $(PREFIX) --component commands

run: build
	./$(BUILD)/corvane examples/minimal.json

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A debug build (no optimisation, assertions on) with line tables only:
# -g1 compiles about 12 % faster than -g and the reports keep their lines.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCORVANE_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests and the golden cases at --threads 3, with
# the lowest concurrency thresholds compiled in so that small phases take
# every threaded path. -O1 -g1 compiles about 40 % faster than -O2 -g and
# still gives the reports their lines.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DCORVANE_TSAN=ON -DCORVANE_LOWEST_THRESHOLDS=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1" CORVANE_EXTRA_ARGS="--threads 3" sh corvane/tests/golden/check $(TSAN_BUILD)/corvane

# The micro-benchmarks, then the end-to-end ladder (bench/run-ladder). A
# ladder of every rung (RUNGS unset) also writes its tables, with CPU, date
# and commit, into docs/benchmarks.md; with RUNGS it only prints them.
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

# libFuzzer harnesses, built with clang 19 (installed when missing) in their
# own folder; each runs FUZZ_SECONDS on a scratch copy of its committed corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES = snapshot_reader plan_program tile_program pipeline order_file run_document
fuzz:
	@scripts/install-deps fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DCORVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_HARNESSES))
	@for h in $(FUZZ_HARNESSES); do \
	  rm -rf $(FUZZ_BUILD)/corpus-$$h && mkdir -p $(FUZZ_BUILD)/corpus-$$h && cp fuzz/corpus/$$h/* $(FUZZ_BUILD)/corpus-$$h/ && \
	  echo "fuzz: $$h for $(FUZZ_SECONDS) s" && \
	  $(FUZZ_BUILD)/fuzz/$${h}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$h- $(FUZZ_BUILD)/corpus-$$h >$(FUZZ_BUILD)/$$h.log 2>&1; status=$$?; \
	  grep -E '^(Done|stat::number_of_executed_units)' $(FUZZ_BUILD)/$$h.log; \
	  if [ $$status -ne 0 ]; then tail -n 40 $(FUZZ_BUILD)/$$h.log; exit 1; fi; \
	done

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) build-bench .bench/data $(FUZZ_BUILD)
