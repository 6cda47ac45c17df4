# Everything a fresh machine needs goes through these targets; each one runs
# scripts/setup-deps first.
JOBS ?= $(shell nproc)
# How long the fuzz run takes, shared by the fuzz targets (JOBS of them at a time).
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: deps build run test build-sanitize test-unit test-fuzz test-release bench windows windows-bench clean

deps:
	@scripts/setup-deps

# The optimised tree as shipped; it also holds the engine's tests (test-release).
RELEASE_CONFIG := -DCMAKE_BUILD_TYPE=Release -DPARLIVO_TESTS=ON -DPARLIVO_TEST_FOLDERS=engine

build: deps
	@cmake -S . -B build $(CMAKE_GEN) $(RELEASE_CONFIG) >/dev/null
	@cmake --build build --parallel $(JOBS) --target parlivo sonaro_shared

run: build
	./build/parlivo $(ARGS)

# Our code with AddressSanitizer and UndefinedBehaviorSanitizer, built with clang in one
# tree that holds both the tests and the fuzz targets: every test through CTest, then
# each fuzz target for a bounded time. The tree links the optimised tree's ggml (never
# sanitized: the shipped objects), keeps line tables only as debug information (the
# sanitizers' stack traces still name file and line) and precompiles the common headers.
SANITIZE_CONFIG := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLIVO_SANITIZE=ON -DPARLIVO_FUZZ=ON \
  -DPARLIVO_FUZZ_SECONDS=$(FUZZ_SECONDS) -DPARLIVO_FUZZ_PARALLEL=$(JOBS) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  $(foreach k,EXE SHARED MODULE,-DCMAKE_$(k)_LINKER_FLAGS=-fuse-ld=lld) \
  $(foreach l,C CXX,'-DCMAKE_$(l)_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG') \
  -DPARLIVO_GGML_FROM=$(CURDIR)/build -DPARLIVO_PCH=ON
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test: deps
	@$(MAKE) --no-print-directory test-unit
	@$(MAKE) --no-print-directory test-fuzz

CONFIGURE_SANITIZE := cmake -S . -B build-asan $(CMAKE_GEN) $(SANITIZE_CONFIG) >/dev/null

# ggml comes from the optimised tree (built there first if it is not yet).
build-sanitize:
	@cmake -S . -B build $(CMAKE_GEN) $(RELEASE_CONFIG) >/dev/null
	@cmake --build build --parallel $(JOBS) --target ggml ggml-base ggml-cpu
	@$(CONFIGURE_SANITIZE)
	@cmake --build build-asan --parallel $(JOBS)

test-unit: build-sanitize
	@cd build-asan && $(SANITIZE_ENV) ctest --output-on-failure --parallel $(JOBS) --no-tests=error -LE '^fuzz$$'

test-fuzz: build-sanitize
	@cd build-asan && $(SANITIZE_ENV) ctest --output-on-failure --parallel $(JOBS) -L '^fuzz$$' --no-tests=error

# The engine's tests (references, kernels) on the optimised build, where the shipped
# kernels run.
test-release: deps
	@cmake -S . -B build $(CMAKE_GEN) $(RELEASE_CONFIG) >/dev/null
	@cmake --build build --parallel $(JOBS)
	@cd build && ctest --output-on-failure --parallel $(JOBS) --no-tests=error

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

# Windows x86-64: sonaro.dll, parlivo.exe and their tests cross-built with mingw-w64
# (cmake/mingw-w64-x86_64.cmake) and run under wine, in a prefix of the build's own.
windows:
	@scripts/setup-deps windows
	@cmake -S . -B build-windows $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
	@cmake --build build-windows --parallel $(JOBS)
	@JOBS=$(JOBS) scripts/windows-test build-windows

# The Windows build's benchmarks (canary, contention, frontend) under wine: BENCH and BENCH_ARGS
# as for `make bench`.
windows-bench:
	@scripts/setup-deps windows
	@cmake -S . -B build-windows-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPARLIVO_TESTS=OFF -DPARLIVO_BENCH=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
	@cmake --build build-windows-bench --parallel $(JOBS) --target bench_$(if $(BENCH),$(BENCH),canary) \
	  $(if $(BENCH),,bench_contention bench_frontend)
	@set -e; for b in build-windows-bench/bench/bench_$(if $(BENCH),$(BENCH),*).exe; do [ -f "$$b" ] || continue; \
	  echo "== $${b##*/} under wine (load $$(cut -d' ' -f1-3 /proc/loadavg))"; \
	  scripts/windows-test --run build-windows-bench "$$b" $(BENCH_ARGS); done

clean:
	rm -rf build build-asan build-fuzz build-bench build-windows build-windows-bench
