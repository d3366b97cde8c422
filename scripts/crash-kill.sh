#!/usr/bin/env bash
# Kills updates of a fusion library file of about 1 MB with SIGKILL at random
# moments of their rewrite, KILLS times in all (default 1000), and checks
# after every kill that the file is the old or the new document and that at
# most the name of the new file is left, which the next update removes; after
# a last update nothing but the file may be left. The test suite runs the
# same check with 200 kills. Then kills vemra-tune's tunings of a bank with a
# full history journal, TOOL_KILLS times (default 200; the suite runs 12),
# and checks that the journal stays readable and its last record matches the
# bank. Environment: KILLS, TOOL_KILLS, VEMRA_KILL_SEED (repeats a run),
# BUILD (default build, configured by `make build`), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
test_binary="$build/tests/reliability/fusion_update_reliability_test"
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fusion_update_reliability_test \
  vemra_tune_test
VEMRA_KILLS=${KILLS:-1000} "$test_binary" --gtest_filter='*KilledUpdate*'
VEMRA_KILLS=${TOOL_KILLS:-200} "$build/tests/cli/vemra_tune_test" \
  --gtest_filter='*KilledTuningsWithAFullJournal*'
