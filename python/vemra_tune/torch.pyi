from typing import Any, Dict, List, Optional
import os

import torch

MODEL_NAME: str
GROUP_NAME: str
MIN_STEPS: int

class GradientProfiler:
    steps: int
    warmup: int
    out_dir: str
    rank: int
    world_size: int
    trace_path: str
    summary_path: str
    gradient_summary_path: str
    def __init__(self, model: torch.nn.Module, steps: int = ..., warmup: int = ...,
                 out_dir: "str | os.PathLike[str]" = ...) -> None: ...
    @property
    def done(self) -> bool: ...
    def step(self) -> None: ...
    @property
    def ready_order(self) -> Optional[List[str]]: ...
    def tune(self, **options: Any) -> Optional[Dict[str, Any]]: ...
    @property
    def report(self) -> Optional[Dict[str, Any]]: ...
    @property
    def recommendation(self) -> Optional[Any]: ...
