"""Frames per second of the application window on the results view: idle,
during a default benchmark run started with the view's start button, and while
the score panels fill with the result, after a first run and again after a
second one. Prints the figures side by side, with the longest frame while the
panels fill and the time the application takes to start.

    .venv/bin/python benchmarks/tally_fps.py [--idle SECONDS] [--kernel-seconds S]

Without a DISPLAY it starts its own virtual screen (Xvfb). --kernel-seconds
sets the engine's workload (STELVIC_BENCHMARK_SECONDS); by default the
engine's own default workload runs."""
import argparse
import os
import shutil
import sys
import tempfile
import time
from virtual_screen import with_virtual_screen

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")


class Frames:
    """Counts frames of the event loop over a stretch of time, with the
    processor time of each frame, which the load of other processes disturbs
    less: of the whole process (the software rasterizer's threads included)
    and of the main thread alone (the toolkit's own work)."""

    def __init__(self):
        self.times = []
        self.cpu = []
        self.main = []

    def frame(self):
        from kivy.base import EventLoop
        EventLoop.idle()
        self.times.append(time.perf_counter())
        self.cpu.append(time.process_time())
        self.main.append(time.thread_time())

    def figures(self):
        if len(self.times) < 2:
            return float("nan"), float("nan"), len(self.times)
        span = self.times[-1] - self.times[0]
        gaps = [b - a for a, b in zip(self.times, self.times[1:])]
        return (len(gaps) / span if span else float("nan")), max(gaps) * 1000, len(gaps)

    def longest_cpu(self, main_thread=False):
        times = self.main if main_thread else self.cpu
        gaps = [b - a for a, b in zip(times, times[1:])]
        return max(gaps) * 1000 if gaps else float("nan")

    def span(self):
        return self.times[-1] - self.times[0] if len(self.times) > 1 else float("nan")


def panels_filled(app, view):
    """Both panels show this record's overall score and one row per kernel
    with its figures."""
    record = app.result
    if not app._result_instance or not record.get("full_result"):
        return False
    for p in (w for w in view.ids.results.children if w.__class__.__name__ == "Score"):
        pass_record = record["full_result"][p.optimized]
        if p.ids.overall_score.text != format(pass_record["score"], "05.0f"):
            return False
        rows = list(reversed(p.ids.kernel_box.children))
        kernels = pass_record["detailed"]["single_core"]["kernels"]
        expected = [format(kernels[int(k) - 1], "0.0f") for k in app.kernel_keys]
        if [getattr(r, "value", None) for r in rows] != expected:
            return False
    return True


def run_and_fill(app, view, button, limit=10.0):
    """One run through the start button. Returns the frames of the run, the
    frames from its end until both panels are filled (and drawn), and
    whether they were filled within `limit` seconds."""
    earlier = app._result_instance
    running = Frames()
    button.dispatch("on_press")
    button.dispatch("on_release")
    while app._benchmark_running:
        running.frame()
    filling = Frames()
    filling.frame()
    end = time.perf_counter() + limit
    while time.perf_counter() < end and (app._result_instance is earlier
                                         or not panels_filled(app, view)):
        filling.frame()
    filled_after = filling.span()
    for _ in range(3):
        filling.frame()
    filled = app._result_instance is not earlier and panels_filled(app, view)
    return running, filling, filled, filled_after


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of idle measurement")
    parser.add_argument("--kernel-seconds", help="engine workload per kernel (default: the engine's)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()

    home = tempfile.mkdtemp(prefix="tally_fps_kivy_")
    os.environ.setdefault("KIVY_HOME", home)
    os.environ["KIVY_NO_ARGS"] = "1"
    os.environ.setdefault("KIVY_NO_CONSOLELOG", "1")
    if args.kernel_seconds:
        os.environ["STELVIC_BENCHMARK_SECONDS"] = args.kernel_seconds
    sys.path.insert(0, HOST)
    import sitepaths
    sitepaths.install()
    import kestrune
    globals()["__version__"] = kestrune.__version__  # the host's main module offers it

    from kivy.base import EventLoop
    started, started_cpu = time.perf_counter(), time.process_time()
    app = kestrune.QuorvaneApp()
    app._run_prepare()
    EventLoop.start()
    EventLoop.idle()
    start_up = (time.perf_counter() - started, time.process_time() - started_cpu)
    try:
        view = app.tally_view
        if view is None:
            print("uix.tally_view is not built")
            return 1
        warm = Frames()
        end = time.perf_counter() + 1.0
        while time.perf_counter() < end:
            warm.frame()

        idle = Frames()
        end = time.perf_counter() + args.idle
        while time.perf_counter() < end:
            idle.frame()

        button = next(w for w in view.walk() if w.__class__.__name__ == "Button")
        running, filling, filled, filled_after = run_and_fill(app, view, button)
        # A second run fills the panels again, over the first result.
        _, refilling, refilled, refilled_after = run_and_fill(app, view, button)
    finally:
        EventLoop.close()
        shutil.rmtree(home, ignore_errors=True)

    rows = (("idle", idle), ("during run", running), ("panels filling", filling),
            ("panels refilling", refilling))
    print("%-17s %9s %11s %11s %11s %7s" % ("window state", "frames/s", "longest", "longest",
                                            "longest", "frames"))
    print("%-17s %9s %11s %11s %11s %7s" % ("", "", "frame ms", "cpu ms", "main cpu ms", ""))
    for name, frames in rows:
        fps, longest, count = frames.figures()
        print("%-17s %9.1f %11.1f %11.1f %11.1f %7d" % (
            name, fps, longest, frames.longest_cpu(), frames.longest_cpu(main_thread=True), count))
    print("start-up to the first frame: %.2f s (processor %.2f s)" % start_up)
    print("run: %.1f s, workload %s s per kernel" % (
        running.span(), os.environ.get("STELVIC_BENCHMARK_SECONDS", "engine default")))
    print("panels filled: %s, %.2f s after the run; second run: %s, %.2f s" % (
        filled, filled_after, refilled, refilled_after))
    longest = max(filling.figures()[1], refilling.figures()[1])
    main = max(filling.longest_cpu(True), refilling.longest_cpu(True))
    print("longest frame while the panels fill: %.1f ms, main thread %.1f ms of processor "
          "(goal: at most 100 ms)" % (longest, main))
    return 0


if __name__ == "__main__":
    sys.exit(main())
