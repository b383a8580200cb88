"""The bar graph at real sizes: "Show all results" on 100, 1,000 and 5,000
historical records in the real window, beside a plain reference (a Kivy
BoxLayout of as many Buttons of the bars' size, in the same scroll view), as a
ratio. For each size it prints the time to the first frame showing the bars,
the processor time of that stretch, the longest frame (the first one and while
scrolling through the list to its end), and the memory added per bar (the
graph's figure includes the records read by the switch; their share is printed
too); for the graph also the memory after switching "Show all" on and off once
and ten times.

    .venv/bin/python benchmarks/bar_graph_scale.py [--sizes 100 1000 5000] [--switches 10]

The records are written by this script, in the format the loaders read, into
a temporary folder. Each measurement runs in a process of its own, so that
memory given back late by one does not lower the next one's figure. Without a
DISPLAY it starts its own virtual screen (Xvfb)."""
import argparse
import gc
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from virtual_screen import with_virtual_screen

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")
SUBFOLDERS = ("Results-MP-v3.00-veravuda", "results_v3")


# ---------------------------------------------------------------- records

CORES = ("single_core", "multi_core", "quad_core", "workstation")
NAMES = ("Intel(R) Core(TM) i7-%dK CPU @ 3.70GHz", "AMD Ryzen 7 %d Eight-Core Processor",
         "Intel(R) Xeon(R) Gold %d CPU @ 2.10GHz", "ARMv8 Processor rev %d (v8l)")


def record(rng, k):
    """One historical result record as the engine writes it."""
    def core(scale):
        kernels = [rng.uniform(400, 4000) * scale for _ in range(24)]
        return {"score": sum(kernels) / 24, "ratio": scale, "maximum": max(kernels),
                "average": sum(kernels) / 24, "geometric": sum(kernels) / 24.5,
                "harmonic": sum(kernels) / 25, "minimum": min(kernels), "kernels": kernels}
    passes = {}
    for name in ("non_optimized", "optimized"):
        detailed = {kind: core(s) for kind, s in zip(CORES, (1.0, 7.0, 3.9, 5.2))}
        passes[name] = {"score": rng.uniform(300, 6000), "detailed": detailed}
    cpu = NAMES[k % len(NAMES)] % (1000 + k)
    return {"full_result": passes, "timestamp": "2026-12-16 08:14:50", "comment": "",
            "system_info": {"cpu_name": cpu, "System": cpu.replace(" ", "_"),
                            "version_info": "3.00", "compiler_info": "GCC 12.2.0",
                            "cpu_core_count": 8, "cpu_frequency": 3700}}


def write_records(folder, count):
    rng = random.Random(count)
    for sub in SUBFOLDERS:
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for k in range(count):
        name = "result_%05d.json" % k
        with open(os.path.join(folder, "results_v3", name), "w") as f:
            json.dump(record(rng, k), f)
        if k < 10:  # the default list: a few of them
            shutil.copy(os.path.join(folder, "results_v3", name),
                        os.path.join(folder, SUBFOLDERS[0], name))


# ---------------------------------------------------------------- one measurement

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


class Frames:
    def __init__(self):
        self.gaps = []
        self.last = time.perf_counter()

    def frame(self):
        from kivy.base import EventLoop
        EventLoop.idle()
        now = time.perf_counter()
        self.gaps.append(now - self.last)
        self.last = now


def measure(kind, count):
    """Runs in the child: shows `count` bars (or reference buttons), prints one
    JSON line of figures."""
    home = tempfile.mkdtemp(prefix="bar_scale_kivy_")
    data = tempfile.mkdtemp(prefix="bar_scale_records_")
    os.environ.setdefault("KIVY_HOME", home)
    os.environ["KIVY_NO_ARGS"] = "1"
    os.environ.setdefault("KIVY_NO_CONSOLELOG", "1")
    from kivy.config import Config
    Config.set("graphics", "width", "1280")
    Config.set("graphics", "height", "800")
    sys.path.insert(0, HOST)
    import sitepaths
    sitepaths.install()
    import kestrune  # noqa: F401  (the host's window settings, for both kinds)
    os.chdir(HOST)  # the theme images are found relative to it, as when the host runs
    try:
        write_records(data, count)
        from kivy.app import App
        from kivy.base import EventLoop
        from kivy.metrics import dp
        from kivy.uix.boxlayout import BoxLayout
        from kivy.uix.button import Button
        from kivy.uix.scrollview import ScrollView

        class BenchApp(App):
            theme = "blue"

            def build(self):
                return BoxLayout()

        app = BenchApp()
        app._run_prepare()
        EventLoop.start()
        import utils
        utils.historical_path = data
        root = app.root
        if kind == "graph":
            from widgets.bar_plot import SimpleBarGraph
            widget = SimpleBarGraph(title="Historical Results")
            root.add_widget(widget)
            view = widget.ids.graph
        warm = Frames()
        for _ in range(30):
            warm.frame()
        gc.collect()
        before = rss_mb()

        if kind == "records":  # the records alone, as the switch reads them
            records = utils.read_historical_data(show_all=True)
            gc.collect()
            print(json.dumps({"kind": kind, "count": len(records),
                              "kb_per_item": (rss_mb() - before) * 1000 / count}))
            EventLoop.close()
            return 0
        frames = Frames()
        started, cpu = time.perf_counter(), time.process_time()
        if kind == "graph":
            widget.ids.cb_major_minor.active = True
            container = view.children[0]
        else:
            view = ScrollView()
            container = BoxLayout(orientation="vertical", size_hint_y=None,
                                  padding=dp(10), spacing=dp(32))
            container.bind(minimum_height=container.setter("height"))
            for k in range(count):
                container.add_widget(Button(text="Processor %d: %d" % (k, 6000 - k),
                                            size_hint_y=None, height=dp(32)))
            view.add_widget(container)
            root.add_widget(view)
        shown = list(container.children)
        top = shown[-1]
        while True:
            frames.frame()
            # laid out: the top bar stands at the top of the view, full width
            if top.width > 100 and abs(container.height - container.minimum_height) < 1 \
                    and top.top > view.top - dp(50):
                break
        first = time.perf_counter() - started
        first_cpu = time.process_time() - cpu
        for step in range(40):  # scroll to the end, then stay
            view.scroll_y = max(0.0, 1.0 - step / 30)
            frames.frame()
        gc.collect()
        added = rss_mb() - before
        out = {"kind": kind, "count": count, "items": len(shown), "first_s": first,
               "first_cpu_s": first_cpu, "longest_frame_ms": max(frames.gaps) * 1000,
               "longest_later_ms": max(frames.gaps[1:] or [0]) * 1000,
               "kb_per_item": added * 1000 / count, "rss_before_mb": before}
        del shown, top, container
        if kind == "graph" and args_switches(sys.argv):
            box = widget.ids.cb_major_minor
            box.active = False
            for _ in range(5):
                frames.frame()
            gc.collect()
            out["rss_after_1_mb"] = rss_mb()
            for _ in range(args_switches(sys.argv) - 1):
                box.active = True
                for _ in range(3):
                    frames.frame()
                box.active = False
                for _ in range(3):
                    frames.frame()
            gc.collect()
            out["rss_after_n_mb"] = rss_mb()
            out["switches"] = args_switches(sys.argv)
        print(json.dumps(out))
        EventLoop.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(data, ignore_errors=True)
    return 0


def args_switches(argv):
    return int(argv[argv.index("--child") + 3]) if "--child" in argv else 0


def child(kind, count, switches):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind,
                           str(count), str(switches)], capture_output=True, text=True)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise SystemExit("%s %d failed (%d):\n%s" % (kind, count, proc.returncode,
                                                    proc.stderr[-3000:]))
    return json.loads(lines[-1])


def main():
    if "--child" in sys.argv:
        at = sys.argv.index("--child")
        return measure(sys.argv[at + 1], int(sys.argv[at + 2]))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 5000])
    parser.add_argument("--switches", type=int, default=10,
                        help="times 'Show all' is switched on and off (graph only)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()

    rows = []
    for count in args.sizes:
        ref = child("reference", count, 0)
        graph = child("graph", count, args.switches)
        graph["records_kb"] = child("records", count, 0)["kb_per_item"]
        rows.append((count, graph, ref))
        print("%d records done" % count, flush=True)

    print()
    print("%-8s %-10s %12s %12s %14s %14s %12s" % ("records", "", "first frame s", "cpu s",
                                                 "longest frame ms", "later frames ms", "KB per bar"))
    for count, graph, ref in rows:
        for name, r in (("graph", graph), ("reference", ref)):
            print("%-8d %-10s %12.3f %12.3f %14.1f %14.1f %12.1f"
                  % (count, name, r["first_s"], r["first_cpu_s"], r["longest_frame_ms"],
                     r["longest_later_ms"], r["kb_per_item"]))
        ratio = lambda key: graph[key] / ref[key] if ref[key] > 0 else float("nan")
        print("%-8d %-10s %12.2f %12.2f %14.2f %14.2f %12.2f"
              % (count, "ratio", ratio("first_s"), ratio("first_cpu_s"),
                 ratio("longest_frame_ms"), ratio("longest_later_ms"), ratio("kb_per_item")))
    print()
    for count, graph, _ in rows:
        print("%d records: of the graph's memory per bar, %.1f KB is the record itself"
              % (count, graph["records_kb"]))
    for count, graph, _ in rows:
        if "switches" in graph:
            print("%d records: memory %.0f MB before, %.0f MB after 'Show all' on and off once, "
                  "%.0f MB after %d times" % (count, graph["rss_before_mb"], graph["rss_after_1_mb"],
                                              graph["rss_after_n_mb"], graph["switches"]))
    print("goal at 1,000 records: the first frame within 1.2x the reference, at most 150 KB "
          "per bar, memory after %d switches within 10%% of that after one, later frames no "
          "longer than the reference's" % args.switches)
    return 0


if __name__ == "__main__":
    sys.exit(main())
