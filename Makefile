# Entry points. Everything real happens in CMake; this file only names the
# build trees and makes sure the Debian packages are there first.
#
#   make demo    installs and builds only the library, kvnfeed, kvnwatch and kvnctl, runs the demo
#   make python  the Python module kvnrt in the release tree (build/release/python)
#   make test    release (kvnrt), debug (kvnrtd) and sanitizer (kvnrtd under ASan+UBSan)
#                builds, the whole suite in each; every suite runs even when one fails
#   make fuzz    libFuzzer targets (clang), FUZZ_SECONDS each with `make fuzz-run`
#   make tsan    debug build under ThreadSanitizer, the whole suite in it
#                (TSAN_LABELS=threaded runs only the tests labelled so)
#   make bench   release build of the benchmarks, then runs them
#   make soak    sanitizer build of kvnsoak, then a SOAK_SECONDS run against kvnfeed
#                with faults at random (SOAK_SEED replays a run)
#   make docs    reference documentation of the public headers: build/docs/html
#   make install both libraries, headers, data, programs and packages under
#                PREFIX (default /usr/local), staged under DESTDIR if given

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN := -G Ninja
BUILD := build
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 180
SOAK_SEED ?=
PREFIX ?= /usr/local
DESTDIR ?=
# `make tsan` runs every test: threads start in most of them (the library's
# post office reader once a log is open, a connection's communication thread,
# the in-process simulator, the peers the tests start), not only in those
# labelled "threaded". TSAN_LABELS, a ctest label expression, narrows the run.
TSAN_LABELS ?=
CTEST := ctest --output-on-failure -j $(JOBS) --timeout 600
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A tree configured here for the first time by a target that runs no tests
# is configured without them (no test frameworks needed); a tree that has
# them keeps them.
no_tests_if_new = $(if $(wildcard $(1)/CMakeCache.txt),,-DKVN_TESTS=OFF)

.PHONY: all setup setup-test setup-demo release debug asan test test-release test-debug test-asan \
  demo demo-build python install docs setup-docs fuzz fuzz-run tsan bench soak format clean

all: release

setup:
	@scripts/setup-deps all

setup-test:
	@scripts/setup-deps test

setup-demo:
	@scripts/setup-deps demo

setup-docs:
	@scripts/setup-deps docs

release: setup-test
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKVN_TESTS=ON
	cmake --build $(BUILD)/release -j $(JOBS)

# The Python module (and kvnfeed, which its tests and examples start):
# PYTHONPATH=build/release/python imports it without installing.
python: setup-test
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKVN_TESTS=ON
	cmake --build $(BUILD)/release -j $(JOBS) --target python kvnfeed

# kvnrtd as applications link it: assertions, error-checking mutexes, no
# sanitizers.
debug: setup-test
	cmake -S . -B $(BUILD)/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVN_SANITIZE=OFF -DKVN_TESTS=ON
	cmake --build $(BUILD)/debug -j $(JOBS)

# The debug configuration under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup-test
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVN_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)

test-release: release
	$(CTEST) --test-dir $(BUILD)/release

test-debug: debug
	$(CTEST) --test-dir $(BUILD)/debug

test-asan: asan
	$(SANITIZER_ENV) $(CTEST) --test-dir $(BUILD)/asan

# Every suite runs, whatever the one before it did; the result is a failure
# if any of them failed.
test:
	@failed=; \
	for t in test-release test-debug test-asan; do \
	  $(MAKE) --no-print-directory $$t || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi; \
	echo "make test: every suite passed"

# Only what the demo runs: the library and the three programs, no tests. A
# tree that was configured with the tests keeps them (the demo builds none).
# One line for the phase; CMake's and the compiler's output go to a log that
# is shown when the build fails.
DEMO_BUILD_LOG := $(BUILD)/demo-build.log
demo-build: setup-demo
	@mkdir -p $(BUILD)
	@echo "demo: building the library, kvnfeed, kvnwatch and kvnctl (output: $(DEMO_BUILD_LOG))"
	@{ cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  $(call no_tests_if_new,$(BUILD)/release) && \
	  cmake --build $(BUILD)/release -j $(JOBS) --target kvnfeed kvnwatch kvnctl; } \
	  >$(DEMO_BUILD_LOG) 2>&1 || { tail -n 40 $(DEMO_BUILD_LOG); echo "demo: the build failed"; exit 1; }

# Both libraries side by side: the debug tree adds only its library (the
# component "library": kvnrtd, its imported target and kvnrtd.pc), the release
# tree everything else (see cmake/Install.cmake for the layout). The prefix is
# also built into the programs (where kvnwatch looks for the dictionary).
install: setup-demo
	cmake -S . -B $(BUILD)/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVN_SANITIZE=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(call no_tests_if_new,$(BUILD)/debug)
	cmake --build $(BUILD)/debug -j $(JOBS) --target kvnrtd
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(call no_tests_if_new,$(BUILD)/release)
	cmake --build $(BUILD)/release -j $(JOBS) --target kvn_installables
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/debug --component library
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release

# Fails on any warning (an undocumented public member is one).
docs: setup-docs
	scripts/docs

demo: demo-build
	@echo "demo: running"
	@scripts/demo $(BUILD)/release

fuzz: setup
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)/fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus; new inputs go
# to build/fuzz/corpus/<name>, not into the repository.
fuzz-run: fuzz
	scripts/fuzz-run $(BUILD)/fuzz $(FUZZ_SECONDS)

tsan: setup-test
	cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVN_TSAN=ON
	cmake --build $(BUILD)/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) --timeout 900 \
	  $(if $(TSAN_LABELS),-L '$(TSAN_LABELS)')

bench: setup
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKVN_BENCH=ON -DKVN_TESTS=OFF
	cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@if ls $(BUILD)/bench/python/kvnrt/_kvnrt*.so >/dev/null 2>&1; then \
	  echo "== bench/python/bench_python.py"; \
	  PYTHONPATH=$(BUILD)/bench/python /usr/bin/python3 bench/python/bench_python.py \
	    --kvnfeed $(BUILD)/bench/tools/kvnfeed/kvnfeed || exit 1; \
	fi

# The soak run is no test of the suite: minutes long, under the sanitizers,
# with the allocator's quarantine of freed blocks capped and free pages given
# back to the system, so that resident memory says something about growth.
soak: setup-test
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVN_SANITIZE=ON -DKVN_TESTS=ON
	cmake --build $(BUILD)/asan -j $(JOBS) --target kvnsoak kvnfeed
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=32:allocator_release_to_os_interval_ms=5000 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(BUILD)/asan/tests/kvnsoak --seconds $(SOAK_SECONDS) \
	  --kvnfeed $(BUILD)/asan/tools/kvnfeed/kvnfeed $(if $(SOAK_SEED),--seed $(SOAK_SEED))

format:
	git ls-files '*.cpp' '*.h' 'include/tavo/*' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
