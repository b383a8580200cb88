"""How far the application's own window lowers the score: the engine alone
against the application with its window showing the results view (a run
started with the view's start button), interleaved, on the same workload.
Prints the ratio of their scores for both passes and each pass's core kinds
(min, median, max; the engine's score of a round is the geometric mean of its
two runs there, one before and one after the application's), the same over
the rounds in which the virtual machine's host took little of the machine's
time ("steal"), if not all did, the engine's second run against its first (how
much the scores vary by themselves), the window's redraws per second during
the run, how many progress reports reached the screen later than 100 ms, and
the processor time of one redraw (user-interface thread and the software
rasterizer's threads).

    .venv/bin/python benchmarks/score_fidelity.py [--rounds N] [--kernel-seconds S]
                                                  [--size WIDTHxHEIGHT]

Without a DISPLAY it starts its own virtual screen (Xvfb, 1280x800). Each
round runs the engine, the application and the engine again (the order turned
round every other round), each in a fresh process. The window
has the application's own size unless --size gives one."""
import argparse
import json
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from virtual_screen import with_virtual_screen

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")
PASSES = ("non_optimized", "optimized")


def process_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def drawing_cpu():
    """Processor seconds of this process's drawing threads so far: the main
    (user-interface) thread and the software rasterizer's workers."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    main = str(os.getpid())
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/stat" % tid) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if tid == main or name.startswith("llvmpipe"):
            fields = stat[stat.rindex(")") + 2:].split()
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


KINDS = ("single_core", "multi_core", "quad_core")


def scores_of(record):
    """Each pass's score, and each core kind's score as "pass/kind"."""
    full = record["full_result"]
    scores = {p: full[p]["score"] for p in PASSES}
    for p in PASSES:
        for kind in KINDS:
            scores["%s/%s" % (p, kind)] = full[p]["detailed"][kind]["score"]
    return scores


def engine_child():
    """One run of the engine alone; prints its scores as JSON."""
    sys.path.insert(0, os.path.join(ROOT, "standins", "engine"))
    import stelvic_benchmark
    result = stelvic_benchmark.Benchmark().run_benchmark(callback=lambda p, m: None,
                                                         workstation=False)
    print(json.dumps(scores_of(result.result)))


def app_child():
    """One run through the application's start button with its window open;
    prints the scores, the redraws during the run and the cost of a redraw."""
    os.environ["KIVY_NO_ARGS"] = "1"
    os.environ.setdefault("KIVY_NO_CONSOLELOG", "1")
    sys.path.insert(0, HOST)
    import sitepaths
    sitepaths.install()
    import kestrune
    import __main__
    __main__.__version__ = kestrune.__version__  # the host's main module offers it

    from kivy.base import EventLoop
    from kivy.core.window import Window
    if os.environ.get("FIDELITY_WINDOW_SIZE"):
        Window.size = tuple(int(v) for v in os.environ["FIDELITY_WINDOW_SIZE"].split("x"))
    from kivy.clock import Clock
    from kivy.graphics import Callback
    app = kestrune.QuorvaneApp()
    app._run_prepare()
    EventLoop.start()

    # Each frame really drawn, with the number of progress reports stored by then.
    drawn = []
    stored = [0]
    with Window.canvas.after:
        Callback(lambda *_: drawn.append((time.perf_counter(), stored[0])))
    import utils.trial_run as trial_run
    handover = trial_run.callback
    sent = []

    def timed_callback(progress, message):
        sent.append(time.perf_counter())
        n = len(sent)
        handover(progress, message)
        # Runs on the user-interface thread right after the two stores.
        Clock.schedule_once(lambda dt: stored.__setitem__(0, max(stored[0], n)))

    trial_run.callback = timed_callback
    try:
        view = app.tally_view
        if view is None:
            print(json.dumps({"error": "uix.tally_view is not built"}))
            return
        end = time.perf_counter() + 1.5
        while time.perf_counter() < end:
            EventLoop.idle()

        button = next(w for w in view.walk() if w.__class__.__name__ == "Button")
        del drawn[:]
        cpu0, draw0, t0 = process_cpu(), drawing_cpu(), time.perf_counter()
        button.dispatch("on_press")
        button.dispatch("on_release")
        while app._benchmark_running:
            EventLoop.idle()
        seconds = time.perf_counter() - t0
        redraws = len(drawn)
        # How long each report waited for the first frame that showed it.
        waits = []
        frame = iter(drawn)
        current = next(frame, None)
        for n, when in enumerate(sent, 1):
            while current is not None and current[1] < n:
                current = next(frame, None)
            if current is not None:
                waits.append(current[0] - when)
        draw_cpu = drawing_cpu() - draw0
        cpu = process_cpu() - cpu0
        while not app._result_instance:
            EventLoop.idle()
        scores = scores_of(app.result)

        # A redraw alone, outside a run: the progress bar and its message change
        # as a progress report changes them; an unchanged frame is subtracted.
        end = time.perf_counter() + 1.5
        while time.perf_counter() < end:
            EventLoop.idle()
        app._benchmark_running = True  # drawn as during a run
        for _ in range(10):
            EventLoop.idle()

        def drawn_changes(n):
            """n progress changes, each drawn before the next: processor time
            and the ticks it took."""
            start, ticks = process_cpu(), 0
            for i in range(n):
                app.progress = (i * 7) % 100
                app.progress_message = "Optimized: multi core, kernel %d" % (i % 24 + 1)
                count = len(drawn)
                while len(drawn) == count:
                    EventLoop.idle()
                    ticks += 1
            return process_cpu() - start, ticks

        def idle_ticks(ticks):
            start = process_cpu()
            for _ in range(ticks):
                EventLoop.idle()
            return process_cpu() - start

        drawn_changes(5)
        busy, ticks = drawn_changes(40)
        per_redraw = (busy - idle_ticks(ticks)) / 40
        app._benchmark_running = False
    finally:
        EventLoop.close()
    print(json.dumps({"scores": scores, "seconds": seconds, "redraws": redraws,
                      "window": "%dx%d" % tuple(Window.size), "reports": len(sent),
                      "longest_wait": max(waits) if waits else float("nan"),
                      "late": sum(w > 0.1 for w in waits),
                      "run_cpu": cpu, "draw_cpu": draw_cpu, "redraw_cpu": per_redraw}))


def machine_times():
    """The machine's processor time so far, and the part of it that the
    virtual machine's host took for others ("steal"); None where not known."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    return sum(fields[:8]), fields[7] if len(fields) > 7 else 0


def child(kind, env):
    before = machine_times()
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind],
                          capture_output=True, text=True, env=env, cwd=ROOT)
    after = machine_times()
    if proc.returncode != 0:
        raise SystemExit("%s run failed:\n%s\n%s" % (kind, proc.stdout, proc.stderr))
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    if before and after and after[0] > before[0]:
        got["stolen"] = (after[1] - before[1]) / (after[0] - before[0])
    return got


def stolen(row):
    """The largest share of time the host took during the round's runs."""
    return max(r.get("stolen", 0.0) for r in (row["engine"], row["again"], row["app"]))


# Rounds in which the host took less than this share of the machine's time.
QUIET = 0.02


def print_ratios(title, rows):
    print("%-34s %s" % (title, "min / median / max"))
    for p in PASSES:
        print("  %-32s %s" % (p, spread([r["app"]["scores"][p] / r["alone"][p] for r in rows])))
        for kind in KINDS:
            key = "%s/%s" % (p, kind)
            print("    %-30s %s" % (kind, spread([r["app"]["scores"][key] / r["alone"][key]
                                                for r in rows])))


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=11,
                        help="rounds of both runs (at least 3); one run's scores vary by "
                        "several per cent, so the median of more rounds says more")
    parser.add_argument("--kernel-seconds", default="0.02",
                        help="engine workload per kernel measurement (STELVIC_BENCHMARK_SECONDS)")
    parser.add_argument("--size", help="window size, e.g. 1280x800 (default: the application's)")
    parser.add_argument("--child", choices=("engine", "app"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child == "engine":
        return engine_child()
    if args.child == "app":
        return app_child()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()

    rounds = max(3, args.rounds)
    home = tempfile.mkdtemp(prefix="score_fidelity_kivy_")
    env = dict(os.environ, STELVIC_BENCHMARK_SECONDS=args.kernel_seconds, KIVY_HOME=home)
    if args.size:
        env["FIDELITY_WINDOW_SIZE"] = args.size
    rows = []
    try:
        for n in range(rounds):
            # the engine runs before and after the application, first and
            # second by turns: its second run against its first shows the noise
            order = ("engine", "app", "again") if n % 2 == 0 else ("again", "app", "engine")
            got = {kind: child("engine" if kind == "again" else kind, env) for kind in order}
            app = got["app"]
            if "error" in app:
                print(app["error"])
                return 1
            got["alone"] = {key: math.sqrt(got["engine"][key] * got["again"][key])
                            for key in got["engine"] if key != "stolen"}
            rows.append(got)
            engine = got["alone"]
            print("round %d: engine %s; app %s; %.1f redraws/s; %.1f %% stolen"
                  % (n + 1, " ".join("%.1f" % engine[p] for p in PASSES),
                     " ".join("%.1f" % app["scores"][p] for p in PASSES),
                     app["redraws"] / app["seconds"], 100 * stolen(got)), flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print()
    print("workload: STELVIC_BENCHMARK_SECONDS=%s, %d rounds, window %s"
          % (args.kernel_seconds, rounds, rows[0]["app"]["window"]))
    print_ratios("score ratio app/engine", rows)
    quiet = [r for r in rows if stolen(r) < QUIET]
    if len(quiet) < len(rows):
        # Time taken by the virtual machine's host comes in bursts and lowers
        # whichever run it falls on.
        print("%d of %d rounds had under %.0f %% of the time stolen in all three runs"
              % (len(quiet), len(rows), 100 * QUIET))
        if quiet:
            print_ratios("  in those rounds", quiet)
    print("%-34s %s" % ("same, engine/engine (the noise)", "min / median / max"))
    for p in PASSES:
        print("  %-32s %s" % (p, spread([r["again"][p] / r["engine"][p] for r in rows])))
    apps = [r["app"] for r in rows]
    print("%-34s %s" % ("redraws per second during the run", spread([a["redraws"] / a["seconds"] for a in apps])))
    print("%-34s %s" % ("progress reports per second", spread([a["reports"] / a["seconds"] for a in apps])))
    print("%-34s %s" % ("longest report-to-frame wait ms", spread([1000 * a["longest_wait"] for a in apps])))
    print("%-34s %d of %d" % ("reports shown after 100 ms", sum(a["late"] for a in apps),
                              sum(a["reports"] for a in apps)))
    print("%-34s %s" % ("drawing CPU ms per redraw (run)",
                        spread([1000 * a["draw_cpu"] / max(1, a["redraws"]) for a in apps])))
    print("%-34s %s" % ("process CPU ms per redraw (alone)", spread([1000 * a["redraw_cpu"] for a in apps])))
    print("%-34s %s" % ("run seconds (app)", spread([a["seconds"] for a in apps])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
