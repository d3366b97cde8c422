#!/usr/bin/env bash
# Runs vemra-tune on the bundled example against a copy of its tune bank in
# the build directory, and shows the reports and the patched file.
# Usage: BUILD=build scripts/demo.sh (make demo builds first).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
tool=$build/tools/vemra-tune
soc=Qorv910B
demo=$build/demo
bank=$demo/tune_bank
file=$bank/${soc}_gradient_fusion.json

if [ ! -x "$tool" ]; then
  echo "$tool is missing: run make demo (it builds first)" >&2
  exit 1
fi

rm -rf "$demo"
mkdir -p "$bank" "$demo/typo"
cp "examples/tune_bank/${soc}_gradient_fusion.json" "$file"
# The example's summary with a misspelt size column.
sed '1s/gradient_size(byte)/gradient_size(bytes)/' examples/work/gradient_summary.csv \
  > "$demo/typo/gradient_summary.csv"

run() {
  echo "\$ vemra-tune $*"
  local status=0
  "$tool" "$@" 2>&1 || status=$?
  echo "(exit status $status)"
  echo
}

args=(--profile examples/profile.csv --work-dir examples/work --tune-bank "$bank" --soc-version "$soc")

echo "== Dry run: what would change; the tune bank is left as it is"
run "${args[@]}" --dry-run

echo "== Tuning, the table cut to the three largest estimates (--top 3)"
run "${args[@]}" --top 3

echo "== Tuning again: no entry is waiting any more"
run "${args[@]}" --top 3

echo "== A summary whose size column is misspelt: stopped before anything is written"
run --profile examples/profile.csv --work-dir "$demo/typo" --tune-bank "$bank" --soc-version "$soc"

echo "== $file, one entry a line"
sed 's/},{/},\n{/g' "$file"
echo

echo "== The same run from the example's trace (trace event JSON, microseconds)"
trace_bank=$demo/trace_bank
mkdir -p "$trace_bank"
cp "examples/tune_bank/${soc}_gradient_fusion.json" "$trace_bank/"
"$tool" --profile examples/profile.trace.json --work-dir examples/work --tune-bank "$trace_bank" \
  --soc-version "$soc" --log-level error | sed -n 1,3p
if cmp -s "$file" "$trace_bank/${soc}_gradient_fusion.json"; then
  echo "the trace tuned the same bank bytes as the CSV"
else
  echo "the trace tuned other bank bytes than the CSV" >&2
  exit 1
fi
echo

echo "== A PyTorch DDP job's own export (two gloo ranks, Debian's build: a bare array, no shapes),"
echo "   read without options: the estimates, and the all-reduces the job really ran"
run --profile examples/pytorch/trace_rank0.json --estimate-only --columns index,op,time,size,cv

echo "== The same job with the summary of its gradients' sizes: planned as DDP builds its buckets,"
echo "   each rank's export given, beside what the job measured"
run --profile examples/pytorch/trace_rank0.json --profile examples/pytorch/trace_rank1.json \
  --work-dir examples/pytorch/work --estimate-only --columns index,op,time,size \
  --plan --ranks 2 --latency 50us --bandwidth 1GB/s

echo "== The report page, from a tuning of a fresh copy"
cp "examples/tune_bank/${soc}_gradient_fusion.json" "$file"
"$tool" "${args[@]}" --log-level error --html "$build/demo/report.html" >/dev/null
echo "$build/demo/report.html"
