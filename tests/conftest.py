"""One application object per test process, made before any module that keeps
it in a global is imported; its window is real (Xvfb under ./test)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HOST  # noqa: E402

sys.path.insert(0, HOST)
import sitepaths  # noqa: E402

sitepaths.install()
os.environ.setdefault("KIVY_NO_ARGS", "1")
# The engine's smallest workload: a whole run well under a second.
os.environ.setdefault("STELVIC_BENCHMARK_SECONDS", "0.0005")

import pytest  # noqa: E402
import kestrune  # noqa: E402

# The host runs as the main module, whose __version__ the views show; under
# pytest the main module is pytest's own.
sys.modules["__main__"].__version__ = kestrune.__version__

APP = kestrune.QuorvaneApp()
_started = False


@pytest.fixture(scope="session")
def app():
    """The running application with its screens built into the real window."""
    global _started
    if not _started:
        from kivy.base import EventLoop
        APP._run_prepare()
        EventLoop.start()
        _started = True
    from harness import pump
    pump(2)
    return APP


@pytest.fixture
def debug_log():
    """The messages the toolkit's logger gives during the test, debug level included."""
    import logging
    from kivy.logger import Logger
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    level = Logger.level
    Logger.addHandler(handler)
    Logger.setLevel(logging.DEBUG)
    yield lines
    Logger.removeHandler(handler)
    Logger.setLevel(level)


class Dialog:
    """Stands in for plyer's save dialog: records each call and answers with
    `answer` through `on_selection`."""

    def __init__(self):
        self.calls = []
        self.answer = []

    def save_file(self, **kwargs):
        self.calls.append(kwargs)
        kwargs["on_selection"](self.answer)


@pytest.fixture
def dialog(monkeypatch):
    import plyer
    fake = Dialog()
    monkeypatch.setattr(plyer, "filechooser", fake)
    return fake


@pytest.fixture
def bridge(monkeypatch):
    """The Android bridge fakes importable in this process, and a recording
    iOS share facade on plyer; removed again afterwards."""
    import plyer
    from harness import FAKES
    monkeypatch.syspath_prepend(FAKES)
    before = set(sys.modules)
    import fakebridge
    fakebridge.values.clear()
    fakebridge.calls.clear()
    monkeypatch.setattr(plyer, "share", fakebridge.Proxy("share"), raising=False)
    yield fakebridge
    for name in set(sys.modules) - before:
        if (getattr(sys.modules[name], "__file__", None) or "").startswith(FAKES):
            del sys.modules[name]


@pytest.fixture
def warnings():
    """The messages the toolkit's logger receives at warning level."""
    import logging
    from kivy.logger import Logger
    seen = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: seen.append(record.getMessage())
    Logger.addHandler(handler)
    yield seen
    Logger.removeHandler(handler)


@pytest.fixture
def toast(app):
    """Clears the toast before and after; gives the shown toast's text once
    its label has been drawn, or None."""
    from kivy.animation import Animation
    from kivy.core.window import Window
    from harness import pump

    def clear():
        widget = getattr(app, "toast", None)
        if widget is not None:
            Animation.cancel_all(widget)
            widget.after_toast = lambda: None
            if widget.parent is not None:
                widget.parent.remove_widget(widget)

    def shown_text():
        pump(2)
        widget = getattr(app, "toast", None)
        if widget is None or widget.parent is not Window:
            return None
        assert widget.texture is not None
        return widget.text

    pump(2)
    clear()
    yield shown_text
    pump(2)
    clear()
    pump(2)


@pytest.fixture
def small_fs():
    """`small_fs(folder, size)` mounts a file system of its own (tmpfs, 1 MiB
    by default) at `folder`, unmounted afterwards; skips where mounting is not
    allowed."""
    import subprocess
    mounted = []

    def mount(folder, size=1 << 20):
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", str(folder)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("a file system cannot be mounted here: " + done.stderr.strip())
        mounted.append(folder)
    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.fixture
def museum_data(app, monkeypatch):
    """set(data): the application's museum data for the museum views made in
    the test, with the host's view deaf to it (the data starts empty); the
    data comes back once the cards' fills have ended."""
    from harness import card_workers, pump, pump_until
    host_view = app.mainscreen.ids.museum_screen.children[0]
    original = dict(app.museum_data)
    monkeypatch.setattr(host_view, "on_museum_data", lambda instance, value: None)

    def set_data(data):
        app.museum_data = data

    set_data({})
    yield set_data
    pump_until(lambda: not card_workers())
    pump(2)
    set_data(original)


@pytest.fixture
def resize_window():
    """Sets the real window's size; the former size comes back afterwards."""
    from kivy.core.window import Window
    from harness import pump, pump_until
    former = Window.size

    def resize(size):
        Window.size = size
        pump_until(lambda: tuple(Window.size) == tuple(size), timeout=5)
        pump(5)
    yield resize
    resize(former)
