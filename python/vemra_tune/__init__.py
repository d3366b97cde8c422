"""Gradient fusion tuning from profiled training loops, in Python.

vemra_tune runs the ``vemra-tune`` tool's run in this process: it reads the
profiles of a training run (one per rank), checks them with the run's
gradient summary and the tune bank, tunes (or estimates), and returns the
report that ``vemra-tune --json`` prints, as Python objects.

    import vemra_tune
    report = vemra_tune.tune(profiles=["dump.csv"], work_dir="run/", dry_run=True)
    for gradient in report["gradients"]:
        print(gradient["op_name"], gradient["time"], gradient["gradient_size"])

Keyword arguments are the tool's options: the long name with its dashes as
underscores (``--soc-version`` is ``soc_version``, ``--estimate-only`` is
``estimate_only``). A flag takes ``True`` (``False`` and ``None`` leave it
out); an option with a value takes a string, a number or a path. A
repeatable option takes a list under its plural name (``profiles``,
``rank_summaries``, ``bucket_caps``, ``entries``, ``rank_labels``, ...) or
under its own name (``set=["model_name=1"]``, or one value). ``options()``
lists them all. The options of the text report (``json``, ``tsv``,
``quiet``, ``color``, ``columns``) have no keyword: the report is always
the JSON document.

A run that fails raises :class:`Error`, which carries the diagnosis of
``--json``. The run sets ``VEMRA_SOC_VERSION``, ``TUNE_BANK_PATH`` and
``VEMRA_LOG_LEVEL`` from its options, and handlers that remove its
temporary file for the signals left at their default (Python's own SIGINT
handler stays: Ctrl-C raises ``KeyboardInterrupt`` once the run returns);
both are as they were once it returns. Runs are one at
a time; the GIL is released while one runs. Notes, warnings and the
library's log lines go to standard error, as the tool's do.

``vemra_tune.torch`` profiles a PyTorch job for the tuning.
"""

import json as _json
import os as _os

from vemra_tune import _core

__all__ = ["Error", "tune", "options", "__version__"]

#: The tool's version, as ``vemra-tune --version`` prints it.
__version__ = _core.__version__

_ready_marker_prefix = _core._ready_marker_prefix


class Error(Exception):
    """A run that failed: the diagnosis of ``vemra-tune --json``.

    Attributes:
        code: the error's kind, such as ``"summary_column_missing"`` or
            ``"usage"`` (the document's ``error``).
        exit_status: the tool's exit status (1 inputs that do not fit
            together, 2 bad options or an unreadable profile, 3 a file or
            setting missing, 4 a straggler with ``straggler_exit``).
        message: what is wrong and what to do, as standard error shows it.
        file: the file or directory concerned, or ``None``.
        details: the facts of the message as a dict.
        document: the whole JSON document, or ``None``.
    """

    def __init__(self, code, exit_status, message, details=None, file=None, document=None):
        super().__init__(message)
        self.code = code
        self.exit_status = exit_status
        self.message = message
        self.details = details if details is not None else {}
        self.file = file
        self.document = document

    def __str__(self):
        return "%s (exit status %d): %s" % (self.code, self.exit_status, self.message)

    # Whole across processes (a rank's failure handed to its launcher).
    def __reduce__(self):
        return (Error, (self.code, self.exit_status, self.message, self.details, self.file,
                        self.document))


def _plural(name):
    if name.endswith("y") and name[-2:-1] not in "aeiou":
        return name[:-1] + "ies"
    if name.endswith(("s", "x", "ch", "sh")):
        return name + "es"
    return name + "s"


def _keyword_table():
    """Each keyword with its option."""
    table = {}
    for option in _core._options():
        keyword = option["name"].replace("-", "_")
        table[keyword] = option
    for option in _core._options():
        if option["repeatable"]:
            plural = _plural(option["name"].replace("-", "_"))
            table.setdefault(plural, option)
    return table


_KEYWORDS = _keyword_table()


def options():
    """The keyword arguments of :func:`tune`: a dict of keyword to a dict of
    ``name`` (the long option), ``takes_value``, ``repeatable``, ``kind`` and
    ``help``."""
    return {keyword: dict(option) for keyword, option in _KEYWORDS.items()}


def _text(keyword, value):
    if isinstance(value, bool):
        raise TypeError("%s: a value of True or False fits a flag only" % keyword)
    if isinstance(value, (str, int, float)) or hasattr(value, "__fspath__"):
        text = _os.fspath(value) if hasattr(value, "__fspath__") else str(value)
        if isinstance(text, bytes):
            text = _os.fsdecode(text)
        return text
    raise TypeError("%s: %r is not a string, a number or a path" % (keyword, value))


def _arguments(options):
    args = []
    for keyword, value in options.items():
        if value is None:
            continue
        option = _KEYWORDS.get(keyword)
        if option is None:
            raise TypeError("tune() got an unknown keyword argument %r" % keyword)
        flag = "--" + option["name"]
        if not option["takes_value"]:
            if value is True:
                args.append(flag)
            elif value is not False:
                raise TypeError("%s is a flag: give True or False" % keyword)
            continue
        values = value if isinstance(value, (list, tuple)) else [value]
        if len(values) > 1 and not option["repeatable"]:
            raise TypeError("%s takes one value" % keyword)
        for item in values:
            args.append("%s=%s" % (flag, _text(keyword, item)))
    return args


# The exit status of straggler_exit=True when a rank is a straggler: the
# report stands, and the run fails.
_STRAGGLER_EXIT = 4


def _raise_for(status, document):
    if document is None:
        raise Error("internal_error", status, "the run ended with exit status %d and no report"
                    % status)
    raise Error(document.get("error", "internal_error"), document.get("exit_status", status),
                document.get("message", ""), document.get("details"), document.get("file"),
                document)


def tune(profiles=None, work_dir=None, **options):
    """Runs one tuning (or estimate) and returns its report as a dict.

    ``profiles`` is a list of profiling dumps, one per rank (a single path
    is taken as a list of one); ``work_dir`` the run's work directory with
    its ``gradient_summary.csv`` (may be left out with
    ``estimate_only=True``). The other keyword arguments are the tool's
    options (see the module's help and :func:`options`), for example
    ``soc_version``, ``tune_bank``, ``dry_run``, ``estimate_only``,
    ``plan``, ``bucket_caps``, ``comm_table``, ``rank_summaries``.

    Returns the JSON report of ``vemra-tune --json`` as a dict (its keys as
    the README's JSON report lists them). A report whose exit status is not
    0 but that stands (an ``html`` page that could not be written) is
    returned too: see its ``exit_status``. Raises :class:`Error` when the
    run fails (with ``straggler_exit=True``, also when a rank is a
    straggler: code ``"straggler"``, exit status 4, the report in its
    ``document``), and ``TypeError`` for a keyword that is not an option.
    """
    if isinstance(profiles, (str, bytes)) or hasattr(profiles, "__fspath__"):
        profiles = [profiles]
    options = dict(options)
    if profiles is not None:
        options["profiles"] = list(profiles)
    options["work_dir"] = work_dir
    status, text = _core._run(_arguments(options))
    document = _json.loads(text) if text is not None else None
    if document is None or not document.get("ok", False):
        _raise_for(status, document)
    if status == _STRAGGLER_EXIT:
        stragglers = [rank.get("label") or rank.get("file") for rank in document.get("ranks", [])
                      if rank.get("straggler")]
        raise Error("straggler", status, "a rank is a straggler: " + ", ".join(map(str, stragglers)),
                    {"stragglers": stragglers}, None, document)
    return document
