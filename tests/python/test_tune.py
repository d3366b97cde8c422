"""vemra_tune.tune against the tool: the same inputs give the same JSON."""
import json
import os
import pickle
import shutil
import signal
import subprocess
import threading
import time

import pytest

import vemra_tune
from conftest import EXAMPLES

TOOL = os.environ.get("VEMRA_TUNE", "vemra-tune")
PROFILE = os.path.join(EXAMPLES, "profile.csv")
TRACE = os.path.join(EXAMPLES, "profile.trace.json")
WORK = os.path.join(EXAMPLES, "work")
SOC = "Qorv910B"


def cli_json(args, env=None):
    """The tool's --json document and exit status."""
    done = subprocess.run([TOOL, *args, "--json"], capture_output=True, text=True, timeout=60,
                          env=env)
    return json.loads(done.stdout), done.returncode


def slow_rank(path, extra):
    """The example's profile with every second gradient of each loop later by extra."""
    with open(PROFILE) as f:
        lines = f.read().splitlines()
    header = lines[0].split(",")
    loop, op_type = header.index("loop"), header.index("op_type")
    start, end = header.index("task_start_time"), header.index("task_end_time")
    seen, shift, out = {}, {}, [lines[0]]
    for line in lines[1:]:
        cells = line.split(",")
        if cells[op_type] == "TensorRedirect":
            m = seen.get(cells[loop], 0)
            seen[cells[loop]] = m + 1
            if m % 2 == 0 and m > 0:
                shift[cells[loop]] = shift.get(cells[loop], 0) + extra
        for i in (start, end):
            cells[i] = str(int(cells[i]) + shift.get(cells[loop], 0))
        out.append(",".join(cells))
    path.write_text("\n".join(out) + "\n")
    return str(path)


# Each case: the module's keyword arguments and the same run's command line.
# A bank of "{bank}" is a fresh copy of the example's for each of the two runs.
RUNS = {
    "estimate": (dict(profiles=[PROFILE], work_dir=WORK, estimate_only=True),
                 ["--profile", PROFILE, "--work-dir", WORK, "--estimate-only"]),
    "estimate without sizes": (dict(profiles=[TRACE], estimate_only=True, loops="12-"),
                               ["--profile", TRACE, "--estimate-only", "--loops", "12-"]),
    "dry run": (dict(profiles=PROFILE, work_dir=WORK, soc_version=SOC, tune_bank="{bank}",
                     dry_run=True, top=3),
                ["--profile", PROFILE, "--work-dir", WORK, "--soc-version", SOC,
                 "--tune-bank", "{bank}", "--dry-run", "--top", "3"]),
    "tuning of chosen entries": (
        dict(profiles=[PROFILE], work_dir=WORK, soc_version=SOC, tune_bank="{bank}",
             retune=True, entries=["resnet18_bs64_8p"]),
        ["--profile", PROFILE, "--work-dir", WORK, "--soc-version", SOC, "--tune-bank",
         "{bank}", "--retune", "--entry", "resnet18_bs64_8p"]),
    "ranks and plan": (
        dict(profiles=[PROFILE, "{slow}", "{copy}"], rank_labels=["a", "b", "c"], work_dir=WORK,
             estimate_only=True, plan=True, ranks=8, latency="20us", bandwidth="10GB/s",
             bucket_caps=["1MiB", "25MiB"], tune_from="median"),
        ["--profile", PROFILE, "--profile", "{slow}", "--profile", "{copy}", "--rank-label", "a",
         "--rank-label", "b", "--rank-label", "c", "--work-dir", WORK, "--estimate-only",
         "--plan", "--ranks", "8", "--latency", "20us", "--bandwidth", "10GB/s",
         "--bucket-cap", "1MiB", "--bucket-cap", "25MiB", "--tune-from", "median"]),
}


def fill(value, places):
    if isinstance(value, list):
        return [fill(v, places) for v in value]
    if isinstance(value, str):
        return value.format(**places)
    return value


@pytest.mark.parametrize("case", sorted(RUNS))
def test_the_report_is_the_tools_json(case, tmp_path):
    keywords, args = RUNS[case]
    slow = slow_rank(tmp_path / "slow.csv", 150)
    # A third rank of the same figures, in a file of its own: one file given
    # twice is refused.
    copy = shutil.copy(PROFILE, tmp_path / "copy.csv")
    # Both runs see the bank at one path, copied afresh.
    bank = tmp_path / "bank"
    reports = []
    for run in ("module", "tool"):
        shutil.rmtree(bank, ignore_errors=True)
        shutil.copytree(os.path.join(EXAMPLES, "tune_bank"), bank)
        places = {"bank": str(bank), "slow": slow, "copy": str(copy)}
        if run == "module":
            reports.append(vemra_tune.tune(**{k: fill(v, places) for k, v in keywords.items()}))
        else:
            document, status = cli_json(fill(args, places))
            assert status == 0, document
            reports.append(document)
    assert reports[0] == reports[1]
    assert reports[0]["ok"] is True


def test_a_rank_summary_is_written_as_by_the_tool(tmp_path):
    module = vemra_tune.tune(profiles=[PROFILE], rank_summary_out=tmp_path / "m.json",
                             rank_label="r0")
    tool, status = cli_json(["--profile", PROFILE, "--rank-summary-out",
                             str(tmp_path / "t.json"), "--rank-label", "r0"])
    assert status == 0
    assert module["mode"] == "rank_summary"
    assert module["rank_summary"] == str(tmp_path / "m.json")
    module.pop("rank_summary"), tool.pop("rank_summary")
    assert module == tool
    assert (tmp_path / "m.json").read_bytes() == (tmp_path / "t.json").read_bytes()


# Each case: keyword arguments, the same command line, and the exit status.
FAILURES = {
    "entry not found": (dict(profiles=[PROFILE], work_dir=WORK, soc_version=SOC,
                             tune_bank="{bank}", dry_run=True, entries=["no_such_model"]),
                        ["--profile", PROFILE, "--work-dir", WORK, "--soc-version", SOC,
                         "--tune-bank", "{bank}", "--dry-run", "--entry", "no_such_model"], 1),
    "bad option value": (dict(profiles=[PROFILE], estimate_only=True, top=-1),
                         ["--profile", PROFILE, "--estimate-only", "--top=-1"], 2),
    "options that exclude each other": (dict(profiles=[PROFILE], estimate_only=True,
                                             dry_run=True),
                                        ["--profile", PROFILE, "--estimate-only", "--dry-run"],
                                        2),
    "unreadable profile": (dict(profiles=["{missing}"], estimate_only=True),
                           ["--profile", "{missing}", "--estimate-only"], 2),
    "missing work directory": (dict(profiles=[PROFILE], work_dir="{missing}",
                                    estimate_only=True),
                               ["--profile", PROFILE, "--work-dir", "{missing}",
                                "--estimate-only"], 3),
    "missing tune bank": (dict(profiles=[PROFILE], work_dir=WORK, soc_version=SOC,
                               tune_bank="{missing}", dry_run=True),
                          ["--profile", PROFILE, "--work-dir", WORK, "--soc-version", SOC,
                           "--tune-bank", "{missing}", "--dry-run"], 3),
}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_a_failure_raises_the_tools_diagnosis(case, tmp_path, bank):
    keywords, args, status = FAILURES[case]
    places = {"bank": str(bank), "missing": str(tmp_path / "missing")}
    with pytest.raises(vemra_tune.Error) as raised:
        vemra_tune.tune(**{k: fill(v, places) for k, v in keywords.items()})
    document, tool_status = cli_json(fill(args, places))
    error = raised.value
    assert (error.exit_status, tool_status) == (status, status)
    assert error.code == document["error"]
    assert error.message == document["message"]
    assert error.details == document["details"]
    assert error.file == document["file"]
    assert error.document == document
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.code, copy.exit_status, copy.message, copy.details, copy.document) == \
        (error.code, error.exit_status, error.message, error.details, error.document)


def test_keywords_that_are_no_options_raise_type_errors():
    with pytest.raises(TypeError, match="unknown keyword argument 'work_directory'"):
        vemra_tune.tune(profiles=[PROFILE], work_directory=WORK)
    with pytest.raises(TypeError, match="flag"):
        vemra_tune.tune(profiles=[PROFILE], estimate_only="yes")
    with pytest.raises(TypeError, match="one value"):
        vemra_tune.tune(profiles=[PROFILE], work_dir=[WORK, WORK])


def test_a_straggler_with_straggler_exit_raises_with_the_report(tmp_path):
    slow = slow_rank(tmp_path / "slow.csv", 150)
    # A third rank of the same figures, in a file of its own: one file given
    # twice is refused.
    copy = shutil.copy(PROFILE, tmp_path / "copy.csv")
    with pytest.raises(vemra_tune.Error) as raised:
        vemra_tune.tune(profiles=[PROFILE, slow, copy], work_dir=WORK, estimate_only=True,
                        straggler_exit=True, rank_labels=["a", "b", "c"])
    document, status = cli_json(["--profile", PROFILE, "--profile", slow, "--profile", str(copy),
                                 "--work-dir", WORK, "--estimate-only", "--straggler-exit",
                                 "--rank-label", "a", "--rank-label", "b", "--rank-label", "c"])
    error = raised.value
    assert (error.code, error.exit_status, status) == ("straggler", 4, 4)
    assert error.details == {"stragglers": ["b"]}
    assert error.document == document


def test_environment_and_signal_handlers_are_as_before(bank):
    os.environ.pop("VEMRA_SOC_VERSION", None)
    os.environ["TUNE_BANK_PATH"] = "/somewhere/else"
    before = signal.getsignal(signal.SIGINT)
    report = vemra_tune.tune(profiles=[PROFILE], work_dir=WORK, soc_version=SOC,
                             tune_bank=bank, dry_run=True, log_level="error")
    assert report["fusion_library"].startswith(str(bank))
    assert "VEMRA_SOC_VERSION" not in os.environ
    assert os.environ["TUNE_BANK_PATH"] == "/somewhere/else"
    assert "VEMRA_LOG_LEVEL" not in os.environ
    assert signal.getsignal(signal.SIGINT) is before
    # Python's own handler, not the run's, takes the signal.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    del os.environ["TUNE_BANK_PATH"]


def test_the_gil_is_released_and_ctrl_c_is_pythons_while_a_run_reads(tmp_path):
    # The run blocks on a FIFO that only this thread can fill: with the GIL
    # held, neither would go on.
    fifo = tmp_path / "profile.fifo"
    os.mkfifo(fifo)
    result = {}

    def run():
        try:
            result["report"] = vemra_tune.tune(profiles=[fifo], format="csv", work_dir=WORK,
                                               estimate_only=True)
        except Exception as e:  # handed to the test's thread
            result["error"] = e

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    # A writer opens without blocking only once the run has the FIFO open.
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            assert time.monotonic() < deadline, "the run did not open the profile"
            time.sleep(0.01)
    # Python's handler, not the run's, takes a Ctrl-C during the run.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    os.set_blocking(fd, True)
    with os.fdopen(fd, "w") as f:
        with open(PROFILE) as profile:
            f.write(profile.read())
    worker.join(60)
    assert not worker.is_alive()
    assert "error" not in result, result.get("error")
    assert len(result["report"]["gradients"]) > 0


def test_version_and_help():
    version = subprocess.run([TOOL, "--version", "--json"], capture_output=True, text=True,
                             check=True, timeout=60)
    assert vemra_tune.__version__ == json.loads(version.stdout)["tool_version"]
    text = vemra_tune.__doc__ + vemra_tune.tune.__doc__ + vemra_tune.Error.__doc__
    for word in ("soc_version", "rank_summaries", "bucket_caps", "exit_status", "details"):
        assert word in text
    # Every option of the tool's --help but those of the text report is a keyword.
    help_text = subprocess.run([TOOL, "--help"], capture_output=True, text=True,
                               timeout=60).stdout
    keywords = vemra_tune.options()
    for name in ("work-dir", "soc-version", "tune-bank", "dry-run", "estimate-only", "plan",
                 "bucket-cap", "comm-table", "rank-summary", "profile"):
        assert "--" + name in help_text
        assert name.replace("-", "_") in keywords
    for plural, name in (("profiles", "profile"), ("rank_summaries", "rank-summary"),
                         ("bucket_caps", "bucket-cap"), ("entries", "entry")):
        assert keywords[plural]["name"] == name and keywords[plural]["repeatable"]
    for name in ("json", "tsv", "quiet", "color", "help", "version"):
        assert name not in keywords


def test_a_run_relays_only_its_own_stability_warnings(tmp_path, capfd):
    # The rank summary's run holds the library's warnings back; the next run
    # in the process must count its own, as the tool does.
    trace = os.path.join(EXAMPLES, "pytorch", "trace_rank0.json")
    vemra_tune.tune(profiles=[trace], rank_summary_out=tmp_path / "summary.json")
    capfd.readouterr()
    vemra_tune.tune(profiles=[trace], estimate_only=True)
    module = [line for line in capfd.readouterr().err.splitlines() if "stability" in line]
    done = subprocess.run([TOOL, "--profile", trace, "--estimate-only"], capture_output=True,
                          text=True, timeout=60)
    tool = [line for line in done.stderr.splitlines() if "stability" in line]
    assert module and module == tool
