"""The crash-log screen on logs of growing size: for each size, the time from
the press of "#1" until the log's text is in the text box and drawn, the
longest frame meanwhile, the memory the process added, and a forward search
over the shown text. Each size runs in a fresh interpreter.

    .venv/bin/python benchmarks/log_view_scale.py [--sizes 0.1,1,10,50] [--timeout S] [--window WxH]

Sizes are in MB (10**6 bytes). The window is 1280x800 unless --window says
otherwise (360x640: phone size, where most log lines wrap). Without a
DISPLAY it starts its own virtual screen (Xvfb) at 1280x800."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from virtual_screen import start_application, with_virtual_screen

SEARCHED = "needle-in-the-newest-line"


def write_log(path, size):
    """A toolkit-like log of about `size` bytes; its last line holds SEARCHED."""
    parts, total, n = [], 0, 0
    kinds = ("INFO   ", "WARNING", "DEBUG  ")
    while total < size:
        line = "[%s] [Clock       ] frame %d took longer than expected, dt=%.4f s\n" % (
            kinds[n % 3], n, 0.0167 + (n % 97) / 10000)
        parts.append(line)
        total += len(line)
        n += 1
    parts.append("[INFO   ] [Base        ] %s at the end\n" % SEARCHED)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    return n + 1


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def one(size_mb, window):
    """Runs one size in this process; prints its figures as one JSON line."""
    app = start_application("log_view_kivy_")
    import kivy
    from kivy.base import EventLoop
    from kivy.config import Config
    try:
        from kivy.core.window import Window
        Window.size = tuple(int(v) for v in window.split("x"))
        for _ in range(30):
            EventLoop.idle()
        app.mainscreen.ids.logs_button.dispatch("on_release")
        end = time.perf_counter() + 3
        while time.perf_counter() < end:
            EventLoop.idle()
        pane = app.faultpane
        folder = os.path.join(kivy.kivy_home_dir, Config.get("kivy", "log_dir"))
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        path = os.path.join(folder, "kivy_99-99-99_99.txt")
        lines = write_log(path, int(size_mb * 1e6))
        first = next(w for w in pane.walk() if type(w).__name__ == "StencilButtTxt" and w.text == "#1")
        box = pane.ids.error_label
        box.text = ""
        for _ in range(5):
            EventLoop.idle()
        import gc
        gc.collect()
        before = rss_mb()
        cpu0 = time.process_time()
        pressed = []

        def press(dt):
            pressed.append(time.perf_counter())
            first.dispatch("on_release")
        from kivy.clock import Clock
        Clock.schedule_once(press, 0)
        stamps = [time.perf_counter()]
        while not (pressed and box.text):
            EventLoop.idle()
            stamps.append(time.perf_counter())
        EventLoop.idle()                      # the frame that draws it
        stamps.append(time.perf_counter())
        shown = stamps[-1] - pressed[0]
        cpu = time.process_time() - cpu0
        for _ in range(10):                   # later frames of the load
            EventLoop.idle()
            stamps.append(time.perf_counter())
        longest = max(b - a for a, b in zip(stamps, stamps[1:]))
        gc.collect()
        added = rss_mb() - before

        pane.ids.input_search.text = SEARCHED
        pane.current_search_line = -1
        t0 = time.perf_counter()
        c0 = time.process_time()
        pane.on_search_next()
        search_ms = (time.perf_counter() - t0) * 1000
        search_cpu_ms = (time.process_time() - c0) * 1000
        found = pane.current_search_line >= 0
        print(json.dumps({"size": size_mb, "lines": lines, "shown_s": shown, "cpu_s": cpu,
                          "longest_s": longest, "added_mb": added, "shown_chars": len(box.text),
                          "search_ms": search_ms, "search_cpu_ms": search_cpu_ms, "found": found}))
    finally:
        EventLoop.close()
        shutil.rmtree(os.environ["KIVY_HOME"], ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="0.1,1,10,50", help="log sizes in MB, comma-separated")
    parser.add_argument("--timeout", type=float, default=300, help="seconds allowed per size")
    parser.add_argument("--window", default="1280x800", help="window size, e.g. 360x640")
    parser.add_argument("--one", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()
    if args.one is not None:
        return one(args.one, args.window)

    print("window %s" % args.window)
    print("%8s %9s %10s %9s %12s %10s %12s %11s %6s" % (
        "size MB", "lines", "shown s", "cpu s", "longest s", "added MB", "shown chars",
        "search ms", "hit"))
    for size in (float(s) for s in args.sizes.split(",")):
        try:
            proc = subprocess.run([sys.executable, __file__, "--one", str(size), "--window", args.window],
                                  capture_output=True,
                                  text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            print("%8g  not shown within %.0f s" % (size, args.timeout))
            continue
        out = proc.stdout.strip().splitlines()
        if proc.returncode or not out:
            print("%8g  failed: %s" % (size, proc.stderr.strip().splitlines()[-1:]))
            continue
        r = json.loads(out[-1])
        print("%8g %9d %10.3f %9.3f %12.3f %10.1f %12d %7.1f/%-4.1f %6s" % (
            size, r["lines"], r["shown_s"], r["cpu_s"], r["longest_s"], r["added_mb"],
            r["shown_chars"], r["search_ms"], r["search_cpu_ms"], r["found"]))
    print("search ms: wall/cpu of one forward search for the newest line's text over the shown text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
