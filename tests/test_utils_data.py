"""Historical and museum data loaders, device details in the result, and the
environment for child processes."""
import json
import operator
import os
import sys

import pytest

import utils

DEFAULT, ALL = "Results-MP-v3.00-veravuda", "results_v3"


@pytest.fixture
def hist(tmp_path, monkeypatch):
    """An empty historical data folder in tmp_path that `utils` reads."""
    root = tmp_path / "historical_benchmarks"
    for sub in (DEFAULT, ALL):
        (root / sub).mkdir(parents=True)
    (tmp_path / "museum").mkdir()
    monkeypatch.setattr(utils, "historical_path", str(root))
    return root


def record(score, **extra):
    return dict({"full_result": {"non_optimized": {"score": score}},
                 "system_info": {"cpu_name": "CPU %s" % score}}, **extra)


def write(folder, name, content):
    path = folder / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))


def error_of(action):
    try:
        action()
    except Exception as e:  # noqa: BLE001
        return str(e)
    raise AssertionError("no error")


def test_empty_folder_gives_empty_list(hist, capsys):
    assert utils.read_historical_data() == []
    assert utils.read_historical_data(show_all=True) == []
    assert capsys.readouterr().out == ""


def test_records_bad_files_and_ignored_names(hist, capsys):
    folder = hist / DEFAULT
    write(folder, "a.json", record(10, filename="stale.json"))
    write(folder, "b.json", record(20))
    write(folder, "c.JSON", record(30))
    write(folder, "notes.txt", "not a record")
    write(folder, "c.json.txt", record(40))
    write(folder, "array.json", [record(50)])
    write(folder, "broken.json", '{"full_result": ')
    write(folder, "bytes.json", b'{"cpu": "\xff\xfe"}')
    (folder / "dir.json").mkdir()
    records = utils.read_historical_data()
    assert sorted((r["filename"], r["full_result"]["non_optimized"]["score"]) for r in records) == [
        ("a.json", 10), ("b.json", 20)]
    assert next(r for r in records if r["filename"] == "a.json") == record(10, filename="a.json")
    lines = capsys.readouterr().out.splitlines()
    expected = {
        error_of(lambda: operator.setitem([record(50)], "filename", "array.json")),
        error_of(lambda: json.loads('{"full_result": ')),
        error_of(lambda: b'{"cpu": "\xff\xfe"}'.decode()),
        error_of(lambda: open(folder / "dir.json").read()),
    }
    assert len(lines) == 4 and set(lines) == expected


def test_show_all_reads_the_full_folder_and_each_call_reads_again(hist):
    write(hist / DEFAULT, "one.json", record(1))
    write(hist / ALL, "one.json", record(1))
    write(hist / ALL, "two.json", record(2))
    assert [r["filename"] for r in utils.read_historical_data()] == ["one.json"]
    full = utils.read_historical_data(show_all=True)
    assert sorted(r["filename"] for r in full) == ["one.json", "two.json"]
    again = utils.read_historical_data(show_all=1)
    assert again == full and again is not full and again[0] is not full[0]


# bytes of a record's cpu name, read with undecodable bytes kept as
# surrogates, and the name parsed from the text after their replacement
SURROGATE_CASES = {
    "ascii and a stray byte": (b"CPU \xff x", "CPU ? x"),
    "two-byte text": ("Ωmega ".encode() + b"\xfe\xff", "Ωmega ??"),
    "four-byte text": ("😀 ".encode() + b"\xff", "😀 ?"),
    "no surrogate": ("Ωmega 😀".encode(), "Ωmega 😀"),
}


@pytest.mark.parametrize("raw, shown", SURROGATE_CASES.values(), ids=SURROGATE_CASES.keys())
def test_surrogates_in_a_read_text_become_question_marks(hist, monkeypatch, raw, shown):
    import builtins
    plain_open = builtins.open
    monkeypatch.setattr(builtins, "open",
                        lambda path, *a, **k: plain_open(path, *a, errors="surrogateescape", **k))
    write(hist / DEFAULT, "r.json", b'{"system_info": {"cpu_name": "' + raw + b'"}}')
    [found] = utils.read_historical_data()
    assert found["system_info"]["cpu_name"] == shown


def test_missing_subfolder_raises(hist):
    (hist / ALL).rmdir()
    with pytest.raises(FileNotFoundError):
        utils.read_historical_data(show_all=True)


def test_preloaded_historical_data(hist, app, monkeypatch):
    write(hist / ALL, "x.json", record(7))
    preloaded = [{"filename": "preloaded.json"}]
    monkeypatch.setattr(app, "_historical_data", preloaded, raising=False)
    assert utils.read_historical_data(show_all=True) is preloaded
    assert utils.read_historical_data(False, False) is preloaded
    assert [r["filename"] for r in utils.read_historical_data(force_reload=True, show_all=True)] == [
        "x.json"]


@pytest.fixture
def museum(app):
    """Keeps the application's museum data as it was."""
    before = dict(app.museum_data)
    yield app
    app.museum_data = before


def test_museum_data_read_and_published(hist, museum):
    data = {"Intel_Desktop": {"i486": {"image": "museum/i486.png", "Cores": "1"}}}
    write(hist.parent / "museum", "museum_data.json", data)
    seen = []

    def observe(_app, value):
        seen.append(dict(value))

    museum.bind(museum_data=observe)
    try:
        assert utils.read_museum_data() == data
    finally:
        museum.unbind(museum_data=observe)
    assert dict(museum.museum_data) == data and seen[-1] == data


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ('{"Intel": ', json.JSONDecodeError),
])
def test_museum_failures_leave_museum_data_unchanged(hist, museum, content, error):
    museum.museum_data = {"kept": {}}
    if content is not None:
        write(hist.parent / "museum", "museum_data.json", content)
    with pytest.raises(error):
        utils.read_museum_data()
    assert dict(museum.museum_data) == {"kept": {}}


def test_preloaded_museum_data(hist, museum, monkeypatch):
    write(hist.parent / "museum", "museum_data.json", {"From_File": {}})
    preloaded = {"Preloaded": {}}
    monkeypatch.setattr(museum, "_museum_data", preloaded, raising=False)
    museum.museum_data = {"kept": {}}
    assert utils.read_museum_data() is preloaded
    assert dict(museum.museum_data) == {"kept": {}}
    assert utils.read_museum_data(force_reload=True) == {"From_File": {}}
    assert dict(museum.museum_data) == {"From_File": {}}


KERNEL_KEYS = [
    "Hydro fragment", "ICCG excerpt", "Inner product", "Banded linear equations",
    "Tri-diagonal elim, below diagonal", "General linear recurrence equations",
    "Equation of state fragment", "ADI integrationt", "Integrate predictors",
    "Difference predictors", "First sum", "First difference", "2-D PIC (Particle In Cell)",
    "1-D PIC (Particle In Cell)t", "Casual Fortran. Development version",
    "Monte Carlo search loop", "Implicit, conditional computation",
    "2-D explicit hydrodynamics fragment", "General linear recurrence equations",
    "Discrete ordinates transport conditional recurrence", "Matrix*matrix product",
    "Planckian distribution", "2-D implicit hydrodynamics fragment",
    "Find location of first minimum in array",
]


@pytest.fixture
def run_state(app):
    """The application's result record and per-run lists, restored afterwards."""
    result, results = dict(app.result), app.results
    yield app
    app.result = result
    app.results = results


def per_run(base, length=26, runs=5):
    return [{"kernel_results": [base * (r + 1) + k + 1 for k in range(length)]}
            for r in range(runs)]


def test_device_details_and_kernel_names(run_state):
    app = run_state
    app.result = {"results": [{"kept": r} for r in range(5)], "comment": "c"}
    app.results = per_run(100)
    other = {"results": [{}, {}, {}, {}]}
    assert utils.add_device_details_to_result(other) is None
    assert other == {"results": [{}, {}, {}, {}]}
    details = app.result["Device Details"]
    assert list(details.items()) == [
        ("OS Name", utils.OSNAME), ("Kernel Version", utils.OSVERSION),
        ("CPU Name", utils.CPU.name), ("CPU Arch", utils.CPU.architecture),
        ("CPU FEATURES", utils.CPUFEATURES)]
    assert details["CPU FEATURES"] is utils.CPUFEATURES
    for ridx in range(4):
        entry = app.result["results"][ridx]
        assert list(entry) == ["kept"] + list(dict.fromkeys(KERNEL_KEYS))
        assert len(entry) == 1 + 23
        values = app.results[ridx]["kernel_results"]
        for idx, key in enumerate(KERNEL_KEYS):
            if idx != 5:  # kernel 6's value is overwritten by kernel 19's
                assert entry[key] == values[idx]
        assert entry["General linear recurrence equations"] == values[18]
    assert app.result["results"][4] == {"kept": 4}
    assert app.result["comment"] == "c"

    app.results = per_run(1000)
    utils.add_device_details_to_result(result=None)
    assert app.result["Device Details"] is not details and app.result["Device Details"] == details
    assert app.result["results"][2]["Hydro fragment"] == app.results[2]["kernel_results"][0]


FOUR = [{}, {}, {}, {}]


# the record's "results", the per-run lists, the error, and the number of keys
# that each entry holds when the error ends the call
@pytest.mark.parametrize("result, results, error, sizes", [
    ({}, per_run(1), KeyError, []),
    ({"results": FOUR[:3]}, per_run(1), IndexError, [23, 23, 23]),
    ({"results": FOUR}, per_run(1, runs=3), IndexError, [23, 23, 23, 0]),
    ({"results": FOUR}, per_run(1, length=23), IndexError, [22, 0, 0, 0]),
    ({"results": FOUR}, per_run(1)[:1] + [{}] + per_run(1)[2:], KeyError, [23, 0, 0, 0]),
])
def test_device_details_failures_keep_what_was_stored(run_state, result, results, error, sizes):
    app = run_state
    app.result = json.loads(json.dumps(result))
    app.results = results
    with pytest.raises(error):
        utils.add_device_details_to_result(app.result)
    assert app.result["Device Details"]["OS Name"] == utils.OSNAME
    assert [len(e) for e in app.result.get("results", [])] == sizes


@pytest.fixture
def environ(monkeypatch):
    for name in ("LD_LIBRARY_PATH", "LD_LIBRARY_PATH_ORIG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delattr(sys, "_MEIPASS", raising=False)
    return monkeypatch


@pytest.mark.parametrize("frozen, ld, orig, expected", [
    (False, "/bundle/lib", None, "/bundle/lib"),
    (False, None, "/usr/lib", None),
    (True, "/bundle/lib", None, None),
    (True, "/bundle/lib", "", ""),
    (True, "/bundle/lib", "/usr/lib", "/usr/lib"),
    (True, None, "/usr/lib", "/usr/lib"),
    (True, None, None, None),
])
def test_system_env(environ, frozen, ld, orig, expected):
    if frozen:
        environ.setattr(sys, "_MEIPASS", "/bundle", raising=False)
    for name, value in (("LD_LIBRARY_PATH", ld), ("LD_LIBRARY_PATH_ORIG", orig)):
        if value is not None:
            environ.setenv(name, value)
    before = dict(os.environ)
    env = utils.get_system_env()
    assert type(env) is dict
    assert env.get("LD_LIBRARY_PATH") == expected
    if orig is not None:
        assert env["LD_LIBRARY_PATH_ORIG"] == orig
    assert {k: v for k, v in env.items() if k != "LD_LIBRARY_PATH"} == {
        k: v for k, v in before.items() if k != "LD_LIBRARY_PATH"}
    env["ADDED"] = "1"
    env.pop("PATH", None)
    assert dict(os.environ) == before
    assert utils.get_system_env() is not env and "ADDED" not in utils.get_system_env()


ORDER = ["copy_to_clipboard", "get_system_env", "add_device_details_to_result", "pause_app",
         "go_back_in_history", "get_formatted_result", "_create_sharable_file", "_edit_html",
         "_replace_text", "make_toast", "write_data_to_file", "do_share_ios", "do_share",
         "do_share_android", "device_has_notch", "show_status_bar", "load_screen",
         "read_historical_data", "read_museum_data", "save_data", "disable_ios_sleep",
         "enable_ios_sleep"]


def test_functions_are_defined_after_the_facts_in_order():
    names = list(vars(utils))
    defined = [n for n in names if n in ORDER]
    assert defined == [n for n in ORDER if n in defined]
    assert len(defined) >= 12
    assert names.index(defined[0]) > names.index("OSNAME")
