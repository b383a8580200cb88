"""Screen loading, the back action and pause_app, in the real window."""
import sys

import pytest
from kivy.app import App
from kivy.core.window import Window
from kivy.uix.screenmanager import Screen, ScreenManager, ScreenManagerException

import utils
from harness import child_json, only_main_screen, pump, pump_until

BUILT = ("startupscreen", "screengraphdetails")


@pytest.fixture
def nav(app, monkeypatch):
    """The application on its main screen's "Benchmark" tab with quick
    transitions; afterwards screens, cache, history and tab are as before."""
    sm = app.navigation_manager
    history = list(app._navigation_higherarchy)
    duration = sm.transition.duration
    sm.transition.duration = .02
    stops = []
    monkeypatch.setattr(app, "stop", lambda *a: stops.append(a))
    app.stops = stops
    yield app
    del app.stops
    only_main_screen(app)
    for key in BUILT:
        if key in vars(app):
            delattr(app, key)
    app._navigation_higherarchy[:] = history
    panel = app.mainscreen.ids.tcarousel
    panel.switch_to(panel.tab_list[-1])
    sm.transition.duration = duration
    pump(3)


def settle(app):
    pump_until(lambda: not app.navigation_manager.transition.is_active, timeout=3)


def history_since(app, start):
    return app._navigation_higherarchy[start:]


# screen, keyword arguments, switched to it, history entry made, from_back
@pytest.mark.parametrize("screen, kwargs, switched, recorded, from_back", [
    ("ScreenGraphDetails", {}, True, True, False),
    ("ScreenGraphDetails", {"load_only": True}, False, False, False),
    ("ScreenGraphDetails", {"store_back": False}, True, False, True),
    ("StartupScreen", {}, True, False, True),
    ("StartupScreen", {"store_back": True, "direction": "right"}, True, False, True),
])
def test_first_load(nav, screen, kwargs, switched, recorded, from_back):
    sm, start = nav.navigation_manager, len(nav._navigation_higherarchy)
    assert screen.lower() not in vars(nav)
    instance = utils.load_screen(screen, **kwargs)
    assert type(instance).__module__ == screen.lower()  # imported by the bare name
    assert instance is getattr(nav, screen.lower())
    assert instance.name == screen and instance.manager is sm and instance in sm.screens
    assert instance.from_back is from_back
    assert (sm.current == screen) is switched
    if switched:
        assert sm.transition.direction == kwargs.get("direction", "left")
    assert history_since(nav, start) == ([[instance, sm]] if recorded else [])
    settle(nav)


def test_second_load_reuses_the_screen_and_ignores_kwargs(nav):
    sm, start = nav.navigation_manager, len(nav._navigation_higherarchy)
    given = {"summary": "first"}
    first = utils.load_screen("ScreenGraphDetails", kwargs=given, load_only=True)
    assert first.summary == "first" and given == {"summary": "first"}
    assert sm.current == "MainScreen" and history_since(nav, start) == []
    again = utils.load_screen("ScreenGraphDetails", kwargs={"summary": "second"})
    assert again is first and again.summary == "first"
    assert sm.current == "ScreenGraphDetails" and history_since(nav, start) == [[first, sm]]
    settle(nav)
    assert utils.load_screen("ScreenGraphDetails", store_back=False) is first
    assert first.from_back is True and len(history_since(nav, start)) == 1


def test_host_set_screen_is_used_without_import(nav, monkeypatch):
    utils.load_screen("StartupScreen")
    settle(nav)
    monkeypatch.setitem(sys.modules, "mainscreen", None)  # an import would fail
    sm, start = nav.navigation_manager, len(nav._navigation_higherarchy)
    assert utils.load_screen("MainScreen") is nav.mainscreen
    assert sm.current == "MainScreen" and history_since(nav, start) == [[nav.mainscreen, sm]]
    settle(nav)


def test_screen_of_another_manager_is_taken_over(nav):
    other = ScreenManager()
    instance = utils.load_screen("ScreenGraphDetails", manager=other)
    assert instance.manager is other and other.current == "ScreenGraphDetails"
    sm, start = nav.navigation_manager, len(nav._navigation_higherarchy)
    assert utils.load_screen("ScreenGraphDetails") is instance
    assert instance.manager is sm and sm.current == "ScreenGraphDetails"
    assert instance not in other.screens
    assert history_since(nav, start) == [[instance, sm]]
    settle(nav)


class Refusing(ScreenManager):
    """A manager whose every switch fails."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.switches = 0

    def switch_to(self, screen, **options):
        self.switches += 1
        raise ScreenManagerException("refused")


def test_second_switch_failure_propagates_without_history(nav):
    refusing = Refusing()
    start = len(nav._navigation_higherarchy)
    with pytest.raises(ScreenManagerException, match="refused"):
        utils.load_screen("ScreenGraphDetails", manager=refusing)
    assert refusing.switches == 2  # tried once more after leaving its manager
    assert nav.screengraphdetails.manager is None and refusing.screens == []
    assert history_since(nav, start) == []


@pytest.mark.parametrize("screen, kwargs, error", [
    ("NoSuchScreen", {}, ImportError),                  # no module of that name
    ("StartupScreen", {"kwargs": {"bogus": 1}}, TypeError),   # the constructor fails
    ("ScreenGraphDetails", {"kwargs": [("a", 1)]}, TypeError),  # kwargs not a dict
    ("ScreenGraphDetails", {"kwargs": None}, TypeError),
])
def test_failures_cache_nothing(nav, screen, kwargs, error):
    sm, start = nav.navigation_manager, len(nav._navigation_higherarchy)
    screens = list(sm.screens)
    with pytest.raises(error):
        utils.load_screen(screen, **kwargs)
    assert screen.lower() not in vars(nav)
    assert sm.screens == screens and history_since(nav, start) == []
    assert sm.current == "MainScreen"


def test_kwargs_must_be_a_dict_message(nav):
    with pytest.raises(TypeError, match=r"load_screen\(\) argument 'kwargs' must be dict, not list"):
        utils.load_screen("ScreenGraphDetails", kwargs=[])


def test_missing_class_in_module(nav):
    with pytest.raises(AttributeError, match="Startupscreen"):
        utils.load_screen("Startupscreen")  # module "startupscreen" lacks this class
    assert "startupscreen" not in vars(nav)


def on_tab(app, text):
    panel = app.mainscreen.ids.tcarousel
    panel.switch_to(next(t for t in panel.tab_list if t.text == text))
    pump()


def goto_startup(app):
    utils.load_screen("StartupScreen")
    settle(app)


# how the back action is triggered
def by_call(app):
    assert utils.go_back_in_history() is None


def by_name(app):
    assert utils.go_back_in_history("whatever") is None


def by_escape(app):
    assert Window.dispatch("on_keyboard", 27, 9, None, []) is True


@pytest.mark.parametrize("trigger", [by_call, by_name, by_escape])
@pytest.mark.parametrize("where, current, tab, history_added, stopped", [
    ("startup", "MainScreen", "Benchmark", 1, False),
    ("history tab", "MainScreen", "Benchmark", 0, False),
    ("benchmark tab", "MainScreen", "Benchmark", 0, True),
])
def test_back_action(nav, trigger, where, current, tab, history_added, stopped):
    if where == "startup":
        goto_startup(nav)
        assert nav.navigation_manager.current == "StartupScreen"
    elif where == "history tab":
        on_tab(nav, "History")
    start = len(nav._navigation_higherarchy)
    trigger(nav)
    pump()
    settle(nav)
    assert nav.navigation_manager.current == current
    assert nav.mainscreen.ids.tcarousel.current_tab.text == tab
    assert len(history_since(nav, start)) == history_added
    assert bool(nav.stops) is stopped


def test_back_action_without_running_application(nav, monkeypatch):
    goto_startup(nav)
    monkeypatch.setattr(App, "_running_app", None)
    assert utils.go_back_in_history() is None
    assert nav.navigation_manager.current == "StartupScreen" and not nav.stops


@pytest.mark.parametrize("name", [5, b"MainScreen", ["MainScreen"]])
def test_back_action_refuses_non_text_name(nav, name):
    goto_startup(nav)
    with pytest.raises(TypeError, match=r"go_back_in_history\(\) argument 'ScreenName' must be str or None"):
        utils.go_back_in_history(name)
    assert nav.navigation_manager.current == "StartupScreen"


def test_other_keys_are_left_to_the_toolkit(nav):
    assert not Window.dispatch("on_keyboard", 13, 36, None, [])
    assert nav.navigation_manager.current == "MainScreen" and not nav.stops


ANDROID_CHILD = r'''
import kivy.core.window, kivy.utils, plyer.utils
import fakebridge
kivy.utils.platform = "android"
plyer.utils.platform._platform_android = True
import utils
import kestrune, __main__
__main__.__version__ = kestrune.__version__
app = kestrune.QuorvaneApp()
stops = []
app.stop = lambda *a: stops.append(a)
app.root = app.build()
mark = len(fakebridge.calls)
utils.go_back_in_history()          # "Benchmark" tab: to the background
panel = app.mainscreen.ids.tcarousel
panel.switch_to(panel.tab_list[0])  # the last tab
utils.go_back_in_history()          # back to the first tab
tab = panel.current_tab.text
utils.load_screen("StartupScreen")
utils.go_back_in_history()          # another screen: the main screen
calls = [[c[0], repr(c[1])] for c in fakebridge.calls[mark:] if c[0] != "autoclass"]
print(json.dumps({"calls": calls, "stops": len(stops), "tab": tab,
                  "current": app.navigation_manager.current,
                  "history": [e[0].name for e in app._navigation_higherarchy]}))
'''


def test_back_action_on_android_moves_the_task_to_back():
    facts = child_json(ANDROID_CHILD, fakes=True)
    activity = "<fake org.kivy.android.PythonActivity.mActivity>"
    assert facts["calls"] == [
        ["cast", "('android.app.Activity', %s)" % activity],
        ["org.kivy.android.PythonActivity.mActivity.moveTaskToBack", "(True,)"],
    ]
    assert facts["stops"] == 0 and facts["tab"] == "Benchmark"
    assert facts["current"] == "MainScreen"
    assert facts["history"] == ["MainScreen", "MainScreen"]


DESKTOP_CHILD = r'''
from kivy.clock import Clock
from kivy.core.window import Window
import kestrune, __main__
__main__.__version__ = kestrune.__version__
app = kestrune.QuorvaneApp()
Clock.schedule_once(lambda dt: Window.dispatch("on_keyboard", 27, 9, None, []), .5)
app.run()
from kivy.app import App
print(json.dumps({"running": App.get_running_app() is not None}))
'''


def test_back_key_on_the_benchmark_tab_stops_the_application_on_desktops():
    facts = child_json(DESKTOP_CHILD, fakes=False, timeout=60)
    assert facts == {"running": False}
