#!/usr/bin/python3
"""A small model trained with DDP on gloo ranks of this machine, profiled and
tuned with vemra_tune: rank 0 prints each parameter's backward time and size,
the bucket plans (the comm model learned from the job's own all-reduces), and
the recommended DDP bucket_cap_mb.

    PYTHONPATH=build/python /usr/bin/python3 examples/pytorch_ddp.py [--ranks 4]

The lines marked "vemra_tune" are all a training script adds.
"""
import argparse
import gc
import os
import socket

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn as nn

import vemra_tune.torch  # vemra_tune


def make_model():
    return nn.Sequential(
        nn.Linear(256, 1024), nn.ReLU(), nn.LayerNorm(1024),
        nn.Linear(1024, 1024), nn.ReLU(),
        nn.Linear(1024, 512), nn.ReLU(),
        nn.Linear(512, 10))


def train(rank, world, port, args):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    # One core per rank: gloo's threads share it with the compute.
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cores[rank % len(cores)]})
    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        train_and_tune(rank, args)
    finally:
        # The model goes before the process group: a group whose last owner
        # is DDP's reducer is destroyed with the GIL held, which can deadlock
        # with a gloo worker thread that releases a tensor.
        gc.collect()
        dist.destroy_process_group()


def train_and_tune(rank, args):
    torch.manual_seed(rank)
    model = nn.parallel.DistributedDataParallel(make_model())
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01)
    loss_fn = nn.CrossEntropyLoss()

    prof = vemra_tune.torch.GradientProfiler(model, steps=args.steps, warmup=2,
                                             out_dir=args.out_dir)  # vemra_tune
    for _ in range(args.steps + 2):
        x, y = torch.randn(args.batch, 256), torch.randint(0, 10, (args.batch,))
        optimizer.zero_grad()
        loss_fn(model(x), y).backward()
        optimizer.step()
        prof.step()  # vemra_tune
    report = prof.tune(plan=True, estimate_only=True)  # vemra_tune
    if report is not None:  # rank 0
        show(report, prof.recommendation)


def show(report, recommendation):
    print("%d ranks, %d gradients (times in ns)" % (len(report["ranks"]) or 1,
                                                   len(report["gradients"])))
    print("%-28s %12s %12s" % ("parameter", "time", "size"))
    for position, gradient in enumerate(report["gradients"]):
        # The first gradient's value is its start stamp: the times are the
        # gaps between one gradient's ready event and the next.
        time = "start" if position == 0 else "%d" % gradient["time"]
        print("%-28s %12s %12d" % (gradient["op_name"], time, gradient["gradient_size"]))
    plan = report["plan"]
    learned = plan.get("comm_from_trace")
    if learned is not None:
        # DDP's layouts as the model learned from the job's all-reduces
        # prices them: the figures the recommendation compares.
        print("DDP's layouts, priced by the communication learned from the trace:")
        for each in learned["layouts"]:
            print("  bucket_cap_mb=%-4s %3d buckets, exposed %10.0f ns, step %12.0f ns"
                  % (each["bucket_cap_mb"], each["buckets"], each["predicted_exposed"],
                     each["predicted_step"]))
    else:
        print("bucket plans (backward pass ends at %d ns):" % plan["backward_end"])
        for each in plan["plans"]:
            print("  %-16s %3d buckets, exposed %10.0f ns" % (each["name"], len(each["buckets"]),
                                                             each["exposed"]))
    if recommendation is None:
        print("no recommendation")
    elif recommendation["within_error"]:
        print("recommendation: keep the default bucket_cap_mb=%s (the best, bucket_cap_mb=%s, "
              "saves %.0f ns a step, within the error of %.0f ns)"
              % (recommendation["bucket_cap_mb"], recommendation["best"]["bucket_cap_mb"],
                 recommendation["predicted_step_saving"], recommendation["error"]))
    else:
        print("recommendation: set bucket_cap_mb=%s (saves %.0f ns a step against the default, "
              "error %.0f ns; exposed %.0f ns against %.0f ns)"
              % (recommendation["bucket_cap_mb"], recommendation["predicted_step_saving"],
                 recommendation["error"], recommendation["predicted_exposed"],
                 recommendation["default_exposed"]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ranks", type=int, default=4, help="gloo ranks, 2 to 4 (default 4)")
    parser.add_argument("--steps", type=int, default=8,
                        help="profiled steps, %d or more (default 8)" % vemra_tune.torch.MIN_STEPS)
    parser.add_argument("--batch", type=int, default=32, help="batch size per rank")
    parser.add_argument("--out-dir", default="vemra-profile",
                        help="the profiler's files (default vemra-profile)")
    args = parser.parse_args()
    if not 2 <= args.ranks <= 4:
        parser.error("--ranks must be 2, 3 or 4")
    if args.steps < vemra_tune.torch.MIN_STEPS:
        parser.error("--steps must be %d or more" % vemra_tune.torch.MIN_STEPS)
    mp.spawn(train, args=(args.ranks, free_port(), args), nprocs=args.ranks)


if __name__ == "__main__":
    main()
