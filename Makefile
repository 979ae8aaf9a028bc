# The two commands of the README: `make run ARGS='...'` and `make test`.
PRESET ?= dev
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench sanitize fuzz clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt CMakePresets.json | setup
	cmake --preset $(PRESET) >/dev/null

build: setup
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)
	cmake --build $(BUILD) -j $(JOBS)

run: setup
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target dorv >/dev/null
	@$(BUILD)/dorv $(ARGS)

# The fuzz run comes first so that CTest's summary closes the output.
test: build
	@if [ -x scripts/fuzz ]; then bash scripts/fuzz; fi
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:2

bench:
	$(MAKE) build PRESET=release
	@# Benchmarks with a CMakeLists.txt of their own are built in a sub-folder (bench_pty_pump).
	@# Every benchmark runs; one that fails is named and fails the target at the end.
	@fail=0; \
	for b in $$(find build/release/bench -type f -name 'bench_*' -perm -u+x | sort); do \
	  "$$b" || { echo "bench: $$b failed" >&2; fail=1; }; done; \
	for s in bench/*.sh; do \
	  bash "$$s" build/release || { echo "bench: $$s failed" >&2; fail=1; }; done; \
	exit $$fail

sanitize:
	$(MAKE) test PRESET=sanitize

# The long fuzz campaign: every target, 30 minutes in all unless FUZZ_TOTAL_SECONDS says otherwise;
# each target's corpus is kept in build/fuzz/corpus/ and grows from one campaign to the next.
fuzz: setup
	FUZZ_TOTAL_SECONDS=$${FUZZ_TOTAL_SECONDS:-1800} bash scripts/fuzz

clean:
	rm -rf build
