"""Leaving the application while a benchmark or the system-information query
runs: the real host as the main module of a child process, its real window
under the test's virtual screen, the real engine mid-run. The process ends
normally, and soon."""
import json
import os
import queue
import subprocess
import sys
import threading

import pytest

from harness import HOST, PRELUDE, ROOT

# Seconds of timing per kernel measurement: a run of several seconds, so
# that each phase lasts several frames.
WORKLOAD = "0.05"
# From the moment the child leaves to the end of its process.
EXIT_WITHIN = 2.0

DRIVER = r'''
import atexit, runpy, threading
from kivy.clock import Clock

HOW, PHASE = %(how)r, %(phase)r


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
    if PHASE is None:
        # An engine whose system query measures for a while first, as one
        # that times the processor's clock would: the query's worker is
        # inside the engine, reporting, when the application is left.
        import utils.trial_run as trial_run
        engine, reports = trial_run.benchmark, []

        class MeasuringQuery:
            def get_parameters(self):
                engine.run_benchmark(callback=lambda p, m: reports.append(p),
                                     workstation=False)
                return engine.get_parameters()

        trial_run.benchmark = MeasuringQuery()
        trial_run.get_benchmark_info()
        leave_when(app, lambda: reports, lambda: {"query": reports[-1]})
        return
    app.run_benchmark(comment="")
    leave_when(app, lambda: app.progress >= PHASE,
               lambda: {"progress": app.progress,
                        "running": app._benchmark_thread.is_alive()})


def at_shutdown():
    # Registered first, so run last of the exit callbacks: just before the
    # interpreter shuts down.
    running = [t.name for t in threading.enumerate() if t.name == "Benchmark Thread"]
    print("SHUTDOWN " + json.dumps(running), flush=True)


atexit.register(at_shutdown)
Clock.schedule_once(begin)
runpy.run_path(%(kestrune)r, run_name="__main__")
'''


def leave_in_child(how, phase, stderr_path):
    """Starts the host in a child, leaves as `how` says once app.progress has
    reached `phase` (or, with none, while the system query runs); returns the
    child's facts at that moment, the benchmark threads still running when the
    interpreter began to shut down, and the exit status; fails when the child
    does not end within EXIT_WITHIN seconds of leaving."""
    code = PRELUDE + DRIVER % {"how": how, "phase": phase,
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
            status = proc.wait(timeout=EXIT_WITHIN)
        except subprocess.TimeoutExpired:
            raise AssertionError("the child was still running %.0f s after leaving"
                                 % EXIT_WITHIN)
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
    ("App.stop()", None),
], ids=["Escape early", "Escape middle", "Escape late", "back action", "window closed",
        "App.stop", "App.stop during the system query"])
def test_leaving_mid_run_ends_the_process_normally(tmp_path, how, band):
    stderr_path = tmp_path / "stderr.txt"
    facts, shutdown, status = leave_in_child(how, band and band[0], stderr_path)
    errors = stderr_path.read_text()
    if band is not None:
        low, high = band
        assert low <= facts["progress"] < high and facts["running"], facts
    assert status == 0, errors[-3000:]
    assert "terminate called" not in errors
    assert "Leaving application in progress" in errors
    # The run was stopped, and had ended, before the interpreter shut down.
    assert shutdown == [[]]
