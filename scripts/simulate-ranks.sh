#!/usr/bin/env bash
# Simulates a data-parallel job of RANKS ranks (default 64) on one machine,
# end to end: every rank's dump is the bundled example with its own delays
# (rank 5 is a straggler), every rank reduces its dump to a summary where it
# lives (here: RANKS processes side by side, as srun, mpirun or torchrun
# would start them on the nodes), and one process merges the summaries and
# tunes a copy of the tune bank. The merge is checked against a run that
# reads every dump: the same report and the same bank bytes.
# Usage: scripts/simulate-ranks.sh [RANKS]   (BUILD=build by default)
set -euo pipefail
cd "$(dirname "$0")/.."

ranks=${1:-64}
build=${BUILD:-build}
tool=${VEMRA_TUNE:-$build/tools/vemra-tune}
soc=Qorv910B
out=${SIMULATION_DIR:-$build/simulate-ranks}

if [ ! -x "$tool" ]; then
  echo "$tool is missing: build first (make build)" >&2
  exit 1
fi
if ! [[ $ranks =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [RANKS]" >&2
  exit 2
fi

rm -rf "$out"
mkdir -p "$out/dumps" "$out/summaries" "$out/bank-merged" "$out/bank-dumps"
for bank in bank-merged bank-dumps; do
  cp "examples/tune_bank/${soc}_gradient_fusion.json" "$out/$bank/"
done

# Rank R's dump: the redirect task at position m of every loop starts
# (R * 7 + m * 3) % 11 later, and with it every later task of the loop;
# rank 5 spends a tenth more on every other gradient.
for ((r = 0; r < ranks; r++)); do
  awk -F, -v OFS=, -v rank="$r" '
    NR == 1 { print; next }
    {
      if ($6 == "TensorRedirect") {
        m = position[$4]++
        shift[$4] += (rank * 7 + m * 3) % 11
        if (rank == 5 && m % 2 == 0 && m > 0) shift[$4] += 150
      }
      $8 = sprintf("%.0f", $8 + shift[$4]); $9 = sprintf("%.0f", $9 + shift[$4])
      print
    }' examples/profile.csv > "$out/dumps/rank$r.csv"
done

echo "== $ranks ranks reduce their dumps to summaries, side by side"
pids=()
for ((r = 0; r < ranks; r++)); do
  "$tool" --profile "$out/dumps/rank$r.csv" --threads 1 \
    --rank-summary-out "$out/summaries/rank$r.json.gz" > /dev/null 2>> "$out/reduce.log" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  if ! wait "$pid"; then
    echo "a rank's reduction failed: $out/reduce.log" >&2
    exit 1
  fi
done
ls "$out/summaries" | wc -l | sed 's/$/ summaries written/'
du -ch "$out/summaries" | tail -1 | sed 's/\ttotal$/ in all/'

summaries=()
dumps=()
for ((r = 0; r < ranks; r++)); do
  summaries+=(--rank-summary "$out/summaries/rank$r.json.gz")
  dumps+=(--profile "$out/dumps/rank$r.csv")
done
common=(--work-dir examples/work --soc-version "$soc" --json)

echo "== One process merges the summaries and tunes"
"$tool" "${summaries[@]}" "${common[@]}" --tune-bank "$out/bank-merged" \
  > "$out/merged.json" 2> "$out/merged.log"
grep -E '"(tuned_profile|median_total|patched_entries)"' "$out/merged.json"

echo "== The same tuning from every dump"
"$tool" "${dumps[@]}" "${common[@]}" --tune-bank "$out/bank-dumps" \
  > "$out/dumps.json" 2> "$out/dumps.log"

# The two reports differ only in the files they name.
strip() { grep -vE '"(file|tuned_profile|fusion_library|journal|revert_command)"' "$1"; }
if ! diff <(strip "$out/merged.json") <(strip "$out/dumps.json") > "$out/report.diff"; then
  echo "the merged report differs from the dumps' report: $out/report.diff" >&2
  exit 1
fi
if ! cmp "$out/bank-merged/${soc}_gradient_fusion.json" "$out/bank-dumps/${soc}_gradient_fusion.json"; then
  echo "the merged tuning wrote other bank bytes than the dumps' tuning" >&2
  exit 1
fi
echo "the merge of $ranks summaries gives the dumps' report and bank bytes"
