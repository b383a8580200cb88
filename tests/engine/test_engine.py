"""The engine stand-in `stelvic_benchmark`, run for real on its smallest workload."""
import ctypes
import html
import math
import os
import statistics
import subprocess
import sys
import threading
import time

import pytest

from harness import CHECKED_TREE

PASSES = ("non_optimized", "optimized")
KINDS = ("single_core", "multi_core", "quad_core", "workstation")
ENGINE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "standins", "engine")
STATS = ("maximum", "average", "geometric", "harmonic", "minimum")


def os_threads():
    return len(os.listdir("/proc/self/task"))


def os_threads_back_to(expected, timeout=2.0):
    """A joined thread leaves the OS's table a moment after join() returns."""
    end = time.monotonic() + timeout
    while os_threads() != expected and time.monotonic() < end:
        time.sleep(0.01)
    return os_threads() == expected


def core_results(runs):
    for workstation, (result, _, _) in runs.items():
        for name in PASSES:
            for kind, core in result.result["full_result"][name]["detailed"].items():
                if core:
                    yield workstation, name, kind, core


# --- the result record -------------------------------------------------------

@pytest.mark.parametrize("workstation", [False, True])
def test_record_layout(runs, workstation):
    result, comment, _ = runs[workstation]
    record = result.result
    assert record is result.result
    assert list(record)[:4] == ["full_result", "timestamp", "comment", "system_info"]
    assert record["comment"] == comment
    assert isinstance(record["timestamp"], str) and record["timestamp"]
    assert set(record["full_result"]) == set(PASSES)
    for name in PASSES:
        pass_record = record["full_result"][name]
        assert pass_record["score"] > 0
        detailed = pass_record["detailed"]
        assert list(detailed) == list(KINDS)
        if not workstation:
            assert detailed["workstation"] is False
        for kind in KINDS if workstation else KINDS[:3]:
            core = detailed[kind]
            assert set(core) == {"score", "ratio", "kernels", *STATS}
            assert len(core["kernels"]) == 24
            assert all(isinstance(v, float) and math.isfinite(v) and v > 0
                       for v in core["kernels"])
    info = record["system_info"]
    assert info["cpu_core_count"] == os.cpu_count()
    assert isinstance(info["cpu_name"], str) and info["cpu_name"].strip()
    assert info["System"] == "_".join(info["cpu_name"].split())
    assert {"version_info", "compiler_info"} <= set(info)


def test_statistics_and_scores(runs):
    checked = 0
    for _, name, kind, core in core_results(runs):
        k = core["kernels"]
        expected = {"maximum": max(k), "minimum": min(k), "average": statistics.fmean(k),
                    "geometric": statistics.geometric_mean(k),
                    "harmonic": statistics.harmonic_mean(k)}
        for stat, value in expected.items():
            assert core[stat] == pytest.approx(value, rel=1e-9), (name, kind, stat)
        checked += 1
    assert checked == 2 * 3 + 2 * 4
    for workstation, (result, _, _) in runs.items():
        for name in PASSES:
            pass_record = result.result["full_result"][name]
            d = pass_record["detailed"]
            single = d["single_core"]["score"]
            for kind in KINDS:
                if d[kind]:
                    assert d[kind]["score"] == pytest.approx(d[kind]["geometric"])
                    assert d[kind]["ratio"] == pytest.approx(d[kind]["score"] / single)
            cores = [d[kind]["score"] for kind in KINDS[:3]]
            assert pass_record["score"] == pytest.approx(math.prod(cores) ** (1 / 3))


def test_get_parameters_gives_a_new_mutable_dict(engine):
    bench = engine.Benchmark()
    first, second = bench.get_parameters(), bench.get_parameters()
    assert first is not second and first == second
    first["cpu_name"] = "changed"
    assert "cpu_name" not in bench.get_parameters()
    assert first["cpu_core_count"] == os.cpu_count()
    compiler = first["compiler_info"]
    assert "-O0" in compiler and "-O3" in compiler and any(c.isdigit() for c in compiler)


def test_progress_reports(runs):
    for result, _, reports in runs.values():
        progress = [p for p, _ in reports]
        assert all(0 <= p <= 100 for p in progress)
        assert progress == sorted(progress) and progress[-1] == 100
        messages = [m.decode("utf-8") for _, m in reports]
        assert "Optimized: multi core, kernel 7" in messages
        assert "Non-optimized: single core, kernel 24" in messages


# --- both builds did the same arithmetic -------------------------------------

def test_both_builds_agree_on_every_kernel(engine):
    checks = engine._check_values()
    plain, tuned = checks["non_optimized"], checks["optimized"]
    assert len(plain) == len(tuned) == 24
    assert all(math.isfinite(v) for v in plain)
    assert len(set(plain)) == 24
    engine._compare_checks(plain, tuned)


@pytest.mark.parametrize("kernel, skew, fails", [
    (7, 1 + 1e-6, True),
    (1, float("nan"), True),
    (24, 1 + 1e-13, False),
])
def test_a_check_mismatch_fails(engine, kernel, skew, fails):
    plain = engine._check_values()["non_optimized"]
    tuned = list(plain)
    tuned[kernel - 1] *= skew
    if fails:
        with pytest.raises(RuntimeError, match=r"kernel %d \(" % kernel):
            engine._compare_checks(plain, tuned)
    else:
        engine._compare_checks(plain, tuned)


# --- reports -----------------------------------------------------------------

def test_text_report_layout(runs, tmp_path):
    result, comment, _ = runs[True]
    path = tmp_path / "results.txt"
    assert result.print_results_text(str(path)) is None
    text = path.read_bytes().decode("utf-8")
    lines = text.split("\n")
    items = [line for line in lines if line]
    assert all(" - " in line for line in items)
    info = result.result["system_info"]
    cpu = [line for line in lines if line.lower().startswith("cpu name")]
    assert cpu == ["CPU Name - " + info["cpu_name"]]
    comments = [line for line in lines if line.lower().startswith("comment")]
    assert comments == ["Comment - " + comment]
    for name, label in (("non_optimized", "Non-optimized"), ("optimized", "Optimized")):
        score = result.result["full_result"][name]["score"]
        assert "%s Score - %.2f" % (label, score) in lines


def test_text_report_comment_blank_without_comment(runs, tmp_path):
    result, _, _ = runs[False]
    path = tmp_path / "r.txt"
    result.print_results_text(path)
    lines = path.read_text(encoding="utf-8").split("\n")
    assert [line for line in lines if line.lower().startswith("comment")] == ["Comment - "]


def test_html_report_layout(runs, tmp_path):
    result, comment, _ = runs[True]
    path = tmp_path / "results.html"
    result.print_results_html(str(path))
    page = path.read_text(encoding="utf-8")
    lines = page.split("\n")
    assert lines[0].lower().startswith("<!doctype html") and "</html>" in lines[-2]
    assert "Quorvane lib" in page
    assert all(line.count("<td") + line.count("<th") <= 1 for line in lines)
    info = result.result["system_info"]
    for word, value in (("cpu name", info["cpu_name"]), ("comment", comment)):
        at = [i for i, line in enumerate(lines) if word in line.lower()]
        assert len(at) == 1, word
        assert lines[at[0]].strip().startswith("<td")
        assert lines[at[0] + 1].strip() == '<td colspan="4">%s</td>' % html.escape(value)


@pytest.mark.parametrize("method", ["print_results_text", "print_results_html"])
def test_a_report_replaces_an_older_file_whole(runs, tmp_path, method):
    result, _, _ = runs[False]
    path = tmp_path / "report"
    path.write_text("old " * 100000)
    getattr(result, method)(str(path))
    fresh = path.read_text(encoding="utf-8")
    assert "old" not in fresh and "Quorvane lib" in fresh
    assert os.listdir(tmp_path) == ["report"]


@pytest.mark.parametrize("method", ["print_results_text", "print_results_html"])
@pytest.mark.parametrize("target, error", [
    ("missing/report", FileNotFoundError),
    ("folder", IsADirectoryError),
])
def test_an_unwritable_path_raises_and_leaves_nothing(runs, tmp_path, method, target, error):
    result, _, _ = runs[False]
    (tmp_path / "folder").mkdir()
    path = str(tmp_path / target)
    with pytest.raises(error) as caught:
        getattr(result, method)(path)
    assert path in str(caught.value)
    assert os.listdir(tmp_path) == ["folder"] and os.listdir(tmp_path / "folder") == []


# --- bad input ---------------------------------------------------------------

def quiet(progress, message):
    pass


@pytest.mark.parametrize("call, words", [
    (lambda b: b.run_benchmark(quiet, workstation=False), "incompatible"),
    (lambda b: b.run_benchmark(workstation=False), "incompatible"),
    (lambda b: b.run_benchmark(callback=quiet), "incompatible"),
    (lambda b: b.run_benchmark(callback=quiet, workstation=False, comments="x"), "incompatible"),
    (lambda b: b.run_benchmark(callback=5, workstation=False), "callable"),
    (lambda b: b.run_benchmark(callback=quiet, comment=5, workstation=False), "comment"),
])
def test_bad_arguments_are_refused_before_any_work(engine, monkeypatch, call, words):
    # A workload on which a started run would take many minutes: a refusal
    # after any work would not come back within the bound, which only guards
    # against that hang.
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "20")
    start = time.monotonic()
    with pytest.raises(TypeError, match=words):
        call(engine.Benchmark())
    assert time.monotonic() - start < 60


def test_benchmark_takes_no_arguments(engine):
    with pytest.raises(TypeError):
        engine.Benchmark(1)


@pytest.mark.parametrize("value", ["abc", "0", "-1", "nan", "inf", "1e9", "0.5s"])
def test_invalid_workload_is_refused(engine, monkeypatch, value):
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", value)
    with pytest.raises(ValueError, match="STELVIC_BENCHMARK_SECONDS"):
        engine.Benchmark().run_benchmark(callback=quiet, workstation=False)


# --- threads: stopping, the interpreter lock ---------------------------------

class Stop(Exception):
    pass


def run_in_thread(engine, callback):
    """Starts a run on a thread of its own; returns (thread, outcome dict)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = engine.Benchmark().run_benchmark(callback=callback,
                                                                 workstation=True)
        except BaseException as error:  # noqa: B902 - the stop is what we want to see
            outcome["error"] = error
        outcome["ended"] = time.monotonic()

    thread = threading.Thread(target=body, name="Benchmark Thread", daemon=True)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("how", ["callback raises", "SystemExit injected"])
def test_a_stop_ends_the_run_promptly_and_leaves_no_thread(engine, monkeypatch, how):
    # Each kernel measurement takes a tenth of a second: a whole run would
    # take more than twenty seconds.
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "0.1")
    python_before, os_before = threading.active_count(), os_threads()
    calls = []
    stop = Stop("stop now")
    inject = threading.Event()

    def callback(progress, message):
        calls.append(message)
        if b"multi core" in message:
            inject.set()
            if how == "callback raises":
                raise stop

    thread, outcome = run_in_thread(engine, callback)
    assert inject.wait(30), "the run never reached its multi-core part"
    stopped = time.monotonic()
    if how == "SystemExit injected":
        marked = ctypes.pythonapi.PyThreadState_SetAsyncExc(
            ctypes.c_ulong(thread.ident), ctypes.py_object(SystemExit))
        assert marked == 1
    thread.join(10)
    assert not thread.is_alive()
    assert outcome["ended"] - stopped < 2
    if how == "callback raises":
        assert outcome["error"] is stop
    else:
        assert type(outcome["error"]) is SystemExit
    assert "result" not in outcome
    assert threading.active_count() == python_before
    assert os_threads_back_to(os_before)


def test_progress_comes_at_least_every_tenth_of_a_second(engine, monkeypatch):
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "0.5")
    times = []

    def callback(progress, message):
        times.append(time.monotonic())
        if times[-1] - times[0] > 1.5:
            raise Stop()

    with pytest.raises(Stop):
        engine.Benchmark().run_benchmark(callback=callback, workstation=False)
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) < 0.15


def test_the_lock_is_released_while_kernels_run(engine, monkeypatch):
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "0.002")
    python_before, os_before = threading.active_count(), os_threads()
    counter = {"n": 0, "on": True}

    def count():
        while counter["on"]:
            counter["n"] += 1

    def rate(seconds):
        start_n, start = counter["n"], time.monotonic()
        time.sleep(seconds)
        return (counter["n"] - start_n) / (time.monotonic() - start)

    counting = threading.Thread(target=count)
    counting.start()
    alone = rate(0.3)
    start_n, start = counter["n"], time.monotonic()
    # A built-in callback runs no interpreted code, so it never hands the lock
    # over by itself: only the engine's own release lets the counter run.
    reports = {}
    engine.Benchmark().run_benchmark(callback=reports.__setitem__, workstation=False)
    during = (counter["n"] - start_n) / (time.monotonic() - start)
    counter["on"] = False
    counting.join()
    assert during > 0.2 * alone
    assert max(reports) == 100
    assert threading.active_count() == python_before
    assert os_threads_back_to(os_before)


# A run on a daemon thread while the main thread leaves: the child ends with
# the run still going, so the interpreter shuts down under it. The child runs
# the lock-checked build of the engine.
LEFT_MID_RUN = r'''
import atexit, functools, os, sys, threading, time
sys.path.insert(0, %(engine_dir)r)
import stelvic_benchmark

reports = {}
%(shutdown)s
run = functools.partial(stelvic_benchmark.Benchmark().run_benchmark,
                        callback=reports.__setitem__, workstation=False)
thread = threading.Thread(target=run, daemon=True)
thread.start()
while not reports:
    time.sleep(0.01)
print("left at", max(reports), "running", thread.is_alive(), flush=True)
'''

# Cleared with the main module's globals while the interpreter shuts down;
# sleeps there with the lock released, across several of the engine's reports.
SLEEPS_IN_SHUTDOWN = r'''
class Shutdown:
    def __init__(self, reports):
        self.reports, self.sleep, self.write = reports, time.sleep, os.write

    def __del__(self):
        before = len(self.reports)
        self.sleep(0.4)
        self.write(1, b"reports during shutdown %d\n" % (len(self.reports) - before))


shutdown = Shutdown(reports)
'''

# The last exit callback holds the lock, in C, for a few tenths of a second:
# the engine's next report waits for it and is still waiting when the
# interpreter begins to shut down.
HOLDS_THE_LOCK_INTO_SHUTDOWN = r'''
atexit.register(sum, range(30000000))
'''


@pytest.mark.parametrize("shutdown", [SLEEPS_IN_SHUTDOWN, HOLDS_THE_LOCK_INTO_SHUTDOWN],
                         ids=["report while shutting down", "lock awaited into shutdown"])
def test_a_run_outlives_the_interpreter_without_aborting(shutdown):
    engine_dir = os.path.join(CHECKED_TREE, "standins", "engine")
    script = LEFT_MID_RUN % {"engine_dir": engine_dir, "shutdown": shutdown}
    env = dict(os.environ, STELVIC_BENCHMARK_SECONDS="0.05")  # a run of several seconds
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert "running True" in proc.stdout
    if shutdown is SLEEPS_IN_SHUTDOWN:
        # The reports due meanwhile were not made: nothing ran in the interpreter.
        assert proc.stdout.splitlines()[-1] == "reports during shutdown 0"


def test_multi_phase_initialisation():
    script = (
        "import importlib.util, sys\n"
        "sys.path.insert(0, %r)\n"
        "spec = importlib.util.find_spec('stelvic_benchmark')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "assert not hasattr(m, 'Benchmark')\n"
        "spec.loader.exec_module(m)\n"
        "assert hasattr(m, 'Benchmark')\n" % ENGINE_DIR)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
