# The two set-up commands of the README. Both install what a fresh Debian 12 machine lacks.
BUILD ?= build
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
ARGS ?=
# Warnings fail the build (a clean build has none); WERROR=OFF builds through them.
WERROR ?= ON

.PHONY: run test build deps bench fuzz tsan clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_WERROR=$(WERROR) >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the executable alone: the tests, their fakes and the fuzz replays wait for `make test`.
run: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target kelvo
	@$(BUILD)/kelvo $(ARGS)

# Every test runs inside a private network namespace (scripts/hermetic).
test: build
	@scripts/hermetic sh -c 'cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600'
	@if [ -x tests/interop/run ]; then scripts/hermetic tests/interop/run $(BUILD); fi
	@if [ -x tests/nat/run ]; then scripts/hermetic tests/nat/run $(BUILD); fi

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bench/run $(BENCH_BUILD)

# The libFuzzer targets need clang 16; fuzz/run $(FUZZ_BUILD) [seconds] runs them.
fuzz:
	@scripts/install-deps --fuzz
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_FUZZ=ON -DKELVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

# The node and daemon tests under ThreadSanitizer, in the private namespace. The burst
# test is left out: proofs of work run about ten times slower under the sanitizer.
TSAN_TESTS ?= IntakeTest|PowPool|SendQueue|NodeRunner|ResponseWindow|P2pHandle|SwarmNodesTest|NodeConnectionsTest|BadGossip|BootstrapModeTest|DaemonSwarmTest|DaemonTest|DaemonProcessTest
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@scripts/hermetic sh -c 'cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/support/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 900 -R "$(TSAN_TESTS)" -E "Bursts"'

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(TSAN_BUILD)
