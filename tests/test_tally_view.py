"""The results view in the real window: its place in the host, the three states
of a real run through the start button, the score panels' figures, the comment
input, the details rows and the historical mode."""
import gc
import sys
import time
import weakref

import pytest
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.factory import Factory
from kivy.metrics import dp, sp

import utils
from harness import child_json, drawn_lines, pump, pump_for, pump_until, screenshot, tap

KINDS = ("single_core", "multi_core", "quad_core", "workstation")
STATS = ("maximum", "average", "geometric", "harmonic", "minimum")
DETAIL_LABELS = ("Benchmark Version", "Date", "Compiler", "Core Count", "CPU")


# ---------------------------------------------------------------- helpers

def core(base):
    """A core result whose figures tell their column apart: base + offset."""
    figures = {"score": base + 0.4, "ratio": base / 1000}
    figures.update({s: base + 10 * i + 1 for i, s in enumerate(STATS)})
    figures["kernels"] = [base + n + 0.25 for n in range(24)]
    return figures


def record(override=None, workstation=True):
    """A result record with both passes; `override` maps
    (pass, kind or None, key) to a value placed there (kind None: the pass;
    key (name, index): an item of a list)."""
    full = {}
    for p, pass_base in (("non_optimized", 0), ("optimized", 5000)):
        detailed = {k: core(pass_base + 1000 * (i + 1)) for i, k in enumerate(KINDS)}
        if workstation is not True:
            detailed["workstation"] = workstation
        full[p] = {"score": pass_base + 723.4, "detailed": detailed}
    for (p, kind, key), value in (override or {}).items():
        target = full[p] if kind is None else full[p]["detailed"][kind]
        if isinstance(key, tuple):
            target[key[0]][key[1]] = value
        else:
            target[key] = value
    return {"full_result": full, "timestamp": "2026-01-02 03:04:05", "comment": "c",
            "system_info": {"version_info": "v1", "compiler_info": "gcc",
                            "cpu_core_count": 8, "cpu_name": "Test CPU"}}


def shown(panel):
    """Everything a panel shows that on_result writes."""
    ids = panel.ids
    texts = {"overall": ids.overall_score.text}
    for k in KINDS:
        texts[k] = (ids["lbl_" + k].text, ids[k + "_ratio"].text)
    for s in STATS:
        row = ids["result_" + s]
        texts[s] = (row.text, row.value, row.value1, row.value2, row.value3)
    texts["kernels"] = kernel_rows(panel)
    return texts


def kernel_rows(panel):
    return [(r.loop_hash, r.text, r.value, r.value1, r.value2, r.value3)
            for r in reversed(panel.ids.kernel_box.children)]


def panels(block):
    """The two score panels of a view or a BenchResults, non-optimized first."""
    if "results" in block.ids:
        block = block.ids.results
    found = [w for w in block.children if w.__class__.__name__ == "Score"]
    return sorted(found, key=lambda p: p.optimized != "non_optimized")


def rows_by_label(block):
    return {w.text: w for w in block.walk(restrict=True)
            if w.__class__.__name__ == "ResultItemE"}


def start_button(view):
    return next(w for w in view.walk() if w.__class__.__name__ == "Button")


def progress_parts(view):
    bar = next(w for w in view.walk() if w.__class__.__name__ == "ProgressBar")
    copy_save = next(w for w in view.walk() if w.__class__.__name__ == "CopySave")
    label = next(w for w in copy_save.parent.children if w.__class__.__name__ == "Label")
    return bar, label


def press_enter():
    Window.dispatch("on_key_down", 13, 40, None, [])
    Window.dispatch("on_key_up", 13, 40)


def settled(row):
    """A details row whose value is drawn and whose height follows it: no
    texture update and no height update pending."""
    label = row.ids.lbl_version
    pending = getattr(row, "_sched_height", None)
    return (not label._trigger_texture.is_triggered
            and (not label.text or label.texture is not None)
            and not (pending and pending.is_triggered))


def rows_settled(block):
    return all(settled(r) for r in rows_by_label(block).values())


# ---------------------------------------------------------------- fixtures

@pytest.fixture
def saved_state(app):
    """Restores the application's run state after the test."""
    saved = (dict(app.result), app.progress, app.progress_message,
             app._result_instance, app._benchmark_running)
    yield app
    (app.result, app.progress, app.progress_message,
     app._result_instance, app._benchmark_running) = saved
    pump_for(0.1)  # the panels' own calls, a tenth after the change, have run


@pytest.fixture
def fresh_view(saved_state):
    """A newly built view in the host's place, as before any run; the host's
    own view is put back afterwards."""
    app = saved_state
    from uix.tally_view import TallyView
    screen = app.mainscreen.ids.benchmark_screen
    old = app.tally_view
    app.result = {}
    app.progress, app.progress_message = 0, ""
    screen.remove_widget(old)
    view = TallyView()
    app.tally_view = view
    screen.add_widget(view)
    pump_until(lambda: rows_settled(view.ids.results))  # the rows at their heights
    yield view
    pump_for(0.1)  # the panels' own calls have run
    screen.remove_widget(view)
    screen.add_widget(old)
    app.tally_view = old


@pytest.fixture
def panel(app, monkeypatch):
    """A detached score panel for the optimized pass (with the first six
    kernels, to keep it quick); kept until its scheduled calls have run."""
    monkeypatch.setattr(app, "kernel_keys", {k: app.kernel_keys[k] for k in "123456"})
    p = Factory.Score(optimized="optimized")
    yield p
    pump_for(0.1)


def fill(app, panel, rec):
    panel.result = rec
    app.tally_view.on_result(panel, panel.result)


def columns(row):
    """The widgets of a ResultItem's line, left to right: number, name, gap,
    then the four figures."""
    line = next(c for c in row.children if c.__class__.__name__ == "BoxLayout")
    return list(reversed(line.children))


def one_line(label):
    """The height of one line of text in the label's font."""
    probe = Factory.Label(text="Xg", font_size=label.font_size, font_name=label.font_name)
    probe.texture_update()
    return probe.texture_size[1]


# ---------------------------------------------------------------- placement

def test_module_and_host_placement(app):
    import uix.tally_view as tv
    assert sys.modules["uix.tally_view"] is tv
    assert [n for n in vars(tv) if not n.startswith("__")] == \
        ["App", "BoxLayout", "Builder", "Factory", "TallyView"]
    assert issubclass(tv.TallyView, tv.BoxLayout)
    assert Factory.TallyView is tv.TallyView
    screen = app.mainscreen.ids.benchmark_screen
    assert screen.children[0] is app.tally_view
    assert isinstance(app.tally_view, tv.TallyView)
    assert app.mainscreen.ids.tcarousel.current_tab.text == "Benchmark"
    ids = app.tally_view.ids.results.ids
    assert ids.details.ids.ti_comment.hint_text == "Enter Comment here"


def test_module_body_runs_in_the_execution_step():
    facts = child_json(r'''
import importlib.util
spec = importlib.util.find_spec("uix.tally_view")
module = importlib.util.module_from_spec(spec)
before = sorted(k for k in vars(module) if not k.startswith("__"))
spec.loader.exec_module(module)
from kivy.factory import Factory
print(json.dumps([module.__name__, before, module.TallyView.__module__,
                  Factory.get("ResultItem").__name__]))
''')
    assert facts == ["uix.tally_view", [], "uix.tally_view", "ResultItem"]


def test_the_module_adds_only_its_directives_to_the_rules_globals():
    added = child_json(r'''
import uix.widgets.largetextscroll, utils  # the host's and the utilities' own rules first
from kivy.lang import global_idmap
before = set(global_idmap)
import uix.tally_view
print(json.dumps(sorted(set(global_idmap) - before)))
''')
    # The names of the rule string's import directives, nothing else: the
    # panels fit their figures through methods of their own classes.
    assert set(added) <= {"LargeTextScroll", "utils", "__main__", "Factory"}, added


# ---------------------------------------------------------------- a real run

@pytest.mark.parametrize("comment", ["  Büro-PC: erster Lauf ", ""])
def test_real_run_through_the_start_button(app, fresh_view, monkeypatch, comment):
    view = fresh_view
    button = start_button(view)
    bar, label = progress_parts(view)
    details = view.ids.results.ids.details
    detail_rows = rows_by_label(details)
    non_opt, opt = panels(view)

    # Before any run.
    assert (button.text, button.disabled) == ("Start Benchmark", False)
    assert label.text == "uninitialized" and bar.value == 0
    assert [detail_rows[t].value for t in DETAIL_LABELS + ("Comment",)] == [""] * 6
    for p in (non_opt, opt):
        assert p.ids.overall_score.text == "" and p.ids.kernel_box.children == []
        assert p.ids.lbl_workstation.text == "" and p.ids.result_minimum.value3 == ""
    assert (non_opt.ids.topic.text, opt.ids.topic.text) == ("Non optimized", "Optimized")
    if comment:
        screenshot("tally_before")

    calls = {"run": [], "stop": []}
    real_run, real_stop = app.run_benchmark, app.stop_benchmark
    monkeypatch.setattr(app, "run_benchmark",
                        lambda **kw: (calls["run"].append(kw), real_run(**kw)))
    monkeypatch.setattr(app, "stop_benchmark",
                        lambda: (calls["stop"].append(1), real_stop()))
    details.ids.ti_comment.text = comment
    tap(button)
    assert calls["run"] == [{"comment": comment}]

    # During the run: the button is taken, bar and message follow the engine.
    during, shot = [], False
    deadline = time.monotonic() + 60
    while not app._result_instance:
        pump()
        during.append((app._benchmark_running, button.text, button.disabled,
                       app.progress, bar.value, app.progress_message, label.text))
        if app._benchmark_running and 20 < app.progress < 90:
            tap(button)  # a disabled button does not react
            if comment and not shot:
                screenshot("tally_during")
                shot = True
        assert time.monotonic() < deadline, "the run gave no result: %r" % (during[-1],)
    running = [s for s in during if s[0]]
    assert running and all(s[1:3] == ("Running Benchmark", True) for s in running)
    assert all(s[3] == s[4] for s in during)
    assert all(s[6] == (s[5] or "uninitialized") for s in during)
    middle = {s[3] for s in running if 0 < s[3] < 100}
    assert len(middle) >= 2, during  # the bar moved through the run
    assert calls["stop"] == [] and len(calls["run"]) == 1

    # After it: both panels filled from the record.
    rec = app._result_instance.result
    pump_until(lambda: all(
        p.ids.overall_score.text == format(rec["full_result"][p.optimized]["score"], "05.0f")
        and len(p.ids.kernel_box.children) == len(app.kernel_keys) for p in (non_opt, opt)))
    assert dict(app.result) == rec
    assert (button.text, button.disabled) == ("Start Benchmark", False)
    assert label.text == app.progress_message and bar.value == app.progress == 100
    assert rec["comment"] == comment
    info = rec["system_info"]
    assert [detail_rows[t].value for t in DETAIL_LABELS] == [
        str(info["version_info"]), str(rec["timestamp"]), str(info["compiler_info"]),
        str(info["cpu_core_count"]), info["cpu_name"]]
    keys = list(app.kernel_keys)
    for p in (non_opt, opt):
        pass_record = rec["full_result"][p.optimized]
        d = pass_record["detailed"]
        assert not d["workstation"]  # the host runs without the workstation test
        texts = shown(p)
        assert texts["overall"] == format(pass_record["score"], "05.0f")
        for k in KINDS[:3]:
            assert texts[k] == (format(d[k]["score"], "05.0f"),
                                format(d[k]["ratio"], "04.01f") + " x ratio")
        assert texts["workstation"] == ("N/A", "N/A")
        for s in STATS:
            assert texts[s] == (s.capitalize(),) + tuple(
                format(d[k][s], "0.0f") for k in KINDS[:3]) + ("N/A",)
        assert len(texts["kernels"]) == len(keys) == 24
        for key, row in zip(keys, texts["kernels"]):
            n = int(key) - 1
            assert row == (key + ".", app.kernel_keys[key]) + tuple(
                format(d[k]["kernels"][n], "0.0f") for k in KINDS[:3]) + ("N/A",)
    if comment:
        screenshot("tally_after")
        results = view.ids.results
        scroll = results.parent
        for p in (non_opt, opt):
            # The panel's top, then its statistics rows, at the top of the view.
            for name, below in (("", 0), ("_statistics", p.top - p.ids.resu.top - dp(150))):
                offset = results.top - p.top + below
                scroll.scroll_y = 1 - offset / (results.height - scroll.height)
                pump(3)
                screenshot("tally_after_" + p.optimized + name)
        scroll.scroll_y = 0
        pump(3)
        screenshot("tally_after_kernels")
        scroll.scroll_y = 1


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_start_step_stops_a_running_benchmark(app, fresh_view, monkeypatch):
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "0.02")
    button = start_button(fresh_view)
    tap(button)
    pump_until(lambda: app.progress_message != "", timeout=10)
    thread = app._benchmark_thread
    assert thread.is_alive() and button.disabled
    button.dispatch("on_release")  # the release while running stops the run
    thread.join(10)
    assert not thread.is_alive()
    pump_until(lambda: not app._benchmark_running, timeout=5)
    assert button.text == "Start Benchmark"
    assert app.result == {} and app._result_instance is False


# ---------------------------------------------------------------- score panels

FORMAT_CASES = [
    ("05.0f", 723, "00723"), ("05.0f", 723.4, "00723"), ("05.0f", -7, "-0007"),
    ("05.0f", 123456, "123456"), ("05.0f", 2.5, "00002"), ("05.0f", 3.5, "00004"),
    ("04.01f", 2.5, "02.5"), ("04.01f", 12.34, "12.3"), ("04.01f", 0, "00.0"),
    ("04.01f", 9.96, "10.0"), ("04.01f", 123.45, "123.5"), ("04.01f", 1.25, "01.2"),
    ("04.01f", 0.95, "00.9"),
    ("0.0f", 1234.4, "1234"), ("0.0f", 7, "7"), ("0.0f", -0.4, "-0"),
    ("0.0f", 1234.5, "1234"), ("0.0f", 1235.5, "1236"),
]


@pytest.mark.parametrize("spec, value, expected", FORMAT_CASES)
def test_number_formats(app, panel, spec, value, expected):
    places = {
        "05.0f": [("optimized", None, "score"), ("optimized", "multi_core", "score")],
        "04.01f": [("optimized", "quad_core", "ratio")],
        "0.0f": [("optimized", "single_core", "harmonic"),
                 ("optimized", "workstation", ("kernels", 4))],
    }[spec]
    fill(app, panel, record({place: value for place in places}))
    texts = shown(panel)
    got = {
        "05.0f": [texts["overall"], texts["multi_core"][0]],
        "04.01f": [texts["quad_core"][1]],
        "0.0f": [texts["harmonic"][1], texts["kernels"][4][5]],
    }[spec]
    suffix = " x ratio" if spec == "04.01f" else ""
    assert got == [expected + suffix] * len(places)


@pytest.mark.parametrize("workstation", [False, None, {}])
def test_without_the_workstation_test(app, panel, workstation):
    fill(app, panel, record(workstation=workstation))
    texts = shown(panel)
    assert texts["workstation"] == ("N/A", "N/A")
    assert texts["single_core"] == ("06000", "06.0 x ratio")
    assert texts["quad_core"] == ("08000", "08.0 x ratio")
    for s in STATS:
        assert texts[s][4] == "N/A"
    assert texts["average"][1:4] == ("6011", "7011", "8011")
    assert [r[5] for r in texts["kernels"]] == ["N/A"] * 6
    assert texts["kernels"][0][2:5] == ("6000", "7000", "8000")


def test_zero_workstation_statistic_versus_zero_kernel_figure(app, panel):
    rec = record({("optimized", "workstation", "minimum"): 0,
                    ("optimized", "workstation", ("kernels", 2)): 0,
                    ("optimized", "single_core", "minimum"): 0})
    fill(app, panel, rec)
    texts = shown(panel)
    assert texts["minimum"] == ("Minimum", "0", "7041", "8041", "N/A")
    assert texts["maximum"][4] == "9001"
    assert texts["kernels"][2][5] == "0"
    assert texts["workstation"] == ("09000", "09.0 x ratio")


@pytest.mark.parametrize("keys, expected_rows", [
    ({1: "one", 2: "two", 3: "three"},
     [("1.", "one", "6000", "7000", "8000", "9000"),
      ("2.", "two", "6001", "7001", "8001", "9001"),
      ("3.", "three", "6002", "7002", "8002", "9002")]),
    ({"24": "last", "2": "second"},
     [("24.", "last", "6023", "7023", "8023", "9023"),
      ("2.", "second", "6001", "7001", "8001", "9001")]),
    ({}, []),
])
def test_kernel_rows_follow_kernel_keys(app, panel, monkeypatch, keys, expected_rows):
    monkeypatch.setattr(app, "kernel_keys", keys)
    fill(app, panel, record())
    assert kernel_rows(panel) == expected_rows


@pytest.mark.parametrize("key", ["0", -1, 25])
def test_kernel_key_outside_the_kernels_is_refused(app, panel, monkeypatch, key):
    panel.result = record()
    pump_until(lambda: panel.ids.overall_score.text, timeout=5)  # its own call has run
    before, keys = shown(panel), app.kernel_keys
    monkeypatch.setattr(app, "kernel_keys", {key: "outside"})
    refused = record({("optimized", None, "score"): 1.0})
    panel.result = refused
    with pytest.raises(IndexError):
        app.tally_view.on_result(panel, refused)
    assert shown(panel) == before  # nothing of the refused record is shown
    monkeypatch.setattr(app, "kernel_keys", keys)  # for the panel's own call


def test_repeated_and_empty_records(app, panel, monkeypatch):
    fill(app, panel, record())
    first = shown(panel)
    assert first["overall"] == "05723" and len(first["kernels"]) == 6
    second_record = record({("optimized", None, "score"): 99,
                              ("optimized", "single_core", ("kernels", 0)): 1.0})
    fill(app, panel, second_record)
    second = shown(panel)
    assert second["overall"] == "00099"
    assert len(second["kernels"]) == 6 and second["kernels"][0][2] == "1"
    rows = list(panel.ids.kernel_box.children)
    # An empty record, none, or one without scores (only the system
    # information, as stored before a first run) leaves the panel as it was.
    for empty in ({}, None):
        app.tally_view.on_result(panel, empty)
        assert shown(panel) == second and panel.ids.kernel_box.children == rows
    panel.result = {"system_info": {"cpu_name": "x"}}
    app.tally_view.on_result(root=panel, result=panel.result)
    assert shown(panel) == second and panel.ids.kernel_box.children == rows


def expected_rows(app, rec, pass_name="optimized"):
    d = rec["full_result"][pass_name]["detailed"]
    return [(str(k) + ".", str(name)) + tuple(
        format(d[kind]["kernels"][int(k) - 1], "0.0f") for kind in KINDS)
        for k, name in app.kernel_keys.items()]


def expected_shown(app, rec, pass_name):
    """Everything on_result writes into a panel for `rec`, as the panel's
    formats give it."""
    d = rec["full_result"][pass_name]["detailed"]
    texts = {"overall": format(rec["full_result"][pass_name]["score"], "05.0f")}
    for k in KINDS:
        texts[k] = ((format(d[k]["score"], "05.0f"), format(d[k]["ratio"], "04.01f") + " x ratio")
                    if d[k] else ("N/A", "N/A"))
    for s in STATS:
        texts[s] = (s.capitalize(),) + tuple(format(d[k][s], "0.0f") for k in KINDS[:3]) + (
            format(d["workstation"][s], "0.0f") if d["workstation"] and d["workstation"][s]
            else "N/A",)
    texts["kernels"] = [(str(k) + ".", str(name)) + tuple(
        format(d[kind]["kernels"][int(k) - 1], "0.0f") if d[kind] or kind != "workstation"
        else "N/A" for kind in KINDS) for k, name in app.kernel_keys.items()]
    return texts


@pytest.fixture
def view_panels(app, saved_state):
    """The host's own score panels, once their rows have been made ahead (a
    row a frame); the record is put back afterwards."""
    pump(2 * len(app.kernel_keys) + 10)
    return panels(app.tally_view)


@pytest.mark.parametrize("target", ["view panel, settled", "view panel, filled just before",
                                    "panel outside the view"])
def test_panel_is_complete_when_on_result_returns(app, panel, view_panels, target):
    rec = record({("optimized", None, "score"): 31337.5,
                  ("optimized", "multi_core", ("kernels", 1)): 654321.0})
    if target == "panel outside the view":
        target = panel
    else:
        filled_before = target.endswith("just before")
        target = view_panels[1]
        if filled_before:
            fill(app, target, record())
    before = list(target.ids.kernel_box.children)
    fill(app, target, rec)  # no frame runs before the panel is read
    assert shown(target) == expected_shown(app, rec, "optimized")
    rows = target.ids.kernel_box.children
    assert [r.__class__.__name__ for r in rows] == ["ResultItem"] * len(app.kernel_keys)
    # New rows, none of those shown before the call.
    assert not any(r is old for r in rows for old in before)


@pytest.mark.parametrize("frames_between", [0, 5, 60])
def test_calls_in_a_row_leave_the_last_calls_rows(app, view_panels, frames_between):
    target = view_panels[0]
    shown_before = []
    for n, value in enumerate((11.0, 22.0, 33.0)):
        if n:
            pump(frames_between)  # no rows made ahead again, some, or all
        rec = record({("non_optimized", "single_core", ("kernels", 0)): value,
                      ("non_optimized", None, "score"): value})
        fill(app, target, rec)
        assert shown(target) == expected_shown(app, rec, "non_optimized")
        rows = list(target.ids.kernel_box.children)
        assert len(rows) == len(app.kernel_keys)
        # New rows each time: none that an earlier call showed, and those
        # are out of the box.
        assert not any(r is old for r in rows for old in shown_before)
        assert all(old.parent is None for old in shown_before)
        shown_before += rows


def test_every_call_replaces_the_rows_with_new_ones(app, panel, monkeypatch):
    keys = dict(app.kernel_keys)  # six kernels
    steps = [
        (keys, None),
        (keys, 99.0),  # a new record over the same keys
        ({k: keys[k] for k in "123"}, 7.0),  # fewer keys
        (dict(keys, **{"7": "seventh", "8": "eighth"}), 3.0),  # more keys than before
        ({}, 1.0),
        (keys, 5.0),
    ]
    shown_before = []
    for kernel_keys, first_kernel in steps:
        monkeypatch.setattr(app, "kernel_keys", kernel_keys)
        rec = record({} if first_kernel is None else
                     {("optimized", "single_core", ("kernels", 0)): first_kernel})
        fill(app, panel, rec)
        rows = list(reversed(panel.ids.kernel_box.children))
        assert all(r.__class__.__name__ == "ResultItem" for r in rows)
        assert kernel_rows(panel) == expected_rows(app, rec)
        assert not any(r is old for r in rows for old in shown_before)
        shown_before += rows


def test_view_panels_made_ahead_for_other_kernel_keys(app, view_panels, monkeypatch):
    # The rows made ahead carry the kernels' numbers and names of their time.
    monkeypatch.setattr(app, "kernel_keys", {"3": "third", "1": "first", "24": "last"})
    rec = record()
    for p in view_panels:
        fill(app, p, rec)
        assert shown(p) == expected_shown(app, rec, p.optimized)


def test_both_panels_are_complete_in_the_frame_of_their_calls(app, view_panels, monkeypatch):
    view = app.tally_view
    real = view.on_result
    calls = []

    def on_result(root, result):
        real(root, result)
        calls.append((Clock.frames, root.optimized,
                      shown(root) == expected_shown(app, rec, root.optimized)))
    monkeypatch.setattr(view, "on_result", on_result)
    assert gc.isenabled()
    rec = record({("optimized", None, "score"): 8.0, ("non_optimized", None, "score"): 9.0})
    app.result = rec  # both panels call 0.1 s later, in one frame
    pump_until(lambda: calls, timeout=5)
    # Every call of that frame found its panel complete when it returned.
    assert {c[0] for c in calls} == {Clock.frames}
    assert {c[1:] for c in calls} == {("non_optimized", True), ("optimized", True)}
    pump(1)
    assert gc.isenabled()  # the host's collector stays on


def test_panel_change_calls_on_result_a_tenth_later(app, monkeypatch):
    calls = []
    view = app.tally_view
    real = view.on_result
    p = Factory.Score(optimized="non_optimized")
    monkeypatch.setattr(view, "on_result", lambda root, result: (
        root.__self__ is p and calls.append((Clock.get_time(), root.optimized, bool(result))),
        real(root, result)))
    pump(3)
    changed = [Clock.get_time()]
    p.result = record()
    pump(1)
    changed.append(Clock.get_time())
    p.result = record({("non_optimized", None, "score"): 5})
    # Every change has its own call, each a tenth of a second after it on the
    # toolkit's clock (which may run a callback a few milliseconds early).
    pump_until(lambda: len(calls) == 2, timeout=5)
    assert [c[1:] for c in calls] == [("non_optimized", True)] * 2
    assert all(at - since >= 0.09 for (at, *_), since in zip(calls, changed))
    assert p.ids.overall_score.text == "00005"
    p.result = {}
    pump_until(lambda: len(calls) == 3, timeout=5)
    assert calls[-1][1:] == ("non_optimized", False)
    assert p.ids.overall_score.text == "00005"


# ---------------------------------------------------------------- details and comment

def test_enter_stores_the_comment_and_starts_nothing(app, fresh_view, monkeypatch):
    started = []
    monkeypatch.setattr(app, "run_benchmark", lambda **kw: started.append(kw))
    details = fresh_view.ids.results.ids.details
    ti = details.ids.ti_comment
    fl = details.ids.fl_comment
    comment_row = rows_by_label(details)["Comment"]
    assert fl.height == dp(54) and ti.height == dp(54)

    ti.focus = True
    pump(2)
    press_enter()
    pump(2)
    assert dict(details.result) == {} and started == []

    ti.focus = True
    pump(2)
    ti.text = "Laptop on battery"
    press_enter()
    pump(2)
    assert dict(details.result) == {"comment": "Laptop on battery"}
    assert ti.text == "Laptop on battery"
    assert started == [] and app._benchmark_running is False
    assert comment_row.value == "Laptop on battery"
    assert comment_row.x == -9000 and ti.x == fl.x
    # The hidden comment row settles at its text's height; the input shown
    # keeps its height, which its one line of text fits.
    pump_until(lambda: settled(comment_row))
    assert comment_row.height == comment_row.ids.lbl_version.texture_size[1] + dp(10)
    assert ti.height == fl.height == dp(54) >= ti.minimum_height
    assert app.result == {}


@pytest.mark.parametrize("width, lines", [
    (1260, ["Laptop on battery"]),
    (1260, ["Mains power", "fan at full speed", "second run after a reboot"]),
    (340, ["Laptop on battery, lid closed, external screen at 4K, second run of the day"]),
])
def test_comment_input_fits_its_text_after_enter(app, width, lines):
    details = Factory.BenchmarkDetails(width=width)
    Window.add_widget(details)
    try:
        pump_until(lambda: rows_settled(details))
        ids = details.ids
        ti, fl = ids.ti_comment, ids.fl_comment
        ti.focus = True
        pump(2)
        for n, line in enumerate(lines):
            if n:
                ti.insert_text("\n")
            ti.insert_text(line)
        pump(2)
        needed = ti.minimum_height
        assert needed > one_line(ti) * len(lines)
        press_enter()
        comment_row = rows_by_label(details)["Comment"]
        pump_until(lambda: settled(comment_row))  # at its own height
        assert details.result["comment"] == "\n".join(lines)
        assert comment_row.height < needed  # the hidden row is the shorter one
        assert ti.height == fl.height >= needed
        assert ti.height == max(needed, dp(54))
        # The rows below the area start below the input's text.
        below = rows_by_label(details)["Core Count"]
        assert below.top <= ti.y
    finally:
        Window.remove_widget(details)


def test_comment_area_follows_the_stored_comment_in_the_historical_mode(app):
    rec = record()
    rec["comment"] = "first line\nsecond line\nthird line"
    details = Factory.BenchmarkDetails(result=rec, historical=True, width=780)
    Window.add_widget(details)
    try:
        pump_until(lambda: rows_settled(details))
        comment_row = rows_by_label(details)["Comment"]
        label = comment_row.ids.lbl_version
        assert comment_row.height == label.texture_size[1] + dp(10) > 3 * one_line(label)
        assert details.ids.fl_comment.height == comment_row.height
        assert details.ids.ti_comment.x == -9000
    finally:
        Window.remove_widget(details)


def test_details_before_a_first_run_with_system_information_only(app, fresh_view):
    view = fresh_view
    app.result["system_info"] = {"version_info": "v9", "compiler_info": "cc",
                                 "cpu_core_count": 4, "cpu_name": "Early CPU"}
    pump_for(0.1)  # the panels' own calls have run
    values = {t: r.value for t, r in rows_by_label(view.ids.results.ids.details).items()}
    assert values == {"Benchmark Version": "v9", "Date": "", "Compiler": "cc",
                      "Comment": "", "Core Count": "4", "CPU": "Early CPU"}
    assert all(p.ids.overall_score.text == "" for p in panels(view))


def test_rows_before_a_first_run_are_one_line_tall(app, fresh_view):
    rows = rows_by_label(fresh_view.ids.results)
    line = one_line(rows["Date"].ids.lbl_version)
    for label in DETAIL_LABELS + ("Comment",):
        assert rows[label].value == ""
        assert rows[label].height == line + dp(10), label
    # Device rows hold short values: one line each, as the empty ones.
    assert rows["OS Name"].height == rows["Date"].height


@pytest.mark.parametrize("value, lines", [
    ("", 1), ("x", 1), ("one\ntwo", 2), ("one\ntwo\nthree\nfour", 4),
    ("a long value " * 40, None),  # wraps at the row's width
])
def test_row_height_from_the_start_and_after_its_text(app, value, lines):
    row = Factory.ResultItemE(text="Label", value=value, width=600)
    label = row.ids.lbl_version
    line = one_line(label)
    assert row.height == label.height == line + dp(10)  # before any frame
    Window.add_widget(row)
    try:
        pump_until(lambda: settled(row))
        if lines is None:
            lines = round(label.texture_size[1] / line)
            assert lines >= 3
        assert row.height == pytest.approx(lines * line + dp(10), abs=lines)
        assert row.height == max(label.texture_size[1], line) + dp(10)
        row.value = ""  # back to empty: one line again, not collapsed
        pump_until(lambda: settled(row))
        assert row.height == line + dp(10)
    finally:
        Window.remove_widget(row)


def test_device_rows(app):
    import __main__
    rows = {t: r.value for t, r in rows_by_label(app.tally_view.ids.results).items()}
    assert rows["OS Name"] == utils.OSNAME and rows["Model Info"] == str(utils.DEVICE)
    assert rows["Kernel Version"] == utils.OSVERSION
    assert rows["App Version"] == str(__main__.__version__)
    assert rows["ARCH"] == str(utils.CPU.architecture)
    assert rows["Features"] == ", ".join(utils.CPUFEATURES)


LONG_KERNEL = ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1 (2024-11-22) "
               "x86_64-generic-build-tag_0123456789abcdefghij")
LONG_COMPILER = ("GCC 12.2.0 (Debian 12.2.0-14) non_optimized: -O0 -fno-tree-vectorize "
                 "-fno-inline optimized: -O3 -march=native -mtune=native -funroll-loops")
MANY_FEATURES = ("fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 "
                 "clflush mmx fxsr sse sse2 ss ht syscall nx pdpe1gb rdtscp lm constant_tsc "
                 "rep_good nopl xtopology cpuid tsc_known_freq pni pclmulqdq ssse3 fma cx16 "
                 "pcid sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx f16c rdrand "
                 "hypervisor lahf_lm abm 3dnowprefetch avx512f avx512dq avx512_bitalg "
                 "avx512_vpopcntdq avx512_vbmi2 avx512_vnni gfni vaes vpclmulqdq").split()


@pytest.fixture(params=["real run", "long record"])
def device_facts(request, monkeypatch):
    """The machine's own device facts, or long ones: a long kernel version and
    many CPU features (read when the view's rows are built)."""
    if request.param == "long record":
        monkeypatch.setattr(utils, "OSVERSION", LONG_KERNEL)
        monkeypatch.setattr(utils, "CPUFEATURES", MANY_FEATURES)
    return request.param


@pytest.mark.parametrize("width", [320, 360, 800, 1280])
def test_details_values_wrap_inside_their_columns(app, device_facts, fresh_view, resize_window,
                                                  width):
    view = fresh_view
    resize_window((width, 720))
    tap(start_button(view))
    pump_until(lambda: app._result_instance, timeout=60)
    if device_facts == "long record":
        rec = dict(app.result)
        rec["system_info"] = dict(rec["system_info"], compiler_info=LONG_COMPILER,
                                  cpu_name="Intel(R) Xeon(R) Platinum 8488C CPU @ 2.40GHz")
        app.result = rec
    pump_for(0.3)  # the view has glided to its place
    pump_until(lambda: rows_settled(view.ids.results))
    scroll = view.ids.results.parent
    view_left = scroll.parent.to_window(scroll.x, 0)[0]
    bar_left = scroll.parent.to_window(scroll.right - scroll.bar_margin - scroll.bar_width, 0)[0]
    checked = []
    for name, row in rows_by_label(view.ids.results).items():
        label = row.ids.lbl_version
        if not label.text:
            continue
        label.texture_update()
        lines = drawn_lines(label)
        text = "".join(line.text for line in lines)
        assert text.replace(" ", "") == "".join(label.text.split()), name  # drawn whole
        left = label.parent.to_window(label.x, 0)[0]
        right = label.parent.to_window(label.right, 0)[0]
        for start, end in ((line.left, line.right) for line in lines):
            assert left - 1e-6 <= start and end <= right + 1e-6, (name, start, end, left, right)
            if row.x >= 0:  # on screen, not the Comment row put aside
                assert view_left <= start and end <= bar_left, (name, end, bar_left)
        checked.append(name)
    assert {"Kernel Version", "Compiler", "Features", "CPU", "Date"} <= set(checked), checked


def test_height_follows_the_last_of_quick_changes(app):
    row = Factory.ResultItemE(text="Label", value="start")
    Window.add_widget(row)
    try:
        pump_until(lambda: settled(row))  # placed and settled once
        label = row.ids.lbl_version
        sizes, heights = [], []
        label.bind(texture_size=lambda *_: sizes.append(Clock.get_time()))
        row.bind(height=lambda *_: heights.append((Clock.get_time(), row.height)))
        for text in ("one\ntwo", "one\ntwo\nthree", "one\ntwo\nthree\nfour"):
            row.value = text
            pump(1)  # its texture is drawn
        pump_until(lambda: settled(row))
        assert len(sizes) >= 3
        # On the toolkit's clock: one height update per quiet spell of 0.25 s
        # after texture changes, so quick changes lead to one update, 0.25 s
        # after the last of them (a busy machine may spread the changes).
        spells = 1 + sum(1 for a, b in zip(sizes, sizes[1:]) if b - a >= 0.25)
        assert len(heights) == spells, (sizes, heights)
        for at, _ in heights:
            assert at - max(t for t in sizes if t <= at) >= 0.24
        at, height = heights[-1]
        assert height == label.texture_size[1] + dp(10)
        assert label.height == pytest.approx(height, abs=dp(1))  # less the hairline
        assert label.texture_size[1] > 3.5 * label.font_size  # the last, four-line text
    finally:
        Window.remove_widget(row)


# ---------------------------------------------------------------- other blocks

@pytest.mark.parametrize("features", [["avx2", "neon"], []])
def test_historical_mode_shows_a_stored_record(app, monkeypatch, features):
    monkeypatch.setattr(utils, "CPUFEATURES", features)
    rec = record()
    rec["comment"] = "stored comment"
    live = Factory.BenchResults(result=rec, width=780)
    old = Factory.BenchResults(result=rec, historical=True, width=780)
    for block in (live, old):
        Window.add_widget(block)
    try:
        pump_until(lambda: all(rows_settled(b) and all(p.ids.overall_score.text for p in panels(b))
                               for b in (live, old)))
        for block, historical in ((live, False), (old, True)):
            ids = block.ids
            device = next(c for c in block.children if c.__class__.__name__ == "DeviceDetails")
            d = ids.details.ids
            comment_row = rows_by_label(ids.details)["Comment"]
            assert (device.height == 0) is historical and (ids.sv.height == 0) is historical
            assert (d.ti_comment.x == -9000) is historical
            assert (comment_row.x == -9000) is not historical
            assert comment_row.value == "stored comment"
            assert rows_by_label(ids.vb)["Features"].value == ", ".join(features)
            assert rows_by_label(ids.details)["Date"].value == "2026-01-02 03:04:05"
            for p in panels(block):
                assert p.ids.overall_score.text == ("00723", "05723")[p.optimized == "optimized"]
    finally:
        for block in (live, old):
            Window.remove_widget(block)


@pytest.mark.parametrize("width", [360, 1280])
def test_kernel_names_stay_clear_of_the_figures(app, width):
    from kivy.uix.boxlayout import BoxLayout
    holder = BoxLayout(orientation="vertical", size=(width - dp(10), 2000), size_hint=(None, None))
    rows = [Factory.ResultItem(loop_hash=k + ".", text=name, value="12345", value1="123456",
                               value2="65432", value3="N/A")
            for k, name in app.kernel_keys.items()]
    for row in rows:
        holder.add_widget(row)
    Window.add_widget(holder)
    try:
        pump(3)
        phone = width < 800
        for row in rows:
            name = columns(row)[1]
            assert name.text == row.text
            figures = row.ids.lft_lbl
            if phone:
                # Wrapped short of the first figure column, in two lines at most.
                assert name.x + name.text_size[0] <= figures.x - dp(4)
                assert name.max_lines == 2
            else:
                # The desktop layout: the name fills its column of a fifth.
                assert name.width == pytest.approx(row.width / 5)
                assert tuple(name.text_size) == tuple(name.size) and name.max_lines == 0
            assert name.right <= figures.x
    finally:
        Window.remove_widget(holder)


def figures_of(digits):
    """A record whose figures (scores, statistics, kernels) all have `digits`
    digits before the point."""
    scale = 10 ** (digits - 1)
    over = {}
    for p in ("non_optimized", "optimized"):
        over[(p, None, "score")] = 9.87654 * scale
        for i, k in enumerate(KINDS):
            over[(p, k, "score")] = (1.23456 + 2.1 * i) * scale
            for j, s in enumerate(STATS):
                over[(p, k, s)] = (9.87654 - 1.6 * j) * scale
            for n in range(24):
                over[(p, k, ("kernels", n))] = (1 + (1.37 * n + 2.9 * i) % 8.9) * scale
    return record(over)


def figure_labels(panel):
    """(label, kind) for every figure label of a panel: 'cell' for the large
    ones that wrap, 'line' for those that do not wrap, 'column' for the
    figures of the statistics and kernel rows."""
    ids = panel.ids
    out = [(ids.overall_score, "line")]
    for k in KINDS:
        big = ids["lbl_" + k]
        out.append((big, "cell" if k in ("single_core", "multi_core") else "line"))
        out.append((ids[k + "_ratio"], "line"))
    rows = [ids["result_" + s] for s in STATS] + list(panel.ids.kernel_box.children)
    for row in rows:
        out += [(label, "column") for label in columns(row)[3:]]
    return out


def lines_of(label):
    label.texture_update()
    return [line for line in label._label._cached_lines if line.words]


@pytest.mark.parametrize("width", [320, 360, 1280])
@pytest.mark.parametrize("digits", [4, 5, 6, 7])
def test_figures_stay_whole_on_one_line(app, panel, width, digits):
    from kivy.uix.boxlayout import BoxLayout
    holder = BoxLayout(orientation="vertical", size_hint=(None, None),
                       size=(width - dp(10), 3000))
    holder.add_widget(panel)
    Window.add_widget(holder)
    try:
        fill(app, panel, figures_of(digits))
        pump(3)
        labels = figure_labels(panel)
        assert len(labels) == 1 + 8 + 4 * (5 + 6)
        for label, kind in labels:
            assert label.text, label
            lines = lines_of(label)
            assert len(lines) == 1, (label.text, kind, label.font_size)
            drawn_width = label._label.get_extents(label.text)[0]
            assert drawn_width <= label.width, (label.text, kind, label.width)
            assert drawn_width <= label.texture_size[0], (label.text, kind)
            assert label.font_size >= sp(9) - 1e-6
        if width == 1280:
            # the rules' own sizes: nothing gives way at desktop width
            ids = panel.ids
            assert ids.overall_score.font_size == pytest.approx(min(sp(200), panel.width / 4))
            for k in ("single_core", "multi_core"):
                assert ids["lbl_" + k].font_size == pytest.approx(ids["lbl_" + k].height / 1.5)
            for k in ("quad_core", "workstation"):
                assert ids["lbl_" + k].font_size == pytest.approx(ids.lbl_single_core.font_size)
            for k in KINDS:
                assert ids[k + "_ratio"].font_size == pytest.approx(sp(18))
            for label, kind in labels:
                if kind == "column":
                    assert label.font_size == pytest.approx(sp(12))
            for row in panel.ids.kernel_box.children:
                name = columns(row)[1]
                assert name.width == pytest.approx(max(dp(160), row.width / 5))
        else:
            # kernel names still wrap short of the figures, in two lines at most
            for row in panel.ids.kernel_box.children:
                name = columns(row)[1]
                assert len(lines_of(name)) <= 2
                assert name.right <= row.ids.lft_lbl.x
    finally:
        Window.remove_widget(holder)
        holder.remove_widget(panel)


def test_result_item_columns(app):
    item = Factory.ResultItem(text="#: Kernel Name")
    values = columns(item)
    lft_lbl = item.ids.lft_lbl
    assert lft_lbl in values
    assert (lft_lbl.size_hint_x, lft_lbl.width) == (None, dp(200))
    item.value1 = "Multi Core"
    assert lft_lbl.size_hint_x == 1


# ---------------------------------------------------------------- the collector after a fill

@pytest.fixture
def collector_passes():
    """The generations of the collector's passes while the test runs; the
    collector's setting is put back afterwards."""
    passes = []

    def note(phase, info):
        if phase == "start":
            passes.append(info["generation"])
    enabled = gc.isenabled()
    gc.callbacks.append(note)
    yield passes
    gc.callbacks.remove(note)
    (gc.enable if enabled else gc.disable)()


def test_rows_a_fill_replaces_are_freed_by_the_collector(app, view_panels):
    for p in view_panels:
        fill(app, p, record())
    pump(3)
    gc.collect()  # as after a run: the rows are among the collector's oldest objects
    replaced = [weakref.ref(w) for p in view_panels for r in p.ids.kernel_box.children
                for w in r.walk(restrict=True)]
    assert len(replaced) >= 2 * len(app.kernel_keys) * 10
    for p in view_panels:
        fill(app, p, record({(p.optimized, None, "score"): 5.0}))
    gc.collect()
    assert [r for r in replaced if r() is not None] == []


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_the_hosts_collector_setting_holds_through_fills_and_redraws(app, view_panels,
                                                                     collector_passes, enabled):
    graph = app.bar_graph
    saved, shown_all = list(graph.results), graph.ids.cb_major_minor.active
    (gc.enable if enabled else gc.disable)()
    try:
        for n in range(3):
            for p in view_panels:
                fill(app, p, record({(p.optimized, None, "score"): 10.0 + n}))
                assert gc.isenabled() is enabled
            graph.ids.cb_major_minor.active = not graph.ids.cb_major_minor.active
            assert gc.isenabled() is enabled and graph.ids.graph.children[0].children
            pump(2 * len(app.kernel_keys) + 5)  # rows made ahead again
            assert gc.isenabled() is enabled
        if not enabled:
            assert collector_passes == []  # no collection forced on the host
    finally:
        graph.ids.cb_major_minor.active = shown_all
        graph.results = saved
        pump(2 * len(app.kernel_keys) + 5)


def test_start_up_objects_dropped_later_are_freed_and_none_frozen():
    # A host of its own: the start-up before the first frame is this process's.
    facts = child_json(r'''
import gc, weakref
import kestrune
sys.modules["__main__"].__version__ = kestrune.__version__
from kivy.base import EventLoop


class Held:
    pass


held = Held()
held.me = held  # the host's, made before start, in a cycle
held_ref = weakref.ref(held)
app = kestrune.QuorvaneApp()
app._run_prepare()
EventLoop.start()
for _ in range(80):  # the first frames, the rows made ahead
    EventLoop.idle()
frozen = [gc.get_freeze_count()]
box = app.bar_graph.ids.graph.children[0]
bars = [weakref.ref(b) for b in box.children]
del held
button = next(w for w in app.tally_view.walk() if w.__class__.__name__ == "Button")
button.dispatch("on_release")
while not app._result_instance:
    EventLoop.idle()
for _ in range(80):  # the panels filled, rows made ahead again
    EventLoop.idle()
frozen.append(gc.get_freeze_count())
for active in (True, False):  # show all results, then the default ones again
    app.bar_graph.ids.cb_major_minor.active = active
    EventLoop.idle()
frozen.append(gc.get_freeze_count())
gc.collect()
print(json.dumps({"frozen": frozen, "bars": len(bars), "bars kept": sum(r() is not None for r in bars),
                  "held kept": held_ref() is not None, "bars now": len(box.children)}))
''')
    assert facts["bars"] > 0 and facts["bars now"] == facts["bars"], facts
    assert facts["frozen"] == [0, 0, 0], facts
    assert (facts["bars kept"], facts["held kept"]) == (0, False), facts
