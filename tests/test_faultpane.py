"""The crash-log screen uix.screens.faultpane in the real window: listing,
showing, copying, saving, sharing and searching the toolkit's log files."""
import datetime
import gc
import os
import sys

import kivy
import plyer
import pytest
from kivy.animation import Animation
from kivy.config import Config
from kivy.core import text as core_text
from kivy.metrics import dp
from natsort import natsorted

import utils
from harness import child_json, pasted, pump, pump_until, screenshot

MISSING = "Selected report ID %d does not yet exists, they will show up after multiple runs of the app."
BEGIN = "No more occurrences found. Starting search from the begin"
END = "No more occurrences found. Starting search from the end"


def settle(app):
    pump_until(lambda: not app.navigation_manager.transition.is_active, timeout=3)


@pytest.fixture(scope="module")
def opened(app):
    """The screen, opened through the host's logs button; afterwards the
    screens, the cache and the navigation history are as before."""
    sm = app.navigation_manager
    history = list(app._navigation_higherarchy)
    duration = sm.transition.duration
    sm.transition.duration = .02
    cached = "faultpane" in vars(app)
    app.mainscreen.ids.logs_button.dispatch("on_release")
    settle(app)
    pane = app.faultpane
    yield pane
    sm.transition.stop()
    if app.mainscreen.manager is not sm:
        sm.add_widget(app.mainscreen)
    sm.current = "MainScreen"
    settle(app)
    if not cached:
        sm.remove_widget(pane)
        del app.faultpane
    app._navigation_higherarchy[:] = history
    toast = getattr(app, "toast", None)
    if toast is not None:
        Animation.cancel_all(toast)
        if toast.parent is not None:
            toast.parent.remove_widget(toast)
    sm.transition.duration = duration
    pump(2)


@pytest.fixture
def pane(opened):
    """The opened screen; its text, search and choice are reset afterwards."""
    yield opened
    opened.ids.error_label.text = ""
    opened.ids.input_search.text = ""
    opened.current_search_line = 0
    opened.selected_report = None


@pytest.fixture
def logdir(tmp_path, monkeypatch):
    """A private toolkit home whose log folder the test fills."""
    home = tmp_path / "kivy_home"
    folder = home / Config.get("kivy", "log_dir")
    folder.mkdir(parents=True)
    monkeypatch.setattr(kivy, "kivy_home_dir", str(home))
    return folder


@pytest.fixture
def toasts(monkeypatch):
    """Records each toast message the screen asks for; the toast still shows."""
    module = sys.modules["uix.screens.faultpane"]
    real, seen = module.make_toast, []

    def spy(message):
        seen.append(message)
        real(message)
    monkeypatch.setattr(module, "make_toast", spy)
    return seen


def button(pane, text="", source=None):
    found = [w for w in pane.walk() if type(w).__name__ == "StencilButtTxt" and w.text == text
             and (source is None or w.source.endswith(source))]
    assert len(found) == 1
    return found[0]


def shown_toast(app):
    """The text of the toast in the window, or None."""
    toast = getattr(app, "toast", None)
    return toast.text if toast is not None and toast.parent is not None else None


def write_logs(folder, contents):
    for name, data in contents.items():
        (folder / name).write_bytes(data.encode("utf-8") if isinstance(data, str) else data)


def test_host_button_opens_the_newest_real_log(app, pane):
    sm = app.navigation_manager
    assert sm.current == "FaultPane" and app._navigation_higherarchy[-1] == [pane, sm]
    assert type(pane).__name__ == "FaultPane" and type(pane).__module__ == "uix.screens.faultpane"
    assert sys.modules["uix.screens.faultpane"] is sys.modules["faultpane"]  # loaded by bare name
    folder = os.path.join(kivy.kivy_home_dir, Config.get("kivy", "log_dir"))
    newest = natsorted([os.path.join(folder, n) for n in os.listdir(folder)], reverse=True)[0]
    assert pane.selected_report == newest
    with open(newest, "rb") as f:
        assert f.read().decode("utf-8").startswith(pane.ids.error_label.text)
    assert pane.ids.error_label.text and pane.ids.log_1.focused
    screenshot("faultpane")


def test_buttons_show_the_first_four_in_descending_natural_order(pane, logdir):
    names = ["log_1.txt", "log_2.txt", "log_10.txt", "log_9.txt", "log_3.txt"]
    write_logs(logdir, {n: "Ünïcode log %s\nline two\n" % n for n in names})
    expected = ["log_10.txt", "log_9.txt", "log_3.txt", "log_2.txt"]  # log_1 has no button
    for k, name in enumerate(expected, 1):
        button(pane, "#%d" % k).dispatch("on_release")
        assert pane.selected_report == os.path.join(str(logdir), name)
        assert pane.ids.error_label.text == "Ünïcode log %s\nline two\n" % name
    assert type(pane).get_logs_report() == natsorted(
        [os.path.join(str(logdir), n) for n in names], reverse=True)


@pytest.mark.parametrize("logs, press, number", [
    ({}, None, 0),                                  # empty folder, on entry
    (None, None, 0),                                # no log folder at all
    ({"log_1.txt": "one", "log_2.txt": "two"}, "#3", 2),
])
def test_a_missing_index_shows_the_message(pane, logdir, warnings, logs, press, number):
    if logs is None:
        logdir.rmdir()
    else:
        write_logs(logdir, logs)
    before = None
    if logs:
        button(pane, "#2").dispatch("on_release")
        before = pane.selected_report
        assert pane.ids.error_label.text == "one"
    if press:
        button(pane, press).dispatch("on_release")
    else:
        pane.dispatch("on_pre_enter")
    assert pane.ids.error_label.text == MISSING % number
    assert warnings[-1] == MISSING % number
    assert pane.selected_report == before


@pytest.mark.parametrize("kind, shown, warning", [
    ("dangling", "earlier text", "QuorvaneApp: Log you are attempting to read does not exist "),
    ("folder", "earlier text", "QuorvaneApp: Log you are attempting to read cannot be read "),
    ("not_utf8", "bad \ufffd byte", "QuorvaneApp: Log is not valid UTF-8, undecodable bytes replaced "),
])
def test_an_entry_that_cannot_be_shown_warns(pane, logdir, warnings, kind, shown, warning):
    entry = logdir / "log_9.txt"
    if kind == "dangling":
        entry.symlink_to(logdir / "gone.txt")
    elif kind == "folder":
        entry.mkdir()
    else:
        entry.write_bytes(b"bad \xff byte")
    pane.ids.error_label.text = "earlier text"
    pane.dispatch("on_pre_enter")
    assert pane.selected_report == str(entry)
    assert pane.ids.error_label.text == shown
    assert len(warnings) == 1 and warnings[0].startswith(warning + str(entry))


@pytest.mark.parametrize("text, body", [
    ("", ""),
    ("first\nsecond\n\nthird ✓ a\rb", "first\r\nsecond\r\n\r\nthird ✓ a\rb"),
])
def test_copy_frames_the_shown_text(app, pane, text, body):
    pane.ids.error_label.text = text
    if getattr(app, "toast", None) is not None:
        app.toast.text = ""
    pane.ids.but_copy.dispatch("on_release")
    sep = "\r\n" + "=" * 99 + "\r\n"
    framed = sep + " " * 55 + "ERROR LOGS" + sep + body + sep + " " * 55 + "SYS INFO" + sep
    assert pasted(framed) == framed
    pump(2)
    assert app.toast.text == "Copied" and app.toast.parent is not None


@pytest.mark.parametrize("text, lines", [("one", ["one"]), ("a\n\nb", ["a", "", "b"])])
def test_large_text_shows_a_label_per_line(pane, text, lines):
    from kivy.factory import Factory
    view = Factory.LargeText(font_size=17)
    view.text = text
    shown = view.ids.container.children[::-1]
    assert [w.text for w in shown] == lines
    assert {(w.font_size, w.font_name) for w in shown} == {(17, "RobotoMono-Regular")}
    view.text = "x"
    assert [w.text for w in view.ids.container.children] == ["x"]


def test_the_text_box_font_is_found_by_its_name_without_a_search(pane, monkeypatch):
    box = pane.ids.error_label
    assert box.font_name == "RobotoMono-Regular"
    searched = []
    real = core_text.resource_find
    monkeypatch.setattr(core_text, "resource_find",
                        lambda name, *args, **kwargs: searched.append(name) or real(name, *args, **kwargs))
    box.text = "a line not drawn before\n\tand a second one"     # new textures, no cache
    box._update_graphics()
    assert box._label_cached.options["font_name_r"] == os.path.join(
        kivy.kivy_data_dir, "fonts", "RobotoMono-Regular.ttf")
    assert not [name for name in searched if "RobotoMono" in name]


class SaveDialog:
    """Stands in for plyer's file chooser (the system's dialog): records the call."""

    def __init__(self):
        self.calls = []

    def save_file(self, **kwargs):
        self.calls.append(kwargs)


class Fixed(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 3, 5, 14, 7, 31)


@pytest.mark.parametrize("choose, saved", [("target", True), ([], False), (None, False)])
def test_save_on_desktop_copies_the_chosen_file(pane, logdir, tmp_path, monkeypatch, choose, saved):
    raw = b"caf\xc3\xa9\r\nline\n\tend"
    write_logs(logdir, {"log_10.txt": raw, "log_9.txt": "other"})
    monkeypatch.setattr(utils, "is_desktop", True)
    dialog = SaveDialog()
    monkeypatch.setattr(plyer, "filechooser", dialog)
    monkeypatch.setattr(datetime, "datetime", Fixed)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    button(pane, "#1").dispatch("on_release")
    button(pane, "#3").dispatch("on_release")     # no such log: the first stays chosen
    button(pane, source="save.png").dispatch("on_release")
    assert dialog.calls == [{
        "on_selection": pane.on_save_file_selected,
        "path": os.path.join(str(tmp_path / "home"), "log-24-03-05-14-07.txt"),
        "filters": [["Text file (*.txt)", "*.txt"]],
    }]
    target = tmp_path / "saved.txt"
    dialog.calls[0]["on_selection"]([str(target)] if choose == "target" else choose)
    assert target.exists() is saved
    if saved:
        assert target.read_bytes() == raw


class FailingDialog:
    """A file chooser whose dialog cannot open, as plyer's on Linux when no
    dialog program is installed."""

    def save_file(self, **kwargs):
        raise OSError("No back-end available. Please install one.")


# Case, the toast's reason and the warning; {target} is the chosen file (the
# share file when sharing), {reason} the toast's reason.
SAVE_FAILURES = [
    ("dialog cannot open", "No back-end available. Please install one.",
     "QuorvaneApp: Save dialog could not be opened: {reason}"),
    ("no log chosen", "No log chosen", "QuorvaneApp: No log chosen, nothing saved to {target}"),
    ("no such folder", "[Errno 2] No such file or directory: {target!r}",
     "QuorvaneApp: Log could not be saved to {target}: {reason}"),
    ("target is a folder", "[Errno 21] Is a directory: {target!r}",
     "QuorvaneApp: Log could not be saved to {target}: {reason}"),
    ("share file is a folder", "[Errno 21] Is a directory: {target!r}",
     "QuorvaneApp: Crash log could not be written to {target}: {reason}"),
]


@pytest.mark.parametrize("case, reason, warning", SAVE_FAILURES, ids=[c[0] for c in SAVE_FAILURES])
def test_a_failed_save_or_share_toasts_its_reason_and_warns(
        app, pane, logdir, tmp_path, monkeypatch, warnings, case, reason, warning):
    if case != "no log chosen":
        write_logs(logdir, {"log_1.txt": "one"})
    pane.selected_report = None
    button(pane, "#1").dispatch("on_release")
    chosen, shown = pane.selected_report, pane.ids.error_label.text
    assert (chosen is None) is (case == "no log chosen")
    if getattr(app, "toast", None) is not None:
        app.toast.text = ""
    del warnings[:]
    (tmp_path / "data").mkdir()
    monkeypatch.setattr(app, "_user_data_dir", str(tmp_path / "data"))   # the toolkit's cached value
    share = ShareRecorder()
    monkeypatch.setattr(utils, "do_share", share)
    monkeypatch.setattr(utils, "is_desktop", case != "share file is a folder")
    dialog = FailingDialog() if case == "dialog cannot open" else SaveDialog()
    monkeypatch.setattr(plyer, "filechooser", dialog)
    if case == "share file is a folder":
        target = str(tmp_path / "data") + "/CrashLog.txt"
    else:
        target = str(tmp_path / ("no_such_folder/x.txt" if case == "no such folder" else "x.txt"))
    if case.endswith("is a folder"):
        os.mkdir(target)
    before = sorted(p for p in tmp_path.rglob("*") if "kivy_home" not in p.parts)

    button(pane, source="save.png").dispatch("on_release")
    if isinstance(dialog, SaveDialog) and dialog.calls:
        dialog.calls[0]["on_selection"]([target])
    reason = reason.format(target=target)
    assert warnings == [warning.format(target=target, reason=reason)]
    pump_until(lambda: shown_toast(app) == "Error: " + reason, timeout=3)
    # Nothing written, shared or changed.
    assert sorted(p for p in tmp_path.rglob("*") if "kivy_home" not in p.parts) == before
    assert share.calls == []
    assert (pane.selected_report, pane.ids.error_label.text) == (chosen, shown)
    assert app.navigation_manager.current == "FaultPane"


class ShareRecorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        with open(args[0], encoding="utf-8") as f:
            self.calls.append((args, kwargs, f.read()))


@pytest.mark.parametrize("logs, press", [
    ({"log_1.txt": "shared ✓ text\nsecond line"}, "#1"),
    ({}, "#2"),                                     # the message is what is shared
])
def test_share_elsewhere_sends_the_shown_text(app, pane, logdir, tmp_path, monkeypatch, logs, press):
    write_logs(logdir, logs)
    (tmp_path / "config").mkdir()
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setattr(utils, "is_desktop", False)
    share = ShareRecorder()
    monkeypatch.setattr(utils, "do_share", share)
    button(pane, press).dispatch("on_release")
    shown = pane.ids.error_label.text
    assert shown == (logs["log_1.txt"] if logs else MISSING % 1)
    button(pane, source="save.png").dispatch("on_release")  # the flag is read on release
    path = str(app.user_data_dir) + "/CrashLog.txt"
    assert share.calls == [((path, "CrashLog"), {"filename": "CrashLog.txt"}, shown)]


class Sheet:
    """The share sheet of Android or iOS (the bridge fakes) and the share
    file in a private user-data folder."""

    def __init__(self, platform, path, bridge):
        self.platform, self.path, self.bridge = platform, path, bridge

    def handed(self):
        """The bytes that the one share made handed to the share sheet."""
        shares = [c for c in self.bridge.calls if c[0] in ("ShareSheet().share_file", "share.share_file")]
        if self.platform == "android":
            assert shares == [("ShareSheet().share_file", (self.path,), {})]
            with open(self.path, "rb") as f:
                return f.read()
        [(_, (data, name, title), _)] = shares
        assert (name, title) == ("CrashLog.txt", None)
        return data


@pytest.fixture(params=["android", "ios"])
def sheet(request, app, tmp_path, monkeypatch, bridge):
    (tmp_path / "data").mkdir()
    monkeypatch.setattr(app, "_user_data_dir", str(tmp_path / "data"))
    monkeypatch.setattr(utils, "is_desktop", False)
    monkeypatch.setattr(utils, "platform", request.param)
    bridge.values["SharedStorage().get_cache_dir()"] = None
    return Sheet(request.param, str(tmp_path / "data") + "/CrashLog.txt", bridge)


def test_sharing_a_large_log_hands_over_every_line(pane, logdir, sheet):
    raw = "".join("%04d [INFO   ] [Base] set-up \u00fc entry %s\n" % (i, "x" * (i % 20))
                  for i in range(3000)).encode("utf-8")
    assert len(raw) > 64 * 1024
    write_logs(logdir, {"log_1.txt": raw})
    button(pane, "#1").dispatch("on_release")
    shown = pane.ids.error_label.text
    assert shown.startswith("[Log too large to show whole: its first ")
    button(pane, source="save.png").dispatch("on_release")
    assert sheet.handed() == raw
    assert pane.ids.error_label.text == shown


# How the log shown becomes unreadable after it was shown.
GONE = {
    "removed": lambda entry: entry.unlink(),
    "dangling link": lambda entry: entry.unlink() or entry.symlink_to(entry.parent / "gone.txt"),
    "folder": lambda entry: entry.unlink() or entry.mkdir(),
}


@pytest.mark.parametrize("case", ["missing entry", "removed", "dangling link", "folder", "large, removed"])
def test_share_sends_the_shown_text_when_the_chosen_log_cannot_be_sent(pane, logdir, sheet, warnings, case):
    large = case.startswith("large")
    raw = LARGE["lines"][0] if large else "earlier \u2713 log\nline two".encode("utf-8")
    write_logs(logdir, {"log_2.txt": raw, "log_1.txt": "other"})
    button(pane, "#1").dispatch("on_release")
    chosen = pane.selected_report
    if case == "missing entry":
        button(pane, "#3").dispatch("on_release")
    else:
        GONE[case.split(", ")[-1]](logdir / "log_2.txt")
    shown = pane.ids.error_label.text
    if case == "missing entry":
        assert shown == MISSING % 2
    elif large:
        notice, tail = shown.split("\n", 1)
        assert notice.startswith("[Log too large to show whole: ") and raw.decode("utf-8").endswith(tail)
    else:
        assert shown == raw.decode("utf-8")
    button(pane, source="save.png").dispatch("on_release")
    with open(sheet.path, "rb") as f:
        assert f.read() == shown.encode("utf-8")
    assert sheet.handed() == shown.encode("utf-8")
    assert (pane.selected_report, pane.ids.error_label.text) == (chosen, shown)
    assert not [w for w in warnings if "could not be written" in w]


@pytest.mark.parametrize("desktop, height, moved", [
    (True, 300, False),
    (False, 300, True),
    (False, dp(5), False),
    (False, 0, False),
])
def test_search_bar_follows_the_keyboard(pane, monkeypatch, desktop, height, moved):
    from kivy.core.window import Window
    bar, slot = pane.ids.bl_search, pane.ids.search_container
    monkeypatch.setattr(utils, "is_desktop", desktop)
    bar.y = slot.y + 77
    pane.show_search_box(Window, height)
    assert bar.y == (height if moved else slot.y if not desktop else slot.y + 77)
    bar.y = slot.y


def keyboard(monkeypatch, height):
    """The window's keyboard height becomes `height`, as when an on-screen
    keyboard opens (or closes, with 0)."""
    from kivy.core.window import Window
    monkeypatch.setattr(Window, "_get_kivy_vkheight", lambda: height)
    Window._keyboard_changed = not Window._keyboard_changed
    assert Window.keyboard_height == height


def test_the_keyboard_binding_goes_with_the_screen(pane, monkeypatch):
    from kivy.core.window import Window
    from kivy.uix.screenmanager import ScreenManager

    def observers():
        gc.collect()
        return len(Window.get_property_observers("keyboard_height"))

    monkeypatch.setattr(utils, "is_desktop", False)
    before = observers()
    for _ in range(50):
        type(pane)()
    assert observers() == before
    keyboard(monkeypatch, 300)
    keyboard(monkeypatch, 0)
    assert observers() == before
    # One on a manager follows the keyboard until it is taken off.
    other, manager = type(pane)(), ScreenManager()
    manager.add_widget(other)
    assert observers() == before + 1
    manager.remove_widget(other)
    assert observers() == before
    # The screen shown still follows it.
    bar, slot = pane.ids.bl_search, pane.ids.search_container
    keyboard(monkeypatch, 300)
    assert bar.y == 300
    keyboard(monkeypatch, 0)
    assert bar.y == slot.y


# Each step: direction, then current_search_line, selection (from, to) or
# None for "as it was", and the toast or None.
SEARCHES = {
    "forward through hits and wrap": (
        "Alpha\nbeta Error\nGamma\nerror again", "ERROR", 0, [
            ("next", 1, (11, 16), None),
            ("next", 3, (23, 28), None),
            ("next", -1, None, BEGIN),
            ("next", 1, (11, 16), None)]),
    "hit only in line 0 on a fresh screen": (
        "error here\nok", "error", 0, [
            ("next", -1, None, BEGIN),
            ("next", 0, (0, 5), None)]),
    "backward from a fresh screen wraps at once": (
        "err1\nok\nERR2\nerr3", "Err", 0, [
            ("prev", 4, None, END),
            ("prev", 3, (13, 16), None),
            ("prev", 2, (8, 11), None),
            ("prev", 0, (0, 3), None),
            ("prev", 4, None, END)]),
    "offset counts line breaks": (
        "ab\nhit", "HIT", 0, [("next", 1, (3, 6), None)]),
    "only the first of two in a line": (
        "x foo foo\nfoo", "foo", -1, [
            ("next", 0, (2, 5), None),
            ("next", 1, (10, 13), None)]),
    "empty search text selects nothing": (
        "a\nb\nc", "", 0, [
            ("next", 1, (2, 2), None),
            ("next", 2, (4, 4), None),
            ("next", -1, None, BEGIN),
            ("prev", 3, None, END),
            ("prev", 2, (4, 4), None)]),
    "position beyond a shorter log": (
        "one\ntwo", "o", 10, [
            ("next", -1, None, BEGIN)]),
    "backward beyond a shorter log starts at its last line": (
        "one\ntwo", "o", 10, [
            ("prev", 1, (6, 7), None)]),
    "empty text": (
        "", "x", 0, [("next", -1, None, BEGIN)]),
    "empty text and search text": (
        "", "", -1, [("next", 0, (0, 0), None)]),
    "lower-casing lengthens the line before the hit": (
        "\u0130stanbul error\n\u0130\u0130 error", "error", -1, [
            ("next", 0, (9, 14), None),
            ("next", 1, (18, 23), None),
            ("prev", 0, (9, 14), None)]),
    "hit whose lower-cased form is longer": (
        "say \u0130STANBUL\n\u0130stanbul", "\u0130stanbul", -1, [
            ("next", 0, (4, 12), None),
            ("next", 1, (13, 21), None)]),
    "characters beyond two bytes": (
        "ok \u2713\nfound \U0001F600 ERROR\nplain error", "error", -1, [
            ("next", 1, (13, 18), None),
            ("next", 2, (25, 30), None),
            ("next", -1, None, BEGIN)]),
    "Kelvin sign lower-cases to k": (
        "\u212aelvin\nok", "K", -1, [
            ("next", 0, (0, 1), None),
            ("next", 1, (8, 9), None)]),
    "typed Kelvin sign finds k": (
        "ok", "\u212a", -1, [("next", 0, (1, 2), None)]),
}


@pytest.mark.parametrize("text, needle, start, steps", SEARCHES.values(), ids=SEARCHES.keys())
def test_search(pane, toasts, text, needle, start, steps):
    box = pane.ids.error_label
    box.text = text
    pane.ids.input_search.text = needle
    pane.current_search_line = start
    box.select_text(0, 0)
    for direction, line, selection, toast in steps:
        before = (box.selection_from, box.selection_to, tuple(box.cursor))
        del toasts[:]
        if direction == "next":
            pane.ids.input_search.dispatch("on_text_validate")
        else:
            button(pane, source="find_previous.png").dispatch("on_release")
        assert pane.current_search_line == line
        assert toasts == ([toast] if toast else [])
        if selection is None:
            assert (box.selection_from, box.selection_to, tuple(box.cursor)) == before
        else:
            assert (box.selection_from, box.selection_to) == selection
            assert text[selection[0]:selection[1]].lower() == needle.lower()
            assert tuple(box.cursor) == (0, line)


def numbered(count, width=0):
    return "\n".join("line %04d %s" % (i, "word " * width) for i in range(count))


def drawn_rows(box):
    """The display rows the box drew at its last frame: first, one past the last."""
    pump(3)
    return box._visible_lines_range


@pytest.mark.parametrize("bar_at", [1, .5, 0])
def test_scroll_bar_ends_show_the_first_and_last_line(pane, logdir, bar_at):
    write_logs(logdir, {"log_1.txt": numbered(200)})
    button(pane, "#1").dispatch("on_release")
    box, bar = pane.ids.error_label, pane.ids.slider
    pump(2)
    most = box.minimum_height - box.height
    assert most > 0
    bar.scroll_y = .3
    bar.scroll_y = bar_at
    first, end = drawn_rows(box)
    assert box.scroll_y == round(most * (1 - bar_at))
    if bar_at == 1:
        assert first == 0
    elif bar_at == 0:
        assert end == len(box._lines) and first > 0
    else:
        assert 0 < first and end < len(box._lines)
        assert first < len(box._lines) / 2 < end


@pytest.mark.parametrize("direction, line", [("next", 45), ("next", 58), ("prev", 3)])
def test_a_hit_on_wrapped_lines_is_brought_into_view(pane, logdir, direction, line):
    text = numbered(60, width=80)               # each line wraps over several rows
    at = text.index("line %04d" % line) + len("line 0000 ") + 5 * 70
    text = text[:at] + "FOUND" + text[at + 5:]
    write_logs(logdir, {"log_1.txt": text})
    button(pane, "#1").dispatch("on_release")
    box, bar = pane.ids.error_label, pane.ids.slider
    pump(2)
    assert len(box._lines) > 2 * 60             # wrapped
    pane.ids.input_search.text = "found"
    if direction == "next":
        pane.current_search_line = -1
        pane.ids.input_search.dispatch("on_text_validate")
    else:
        bar.scroll_y = 0                            # at the end, searching backward
        pump(2)
        pane.current_search_line = 60
        button(pane, source="find_previous.png").dispatch("on_release")
    assert pane.current_search_line == line
    assert (box.selection_from, box.selection_to) == (at, at + 5)
    top, bottom = box.get_cursor_from_index(at)[1], box.get_cursor_from_index(at + 5)[1]
    first, end = drawn_rows(box)
    assert first <= top and bottom < end
    assert box.cursor[1] <= top and box.cursor[0] == 0
    most = box.minimum_height - box.height
    assert bar.scroll_y == pytest.approx(1 - box.scroll_y / most, abs=1 / most)


def test_a_newly_shown_log_starts_at_its_first_line_and_marks_its_button(pane, logdir):
    write_logs(logdir, {"log_2.txt": numbered(300), "log_1.txt": numbered(250)})
    box, bar = pane.ids.error_label, pane.ids.slider
    for press in ("#1", "#2", "#4", "#2"):
        bar.scroll_y = 0                            # the previous text at its end
        pump(2)
        button(pane, press).dispatch("on_release")
        first, end = drawn_rows(box)
        assert (box.scroll_y, bar.scroll_y, tuple(box.cursor), first) == (0, 1, (0, 0), 0)
        assert [pane.ids["log_%d" % k].focused for k in range(1, 5)] == [
            press == "#%d" % k for k in range(1, 5)]


LARGE = {
    "lines": ("".join("%06d [INFO   ] [Clock] entry \u00fc %s\n" % (i, "x" * (i % 50))
                      for i in range(20000)).encode("utf-8"), True),
    "one long line": (("\u00e9" * 300000).encode("utf-8"), True),
    "ordinary size": (numbered(400, 3).encode("utf-8"), False),
}


@pytest.mark.parametrize("raw, cut", LARGE.values(), ids=LARGE.keys())
def test_a_large_log_shows_its_newest_lines_and_saves_whole(
        pane, logdir, tmp_path, monkeypatch, raw, cut):
    write_logs(logdir, {"log_1.txt": raw})
    button(pane, "#1").dispatch("on_release")
    shown = pane.ids.error_label.text
    if not cut:
        assert shown == raw.decode("utf-8")
    else:
        notice, rest = shown.split("\n", 1)
        tail = rest.encode("utf-8")
        assert raw.endswith(tail) and 0 < len(tail) < len(raw) // 5
        left = len(raw) - len(tail)
        if b"\n" in raw:
            assert raw[left - 1:left] == b"\n"      # from the start of a line
        assert notice == (
            "[Log too large to show whole: its first {} bytes ({} lines) are left out, its newest "
            "lines follow. Saving copies the whole file.]".format(left, raw[:left].count(b"\n")))
    pane.ids.but_copy.dispatch("on_release")
    assert shown.replace("\n", "\r\n") in pasted(lambda text: shown.replace("\n", "\r\n") in text)
    monkeypatch.setattr(utils, "is_desktop", True)
    dialog = SaveDialog()
    monkeypatch.setattr(plyer, "filechooser", dialog)
    button(pane, source="save.png").dispatch("on_release")
    dialog.calls[0]["on_selection"]([str(tmp_path / "saved.txt")])
    assert (tmp_path / "saved.txt").read_bytes() == raw


def plain_hits(text, needle):
    """The first hit of every line as (line, start, end), found as the plain
    interpreter steps find it (split, lower-case each line, find), mapped
    back onto the characters as shown."""
    hits, offset, wanted = [], 0, needle.lower()
    for n, line in enumerate(text.split("\n")):
        column = line.lower().find(wanted)
        if column >= 0:
            cum = [0]
            for c in line:
                cum.append(cum[-1] + len(c.lower()))
            first = max(i for i in range(max(len(line), 1)) if cum[i] <= column)
            last = min(i for i in range(len(line) + 1) if cum[i] >= column + len(wanted))
            hits.append((n, offset + first, offset + last))
        offset += len(line) + 1
    return hits


def mixed_log(extra, count=250, seed=7):
    """A log of ~30 KB: ASCII lines of many lengths, some with `extra`
    characters, hits at every column, empty lines."""
    import random
    rnd = random.Random(seed)
    words = ["[INFO   ]", "[Clock]", "frame", "took", "longer", "ERROR", "error:", "eRRoR", "err", "Ok",
             "kernel", "K", "\u00fcber", "\u00dcBER"] + extra
    lines = []
    for _ in range(count):
        n = rnd.choice([0, 1, 3, 8, 15, 25])
        lines.append(" ".join(rnd.choice(words) for _ in range(n)))
    return "\n".join(lines)


KINDS = {
    "ascii": [],
    "latin-1": ["caf\u00e9", "\u00c9RROR"],
    "two bytes": ["\u0130stanbul", "\u0130\u0130", "\u2713", "\u212aelvin"],
    "four bytes": ["\U0001F600", "\u0130stanbul", "\U0001F4A5error"],
}


@pytest.mark.parametrize("extra", KINDS.values(), ids=KINDS.keys())
def test_search_agrees_with_the_plain_steps_on_a_mixed_log(pane, toasts, extra):
    box = pane.ids.error_label
    box.text = mixed_log(extra)
    lines = box.text.count("\n") + 1
    for needle in ["error", "\u00fcBER", "k", "\u0130stanbul", "r: e"]:
        hits = plain_hits(box.text, needle)
        pane.ids.input_search.text = needle
        pane.current_search_line = -1
        expected = [(n, (a, b)) for n, a, b in hits] + [(-1, None)]
        expected += [(lines, None)] + [(n, (a, b)) for n, a, b in reversed(hits)] + [(lines, None)]
        got = []
        for k in range(len(expected)):
            del toasts[:]
            if k <= len(hits):
                pane.on_search_next()
            else:
                pane.on_search_prev()
            got.append((pane.current_search_line,
                        None if toasts else (box.selection_from, box.selection_to)))
        assert got == expected, needle


def test_find_next_button_and_wrap_toast_in_the_window(app, pane):
    pane.ids.error_label.text = "nothing\nhere"
    pane.ids.input_search.text = "absent"
    button(pane, source="find_next.png").dispatch("on_release")
    pump_until(lambda: getattr(app, "toast", None) is not None and app.toast.text == BEGIN
               and app.toast.parent is not None, timeout=3)
    assert pane.current_search_line == -1


@pytest.mark.parametrize("size", [(1280, 800), (360, 640)])
def test_button_row_and_search_bar_fit_the_window(pane, logdir, resize_window, size):
    write_logs(logdir, {"log_1.txt": "one"})
    resize_window(size)
    button(pane, "#1").dispatch("on_release")
    pump(3)
    row = [button(pane, "#%d" % k) for k in range(1, 5)] + [
        pane.ids.but_copy, button(pane, source="save.png")]
    for left, right in zip(row, row[1:]):
        assert left.right <= right.x
    for b in row:
        image, label = b.children[1], b.children[0]
        assert b.x <= image.x and image.right <= label.x + 1e-6 and label.right <= b.right + 1e-6
        assert label.width == label.texture_size[0]
    find = next(w for w in pane.ids.bl_search.children if type(w).__name__ == "ImgButt")
    field = pane.ids.input_search
    if size[0] >= 1000:     # as wide as ever: full icons, field and icon share alike
        assert all(b.children[1].width == b.height / 1.2 for b in row)
        assert find.width == pytest.approx(field.width)
    else:                   # the icon keeps its square, the field the rest
        assert find.width == pytest.approx(find.height)
        assert field.width > 3 * find.width


def test_back_arrow_returns_to_the_main_screen(app, pane):
    sm = app.navigation_manager
    arrows = [w for w in pane.walk() if getattr(w, "source", "").endswith("blue/images/left_arrow.png")]
    assert len(arrows) == 1
    arrows[0].dispatch("on_release")
    assert sm.current == "FaultPane"     # only after a quarter second
    pump_until(lambda: sm.current == "MainScreen", timeout=3)
    settle(app)
    app.mainscreen.ids.logs_button.dispatch("on_release")   # back for the other tests
    settle(app)
    assert sm.current == "FaultPane"


ANDROID_SHARE = r'''
import tempfile
import kivy, kivy.core.window, kivy.utils, plyer.utils
import fakebridge
kivy.utils.platform = "android"
plyer.utils.platform._platform_android = True
from kivy.config import Config
Config.set("kivy", "desktop", "0")
work = tempfile.mkdtemp()
os.environ["XDG_CONFIG_HOME"] = work
fakebridge.values.update({
    "android.os.SystemProperties.get()": "14",
    "org.kivy.android.PythonActivity.mActivity.getFilesDir().getAbsolutePath()": work,
    "SharedStorage().get_cache_dir()": None,
})
import kestrune
app = kestrune.QuorvaneApp()
import host_widgets
import utils
from faultpane import FaultPane
folder = os.path.join(work, "kivy_home", Config.get("kivy", "log_dir"))
os.makedirs(folder)
with open(os.path.join(folder, "log_7.txt"), "wb") as f:
    f.write("android \u2713 log\nline".encode("utf-8"))
kivy.kivy_home_dir = os.path.join(work, "kivy_home")
pane = FaultPane()
pane.dispatch("on_pre_enter")
button, = [w for w in pane.walk() if type(w).__name__ == "StencilButtTxt"
           and w.source.endswith(("save.png", "share.png"))]
mark = len(fakebridge.calls)
button.dispatch("on_release")
path = str(app.user_data_dir) + "/CrashLog.txt"
with open(path, encoding="utf-8") as f:
    written = f.read()
print(json.dumps({"source": button.source, "path": path, "written": written,
                  "calls": [[c[0], list(c[1])] for c in fakebridge.calls[mark:]
                            if c[0] in ("ShareSheet().share_file", "request_permissions")]}))
'''


def test_share_on_android_reaches_the_share_sheet():
    out = child_json(ANDROID_SHARE, fakes=True)
    assert out["source"] == "data/theme/blue/images/share.png"
    assert out["written"] == "android \u2713 log\nline"
    assert out["calls"] == [["ShareSheet().share_file", [out["path"]]]]
