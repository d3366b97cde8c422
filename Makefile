# Thin wrapper over CMake. `make check` installs what the build needs (as
# root), builds with warnings as errors and runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build check demo demo-pytorch bench bench-ddp check-sanitize fuzz check-aarch64 crash-kill \
        package check-packages clean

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

# The PyTorch example: a small DDP job on 4 gloo ranks profiled with the
# Python package, tuned and planned on rank 0.
demo-pytorch:
	@scripts/install-deps.sh python3-torch
	@log=$$(mktemp) && \
	if $(MAKE) --no-print-directory build > "$$log" 2>&1; then rm -f "$$log"; \
	else cat "$$log"; rm -f "$$log"; exit 1; fi
	@rm -rf $(BUILD)/demo-pytorch
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/pytorch_ddp.py --out-dir $(BUILD)/demo-pytorch

bench:
	@scripts/bench.sh

# Real DDP jobs (Debian's PyTorch on gloo, 4 ranks of 2 cores) against the
# tool's predictions for DDP's bucket caps; about 15 minutes. Not a test.
bench-ddp: build
	/usr/bin/python3 bench/ddp/run.py --tool $(BUILD)/tools/vemra-tune --out $(BUILD)/bench-ddp

check-sanitize:
	@scripts/check-sanitize.sh

fuzz:
	@scripts/fuzz.sh

check-aarch64:
	@scripts/check-aarch64.sh

# The Debian packages, in build-package/packages: an install under /usr built
# with Debian's compiler and linker flags, every hardening option on.
PACKAGE_BUILD ?= build-package
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package:
	@scripts/install-deps.sh dpkg-dev file
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  -DVEMRA_BUILD_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -rf $(PACKAGE_BUILD)/packages
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The packages installed with apt-get, used, and purged again (as root).
check-packages:
	@PACKAGE_BUILD=$(PACKAGE_BUILD) JOBS=$(JOBS) scripts/check-packages.sh

# 1,000 SIGKILLs during rewrites of a large fusion library file (KILLS=n).
crash-kill: build
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/crash-kill.sh

clean:
	rm -rf $(BUILD) build-*
