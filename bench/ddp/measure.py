"""The benchmark's own reading of a rank's PyTorch trace, independent of
vemra-tune: per profiled step, its time (the ProfilerStep#N span), the end
of its last gradient-ready event (torch::autograd::AccumulateGrad), the
end of its last all-reduce (gloo:all_reduce, on any thread) and the exposed
communication, their difference (at least 0)."""

import json
import statistics

READY = "torch::autograd::AccumulateGrad"
ALL_REDUCE = "gloo:all_reduce"
STEP = "ProfilerStep#"


def events(path):
    with open(path) as f:
        data = json.load(f)
    if isinstance(data, dict):
        data = data["traceEvents"]
    return [e for e in data if e.get("ph") == "X"]


def steps(path):
    """One record per step, times in ns, in step order."""
    found = events(path)
    spans = sorted((e for e in found if e["name"].startswith(STEP)), key=lambda e: e["ts"])
    ready = sorted((e["ts"], e["ts"] + e["dur"]) for e in found if e["name"] == READY)
    reduces = sorted((e["ts"], e["ts"] + e["dur"]) for e in found if e["name"] == ALL_REDUCE)
    out = []
    for span in spans:
        begin, end = span["ts"], span["ts"] + span["dur"]
        mine = [r for r in ready if begin <= r[0] < end]
        comm = [r for r in reduces if begin <= r[0] < end]
        if not mine:
            continue
        backward_end = max(r[1] for r in mine)
        comm_end = max((r[1] for r in comm), default=0)
        out.append({
            "step": int(span["name"][len(STEP):]),
            "step_ns": span["dur"] * 1000,
            "backward_ns": (backward_end - mine[0][0]) * 1000,
            "exposed_ns": max(0, comm_end - backward_end) * 1000,
            "all_reduces": len(comm),
        })
    return out


def summary(path):
    """Medians over the steps of one trace."""
    rows = steps(path)
    if not rows:
        raise ValueError(f"{path}: no profiled step with gradient-ready events")
    return {
        "steps": len(rows),
        "step_ns": statistics.median(r["step_ns"] for r in rows),
        "backward_ns": statistics.median(r["backward_ns"] for r in rows),
        "exposed_ns": statistics.median(r["exposed_ns"] for r in rows),
        "all_reduces_per_step": statistics.median(r["all_reduces"] for r in rows),
    }


if __name__ == "__main__":
    import sys
    for name in sys.argv[1:]:
        for row in steps(name):
            print(row)
        print(summary(name))
