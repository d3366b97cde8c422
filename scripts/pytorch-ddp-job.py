#!/usr/bin/python3
"""A small DDP job on gloo over local ranks, profiled with torch.profiler.

Each rank trains a few steps of a small model, profiled with a step schedule
(one step waited, one warmed up, then --steps recorded), and exports its trace
to OUT/trace_rank<r>.json. Rank 0 also writes

  OUT/ddp.json                       DDP's own logging data (its rebuilt
                                     buckets) with the parameters' sizes and the
                                     gradients' ready order
  OUT/work/gradient_summary.csv      the gradients' sizes in ready order, named
                                     as the tool names the ready events of an
                                     export without shapes

Usage: pytorch-ddp-job.py OUT [--cap MIB] [--ranks N] [--steps N] [--model small|large]
Uses Debian's interpreter and torch.multiprocessing.spawn (Debian's torchrun
fails); each rank is pinned to a core of its own and runs one thread.
"""
import argparse
import gc
import json
import os
import socket
import sys

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn as nn
from torch.nn.parallel import DistributedDataParallel as DDP

READY_EVENT = "torch::autograd::AccumulateGrad"


def build_model(kind):
    torch.manual_seed(0)
    if kind == "small":
        return nn.Sequential(nn.Linear(256, 512), nn.ReLU(), nn.LayerNorm(512),
                             nn.Linear(512, 1024), nn.ReLU(), nn.Linear(1024, 256))
    # About 34 MiB of float32 gradients in tensors from 40 bytes to 16 MiB.
    return nn.Sequential(nn.Linear(512, 1024), nn.ReLU(), nn.LayerNorm(1024),
                         nn.Linear(1024, 2048), nn.ReLU(), nn.Linear(2048, 2048), nn.ReLU(),
                         nn.Linear(2048, 1024), nn.ReLU(), nn.Linear(1024, 10))


def rank_main(rank, args, port):
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cores[rank % len(cores)]})
    torch.set_num_threads(1)
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    dist.init_process_group("gloo", rank=rank, world_size=args.ranks)
    try:
        train(rank, args)
    finally:
        # The model goes before the process group: a group whose last owner
        # is DDP's reducer is destroyed with the GIL held, which can deadlock
        # with a gloo worker thread that releases a tensor.
        gc.collect()
        dist.destroy_process_group()


def train(rank, args):
    model = build_model(args.model)
    ddp = DDP(model, bucket_cap_mb=args.cap)
    optimizer = torch.optim.SGD(ddp.parameters(), lr=0.01)
    inputs = torch.randn(8, model[0].in_features)
    schedule = torch.profiler.schedule(wait=1, warmup=1, active=args.steps)
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU],
                                schedule=schedule, record_shapes=True) as profiler:
        for _ in range(2 + args.steps):
            optimizer.zero_grad()
            ddp(inputs).sum().backward()
            optimizer.step()
            profiler.step()
    profiler.export_chrome_trace(os.path.join(args.out, "trace_rank%d.json" % rank))
    if rank == 0:
        data = ddp._get_ddp_logging_data()
        order = [int(i) for i in str(data["prev_iteration_grad_ready_order_indices"]).split(",")]
        params = list(model.parameters())
        sizes = [p.numel() * p.element_size() for p in params]
        info = {key: data.get(key) for key in ("bucket_cap_bytes", "rebuilt_bucket_sizes",
                                               "rebuilt_per_bucket_param_indices")}
        info["ready_order"] = order
        info["param_sizes"] = sizes
        with open(os.path.join(args.out, "ddp.json"), "w") as f:
            json.dump(info, f, indent=1)
        work = os.path.join(args.out, "work")
        os.makedirs(work, exist_ok=True)
        lines = ["trace_node_name,group_name,data_type,gradient_size(byte),graph_id"]
        for k, index in enumerate(order):
            lines.append("%s#%d,world,float32,%d,pytorch" % (READY_EVENT, k, sizes[index]))
        with open(os.path.join(work, "gradient_summary.csv"), "w") as f:
            f.write("\n".join(lines) + "\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--cap", type=float, default=25)
    parser.add_argument("--ranks", type=int, default=2)
    parser.add_argument("--steps", type=int, default=6)
    parser.add_argument("--model", choices=("small", "large"), default="small")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    mp.spawn(rank_main, args=(args, free_port()), nprocs=args.ranks, join=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
