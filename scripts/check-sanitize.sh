#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer,
# every finding fatal, and runs the whole test suite.
# Environment: BUILD_DIR (default build-sanitize), JOBS, CMAKE_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-sanitize}
jobs=${JOBS:-$(nproc)}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

scripts/install-deps.sh

# Exported as well as passed, so that the projects the tests configure
# themselves (the installed-package consumer) are built the same way.
export CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags"
# The Python package is left out: an instrumented extension does not load
# into the uninstrumented interpreter.
# shellcheck disable=SC2086  # CMAKE_FLAGS holds several words
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_WERROR=ON -DVEMRA_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
  ${CMAKE_FLAGS:-}
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
