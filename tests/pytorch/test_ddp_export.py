"""The tool on the exports of real DDP jobs, one per bucket cap.

For caps of 1, 5, 25 and 100 MiB a job of two gloo ranks is profiled
(scripts/pytorch-ddp-job.py); on rank 0's export, read with no option but
--profile and --estimate-only:
  - the estimates equal the library's rule applied here to the trace;
  - the measured buckets are DDP's rebuilt buckets and the exposed times
    equal this file's own reading of the trace;
and with the job's summary the ddp_<cap> plan holds DDP's rebuilt_bucket_sizes.
"""
import json
import os
import subprocess

import pytest

torch = pytest.importorskip("torch")

SOURCE_DIR = os.environ.get("VEMRA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.environ["VEMRA_TUNE"]
JOB = os.path.join(SOURCE_DIR, "scripts", "pytorch-ddp-job.py")
MIB = 1 << 20
READY = "torch::autograd::AccumulateGrad"


def job(out, cap):
    subprocess.run(["/usr/bin/python3", JOB, str(out), "--cap", str(cap), "--model", "large"],
                   check=True, timeout=120)
    with open(out / "ddp.json") as f:
        return json.load(f)


def tool(*args):
    run = subprocess.run([TOOL, *args, "--json"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout)


def read_trace(path):
    """Per step: the ready events (start, end) by start, and the all-reduces' ends, in ns."""
    with open(path) as f:
        events = json.load(f)
    if isinstance(events, dict):
        events = events["traceEvents"]
    steps = sorted((e["ts"], e["ts"] + e["dur"]) for e in events
                   if e.get("ph") == "X" and e["name"].startswith("ProfilerStep#"))
    loops = []
    for begin, end in steps:
        inside = [e for e in events if e.get("ph") == "X" and begin <= e["ts"] < end]
        ready = sorted((e["ts"] * 1000, (e["ts"] + e["dur"]) * 1000)
                       for e in inside if e["name"] == READY)
        comm = [(e["ts"] + e["dur"]) * 1000 for e in inside if e["name"] == "gloo:all_reduce"]
        launches = sum(1 for e in inside if e["name"] == "c10d::allreduce_")
        loops.append((ready, comm, launches))
    return loops


def trimmed_mean(values):
    kept = sorted(values)[:len(values) - 3]
    return sum(kept) // len(kept)


@pytest.mark.parametrize("cap_mib", [1, 5, 25, 100])
def test_the_tool_reads_what_ddp_did(tmp_path, cap_mib):
    ddp = job(tmp_path, cap_mib)
    trace = str(tmp_path / "trace_rank0.json")
    report = tool("--profile", trace, "--estimate-only")

    loops = read_trace(trace)
    gaps = [[ready[0][0]] + [ready[j][0] - ready[j - 1][1] for j in range(1, len(ready))]
            for ready, _, _ in loops]
    expected = [trimmed_mean([row[j] for row in gaps]) for j in range(len(gaps[0]))]
    assert [g["time"] for g in report["gradients"]] == expected

    # The run's buckets, as parameter indices in ready order, are DDP's own.
    order = ddp["ready_order"]
    measured = report["measured"]
    as_params = ", ".join(" ".join(str(order[k]) for k in bucket) for bucket in measured["buckets"])
    assert as_params == ddp["rebuilt_per_bucket_param_indices"]
    # A step whose capture ended before gloo ran its last all-reduce is not
    # measured.
    exposed = [max(0, max(comm) - max(end for _, end in ready))
               for ready, comm, launches in loops if len(comm) == launches]
    assert measured["exposed_per_loop"] == exposed

    # With the job's summary, DDP's layout of the cap is planned.
    planned = tool("--profile", trace, "--work-dir", str(tmp_path / "work"), "--estimate-only",
                   "--plan", "--ranks", "2", "--latency", "10us", "--bandwidth", "1GB/s",
                   "--bucket-cap", "%dMiB" % cap_mib)
    plans = {p["name"]: p for p in planned["plan"]["plans"]}
    sizes = [ddp["param_sizes"][k] for k in order]
    plan = plans["ddp_%d" % (cap_mib * MIB)]
    assert ", ".join(str(sum(sizes[k] for k in b)) for b in plan["buckets"]) == \
        ddp["rebuilt_bucket_sizes"]
    assert planned["measured"]["predicted_exposed"] == plan["exposed"]
