#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its seed corpus in fuzz/corpus/<target>/. Any crash, leak,
# timeout or failed check fails the run; the input that caused it is kept in
# the build directory's fuzz-artifacts/.
# Environment: FUZZ_SECONDS (per target, default 60; 0 runs the seeds only),
# BUILD_DIR (default build-fuzz), JOBS, CMAKE_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
targets=(gradient_summary_fuzz fusion_update_fuzz tuning_entry_fuzz profile_reader_fuzz
         csv_parallel_fuzz trace_reader_fuzz rank_summary_fuzz comm_table_fuzz history_fuzz
         quantity_fuzz)

scripts/install-deps.sh clang-14 libclang-rt-14-dev

# The whole tree is instrumented for coverage and the sanitizers; only the
# fuzz targets link libFuzzer's main. The tests are not needed here.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# shellcheck disable=SC2086  # CMAKE_FLAGS holds several words
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVEMRA_BUILD_FUZZ=ON -DVEMRA_BUILD_TESTS=OFF -DVEMRA_BUILD_PYTHON=OFF ${CMAKE_FLAGS:-}
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
failed=()
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/$target"
  # The entry point reads the same fusion library files as the update.
  if [ "$target" = tuning_entry_fuzz ]; then
    seeds="fuzz/corpus/fusion_update_fuzz"
  fi
  corpus="$build/fuzz-corpus/$target"  # grows as the fuzzer finds new inputs
  mkdir -p "$corpus"
  if [ "$seconds" -eq 0 ]; then
    bound=(-runs=0)
  else
    bound=(-max_total_time="$seconds")
  fi
  echo "== $target (${seconds}s)"
  if ! "$build/fuzz/$target" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$corpus" "$seeds"; then
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "Fuzzing passed: ${targets[*]}"
