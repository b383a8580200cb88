"""The crash-log screen's forward and backward search, beside a plain
interpreter version of the same steps (split, lower-case each line, find, sum
the offsets) written here, in the same run, on two texts:

- shown log: the largest text the text box shows, the notice and the newest
  64 KiB of a larger log, chosen with "#1" on the real screen in the
  application's window; every press must stay within one frame's time;
- set text: a 10 MB text that a caller sets, in a plain stand-in for the text
  box with the members the search uses (the toolkit's text input cannot lay
  out a text of this size); the search must be at least as fast as the plain
  steps.

Cases: the only hit in the newest line, no hit, twenty hits stepped through,
and in the texts with other characters (a line with "\u0130", which
lower-cases to two characters, every 1,000 lines) hits in those lines. Every
press of both versions must give the same line, selection, cursor and toast.

    .venv/bin/python benchmarks/log_search.py [--mb 10] [--repeat R]

Without a DISPLAY it starts its own virtual screen (Xvfb)."""
import argparse
import bisect
import os
import shutil
import sys
import tempfile
import time
from virtual_screen import start_application, with_virtual_screen

BEGIN = "No more occurrences found. Starting search from the begin"
END = "No more occurrences found. Starting search from the end"
SHOWN = 64 * 1024               # the newest bytes of a log that the box shows
LOG_LINES = 4000                # about three times that
MARKED = 900                    # the log's newest lines, all of them shown


class Box:
    """Stands in for the text box: text, cursor, selection and scrolling."""
    line_height, line_spacing, padding, height = 16, 0, (6, 6, 6, 6), 600

    def __init__(self, text):
        self.text = text
        self.starts = [0]
        at = text.find("\n")
        while at >= 0:
            self.starts.append(at + 1)
            at = text.find("\n", at + 1)
        self.minimum_height = len(self.starts) * self.line_height + 12
        self.cursor, self.selection, self.scroll_y = (0, 0), None, 0

    def get_cursor_from_index(self, index):
        row = bisect.bisect_right(self.starts, index) - 1
        return index - self.starts[row], row

    def select_text(self, start, end):
        self.selection = (start, end)

    def _trigger_update_graphics(self):
        pass


class Bar:
    scroll_y, effect_y = 1.0, None


class Field:
    def __init__(self, text):
        self.text = text


class Plain:
    """The same steps in the interpreter: split, lower-case each line, find,
    sum the offsets; the hit mapped back onto the characters as shown, the
    cursor put on the display row where the box starts the hit's line
    (`row_of` an offset; without it, every line is one row)."""

    def __init__(self, text, needle, current, selection, cursor, row_of=None):
        self.text, self.needle, self.current = text, needle, current
        self.cursor, self.selection, self.toasts = cursor, selection, []
        self.row_of = row_of

    def hit(self, lines, n, column):
        line = lines[n]
        wanted = len(self.needle.lower())
        if len(line.lower()) == len(line):
            first, last = column, column + wanted
        else:
            sizes = [len(c.lower()) for c in line]
            cum, first, last = 0, None, len(line)
            for i, size in enumerate(sizes):
                if first is None and cum + size > column:
                    first = i
                if first is not None and cum >= column + wanted:
                    last = i
                    break
                cum += size
            first = len(line) if first is None else first
        offset = sum(len(x) + 1 for x in lines[:n])
        row = n if self.row_of is None else self.row_of(offset)
        self.cursor, self.selection, self.current = (0, row), (offset + first, offset + last), n

    def next(self):
        lines = self.text.split("\n")
        wanted = self.needle.lower()
        for n in range(max(self.current + 1, 0), len(lines)):
            column = lines[n].lower().find(wanted)
            if column >= 0:
                return self.hit(lines, n, column)
        self.current = -1
        self.toasts.append(BEGIN)

    def prev(self):
        lines = self.text.split("\n")
        wanted = self.needle.lower()
        for n in range(min(self.current - 1, len(lines) - 1), -1, -1):
            column = lines[n].lower().find(wanted)
            if column >= 0:
                return self.hit(lines, n, column)
        self.current = len(lines)
        self.toasts.append(END)


def make_lines(count, mixed):
    kinds = ("INFO   ", "WARNING", "DEBUG  ")
    lines = ["[%s] [Clock       ] frame %d took longer than expected" % (kinds[i % 3], i)
             for i in range(count)]
    if mixed:
        for i in range(500, count, 1000):
            lines[i] = "[INFO   ] [Text        ] \u0130stanbul \u00fcber \u212aelvin ENTRY %d" % i
    return lines


def lines_of_size(size, mixed):
    """Lines that, joined by line breaks, make at least `size` characters."""
    count = 1000
    while len("\n".join(make_lines(count, mixed))) < size:
        count *= 2
    lines = make_lines(count, mixed)
    total, n = -1, 0
    while total < size:
        total += len(lines[n]) + 1
        n += 1
    return lines[:n]


def cases(lines, mixed, marked):
    """(name, lines, needle) per case; hits go into the last `marked` lines."""
    last = list(lines)
    last[-1] += " the LAST-LINE marker"
    twenty = list(lines)
    step = marked // 20
    for i in range(len(lines) - marked + step // 2, len(lines), step):
        twenty[i] += " twenty-HITS"
    found = [("hit in the newest line", last, "last-line"),
             ("no hit", last, "nowhere at all"),
             ("twenty hits", twenty, "twenty-hits")]
    if mixed:
        found.append(("hits in non-ASCII lines", lines, "\u0130STANBUL"))
    return found


def plain_presses(text, needle):
    """Presses that step through every hit and wrap once."""
    wanted = needle.lower()
    return sum(wanted in line.lower() for line in text.split("\n")) + 1


def run_case(pane, box, toasts, direction, presses, repeat, between):
    """Both versions, `repeat` times from a wrapped position; returns the
    fastest time of each press of both (wall and processor) and whether both
    gave the same results at every press."""
    text = box.text
    start = -1 if direction == "next" else text.count("\n") + 1
    real = hasattr(box, "selection_from")
    selection = (box.selection_from, box.selection_to) if real else None
    row_of = (lambda index: box.get_cursor_from_index(index)[1]) if real else None
    cursor = tuple(box.cursor)
    times = [[float("inf")] * presses for _ in range(4)]
    same = True
    for _ in range(repeat):
        ours, plain = [], []
        pane.current_search_line = start
        if real:
            box.cursor = cursor
            box.select_text(*selection)
        else:
            box.cursor, box.selection = cursor, None
        del toasts[:]
        for k in range(presses):
            c0, t0 = time.process_time(), time.perf_counter()
            getattr(pane, "on_search_" + direction)()
            t1, c1 = time.perf_counter(), time.process_time()
            times[0][k], times[1][k] = min(times[0][k], t1 - t0), min(times[1][k], c1 - c0)
            got = (box.selection_from, box.selection_to) if real else box.selection
            ours.append((pane.current_search_line, got, tuple(box.cursor), tuple(toasts)))
            between()
        ref = Plain(text, pane.ids["input_search"].text, start, selection, cursor, row_of)
        for k in range(presses):
            c0, t0 = time.process_time(), time.perf_counter()
            getattr(ref, direction)()
            t1, c1 = time.perf_counter(), time.process_time()
            times[2][k], times[3][k] = min(times[2][k], t1 - t0), min(times[3][k], c1 - c0)
            plain.append((ref.current, ref.selection, ref.cursor, tuple(ref.toasts)))
        same = same and ours == plain
    return times, same, ours[-1][0]


def pump(frames=1):
    from kivy.base import EventLoop
    for _ in range(frames):
        EventLoop.idle()


def pump_until(predicate, frames=600):
    for _ in range(frames):
        if predicate():
            return
        pump()
    raise SystemExit("the window did not get there in %d frames" % frames)


def shown_log(app, module, toasts, repeat):
    """Rows of the shown-log cases, on the real screen in the window."""
    import kivy
    from kivy.config import Config
    app.mainscreen.ids.logs_button.dispatch("on_release")
    sm = app.navigation_manager
    pump_until(lambda: "faultpane" in vars(app) and sm.current == "FaultPane"
               and not sm.transition.is_active)
    pane = app.faultpane
    box = pane.ids.error_label
    real = module.make_toast
    module.make_toast = lambda message: toasts.append(message) or real(message)
    home, former = tempfile.mkdtemp(prefix="log_search_logs_"), kivy.kivy_home_dir
    folder = os.path.join(home, Config.get("kivy", "log_dir"))
    os.makedirs(folder)
    kivy.kivy_home_dir = home
    rows = []
    try:
        for mixed in (False, True):
            lines = make_lines(LOG_LINES, mixed)
            for name, log, needle in cases(lines, mixed, MARKED):
                with open(os.path.join(folder, "kivy_24-01-01_0.txt"), "w", encoding="utf-8") as f:
                    f.write("\n".join(log) + "\n")
                box.text = ""
                pane.ids.log_1.dispatch("on_release")
                pump_until(lambda: box.text.startswith("[Log too large"))
                pump(3)
                text = box.text
                assert len(text.encode("utf-8")) <= SHOWN + 200, "more than the box shows"
                pane.ids.input_search.text = needle
                presses = plain_presses(text, needle)
                if name == "twenty hits":
                    assert presses == 21, "not every hit is in the shown part"
                box.select_text(0, 0)
                for direction in ("next", "prev"):
                    times, same, line = run_case(pane, box, toasts, direction, presses, repeat, pump)
                    rows.append(("mixed" if mixed else "ascii", name, direction, presses, len(text),
                                 times, same, line))
    finally:
        module.make_toast, kivy.kivy_home_dir = real, former
        shutil.rmtree(home, ignore_errors=True)
    return rows


def set_text(module, toasts, size, repeat):
    """Rows of the set-text cases, on a screen whose text box is the stand-in."""
    from faultpane import FaultPane
    real = module.make_toast
    module.make_toast = toasts.append
    pane = FaultPane()
    rows = []
    try:
        for mixed in (False, True):
            lines = lines_of_size(size, mixed)
            for name, text_lines, needle in cases(lines, mixed, len(lines)):
                text = "\n".join(text_lines)
                box = Box(text)
                pane.ids["error_label"] = box
                pane.ids["slider"] = Bar()
                pane.ids["input_search"] = Field(needle)
                presses = plain_presses(text, needle)
                for direction in ("next", "prev"):
                    times, same, line = run_case(pane, box, toasts, direction, presses, repeat,
                                                 lambda: None)
                    rows.append(("mixed" if mixed else "ascii", name, direction, presses, len(text),
                                 times, same, line))
    finally:
        module.make_toast = real
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=10,
                        help="size of the set text, in MB (10**6 characters)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each case; the fastest counts")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()

    app = start_application("log_search_kivy_")
    from kivy.base import EventLoop
    from kivy.config import Config
    frame = 1.0 / (Config.getint("graphics", "maxfps") or 60)
    toasts = []
    try:
        import faultpane                            # noqa: F401 (registers the module's full name)
        module = sys.modules["uix.screens.faultpane"]
        shown = shown_log(app, module, toasts, args.repeat)
        large = set_text(module, toasts, int(args.mb * 1e6), args.repeat)
    finally:
        EventLoop.close()
        shutil.rmtree(os.environ["KIVY_HOME"], ignore_errors=True)

    print("times are the fastest of %d runs; one frame is %.1f ms" % (args.repeat, frame * 1000))
    print("ms/cpu: the screen's method, wall and processor time; interp: the plain steps")
    head = "%-5s %-24s %-4s %7s %9s %9s %9s %10s %10s %9s %7s"
    row = "%-5s %-24s %-4s %7d %9d %9.2f %9.2f %10.2f %10.2f %9s %7d"
    names = ("text", "case", "dir", "presses", "chars", "ms", "cpu ms", "interp ms", "interp cpu",
             "identical", "line")
    same = True

    print()
    print("shown log, the real screen in the window (the press also selects and scrolls):")
    print("the longest press of each case")
    print(head % names)
    slowest = 0.0
    for tag, name, direction, presses, chars, t, agree, line in shown:
        k = max(range(presses), key=lambda k: t[0][k])
        slowest = max(slowest, t[0][k])
        same = same and agree
        print(row % (tag, name, direction, presses, chars, t[0][k] * 1000, t[1][k] * 1000,
                     t[2][k] * 1000, t[3][k] * 1000, agree, line))
    print("longest press: %.2f ms, %s one frame" % (
        slowest * 1000, "within" if slowest < frame else "NOT within"))

    print()
    print("set text of %g MB, the stand-in box: all presses of each case; ratio interp cpu / cpu" % args.mb)
    print(head % names + "   ratio")
    slower = 0
    for tag, name, direction, presses, chars, t, agree, line in large:
        ours, plain = sum(t[1]), sum(t[3])
        slower += ours > plain
        same = same and agree
        print(row % (tag, name, direction, presses, chars, sum(t[0]) * 1000, ours * 1000,
                     sum(t[2]) * 1000, plain * 1000, agree, line) + " %6.1fx" % (plain / ours))
    print("cases slower than the plain steps: %d" % slower)
    print("all identical: %s" % same)
    return 0 if same and slowest < frame and not slower else 1


if __name__ == "__main__":
    sys.exit(main())
