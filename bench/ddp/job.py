"""One profiled DDP training job: 4 ranks on gloo, each pinned to its own
cores, started with torch.multiprocessing.spawn.

Every rank profiles the steps after DDP has rebuilt its buckets and writes
its trace (rank<R>.trace.json) into --out; rank 0 also writes job.json with
DDP's own bucket sizes and timers.

    /usr/bin/python3 bench/ddp/job.py --model mlp --batch 64 --cap-mb 25 \
        --cores 7-14 --port 29611 --out DIR
"""

import argparse
import json
import os
import sys
import time

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn as nn

RANKS = 4
CORES_PER_RANK = 2
# Iteration 0 builds the buckets (and shows the ready order), iteration 1
# runs with the rebuilt ones; the profiler skips both, warms up on one and
# records ACTIVE.
WAIT, WARMUP, ACTIVE = 2, 1, 16


class Mlp(nn.Module):
    """Nine Linear layers: 18 parameter tensors, 46 MB of float32 gradients."""

    def __init__(self):
        super().__init__()
        widths = [1024, 1536, 1536, 1280, 1280, 1024, 1024, 1024, 512, 10]
        layers = []
        for i in range(len(widths) - 1):
            layers.append(nn.Linear(widths[i], widths[i + 1]))
            if i + 2 < len(widths):
                layers.append(nn.ReLU())
        self.net = nn.Sequential(*layers)
        self.inputs = widths[0]

    def forward(self, x):
        return self.net(x)

    def sample(self, batch):
        return torch.randn(batch, self.inputs), torch.randint(0, 10, (batch,))


class Block(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.norm = nn.LayerNorm(width)
        self.up = nn.Linear(width, 4 * width)
        self.down = nn.Linear(4 * width, width)

    def forward(self, x):
        return x + self.down(torch.relu(self.up(self.norm(x))))


class Stack(nn.Module):
    """Residual blocks of LayerNorm and two Linear layers over token
    vectors: 38 parameter tensors of very different sizes (the norms' few
    KiB beside the Linear layers' 4 MiB), 38 MB of gradients."""

    def __init__(self, width=512, depth=6, tokens=16):
        super().__init__()
        self.embed = nn.Linear(64, width)
        self.blocks = nn.Sequential(*[Block(width) for _ in range(depth)])
        self.head = nn.Linear(width, 10)
        self.tokens = tokens

    def forward(self, x):
        return self.head(self.blocks(self.embed(x)).mean(dim=1))

    def sample(self, batch):
        return torch.randn(batch, self.tokens, 64), torch.randint(0, 10, (batch,))


MODELS = {"mlp": Mlp, "stack": Stack}


def no_comm_hook(state, bucket):
    """Returns the bucket as it is: a step without communication."""
    future = torch.futures.Future()
    future.set_result(bucket.buffer())
    return future


def worker(rank, args):
    cores = args.cores[rank * CORES_PER_RANK:(rank + 1) * CORES_PER_RANK]
    os.sched_setaffinity(0, cores)
    torch.set_num_threads(CORES_PER_RANK)
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(args.port)
    dist.init_process_group("gloo", rank=rank, world_size=RANKS)
    torch.manual_seed(0)
    if args.first_bucket_mb is not None:
        dist._DEFAULT_FIRST_BUCKET_BYTES = int(args.first_bucket_mb * 1024 * 1024)
    model = MODELS[args.model]()
    ddp = nn.parallel.DistributedDataParallel(model, bucket_cap_mb=args.cap_mb)
    if args.no_comm:
        ddp.register_comm_hook(None, no_comm_hook)
    optimizer = torch.optim.SGD(ddp.parameters(), lr=1e-3)
    loss_fn = nn.CrossEntropyLoss()
    torch.manual_seed(rank + 1)
    x, y = model.sample(args.batch)

    def step():
        optimizer.zero_grad(set_to_none=True)
        loss_fn(ddp(x), y).backward()
        optimizer.step()

    # The order in which the gradients become ready: a hook on each
    # parameter's AccumulateGrad node sees it as DDP's own hook does.
    ready_order = []
    handles = []
    for index, p in enumerate(model.parameters()):
        node = p.expand_as(p).grad_fn.next_functions[0][0]
        handles.append(node.register_hook(lambda *unused, index=index: ready_order.append(index)))
    step()
    for handle in handles:
        handle.remove()
    order = list(ready_order)

    def export(prof):
        prof.export_chrome_trace(os.path.join(args.out, f"rank{rank}.trace.json"))

    schedule = torch.profiler.schedule(wait=WAIT - 1, warmup=WARMUP, active=ACTIVE, repeat=1)
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU],
                                schedule=schedule, on_trace_ready=export) as prof:
        for _ in range(WAIT - 1 + WARMUP + ACTIVE):
            step()
            prof.step()
    if rank == 0:
        # The run's gradient summary, its rows named as the tool names the
        # ready events of a trace without shapes.
        params = list(model.parameters())
        with open(os.path.join(args.out, "gradient_summary.csv"), "w") as out:
            out.write("trace_node_name,group_name,data_type,gradient_size(byte),graph_id\n")
            for k, index in enumerate(order):
                p = params[index]
                out.write(f"torch::autograd::AccumulateGrad#{k},ddp,float32,"
                          f"{p.numel() * p.element_size()},pytorch\n")
        data = ddp._get_ddp_logging_data()
        keep = {k: data.get(k) for k in ("bucket_cap_bytes", "rebuilt_bucket_sizes",
                                          "avg_backward_compute_time", "avg_backward_comm_time",
                                          "avg_backward_compute_comm_overlap_time")}
        keep.update(model=args.model, batch=args.batch, cap_mb=args.cap_mb,
                    first_bucket_mb=args.first_bucket_mb, no_comm=args.no_comm,
                    gradient_bytes=sum(p.numel() * p.element_size() for p in model.parameters()),
                    parameters=len(list(model.parameters())), ready_order=order)
        with open(os.path.join(args.out, "job.json"), "w") as out:
            json.dump(keep, out, indent=1)
    dist.barrier()
    dist.destroy_process_group()


def cores(text):
    found = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        found.extend(range(int(low), int(high or low) + 1))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", choices=sorted(MODELS), required=True)
    parser.add_argument("--batch", type=int, required=True)
    parser.add_argument("--cap-mb", type=float, default=25)
    parser.add_argument("--first-bucket-mb", type=float)
    parser.add_argument("--no-comm", action="store_true")
    parser.add_argument("--cores", type=cores, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if len(args.cores) < RANKS * CORES_PER_RANK:
        sys.exit(f"--cores: {RANKS * CORES_PER_RANK} cores needed, {len(args.cores)} given")
    os.makedirs(args.out, exist_ok=True)
    started = time.monotonic()
    mp.spawn(worker, args=(args,), nprocs=RANKS, join=True)
    print(f"{args.model} batch {args.batch} cap {args.cap_mb} MiB: "
          f"{time.monotonic() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
