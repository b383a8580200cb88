"""Paths from outside the modules: the folders beside the module files under
Windows path rules, and folders and file names that are not valid UTF-8 (on
Linux a name is bytes; the interpreter escapes its odd bytes) through the
exports, the history, saving, sharing and the crash-log screen."""
import json
import os
import shutil
import sys
import zipfile

import kivy
import plyer
import pytest
from kivy.config import Config
from kivy.factory import Factory

import utils
from harness import HOST, ROOT, fill, pump, pump_until, run_child

HISTORY = os.path.join(HOST, "data", "historical_benchmarks")
ODD = os.fsdecode(b"caf\xe9")                 # a folder named in Latin-1
ODD_RECORD = os.fsdecode(b"Proc\xe9sseur_\xff")  # a record's base name


def shown(path):
    """A path as messages show it: odd bytes as backslash escapes."""
    return path.encode("utf-8", "backslashreplace").decode("utf-8")


# ---------------------------------------------------------------- the folders

WINDOWS_FOLDERS = r'''
import ntpath, posixpath
case = json.loads(%r)
import _version, app
import kivy.app, kivy.clock, kivy.config, kivy.core.window, kivy.logger, kivy.metrics
import kivy.uix.screenmanager, kivy.utils, plyer
plyer.cpu.features, plyer.cpu.name  # the facades' platform modules, loaded under the real rules
try:
    plyer.sysinfo.model_info()
except NotImplementedError:
    pass
_version.__file__, app.__file__ = case["version"], case["app"]
os.path = sys.modules["os.path"] = ntpath                      # as the interpreter has it on Windows
try:
    import utils
finally:
    os.path = sys.modules["os.path"] = posixpath
print(json.dumps({"historical_path": utils.historical_path, "module_path": utils.module_path,
                  "first": sys.path[0]}))
'''


@pytest.mark.parametrize("version, app_init, historical, screens", [
    (r"C:\Program Files\Quorvane\_version.py", r"C:\Program Files\Quorvane\app\__init__.py",
     r"C:\Program Files\Quorvane\data\historical_benchmarks", r"C:\Program Files\Quorvane\app\uix\screens"),
    ("C:/Quorvane/_version.py", "C:/Quorvane/app/__init__.py",
     r"C:\Quorvane\data\historical_benchmarks", r"C:\Quorvane\app\uix\screens"),
    (r"\\box\share\Q\_version.py", r"\\box\share\Q\app\__init__.py",
     r"\\box\share\Q\data\historical_benchmarks", r"\\box\share\Q\app\uix\screens"),
], ids=["drive", "forward slashes", "network share"])
def test_folders_under_windows_path_rules(version, app_init, historical, screens):
    proc = run_child(WINDOWS_FOLDERS % json.dumps({"version": version, "app": app_init}))
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out == {"historical_path": historical, "module_path": screens, "first": screens}
    assert proc.stdout.splitlines().count(screens) == 1


ODD_HOST = r'''
import importlib.util
folder = os.fsdecode(%r.encode("latin-1"))
import kestrune
sys.path.insert(0, folder)                 # its _version and app before the host's
sys.modules.pop("_version", None)
sys.modules.pop("app", None)
import _version, app, utils
application = kestrune.QuorvaneApp()
default = utils.read_historical_data(force_reload=True)
everything = utils.read_historical_data(force_reload=True, show_all=True)
museum = utils.read_museum_data(force_reload=True)
print(json.dumps({
    "version": _version.__file__, "app": app.__file__,
    "historical_path": utils.historical_path, "module_path": utils.module_path, "first": sys.path[0],
    "screen": importlib.util.find_spec("faultpane").origin,
    "default": sorted(r["filename"] for r in default),
    "all": sorted(r["filename"] for r in everything),
    "museum": museum == application.museum_data and museum,
}))
'''


def test_module_files_in_a_folder_not_utf8(tmp_path):
    """The host's version module and the application package in a folder
    whose name is not UTF-8, standard output strict UTF-8: utils imports,
    finds the folders beside them, and the history and museum load there."""
    folder = tmp_path / ODD
    shutil.copytree(os.path.join(HOST, "data"), folder / "data")
    shutil.copy(os.path.join(HOST, "_version.py"), folder)
    screens = folder / "app" / "uix" / "screens"
    screens.mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "app", "__init__.py"), folder / "app")
    src = os.path.join(ROOT, "app", "uix", "screens")
    shutil.copy(os.path.join(src, next(n for n in os.listdir(src) if n.startswith("faultpane."))), screens)
    everything = folder / "data" / "historical_benchmarks" / "results_v3"
    shutil.copy(next(everything.glob("*.json")), everything / (ODD_RECORD + ".json"))

    proc = run_child(ODD_HOST % os.fsencode(str(folder)).decode("latin-1"),
                     env={"PYTHONIOENCODING": "utf-8"})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    history = str(folder / "data" / "historical_benchmarks")
    assert (out["version"], out["app"]) == (str(folder / "_version.py"), str(folder / "app" / "__init__.py"))
    assert out["historical_path"] == history
    assert out["module_path"] == out["first"] == str(screens)
    assert proc.stdout.splitlines().count(shown(str(screens))) == 1
    assert os.path.dirname(out["screen"]) == str(screens)
    assert out["default"] == sorted(os.listdir(os.path.join(history, "Results-MP-v3.00-veravuda")))
    assert out["all"] == sorted(n for n in os.listdir(everything) if n.endswith(".json"))
    assert ODD_RECORD + ".json" in out["all"]
    with open(os.path.join(HOST, "data", "museum", "museum_data.json")) as f:
        assert out["museum"] == json.load(f)


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def engine_run():
    """One real engine run on the smallest workload."""
    import stelvic_benchmark
    return stelvic_benchmark.Benchmark().run_benchmark(callback=lambda *_: None, workstation=False)


@pytest.fixture
def ud(app, tmp_path, monkeypatch):
    """The user-data folder, in a folder whose name is not UTF-8."""
    folder = tmp_path / ODD / "user data"
    folder.mkdir(parents=True)
    monkeypatch.setattr(type(app), "user_data_dir", str(folder))
    return folder


@pytest.fixture
def current(app, ud, engine_run):
    """The engine run as the application's finished run."""
    saved = (dict(app.result), app._result_instance)
    app.result = engine_run.result
    app._result_instance = engine_run
    yield app
    app.result, app._result_instance = saved
    pump(3)


@pytest.fixture
def history(tmp_path, monkeypatch):
    """A copy of the historical data in a folder whose name is not UTF-8, with
    one more record whose file names are not UTF-8 either."""
    folder = tmp_path / (ODD + " data") / "historical_benchmarks"
    shutil.copytree(HISTORY, folder)
    everything = folder / "results_v3"
    base = sorted(p.stem for p in everything.glob("*.json"))[0]
    for ext in (".json", ".txt", ".html"):
        shutil.copy(everything / (base + ext), everything / (ODD_RECORD + ext))
    monkeypatch.setattr(utils, "historical_path", str(folder))
    return folder


def odd_record():
    [record] = [r for r in utils.read_historical_data(force_reload=True, show_all=True)
                if r["filename"] == ODD_RECORD + ".json"]
    return record


# ---------------------------------------------------------------- exports

@pytest.mark.parametrize("kind, get_zip, returned, files", [
    ("current", None, None, ["results.txt"]),
    ("current", ".txt", "results.txt", ["results.txt"]),
    ("current", ".html", "results.html", ["results.html", "results.txt"]),
    ("current", ".zip", "results.zip", ["results.html", "results.txt", "results.zip"]),
    ("historical", None, None, []),
    ("historical", ".txt", ODD_RECORD + ".txt", [ODD_RECORD + ".txt"]),
    ("historical", ".html", ODD_RECORD + ".html", [ODD_RECORD + ".html", ODD_RECORD + ".txt"]),
    ("historical", ".zip", "results.zip", [ODD_RECORD + ".html", ODD_RECORD + ".txt", "results.zip"]),
])
def test_exports_in_folders_not_utf8(current, ud, history, kind, get_zip, returned, files):
    record = current.result if kind == "current" else odd_record()
    out = utils.get_formatted_result(record, get_zip)
    assert sorted(os.listdir(ud)) == sorted(files)
    stored = history / "results_v3" / ODD_RECORD
    if returned is None:
        if kind == "current":
            assert "Model ID - " in out
        else:
            assert out == "filename - %s.txt\n" % ODD_RECORD + stored.with_suffix(".txt").read_text()
        return
    assert out == os.path.join(str(ud), returned)
    txt = ud / [f for f in files if f.endswith(".txt")][0]
    if kind == "current":
        assert "Model ID - " in txt.read_text(encoding="utf-8")
    else:
        assert txt.read_bytes() == stored.with_suffix(".txt").read_bytes()
    if get_zip == ".txt":
        return
    html = ud / [f for f in files if f.endswith(".html")][0]
    if kind == "current":
        assert "Model ID" in html.read_text(encoding="utf-8")
    else:
        assert html.read_text(encoding="utf-8") == stored.with_suffix(".html").read_text(errors="replace")
    if get_zip == ".zip":
        with zipfile.ZipFile(out) as z:
            assert z.namelist() == ["results.txt", "results.html"]
            assert z.read("results.txt") == txt.read_bytes()
            assert z.read("results.html") == html.read_bytes()


# ---------------------------------------------------------------- history

def test_bar_graph_switch_on_a_history_not_utf8(app, tmp_path, monkeypatch, capsys):
    folder = tmp_path / ODD
    for sub in ("Results-MP-v3.00-veravuda", "results_v3"):
        (folder / sub).mkdir(parents=True)
    record = {"full_result": {"non_optimized": {"score": 250}},
              "system_info": {"cpu_name": "Good", "System": "S"}}
    (folder / "results_v3" / (ODD_RECORD + ".json")).write_text(json.dumps(record))
    (folder / "results_v3" / (ODD + ".json")).write_text(json.dumps({"system_info": {}}))
    monkeypatch.setattr(utils, "historical_path", str(folder))
    graph = Factory.SimpleBarGraph()
    capsys.readouterr()
    graph.ids.cb_major_minor.active = True
    pump(2)
    assert sorted(r["filename"] for r in graph.results) == sorted([ODD_RECORD + ".json", ODD + ".json"])
    assert [b.text for b in graph.ids.graph.children[0].children] == ["Good: 250"]
    assert capsys.readouterr().out.splitlines() == [
        shown(ODD) + ".json: left out of the graph (KeyError: 'full_result')"]


# ---------------------------------------------------------------- the crash-log screen

@pytest.fixture
def pane(app):
    """The crash-log screen, built as load_screen builds it."""
    from faultpane import FaultPane
    screen = FaultPane()
    yield screen
    pump(2)


@pytest.fixture
def logdir(tmp_path, monkeypatch):
    """A toolkit home and log folder whose names are not UTF-8, holding two
    logs with such names and a folder among them."""
    home = tmp_path / ODD / "kivy home"
    folder = home / Config.get("kivy", "log_dir")
    folder.mkdir(parents=True)
    (folder / os.fsdecode(b"kivy_\xe9_10.txt")).write_bytes("newest ✓\nlog".encode("utf-8"))
    (folder / os.fsdecode(b"kivy_\xe9_9.txt")).write_bytes(b"older")
    (folder / os.fsdecode(b"kivy_\xe9_8.txt")).mkdir()
    monkeypatch.setattr(kivy, "kivy_home_dir", str(home))
    return folder


def test_crash_log_listing_in_a_folder_not_utf8(pane, logdir, warnings):
    names = [os.fsdecode(b"kivy_\xe9_%d.txt" % n) for n in (10, 9, 8)]
    assert pane.get_logs_report() == [os.path.join(str(logdir), n) for n in names]
    pane.on_error_report_selected(0)
    assert pane.selected_report == os.path.join(str(logdir), names[0])
    assert pane.ids.error_label.text == "newest ✓\nlog"
    pane.on_error_report_selected(2)  # the folder: told, the text kept
    entry = os.path.join(str(logdir), names[2])
    assert pane.selected_report == entry and pane.ids.error_label.text == "newest ✓\nlog"
    assert warnings == ["QuorvaneApp: Log you are attempting to read cannot be read %s: %s"
                        % (shown(entry), IsADirectoryError(21, "Is a directory", entry))]


@pytest.mark.parametrize("save", ["results", "crash log"])
def test_save_between_folders_not_utf8(current, ud, pane, logdir, dialog, toast, warnings, tmp_path,
                                       monkeypatch, save):
    target_folder = tmp_path / os.fsdecode(b"s\xe9lection")
    target_folder.mkdir()
    chosen = target_folder / os.fsdecode(b"copie \xe9.txt")
    missing = tmp_path / os.fsdecode(b"absent \xe9") / "x.txt"
    if save == "results":
        source = utils.get_formatted_result(current.result, ".txt")
        do_save = lambda: utils.save_data(source)  # noqa: E731
    else:
        monkeypatch.setattr(utils, "is_desktop", True)
        pane.on_error_report_selected(0)
        source = pane.selected_report
        do_save = pane.on_save_error_button
    dialog.answer = [str(chosen)]
    do_save()
    pump_until(lambda: chosen.exists() and chosen.read_bytes() == open(source, "rb").read(), timeout=5)
    if save == "results":
        assert toast() == "Writtent to " + shown(str(chosen))
    dialog.answer = [str(missing)]
    do_save()
    error = str(FileNotFoundError(2, "No such file or directory", str(missing)))
    pump_until(lambda: toast() == "Error: " + error, timeout=5)
    if save == "crash log":
        assert warnings == ["QuorvaneApp: Log could not be saved to %s: %s" % (shown(str(missing)), error)]
    assert len(dialog.calls) == 2 and not missing.parent.exists()


# ---------------------------------------------------------------- sharing

def shares(bridge):
    return [c[:2] for c in bridge.calls if c[0] in ("share.share_file", "ShareSheet().share_file")]


@pytest.mark.parametrize("platform", ["ios", "android"])
@pytest.mark.parametrize("kind", ["current", "historical"])
def test_share_of_an_export_from_folders_not_utf8(current, ud, history, bridge, monkeypatch, platform, kind):
    monkeypatch.setattr(utils, "platform", platform)
    bridge.values["SharedStorage().get_cache_dir()"] = None
    record = current.result if kind == "current" else odd_record()
    path = utils.get_formatted_result(record, ".zip" if kind == "current" else ".html")
    utils.do_share(path, "Results", filename="results.txt")
    name = "results.zip" if kind == "current" else ODD_RECORD + ".html"
    assert path == os.path.join(str(ud), name)
    with open(path, "rb") as f:
        data = f.read()
    assert shares(bridge) == ([("share.share_file", (data, name, None))] if platform == "ios"
                              else [("ShareSheet().share_file", (path,))])


@pytest.mark.parametrize("platform", ["ios", "android"])
def test_crash_log_share_from_a_folder_not_utf8(current, ud, pane, logdir, bridge, toast, warnings,
                                                monkeypatch, platform):
    monkeypatch.setattr(utils, "platform", platform)
    monkeypatch.setattr(utils, "is_desktop", False)
    bridge.values["SharedStorage().get_cache_dir()"] = None
    pane.on_error_report_selected(0)
    pane.on_share()
    crash = os.path.join(str(ud), "CrashLog.txt")
    with open(crash, "rb") as f:
        assert f.read().decode() == "newest ✓\nlog"
    assert [c[0] for c in shares(bridge)] == ["share.share_file" if platform == "ios"
                                              else "ShareSheet().share_file"]
    os.remove(crash)
    os.mkdir(crash)  # cannot be written: told, nothing shared
    pane.on_share()
    error = str(IsADirectoryError(21, "Is a directory", crash))
    assert warnings == ["QuorvaneApp: Crash log could not be written to %s: %s" % (shown(crash), error)]
    pump_until(lambda: toast() == "Error: " + error, timeout=5)
    assert len(shares(bridge)) == 1


def test_crash_log_share_onto_a_full_folder(current, ud, pane, logdir, bridge, toast, warnings, monkeypatch,
                                            small_fs):
    """The earlier crash log stays whole, nothing else is left, nothing is shared."""
    monkeypatch.setattr(utils, "platform", "android")
    monkeypatch.setattr(utils, "is_desktop", False)
    bridge.values["SharedStorage().get_cache_dir()"] = None
    small_fs(ud)
    pane.on_error_report_selected(0)
    pane.on_share()
    crash = os.path.join(str(ud), "CrashLog.txt")
    with open(crash, "rb") as f:
        earlier = f.read()
    fill(str(ud))
    (logdir / os.fsdecode(b"kivy_\xe9_11.txt")).write_bytes(b"a longer log\n" * 20000)
    pane.on_error_report_selected(0)
    pane.on_share()
    error = str(OSError(28, os.strerror(28), crash))
    assert warnings == ["QuorvaneApp: Crash log could not be written to %s: %s" % (shown(crash), error)]
    pump_until(lambda: toast() == "Error: " + error, timeout=5)
    with open(crash, "rb") as f:
        assert f.read() == earlier
    assert sorted(os.listdir(ud)) == ["CrashLog.txt", "filler"]
    assert len(shares(bridge)) == 1
