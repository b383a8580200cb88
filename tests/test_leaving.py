"""Leaving the application while a benchmark or the system-information query
runs: the real host as the main module of a child process, its real window
under the test's virtual screen, the real engine mid-run, all of the
lock-checked build. The process ends normally, its workers stopped or left
as the runner's exit callback decides, in an order the child itself reports."""
import json
import os
import queue
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import HANG_GUARD, HOST, LOCK_CHECKED, PRELUDE, ROOT

# Seconds of timing per kernel measurement: a run of several seconds, so
# that each phase lasts several frames.
WORKLOAD = "0.05"
# Children at a time in the repeated leaving.
AT_ONCE = max(4, min(10, os.cpu_count() or 1))

DRIVER = r'''
import atexit, runpy, threading
from kivy.clock import Clock

HOW, PHASE, WORKER, HOLD = %(how)r, %(phase)r, %(worker)r, %(hold)r

if HOLD:
    # Registered first, so run last of the exit callbacks: holds the lock, in
    # C, for a few tenths of a second, so that a worker still inside the
    # engine waits for it there when the interpreter begins to shut down.
    atexit.register(sum, range(10000000))


def leave(app):
    if HOW == "Escape":
        from kivy.core.window import Window
        # As the window hands on a key press.
        if not Window.dispatch("on_key_down", 27, 41, None, []):
            Window.dispatch("on_keyboard", 27, 41, None, [])
    elif HOW == "back action":
        import utils
        utils.go_back_in_history()
    elif HOW == "window closed":
        from kivy.base import EventLoop
        from kivy.core.window import Window
        # As the window does when its close button is pressed.
        if not Window.dispatch("on_request_close"):
            EventLoop.quit = True
    else:
        app.stop()


def leave_when(app, ready, facts):
    def watch(_dt):
        if ready():
            print("LEAVING " + json.dumps(facts()), flush=True)
            leave(app)
            return False
    Clock.schedule_interval(watch, 0)


def begin(_dt):
    from kivy.app import App
    app = App.get_running_app()
    if WORKER == "run":
        app.run_benchmark(comment="")
        leave_when(app, lambda: app.progress >= PHASE,
                   lambda: {"progress": app.progress,
                            "running": app._benchmark_thread.is_alive()})
        return
    # The engine measures for a while inside the call that the worker makes,
    # as an engine whose system query times the processor's clock would: the
    # worker is inside the engine, reporting, when the application is left.
    # A stop lands in a callback of interpreted code; a built-in callback runs
    # none, so the exit callback's stop cannot reach the worker.
    import utils.trial_run as trial_run
    engine, reports = trial_run.benchmark, {}
    report = reports.__setitem__ if WORKER.startswith("unstoppable") else (
        lambda p, m: reports.__setitem__(p, m))

    class Measuring:
        def get_parameters(self):
            engine.run_benchmark(callback=report, workstation=False)
            return engine.get_parameters()

        def run_benchmark(self, **keywords):
            return engine.run_benchmark(callback=report, workstation=False)

    trial_run.benchmark = Measuring()
    if WORKER.endswith("query"):
        trial_run.get_benchmark_info()
    else:
        app.run_benchmark(comment="")
    leave_when(app, lambda: reports, lambda: {"reports": len(reports)})


def at_shutdown():
    # Registered before the runner's exit callback, so run after it: the
    # threads still running once that callback has stopped and waited for
    # them, just before the interpreter shuts down.
    running = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    print("SHUTDOWN " + json.dumps(running), flush=True)


# The runner registers its exit callback when its module is imported.
assert "utils.trial_run" not in sys.modules
atexit.register(at_shutdown)
Clock.schedule_once(begin)
runpy.run_path(%(kestrune)r, run_name="__main__")
'''


def leave_in_child(how, stderr_path, phase=None, worker="run", hold=False):
    """Starts the host in a child with `worker` inside the engine ("run": the
    runner's own run, left once app.progress has reached `phase`; else a run
    or query of the measuring engine above, left at its first report), leaves
    as `how` says, with the lock held at the end of exit when `hold`; returns
    the child's facts at that moment, the threads still running when the
    interpreter began to shut down (after the runner's exit callback), and the
    exit status; fails when the child hangs after leaving."""
    code = PRELUDE + LOCK_CHECKED + DRIVER % {
        "how": how, "phase": phase, "worker": worker, "hold": hold,
        "kestrune": os.path.join(HOST, "kestrune.py")}
    env = dict(os.environ, STELVIC_BENCHMARK_SECONDS=WORKLOAD)
    env.pop("KIVY_NO_CONSOLELOG", None)  # keep the child's errors visible
    with open(stderr_path, "w") as err:
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                stderr=err, text=True, env=env, cwd=ROOT)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout],
                              daemon=True)
    reader.start()
    try:
        facts = None
        while facts is None:
            try:
                line = lines.get(timeout=120)
            except queue.Empty:
                raise AssertionError("the child never left")
            if line.startswith("LEAVING "):
                facts = json.loads(line[len("LEAVING "):])
            elif proc.poll() is not None and lines.empty():
                raise AssertionError("the child ended before it left (%d)" % proc.returncode)
        try:
            status = proc.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            raise AssertionError("the child hangs: still running %.0f s after leaving"
                                 % HANG_GUARD)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join(10)
    rest = []
    while not lines.empty():
        rest.append(lines.get_nowait())
    shutdown = [json.loads(line[len("SHUTDOWN "):]) for line in rest
                if line.startswith("SHUTDOWN ")]
    return facts, shutdown, status


# Each phase of a run as a band of app.progress: the child leaves at the first
# frame that shows the band's low end.
EARLY, MIDDLE, LATE = (1, 34), (50, 67), (90, 100)


@pytest.mark.parametrize("how, band", [
    ("Escape", EARLY),
    ("Escape", MIDDLE),
    ("Escape", LATE),
    ("back action", MIDDLE),
    ("window closed", MIDDLE),
    ("App.stop()", MIDDLE),
], ids=["Escape early", "Escape middle", "Escape late", "back action", "window closed",
        "App.stop"])
def test_leaving_mid_run_ends_the_process_normally(tmp_path, how, band):
    stderr_path = tmp_path / "stderr.txt"
    facts, shutdown, status = leave_in_child(how, stderr_path, phase=band[0])
    errors = stderr_path.read_text()
    low, high = band
    assert low <= facts["progress"] < high and facts["running"], facts
    assert status == 0, errors[-3000:]
    assert "terminate called" not in errors
    assert "Leaving application in progress" in errors
    # The run was stopped, and had ended, before the interpreter shut down.
    assert shutdown == [[]]


def test_leaving_during_the_system_query_again_and_again(tmp_path):
    # Twenty leavings, several children at a time. The last exit callback holds
    # the lock: a worker that the runner's exit callback left running waits
    # for it inside the engine while the interpreter shuts down.
    def leave(n):
        stderr_path = tmp_path / ("stderr-%d.txt" % n)
        _, shutdown, status = leave_in_child("App.stop()", stderr_path, worker="query",
                                             hold=True)
        return status, shutdown, stderr_path.read_text()

    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(leave, range(20)))
    failed = [(status, errors[-3000:]) for status, _, errors in outcomes
              if status != 0 or "terminate called" in errors]
    assert failed == []
    # The query was stopped, and had ended, before the interpreter shut down.
    assert [shutdown for _, shutdown, _ in outcomes] == [[[]]] * 20


@pytest.mark.parametrize("worker, thread", [("unstoppable run", "Benchmark Thread"),
                                            ("unstoppable query", "(_get_results)")])
def test_a_worker_left_inside_the_engine_ends_with_the_process(tmp_path, worker, thread):
    # The exit callback's stop cannot reach this worker, and its wait for it
    # (a second) runs out: the interpreter shuts down with the worker still
    # inside the engine, waiting there for the lock.
    stderr_path = tmp_path / "stderr.txt"
    _, shutdown, status = leave_in_child("App.stop()", stderr_path, worker=worker, hold=True)
    errors = stderr_path.read_text()
    assert status == 0, errors[-3000:]
    assert "terminate called" not in errors
    (running,), = shutdown
    assert running.endswith(thread)
