#!/usr/bin/env bash
# Runs vemra-tune on the bundled example against a copy of its tune bank in
# the build directory, and shows the report and the patched file.
# Usage: BUILD=build scripts/demo.sh (make demo builds first).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
tool=$build/tools/vemra-tune
soc=Qorv910B
bank=$build/demo/tune_bank
file=$bank/${soc}_gradient_fusion.json

if [ ! -x "$tool" ]; then
  echo "$tool is missing: run make demo (it builds first)" >&2
  exit 1
fi

rm -rf "$build/demo"
mkdir -p "$bank"
cp "examples/tune_bank/${soc}_gradient_fusion.json" "$file"

run() {
  echo "\$ vemra-tune $*"
  "$tool" "$@"
  echo
}

args=(--profile examples/profile.csv --work-dir examples/work --tune-bank "$bank" --soc-version "$soc")

echo "== Dry run: the tune bank is left as it is"
run "${args[@]}" --dry-run

echo "== Tuning"
run "${args[@]}"

echo "== $file, one entry a line"
sed 's/},{/},\n{/g' "$file"
echo

echo "== The report page, from a tuning of a fresh copy"
cp "examples/tune_bank/${soc}_gradient_fusion.json" "$file"
"$tool" "${args[@]}" --log-level error --html "$build/demo/report.html" >/dev/null
echo "$build/demo/report.html"
