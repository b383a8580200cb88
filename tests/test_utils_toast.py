"""Toasts of `utils.make_toast` in the real window."""
import threading
import time

import pytest
from kivy.animation import Animation
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.lang import Builder
from kivy.metrics import dp

import utils
from harness import pump, pump_for, pump_until, screenshot

TOL = 0.1  # seconds of slack for frame granularity


class Recorder:
    """An `after_toast` callback that counts its calls and their threads."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append((args, threading.current_thread()))


@pytest.fixture
def toast(app):
    """The application; afterwards the toast is out of the window and still."""
    yield app
    widget = getattr(app, "toast", None)
    if widget is not None:
        Animation.cancel_all(widget)
        widget.after_toast = lambda: None
        if widget.parent is not None:
            widget.parent.remove_widget(widget)
    pump(2)


def trace(seconds):
    """Pumps frames until `seconds` of clock time after the toast's animation
    started; returns (time, opacity, shown) of the toast per frame. Time counts
    from the animation's start: the last frame that showed the toast still at
    opacity 0 (the frames that first show it may be slow ones)."""
    app = utils.App.get_running_app()
    frames = []

    def started():
        rising = [t for t, opacity, shown in frames if shown and opacity > 0]
        if not rising:
            return None
        return max(t for t, opacity, shown in frames if shown and opacity == 0 and t < rising[0])

    deadline = time.monotonic() + seconds + 10
    while started() is None or Clock.get_time() - started() < seconds:
        assert time.monotonic() < deadline, "the toast did not show"
        pump()
        widget = getattr(app, "toast", None)
        shown = widget is not None and widget.parent is Window
        frames.append((Clock.get_time(), widget.opacity if shown else 0.0, shown))
    start = started()
    return [(t - start, opacity, shown) for t, opacity, shown in frames if t >= start]


@pytest.mark.parametrize("args, kwargs, text, hold", [
    ((), {}, "", 2),
    (("Copied to clipboard.",), {"timeout": 0}, "Copied to clipboard.", 0),
    (("Hold on",), {"timeout": .6}, "Hold on", .6),
])
def test_sequence_timing_and_end(toast, args, kwargs, text, hold):
    done = Recorder()
    if args or kwargs:
        kwargs["after_toast"] = done
    assert utils.make_toast(*args, **kwargs) is None
    assert getattr(toast, "toast", None) is None or toast.toast.parent is None  # nothing yet
    frames = trace(hold + 1.0)
    widget = toast.toast
    assert widget.text == text
    # each change lies between two frames: that pair must meet its moment
    # (a frame stalled by other work only widens the pair)
    full = [i for i, (t, opacity, shown) in enumerate(frames) if shown and opacity >= 0.9 - 1e-6]
    assert full == list(range(full[0], full[-1] + 1))  # fully shown in one stretch
    gone = next(i for i, (t, opacity, shown) in enumerate(frames) if not shown)
    for i, moment in ((full[0], .25), (full[-1] + 1, hold + .25), (gone, hold + .5)):
        before, after = frames[i - 1][0], frames[i][0]
        assert before - TOL <= moment <= after + TOL / 2, (moment, frames)
    assert all(not shown for t, opacity, shown in frames[gone:])
    assert widget.center == pytest.approx(Window.center, abs=1)
    if kwargs:
        assert len(done.calls) == 1 and done.calls[0][0] == ()


def test_first_toast_builds_the_widget_later_ones_reuse_it(toast, monkeypatch):
    if hasattr(toast, "toast"):
        monkeypatch.delattr(toast, "toast")  # the earlier widget comes back afterwards
    loads = []
    real = Builder.load_string
    monkeypatch.setattr(Builder, "load_string", lambda *a, **k: loads.append(a) or real(*a, **k))
    utils.make_toast("one", timeout=.1)
    pump()
    built = toast.toast
    assert len(loads) == 1 and built.__class__.__name__ == "Button"
    pump_until(lambda: built.parent is None, timeout=3)
    utils.make_toast("two", timeout=.1)
    pump()
    assert toast.toast is built and built.parent is Window and built.text == "two"
    assert len(loads) == 1
    Animation.cancel_all(built)
    Window.remove_widget(built)


def test_long_message_wraps_and_grows(toast):
    utils.make_toast("short", timeout=3)
    pump(3)
    short_height = toast.toast.height
    utils.make_toast("A much longer message that has to wrap over several lines of the "
                     "toast, centred in the window", timeout=3)
    pump_until(lambda: toast.toast.opacity >= 0.9 - 1e-6, timeout=2)
    pump(2)
    widget = toast.toast
    assert widget.width == pytest.approx(dp(190))
    assert widget.text_size[0] == pytest.approx(dp(181))
    assert widget.halign == "center"
    assert widget.height == pytest.approx(widget.texture_size[1] + dp(40))
    assert widget.height > short_height + widget.font_size
    assert Window.children[0] is widget  # above everything else
    screenshot("toast_long_message")


def test_press_fades_out_and_calls_back_once(toast):
    done = Recorder()
    utils.make_toast("press me", after_toast=done, timeout=5)
    pump_until(lambda: toast.toast.parent is Window and toast.toast.opacity >= 0.9 - 1e-6)
    widget = toast.toast
    widget.trigger_action(duration=0)
    pressed = Clock.get_time()
    pump_until(lambda: widget.parent is None, timeout=2)
    assert 0.5 - TOL / 2 <= Clock.get_time() - pressed <= 0.5 + TOL
    assert len(done.calls) == 1
    # the sequence was cancelled: nothing is left to complete later
    assert not any(a.have_properties_to_animate(widget) for a in Animation._instances)
    pump_for(.3)
    assert len(done.calls) == 1 and widget.parent is None


def test_replacement_calls_back_the_replaced_toast_at_once(toast):
    first_done, second_done = Recorder(), Recorder()
    utils.make_toast("first", after_toast=first_done, timeout=5)
    pump_until(lambda: toast.toast.opacity >= 0.9 - 1e-6)
    widget = toast.toast
    utils.make_toast("second", after_toast=second_done, timeout=.2)
    assert widget.text == "first" and not first_done.calls  # deferred to the next tick
    pump()
    assert len(first_done.calls) == 1 and not second_done.calls
    assert toast.toast is widget and widget.text == "second" and widget.parent is Window
    assert widget.opacity < 0.5  # faded in again from 0
    pump_until(lambda: widget.parent is None, timeout=2)
    assert len(first_done.calls) == 1 and len(second_done.calls) == 1


def test_calls_in_one_tick_show_the_last(toast):
    a, b = Recorder(), Recorder()
    utils.make_toast("a", after_toast=a, timeout=.1)
    utils.make_toast("b", after_toast=b, timeout=.1)
    pump()
    assert toast.toast.text == "b" and len(a.calls) == 1 and not b.calls
    pump_until(lambda: toast.toast.parent is None, timeout=2)
    assert len(a.calls) == 1 and len(b.calls) == 1


@pytest.mark.parametrize("message", [5, b"bytes", None, ["text"]])
def test_non_text_message_is_refused_at_the_call(toast, message):
    pending = len(Clock.get_events())
    with pytest.raises(TypeError, match=r"make_toast\(\) argument 'message' must be str"):
        utils.make_toast(message)
    with pytest.raises(TypeError, match="message"):
        utils.make_toast(message=message, timeout=0)
    assert len(Clock.get_events()) == pending  # nothing scheduled
    pump(2)
    assert getattr(toast, "toast", None) is None or toast.toast.parent is None


def test_calls_from_another_thread(toast):
    done, errors = Recorder(), []

    def worker():
        utils.make_toast("from a worker", after_toast=done, timeout=.1)
        try:
            utils.make_toast(42)
        except TypeError as e:
            errors.append(e)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(errors) == 1  # refused in the calling thread
    pump()
    assert toast.toast.text == "from a worker" and toast.toast.parent is Window
    pump_until(lambda: toast.toast.parent is None, timeout=2)
    assert len(done.calls) == 1 and done.calls[0][1] is threading.main_thread()
