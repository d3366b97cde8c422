# Thin wrapper over CMake. `make check` installs what the build needs (as
# root), builds with warnings as errors and runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build check demo bench check-sanitize fuzz check-aarch64 clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The command-line tool on the bundled example. The build's own output is
# shown only when it fails, so that the tool's output stands alone.
demo:
	@log=$$(mktemp) && \
	if $(MAKE) --no-print-directory build > "$$log" 2>&1; then rm -f "$$log"; \
	else cat "$$log"; rm -f "$$log"; exit 1; fi
	@BUILD=$(BUILD) scripts/demo.sh

bench:
	@scripts/bench.sh

check-sanitize:
	@scripts/check-sanitize.sh

fuzz:
	@scripts/fuzz.sh

check-aarch64:
	@scripts/check-aarch64.sh

clean:
	rm -rf $(BUILD) build-*
