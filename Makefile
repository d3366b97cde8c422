# Thin wrapper over CMake. `make check` installs what the build needs (as
# root), builds with warnings as errors and runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build check demo bench check-sanitize fuzz check-aarch64 crash-kill clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The command-line tool on the bundled example.
demo: build
	@BUILD=$(BUILD) scripts/demo.sh

bench:
	@scripts/bench.sh

check-sanitize:
	@scripts/check-sanitize.sh

fuzz:
	@scripts/fuzz.sh

check-aarch64:
	@scripts/check-aarch64.sh

# 1,000 SIGKILLs during rewrites of a large fusion library file (KILLS=n).
crash-kill: build
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/crash-kill.sh

clean:
	rm -rf $(BUILD) build-*
