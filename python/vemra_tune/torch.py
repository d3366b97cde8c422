"""PyTorch helper: profile a training job's gradients and tune from them.

A :class:`GradientProfiler` wraps a model (a module or a
``DistributedDataParallel``) for a few training steps. It marks each
parameter's gradient-ready moment in the profiler's trace by the parameter's
name, runs ``torch.profiler`` with a warm-up and an active phase, and, once
done, leaves in ``out_dir`` what ``vemra-tune`` reads: each rank's trace and
rank summary, and on rank 0 the model's ``gradient_summary.csv``.

Example (on every rank of a DDP job)::

    prof = vemra_tune.torch.GradientProfiler(ddp_model)
    for batch in loader:
        loss = ddp_model(batch).sum()
        loss.backward()
        optimizer.step()
        optimizer.zero_grad()
        prof.step()
        if prof.done:
            break
    report = prof.tune(plan=True, estimate_only=True)   # None on ranks > 0
    if report is not None:
        print(prof.recommendation)
"""

import csv
import io
import json
import os
import tempfile

import torch
import torch.distributed as dist
from torch.profiler import ProfilerActivity, profile, record_function, schedule

from vemra_tune import Error, _core, tune as _tune

__all__ = ["GradientProfiler", "MIN_STEPS"]

# The model name the tool gives a PyTorch export, which the summary's
# graph_id column holds; the summary's group_name is the same, as in the
# summary the tool writes from an export (--write-summary).
MODEL_NAME = _core._pytorch_model_name
GROUP_NAME = _core._pytorch_model_name
#: The fewest recorded steps that can be tuned: each gradient's time leaves
#: out its largest loop values, one loop per step.
MIN_STEPS = _core._min_loops


def _write_atomically(path, data):
    """Writes bytes to path through a temporary file beside it and a rename."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".vemra-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _rank_and_world():
    if dist.is_available() and dist.is_initialized():
        return dist.get_rank(), dist.get_world_size()
    return 0, 1


def _dtype_name(dtype):
    return str(dtype).replace("torch.", "", 1)


# What a rank sends to rank 0 in tune(): its summary's bytes, or its
# failure's diagnosis as JSON, each after its tag.
_SUMMARY = b"S"
_FAILED = b"F"
_DIAGNOSIS_FIELDS = ("code", "exit_status", "message", "details", "file", "document")


def _diagnosis(error):
    return {field: getattr(error, field) for field in _DIAGNOSIS_FIELDS}


class GradientProfiler:
    """Profiles the gradients of ``model`` for ``warmup`` + ``steps`` steps.

    ``model`` is a ``torch.nn.Module`` or a ``DistributedDataParallel``; the
    parameters are named as ``named_parameters()`` of the module names them
    (DDP's ``module.`` prefix removed). Create it after the model (and its
    DDP wrapper) and before the first step, call :meth:`step` after each
    optimiser step, and stop profiling when :attr:`done` is true. The first
    ``warmup`` steps are profiled but not recorded (DDP rebuilds its buckets
    after its first iteration); the ``steps`` after them are the trace's
    loops, at least four.

    Files in ``out_dir`` once done (``r`` is the rank):

    - ``trace.rank<r>.json``: the rank's profiler trace, with a complete event
      ``vemra_tune::grad_ready::<name>`` at each gradient's ready moment;
    - ``summary.rank<r>.json``: the rank's summary, as ``vemra-tune
      --rank-summary-out`` writes it;
    - ``gradient_summary.csv`` (rank 0): each gradient's name, group, data
      type, size in bytes (``numel * element_size``) and graph id, in the
      order the autograd engine made them ready.
    """

    def __init__(self, model, steps=8, warmup=2, out_dir="vemra-profile"):
        if steps < MIN_STEPS:
            raise ValueError("steps must be %d or more: each gradient's time leaves out its %d "
                             "largest loop values, and each recorded step is a loop (steps=%r)"
                             % (MIN_STEPS, MIN_STEPS - 1, steps))
        if warmup < 0:
            raise ValueError("warmup must be 0 or more (warmup=%r)" % (warmup,))
        module = model.module if isinstance(model, torch.nn.parallel.DistributedDataParallel) \
            else model
        self.steps = int(steps)
        self.warmup = int(warmup)
        self.out_dir = os.fspath(out_dir)
        self.rank, self.world_size = _rank_and_world()
        self._parameters = [(name, p) for name, p in module.named_parameters() if p.requires_grad]
        if not self._parameters:
            raise ValueError("the model has no parameter that requires a gradient")
        self._step = 0
        self._orders = []  # the ready order of each recorded step
        self._order = []
        self._recording = self.warmup == 0
        self._report = None
        self._summary_error = None
        self._exchanged = None
        self.trace_path = os.path.join(self.out_dir, "trace.rank%d.json" % self.rank)
        self.summary_path = os.path.join(self.out_dir, "summary.rank%d.json" % self.rank)
        self.gradient_summary_path = os.path.join(self.out_dir, _core._summary_file_name)
        os.makedirs(self.out_dir, exist_ok=True)
        prefix = _core._ready_marker_prefix
        self._handles = [p.register_hook(self._ready_hook(prefix + name, name))
                         for name, p in self._parameters]
        self._profiler = profile(
            activities=[ProfilerActivity.CPU],
            schedule=schedule(wait=0, warmup=self.warmup, active=self.steps, repeat=1),
            on_trace_ready=self._trace_ready)
        self._profiler.start()

    def _ready_hook(self, marker, name):
        # A hook on a leaf tensor runs while the engine accumulates its
        # gradient, before the post-hooks of the accumulation (DDP's copy
        # into its bucket).
        def hook(grad):
            with record_function(marker):
                if self._recording:
                    self._order.append(name)
        return hook

    @property
    def done(self):
        """True once the warm-up and the active steps are over."""
        return self._step >= self.warmup + self.steps

    def step(self):
        """Ends one training step; call it after each optimiser step."""
        if self.done:
            return
        if self._recording:
            self._orders.append(self._order)
        self._order = []
        self._step += 1
        self._recording = self.warmup <= self._step < self.warmup + self.steps
        self._profiler.step()
        if self.done:
            self._finish()

    def _trace_ready(self, prof):
        temporary = self.trace_path + ".partial"
        prof.export_chrome_trace(temporary)
        os.replace(temporary, self.trace_path)

    def _finish(self):
        self._profiler.stop()
        for handle in self._handles:
            handle.remove()
        self._handles = []
        # A rank whose summary fails still takes part in tune()'s gather,
        # which names the failure on every rank instead of leaving the
        # others waiting.
        try:
            _tune(profiles=[self.trace_path], rank_summary_out=self.summary_path,
                  rank_labels=["rank%d" % self.rank])
        except Error as e:
            self._summary_error = e
        if self.rank == 0:
            self._write_gradient_summary()

    @property
    def ready_order(self):
        """The parameters' names in the order their gradients became ready.

        Taken from the first recorded step; ``None`` before one was recorded.
        """
        return list(self._orders[0]) if self._orders else None

    def _write_gradient_summary(self):
        order = self.ready_order or []
        by_name = dict(self._parameters)
        # A parameter that never got a gradient keeps its place at the end.
        names = order + [name for name, _ in self._parameters if name not in set(order)]
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(_core._summary_headers)
        for name in names:
            p = by_name[name]
            writer.writerow([name, GROUP_NAME, _dtype_name(p.dtype),
                             p.numel() * p.element_size(), MODEL_NAME])
        _write_atomically(self.gradient_summary_path, text.getvalue().encode())

    def tune(self, **options):
        """Tunes from every rank's profile; returns the report on rank 0.

        The ranks' summaries are gathered to rank 0 over the job's default
        process group (every rank must call this), as bytes with an
        all-gather of their sizes and a gather: a summary as its file holds
        it, a failure as the JSON of its diagnosis, so that nothing a rank
        sends is run as code on rank 0. Rank 0 runs
        :func:`vemra_tune.tune` on them with ``work_dir=out_dir`` and
        ``options`` (with ``plan=True`` the comm model is learned from the
        traces' own all-reduces; given ``latency`` and ``bandwidth``, a ring
        model over the job's ranks), and returns the report (a ``dict``). The other ranks
        return ``None``. Without a process group the one rank tunes alone.
        A failed tuning raises :class:`vemra_tune.Error` on rank 0; a rank
        whose trace could not be summarized raises it there, and rank 0
        raises it too, its message naming the rank.
        """
        if not self.done:
            raise RuntimeError("GradientProfiler.tune: the profiled steps are not over yet "
                               "(%d of %d)" % (self._step, self.warmup + self.steps))
        if self._summary_error is not None:
            own = _FAILED + json.dumps(_diagnosis(self._summary_error)).encode()
        else:
            with open(self.summary_path, "rb") as f:
                own = _SUMMARY + f.read()
        if self.world_size > 1:
            gathered = self._gather(own)
        else:
            gathered = [own]
        if self._summary_error is not None:
            raise self._summary_error
        if self.rank != 0:
            return None
        for rank, data in enumerate(gathered):
            if data.startswith(_FAILED):
                diagnosis = json.loads(data[len(_FAILED):].decode())
                diagnosis["message"] = "rank %d: %s" % (rank, diagnosis["message"])
                raise Error(*(diagnosis[field] for field in _DIAGNOSIS_FIELDS))
            if not data.startswith(_SUMMARY):
                raise RuntimeError("GradientProfiler.tune: rank %d sent no summary that this "
                                   "vemra_tune reads; every rank must run the same version"
                                   % rank)
        paths = []
        for rank, data in enumerate(gathered):
            path = os.path.join(self.out_dir, "summary.rank%d.json" % rank)
            if rank != self.rank:
                _write_atomically(path, data[len(_SUMMARY):])
            paths.append(path)
        # A ring model's rank count is the job's own.
        ring = "latency" in options or "bandwidth" in options
        if options.get("plan") and ring and "ranks" not in options:
            options["ranks"] = self.world_size
        options.setdefault("work_dir", self.out_dir)
        self._report = _tune(rank_summaries=paths, **options)
        return self._report

    def _gather(self, data):
        """Each rank's bytes to rank 0, with the tensors kept.

        PyTorch 1.13's gloo worker drops its hold on a collective's tensors
        after the caller has seen the collective complete; when it holds the
        last reference to a tensor that Python created, it takes the GIL to
        free it. A process group destroyed at that moment (the job's end,
        right after tune()) joins the worker with the GIL held, and neither
        goes on. The tensors here stay referenced by this profiler, so that
        Python frees them.
        """
        size = torch.tensor([len(data)], dtype=torch.long)
        sizes = [torch.zeros(1, dtype=torch.long) for _ in range(self.world_size)]
        dist.all_gather(sizes, size)
        longest = max(int(each.item()) for each in sizes)
        mine = torch.zeros(longest, dtype=torch.uint8)
        mine[:len(data)] = torch.frombuffer(bytearray(data), dtype=torch.uint8)
        received = [torch.zeros(longest, dtype=torch.uint8) for _ in range(self.world_size)] \
            if self.rank == 0 else None
        dist.gather(mine, received, dst=0)
        self._exchanged = (size, sizes, mine, received)
        if self.rank != 0:
            return None
        return [bytes(tensor[:int(n.item())].numpy()) for tensor, n in zip(received, sizes)]

    @property
    def report(self):
        """The report of the last :meth:`tune` on this rank, or ``None``."""
        return self._report

    @property
    def recommendation(self):
        """The report's ``recommendation``, or ``None`` (no report, or none in it)."""
        if self._report is None:
            return None
        return self._report.get("recommendation")
