"""Helpers for tests that drive the real Kivy window: frame pumping, waiting,
screenshots and child interpreters."""
import collections
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")
FAKES = os.path.join(ROOT, "tests", "fakes")
SHOTS = os.path.join(ROOT, "build", "screenshots")


def pump(frames=1):
    """Runs `frames` frames of the event loop (clock, input, drawing)."""
    from kivy.base import EventLoop
    for _ in range(frames):
        EventLoop.idle()


def only_main_screen(app):
    """Leaves the host's screen manager holding and showing only its main
    screen (a screen switched to elsewhere may have taken it away)."""
    sm = app.navigation_manager
    sm.transition.stop()
    for screen in list(sm.screens):
        if screen is not app.mainscreen:
            sm.remove_widget(screen)
    if app.mainscreen.manager is not sm:
        if app.mainscreen.manager is not None:
            app.mainscreen.manager.remove_widget(app.mainscreen)
        sm.add_widget(app.mainscreen)
    sm.current = "MainScreen"


def tap(widget, pos=None):
    """A touch down and up through the window, at the widget's centre or `pos`
    (widget coordinates)."""
    from kivy.tests.common import UnitTestTouch
    x, y = widget.to_window(*(pos or widget.center))
    touch = UnitTestTouch(x, y)
    touch.touch_down()
    pump(1)
    touch.touch_up()


# The largest file system that fill() will fill: one mounted for the test.
FILL_AT_MOST = 64 << 20


def fill(folder, leave=0):
    """Fills the file system that holds `folder` (a small one of the test's
    own), then frees `leave` bytes of it."""
    fs = os.statvfs(folder)
    if fs.f_blocks * fs.f_frsize > FILL_AT_MOST:
        raise ValueError("%s lies on a file system of %d MiB: fill only a small one mounted "
                         "for the test" % (folder, fs.f_blocks * fs.f_frsize >> 20))
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    os.truncate(filler, max(0, os.path.getsize(filler) - leave))


# A wait's bound only catches a hang: a busy machine may take far longer
# than the waits' own figures, so none gives up sooner than this.
HANG_GUARD = 60.0


def pump_until(predicate, timeout=10.0):
    """Runs frames until `predicate()` is true; fails once neither `timeout`
    seconds nor the hang guard's have been enough."""
    timeout = max(timeout, HANG_GUARD)
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in %.1f s" % timeout)
        pump()


def pasted(expected, timeout=10.0):
    """The clipboard's text once it holds `expected` (a text, or a test of the
    text), or its last text after `timeout` seconds: the clipboard program
    takes the selection a moment after a copy returns."""
    from kivy.core.clipboard import Clipboard
    ok = expected if callable(expected) else (lambda text: text == expected)
    end = time.monotonic() + timeout
    while True:
        text = Clipboard.paste()
        if ok(text) or time.monotonic() > end:
            return text
        pump()


def card_workers():
    """The museum cards' fill threads still running."""
    import threading
    return [t for t in threading.enumerate() if t.name.endswith("(_update_data)")]


def pump_for(seconds):
    """Runs frames until the toolkit's clock has moved on `seconds`: whatever
    was scheduled to run within that time has run, however slow the frames."""
    from kivy.clock import Clock
    pump()
    start = Clock.get_time()
    while Clock.get_time() - start < seconds:
        pump()


def screenshot(name):
    """Saves the window's content as build/screenshots/<name>.png; returns the path."""
    from kivy.core.window import Window
    os.makedirs(SHOTS, exist_ok=True)
    pump(2)
    path = os.path.join(SHOTS, name + ".png")
    Window.screenshot(name=path)
    # The window numbers its screenshots; keep the plain name.
    stem, ext = os.path.splitext(path)
    produced = sorted(p for p in os.listdir(SHOTS) if p.startswith(name) and p.endswith(ext))
    newest = max((os.path.join(SHOTS, p) for p in produced), key=os.path.getmtime)
    if newest != path:
        os.replace(newest, path)
    return path


def drawn_frame():
    """The pixels of the next frame that the window really draws."""
    from kivy.core.window import Window
    from kivy.graphics import Callback
    from kivy.graphics.opengl import GL_RGBA, GL_UNSIGNED_BYTE, glReadPixels
    got = []

    def read(*_):
        if not got:
            got.append(glReadPixels(0, 0, Window.width, Window.height, GL_RGBA, GL_UNSIGNED_BYTE))

    grab = Callback(read)
    Window.canvas.after.add(grab)
    Window.canvas.ask_update()
    try:
        pump_until(lambda: got, timeout=20)
    finally:
        Window.canvas.after.remove(grab)
    return got[0]


PRELUDE = r'''
import json, os, sys
sys.path.insert(0, %(host)r)
import sitepaths
sitepaths.install()
''' % {"host": HOST}


# The lock-checked build that tools/bootstrap --test makes: the same modules,
# in which pybind11 aborts at any reference change made without the
# interpreter lock, in a tree laid out as the source tree.
CHECKED_TREE = os.path.join(ROOT, "build-gilcheck", "tree")

# Follows PRELUDE: the child imports every extension module of the
# application and of the engine stand-in from the lock-checked build.
LOCK_CHECKED = r'''
import importlib.machinery, importlib.util


class LockChecked:
    @staticmethod
    def find_spec(name, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            return spec
        part = os.path.relpath(spec.origin, %(root)r)
        if part.split(os.sep)[0] not in ("app", "standins"):
            return spec
        checked = os.path.join(%(tree)r, part)
        if not os.path.exists(checked):
            raise ImportError("%%s is not in the lock-checked build" %% part)
        return importlib.util.spec_from_file_location(
            name, checked, submodule_search_locations=spec.submodule_search_locations)


sys.meta_path.insert(0, LockChecked)
''' % {"root": ROOT, "tree": CHECKED_TREE}


def run_child(code, fakes=False, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with the host's search path (and the
    bridge fakes first when `fakes`); returns the completed process."""
    full_env = dict(os.environ)
    full_env.pop("KIVY_NO_CONSOLELOG", None)  # keep the child's errors visible
    full_env.update(env or {})
    if fakes:
        full_env["PYTHONPATH"] = FAKES + os.pathsep + full_env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True,
                          text=True, env=full_env, timeout=timeout, cwd=ROOT)


def child_json(code, **kwargs):
    """Runs `code`, which prints one JSON line last; returns it parsed."""
    proc = run_child(code, **kwargs)
    if proc.returncode != 0:
        raise AssertionError("child failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
    return json.loads(proc.stdout.strip().splitlines()[-1])


DrawnLine = collections.namedtuple("DrawnLine", "text left right top bottom")


def drawn_lines(label):
    """Each laid-out line of `label`'s text that holds words, where the label
    draws its texture: its text and its left, right, top and bottom ends in
    window coordinates."""
    from kivy.graphics import Rectangle
    rect = next(i for i in label.canvas.children
                if isinstance(i, Rectangle) and i.texture is label.texture)
    out = []
    for line in label._label._cached_lines:
        if not line.words:
            continue
        left, top = label.to_window(rect.pos[0] + line.x, rect.pos[1] + rect.size[1] - line.y)
        right = label.to_window(rect.pos[0] + line.x + line.w, 0)[0]
        out.append(DrawnLine("".join(word.text for word in line.words), left, right,
                             top, top - line.h))
    return out


def drawn(group):
    """The instructions under `group` in the order they are drawn (a widget's
    canvas holds its before part, its children's canvases, its after part)."""
    from kivy.graphics.instructions import InstructionGroup
    out = []
    for item in group.children:
        out += drawn(item) if isinstance(item, InstructionGroup) else [item]
    return out


def marks(tabs, header):
    """Whether the underline of the tab widget `tabs` lies along `header`'s
    bottom edge, as wide as it, and is drawn after everything of every header
    (none covers it)."""
    from kivy.metrics import dp
    line = tabs.tab_line
    order = drawn(tabs.canvas)
    place = order.index(line)
    hidden = [h.text for h in tabs.tab_list if any(order.index(i) > place for i in drawn(h.canvas))]
    return (tuple(line.pos) == tuple(header.pos) and tuple(line.size) == (header.width, dp(2))
            and hidden == [])
