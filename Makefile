# Everything a fresh machine needs goes through these targets; each one runs
# scripts/setup-deps first.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: deps build run test test-unit test-fuzz bench clean

deps:
	@scripts/setup-deps

build: deps
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPARLIVO_TESTS=OFF >/dev/null
	@cmake --build build --parallel $(JOBS) --target parlivo sonaro_shared

run: build
	./build/parlivo $(ARGS)

# Our code with AddressSanitizer and UndefinedBehaviorSanitizer, every test through
# CTest, then each fuzz target for a bounded time.
test: deps
	@$(MAKE) --no-print-directory test-unit
	@$(MAKE) --no-print-directory test-fuzz

# A failed test runs once more: the desktop tests (X server, window manager, sound
# server) can miss an event while every core is busy; a real fault fails both times.
test-unit:
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLIVO_SANITIZE=ON >/dev/null
	@cmake --build build-asan --parallel $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --parallel $(JOBS) --no-tests=error --repeat until-pass:2

test-fuzz:
	@if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then \
	  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPARLIVO_FUZZ=ON -DPARLIVO_TESTS=OFF -DPARLIVO_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null && \
	  cmake --build build-fuzz --parallel $(JOBS) --target parlivo_fuzzers && \
	  cd build-fuzz && ctest --output-on-failure --parallel $(JOBS) -L fuzz --no-tests=error; \
	fi

# Speed and memory figures. Not part of the tests. BENCH=<name> runs bench_<name> alone
# (each benchmark should run alone on an idle machine); BENCH_ARGS goes to it.
# KERNELS=avx2 (or avx-vnni) holds ggml to those CPU kernels (SONARO_CPU_KERNELS), so
# the AVX2 figures can be taken on a processor with AVX-512.
BENCH ?=
KERNELS ?=
bench: deps
	@cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPARLIVO_TESTS=OFF -DPARLIVO_BENCH=ON >/dev/null
	@if [ -n "$(BENCH)" ]; then cmake --build build-bench --parallel $(JOBS) --target bench_$(BENCH); \
	  else cmake --build build-bench --parallel $(JOBS); fi
	@set -e; for b in build-bench/bench/bench_$(if $(BENCH),$(BENCH),*); do [ -x "$$b" ] || continue; \
	  echo "== $${b##*/} (load $$(cut -d' ' -f1-3 /proc/loadavg))"; \
	  $(if $(KERNELS),SONARO_CPU_KERNELS=$(KERNELS)) "$$b" $(BENCH_ARGS); done

clean:
	rm -rf build build-asan build-fuzz build-bench
