# The README's commands. `make test` sets up, configures, builds and runs every test with
# AddressSanitizer and UndefinedBehaviorSanitizer.
JOBS ?= $(shell nproc)
BUILD ?= build/asan
CMAKE_FLAGS ?=

.PHONY: setup run test build tsan fuzz bench clean

setup:
	bash scripts/setup.sh base

# -Og -g1: the libraries compile in three quarters of -O1's time and the tests run as fast; traces
# keep file and line. The ggc parameters let the compiler collect its garbage less often: a
# twentieth less time, for up to a third more memory in the largest files (1.5 GB).
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCADREM_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1" \
	  -DCMAKE_CXX_FLAGS="--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576" \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# A release build, then the service on loopback and two desktop instances (scripts/run-desktop.sh,
# the launcher the two-instance test uses): windows with a display, else an Xvfb screen and the
# printed page addresses. Ctrl+C ends everything it started.
run: setup
	JOBS=$(JOBS) bash scripts/run-desktop.sh $(ARGS)

# Builds and runs every test, in stages that run tests beside the rest of the build (scripts/test.sh).
test: setup $(BUILD)/build.ninja
	bash scripts/test.sh $(BUILD) $(JOBS)

tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCADREM_TSAN=ON \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

fuzz:
	bash scripts/setup.sh base fuzz
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCADREM_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzz.sh build/fuzz

bench:
	bash scripts/setup.sh base bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCADREM_BENCH=ON \
	  -DCADREM_TESTS=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
	cmake --build build/bench -j $(JOBS)
	bash scripts/run-bench.sh build/bench

clean:
	rm -rf build
