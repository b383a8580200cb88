"""The tabbed-screen widget PageDeck in the real window: headers for screens,
selection, the strip's centring, the underline and band, and the tab-header
restyling."""
import pytest
from kivy.animation import Animation
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.factory import Factory
from kivy.graphics import Color
from kivy.lang import Builder
from kivy.metrics import dp
from kivy.tests.common import UnitTestTouch
from kivy.uix.screenmanager import NoTransition, Screen
from kivy.uix.tabbedpanel import TabbedPanelHeader

import widgets.page_deck as page_deck
from harness import drawn, marks, pump, pump_until



def running(target, prop):
    """The running animations of `target` that animate `prop`."""
    return [a for a in Animation._instances
            if prop in a.animated_properties
            and any(d["widget"] is target for d in a._widgets.values())]


@pytest.fixture
def deck(app):
    """Makes a PageDeck (or a panel of class `cls`) with `n` named screens,
    shown full-window (`deck.show` shows one made elsewhere); afterwards it
    leaves the window with its animations stopped."""
    made = []

    def show(d):
        d.size = Window.size
        d.manager.transition = NoTransition()
        Window.add_widget(d)
        made.append(d)
        return d

    def make(n=0, names=None, cls=page_deck.PageDeck):
        d = cls(size=Window.size)
        d.manager.transition = NoTransition()
        for i in range(n):
            screen = Screen()
            d.add_widget(screen)
            screen.name = (names or "abcdefghij")[i]
        return show(d)

    make.show = show
    yield make
    for d in made:
        Animation.cancel_all(d._tab_strip.parent)
        if d.tab_line is not None:
            Animation.cancel_all(d.tab_line)
        Window.remove_widget(d)
    pump(2)


def test_module_globals_and_classes(app):
    assert page_deck.app is app
    assert page_deck.PageDeck.__doc__ == "Custom TabbedPanel using a carousel used in the Main Screen"
    header_cls = page_deck.FocusableTabbedPanelHeader
    from widgets.behaviors import FocusLookBehavior
    assert header_cls.__bases__ == (FocusLookBehavior, TabbedPanelHeader)
    assert Factory.get("FocusableTabbedPanelHeader") is header_cls
    assert Factory.get("PageDeck") is page_deck.PageDeck
    assert isinstance(page_deck.PageDeck(), Factory.TabbedPanel)


def test_screens_get_headers(deck):
    d = deck()
    screen = Screen(name="ready")
    d.add_widget(screen)
    header = d.tab_list[0]
    assert isinstance(header, page_deck.FocusableTabbedPanelHeader)
    assert header.screen is screen and screen.tab() is header
    assert screen in d.manager.screens
    assert header.text == ""  # the name it had when added is not copied
    screen.name = "renamed"
    assert header.text == "renamed"
    # Anything but a screen goes to the panel itself.
    other = Factory.Label(text="not a screen")
    d.add_widget(other)
    assert other not in d.tab_list and other.parent is d.content


def test_rule_screens_show_their_names(app):
    d = Builder.load_string(
        "PageDeck:\n"
        "    Screen:\n"
        "        name: 'first'\n"
        "    Screen:\n"
        "        name: 'second'\n")
    assert [h.text for h in reversed(d.tab_list)] == ["first", "second"]
    assert d.manager.screen_names == ["first", "second"]
    assert d.do_default_tab is False
    d.width = 500
    assert d.tab_width == 100


@pytest.mark.parametrize("n, targets", [
    (1, [1]),
    (2, [1, 1]),
    (3, [1, 1, 0]),
    (5, [1, 1, .5, 0, 0]),
    (6, [1, 1, .6, .4, 0, 0]),
])
def test_centring_targets(deck, n, targets):
    d = deck(n)
    pump(2)
    scroll = d._tab_strip.parent
    for idx, target in enumerate(targets):
        d.animate_tab_to_center(d.tab_list[idx])
        anims = running(scroll, "scroll_x")
        assert len(anims) == 1  # a new centring replaces the running one
        assert anims[0].animated_properties["scroll_x"] == pytest.approx(target)
        assert anims[0].duration == .25


def test_centring_scrolls_an_overflowing_strip(deck):
    d = deck(6)
    first_selection(d)
    scroll = d._tab_strip.parent
    assert d._tab_strip.width > scroll.width  # six fifths of the panel
    d.animate_tab_to_center(d.tab_list[2])
    pump_until(lambda: not running(scroll, "scroll_x"), timeout=10)
    assert scroll.scroll_x == pytest.approx(.6)
    d.animate_tab_to_center(Factory.TabbedPanelHeader())  # not one of its headers
    assert running(scroll, "scroll_x") == []


def color_before(instructions, target):
    """The rgba of the last Color before `target` in a canvas's instructions."""
    before = instructions[:instructions.index(target)]
    return list(next(i for i in reversed(before) if isinstance(i, Color)).rgba)


def first_selection(d):
    """Waits for the delayed step of the panel's first selection."""
    pump_until(lambda: d.tab_line is not None, timeout=10)


def tap(widget):
    x, y = widget.to_window(*widget.center)
    touch = UnitTestTouch(x, y)
    touch.touch_down()
    touch.touch_up()


def test_underline_band_and_selection(deck):
    d = deck(3)
    d.on_size(d, d.size)  # nothing to resize yet
    assert d.tab_line is None and not hasattr(d, "highlight_line")
    first_selection(d)
    first = d.tab_list[-1]
    assert d.current_tab is first and first.state == "down"
    assert d.manager.current == "a"
    line, band = d.tab_line, d.highlight_line
    assert tuple(line.pos) == (first.x, first.y)
    assert tuple(line.size) == (first.width, dp(2))
    assert tuple(band.pos) == tuple(first.pos) and tuple(band.size) == (Window.width, dp(19))
    assert band.source.endswith("data/theme/blue/images/focused_overlay.png")
    after = d._tab_strip.canvas.after.children
    assert line in after and band in after
    dull = page_deck.app.font_color_dull
    assert color_before(after, line) == pytest.approx(list(dull[:3]) + [2])
    assert color_before(after, band) == [1, 1, 1, 1]

    # Releasing the last header: the manager shows its screen, the states
    # follow, and 0.25 s later the underline slides there in 0.5 s.
    last = d.tab_list[0]
    tap(last)
    assert d.current_tab is last and last.state == "down" and first.state == "normal"
    assert d.manager.current == "c"
    pump_until(lambda: running(line, "pos"), timeout=10)
    slide = running(line, "pos")
    assert len(slide) == 1 and slide[0].duration == .5
    assert slide[0].transition.__name__ == "in_out_quart"
    pump_until(lambda: not running(line, "pos"), timeout=10)
    assert d.tab_line is line and tuple(line.pos) == tuple(last.pos)
    assert tuple(band.pos) == tuple(first.pos)  # the band stays

    d.on_size(d, d.size)
    assert tuple(line.size) == (last.width, dp(2))
    assert tuple(band.size) == (Window.width, dp(2))






def test_the_selected_tab_is_marked_above_every_header(deck):
    d = deck(5)
    first_selection(d)
    assert marks(d, d.tab_list[4])
    for i in [2, 0, 3, 4, 1]:
        header = d.tab_list[i]
        d.switch_to(header)
        pump_until(lambda: running(d.tab_line, "pos"), timeout=10)
        pump_until(lambda: not running(d.tab_line, "pos"), timeout=10)
        assert marks(d, header), header.text


def test_the_underline_follows_the_layout_of_its_header(deck):
    d = deck(3)
    d.size_hint = (None, None)
    d.size = (100, 100)  # not laid out yet when the first tab is selected
    first_selection(d)
    first = d.tab_list[-1]
    d.size = Window.size
    pump(3)
    assert first.width == pytest.approx(Window.width / 5) and marks(d, first)
    last = d.tab_list[0]
    d.switch_to(last)
    pump_until(lambda: running(d.tab_line, "pos"), timeout=10)
    pump_until(lambda: not running(d.tab_line, "pos"), timeout=10)
    d.size = (360, 640)
    pump(3)
    assert last.width == pytest.approx(72) and marks(d, last)


class StillDeck(page_deck.PageDeck):
    """Keeps its strip still: its own centring only notes the header."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.centred = []

    def animate_tab_to_center(self, value):
        self.centred.append(value)


def still_deck(deck, made):
    if made == "subclass in code":
        return deck(3, cls=StillDeck)
    if made == "subclass from a rule":
        return deck.show(Builder.load_string(
            "StillDeck:\n" + "".join("    Screen:\n        name: '%s'\n" % n for n in "abc")))
    d = deck(3)  # an instance of the panel's own class, with a centring of its own
    d.centred = []
    d.animate_tab_to_center = d.centred.append
    return d


@pytest.mark.parametrize("made", ["subclass in code", "subclass from a rule", "instance"])
def test_a_panel_centres_its_tabs_its_own_way(deck, made):
    d = still_deck(deck, made)
    first_selection(d)
    scroll = d._tab_strip.parent
    first, last = d.tab_list[-1], d.tab_list[0]
    assert [h.text for h in (first, last)] == ["a", "c"]
    assert d.centred == [first]
    d.switch_to(last)
    pump_until(lambda: len(d.centred) == 2, timeout=10)
    assert d.centred == [first, last]
    assert running(scroll, "scroll_x") == []  # the strip stays where it is
    # The rest of the step goes on as before: the underline slides there.
    pump_until(lambda: not running(d.tab_line, "pos"), timeout=10)
    assert marks(d, last)


def test_quick_changes_each_run_their_own_step(deck):
    d = deck(3)
    first_selection(d)
    steps = []
    d._on_current_tab = lambda instance, value: steps.append((instance, value, Clock.get_time()))
    second, third = d.tab_list[1], d.tab_list[0]
    switched = Clock.get_time()
    d.switch_to(second)
    d.switch_to(third)
    pump(2)
    pump_until(lambda: len(steps) == 2, timeout=10)
    assert [(i, v) for i, v, _ in steps] == [(d, second), (d, third)]
    # not before 0.25 s of the clock's time (it fires an event a few
    # milliseconds early, 5.5 ms seen, whatever the load)
    assert all(t - switched >= .25 - .01 for _, _, t in steps)


def test_switch_to_a_header_without_screen(deck):
    d = deck(2)
    first_selection(d)
    d.switch_to(None)
    assert d.current_tab is d.tab_list[-1]
    plain = TabbedPanelHeader(text="plain")
    d.add_widget(plain)
    d.switch_to(plain)
    assert plain.content is d.manager and d.manager.parent is d.content
    first = d.tab_list[-1]
    assert d.current_tab is first and first.state == "down"


def test_empty_panel_switch_ends_quietly(deck):
    d = deck(0)
    plain = TabbedPanelHeader(text="loose")
    d.switch_to(plain)  # not in the strip, and the strip is empty
    assert d.current_tab is plain


def test_header_restyling(deck, app):
    d = deck(2)
    first_selection(d)
    on, off = d.tab_list[-1], d.tab_list[0]
    assert on.bold and tuple(on.color) == (1, 1, 1, 1)
    assert tuple(off.color) == tuple(app.font_color_dull)
    image = "data/theme/" + app.theme + "/images/bkank.png"
    assert off.background_normal == off.background_down == image
    assert tuple(off.text_size) == (off.width, off.height)
