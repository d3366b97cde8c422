#!/usr/bin/env bash
# Cross-builds the library, the tool and the tests for AArch64 and runs the
# tests under qemu-aarch64.
# Environment: BUILD_DIR (default build-aarch64), JOBS, CMAKE_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-aarch64}
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user
mkdir -p "$build"
sysroot=$(cd "$build" && pwd)/sysroot
scripts/aarch64-sysroot.sh "$sysroot"

# The sysroot has no Python to build the Python package against.
# shellcheck disable=SC2086  # CMAKE_FLAGS holds several words
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DVEMRA_AARCH64_LIBS="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_WERROR=ON \
  -DVEMRA_BUILD_PYTHON=OFF \
  ${CMAKE_FLAGS:-}
cmake --build "$build" -j "$jobs"

# The installed-package tests configure and run a host program with the
# host's own toolchain, which cannot link or run the AArch64 library.
echo "Skipped under emulation: install_package, consumer_build (they build a host program)"
ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  -E '^(install_package|consumer_build)$'
