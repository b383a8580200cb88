"""The bar graph in the real window: the host's graph on the History tab with
the shipped records, the show-all switch, the order, scale and labels of the
bars, and a pressed bar opening the details screen."""
import gc
import json
import os
import sys
import weakref

import pytest
from kivy.clock import Clock
from kivy.factory import Factory
from kivy.graphics import (BoxShadow, ClearBuffers, ClearColor, Color, Fbo, Line, Rectangle,
                           Translate)
from kivy.metrics import dp, sp
from kivy.uix.label import Label

import utils
from harness import (HOST, child_json, drawn_frame, only_main_screen, pump, pump_for, pump_until,
                     screenshot, tap)

HISTORY = os.path.join(HOST, "data", "historical_benchmarks")
GREEN, GREEN_SHADOW = [0, .6, 0, 1], [0, .4, 0, 1]
PLACEHOLDER = "This Comp: Run benchmark to get results."


# ---------------------------------------------------------------- helpers

def shipped(folder):
    """The records of a shipped folder, read here with the standard library."""
    path = os.path.join(HISTORY, folder)
    out = []
    for name in os.listdir(path):
        if name.endswith(".json"):
            with open(os.path.join(path, name)) as f:
                out.append(json.load(f))
    return out


def expected_texts(records):
    """Bar texts of real records (usable cpu names), best score first."""
    ordered = sorted(records, key=lambda r: -r["full_result"]["non_optimized"]["score"])
    return ["%s: %d" % (r["system_info"]["cpu_name"], int(r["full_result"]["non_optimized"]["score"]))
            for r in ordered]


def bars(graph):
    """The drawn bars, top to bottom: the bar container's children."""
    return list(reversed(graph.ids.graph.children[0].children))


def rec(score, cpu="Model A", system="Sys_A", tag=None):
    return {"full_result": {"non_optimized": {"score": score}, "optimized": {"score": -1}},
            "system_info": {"cpu_name": cpu, "System": system}, "tag": tag}


# ---------------------------------------------------------------- fixtures

@pytest.fixture
def graph(app):
    """The host's graph on the shown History tab; its switch, its results,
    the tab, the screens and the navigation history are put back afterwards."""
    g = app.bar_graph
    panel = app.mainscreen.ids.tcarousel
    tab = panel.current_tab
    history = list(app._navigation_higherarchy)
    saved, key = list(g.results), g.bar_key
    panel.switch_to(next(t for t in panel.tab_list if t.text == "History"))
    pump(3)
    yield g
    pump_for(0.6)  # scheduled switches have run
    only_main_screen(app)
    if "screengraphdetails" in vars(app):
        del app.screengraphdetails
    app._navigation_higherarchy[:] = history
    g.bar_key = key
    g.ids.cb_major_minor.active = False
    g.results = saved
    panel.switch_to(tab)
    pump(3)


@pytest.fixture
def data_folder(tmp_path, monkeypatch):
    """A historical data folder of our own with both record subfolders."""
    for sub in ("Results-MP-v3.00-veravuda", "results_v3"):
        (tmp_path / sub).mkdir()
    monkeypatch.setattr(utils, "historical_path", str(tmp_path))
    return tmp_path


def write(folder, name, record):
    (folder / name).write_text(json.dumps(record))


# ---------------------------------------------------------------- the host's graph

def test_host_graph_draws_the_default_records(graph, app):
    assert graph in app.mainscreen.ids.history_screen.children
    assert isinstance(graph, Factory.BoxLayout) and Factory.SimpleBarGraph is type(graph)
    default = shipped("Results-MP-v3.00-veravuda")
    drawn = bars(graph)
    assert [b.text for b in drawn] == expected_texts(default)
    best = max(r["full_result"]["non_optimized"]["score"] for r in default)
    assert graph.max_value == int(best)
    assert [b.bar_value for b in drawn] == \
        [int(float(b.text.rsplit(": ", 1)[1])) / int(best) for b in drawn]
    assert drawn[0].bar_value == 1.0 and 0 < drawn[-1].bar_value < 1
    for b in drawn:
        assert list(b.bar_color) == GREEN and list(b.shadow_color) == GREEN_SHADOW
        assert b.opacity == 1 and b.width > 0 and b.get_root_window() is not None
    placeholder = graph.ids.this_comp_bar
    assert placeholder.text == PLACEHOLDER
    assert list(placeholder.bar_color) == [0, .5, .7, 1] and placeholder.bar_value == .1
    assert graph.ids.cb_major_minor.active is False
    assert graph.ids.but_major_minor.background_normal == "data/theme/blue/images/bkank.png"
    screenshot("bar_plot_default")


def test_a_new_graph_draws_nothing_until_given_results(app):
    from widgets.bar_plot import SimpleBarGraph
    g = SimpleBarGraph(title="T", size=(400, 300))
    assert bars(g) == [] and not hasattr(g, "max_value")
    assert (g.title, g.x_axis_title, g.y_axis_title) == ("T", "x_axis_title", "y_axis_title")
    assert list(g.background_color) == [1, 1, 1, 0]
    assert g.bar_key(rec(42.5)) == 42.5
    assert sys.modules["widgets.bar_plot"].SimpleBarGraph is SimpleBarGraph


def test_a_dropped_graph_with_bars_is_freed(app):
    from widgets.bar_plot import SimpleBarGraph
    g = SimpleBarGraph()
    g.results = [rec(1), rec(2)]
    assert len(bars(g)) == 2
    gone = weakref.ref(g)
    del g
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------- the switch

def test_switch_reads_the_folder_again_on_every_change(graph, data_folder):
    default, everything = data_folder / "Results-MP-v3.00-veravuda", data_folder / "results_v3"
    write(default, "d1.json", rec(100, cpu="Default One"))
    write(everything, "a1.json", rec(300, cpu="All One"))
    write(everything, "a2.json", rec(200, cpu="All Two"))
    button, box = graph.ids.but_major_minor, graph.ids.cb_major_minor

    tap(button)  # on the label part of the button
    pump(2)
    assert box.active is True
    assert [b.text for b in bars(graph)] == ["All One: 300", "All Two: 200"]
    assert sorted(r["filename"] for r in graph.results) == ["a1.json", "a2.json"]

    write(default, "d2.json", rec(50, cpu="Default Two"))
    tap(box)  # the check box itself: toggled once, not also by the button
    pump(2)
    assert box.active is False
    assert [b.text for b in bars(graph)] == ["Default One: 100", "Default Two: 50"]

    write(everything, "a3.json", rec(900, cpu="All Three"))
    tap(button)
    pump(2)
    assert box.active is True
    assert [b.text for b in bars(graph)][0] == "All Three: 900"
    assert len(bars(graph)) == 3
    screenshot("bar_plot_switch_all")


def test_switch_on_the_shipped_folders(graph):
    box = graph.ids.cb_major_minor
    box.active = True
    assert [b.text for b in bars(graph)] == expected_texts(shipped("results_v3"))
    box.active = False
    assert [b.text for b in bars(graph)] == expected_texts(shipped("Results-MP-v3.00-veravuda"))


# ---------------------------------------------------------------- order, scale, labels

# records (key, cpu_name, System), expected texts top to bottom, fractions,
# maximum, the records' cpu names afterwards (in the order given)
CASES = {
    "descending": ([(10, "A", "S"), (30, "B", "S"), (20, "C", "S")],
                   ["B: 30", "C: 20", "A: 10"], [1.0, 20 / 30, 10 / 30], 30, ["A", "B", "C"]),
    "equal keys, later first": ([(5, "First", "S"), (5, "Second", "S"), (1, "Low", "S")],
                                ["Second: 5", "First: 5", "Low: 1"], [1.0, 1.0, .2], 5,
                                ["First", "Second", "Low"]),
    "fraction truncated": ([(1234.9, "Big", "S"), (617, "Half", "S")],
                           ["Big: 1234", "Half: 617"], [1.0, .5], 1234, ["Big", "Half"]),
    "keys as text": ([("900", "Nine", "S"), ("1000", "Ten", "S"), (950.5, "Mid", "S")],
                     ["Ten: 1000", "Mid: 950", "Nine: 900"], [1.0, .95, .9], 1000,
                     ["Nine", "Ten", "Mid"]),
    "no cpuid": ([(4, "NO CPUID here", "A_B"), (8, "  no CPUID  ", "Core_X_9")],
                 ["Core X 9: 8", "A B: 4"], [1.0, .5], 8, ["A B", "Core X 9"]),
    "blanks kept": ([(3, "  Model A  ", "S_1")], ["  Model A  : 3"], [1.0], 3, ["  Model A  "]),
    "not utf-8": ([(7, "CPU \ud800 x", "Fall_Back")], ["Fall Back: 7"], [1.0], 7, ["Fall Back"]),
    "no positive maximum": ([(0, "Zero", "S"), (-4.5, "Minus", "S")],
                            ["Zero: 0", "Minus: -4"], [0.0, 0.0], 0, ["Zero", "Minus"]),
}


@pytest.mark.parametrize("records, texts, fractions, maximum, names", CASES.values(),
                         ids=CASES.keys())
def test_bars_order_scale_and_labels(graph, records, texts, fractions, maximum, names):
    given = [rec(k, cpu=c, system=s) for k, c, s in records]
    graph.results = given
    drawn = bars(graph)
    assert [b.text for b in drawn] == texts
    assert [b.bar_value for b in drawn] == pytest.approx(fractions)
    assert graph.max_value == maximum
    # the results keep their order; replaced names are written into the very records
    assert [r["full_result"]["non_optimized"]["score"] for r in graph.results] == \
        [k for k, _, _ in records]
    assert all(a is b for a, b in zip(graph.results, given))
    assert [r["system_info"]["cpu_name"] for r in given] == names


def test_empty_list_and_own_key(graph):
    graph.results = [rec(10), rec(40)]
    assert len(bars(graph)) == 2 and graph.max_value == 40
    graph.results = []
    assert bars(graph) == [] and graph.max_value == 40
    graph.bar_key = lambda r: r["tag"]
    graph.results = [rec(1, cpu="P", tag=50), rec(2, cpu="Q", tag=5)]
    assert [b.text for b in bars(graph)] == ["P: 50", "Q: 5"]
    assert graph.max_value == 50


def test_record_without_system_label_is_reported(graph, capsys):
    broken = rec(5)
    del broken["system_info"]["System"]
    with pytest.raises(KeyError):
        graph.show_on_graph(broken, 5)
    graph.load_graph_from_results([rec(3, cpu="Kept"), broken])
    assert [b.text for b in bars(graph)] == ["Kept: 3"]
    assert capsys.readouterr().out.splitlines() == \
        ["a record without a file name: left out of the graph (KeyError: 'System')"]


def without(*path):
    """A record with the key at `path` taken out."""
    def make(record):
        inner = record
        for key in path[:-1]:
            inner = inner[key]
        del inner[path[-1]]
        return record
    return make


def setting(value, *path):
    def make(record):
        inner = record
        for key in path[:-1]:
            inner = inner[key]
        inner[path[-1]] = value
        return record
    return make


SCORE = ("full_result", "non_optimized", "score")
# how the bad record is spoilt, the reason printed after its file name
BAD_RECORDS = {
    "score missing": (without(*SCORE), "KeyError: 'score'"),
    "no full_result": (without("full_result"), "KeyError: 'full_result'"),
    "score a word": (setting("fast", *SCORE), "ValueError: could not convert string to float: 'fast'"),
    "score null": (setting(None, *SCORE), "TypeError: float() argument must be a string or a real number, not 'NoneType'"),
    "score a list": (setting([1], *SCORE), "TypeError: float() argument must be a string or a real number, not 'list'"),
    "score NaN": (setting(float("nan"), *SCORE), "the score is not a finite number"),
    "score infinite text": (setting("inf", *SCORE), "the score is not a finite number"),
    "no system_info": (without("system_info"), "KeyError: 'system_info'"),
    "no System": (without("system_info", "System"), "KeyError: 'System'"),
    "no cpu_name": (without("system_info", "cpu_name"), "KeyError: 'cpu_name'"),
    "cpu_name a number": (setting(7, "system_info", "cpu_name"), "cpu_name is not a text"),
    "system_info a list": (setting([], "system_info"),
                           "TypeError: list indices must be integers or slices, not str"),
}


@pytest.mark.parametrize("spoil, reason", BAD_RECORDS.values(), ids=BAD_RECORDS.keys())
def test_show_all_leaves_a_bad_record_out_and_draws_the_others(graph, data_folder, capsys,
                                                               spoil, reason):
    everything = data_folder / "results_v3"
    write(everything, "good_1.json", rec(300, cpu="Good One"))
    write(everything, "bad.json", spoil(rec(900, cpu="Bad")))
    write(everything, "good_2.json", rec(200.5, cpu="Good Two"))
    capsys.readouterr()
    tap(graph.ids.but_major_minor)  # through the switch, as a user would
    pump(2)
    assert graph.ids.cb_major_minor.active is True
    assert [b.text for b in bars(graph)] == ["Good One: 300", "Good Two: 200"]
    assert graph.max_value == 300 and bars(graph)[1].bar_value == pytest.approx(200 / 300)
    assert capsys.readouterr().out.splitlines() == ["bad.json: left out of the graph (%s)" % reason]
    # the switch goes on working: off draws the default list
    write(data_folder / "Results-MP-v3.00-veravuda", "d.json", rec(10, cpu="Default"))
    tap(graph.ids.but_major_minor)
    pump(2)
    assert [b.text for b in bars(graph)] == ["Default: 10"]


def test_a_list_of_bad_records_only_empties_the_graph(graph, capsys):
    graph.results = [rec(1), rec(2)]
    graph.results = [{"filename": "a.json"}, {"filename": "b.json", "full_result": None}]
    assert bars(graph) == [] and graph.max_value == 2
    assert capsys.readouterr().out.splitlines() == [
        "a.json: left out of the graph (KeyError: 'full_result')",
        "b.json: left out of the graph (TypeError: 'NoneType' object is not subscriptable)"]


# ---------------------------------------------------------------- the drawing of a bar

def room(bar):
    """Room kept at a bar's right end: for five score digits with a gap, and
    for what the longest bar draws beyond its front face (depth face, shadow)."""
    from kivy.core.text import Label as CoreLabel
    digits = CoreLabel(font_size=bar.font_size, font_name=bar.font_name).get_extents("00000")[0]
    shadow = BoxShadow(size=(100, 34), blur_radius=30, offset=(dp(5), dp(-5)))
    frame = shadow.children[-1]
    beyond = frame.pos[0] + frame.size[0] - 100  # right of the front face
    return max(dp(14) + digits, beyond - dp(8))


def length(bar):
    """The bar's length L: its front face spans L + dp(2)."""
    return max(0, bar.width - dp(10) - room(bar)) * bar.bar_value


def faces_and_edges(bar):
    """What a bar draws besides its shadow and its text, in order: colours,
    the two faces and the three edge lines, as the bar's own geometry says."""
    x, y, top, h, L = bar.x, bar.y, bar.top, bar.height, length(bar)
    right, depth = x + L + dp(12), x + L + dp(20)
    shade = list(bar.shadow_color[:3]) + [.5]
    return [
        ("Color", list(bar.shadow_color)),
        ("Rectangle", (x + dp(20), y - dp(10)), (L, h)),
        ("Color", list(bar.bar_color)),
        ("Rectangle", (x + dp(10), y - dp(2)), (L + dp(2), h + dp(2))),
        ("Color", [1, 1, 1, 1]),
        ("Line", 1, [x + dp(10), y - dp(2), x + dp(10), top, right, top, right, y - dp(2)]),
        ("Color", [1, 1, 1, 1]),
        ("Line", 1, [x + dp(10), y - dp(2), x + dp(20), y - dp(10), depth, y - dp(10),
                     right, y - dp(2), right, top, depth, top - dp(10), depth, y - dp(10)]),
        ("Color", shade),
        ("Line", 1, [right, y - dp(2), right, top]),
    ]


def drawn_faces_and_edges(bar):
    """The same read from the bar's canvases beneath and above its text:
    rectangles, lines and the colours before them (the shadow left out)."""
    out = []
    for group in (bar.canvas.before, bar.canvas.after):
        for i in group.children:
            if isinstance(i, Color):
                out.append(("Color", [round(c, 6) for c in i.rgba]))
            elif isinstance(i, Line):
                out.append(("Line", i.width, [round(p, 3) for p in i.points]))
            elif type(i) is Rectangle:
                out.append(("Rectangle", tuple(round(v, 3) for v in i.pos),
                            tuple(round(v, 3) for v in i.size)))
    return out


def rounded(items):
    out = []
    for e in items:
        if e[0] == "Color":
            out.append(("Color", [round(c, 6) for c in e[1]]))
        elif e[0] == "Line":
            out.append(("Line", e[1], [round(p, 3) for p in e[2]]))
        else:
            out.append(("Rectangle", tuple(round(v, 3) for v in e[1]),
                        tuple(round(v, 3) for v in e[2])))
    return out


MARGIN = 80  # room around a bar for its depth face and shadow


def pixels(canvas, size):
    """`canvas` rendered off screen on black, with (MARGIN, MARGIN) as its origin."""
    fbo = Fbo(size=(int(size[0]) + 2 * MARGIN, int(size[1]) + 2 * MARGIN))
    with fbo:
        ClearColor(0, 0, 0, 1)
        ClearBuffers()
        Translate(MARGIN, MARGIN)
    fbo.add(canvas)
    fbo.draw()
    fbo.remove(canvas)
    return bytes(fbo.pixels)


def reference(bar):
    """The bar as a person sees it, drawn here from its geometry with the
    toolkit's own instructions: the blurred shadow, the faces, the text at the
    right end, the edges."""
    from kivy.graphics import Canvas
    x, y, h, L = bar.x, bar.y, bar.height, length(bar)
    text = Label(text=bar.text, font_size=sp(13), size=bar.size, text_size=bar.size,
                 halign="right", valign="middle")
    text.texture_update()
    tw, th = text.texture_size
    canvas = Canvas()
    with canvas:
        Color(*bar.shadow_color)
        BoxShadow(pos=(x + dp(10), y - dp(2)), size=(L + dp(2), h + dp(2)), blur_radius=30,
                  border_radius=(10, 10, 10, 10), offset=(dp(5), dp(-5)))
    for k, e in enumerate(faces_and_edges(bar)):
        if k == 4:  # the text lies between the faces and the edges
            canvas.add(Color(1, 1, 1, 1))
            canvas.add(Rectangle(texture=text.texture, size=(tw, th),
                                 pos=(int(x + bar.width / 2 - tw / 2), int(y + h / 2 - th / 2))))
        if e[0] == "Color":
            canvas.add(Color(*e[1]))
        elif e[0] == "Rectangle":
            canvas.add(Rectangle(pos=e[1], size=e[2]))
        else:
            canvas.add(Line(width=e[1], points=e[2]))
    return canvas


def differences(a, b):
    """Pixels whose colour differs by more than 2 of 255 in some channel, and
    the largest difference of any channel."""
    worst, count = 0, 0
    for k in range(0, len(a), 4):
        d = max(abs(a[k] - b[k]), abs(a[k + 1] - b[k + 1]), abs(a[k + 2] - b[k + 2]))
        if d > 2:
            count += 1
        worst = max(worst, d)
    return count, worst


# bar class, width, bar_value, text
LOOKS = {
    "longest": ("Bar", 600, 1.0, "Intel(R) Xeon(R) Processor: 3184"),
    "second": ("Bar", 600, 3107 / 3184, "AMD Ryzen 7: 3107"),
    "half": ("Bar", 600, .5, "Model A: 1592"),
    "short": ("Bar", 600, .05, "Model B: 159"),
    "empty": ("Bar", 600, 0.0, "Zero: 0"),
    "placeholder": ("ThisCompBar", 600, .1, None),
    "phone longest": ("Bar", 256, 1.0, "Cortex-A53: 3184"),
    "phone short": ("Bar", 256, .2, "Cortex-A7: 636"),
    "name wider than the bar": ("Bar", 256, .8, "Intel(R) Xeon(R) Gold 6338N CPU @ 2.20GHz: 3184"),
}


@pytest.mark.parametrize("cls, width, value, text", LOOKS.values(), ids=LOOKS.keys())
def test_a_bar_draws_its_faces_edges_shadow_and_text(app, cls, width, value, text):
    bar = getattr(Factory, cls)(size_hint=(None, None), width=width, pos=(0, 0))
    if cls == "Bar":
        bar.text, bar.bar_value = text, value
        bar.bar_color, bar.shadow_color = GREEN, GREEN_SHADOW
    pump(2)
    assert (bar.height, bar.font_size) == (dp(32), sp(13))
    assert (bar.halign, bar.valign) == ("right", "middle")
    assert drawn_faces_and_edges(bar) == rounded(faces_and_edges(bar))
    shown = pixels(bar.canvas, bar.size)
    expected = pixels(reference(bar), bar.size)
    count, worst = differences(shown, expected)
    assert count == 0, (count, worst)
    # the shadow shows: below the depth face its colour fades into the black
    w = int(width) + 2 * MARGIN
    below = MARGIN - int(dp(14))
    probe = (below * w + MARGIN + int(dp(20) + length(bar) / 2)) * 4
    if length(bar) > dp(20):
        assert 0 < shown[probe + 1] < 255 * bar.shadow_color[1]


# ---------------------------------------------------------------- inside the graph, digits clear

@pytest.fixture(params=[(1280, 800), (360, 640)], ids=["desktop", "phone"])
def window_size(request, resize_window):
    resize_window(request.param)
    return request.param


def drawn_extent(bar):
    """Leftmost x of the faces and edges; rightmost x of everything a bar
    draws besides its text, its shadow's whole frame included (on the left the
    frame's faint margin lies under the graph's axis); rightmost x of the edge
    lines, drawn over the text."""
    left, right, edges = [], [], []
    for group in (bar.canvas.before, bar.canvas.after):
        for i in group.children:
            if isinstance(i, Line):
                left += [p - i.width / 2 for p in i.points[0::2]]
                right += [p + i.width / 2 for p in i.points[0::2]]
                edges += [p + i.width / 2 for p in i.points[0::2]]
            elif isinstance(i, BoxShadow):
                frame = i.children[-1]
                right.append(frame.pos[0] + frame.size[0])
            elif isinstance(i, Rectangle):
                right.append(i.pos[0] + i.size[0])
                if type(i) is Rectangle:  # a face, not the shadow's stretched frame
                    left.append(i.pos[0])
    return min(left), max(right), max(edges)


def score_digits_left(bar):
    """Where the score digits of the bar's text begin."""
    from kivy.core.text import Label as CoreLabel
    text = next(i for i in bar.canvas.children
                if isinstance(i, Rectangle) and i.texture is bar.texture)
    digits = bar.text.rsplit(": ", 1)[1]
    width = CoreLabel(font_size=bar.font_size, font_name=bar.font_name).get_extents(digits)[0]
    return text.pos[0] + text.size[0] - width


def test_every_bar_stays_inside_the_graph_and_clear_of_the_score(graph, window_size):
    graph.results = [rec(3184, cpu="Intel(R) Xeon(R) Processor"), rec(3107, cpu="AMD Ryzen 7 2700X"),
                     rec(2769, cpu="Core i5"), rec(3150, cpu="Cortex-A72"), rec(40, cpu="Tiny")]
    pump(3)
    container = graph.ids.graph.children[0]
    drawn = bars(graph)
    assert [b.text.rsplit(": ", 1)[1] for b in drawn] == ["3184", "3150", "3107", "2769", "40"]
    for bar in drawn:
        left, right, edges = drawn_extent(bar)
        assert container.x <= left and right <= container.right, (bar.text, right, container.right)
        assert edges < score_digits_left(bar), bar.text
    # the bars keep their proportions: front faces as the scores
    fronts = [next(i for i in b.canvas.before.children if type(i) is Rectangle and i.pos[0] == b.x + dp(10))
              for b in drawn]
    lengths = [f.size[0] - dp(2) for f in fronts]
    assert [l / lengths[0] for l in lengths] == pytest.approx([b.bar_value for b in drawn])
    screenshot("bar_plot_inside_%dx%d" % window_size)


# ---------------------------------------------------------------- many bars

def test_only_the_bars_in_view_are_drawn_and_all_stay_bars(graph):
    graph.results = [rec(1000 - k, cpu="CPU %d" % k) for k in range(300)]
    pump(3)
    view, container = graph.ids.graph, graph.ids.graph.children[0]
    drawn = bars(graph)
    assert len(drawn) == 300 and all(type(b) is Factory.Bar for b in drawn)
    assert [b.text for b in drawn[:2]] == ["CPU 0: 1000", "CPU 1: 999"]
    # the text of a bar is rendered when the bar first comes into view
    assert drawn[0].texture is not None and drawn[-1].texture is None

    def in_canvas():
        """The bars' canvases in the container's canvas, in drawing order."""
        mine = {id(b.canvas) for b in container.children}
        return [c for c in container.canvas.children if id(c) in mine]

    def visible(bar):
        shift = view.g_translate.xy[1]
        return bar.top + shift >= view.y and bar.y + shift <= view.top

    for scroll in (1.0, .5, 0.0):
        view.scroll_y = scroll
        pump(2)
        shown = [b for b in drawn if visible(b)]
        assert shown, scroll
        canvases = in_canvas()
        # every bar in view is drawn, top first, and far fewer than all of them
        assert all(b.canvas in canvases for b in shown)
        assert canvases == [b.canvas for b in drawn if b.canvas in canvases]
        assert len(canvases) < 40
        # a bar that came into view is drawn where it stands
        bar = shown[len(shown) // 2]
        assert drawn_faces_and_edges(bar) == rounded(faces_and_edges(bar))
        text = [i for i in bar.canvas.children if isinstance(i, Rectangle)]
        assert bar.texture is not None and [t.texture for t in text] == [bar.texture]
        assert tuple(text[0].size) == tuple(bar.texture.size)
    assert drawn[-1].canvas in in_canvas() and drawn[0].canvas not in in_canvas()
    # scrolling moved no bar between records: the container holds the same ones
    assert bars(graph) == drawn
    # a bar that came into view late opens the details of its own record
    opened = []
    graph._show_graph_details = opened.append
    try:
        tap(drawn[-1])
        pump(2)
    finally:
        del graph._show_graph_details
    assert opened == [graph.results[299]]
    view.scroll_y = 1
    pump(2)
    assert drawn[0].canvas in in_canvas()
    # a redraw with fewer bars than the view holds draws them all
    graph.results = [rec(5, cpu="A"), rec(3, cpu="B")]
    pump(2)
    assert in_canvas() == [b.canvas for b in bars(graph)]
    assert [b.text for b in bars(graph)] == ["A: 5", "B: 3"]


def listed(count, first=1000, name="CPU"):
    return [rec(first - k, cpu="%s %d" % (name, k)) for k in range(count)]


def faces_in_view(graph):
    """Window points inside the front faces of the bars that lie well inside
    the graph's view, clear of the edges and of the text at the right end."""
    from kivy.core.window import Window
    view = graph.ids.graph
    left, bottom = view.to_window(*view.pos)
    right = min(left + view.width, Window.width) - dp(4)
    top = min(bottom + view.height, Window.height) - dp(4)
    left, bottom = max(left, 0) + dp(4), max(bottom, 0) + dp(4)
    points = {}
    for bar in bars(graph):
        L = length(bar)
        x, y = bar.to_window(bar.x + dp(10), bar.y - dp(2))
        if L > dp(30) and left <= x and x + L + dp(2) <= right and bottom <= y \
                and y + bar.height + dp(2) <= top:
            middle = int(y + bar.height / 2)
            points[bar.text] = [(int(x + L * f), middle) for f in (.25, .5)]
    return points


def unlike_green(pixels, points):
    """The bars among `points` whose pixels do not show the bars' green."""
    from kivy.core.window import Window
    want = [round(c * 255) for c in GREEN[:3]]
    wrong = []
    for text, where in points.items():
        for x, y in where:
            at = (y * Window.width + x) * 4
            if any(abs(a - b) > 3 for a, b in zip(pixels[at:at + 3], want)):
                wrong.append((text, tuple(pixels[at:at + 3])))
                break
    return wrong


def scroll(graph, value):
    graph.ids.graph.scroll_y = value


def smaller(graph):
    graph.size_hint = (.7, .8)


def narrow_window(graph):
    from kivy.core.window import Window
    Window.size = (360, 640)


def records(*args):
    return lambda graph: setattr(graph, "results", listed(*args))


# steps done and settled before, steps done within one frame
VIEW_CHANGES = {
    "first drawing": ([], [records(120)]),
    "scrolled to the end": ([records(120)], [lambda g: scroll(g, 0)]),
    "half-way": ([records(120)], [lambda g: scroll(g, .5)]),
    "new records while scrolled": ([records(120), lambda g: scroll(g, .5)],
                                   [records(120, 800, "New")]),
    "new records at the end": ([records(120), lambda g: scroll(g, 0)],
                               [records(120, 800, "New")]),
    "new records shown from the top": ([records(120), lambda g: scroll(g, .5)],
                                       [records(120, 800, "New"), lambda g: scroll(g, 1)]),
    "top first, then new records": ([records(120), lambda g: scroll(g, .5)],
                                    [lambda g: scroll(g, 1), records(120, 800, "New")]),
    "fewer new records from the top": ([records(120), lambda g: scroll(g, .5)],
                                       [records(70, 800, "New"), lambda g: scroll(g, 1)]),
    "more new records from the top": ([records(120), lambda g: scroll(g, .5)],
                                      [records(150, 800, "New"), lambda g: scroll(g, 1)]),
    "graph made smaller with new records": ([records(120), lambda g: scroll(g, .5)],
                                            [smaller, records(120, 800, "New")]),
    "graph made smaller, fewer from the top": ([records(120), lambda g: scroll(g, .5)],
                                               [lambda g: scroll(g, 1), smaller,
                                                records(90, 800, "New")]),
    "window resized with new records": ([records(120), lambda g: scroll(g, .5)],
                                        [narrow_window, records(120, 800, "New")]),
}


@pytest.fixture
def view_restored(graph, resize_window):
    """The graph's size, scroll and the window's size put back afterwards."""
    hint = tuple(graph.size_hint)
    yield graph
    graph.size_hint = hint
    scroll(graph, 1)
    pump(3)


@pytest.mark.parametrize("before, change", VIEW_CHANGES.values(), ids=VIEW_CHANGES.keys())
def test_every_bar_in_view_shows_its_colour_from_the_first_frame(view_restored, before, change):
    graph = view_restored
    for step in before:
        step(graph)
        pump(3)
    for step in change:
        step(graph)
    # the frames drawn from now on, each against the bars as they stand in it
    for frame in range(3):
        shown = drawn_frame()
        points = faces_in_view(graph)
        assert len(points) >= 2, (frame, list(points))
        assert unlike_green(shown, points) == [], frame


def natural_size(bar):
    """The size of the bar's text rendered in one line by the toolkit's core label."""
    from kivy.core.text import Label as CoreLabel
    core = CoreLabel(text=bar.text, font_size=bar.font_size, font_name=bar.font_name)
    core.refresh()
    return tuple(core.texture.size)


def text_faults(graph):
    """Bars whose text_size is not their size, or whose rendered text is not
    one unwrapped line when it fits and wrapped within the bar when it does not."""
    faults = []
    for bar in [graph.ids.this_comp_bar] + bars(graph):
        if list(bar.text_size) != list(bar.size):
            faults.append((bar.text, "text_size", list(bar.text_size), list(bar.size)))
        if bar.texture is None:
            continue  # not rendered yet: out of view
        natural = natural_size(bar)
        if natural[0] + 2 <= bar.width:
            if tuple(bar.texture.size) != natural:
                faults.append((bar.text, "one line", tuple(bar.texture.size), natural))
        elif bar.texture.width > bar.width or bar.texture.height <= natural[1]:
            faults.append((bar.text, "wrapped", tuple(bar.texture.size), list(bar.size)))
    return faults


LONG = "Intel(R) Xeon(R) Gold 6338N CPU @ 2.20GHz"


def test_text_size_is_the_bar_size_and_the_text_as_small_as_it_fits(view_restored):
    from kivy.core.window import Window
    graph = view_restored
    view = graph.ids.graph
    graph.results = [rec(1000 - k, cpu="%s %d" % (LONG, k) if k % 3 else "Core %d" % k)
                     for k in range(60)]
    pump(3)
    assert text_faults(graph) == []
    graph.results = [rec(900 - k, cpu="%s %d" % (LONG, k) if k % 2 else "Arm %d" % k)
                     for k in range(60)]  # a redraw
    pump(3)
    drawn = bars(graph)
    assert drawn[0].texture is not None and drawn[-1].texture is None
    assert text_faults(graph) == []
    Window.size = (360, 640)
    pump(3)
    assert text_faults(graph) == []
    # the long names in view are wrapped within the narrower bars
    wrapped = [b for b in drawn if b.texture is not None and b.texture.height > drawn[0].texture.height]
    assert wrapped and all(LONG in b.text for b in wrapped)
    view.scroll_y = 0
    pump(3)
    assert drawn[-1].texture is not None
    assert text_faults(graph) == []


def test_a_narrower_window_wraps_long_names_in_view_at_once_and_out_of_view_later(graph,
                                                                                  resize_window):
    from kivy.core.window import Window
    graph.results = [rec(1000 - k, cpu="%s %d" % (LONG, k)) for k in range(100)]
    pump(3)
    view, drawn = graph.ids.graph, bars(graph)
    view.scroll_y = 0  # the bottom bar's text is rendered in one line, then left
    pump(2)
    view.scroll_y = 1
    pump(2)
    one_line = [b.texture for b in (drawn[0], drawn[-1])]
    assert [tuple(t.size) for t in one_line] == [natural_size(b) for b in (drawn[0], drawn[-1])]
    Window.size = (360, 640)  # resize_window puts the former size back
    pump(3)
    assert drawn[-1].texture is one_line[1]  # not yet: out of view
    assert drawn[0].texture is not one_line[0]  # wrapped in its width
    assert drawn[0].texture.width <= drawn[0].width < one_line[0].width
    view.scroll_y = 0
    pump(3)
    bar = drawn[-1]
    assert bar.texture is not one_line[1] and bar.texture.width <= bar.width
    assert drawn_faces_and_edges(bar) == rounded(faces_and_edges(bar))
    text = [i for i in bar.canvas.children if isinstance(i, Rectangle)]
    assert [t.texture for t in text] == [bar.texture]
    assert tuple(text[0].size) == tuple(bar.texture.size)


def test_switching_show_all_gives_back_the_removed_bars(graph, data_folder):
    import widgets.bar_plot as bar_plot
    for k in range(40):
        write(data_folder / "results_v3", "r%d.json" % k, rec(100 + 7 * k, cpu="CPU %d" % k))
        write(data_folder / "Results-MP-v3.00-veravuda", "d%d.json" % k, rec(50 + k, cpu="D %d" % k))
    box = graph.ids.cb_major_minor

    def held():
        """Records of this folder still held."""
        gc.collect()
        return len([o for o in gc.get_objects() if type(o) is dict and "tag" in o
                    and isinstance(o.get("filename"), str) and o["filename"][:1] in ("r", "d")])

    gone, shapes, counts = [], [], []
    for _ in range(3):
        for active in (True, False):
            box.active = active
            pump(2)
            assert len(bars(graph)) == 40
            gone += [weakref.ref(b) for b in bars(graph)]
        shapes.append(len(getattr(bar_plot, "_shadow_shapes", ())))
        counts.append(held())
    graph.results = []
    pump(2)
    gc.collect()
    # every bar goes, and no record of an earlier drawing stays held
    assert len(gone) == 240 and [r for r in gone if r() is not None] == []
    assert counts == [40, 40, 40] and held() == 0
    # the shared shadows are made once, not again on every switch
    assert shapes[0] == shapes[1] == shapes[2]


# ---------------------------------------------------------------- the bars a caller reads

def test_every_redraw_puts_new_bars_straight_into_the_container(graph, monkeypatch, capsys):
    import widgets.bar_plot as bar_plot
    made = []
    registry = bar_plot.Factory

    class Counting:
        """The toolkit's registry, noting the bars it hands out."""
        def __getattr__(self, name):
            cls = getattr(registry, name)
            if name != "Bar":
                return cls
            return lambda *a, **k: made.append(cls(*a, **k)) or made[-1]

    monkeypatch.setattr(bar_plot, "Factory", Counting())
    broken = rec(999, cpu="Broken")
    del broken["system_info"]["System"]
    records = [rec(300, cpu="P"), rec(100, cpu="Q"), broken, rec(200.7, cpu="R")]
    container = graph.ids.graph.children[0]
    previous = []
    for _ in range(3):
        made.clear()
        capsys.readouterr()
        graph.load_graph_from_results(records)
        # right after the call: the container's children are this redraw's bars
        drawn = list(reversed(container.children))
        assert drawn == made and all(type(b) is registry.Bar for b in drawn)
        assert [(b.text, b.bar_value, list(b.bar_color), list(b.shadow_color)) for b in drawn] == [
            ("P: 300", 1.0, GREEN, GREEN_SHADOW), ("R: 200", 200 / 300, GREEN, GREEN_SHADOW),
            ("Q: 100", 100 / 300, GREEN, GREEN_SHADOW)]
        assert capsys.readouterr().out.splitlines() == [
            "a record without a file name: left out of the graph (KeyError: 'System')"]
        # none of the previous drawing's bars is kept or still alive
        assert not {id(b) for b in drawn} & {id(r()) for r in previous if r() is not None}
        gc.collect()
        assert [r for r in previous if r() is not None] == []
        # releasing a bar opens the details of its own record
        opened = []
        graph._show_graph_details = opened.append
        try:
            for b in drawn:
                b.dispatch("on_release")
        finally:
            del graph._show_graph_details
        expected = [records[0], records[3], records[1]]
        assert len(opened) == 3 and all(a is b for a, b in zip(opened, expected))
        previous = [weakref.ref(b) for b in drawn]
        del drawn, b
        made.clear()
    # one bar added by a caller: made, set and added to the container at once
    graph.show_on_graph(rec(50, cpu="S"), 100)
    assert len(made) == 1 and container.children[0] is made[0]
    assert (made[0].text, made[0].bar_value, list(made[0].bar_color)) == ("S: 50", .5, GREEN)
    assert len(container.children) == 4


# ---------------------------------------------------------------- details screen

def test_pressing_a_bar_opens_the_details_later(graph, app, monkeypatch):
    from screengraphdetails import ScreenGraphDetails
    handed = []
    show = ScreenGraphDetails.load_graph_details
    monkeypatch.setattr(ScreenGraphDetails, "load_graph_details",
                        lambda self, r: (handed.append(r), show(self, r)))
    sm = app.navigation_manager
    start = len(app._navigation_higherarchy)
    record = rec(77, cpu=" no cpuid ", system="Det_CPU")
    graph.results = [rec(100, cpu="Other"), record]
    pump(3)
    target = bars(graph)[1]
    assert target.text == "Det CPU: 77"
    assert "screengraphdetails" not in vars(app)

    tap(target)
    pump_until(lambda: "screengraphdetails" in vars(app), timeout=3)
    pressed = Clock.get_time()
    screen = app.screengraphdetails
    assert len(handed) == 1 and handed[0] is record
    assert record["system_info"]["cpu_name"] == "Det CPU"
    assert "Det CPU" in screen.summary
    assert list(screen.size) == list(graph.size)
    assert screen in sm.screens and sm.current == "MainScreen"
    assert len(app._navigation_higherarchy) == start
    pump_for(0.3)
    assert sm.current == "MainScreen"
    pump_until(lambda: sm.current == "ScreenGraphDetails", timeout=3)
    assert Clock.get_time() - pressed >= 0.3
    assert app._navigation_higherarchy[start:] == [[screen, sm]]
    pump_until(lambda: not sm.transition.is_active, timeout=3)
    screenshot("bar_plot_details")

    utils.go_back_in_history()
    pump_until(lambda: not sm.transition.is_active, timeout=3)
    assert sm.current == "MainScreen"


# ---------------------------------------------------------------- main program

def test_run_as_main_program_shows_an_empty_graph():
    result = child_json(r'''
import importlib.util
from kivy.clock import Clock
from kivy.app import App
import widgets
path = os.path.join(widgets.__path__[0], [n for n in os.listdir(widgets.__path__[0])
                    if n.startswith("bar_plot.") and n.endswith(".so")][0])
seen = {}
def look(dt):
    app = App.get_running_app()
    root = app.root
    seen.update(app=type(app).__name__, root=type(root).__name__,
                bars=len(root.ids.graph.children[0].children),
                placeholder=root.ids.this_comp_bar.text)
    app.stop()
Clock.schedule_once(look, 1)
spec = importlib.util.spec_from_file_location("__main__", path)
module = importlib.util.module_from_spec(spec)
sys.modules["__main__"] = module  # as the import system would
spec.loader.exec_module(module)
print(json.dumps(seen))
''')
    assert result == {"app": "BarApp", "root": "SimpleBarGraph", "bars": 0,
                      "placeholder": PLACEHOLDER}
