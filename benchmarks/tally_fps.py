"""Frames per second of the application window on the results view: idle,
during a default benchmark run started with the view's start button, and while
the score panels fill with the result. Prints the figures side by side.

    .venv/bin/python benchmarks/tally_fps.py [--idle SECONDS] [--kernel-seconds S]

Without a DISPLAY it starts its own virtual screen (Xvfb). --kernel-seconds
sets the engine's workload (STELVIC_BENCHMARK_SECONDS); by default the
engine's own default workload runs."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")


def with_virtual_screen():
    """Re-runs this script under a private Xvfb when there is no display."""
    for n in range(90, 141):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            break
    display = ":%d" % n
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                break
            time.sleep(0.1)
        env = dict(os.environ, DISPLAY=display)
        return subprocess.call([sys.executable] + sys.argv, env=env)
    finally:
        xvfb.terminate()
        xvfb.wait()


class Frames:
    """Counts frames of the event loop over a stretch of time."""

    def __init__(self):
        self.times = []

    def frame(self):
        from kivy.base import EventLoop
        EventLoop.idle()
        self.times.append(time.perf_counter())

    def figures(self):
        if len(self.times) < 2:
            return float("nan"), float("nan"), len(self.times)
        span = self.times[-1] - self.times[0]
        gaps = [b - a for a, b in zip(self.times, self.times[1:])]
        return (len(gaps) / span if span else float("nan")), max(gaps) * 1000, len(gaps)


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
    app = kestrune.QuorvaneApp()
    app._run_prepare()
    EventLoop.start()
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
        running = Frames()
        started = time.perf_counter()
        button.dispatch("on_press")
        button.dispatch("on_release")
        while app._benchmark_running:
            running.frame()
        run_seconds = time.perf_counter() - started

        filling = Frames()
        end = time.perf_counter() + 1.5  # result hand-over and both panels' on_result
        while time.perf_counter() < end:
            filling.frame()
        filled = all(p.ids.overall_score.text for p in view.ids.results.children
                     if p.__class__.__name__ == "Score")
    finally:
        EventLoop.close()
        shutil.rmtree(home, ignore_errors=True)

    rows = (("idle", idle), ("during run", running), ("panels filling", filling))
    print("%-16s %10s %16s %8s" % ("window state", "frames/s", "longest frame ms", "frames"))
    for name, frames in rows:
        fps, longest, count = frames.figures()
        print("%-16s %10.1f %16.1f %8d" % (name, fps, longest, count))
    print("run: %.1f s, workload %s s per kernel, panels filled: %s"
          % (run_seconds, os.environ.get("STELVIC_BENCHMARK_SECONDS", "engine default"), filled))
    return 0


if __name__ == "__main__":
    sys.exit(main())
