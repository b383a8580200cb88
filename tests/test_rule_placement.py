"""Every class that a host places, named in a host's own rule in each of the
three ways a host writes one (a child in a rule, the root of a rule, inside a
class rule), builds whole in the real window and does its first job there, as
it does when built in code."""
import itertools
import json
import os
import textwrap

import kivy
import pytest
from kivy.clock import Clock
from kivy.config import Config
from kivy.core.window import Window
from kivy.factory import Factory
from kivy.lang import Builder
from kivy.uix.screenmanager import NoTransition, ScreenManager

import utils
from harness import HOST, marks, pump, pump_until

WAYS = ("child", "root", "class rule")
_numbers = itertools.count()


def pump_clock(seconds):
    """Runs frames until `seconds` of the clock's own time have passed."""
    end = Clock.get_time() + seconds
    pump_until(lambda: Clock.get_time() >= end, timeout=seconds + 30)


@pytest.fixture
def placed(app):
    """place(way, cls, lines): `cls` named in a rule of the host's, with
    `lines` as its entries there, in the window; a screen in a screen manager
    of its own (as the manager's first screen). Returns the placed widget
    itself; afterwards it leaves the window and the rule is unloaded."""
    made = []

    def place(way, cls, lines=""):
        number = next(_numbers)
        filename = "placement-%d.kv" % number
        screen = cls == "FaultPane"
        entries = textwrap.dedent(lines).strip("\n")
        if way == "root":
            widget = root = Builder.load_string(
                "%s:\n%s\n" % (cls, textwrap.indent(entries, "    ")), filename=filename)
            if screen:
                root = ScreenManager(transition=NoTransition())
                root.add_widget(widget)
        else:
            holder = "ScreenManager" if screen else ("Screen" if way == "class rule" else "BoxLayout")
            body = "    %s:\n        id: placed\n%s\n" % (cls, textwrap.indent(entries, " " * 8))
            if way == "child":
                root = Builder.load_string("%s:\n%s" % (holder, body), filename=filename)
            else:
                name = "HostLayout%d" % number
                Builder.load_string("<%s@%s>:\n%s" % (name, holder, body), filename=filename)
                root = Factory.get(name)()
            widget = root.ids.placed.__self__
        made.append((root, filename))
        Window.add_widget(root)
        return widget

    yield place
    for root, filename in made:
        Window.remove_widget(root)
        Builder.unload_file(filename)
    pump(2)


# ---------------------------------------------------------------- the bar graph

GRAPH_LINES = """
title: 'Historical Results'
x_axis_title: 'Processor'
y_axis_title: 'Non-optimized score'
"""


def shown_bars(graph):
    """The texts of the graph's bars, top to bottom, once each is drawn with
    its text."""
    container = graph.ids.graph.children[0]
    bars = list(reversed(container.children))
    pump_until(lambda: all(b.texture is not None and b.canvas in container.canvas.children
                           for b in bars))
    return [b.text for b in bars]


def bar_texts(records):
    ordered = sorted(records, key=lambda r: -r["full_result"]["non_optimized"]["score"])
    return ["%s: %d" % (r["system_info"]["cpu_name"], r["full_result"]["non_optimized"]["score"])
            for r in ordered]


@pytest.mark.parametrize("way", WAYS)
def test_bar_graph_draws_its_records(app, placed, way):
    from widgets.bar_plot import SimpleBarGraph
    graph = placed(way, "SimpleBarGraph", GRAPH_LINES)
    assert type(graph) is SimpleBarGraph
    titles = [w.text for w in graph.walk(restrict=True)
              if type(w).__name__ in ("Title", "XLabel", "YLabel") and w.text]
    assert titles == ["Historical Results", "Processor", "Non-optimized score"]
    records = utils.read_historical_data(show_all=True)
    graph.results = records
    assert shown_bars(graph) == bar_texts(records)
    # The switch draws the default list.
    graph.ids.cb_major_minor.active = True
    graph.ids.cb_major_minor.active = False
    assert shown_bars(graph) == bar_texts(utils.read_historical_data(show_all=False))


@pytest.mark.parametrize("way", ("code",) + WAYS)
def test_bar_graph_given_its_records_as_it_is_made(app, placed, way):
    """Records handed over while the graph is made, as an argument in code or
    as an entry of the rule, are drawn."""
    records = utils.read_historical_data(show_all=True)
    if way == "code":
        from widgets.bar_plot import SimpleBarGraph
        graph = SimpleBarGraph(results=records)
        Window.add_widget(graph)
    else:
        graph = placed(way, "SimpleBarGraph", "results: utils.read_historical_data(show_all=True)")
    try:
        assert shown_bars(graph) == bar_texts(records)
    finally:
        if way == "code":
            Window.remove_widget(graph)


# ---------------------------------------------------------------- the results view

@pytest.fixture(scope="module")
def engine_record():
    """The record of one real run of the engine on its smallest workload."""
    import stelvic_benchmark
    run = stelvic_benchmark.Benchmark().run_benchmark(callback=lambda *_: None, workstation=False)
    return run.result


@pytest.fixture
def result_restored(app):
    saved = (dict(app.result), app._result_instance)
    yield
    app.result, app._result_instance = saved
    pump_clock(0.2)  # the panels' own calls, a tenth after the change, have run


@pytest.mark.parametrize("way", WAYS)
def test_results_view_fills_its_panels(app, placed, engine_record, result_restored, way):
    from uix.tally_view import TallyView
    view = placed(way, "TallyView")
    assert type(view) is TallyView
    app.result = engine_record
    panels = sorted((w for w in view.ids.results.children if type(w).__name__ == "Score"),
                    key=lambda p: p.optimized != "non_optimized")
    assert [p.optimized for p in panels] == ["non_optimized", "optimized"]

    def filled():
        return all(len(p.ids.kernel_box.children) == len(app.kernel_keys) for p in panels)
    pump_until(filled)
    for panel in panels:
        figures = engine_record["full_result"][panel.optimized]
        assert panel.ids.overall_score.text == format(figures["score"], "05.0f")
        single = figures["detailed"]["single_core"]
        assert panel.ids.lbl_single_core.text == format(single["score"], "05.0f")
        first = panel.ids.kernel_box.children[-1]
        assert (first.loop_hash, first.value) == ("1.", format(single["kernels"][0], "0.0f"))


# ---------------------------------------------------------------- the museum

@pytest.mark.parametrize("way", WAYS)
def test_museum_builds_its_tabs_from_the_data(app, placed, museum_data, way):
    from uix.museum import Museum
    with open(os.path.join(HOST, "data", "museum", "museum_data.json"), encoding="utf-8") as f:
        data = json.load(f)
    museum = placed(way, "Museum")
    assert type(museum) is Museum
    museum_data(data)  # in the same frame, as the host does
    headers = list(reversed(museum.tab_list))
    assert [h.text for h in headers] == [k.replace("_", " ") for k in data]
    first_group = next(iter(data))
    # The first tab becomes current by itself and shows its cards.
    pump_until(lambda: museum.current_tab is headers[0] and headers[0].data_loaded)
    cards = headers[0].content.ids.content.children
    pump_until(lambda: all(c.ids.title.text for c in cards))
    assert sorted(c.ids.title.text for c in cards) == sorted(data[first_group])
    assert headers[0].content.parent is museum.content


# ---------------------------------------------------------------- the tabbed screens

DECK_LINES = """
Screen:
    name: 'First'
Screen:
    name: 'Second'
Screen:
    name: 'Third'
"""


@pytest.mark.parametrize("way", WAYS)
def test_page_deck_shows_its_screens_behind_tabs(app, placed, way):
    from widgets.page_deck import PageDeck
    deck = placed(way, "PageDeck", DECK_LINES)
    assert type(deck) is PageDeck
    deck.manager.transition = NoTransition()
    headers = list(reversed(deck.tab_list))
    assert [h.text for h in headers] == ["First", "Second", "Third"]
    assert [h.screen.name for h in headers] == ["First", "Second", "Third"]
    assert deck.manager.current == "First" and deck.manager.parent is deck.content
    # The first tab becomes current by itself, under its underline.
    pump_until(lambda: deck.current_tab is headers[0] and deck.tab_line is not None
               and marks(deck, headers[0]))
    assert [h.state for h in headers] == ["down", "normal", "normal"]
    deck.switch_to(headers[2])
    assert deck.manager.current == "Third"
    assert [h.state for h in headers] == ["normal", "normal", "down"]


# ---------------------------------------------------------------- the crash-log screen

@pytest.fixture
def logs(tmp_path, monkeypatch):
    """A private toolkit home whose log folder holds three logs: the newest
    (in natural order) first."""
    home = tmp_path / "kivy_home"
    folder = home / Config.get("kivy", "log_dir")
    folder.mkdir(parents=True)
    monkeypatch.setattr(kivy, "kivy_home_dir", str(home))
    texts = {"kivy_26-01-01_9.txt": "ninth log", "kivy_26-01-01_10.txt": "tenth log",
             "kivy_26-01-01_8.txt": "eighth log"}
    for name, text in texts.items():
        (folder / name).write_text(text, encoding="utf-8")
    return ["tenth log", "ninth log", "eighth log"]


@pytest.mark.parametrize("way", WAYS)
def test_crash_log_screen_lists_the_logs(app, placed, logs, way):
    from faultpane import FaultPane
    pane = placed(way, "FaultPane", "name: 'FaultPane'")
    assert type(pane) is FaultPane
    # Shown by its manager, it shows the newest log under a focused "#1".
    assert pane.manager.current_screen is pane
    assert pane.ids.error_label.text == logs[0] and pane.ids.log_1.focused
    buttons = {w.text: w for w in pane.walk(restrict=True) if type(w).__name__ == "StencilButtTxt"}
    for number, text in ((2, logs[1]), (3, logs[2]), (1, logs[0])):
        buttons["#%d" % number].dispatch("on_release")
        assert pane.ids.error_label.text == text
