"""Frames per second of the application window on the results view: idle,
during a default benchmark run started with the view's start button, and after
each of three runs in one window, from the run's end until the window is quiet
again (the score panels filled and drawn, the collector's work done). Prints
the figures side by side, with the longest frame after each run, its parts, and
the time the application takes to start.

    .venv/bin/python benchmarks/tally_fps.py [--idle SECONDS] [--kernel-seconds S]

Without a DISPLAY it starts its own virtual screen (Xvfb). --kernel-seconds
sets the engine's workload (STELVIC_BENCHMARK_SECONDS); by default the
engine's own default workload runs."""
import argparse
import functools
import os
import shutil
import sys
import tempfile
import time
from virtual_screen import with_virtual_screen

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")


class Sections:
    """Wall time spent in named parts of the frames, each part counted apart
    from the parts that run inside it."""

    def __init__(self):
        self.stack = []  # [name, start, time of the parts inside]
        self.totals = {}
        self.counts = dict.fromkeys(COLLECTOR, 0)

    def enter(self, name):
        self.stack.append([name, time.perf_counter(), 0.0])

    def leave(self):
        name, start, inner = self.stack.pop()
        spent = time.perf_counter() - start
        self.totals[name] = self.totals.get(name, 0.0) + spent - inner
        if self.stack:
            self.stack[-1][2] += spent

    def wrap(self, name, fn):
        # The toolkit's clock calls a method back by its name.
        @functools.wraps(fn)
        def timed(*args, **kwargs):
            self.enter(name)
            try:
                return fn(*args, **kwargs)
            finally:
                self.leave()
        return timed

    def take(self):
        """The parts' times since the last call, and the collector's passes."""
        totals, self.totals = self.totals, {}
        counts, self.counts = self.counts, dict.fromkeys(COLLECTOR, 0)
        return totals, counts

    def watch(self):
        """Times the toolkit's parts of a frame: widgets built from their rules,
        label textures (text layout, rasterizing, upload), layout passes and the
        collector's passes. Call before the application builds its widgets."""
        import gc
        from kivy.lang import Builder
        from kivy.uix import layout
        # The toolkit's layouts, loaded so that their own do_layout is timed too.
        from kivy.uix import anchorlayout, boxlayout, floatlayout, gridlayout  # noqa: F401
        from kivy.uix import relativelayout, stacklayout  # noqa: F401
        from kivy.uix.label import Label
        Builder.apply = self.wrap("widgets built from their rules", Builder.apply)
        Label.texture_update = self.wrap("label textures", Label.texture_update)
        classes, seen = [layout.Layout], set()
        while classes:
            cls = classes.pop()
            if cls in seen:
                continue
            seen.add(cls)
            classes.extend(cls.__subclasses__())
            if "do_layout" in vars(cls):
                cls.do_layout = self.wrap("layout", vars(cls)["do_layout"])
        def collector(phase, info):
            if phase == "start":
                self.enter(COLLECTOR[info["generation"] == 2])
            else:
                self.leave()
                self.counts[COLLECTOR[info["generation"] == 2]] += 1
        gc.callbacks.append(collector)


COLLECTOR = ("collector, young passes", "collector, full passes")
SECTIONS = Sections()
PARTS = ("on_result calls", "widgets built from their rules", "label textures", "layout") + \
    COLLECTOR + ("drawing", "wait for the frame rate", "clock, input, other")


def frame_in_parts():
    """One frame of the event loop, the steps of EventLoop.idle, timed in parts."""
    from kivy.base import EventLoop
    from kivy.clock import Clock
    from kivy.lang import Builder
    SECTIONS.enter("clock, input, other")
    # Clock.tick(), with its wait for the frame rate's next frame apart.
    Clock.pre_idle()
    ts = Clock.time()
    SECTIONS.enter("wait for the frame rate")
    current = Clock.idle()
    SECTIONS.leave()
    Clock.post_idle(ts, current)
    EventLoop.dispatch_input()
    Builder.sync()
    Clock.tick_draw()
    Builder.sync()
    window = EventLoop.window
    if window and window.canvas.needs_redraw:
        SECTIONS.enter("drawing")
        window.dispatch("on_draw")
        window.dispatch("on_flip")
        SECTIONS.leave()
    SECTIONS.leave()
    return SECTIONS.take()


class Frames:
    """Counts frames of the event loop over a stretch of time, with the
    processor time of each frame, which the load of other processes disturbs
    less: of the whole process (the software rasterizer's threads included)
    and of the main thread alone (the toolkit's own work); and the parts of
    each frame's time."""

    def __init__(self):
        self.times = []
        self.cpu = []
        self.main = []
        self.parts = []

    def frame(self):
        self.parts.append(frame_in_parts())
        self.times.append(time.perf_counter())
        self.cpu.append(time.process_time())
        self.main.append(time.thread_time())

    def longest_parts(self):
        """The longest frame in ms, its parts in ms and its collector passes."""
        gaps = [b - a for a, b in zip(self.times, self.times[1:])]
        at = max(range(len(gaps)), key=gaps.__getitem__)
        totals, counts = self.parts[at + 1]
        return gaps[at] * 1000, {k: v * 1000 for k, v in totals.items()}, counts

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


def kernel_row_texts(app, pass_record):
    """The kernel rows' keyword arguments for one pass, as the panel shows them."""
    d = pass_record["detailed"]

    def figure(kind, n):
        return format(d[kind]["kernels"][n], "0.0f") if d[kind] else "N/A"
    return [dict(loop_hash=str(k) + ".", text=str(name), value=figure("single_core", int(k) - 1),
                 value1=figure("multi_core", int(k) - 1), value2=figure("quad_core", int(k) - 1),
                 value3=figure("workstation", int(k) - 1))
            for k, name in app.kernel_keys.items()]


def reference_frame(app, view, record):
    """The plain reference: the two panels' kernel rows built through
    Factory.ResultItem into two plain boxes as wide as the kernel boxes, in one
    frame of the window. Returns its frames and the figures' digits."""
    from kivy.clock import Clock
    from kivy.core.window import Window
    from kivy.factory import Factory
    from kivy.uix.boxlayout import BoxLayout
    from kivy.uix.widget import Widget
    scores = [w for w in view.ids.results.children if w.__class__.__name__ == "Score"]
    holder = Widget()
    boxes = []
    for p in scores:
        box = BoxLayout(orientation="vertical", size_hint=(None, None),
                        width=p.ids.kernel_box.width)
        box.bind(minimum_height=box.setter("height"))
        holder.add_widget(box)
        boxes.append((box, kernel_row_texts(app, record["full_result"][p.optimized])))
    Window.add_widget(holder)
    frames = Frames()
    for _ in range(3):
        frames.frame()

    def build(_dt):
        for box, rows in boxes:
            for row in rows:
                box.add_widget(Factory.ResultItem(**row))
    Clock.schedule_once(build, 0)
    for _ in range(4):
        frames.frame()
    Window.remove_widget(holder)
    for _ in range(2):
        frames.frame()
    digits = {len(r["value1"]) for _, rows in boxes for r in rows}
    return frames, sum(len(rows) for _, rows in boxes), digits


# Parts of a frame that show the window still at work after a run: the fill,
# rows built, textures rendered, the collector's full passes.
BUSY = ("on_result calls", "widgets built from their rules", "label textures",
        COLLECTOR[1])


def run_and_fill(app, view, button, quiet=1.0, at_least=1.5, limit=20.0):
    """One run through the start button. Returns the frames of the run, the
    frames from its end until the window is quiet again (both panels filled
    and drawn, at least `at_least` seconds after the run, then `quiet` seconds
    of frames without any busy part), whether the panels were filled, and the
    seconds from the run's end until they were filled and until it was quiet."""
    earlier = app._result_instance
    running = Frames()
    button.dispatch("on_press")
    button.dispatch("on_release")
    while app._benchmark_running:
        running.frame()
    after = Frames()
    after.frame()
    ended = after.times[0]
    end = ended + limit
    filled_after = float("nan")
    calm_since = None
    while after.times[-1] < end:
        after.frame()
        now = after.times[-1]
        if filled_after != filled_after:  # not filled yet
            if app._result_instance is not earlier and panels_filled(app, view):
                filled_after = now - ended
            continue
        totals = after.parts[-1][0]
        if any(totals.get(name, 0.0) > 0 for name in BUSY):
            calm_since = None
        elif calm_since is None:
            calm_since = now
        if calm_since is not None and now - calm_since >= quiet and now - ended >= at_least:
            break
    filled = app._result_instance is not earlier and panels_filled(app, view)
    return running, after, filled, filled_after, after.times[-1] - ended


RUNS = 3


def collector_total(frames):
    """The collector's full passes over the frames, and their time in ms."""
    count = sum(counts[COLLECTOR[1]] for _, counts in frames.parts)
    spent = sum(totals.get(COLLECTOR[1], 0.0) for totals, _ in frames.parts)
    return count, spent * 1000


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
    SECTIONS.watch()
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

        view.on_result = SECTIONS.wrap("on_result calls", view.on_result)
        button = next(w for w in view.walk() if w.__class__.__name__ == "Button")
        # Three runs in one window, each filling the panels over the last.
        runs = [run_and_fill(app, view, button) for _ in range(RUNS)]
        reference, reference_rows, digits = reference_frame(app, view, app.result)
    finally:
        EventLoop.close()
        shutil.rmtree(home, ignore_errors=True)

    rows = [("idle", idle), ("during run", runs[0][0])] + [
        ("after run %d" % (n + 1), run[1]) for n, run in enumerate(runs)]
    print("%-17s %9s %11s %11s %11s %7s" % ("window state", "frames/s", "longest", "longest",
                                            "longest", "frames"))
    print("%-17s %9s %11s %11s %11s %7s" % ("", "", "frame ms", "cpu ms", "main cpu ms", ""))
    for name, frames in rows:
        fps, longest, count = frames.figures()
        print("%-17s %9.1f %11.1f %11.1f %11.1f %7d" % (
            name, fps, longest, frames.longest_cpu(), frames.longest_cpu(main_thread=True), count))
    print("start-up to the first frame: %.2f s (processor %.2f s)" % start_up)
    print("run: %.1f s, workload %s s per kernel" % (
        runs[0][0].span(), os.environ.get("STELVIC_BENCHMARK_SECONDS", "engine default")))
    for n, (_, _, filled, filled_after, quiet_after) in enumerate(runs):
        print("run %d: panels filled: %s, %.2f s after the run; window quiet %.2f s after it" % (
            n + 1, filled, filled_after, quiet_after))
    longest = [run[1].figures()[1] for run in runs]
    main_cpu = [run[1].longest_cpu(True) for run in runs]
    ref_longest = reference.figures()[1]
    print("longest frame after the first run, until the window is quiet: %.1f ms, main thread "
          "%.1f ms of processor; reference %.1f ms, main thread %.1f ms (goal: at most half, "
          "%.1f ms): %.2f of it" % (longest[0], main_cpu[0], ref_longest,
                                    reference.longest_cpu(True), ref_longest / 2,
                                    longest[0] / ref_longest))
    for n in range(1, RUNS):
        print("longest frame after run %d: %.1f ms, main thread %.1f ms of processor "
              "(goal: below the reference, %.1f ms): %.2f of it, %.2f times the first's" % (
                  n + 1, longest[n], main_cpu[n], ref_longest, longest[n] / ref_longest,
                  longest[n] / longest[0]))
    print("reference: %d rows through Factory.ResultItem in one frame, multi-core figures of "
          "%s digits" % (reference_rows, "/".join(map(str, sorted(digits)))))
    print()
    shown = [run[1] for run in runs] + [reference]
    names = ["run %d" % (n + 1) for n in range(RUNS)] + ["reference"]
    print(("%-32s" + " %9s" * len(shown)) % (("parts of the longest frame, ms",) + tuple(names)))
    parts = [f.longest_parts() for f in shown]
    for name in PARTS:
        print(("%-32s" + " %9.1f" * len(shown)) % ((name,) + tuple(
            p[1].get(name, 0.0) for p in parts)))
    print(("%-32s" + " %9.1f" * len(shown)) % (("whole frame",) + tuple(p[0] for p in parts)))
    print(("%-32s" + " %9s" * len(shown)) % (("collector passes: young, full",) + tuple(
        "%d, %d" % tuple(p[2][c] for c in COLLECTOR) for p in parts)))
    totals = [collector_total(run[1]) for run in runs]
    print(("%-32s" + " %9s" * RUNS) % (("after the run: full passes, ms",) + tuple(
        "%d, %.0f" % t for t in totals)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
