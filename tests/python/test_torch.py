"""vemra_tune.torch.GradientProfiler on a 2-rank gloo job and on one process."""
import csv
import json
import os
import socket
import time

import pytest

torch = pytest.importorskip("torch", reason="python3-torch is not installed")
import torch.multiprocessing as mp  # noqa: E402

import vemra_tune  # noqa: E402
import vemra_tune.torch as vt  # noqa: E402
import torch_job  # noqa: E402

RANKS = 2
TIMEOUT = 180
PLAN = dict(estimate_only=True, plan=True, latency="50us", bandwidth="1GB/s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job(tmp_path, tune_options):
    """Runs the job's ranks and returns their results; every rank is stopped."""
    out_dir, result_dir = tmp_path / "profile", tmp_path / "results"
    result_dir.mkdir()
    context = mp.spawn(torch_job.rank_main,
                       args=(RANKS, free_port(), str(out_dir), str(result_dir), tune_options),
                       nprocs=RANKS, join=False)
    deadline = time.monotonic() + TIMEOUT
    try:
        while not context.join(timeout=max(1, deadline - time.monotonic())):
            if time.monotonic() > deadline:
                pytest.fail("the job did not end within %d s" % TIMEOUT)
    finally:
        for process in context.processes:
            if process.is_alive():
                process.kill()
            process.join()
    results = []
    for rank in range(RANKS):
        with open(result_dir / ("rank%d.json" % rank)) as f:
            results.append(json.load(f))
    return out_dir, results


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    return run_job(tmp_path_factory.mktemp("job"), PLAN)


def test_gradients_are_named_and_sized_by_parameter_in_ready_order(job):
    out_dir, results = job
    zero = results[0]
    order = zero["engine_orders"][-1]
    # Every recorded step saw the order of the engine's hooks.
    assert zero["ready_order"] == order
    assert sorted(order) == sorted(name for name, _, _ in zero["parameters"])
    assert order.index("head.bias") < order.index("head.weight")
    assert order.index("norm.weight") < order.index("norm.bias")
    sizes = {name: size for name, size, _ in zero["parameters"]}
    gradients = zero["report"]["gradients"]
    assert [g["op_name"] for g in gradients] == order
    assert [g["gradient_size"] for g in gradients] == [sizes[name] for name in order]
    by_name = {g["op_name"]: g for g in gradients}
    assert by_name["scale"]["data_type"] == "float64"
    with open(out_dir / "gradient_summary.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["trace_node_name", "group_name", "data_type", "gradient_size(byte)",
                       "graph_id"]
    assert [row[0] for row in rows[1:]] == order
    assert [int(row[3]) for row in rows[1:]] == [sizes[name] for name in order]


def test_one_report_on_rank_zero_from_every_rank(job):
    out_dir, results = job
    assert results[1]["report"] is None and results[1]["recommendation"] is None
    report = results[0]["report"]
    assert [rank["label"] for rank in report["ranks"]] == ["rank0", "rank1"]
    # The ring model's ranks are the job's.
    assert report["plan"]["comm_model"]["ranks"] == RANKS
    assert results[0]["recommendation"] == report.get("recommendation")
    names = sorted(os.listdir(out_dir))
    for rank in range(RANKS):
        assert any("trace" in n and "rank%d" % rank in n for n in names), names
        assert any("summary" in n and "rank%d" % rank in n for n in names), names
    # The tool reads out_dir as the profiler left it.
    again = vemra_tune.tune(rank_summaries=[out_dir / ("summary.rank%d.json" % r)
                                            for r in range(RANKS)],
                            work_dir=out_dir, ranks=RANKS, **PLAN)
    assert again["gradients"] == report["gradients"]
    traced = vemra_tune.tune(profiles=[out_dir / "trace.rank0.json"], work_dir=out_dir,
                             estimate_only=True)
    assert [g["op_name"] for g in traced["gradients"]] == \
        [g["op_name"] for g in report["gradients"]]


def test_a_rank_whose_summary_fails_is_named_on_rank_zero(tmp_path):
    # A directory holds the place of rank 1's summary.
    (tmp_path / "profile" / "summary.rank1.json").mkdir(parents=True)
    _, results = run_job(tmp_path, PLAN)
    code, status, message = results[0]["error"]
    assert (code, status) == tuple(results[1]["error"][:2]) == ("rank_summary_not_written", 3)
    assert message.startswith("rank 1: cannot write the rank summary ")
    assert results[1]["error"][2] == message[len("rank 1: "):]


@pytest.mark.parametrize("steps, warmup, message", [
    (3, 2, r"steps must be 4 or more: each gradient's time leaves out its 3 largest loop "
           r"values, and each recorded step is a loop \(steps=3\)"),
    (4, -1, r"warmup must be 0 or more \(warmup=-1\)"),
])
def test_a_schedule_too_short_to_tune_is_refused_before_any_step(tmp_path, steps, warmup,
                                                                 message):
    with pytest.raises(ValueError, match=message):
        vt.GradientProfiler(torch_job.Model(), steps=steps, warmup=warmup, out_dir=tmp_path)
    assert os.listdir(tmp_path) == []


def test_one_process_without_a_process_group(tmp_path):
    model = torch_job.Model()
    prof = vt.GradientProfiler(model, steps=4, warmup=1, out_dir=tmp_path)
    with pytest.raises(RuntimeError, match="not over"):
        prof.tune(estimate_only=True)
    steps = 0
    while not prof.done:
        model(torch.randn(4, 12)).sum().backward()
        prof.step()
        steps += 1
    assert steps == 5
    report = prof.tune(estimate_only=True)
    assert report["mode"] == "estimate_only"
    assert len(report["gradients"]) == len(list(model.parameters()))
    assert prof.report is report
