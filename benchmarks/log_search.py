"""The crash-log screen's forward and backward search over a 1,000,000-line
text, beside a plain interpreter version of the same steps (split, lower-case
each line, find, sum the offsets) written here, in the same run. Three cases:
the only hit in the last line, no hit, twenty hits stepped through. Every
press of both versions must give the same line, selection, cursor and toast.

    .venv/bin/python benchmarks/log_search.py [--lines N] [--repeat R]

The screen's own methods run on a real FaultPane; its text box is a plain
stand-in holding the text (the toolkit's text input cannot lay out a text of
this size), with the members the search uses. Two texts: ASCII only, and the
same with a line of other characters every 1,000 lines ("İ" lower-cases to
two characters). Without a DISPLAY it starts its own virtual screen (Xvfb)."""
import argparse
import bisect
import os
import shutil
import sys
import time
from virtual_screen import start_application, with_virtual_screen

BEGIN = "No more occurrences found. Starting search from the begin"
END = "No more occurrences found. Starting search from the end"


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
    sum the offsets; the hit mapped back onto the characters as shown."""

    def __init__(self, text, needle):
        self.text, self.needle, self.current = text, needle, 0
        self.cursor, self.selection, self.toasts = (0, 0), None, []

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
        self.cursor, self.selection, self.current = (0, n), (offset + first, offset + last), n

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


def make_text(count, mixed):
    kinds = ("INFO   ", "WARNING", "DEBUG  ")
    lines = ["[%s] [Clock       ] frame %d took longer than expected" % (kinds[i % 3], i)
             for i in range(count)]
    if mixed:
        for i in range(500, count, 1000):
            lines[i] = "[INFO   ] [Text        ] \u0130stanbul \u00fcber \u212aelvin ENTRY %d" % i
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=1000000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each case; the fastest counts")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return with_virtual_screen()

    start_application("log_search_kivy_")
    from kivy.base import EventLoop
    rows, same = [], True
    try:
        from faultpane import FaultPane
        module = sys.modules["uix.screens.faultpane"]
        toasts = []
        module.make_toast = toasts.append
        pane = FaultPane()
        for mixed in (False, True):
            lines = make_text(args.lines, mixed)
            tag = "mixed" if mixed else "ascii"
            marked = list(lines)
            marked[-1] += " the LAST-LINE marker"
            step = len(lines) // 20
            twenty = list(lines)
            for i in range(step // 2, len(lines), step):
                twenty[i] += " twenty-HITS"
            cases = [
                ("hit in last line", "\n".join(marked), "last-line", 1),
                ("no hit", "\n".join(marked), "nowhere at all", 1),
                ("twenty hits", "\n".join(twenty), "twenty-hits", 21),
            ]
            if mixed:
                cases.append(("hits in non-ASCII lines", "\n".join(lines), "\u0130STANBUL", 3))
            for name, text, needle, presses in cases:
                box = Box(text)
                pane.ids["error_label"] = box
                pane.ids["slider"] = Bar()
                pane.ids["input_search"] = Field(needle)
                for direction, start in (("next", -1), ("prev", len(box.starts))):
                    best_c = best_p = cpu_c = cpu_p = float("inf")
                    for _ in range(args.repeat):
                        ours, plain = [], []
                        pane.current_search_line = start
                        del toasts[:]
                        c0, t0 = time.process_time(), time.perf_counter()
                        for _ in range(presses):
                            getattr(pane, "on_search_" + direction)()
                            ours.append((pane.current_search_line, box.selection, tuple(box.cursor),
                                         tuple(toasts)))
                        t1, c1 = time.perf_counter(), time.process_time()
                        ref = Plain(text, needle)
                        ref.current = start
                        c2, t2 = time.process_time(), time.perf_counter()
                        for _ in range(presses):
                            getattr(ref, direction)()
                            plain.append((ref.current, ref.selection, ref.cursor, tuple(ref.toasts)))
                        t3, c3 = time.perf_counter(), time.process_time()
                        best_c, best_p = min(best_c, t1 - t0), min(best_p, t3 - t2)
                        cpu_c, cpu_p = min(cpu_c, c1 - c0), min(cpu_p, c3 - c2)
                        box.selection, box.cursor = None, (0, 0)
                        agree = ours == plain
                        same = same and agree
                    rows.append((tag, name, direction, presses, best_c, cpu_c, best_p, cpu_p, agree,
                                 ours[-1][0]))
    finally:
        EventLoop.close()
        shutil.rmtree(os.environ["KIVY_HOME"], ignore_errors=True)

    print("text: %d lines; times are the fastest of %d runs, all presses of the case" % (
        args.lines, args.repeat))
    print("%-5s %-24s %-4s %7s %11s %11s %13s %13s %7s %9s %6s" % (
        "text", "case", "dir", "presses", "C++ ms", "C++ cpu ms", "interp ms", "interp cpu ms",
        "ratio", "identical", "line"))
    for tag, name, direction, presses, c, cc, p, pc, agree, line in rows:
        print("%-5s %-24s %-4s %7d %11.1f %11.1f %13.1f %13.1f %6.1fx %9s %6d" % (
            tag, name, direction, presses, c * 1000, cc * 1000, p * 1000, pc * 1000, p / c, agree, line))
    print("all identical: %s" % same)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
