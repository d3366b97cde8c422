from typing import Any, Dict, List, Optional, Sequence, Union
import os

_PathLike = Union[str, os.PathLike]

__version__: str
_ready_marker_prefix: str

class Error(Exception):
    code: str
    exit_status: int
    message: str
    details: Dict[str, Any]
    file: Optional[str]
    document: Optional[Dict[str, Any]]
    def __init__(self, code: str, exit_status: int, message: str,
                 details: Optional[Dict[str, Any]] = ..., file: Optional[str] = ...,
                 document: Optional[Dict[str, Any]] = ...) -> None: ...

def options() -> Dict[str, Dict[str, Any]]: ...

def tune(profiles: Optional[Union[_PathLike, Sequence[_PathLike]]] = ...,
         work_dir: Optional[_PathLike] = ...,
         *,
         soc_version: Optional[str] = ...,
         tune_bank: Optional[_PathLike] = ...,
         dry_run: bool = ...,
         estimate_only: bool = ...,
         retune: bool = ...,
         entries: Optional[Sequence[str]] = ...,
         rank_summaries: Optional[Sequence[_PathLike]] = ...,
         rank_labels: Optional[Sequence[str]] = ...,
         tune_from: Optional[Union[str, int]] = ...,
         plan: bool = ...,
         ranks: Optional[int] = ...,
         latency: Optional[str] = ...,
         bandwidth: Optional[str] = ...,
         comm_table: Optional[_PathLike] = ...,
         bucket_caps: Optional[Sequence[Union[str, int]]] = ...,
         plan_trace: Optional[_PathLike] = ...,
         html: Optional[_PathLike] = ...,
         **options: Any) -> Dict[str, Any]: ...
