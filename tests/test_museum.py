"""The museum view and its processor cards in the real window, with the real
museum data and with small data sets of our own."""
import gc
import json
import os
import threading
import weakref

import pytest
from kivy.animation import Animation
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.graphics import Color
from kivy.metrics import dp
from kivy.uix.label import Label

import uix.museum as museum
from harness import (HOST, card_workers, drawn, drawn_lines, marks, pump, pump_for, pump_until,
                     screenshot)

MUSEUM_FILE = os.path.join(HOST, "data", "museum", "museum_data.json")
INTEL = "Generation of Intel Architecture"
AMD = "Generation of AMD Architecture "


def pump_clock(seconds):
    """Runs frames until `seconds` of the clock's own time have passed."""
    end = Clock.get_time() + seconds
    pump_until(lambda: Clock.get_time() >= end, timeout=seconds + 30)


def settle():
    """Waits for every card worker, then runs the steps they handed over."""
    pump_until(lambda: not card_workers(), timeout=10)
    pump(2)


def cards(header):
    return list(reversed(header.content.ids.content.children))


def titles(header):
    return [c.ids.title.text for c in cards(header)]


def color_before(instructions, target):
    """The rgba of the last Color before `target` in a canvas's instructions."""
    before = instructions[:instructions.index(target)]
    return list(next(i for i in reversed(before) if isinstance(i, Color)).rgba)




def running(target):
    """The running animations of `target`."""
    return [a for a in Animation._instances if any(d["widget"] is target for d in a._widgets.values())]


def header_named(view, text):
    return next(h for h in view.tab_list if h.text == text)


@pytest.fixture(autouse=True)
def no_workers_left(app):
    """No card worker outlives a test, and its clock steps have run."""
    yield
    settle()


@pytest.fixture
def host_museum(app):
    """The host's museum view, on the Museum tab of the main screen; afterwards
    the Benchmark tab and the view's own current tab are back."""
    panel = app.mainscreen.ids.tcarousel
    view = app.mainscreen.ids.museum_screen.children[0]
    current = view.current_tab
    panel.switch_to(next(h for h in panel.tab_list if h.text == "Museum"))
    pump(2)
    yield view
    if view.current_tab is not current:
        view.switch_to(current)
    pump_for(.6)  # let the underline settle back
    panel.switch_to(panel.tab_list[-1])
    pump(2)


@pytest.fixture
def view(app):
    """A new museum view shown full-window; it leaves the window afterwards."""
    made = museum.Museum(size=Window.size)
    Window.add_widget(made)
    yield made
    settle()
    if made.tab_line is not None:
        Animation.cancel_all(made.tab_line)
    Animation.cancel_all(made._tab_strip.parent)
    Window.remove_widget(made)
    pump(2)


@pytest.fixture
def card(app):
    """A museum card on the window; it leaves the window afterwards."""
    made = museum.MuseumDetails(opacity=0, width=Window.width)
    Window.add_widget(made)
    yield made
    settle()
    Window.remove_widget(made)


def processor(generation=None, amd=None, **labels):
    record = {"image": "data/museum/museum/arm1.png"}
    if generation is not None:
        record[INTEL] = generation
    if amd is not None:
        record[AMD] = amd
    record.update(labels)
    return record


# ---------------------------------------------------------------- the host's view

def test_host_museum_with_the_real_data(app, host_museum):
    with open(MUSEUM_FILE, encoding="utf-8") as f:
        real = json.load(f)
    assert museum.app is app and dict(app.museum_data) == real
    view = host_museum
    shown = [h.text for h in reversed(view.tab_list)]
    assert shown == ["Intel", "AMD", "Other Designs"]
    assert [h.focused for h in reversed(view.tab_list)] == [True, False, False]
    assert (view.do_default_tab, view.tab_pos) == (False, "top_mid")
    assert view.tab_width == pytest.approx(view.width / 4)

    # The first tab became current by itself and holds the Intel cards.
    intel = header_named(view, "Intel")
    assert intel.data_loaded
    assert titles(intel) == ["Intel 4004", "Intel 8086", "Intel 80386", "Intel Pentium"]
    settle()
    pump_until(lambda: all(c.opacity == 1 for c in cards(intel)), timeout=10)
    first = cards(intel)[0]
    assert first.ids.image.source == "atlas://data/museum/museum/intel_4004"
    assert first.ids.image.texture is not None  # found in the shipped atlas
    gen = first.ids.generation
    assert gen.key.splitlines()[0] == INTEL and gen.value.splitlines()[0] == "1"
    assert first.ids.cache.key == "Cache\n"
    assert first.ids.historic_label.text == real["Intel"]["Intel 4004"]["Historic background"]

    # Other Designs carries no generations: key order. Its underscore comes back.
    other = header_named(view, "Other Designs")
    view.switch_to(other)
    pump(1)
    assert other.data_loaded and other.content.tab is other
    assert titles(other) == sorted(real["Other_Designs"]) == ["ARM1", "MOS 6502", "Motorola 68000"]
    amd = header_named(view, "AMD")
    view.switch_to(amd)
    pump(1)
    assert titles(amd) == ["AMD Am386", "AMD K6", "AMD Athlon 64"]
    athlon = cards(amd)[2]
    settle()
    assert athlon.ids.cache.key == "Cache L1\nCache L2\n"
    pump_for(.4)
    path = screenshot("museum_tab")
    assert os.path.getsize(path) > 0


def opened(view, header):
    """The cards of `header`'s tab, made current, filled and revealed."""
    view.switch_to(header)
    settle()
    pump_until(lambda: all(c.opacity == 1 for c in cards(header)), timeout=10)
    pump(3)
    return cards(header)


@pytest.mark.parametrize("width", [320, 360, 800, 1280])
def test_every_line_of_the_history_lies_inside_its_box(app, host_museum, resize_window, width):
    with open(MUSEUM_FILE, encoding="utf-8") as f:
        real = json.load(f)
    resize_window((width, Window.size[1]))
    view = host_museum
    for header in reversed(view.tab_list):
        for card in opened(view, header):
            box = card.ids.historic_label
            group = real[header.text.replace(" ", "_")]
            assert box.text == group[card.ids.title.text]["Historic background"]
            room = box.width - box.padding[0] - box.padding[2]
            assert box.width == pytest.approx(width - 2 * dp(20))
            rows = [(line, label.width) for line, label in zip(box._lines, box._lines_labels)]
            assert len(rows) == len(box._lines) > (1 if width < 1000 else 0)
            assert [row for row in rows if row[1] > room] == [], card.ids.title.text
        content = header.content
        if header.text == "Other Designs":
            # the card of the first report, its history in view
            chip = next(c for c in cards(header) if c.ids.title.text == "MOS 6502")
            content.scroll_to(chip.ids.historic_label, padding=dp(10), animate=False)
        else:
            content.scroll_y = 1
        pump_until(lambda: not running(view.tab_line), timeout=10)
        screenshot("museum_%s_%d" % (header.text.replace(" ", "_").lower(), width))


def cut(lines, texts):
    """The drawn `lines` of one column, top down, cut into those of each text."""
    lines = sorted(lines, key=lambda line: -line[1])
    out = []
    for text in texts:
        whole, taken = "".join(text.split()), ""
        out.append([])
        while taken != whole:
            assert lines and whole.startswith(taken), text
            line = lines.pop(0)
            taken += "".join(line[0].split())
            out[-1].append(line)
    assert lines == []
    return out


def entry_lines(block):
    """The drawn lines of each entry of a card's block, entry by entry:
    (its label's lines, its value's lines), read from every label inside the
    block (those left of its middle show the entries' labels)."""
    columns = ([], [])
    todo = list(block.children)
    while todo:
        widget = todo.pop()
        todo += widget.children
        if isinstance(widget, Label) and widget.text:
            columns[widget.center_x >= block.center_x].extend(
                (line.text, line.top, line.bottom) for line in drawn_lines(widget)
                if line.text.strip())
    return list(zip(cut(columns[0], block.key.splitlines()),
                    cut(columns[1], block.value.splitlines())))


@pytest.mark.parametrize("width", [320, 360, 800, 1280])
def test_every_value_stands_beside_its_label(app, host_museum, resize_window, width):
    resize_window((width, Window.size[1]))
    view = host_museum
    for header in reversed(view.tab_list):
        for card in opened(view, header):
            name = card.ids.title.text
            entries = entry_lines(card.ids.generation) + entry_lines(card.ids.cache)
            assert len(entries) >= 7, name
            for n, (label, value) in enumerate(entries):
                where = (name, label[0][0], value[0][0])
                assert value[0][1] == pytest.approx(label[0][1], abs=1), where
                if n + 1 < len(entries):
                    below = min(entries[n + 1][0][0][1], entries[n + 1][1][0][1])
                    assert min(label[-1][2], value[-1][2]) >= below - 1, where


HISTORY_6502 = ("The 6502 was designed at MOS Technology by a team around Chuck Peddle that had "
                "left Motorola. Sold for 25 US dollars when rival processors cost several times "
                "as much, it and its variants powered many home computers and game consoles of "
                "the late 1970s and 1980s.")


@pytest.mark.parametrize("text", [
    HISTORY_6502,
    "x" * 300 + " and a tail",  # a word wider than the box
    "First paragraph, " * 9 + "\n\n" + HISTORY_6502 + "\nlast line",
])
@pytest.mark.parametrize("width", [150, 312, 760])
def test_the_host_text_input_wraps_by_whole_lines(app, text, width):
    """The box the history is shown in: each line measured whole fits, and
    the text is the same however it is wrapped, typed into as well."""
    from kivy.metrics import sp
    from host_widgets import WTextInput
    box = WTextInput(font_size=sp(10), size_hint=(None, None), size=(width, 300), text=text)
    Window.add_widget(box)
    try:
        pump(2)
        room = box.width - box.padding[0] - box.padding[2]
        for typed in ("", " and more words typed at its end"):
            box.cursor = box.get_cursor_from_index(len(box.text))
            box.insert_text(typed)
            pump(2)
            assert box.text == text + typed
            assert len(box._lines) > 1
            assert [line for line, label in zip(box._lines, box._lines_labels)
                    if label.width > room] == []
    finally:
        Window.remove_widget(box)


# ---------------------------------------------------------------- tabs and cards

def test_tabs_follow_the_data(app, museum_data, view):
    museum_data({})
    assert view.tab_list == []
    museum_data({"First_Group": {"P": processor()}, "Second": {"Q": processor()}})
    museum_data({"Third": {"R": processor()}})
    headers = list(reversed(view.tab_list))
    assert [h.text for h in headers] == ["First Group", "Second", "Third"]
    assert [h.focused for h in headers] == [True, False, True]
    assert not any(h.data_loaded for h in headers)
    assert all(type(h).__name__ == "MuseumHeader" and h.content.tab is h for h in headers)
    assert isinstance(headers[0], museum.Factory.FocusableTabbedPanelHeader)


def test_a_museum_dropped_takes_its_binding_with_it(app, museum_data):
    def observers():
        return len(app.get_property_observers("museum_data"))

    gc.collect()  # views of earlier tests
    before = observers()
    dropped = [weakref.ref(museum.Museum()) for _ in range(50)]
    live = museum.Museum()
    pump(1)  # the first-tab switches they planned
    gc.collect()
    assert [r for r in dropped if r() is not None] == []
    assert observers() == before + 1
    museum_data({"One": {"P": processor()}})
    museum_data({"Two": {"Q": processor()}})
    assert [h.text for h in reversed(live.tab_list)] == ["One", "Two"]
    assert observers() == before + 1
    del live
    gc.collect()
    assert observers() == before


def test_cards_are_built_once_when_a_tab_first_becomes_current(app, museum_data, view):
    museum_data({"One": {"A": processor(), "B": processor()}, "Two": {"C": processor()}})
    one, two = header_named(view, "One"), header_named(view, "Two")
    assert cards(one) == [] and cards(two) == []
    pump(1)  # the panel makes its first tab current
    assert view.current_tab is one and len(cards(one)) == 2 and cards(two) == []
    assert all(c.opacity == 0 for c in cards(one))
    view.switch_to(two)
    assert len(cards(two)) == 1
    settle()
    assert titles(one) == ["A", "B"] and titles(two) == ["C"]
    view.switch_to(one)
    view.switch_to(two)
    assert len(cards(one)) == 2 and len(cards(two)) == 1


@pytest.mark.parametrize("group, order", [
    ({"P10": processor("10"), "Pa": processor("2"), "P9": processor("9.5"), "Pb": processor("2")},
     ["Pa", "Pb", "P9", "P10"]),
    ({"A3": processor("1", "3"), "A1": processor(None, "1"), "A2": processor("3", "2")},
     ["A1", "A2", "A3"]),
    ({"b": processor("2", "1"), "C": processor(None, "2"), "a": processor("1")},
     ["C", "a", "b"]),
    # Without its trailing blank the AMD label does not count.
    ({"z": processor(None, None, **{AMD.strip(): "1"}), "y": processor(None, "2")},
     ["y", "z"]),
    # A generation that is no number cannot order the tab either.
    ({"n": processor("x"), "m": processor("1")}, ["m", "n"]),
])
def test_card_order(app, museum_data, view, group, order):
    museum_data({"Group": group})
    pump(1)
    settle()
    assert titles(header_named(view, "Group")) == order


def test_a_group_that_cannot_be_found_builds_no_cards(app, museum_data, view):
    museum_data({"Two words": {"P": processor()}})
    pump(1)
    header = view.tab_list[0]
    assert header.data_loaded and cards(header) == []


def test_underline_and_base_line(app, museum_data, view):
    pump(1)  # no tab to select at first
    museum_data({"One": {}, "Two": {}, "Three": {}})
    pump(3)
    assert view.tab_line is None
    one = header_named(view, "One")
    view.switch_to(one)
    line = view.tab_line
    assert tuple(line.pos) == (one.x, one.y) and tuple(line.size) == (one.width, dp(2))
    after = list(view._tab_strip.canvas.after.children)
    base = after[-1]
    assert color_before(after, line) == pytest.approx(app.font_color_dull[:3] + [2])
    assert color_before(after, base) == pytest.approx(app.font_color_dull[:3] + [.2])
    assert tuple(base.pos) == tuple(one.pos) and tuple(base.size) == (view.width, dp(2))
    base_before = (tuple(base.pos), tuple(base.size))

    three = header_named(view, "Three")
    view.switch_to(three)
    slide = [a for a in Animation._instances if "pos" in a.animated_properties
             and any(d["widget"] is line for d in a._widgets.values())]
    assert len(slide) == 1 and slide[0].duration == .5
    assert slide[0].transition.__name__ == "in_out_quart"
    strip = view._tab_strip.parent
    scroll = [a for a in Animation._instances if "scroll_x" in a.animated_properties
              and any(d["widget"] is strip for d in a._widgets.values())]
    assert [a.animated_properties["scroll_x"] for a in scroll] == [1]
    pump_until(lambda: not Animation._instances.intersection(slide), timeout=10)
    assert view.tab_line is line and tuple(line.pos) == tuple(three.pos)
    assert (tuple(base.pos), tuple(base.size)) == base_before
    assert museum.Museum.tab_line is None




def test_the_selected_tab_is_marked_above_every_header(app, museum_data, view):
    museum_data({"One": {}, "Two": {}, "Three": {}, "Four": {}})
    pump(3)
    for text in ["One", "Three", "Four", "Two", "One"]:
        header = header_named(view, text)
        view.switch_to(header)
        pump_until(lambda: not running(view.tab_line), timeout=10)
        assert marks(view, header), text


def test_the_underline_follows_the_layout_of_its_header(app, museum_data):
    """Built before it has its size, as the host builds it: the first tab
    becomes current while the view is still small."""
    made = museum.Museum(size_hint=(None, None))  # the toolkit's first size, 100 x 100
    Window.add_widget(made)
    try:
        museum_data({"Intel": {}, "AMD": {}, "Other_Designs": {}})
        pump(1)
        first = made.current_tab
        assert made.tab_line is not None and first.text == "Intel"
        made.size = Window.size
        pump(3)
        assert first.width == pytest.approx(Window.width / 4)
        assert marks(made, first)
        base = made._tab_strip.canvas.after.children[-1]
        assert tuple(base.size) == (made.width, dp(2)) and tuple(base.pos) == tuple(first.pos)
        last = header_named(made, "Other Designs")
        made.switch_to(last)
        pump_until(lambda: not running(made.tab_line), timeout=10)
        made.size = (360, 640)  # phone size
        pump(3)
        assert last.width == pytest.approx(90) and marks(made, last)
        assert tuple(base.size) == (360, dp(2))
    finally:
        settle()
        Animation.cancel_all(made.tab_line)
        Animation.cancel_all(made._tab_strip.parent)
        Window.remove_widget(made)
        pump(2)


# ---------------------------------------------------------------- one card

def fill(card, request):
    card.update_data(request)
    settle()


def test_labels_are_routed_into_the_blocks(card):
    record = {
        "image": "data/museum/museum/intel_4004.png",
        AMD: "7",
        "CACHE L2": "512 KB",
        "Vendor": "shown nowhere",
        "Historic one": "first story",
        "cores": "2",
        "Image credit": "not shown",
        "FREQUENCY": "1 GHz",
        "cache": "64 KB",
        "HISTORIC two": "second story",
        "Example system": "a box",
        "Technology": "65 nm",
    }
    fill(card, {"cpu": {"Proc X": record, "Proc Y": processor()}})
    ids = card.ids
    assert ids.title.text == "Proc X"
    assert ids.generation.key == AMD + "\ncores\nFREQUENCY\nExample system\nTechnology\n"
    assert ids.generation.value == "7\n2\n1 GHz\na box\n65 nm\n"
    assert (ids.cache.key, ids.cache.value) == ("CACHE L2\ncache\n", "512 KB\n64 KB\n")
    assert ids.historic_label.text == "second story"
    assert ids.image.source == "atlas://data/museum/museum/intel_4004"

    # A second fill starts from empty blocks but keeps the historic text.
    fill(card, {"cpu": {"Plain": {"image": "data/museum/museum/arm1.png", "Cores": "1"}}})
    assert ids.title.text == "Plain"
    assert (ids.generation.key, ids.generation.value) == ("Cores\n", "1\n")
    assert (ids.cache.key, ids.cache.value) == ("", "")
    assert ids.historic_label.text == "second story"


@pytest.mark.parametrize("platform, image, source", [
    ("linux", "data\\museum\\pic.png", "atlas://data\\museum\\pic"),
    ("macosx", "data\\museum\\pic.png", "atlas://data\\museum\\pic"),
    ("win", "data\\museum\\pic.png", "atlas://data/museum/pic"),
    ("linux", "data/museum/pic.jpeg", "atlas://data/museum/pic."),
    ("linux", "png", "atlas://"),
])
def test_picture_source(card, monkeypatch, platform, image, source):
    monkeypatch.setattr(museum, "platform", platform)
    fill(card, {"cpu": {"P": {"image": image}}})
    assert card.ids.image.source == source


def test_a_record_without_its_picture_leaves_the_image_alone(card):
    fill(card, {"cpu": {"P": {"Image": "data/museum/museum/arm1.png", "Cores": "1"}}})
    assert not card.ids.image.source
    assert card.ids.generation.value == "1\n"


def test_the_fill_hands_over_and_reveals_after_a_quarter_second(card, monkeypatch):
    """Every widget change waits for the clock; the reveal comes last, 0.25 s on."""
    clock = museum.Clock
    handed = []
    fill_thread = []

    class Spy:
        def schedule_once(self, callback, timeout=0):
            handed.append(timeout)
            fill_thread.append(threading.current_thread())

            def step(dt):
                # dt: the clock time since the step was handed over
                handed.append(("ran", timeout, card.opacity, dt))
                callback(dt)
            return clock.schedule_once(step, timeout)

    monkeypatch.setattr(museum, "Clock", Spy())
    card.update_data({"cpu": {"P": processor("1", Cache="1 KB", Historic="story")}})
    settle()
    assert threading.main_thread() not in fill_thread
    scheduled = [h for h in handed if not isinstance(h, tuple)]
    assert scheduled[-1] == .25 and set(scheduled[:-1]) == {0}
    assert card.ids.title.text == "P"
    pump_until(lambda: card.opacity == 1, timeout=10)
    runs = [h for h in handed if isinstance(h, tuple)]
    assert [r[1] for r in runs][-1] == .25
    assert all(r[2] == 0 for r in runs)  # transparent until the reveal
    # the reveal waited its quarter second of clock time (the clock fires an
    # event a few milliseconds early, 5.5 ms seen, whatever the load)
    assert runs[-1][3] >= .25 - .01


@pytest.mark.parametrize("request_, shown_title", [
    ({}, ""),
    ({"cpu": {}}, ""),
    ({"cpu": {"P": processor("1", Cores=4)}}, "P"),
])
def test_a_failing_fill_leaves_the_card_transparent(card, monkeypatch, request_, shown_title):
    failures = []
    monkeypatch.setattr(threading, "excepthook", lambda args: failures.append(args.exc_type))
    fill(card, request_)
    settle()
    pump_clock(.35)  # past the moment a reveal would have come
    assert len(failures) == 1
    assert card.opacity == 0 and card.ids.title.text == shown_title
    if shown_title:
        # What was handed over before the failure is shown.
        assert card.ids.generation.key == INTEL + "\n"
