#!/usr/bin/env bash
# Builds the benchmarks in Release in build-bench and prints every
# performance figure beside its target. Arguments go to the benchmark program
# (--cpu N binds it to another CPU). Exits 1 when a figure cannot be measured.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}

scripts/install-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVEMRA_BUILD_BENCH=ON -DVEMRA_BUILD_TESTS=OFF \
  -DVEMRA_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target vemra_bench
"$BUILD/bench/vemra_bench" "$@"
