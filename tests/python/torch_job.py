"""A small DDP job on gloo ranks, profiled with vemra_tune.torch (run by test_torch.py)."""
import gc
import json
import os

import torch
import torch.distributed as dist
import torch.nn as nn

import vemra_tune
import vemra_tune.torch as vt


class Model(nn.Module):
    """Linears and a LayerNorm: a Linear's bias is ready before its weight."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Linear(12, 48)
        self.norm = nn.LayerNorm(48)
        self.head = nn.Linear(48, 6)
        self.scale = nn.Parameter(torch.ones(6, dtype=torch.float64))

    def forward(self, x):
        return self.head(torch.relu(self.norm(self.embed(x)))) * self.scale.float()


def rank_main(rank, world, port, out_dir, result_dir, tune_options):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        _train_and_tune(rank, out_dir, result_dir, tune_options)
    finally:
        # The DDP model goes first: a process group whose last owner is the
        # model's reducer is destroyed with the GIL held, and that deadlocks
        # with a gloo worker releasing a tensor of the job.
        gc.collect()
        dist.destroy_process_group()


def _train_and_tune(rank, out_dir, result_dir, tune_options):
    torch.manual_seed(rank)
    ddp = nn.parallel.DistributedDataParallel(Model())
    module = ddp.module
    # The engine's own view: a hook on each parameter's AccumulateGrad node.
    engine_order = []
    nodes = []
    for name, p in module.named_parameters():
        node = p.expand_as(p).grad_fn.next_functions[0][0]
        node.register_hook(lambda *args, name=name: engine_order.append(name))
        nodes.append(node)
    prof = vt.GradientProfiler(ddp, steps=5, warmup=2, out_dir=out_dir)
    optimizer = torch.optim.SGD(ddp.parameters(), lr=0.01)
    orders = []
    while not prof.done:
        engine_order.clear()
        ddp(torch.randn(16, 12)).sum().backward()
        optimizer.step()
        optimizer.zero_grad()
        orders.append(list(engine_order))
        prof.step()
    try:
        report, error = prof.tune(**tune_options), None
    except vemra_tune.Error as e:
        report, error = None, [e.code, e.exit_status, e.message]
    result = {
        "error": error,
        "rank": rank,
        "parameters": [[name, p.numel() * p.element_size(), str(p.dtype)]
                       for name, p in module.named_parameters()],
        "engine_orders": orders,
        "ready_order": prof.ready_order,
        "report": report,
        "recommendation": prof.recommendation,
    }
    with open(os.path.join(result_dir, "rank%d.json" % rank), "w") as f:
        json.dump(result, f)
