"""The DDP validation benchmark: vemra-tune's predictions for DDP's bucket
caps against real jobs (Debian's PyTorch on gloo, 4 ranks of 2 cores).

For each workload (a model and a batch size: communication a small or a
large share of the step):
  1. a first round profiles the job without communication (a comm hook that
     returns its bucket) and at caps of 1, 5, 25 and 100 MiB;
  2. vemra-tune reads the 25 MiB profile (DDP's default) with the profile
     without communication as --baseline-profile and predicts every cap's
     exposed communication and step time, and recommends a cap; a second
     reading adds the 1 and 100 MiB profiles with --calibrate;
  3. further rounds run the caps and the recommended one, interleaved (each
     round in another order), and measure them with this benchmark's own
     reading of the traces (measure.py): the median over a job's steps, then
     the median over the rounds, and the spread of the rounds.
Predictions are made from the first round alone; the figures measured come
from the later rounds. Results go to build/bench-ddp/results.json.

    /usr/bin/python3 bench/ddp/run.py --tool build/tools/vemra-tune [--rounds 4]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import measure  # noqa: E402

PYTHON = "/usr/bin/python3"
MIB = 1 << 20
CAPS_MB = [1, 5, 25, 100]
DEFAULT_CAP_MB = 25
WORKLOADS = [
    # name, model, batch, what the regime is
    ("mlp-b128", "mlp", 128, "communication a small share of the step"),
    ("stack-b2", "stack", 2, "communication a large share of the step"),
]
JOB_TIMEOUT_S = 240
RANKS = 4
CORES = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def idle_cores(count, exclude):
    """The `count` least busy cores over half a second, of those this
    process may use, without `exclude`."""
    def sample():
        with open("/proc/stat") as f:
            rows = [line.split() for line in f if line.startswith("cpu") and line[3].isdigit()]
        return {int(r[0][3:]): (sum(map(int, r[1:4])), sum(map(int, r[1:6]))) for r in rows}
    first = sample()
    time.sleep(0.5)
    second = sample()
    allowed = sorted(os.sched_getaffinity(0) - set(exclude))
    def busy(c):
        used = second[c][0] - first[c][0]
        total = second[c][1] - first[c][1]
        return used / total if total else 1.0
    chosen = sorted(allowed, key=busy)[:count]
    return sorted(chosen)


def run_job(out, model, batch, cap_mb, no_comm, exclude):
    """Runs one job into `out` (removed first); returns its cores."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    cores = idle_cores(CORES, exclude)
    if len(cores) < CORES:
        raise SystemExit(f"{CORES} cores needed, {len(cores)} available")
    command = [PYTHON, os.path.join(HERE, "job.py"), "--model", model, "--batch", str(batch),
               "--cap-mb", str(cap_mb), "--cores", ",".join(map(str, cores)),
               "--port", str(free_port()), "--out", out]
    if no_comm:
        command.append("--no-comm")
    job = subprocess.Popen(command, start_new_session=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    try:
        _, err = job.communicate(timeout=JOB_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(job.pid, signal.SIGKILL)
        job.wait()
        raise SystemExit(f"{out}: the job took more than {JOB_TIMEOUT_S} s; stopped")
    if job.returncode != 0:
        raise SystemExit(f"{out}: the job failed ({job.returncode}):\n{err[-3000:]}")
    return cores


def tune(tool, profile_dir, baseline_dir, calibrate_dirs, out_json):
    # Every rank's trace, so that the tool sees how late each loop's last
    # rank was; rank 0 is the one tuned, as it is the one measured.
    command = [tool]
    for rank in range(RANKS):
        command += ["--profile", os.path.join(profile_dir, f"rank{rank}.trace.json")]
    command += ["--tune-from", "0", "--work-dir", profile_dir, "--estimate-only", "--plan",
                "--json", "--baseline-profile", os.path.join(baseline_dir, "rank0.trace.json")]
    for c in calibrate_dirs:
        # Every rank's trace: the tool tells the ranks of one run apart.
        for rank in range(RANKS):
            command += ["--calibrate", os.path.join(c, f"rank{rank}.trace.json")]
    for cap in CAPS_MB:
        command += ["--bucket-cap", f"{cap}MiB"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    with open(out_json, "w") as f:
        f.write(done.stdout)
    text = subprocess.run([c for c in command if c != "--json"], capture_output=True,
                          text=True, timeout=120)
    with open(out_json.replace(".json", ".txt"), "w") as f:
        f.write(text.stdout + text.stderr)
    if done.returncode != 0:
        raise SystemExit(f"vemra-tune failed ({done.returncode}): {' '.join(command)}\n"
                         f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return json.loads(done.stdout)


def predictions(report):
    """The tool's figures per cap (MiB) and its recommendation."""
    model = report["plan"]["comm_from_trace"]
    by_cap = {}
    for layout in model["layouts"]:
        if layout.get("first_bucket_mb") == 1:
            by_cap.setdefault(layout["bucket_cap_mb"], layout)
    rec = report["recommendation"]
    return by_cap, rec


def spread(values):
    """Half the range of the rounds' values."""
    return (max(values) - min(values)) / 2 if values else 0


def within(pred, meas, rel, floor=0):
    return abs(pred - meas) <= max(rel * meas, floor)


def per_cap_checks(caps, measured, predicted):
    """Each cap's predicted exposed and step time against the measured."""
    checks = []
    for cap in caps:
        m, p = measured[cap], predicted.get(cap)
        if p is None and cap not in CAPS_MB:
            continue  # the other reading's recommended cap
        if p is None:
            checks.append({"target": f"cap {cap}: predicted", "met": False, "why": "no prediction"})
            continue
        checks.append({"target": f"cap {cap} MiB: exposed within 20 % or 2 ms",
                       "predicted_ms": p["exposed"] / 1e6, "measured_ms": m["exposed"] / 1e6,
                       "met": within(p["exposed"], m["exposed"], 0.20, 2e6)})
        checks.append({"target": f"cap {cap} MiB: step within 5 %",
                       "predicted_ms": p["step"] / 1e6, "measured_ms": m["step"] / 1e6,
                       "met": within(p["step"], m["step"], 0.05)})
    return checks


def evaluate(caps, measured, predicted, rec_cap):
    """The benchmark's targets on one workload."""
    checks = per_cap_checks(caps, measured, predicted)
    default = measured[DEFAULT_CAP_MB]
    best_cap = min(caps, key=lambda c: measured[c]["step"])
    best = measured[best_cap]
    rec = measured[rec_cap]
    checks.append({"target": "recommended cap's step <= 1 % above the default's",
                   "recommended_ms": rec["step"] / 1e6, "default_ms": default["step"] / 1e6,
                   "met": rec["step"] <= 1.01 * default["step"]})
    slack = max(0.02 * best["step"], 2 * max(best["spread"], rec["spread"]))
    checks.append({"target": "recommended cap's step <= 2 % (or twice the spread) above the best",
                   "recommended_ms": rec["step"] / 1e6, "best_cap": best_cap,
                   "best_ms": best["step"] / 1e6, "met": rec["step"] <= best["step"] + slack})
    if default["step"] - best["step"] > max(best["spread"], default["spread"]):
        checks.append({"target": f"a cap that beats the default by more than the spread "
                                 f"({best_cap} MiB) is found",
                       "recommended_cap": rec_cap,
                       "met": rec["step"] <= best["step"] + max(best["spread"], rec["spread"])})
    agree, pairs = 0, 0
    for i, a in enumerate(caps):
        for b in caps[i + 1:]:
            diff = measured[a]["step"] - measured[b]["step"]
            if abs(diff) <= max(measured[a]["spread"], measured[b]["spread"]):
                continue
            pairs += 1
            if a in predicted and b in predicted:
                agree += (predicted[a]["step"] - predicted[b]["step"]) * diff > 0
    checks.append({"target": "ranking of the caps equals the measured where the difference "
                             "exceeds the spread", "pairs": pairs, "agree": agree,
                   "met": agree == pairs})
    return checks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--out", default="build/bench-ddp")
    parser.add_argument("--only", help="one workload by name")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # The benchmark program of `make bench` binds itself to the last CPU.
    exclude = [max(os.sched_getaffinity(0))]
    results = {"ranks": RANKS, "cores_per_rank": 2, "rounds": args.rounds, "workloads": []}
    started = time.monotonic()
    for name, model, batch, regime in WORKLOADS:
        if args.only and name != args.only:
            continue
        base = os.path.join(args.out, name)
        print(f"{name}: {model}, batch {batch} ({regime})", file=sys.stderr)
        # Round 0: the profiles the tool learns from.
        run_job(os.path.join(base, "r0-nocomm"), model, batch, DEFAULT_CAP_MB, True, exclude)
        for cap in CAPS_MB:
            run_job(os.path.join(base, f"r0-cap{cap}"), model, batch, cap, False, exclude)
        alone = tune(args.tool, os.path.join(base, f"r0-cap{DEFAULT_CAP_MB}"),
                     os.path.join(base, "r0-nocomm"), [], os.path.join(base, "tune.json"))
        calibrated = tune(args.tool, os.path.join(base, f"r0-cap{DEFAULT_CAP_MB}"),
                          os.path.join(base, "r0-nocomm"),
                          [os.path.join(base, f"r0-cap{c}") for c in (1, 100)],
                          os.path.join(base, "tune-calibrated.json"))
        pred, rec = predictions(alone)
        cal_by_cap, rec_cal = predictions(calibrated)
        rec_cap, rec_cal_cap = rec["bucket_cap_mb"], rec_cal["bucket_cap_mb"]
        # Both readings' recommended caps are measured too.
        caps = list(CAPS_MB)
        for cap in (rec_cap, rec_cal_cap):
            if cap not in caps:
                caps.append(cap)
        print(f"  recommended: bucket_cap_mb={rec_cap} (within error: {rec['within_error']}); "
              f"calibrated: {rec_cal_cap} (within error: {rec_cal['within_error']})",
              file=sys.stderr)
        rounds = {cap: [] for cap in caps}
        for r in range(1, args.rounds + 1):
            order = caps[r % len(caps):] + caps[:r % len(caps)]
            for cap in order:
                out = os.path.join(base, f"r{r}-cap{cap}")
                run_job(out, model, batch, cap, False, exclude)
                rounds[cap].append(measure.summary(os.path.join(out, "rank0.trace.json")))
            print(f"  round {r} done ({time.monotonic() - started:.0f} s)", file=sys.stderr)
        first_round = {}
        for cap in CAPS_MB:
            own = measure.summary(os.path.join(base, f"r0-cap{cap}", "rank0.trace.json"))
            first_round[cap] = {"exposed": own["exposed_ns"], "step": own["step_ns"]}
        measured = {}
        for cap in caps:
            steps = [s["step_ns"] for s in rounds[cap]]
            exposed = [s["exposed_ns"] for s in rounds[cap]]
            measured[cap] = {"step": statistics.median(steps), "spread": spread(steps),
                             "exposed": statistics.median(exposed),
                             "exposed_spread": spread(exposed),
                             "rounds_step": steps, "rounds_exposed": exposed}
        def figures(by_cap):
            return {cap: {"exposed": l["predicted_exposed"], "step": l["predicted_step"]}
                    for cap, l in by_cap.items()}
        predicted = figures(pred)
        predicted_cal = figures(cal_by_cap)
        # A recommended cap outside the four is the best setting found.
        for figures_of, found in ((predicted, rec), (predicted_cal, rec_cal)):
            cap = found["bucket_cap_mb"]
            if cap not in figures_of and found["best"]["bucket_cap_mb"] == cap:
                figures_of[cap] = {"exposed": found["best"]["predicted"]["exposed"],
                                   "step": found["best"]["predicted"]["step"]}
        results["workloads"].append({
            "name": name, "model": model, "batch": batch, "regime": regime,
            "recommendation": rec, "recommendation_calibrated": rec_cal,
            "caps_mb": caps, "measured": measured,
            "predicted": predicted, "predicted_calibrated": predicted_cal,
            "targets": evaluate(caps, measured, predicted, rec_cap),
            "targets_calibrated": evaluate(caps, measured, predicted_cal, rec_cal_cap),
            # The noise floor: each cap's own first-round profile taken as its
            # prediction. Where it misses, the jobs differ more than the
            # targets allow, whatever a model makes of the first round.
            "first_round": first_round,
            "floor": per_cap_checks(CAPS_MB, measured, first_round),
        })
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(results, f, indent=1, default=str)
    results["seconds"] = time.monotonic() - started
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    for w in results["workloads"]:
        print(f"\n{w['name']} ({w['regime']}): recommended bucket_cap_mb="
              f"{w['recommendation']['bucket_cap_mb']}")
        print(f"{'cap MiB':>8} {'exposed pred':>13} {'measured':>9} {'spread':>7} "
              f"{'step pred':>10} {'measured':>9} {'spread':>7}")
        for cap in w["caps_mb"]:
            m, p = w["measured"][cap], w["predicted"].get(cap, {})
            print(f"{cap:>8} {p.get('exposed', 0) / 1e6:>13.1f} {m['exposed'] / 1e6:>9.1f} "
                  f"{m['exposed_spread'] / 1e6:>7.1f} {p.get('step', 0) / 1e6:>10.1f} "
                  f"{m['step'] / 1e6:>9.1f} {m['spread'] / 1e6:>7.1f}")
        for t in w["targets"]:
            print(f"  {'met ' if t['met'] else 'MISS'} {t['target']}")


if __name__ == "__main__":
    main()
