"""Building the museum's tabs in the real window, on the shipped museum data:
for each tab, a new museum view (full-window, at the given window widths)
is given that tab alone, which becomes current by itself; the time from
the data to the frame after the last card's fill and to the frame that shows
every card revealed (0.25 s after its fill), the processor time of the
user-interface thread in that stretch, the longest frame, and the widgets the
tab holds. Each figure is the median of the repeats.

    .venv/bin/python benchmarks/museum_tabs.py [--widths 320 1280] [--repeats 5]

Without a DISPLAY it starts its own virtual screen (Xvfb)."""
import argparse
import os
import statistics
import sys
import threading
import time
from virtual_screen import start_application, with_virtual_screen


def pump():
    from kivy.base import EventLoop
    EventLoop.idle()


def workers():
    return [t for t in threading.enumerate() if t.name.endswith("(_update_data)")]


def widgets(root):
    return 1 + sum(widgets(c) for c in root.children)


# Seconds of the toolkit's clock after which a tab that has not been shown
# counts as stuck.
GIVE_UP = 30.0


def build_tab(app, group_key):
    """A new view holding the one tab `group_key`, which becomes current by
    itself: (seconds to the frame after the last card's fill, seconds to
    the frame that shows every card revealed, cpu seconds of this thread in
    that stretch, longest frame in seconds, widgets in the tab)."""
    from kivy.clock import Clock
    from kivy.core.window import Window
    import uix.museum as museum
    view = museum.Museum(size=Window.size)
    Window.add_widget(view)
    try:
        wall, cpu = time.perf_counter(), time.thread_time()
        view.on_museum_data(app, {group_key: app.museum_data[group_key]})
        header = view.tab_list[0]
        cards = header.content.ids.content.children
        longest, filled = 0.0, None
        since = Clock.get_time()
        while True:
            if Clock.get_time() - since > GIVE_UP:
                raise RuntimeError(
                    "museum_tabs: the %s tab was not shown within %.0f s of the toolkit's "
                    "clock (%d cards, %s, fill threads running: %d)"
                    % (group_key, GIVE_UP, len(cards),
                       "not filled" if filled is None else "filled", len(workers())))
            start = time.perf_counter()
            pump()
            longest = max(longest, time.perf_counter() - start)
            if filled is None and cards and not workers():
                pump()
                filled = time.perf_counter() - wall
            if filled is not None and all(c.opacity == 1 for c in cards):
                break
        wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
        return filled, wall, cpu, longest, widgets(header.content)
    finally:
        Window.remove_widget(view)
        for _ in range(2):
            pump()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--widths", type=int, nargs="+", default=[320, 1280])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()
    app = start_application("museum_tabs_kivy_")
    from kivy.core.window import Window
    import utils
    utils.read_museum_data()
    for _ in range(3):
        pump()
    print("%-14s %6s %10s %10s %10s %12s %8s" % ("tab", "width", "filled ms", "shown ms",
                                                  "cpu ms", "longest ms", "widgets"))
    height = Window.size[1]
    for width in args.widths:
        Window.size = (width, height)
        for _ in range(3):
            pump()
        for group in app.museum_data:
            runs = [build_tab(app, group) for _ in range(args.repeats)]
            med = [statistics.median(r[i] for r in runs) * 1000 for i in range(4)]
            print("%-14s %6d %10.1f %10.1f %10.1f %12.1f %8d" % ((group, width) + tuple(med)
                                                                 + (runs[-1][4],)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
