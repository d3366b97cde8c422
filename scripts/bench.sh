#!/usr/bin/env bash
# Builds the benchmarks in Release in build-bench and prints every
# performance figure beside its target. Arguments go to the benchmark program
# (--cpu N binds it to another CPU). Exits 1 when a figure cannot be measured.
#
# The database peer (DuckDB through npm's @duckdb/node-api) is installed with
# npm into build-bench/peer on the first run and used from there afterwards,
# also offline; when it cannot be installed, its line says why and the other
# figures are measured all the same. Generated inputs go to
# build-bench/scratch and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}

scripts/install-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVEMRA_BUILD_BENCH=ON -DVEMRA_BUILD_TESTS=OFF \
  -DVEMRA_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target vemra_bench

# The database peer.
PEER_DIR="$BUILD/peer"
PEER_PACKAGE="$PEER_DIR/node_modules/@duckdb/node-api/package.json"
peer_args=()
peer_missing=""
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  scripts/install-deps.sh nodejs npm >/dev/null 2>&1 || true
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  peer_missing="node and npm are not installed"
elif [ ! -f "$PEER_PACKAGE" ]; then
  mkdir -p "$PEER_DIR"
  echo "Installing the database peer (@duckdb/node-api) into $PEER_DIR"
  if ! npm install --prefix "$PEER_DIR" --no-audit --no-fund --loglevel=error \
    @duckdb/node-api >"$PEER_DIR/npm.log" 2>&1; then
    peer_missing="npm could not install @duckdb/node-api (see $PEER_DIR/npm.log)"
  fi
fi
if [ -z "$peer_missing" ]; then
  cp bench/peer_duckdb.mjs "$PEER_DIR/"
  version=$(node -p 'require(process.argv[1]).version' "$(realpath "$PEER_PACKAGE")" 2>/dev/null ||
    echo unknown)
  echo "database peer: @duckdb/node-api $version"
  peer_args=(--peer "$(command -v node)" "$PEER_DIR/peer_duckdb.mjs")
else
  peer_args=(--no-peer "$peer_missing")
fi

SCRATCH="$BUILD/scratch"
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
trap 'rm -rf "$SCRATCH"' EXIT
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
TMPDIR="$(cd "$SCRATCH" && pwd)" "$BUILD/bench/vemra_bench" "${peer_args[@]}" "$@"
