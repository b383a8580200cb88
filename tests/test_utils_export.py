"""Report rewriting and export files of `utils` on real engine reports and the
shipped historical reports, saving through the (faked) save dialog, the
clipboard, sharing through the Android and iOS bridge fakes, and the host's
copy, save and share buttons."""
import json
import os
import re
import shutil
import subprocess
import signal
import sys
import time
import zipfile
from types import SimpleNamespace

import plyer
import pytest
from kivy.core.clipboard import Clipboard
from kivy.core.window import Window
from kivy.metrics import dp

import utils
from harness import HOST, PRELUDE, ROOT, child_json, fill, only_main_screen, pasted, pump, tap

HISTORY = os.path.join(HOST, "data", "historical_benchmarks")
CELL = '\t\t\t<td colspan="4">'


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def engine_run():
    """One real engine run on the smallest workload."""
    import stelvic_benchmark
    return stelvic_benchmark.Benchmark().run_benchmark(callback=lambda *_: None, workstation=False)


def comment_input(app):
    return app.tally_view.ids.results.ids.details.ids.ti_comment


@pytest.fixture
def ud(app, tmp_path, monkeypatch):
    """The application's user-data folder, pointed at an empty temporary folder."""
    folder = tmp_path / "user data"
    folder.mkdir()
    monkeypatch.setattr(type(app), "user_data_dir", str(folder))
    return folder


@pytest.fixture
def current(app, ud, engine_run):
    """The engine run as the application's finished run; the comment input
    cleared. Everything is restored afterwards."""
    saved = (dict(app.result), app._result_instance, comment_input(app).text)
    app.result = engine_run.result
    app._result_instance = engine_run
    comment_input(app).text = ""
    yield app
    app.result, app._result_instance, comment_input(app).text = saved
    pump(3)


@pytest.fixture
def facts(monkeypatch):
    """Device facts with values that show where they land."""
    monkeypatch.setattr(utils, "DEVICE", "Box-One 7")
    monkeypatch.setattr(utils, "CPU", SimpleNamespace(name="Ryzen 7-7700X", architecture="x86_64"))
    return utils


@pytest.fixture
def history(tmp_path, monkeypatch):
    """A copy of the historical data folder that utils reads."""
    folder = tmp_path / "historical_benchmarks"
    shutil.copytree(HISTORY, folder)
    monkeypatch.setattr(utils, "historical_path", str(folder))
    return folder


def bridge_calls(fakebridge):
    return [(c[0], c[1], c[2]) for c in fakebridge.calls if c[0] != "set"]


# ---------------------------------------------------------------- rewrites

def test_text_rewrite_of_an_engine_report(current, ud, facts):
    comment_input(current).text = "evening run"
    text = utils.get_formatted_result(current.result)
    engine_text = (ud / "results.txt").read_text()
    assert "Model ID" not in engine_text  # the engine's own file stays as it wrote it
    lines = text.split("\n")
    cpu = lines.index("CPU Name - Ryzen 7-7700X-x86_64")
    assert lines[cpu - 1] == "Model ID - Box-One 7"
    assert "Comment - evening run" in lines
    # Nothing else changes, apart from one more line feed at the end.
    engine_cpu = next(l for l in engine_text.split("\n") if l.startswith("CPU Name - "))
    assert text == engine_text.replace(
        engine_cpu + "\n", "Model ID - Box-One 7\nCPU Name - Ryzen 7-7700X-x86_64\n").replace(
        "Comment - \n", "Comment - evening run\n") + "\n"


def test_html_rewrite_of_an_engine_report(current, ud, facts):
    comment_input(current).text = "évening <run>"
    path = utils.get_formatted_result(current.result, ".html")
    assert path == str(ud / "results.html")
    html = (ud / "results.html").read_text(encoding="utf-8")
    assert "Quorvane lib" not in html
    assert "<title>Quorvane Stelvic Benchmark results</title>" in html
    lines = html.split("\n")
    label = lines.index("\t\t\t<td>CPU Name</td>")
    assert lines[label - 2:label + 2] == [
        "\t\t\t<td>Model ID</td>", CELL + "Box-One 7</td></tr><tr>",
        "\t\t\t<td>CPU Name</td>", CELL + "Ryzen 7-7700X-x86_64</td>"]
    comment = lines.index("\t\t\t<td>Comment</td>")
    assert lines[comment + 1] == CELL + "évening &lt;run&gt;</td>"
    assert html.endswith("</html>\n\n")


@pytest.mark.parametrize("typed, cell", [
    ("No comment", "No comment"),
    ("cpu name hidden on purpose", "cpu name hidden on purpose"),
    ("CPU Name: Comment", "CPU Name: Comment"),
    ("<b>fast</b> & \"quiet\" 'box'", "&lt;b&gt;fast&lt;/b&gt; &amp; &quot;quiet&quot; &#x27;box&#x27;"),
    ("", ""),
])
def test_html_rewrite_replaces_only_the_lines_after_labels(current, ud, facts, typed, cell):
    comment_input(current).text = typed
    utils.get_formatted_result(current.result, ".html")
    html = (ud / "results.html").read_text(encoding="utf-8")
    current._result_instance.print_results_html(str(ud / "engine.html"))
    engine = (ud / "engine.html").read_text().replace("Quorvane lib", "Quorvane Stelvic Benchmark")
    lines = engine.split("\n")
    label = lines.index("\t\t\t<td>CPU Name</td>")
    comment = lines.index("\t\t\t<td>Comment</td>")
    assert label < comment
    expected = (lines[:label] + ["\t\t\t<td>Model ID</td>", CELL + DEV + "</td></tr><tr>", lines[label],
                                 CELL + CPUV + "</td>"] + lines[label + 2:comment + 1] +
                [CELL + cell + "</td>"] + lines[comment + 2:])
    assert html.split("\n") == expected + [""]
    # the text report keeps the comment as typed
    text = utils.get_formatted_result(current.result)
    assert "Comment - " + typed + "\n" in text and text.count("Model ID") == 1


DEV, CPUV = "Box-One 7", "Ryzen 7-7700X-x86_64"


@pytest.mark.parametrize("data, typed, expected", [
    ("", "x", "\n"),
    ("a - 1\nb - 2\n", "x", "a - 1\nb - 2\n\n"),
    ("cpu NAME - Core i7-8700K", "", "Model ID - %s\ncpu NAME - %s\n" % (DEV, CPUV)),
    (" CPU Name - Core i7", "", " CPU Name - Core i7\n"),
    ("CPU Name", "", "CPU Name\n"),  # no value to replace
    ("Comment - ", "typed", "Comment - typed\n"),
    ("Comment -   ", "", "Comment - \n"),
    ("Comments -\t", "typed", "Comments - typed\n"),
    ("Comment - engine's", "typed", "Comment - engine's\n"),
    ("Comment - ", "<i>a & b</i> 'cpu name'", "Comment - <i>a & b</i> 'cpu name'\n"),
])
def test_text_rewrite_cases(current, facts, data, typed, expected):
    comment_input(current).text = typed
    assert utils._replace_text(data) == expected


@pytest.mark.parametrize("data, typed, expected", [
    ("", "", "\n"),
    ("<td>CPU NAME</td>\n<td>whatever - it held</td>\n<td>Next</td>", "",
     "<td>Model ID</td>\n%s%s</td></tr><tr>\n<td>CPU NAME</td>\n%s%s</td>\n<td>Next</td>\n"
     % (CELL, DEV, CELL, CPUV)),
    ("<td>Comment</td>\n<td>old</td>", "", "<td>Comment</td>\n%s</td>\n" % CELL),
    ("<td>Comment</td>\n<td>old</td>", "new one", "<td>Comment</td>\n%snew one</td>\n" % CELL),
    ("<p>comment</p>", "typed", "<p>comment</p>\n"),  # nothing pending is appended
    # an inserted cell is never read as a label, a replaced line always is not
    ("<td>Comment</td>\n<td>old</td>\n<td>x</td>\n<td>y</td>", "comment",
     "<td>Comment</td>\n%scomment</td>\n<td>x</td>\n<td>y</td>\n" % CELL),
    ("<td>CPU Name</td>\n<td>Comment</td>\n<td>x</td>", "typed",
     "<td>Model ID</td>\n%s%s</td></tr><tr>\n<td>CPU Name</td>\n%s%s</td>\n<td>x</td>\n"
     % (CELL, DEV, CELL, CPUV)),
    ("<td>Comment</td>\n<td>old</td>\n<td>Comment</td>\n<td>old</td>", "Quorvane lib & <cpu name>",
     "<td>Comment</td>\n{0}Quorvane lib &amp; &lt;cpu name&gt;</td>\n"
     "<td>Comment</td>\n{0}Quorvane lib &amp; &lt;cpu name&gt;</td>\n".format(CELL)),
    ("Quorvane lib, quorvane lib, Quorvane lib", "",
     "Quorvane Stelvic Benchmark, quorvane lib, Quorvane Stelvic Benchmark\n"),
])
def test_html_rewrite_cases(current, facts, data, typed, expected):
    comment_input(current).text = typed
    assert utils._edit_html(data=data) == expected


def test_rewrite_needs_the_comment_input(current, facts):
    view = current.tally_view
    current.mainscreen.ids.benchmark_screen.remove_widget(view)
    try:
        with pytest.raises(IndexError):
            utils._replace_text("Comment - ")
        assert utils._replace_text("Comment - kept") == "Comment - kept\n"
    finally:
        current.mainscreen.ids.benchmark_screen.add_widget(view)


# ---------------------------------------------------------------- export files

def test_no_finished_run_gives_none(app, ud):
    saved = app._result_instance
    app._result_instance = False
    try:
        for get_zip in (None, ".txt", ".html", ".zip"):
            assert utils.get_formatted_result(app.result, get_zip) is None
    finally:
        app._result_instance = saved
    assert list(ud.iterdir()) == []


@pytest.mark.parametrize("get_zip, returned, files", [
    (None, None, ["results.txt"]),
    ("", None, ["results.txt"]),
    (".txt", "results.txt", ["results.txt"]),
    (".html", "results.html", ["results.html", "results.txt"]),
    (".zip", "results.zip", ["results.html", "results.txt", "results.zip"]),
    ("yes", "results.zip", ["results.html", "results.txt", "results.zip"]),
])
def test_export_modes_of_the_current_run(current, ud, get_zip, returned, files):
    comment_input(current).text = "mode"
    text = utils.get_formatted_result(current.result)
    for f in ud.iterdir():
        f.unlink()
    out = utils.get_formatted_result(result=current.result, get_zip=get_zip)
    assert sorted(f.name for f in ud.iterdir()) == files
    if returned is None:
        assert out == text and "Model ID" not in (ud / "results.txt").read_text()
        return
    assert out == str(ud / returned)
    assert (ud / "results.txt").read_text(encoding="utf-8") == text
    if "results.html" in files:
        html = (ud / "results.html").read_text(encoding="utf-8")
        assert "Model ID" in html and "Quorvane Stelvic Benchmark" in html
    if "results.zip" in files:
        with zipfile.ZipFile(out) as z:
            assert [(i.filename, i.compress_type) for i in z.infolist()] == [
                ("results.txt", zipfile.ZIP_STORED), ("results.html", zipfile.ZIP_STORED)]
            assert z.read("results.txt") == (ud / "results.txt").read_bytes()
            assert z.read("results.html") == (ud / "results.html").read_bytes()


def historical_record(history, index=0):
    records = utils.read_historical_data(force_reload=True, show_all=True)
    return sorted(records, key=lambda r: r["filename"])[index]


def test_historical_result_uses_its_stored_reports(current, ud, history):
    record = historical_record(history)
    name = record["filename"][:-len(".json")]
    stored = history / "results_v3"
    # A byte the default encoding cannot decode is replaced on reading.
    (stored / (name + ".html")).write_bytes((stored / (name + ".html")).read_bytes() + b"\xff\n")
    text = utils.get_formatted_result(record)
    assert text == "filename - %s.txt\n" % name + (stored / (name + ".txt")).read_text()
    assert list(ud.iterdir()) == []
    path = utils.get_formatted_result(record, ".zip")
    assert path == str(ud / "results.zip")
    assert sorted(f.name for f in ud.iterdir()) == sorted([name + ".txt", name + ".html", "results.zip"])
    assert (ud / (name + ".txt")).read_bytes() == (stored / (name + ".txt")).read_bytes()
    assert (ud / (name + ".html")).read_text(encoding="utf-8") == \
        (stored / (name + ".html")).read_text(errors="replace")
    with zipfile.ZipFile(path) as z:
        assert z.namelist() == ["results.txt", "results.html"]
        assert z.read("results.txt") == (ud / (name + ".txt")).read_bytes()
        assert z.read("results.html") == (ud / (name + ".html")).read_bytes()
    assert utils.get_formatted_result(record, ".html") == str(ud / (name + ".html"))


def test_historical_result_with_an_empty_report(current, ud, history):
    record = historical_record(history, 1)
    name = record["filename"].replace(".json", ".txt")
    (history / "results_v3" / name).write_text("")
    assert utils.get_formatted_result(record) == "filename - %s\n" % name
    assert utils.get_formatted_result(record, ".txt") == str(ud / name)
    assert (ud / name).read_text() == ""


@pytest.mark.parametrize("filename", ["../escape.json", "/tmp/abs.json", "..", "sub\\x.json"])
def test_historical_name_must_be_a_bare_file_name(current, ud, history, filename):
    with pytest.raises(ValueError, match="bare file name"):
        utils.get_formatted_result({"filename": filename}, ".txt")
    with pytest.raises(ValueError, match="bare file name"):
        utils._create_sharable_file("filename - %s\ntext" % filename.replace(".json", ".txt"))
    assert list(ud.iterdir()) == []


def test_write_data_to_file(tmp_path):
    target = tmp_path / "out.txt"
    utils.write_data_to_file("first\nline", str(target))
    assert target.read_text() == "first\nline"
    utils.write_data_to_file(data="x", out_file=str(target))
    assert target.read_text() == "x"
    with pytest.raises(IsADirectoryError):
        utils.write_data_to_file("x", str(tmp_path))


def test_write_data_to_file_onto_a_full_folder(tmp_path, small_fs):
    folder = tmp_path / "small"
    folder.mkdir()
    small_fs(folder)
    target = folder / "out.txt"
    utils.write_data_to_file("earlier", str(target))
    fill(folder)
    with pytest.raises(OSError) as caught:
        utils.write_data_to_file("x" * 100000, str(target))
    assert (caught.value.errno, caught.value.filename) == (28, str(target))
    assert target.read_text() == "earlier"
    assert sorted(os.listdir(folder)) == ["filler", "out.txt"]


# ---------------------------------------------------------------- saving

@pytest.mark.parametrize("name, row", [
    ("results.zip", ["Zip file (*.zip)", "*.zip"]),
    ("results.txt", ["Text file (*.txt)", "*.txt"]),
    ("results.html", ["HTML file (*.html)", "*.html"]),
])
def test_save_copies_byte_for_byte(tmp_path, dialog, toast, name, row):
    source = tmp_path / name
    source.write_bytes(bytes(range(256)) * 3 + b"\r\n")
    chosen = tmp_path / "chosen"
    chosen.write_bytes(b"x" * 5000)  # an existing file is replaced whole
    dialog.answer = [str(chosen), str(tmp_path / "second")]
    before = time.strftime("result-%y-%m-%d-%H-%M")
    utils.save_data(str(source))
    after = time.strftime("result-%y-%m-%d-%H-%M")
    [call] = dialog.calls
    assert set(call) == {"on_selection", "path", "filters"}
    assert call["filters"] == [row]
    folder, proposed = os.path.split(call["path"])
    assert folder == os.path.expanduser("~")
    assert proposed in (before + "." + name.split(".")[-1], after + "." + name.split(".")[-1])
    assert chosen.read_bytes() == source.read_bytes()
    assert not (tmp_path / "second").exists()
    assert toast() == "Writtent to " + str(chosen)


@pytest.mark.parametrize("answer", [[], None])
def test_cancelled_save_does_nothing(tmp_path, dialog, toast, answer):
    source = tmp_path / "results.txt"
    source.write_text("report")
    dialog.answer = answer
    utils.save_data(str(source))
    assert len(dialog.calls) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["results.txt"]
    assert toast() is None


def test_save_onto_itself_and_save_failures(tmp_path, dialog, toast):
    source = tmp_path / "results.html"
    source.write_bytes(b"<html>\xff</html>")
    dialog.answer = [str(source)]
    utils.save_data(str(source))
    assert source.read_bytes() == b"<html>\xff</html>"
    assert toast() == "Writtent to " + str(source)
    dialog.answer = [str(tmp_path / "missing folder" / "x.html")]
    utils.save_data(str(source))
    message = toast()
    assert message.startswith("Error: ") and "missing folder" in message
    for bad in ("results.json", "results.htm"):
        with pytest.raises(KeyError):
            utils.save_data(str(tmp_path / bad))
    assert len(dialog.calls) == 2


@pytest.mark.parametrize("name, key", [
    ("notes.café", "café"),
    ("成績表", "/成績表"),
    ("report-成績表", "-成績表"),
    ("é.zi", "é.zi"),
])
def test_save_key_is_the_last_four_characters(tmp_path, dialog, name, key):
    folder = tmp_path / "s"
    folder.mkdir()
    with pytest.raises(KeyError) as caught:
        utils.save_data(str(folder / name))
    assert caught.value.args == (key,)
    assert dialog.calls == []


@pytest.mark.parametrize("folder, name", [("Bericht für Jörg", "Prüfung.html"), ("成績", "成績.zip")])
def test_save_of_non_ascii_paths(tmp_path, dialog, toast, folder, name):
    source = tmp_path / folder / name
    source.parent.mkdir()
    source.write_bytes("données ✓".encode("utf-8"))
    chosen = tmp_path / folder / ("copie " + name)
    dialog.answer = [str(chosen)]
    utils.save_data(str(source))
    [call] = dialog.calls
    assert call["path"].endswith("." + name.rsplit(".", 1)[1])
    assert os.path.dirname(call["path"]) == os.path.expanduser("~")
    assert chosen.read_bytes() == source.read_bytes()
    assert toast() == "Writtent to " + str(chosen)


class BrokenDialog:
    """A save dialog that cannot open, as plyer's Linux one without a dialog program."""

    def __init__(self, error):
        self.error = error
        self.calls = 0

    def save_file(self, **kwargs):
        self.calls += 1
        raise self.error


@pytest.mark.parametrize("error, message", [
    (OSError("No back-end available. Please install one."),
     "Error: No back-end available. Please install one."),
    (PermissionError(13, "Permission denied", "/usr/bin/zenity"),
     "Error: [Errno 13] Permission denied: '/usr/bin/zenity'"),
])
def test_dialog_that_cannot_open_gives_a_toast(current, ud, facts, toast, monkeypatch, error, message):
    broken = BrokenDialog(error)
    monkeypatch.setattr(plyer, "filechooser", broken)
    source = ud / "results.txt"
    source.write_text("report")
    assert utils.save_data(str(source)) is None
    assert toast() == message
    # the results view's save button: its handler returns, the window goes on
    button = next(b for b in copy_save(current).children if b.source.endswith("/save.png"))
    button.dispatch("on_release")
    assert broken.calls == 2
    assert toast() == message
    pump(3)
    assert utils.App.get_running_app() is current and Window.children


# ---------------------------------------------------------------- clipboard

@pytest.mark.parametrize("value, copied", [
    (42, "42"), ("Grüße\nzweite Zeile", "Grüße\nzweite Zeile"), (None, None), ("", None), (0, None),
])
def test_copy_to_clipboard(app, toast, value, copied):
    Clipboard.copy("before")
    assert pasted("before") == "before"
    utils.copy_to_clipboard(value)
    if copied is None:
        assert Clipboard.paste() == "before" and toast() is None
    else:
        assert pasted(copied) == copied and toast() == "Copied to clipboard."


# ---------------------------------------------------------------- sharing

@pytest.fixture
def shared_file(tmp_path):
    path = tmp_path / "results.zip"
    path.write_bytes(b"PK\x05\x06" + bytes(18))
    return path


@pytest.mark.parametrize("api, held, answer, cache, asked, shared", [
    (28, True, None, "exists", False, "copy"),
    (28, False, [True], "exists", True, "copy"),
    (28, False, [False], "exists", True, None),
    (33, False, None, "exists", False, "copy"),
    (29, False, None, "missing", False, "private"),
    (30, False, None, None, False, "private"),
])
def test_share_on_android(bridge, monkeypatch, tmp_path, shared_file, toast, debug_log,
                          api, held, answer, cache, asked, shared):
    import android
    monkeypatch.setattr(utils, "platform", "android")
    monkeypatch.setattr(android, "api_version", api)
    bridge.values["check_permission()"] = held
    if answer is not None:
        bridge.values["request_permissions()"] = answer
    bridge.values["SharedStorage().get_cache_dir()"] = {
        "exists": str(tmp_path), "missing": str(tmp_path / "gone"), None: None}[cache]
    bridge.values["SharedStorage().copy_to_shared()"] = "content://shared/results.zip"
    utils.do_share(str(shared_file), "Results", filename="results.zip")
    calls = bridge_calls(bridge)
    names = [c[0] for c in calls]
    perm = "android.permission.WRITE_EXTERNAL_STORAGE"
    assert ("check_permission" in names) == (api < 29)
    assert ("request_permissions" in names) == asked
    if asked:
        req = next(c for c in calls if c[0] == "request_permissions")
        assert req[1][0] == [perm] and req[1][1].__name__ == "on_permissions"
    shares = [c for c in calls if c[0] == "ShareSheet().share_file"]
    copies = [c for c in calls if c[0] == "SharedStorage().copy_to_shared"]
    if shared is None:
        assert shares == [] and copies == []
        assert "Permission: %s granted: False" % perm in debug_log
        assert toast() == "Please allow storage permissions for the app."
        return
    assert toast() is None
    if shared == "copy":
        assert copies == [("SharedStorage().copy_to_shared", (str(shared_file),), {})]
        assert shares == [("ShareSheet().share_file", ("content://shared/results.zip",), {})]
    else:
        assert copies == []
        assert shares == [("ShareSheet().share_file", (str(shared_file),), {})]


def test_share_on_ios(bridge, monkeypatch, tmp_path):
    monkeypatch.setattr(utils, "platform", "ios")
    report = tmp_path / "report.html"
    report.write_bytes(b"<html>\x00\xff</html>")
    crash = tmp_path / "CrashLog.txt"
    crash.write_text("Traceback\n")
    utils.do_share(str(report), "Share", filename="a.txt")
    utils.do_share("the report text itself", "Share")
    utils.do_share(str(crash), "CrashLog", filename="CrashLog.txt")
    anchor = {"size": (dp(32), dp(32)), "pos": (Window.width - dp(100), dp(300))}
    assert bridge_calls(bridge) == [
        ("share.share_file", (b"<html>\x00\xff</html>", "report.html", None), anchor),
        ("share.share_file", ("the report text itself", "results.txt", None), anchor),
        ("share.share_file", (b"Traceback\n", "CrashLog.txt", None), anchor),
    ]


def test_crash_log_share_on_android(bridge, monkeypatch, tmp_path):
    monkeypatch.setattr(utils, "platform", "android")
    crash = tmp_path / "CrashLog.txt"
    crash.write_text("log")
    bridge.values["SharedStorage().get_cache_dir()"] = None
    utils.do_share(str(crash), "CrashLog", filename="CrashLog.txt")
    assert [c for c in bridge_calls(bridge) if c[0] == "ShareSheet().share_file"] == [
        ("ShareSheet().share_file", (str(crash),), {})]


@pytest.mark.parametrize("name", ["linux", "win", "macosx"])
def test_no_sharing_off_mobile(bridge, monkeypatch, shared_file, toast, name):
    monkeypatch.setattr(utils, "platform", name)
    utils.do_share(str(shared_file), "Results", filename="results.zip")
    assert bridge_calls(bridge) == [] and toast() is None


# ---------------------------------------------------------------- host buttons

def copy_save(app):
    return next(w for w in app.tally_view.walk() if w.__class__.__name__ == "CopySave")


def test_host_buttons(current, ud, facts, dialog, toast, bridge, monkeypatch, tmp_path):
    widget = copy_save(current)
    pump(2)
    assert [b.disabled for b in widget.children] == [False, False, False]
    widget.do_copy()
    report = utils.get_formatted_result(current.result)
    assert "Model ID - Box-One 7" in report
    assert pasted(report) == report
    assert toast() == "Copied to clipboard."
    chosen = tmp_path / "saved.zip"
    dialog.answer = [str(chosen)]
    widget.do_save()
    assert dialog.calls[0]["filters"] == [["Zip file (*.zip)", "*.zip"]]
    assert chosen.read_bytes() == (ud / "results.zip").read_bytes()
    assert toast() == "Writtent to " + str(chosen)
    with zipfile.ZipFile(chosen) as z:
        assert z.namelist() == ["results.txt", "results.html"]
    monkeypatch.setattr(utils, "platform", "android")
    bridge.values["SharedStorage().get_cache_dir()"] = None
    widget.do_share()
    assert [c for c in bridge_calls(bridge) if c[0] == "ShareSheet().share_file"] == [
        ("ShareSheet().share_file", (str(ud / "results.zip"),), {})]


def test_save_without_a_dialog_program_keeps_the_application_running(tmp_path):
    """The real plyer on Linux, finding no dialog program on the search path,
    inside the running application's event loop."""
    source = tmp_path / "results.txt"
    source.write_text("report")
    empty = tmp_path / "bin"
    empty.mkdir()
    result = child_json(r'''
import kestrune
from kivy.clock import Clock
from kivy.core.window import Window
sys.modules["__main__"].__version__ = kestrune.__version__
app = kestrune.QuorvaneApp()
seen = {}
def save(dt):
    import plyer, utils
    seen["desktop"] = plyer.filechooser.desktop
    utils.save_data(%r)
    Clock.schedule_once(look)
def look(dt, tries=[0]):
    # the toast shows at a later frame; the loop goes on meanwhile
    toast = getattr(app, "toast", None)
    tries[0] += 1
    if (toast is None or toast.parent is not Window) and tries[0] < 100:
        return Clock.schedule_once(look)
    seen["toast"] = toast.text if toast is not None and toast.parent is Window else None
    app.stop()
Clock.schedule_once(save, 0.5)
app.run()
print(json.dumps(seen))
''' % str(source), env={"PATH": str(empty)})
    assert result["desktop"] is None
    assert result["toast"] == "Error: No back-end available. Please install one."


@pytest.fixture
def cramped(current, ud, small_fs):
    """Makes the user-data folder unable to take a new export: `cramped(how)`
    with "full", "nearly full", "read-only" or "gone"; the reports of an
    earlier export are in it first. Gives the earlier reports' bytes."""

    def make(how):
        if how != "gone":
            small_fs(ud)
        utils.get_formatted_result(current.result, ".zip")
        earlier = {f.name: f.read_bytes() for f in ud.iterdir()}
        if how == "full":
            fill(ud)
        elif how == "nearly full":
            # room for a new text and HTML report, not for the archive: the
            # export fails once the first two files are in place
            page = os.statvfs(ud).f_frsize
            fill(ud, leave=(-(-len(earlier["results.zip"]) // page) - 1) * page)
        elif how == "read-only":
            subprocess.run(["mount", "-o", "remount,ro", str(ud)], check=True)
        else:
            shutil.rmtree(ud)
        return earlier

    return make


# How the folder fails, the error told, and the file it is told for.
FOLDER_FAILURES = [
    ("full", OSError(28, os.strerror(28)), "results.txt"),
    ("nearly full", OSError(28, os.strerror(28)), "results.zip"),
    ("read-only", OSError(30, os.strerror(30)), "results.txt"),
    ("gone", FileNotFoundError(2, os.strerror(2)), "results.txt"),
]


# A copy writes the text report alone, which a nearly full folder still takes.
@pytest.mark.parametrize("button, how, error, name", [
    (button,) + failure for button in ("copy.png", "save.png", "share.png")
    for failure in FOLDER_FAILURES if (button, failure[0]) != ("copy.png", "nearly full")])
def test_export_onto_a_folder_that_cannot_take_it(current, ud, cramped, dialog, toast, button, how, error,
                                                  name):
    """The host's button pressed in the window: the reason in a toast, the
    window goes on, the earlier reports stay whole and nothing else is left."""
    only_main_screen(current)
    panel = current.mainscreen.ids.tcarousel
    panel.switch_to(panel.tab_list[-1])
    pump(3)
    earlier = cramped(how)
    pressed = next(b for b in copy_save(current).children if b.source.endswith("/" + button))
    assert pressed.get_root_window() is Window
    tap(pressed)
    message = toast()
    # the reason names the report's own file, not any other name
    assert message == "Error: %s: %r" % (error, os.path.join(str(ud), name))
    assert dialog.calls == []
    pump(3)
    assert utils.App.get_running_app() is current and current.root in Window.children
    if how == "gone":
        assert not ud.exists()
        return
    now = {f.name: f.read_bytes() for f in ud.iterdir() if f.name != "filler"}
    assert now == earlier


# ---------------------------------------------------------------- an export interrupted

# The host as the main module of a child, its real window; one export with
# reports of ordinary size, then one with a report of BIG bytes, during which
# the test sends SIGINT.
BIG = 64 << 20

INTERRUPTED_EXPORT = r"""
import runpy
from kivy.clock import Clock

KIND, UD, HISTORY, BIG = %(kind)r, %(ud)r, %(history)r, %(big)d


def export(_dt):
    import stelvic_benchmark, utils
    from kivy.app import App
    app = App.get_running_app()
    type(app).user_data_dir = UD
    utils.historical_path = HISTORY
    engine = stelvic_benchmark.Benchmark()

    def make(comment):
        if KIND == "current":
            run = engine.run_benchmark(callback=lambda *_: None, comment=comment, workstation=False)
            app._result_instance, app.result = run, run.result
            return app.result
        [record] = [r for r in utils.read_historical_data(force_reload=True, show_all=True)
                    if r["filename"] == "record.json"]
        if comment:
            with open(os.path.join(HISTORY, "results_v3", "record.txt"), "a") as f:
                f.write("Comment - " + comment + "\n")
        return record

    utils.get_formatted_result(make(""), ".zip")
    print("EARLIER " + json.dumps(sorted(os.listdir(UD))), flush=True)
    record = make("x" * BIG)
    try:
        utils.get_formatted_result(record, ".zip")
        print("COMPLETED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
    app.stop()


Clock.schedule_once(export, 0.5)
runpy.run_path(%(kestrune)r, run_name="__main__")
"""


def zip_being_written(folder, earlier_zip):
    """An archive in `folder`, under any name, that is being written anew and
    already holds part of its first member."""
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                head = f.read(4)
            size = os.path.getsize(path)
        except OSError:
            continue
        if head == b"PK\x03\x04" and size > (256 << 10) and size != len(earlier_zip):
            return True
    return False


@pytest.mark.parametrize("kind", ["current", "historical"])
def test_export_interrupted_leaves_the_earlier_archive(tmp_path, kind):
    """SIGINT while the archive is written: the earlier archive stays whole
    under its name, and nothing is left under any other name."""
    ud = tmp_path / "user data"
    ud.mkdir()
    history = tmp_path / "history"
    (history / "results_v3").mkdir(parents=True)
    stored = sorted(n for n in os.listdir(os.path.join(HISTORY, "results_v3")) if n.endswith(".json"))[0]
    for ext in (".json", ".txt", ".html"):
        shutil.copy(os.path.join(HISTORY, "results_v3", stored[:-len(".json")] + ext),
                    history / "results_v3" / ("record" + ext))
    code = PRELUDE + INTERRUPTED_EXPORT % {"kind": kind, "ud": str(ud), "history": str(history),
                                           "big": BIG, "kestrune": os.path.join(HOST, "kestrune.py")}
    env = dict(os.environ)
    env.pop("KIVY_NO_CONSOLELOG", None)  # keep the child's errors visible
    errors = tmp_path / "stderr.txt"
    with open(errors, "w") as err:
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                stderr=err, text=True, env=env, cwd=ROOT)
    try:
        line = ""
        while not line.startswith("EARLIER "):
            line = proc.stdout.readline()
            assert line, errors.read_text()[-3000:]
        names = json.loads(line[len("EARLIER "):])
        earlier = {n: (ud / n).read_bytes() for n in names}
        assert "results.zip" in earlier
        end = time.monotonic() + 60
        while not zip_being_written(ud, earlier["results.zip"]):
            assert proc.poll() is None and time.monotonic() < end, "the archive was never seen being written"
            time.sleep(0.001)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out.splitlines()[-1:] == ["INTERRUPTED"], errors.read_text()[-3000:]
    assert sorted(os.listdir(ud)) == sorted(names)
    assert (ud / "results.zip").read_bytes() == earlier["results.zip"]
    with zipfile.ZipFile(ud / "results.zip") as z:
        assert z.namelist() == ["results.txt", "results.html"] and z.testzip() is None
    # the text report before the archive was written whole
    text = (ud / [n for n in names if n.endswith(".txt")][0]).read_text(encoding="utf-8")
    assert ("Comment - " + "x" * BIG + "\n") in text
