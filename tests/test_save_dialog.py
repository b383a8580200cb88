"""Both saves (the results' save_data and the crash-log screen's save button)
with plyer's real Linux file chooser, whose dialog is a program of our own
first on PATH: a `zenity` that stays open until the test answers it."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import threading

import plyer
import pytest
from kivy.clock import Clock
from kivy.core.window import Window

import utils
from harness import PRELUDE, ROOT, pump, pump_until
from test_faultpane import button, logdir, opened, pane, shown_toast, write_logs  # noqa: F401

# Seconds after which the dialog gives up by itself, as if cancelled; only
# reached when nothing answers it (a save that holds the window meanwhile).
GIVE_UP = 20

PROGRAM = r'''import os, sys, time
work = %(work)r
with open(os.path.join(work, "starts"), "a") as f:
    f.write(repr(sys.argv[1:]) + "\n")
answer_file = os.path.join(work, "answer")
end = time.monotonic() + %(give_up)d
while not os.path.exists(answer_file) and time.monotonic() < end:
    time.sleep(0.02)
answer = ""
if os.path.exists(answer_file):
    with open(answer_file) as f:
        answer = f.read()
    os.remove(answer_file)
with open(os.path.join(work, "ends"), "a") as f:
    f.write(answer + "\n")
if not answer:
    sys.exit(1)     # zenity's status for Cancel, with nothing printed
print(answer)
'''


class DialogProgram:
    """The `zenity` in `folder`/bin: records each start (its arguments) and
    each end, and waits until `answer` is called."""

    def __init__(self, folder):
        self.work = str(folder)
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        program = os.path.join(self.work, "zenity.py")
        with open(program, "w") as f:
            f.write(PROGRAM % {"work": self.work, "give_up": GIVE_UP})
        # Started through the shell: a "#!" line cannot name a path that
        # holds a blank.
        script = os.path.join(self.bin, "zenity")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nexec %s %s "$@"\n' % (shlex.quote(sys.executable),
                                                     shlex.quote(program)))
        os.chmod(script, 0o755)

    def _lines(self, name):
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def starts(self):
        return self._lines("starts")

    def ends(self):
        return self._lines("ends")

    def is_open(self):
        return len(self.starts()) > len(self.ends())

    def answer(self, chosen):
        """Closes the dialog choosing `chosen`, or cancels it when None."""
        part = os.path.join(self.work, "answer.part")
        with open(part, "w") as f:
            f.write(chosen or "")
        os.replace(part, os.path.join(self.work, "answer"))


@pytest.fixture
def program(tmp_path, monkeypatch):
    """Our dialog program first on PATH, and plyer's chooser using zenity
    (plyer picks its program kind once, when its module is imported)."""
    os.mkdir(tmp_path / "dialog")
    dialog = DialogProgram(tmp_path / "dialog")
    monkeypatch.setenv("PATH", dialog.bin + os.pathsep + os.environ.get("PATH", ""))
    from plyer.platforms.linux import filechooser as linux
    monkeypatch.setattr(linux.LinuxFileChooser._file_selection_dialog, "__defaults__", ("gnome",))
    assert plyer.filechooser.__class__ is linux.LinuxFileChooser
    yield dialog
    answer = os.path.join(dialog.work, "answer")
    while dialog.is_open():
        dialog.answer(None)
        pump_until(lambda: not os.path.exists(answer))


@pytest.fixture
def copies(monkeypatch):
    """Each file copy made: (source, target, made on the user-interface thread)."""
    made, real = [], shutil.copyfile

    def spy(src, dst, **kwargs):
        made.append((str(src), str(dst), threading.current_thread() is threading.main_thread()))
        return real(src, dst, **kwargs)
    monkeypatch.setattr(shutil, "copyfile", spy)
    return made


@pytest.fixture
def drawing():
    """Counts the clock's ticks and the window's drawn frames; something on
    the window changes at every tick, as a moved dialog's damage would."""
    seen = {"ticks": 0, "frames": 0}

    def tick(dt):
        seen["ticks"] += 1
        Window.canvas.ask_update()

    def flip(*args):
        seen["frames"] += 1
    Clock.schedule_interval(tick, 0)
    Window.bind(on_flip=flip)
    yield seen
    Clock.unschedule(tick)
    Window.unbind(on_flip=flip)


def press(kind, pane, source):
    if kind == "results":
        utils.save_data(str(source))
    else:
        button(pane, source="save.png").dispatch("on_release")


def no_toast(app):
    toast = getattr(app, "toast", None)
    if toast is not None:
        toast.text = ""


@pytest.mark.parametrize("answer", ["chosen", "cancelled", "missing folder"])
@pytest.mark.parametrize("kind", ["results", "crash log"])
def test_the_window_goes_on_while_the_save_dialog_is_open(
        app, pane, logdir, tmp_path, monkeypatch, program, copies, drawing, kind, answer):
    raw = bytes(range(256)) * 40 + "\n caf\u00e9 \u2713\r\n".encode("utf-8")
    write_logs(logdir, {"log_1.txt": raw})
    source = tmp_path / "results.txt"
    source.write_bytes(raw)
    monkeypatch.setattr(utils, "is_desktop", True)
    button(pane, "#1").dispatch("on_release")
    no_toast(app)
    threads = set(threading.enumerate())

    press(kind, pane, source)
    pump_until(lambda: program.starts(), timeout=GIVE_UP / 2)
    [argv] = program.starts()
    assert "--save" in argv and "--filename" in argv
    assert program.is_open()

    # The window draws and ticks while the dialog waits for its answer.
    frames, ticks = drawing["frames"], drawing["ticks"]
    pump_until(lambda: drawing["frames"] >= frames + 10 and drawing["ticks"] >= ticks + 10)
    assert program.is_open()

    # Neither save opens a second dialog while one is open; each says why.
    for other in ("results", "crash log"):
        no_toast(app)
        press(other, pane, source)
        pump_until(lambda: shown_toast(app) == "A save dialog is already open.")
    pump(5)
    assert len(program.starts()) == 1 and program.is_open() and copies == []
    no_toast(app)

    target = {"chosen": tmp_path / "saved.txt", "cancelled": None,
              "missing folder": tmp_path / "no such folder" / "saved.txt"}[answer]
    program.answer(target and str(target))
    expected = {
        "chosen": "Writtent to %s" % target if kind == "results" else None,
        "cancelled": None,
        "missing folder": "Error: [Errno 2] No such file or directory: %r" % str(target),
    }[answer]
    if expected:
        pump_until(lambda: shown_toast(app) == expected)
    pump_until(lambda: not set(threading.enumerate()) - threads)
    pump(3)
    if answer == "cancelled":
        assert copies == [] and shown_toast(app) in (None, "")
        assert sorted(os.listdir(tmp_path)) == sorted(["dialog", "kivy_home", "results.txt"])
    else:
        origin = str(source) if kind == "results" else str(logdir / "log_1.txt")
        assert copies == [(origin, str(target), True)]
    if answer == "chosen":
        assert target.read_bytes() == raw

    # Once it has answered, the next press opens a dialog again.
    press(kind, pane, source)
    pump_until(lambda: len(program.starts()) == 2)
    program.answer(None)
    pump_until(lambda: not set(threading.enumerate()) - threads)


LEAVE_WHILE_OPEN = r'''
import kestrune
from kivy.clock import Clock
sys.modules["__main__"].__version__ = kestrune.__version__
from plyer.platforms.linux import filechooser as linux
linux.LinuxFileChooser._file_selection_dialog.__defaults__ = ("gnome",)
app = kestrune.QuorvaneApp()
work, source = %(work)r, %(source)r
seen = {"ticks while open": 0}

def is_open():
    return (os.path.exists(os.path.join(work, "starts"))
            and not os.path.exists(os.path.join(work, "ends")))

def tick(dt):
    if is_open():
        seen["ticks while open"] += 1

def save(dt):
    import utils
    Clock.schedule_interval(tick, 0)
    utils.save_data(source)
    Clock.schedule_interval(watch, 0)

def watch(dt):
    panel = app.mainscreen.ids.tcarousel
    if os.path.exists(os.path.join(work, "ends")):
        seen["open when left"] = False      # the dialog closed before all was seen
        app.stop()
        return False
    if seen["ticks while open"] < 20:
        return
    if "before" not in seen:
        # A press on the "History" tab, through the window's input.
        from kivy.tests.common import UnitTestTouch
        header = next(h for h in panel.tab_list if h.text == "History")
        seen["before"] = panel.current_tab.text
        touch = UnitTestTouch(*header.to_window(*header.center))
        touch.touch_down()
        touch.touch_up()
        return
    seen["after"] = panel.current_tab.text
    seen["open when left"] = is_open()
    app.stop()
    return False

Clock.schedule_once(save, 0.5)
app.run()
print(json.dumps(seen))
'''


def test_leaving_while_the_dialog_is_open_ends_normally(tmp_path):
    """The real host's loop goes on while the dialog is open: it ticks, a
    press on "History" is carried out, and leaving ends the process with
    status 0 while the dialog still waits."""
    os.mkdir(tmp_path / "dialog")
    program = DialogProgram(tmp_path / "dialog")
    source = tmp_path / "results.txt"
    source.write_text("report")
    env = dict(os.environ)
    env.pop("KIVY_NO_CONSOLELOG", None)
    env["PATH"] = program.bin + os.pathsep + env.get("PATH", "")
    code = PRELUDE + LEAVE_WHILE_OPEN % {"work": program.work, "source": str(source)}
    # Output to files: the dialog left open holds on to the pipes it inherited.
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        child = subprocess.Popen([sys.executable, "-c", code], stdout=out, stderr=err, env=env, cwd=ROOT)
    try:
        status = child.wait(timeout=120)
        open_after = program.is_open()
    finally:
        child.kill()
        program.answer(None)
    stdout, stderr = (tmp_path / "out").read_text(), (tmp_path / "err").read_text()
    assert status == 0, stderr[-3000:]
    assert "terminate called" not in stderr
    seen = json.loads(stdout.strip().splitlines()[-1])
    assert seen["open when left"] and open_after
    assert (seen["before"], seen["after"]) == ("Benchmark", "History")
    assert len(program.starts()) == 1
