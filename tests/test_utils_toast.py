"""Toasts of `utils.make_toast` in the real window."""
import threading

import pytest
from kivy.animation import Animation, AnimationTransition, Sequence
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.lang import Builder
from kivy.metrics import dp

import utils
from harness import pump, pump_until, screenshot

EPS = 1e-9  # float rounding of the clock's sums; no slack in time


class Recorder:
    """An `after_toast` callback that counts its calls, their threads and the
    clock's frame time of each call."""

    def __init__(self):
        self.calls = []
        self.times = []

    def __call__(self, *args):
        self.calls.append((args, threading.current_thread()))
        self.times.append(Clock.get_time())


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
        widget.opacity = 0
    pump(2)


class Stages:
    """Follows animations of one widget in the clock's own time: for each
    animation, its start, every update (frame time, progress, the widget's
    opacity after it) and its completion. The frame time is what the clock
    counts (`Clock.get_time()`); an animation's progress is the sum of the dt
    the clock gave it, so both are measured on the same clock."""

    def __init__(self, widget, animations):
        self.widget = widget
        self.animations = animations
        self.starts = [None] * len(animations)
        self.updates = [[] for _ in animations]
        self.completes = [None] * len(animations)
        for i, anim in enumerate(animations):
            anim.bind(on_start=lambda a, w, i=i: self._at(self.starts, i),
                      on_progress=lambda a, w, p, i=i: self.updates[i].append(
                          (Clock.get_time(), p, w.opacity)),
                      on_complete=lambda a, w, i=i: self._at(self.completes, i))

    @staticmethod
    def _at(slots, i):
        assert slots[i] is None, "started or completed twice"
        slots[i] = Clock.get_time()

    def check(self, i, duration, opacity_from, opacity_to):
        """Stage i ran for exactly `duration` of its clock time, linearly from
        `opacity_from` to `opacity_to`, and completed at the first frame that
        reached its duration."""
        updates = self.updates[i]
        assert updates, "stage %d never ran" % i
        t0, p0, _ = updates[0]
        assert p0 == (1 if duration == 0 else 0)
        for t, p, opacity in updates:
            if duration:
                assert p == pytest.approx(min(1.0, (t - t0) / duration), abs=EPS), (i, updates)
            assert opacity == pytest.approx(opacity_from + (opacity_to - opacity_from) * p, abs=1e-6)
        assert [p for _, p, _ in updates].count(1.0) == 1 and updates[-1][1] == 1.0
        end = updates[-1][0]
        assert end - t0 >= duration - EPS
        if len(updates) > 1:
            assert updates[-2][0] - t0 < duration  # not a frame later than needed
        assert self.completes[i] == end


def toast_sequence(widget):
    """The fade-in, hold and fade-out animations running on the toast, in the
    order the running sequence plays them."""
    sequences = [a for a in Animation._instances
                 if isinstance(a, Sequence) and a.have_properties_to_animate(widget)]
    [outer] = [a for a in sequences if isinstance(a.anim1, Sequence)]
    return [outer.anim1.anim1, outer.anim1.anim2, outer.anim2]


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
    pump()
    widget = toast.toast
    assert widget.parent is Window and widget.text == text and widget.opacity == 0
    fade_in, keep, fade_out = animations = toast_sequence(widget)
    center = Window.center
    assert [(a.duration, a.transition, a.animated_properties) for a in animations] == [
        (.25, AnimationTransition.linear, {"center_x": center[0], "center_y": center[1], "opacity": .9}),
        (hold, AnimationTransition.linear, {"opacity": .9}),
        (.25, AnimationTransition.linear, {"opacity": 0})]
    stages = Stages(widget, animations)
    removed = []
    watch = widget.fbind("parent", lambda w, parent: removed.append(Clock.get_time()) if parent is None else None)
    try:
        pump_until(lambda: widget.parent is None, timeout=hold + 10)
    finally:
        widget.unbind_uid("parent", watch)
    # in order, each for its own duration, each starting in the frame the one
    # before it completed; the toast leaves the window in the last one's frame
    stages.check(0, .25, 0, .9)
    stages.check(1, hold, .9, .9)
    stages.check(2, .25, .9, 0)
    assert stages.starts[1] == stages.completes[0] and stages.starts[2] == stages.completes[1]
    assert removed == [stages.completes[2]]
    assert widget.center == pytest.approx(Window.center, abs=1)
    pump(3)
    assert widget.parent is None
    if kwargs:
        assert len(done.calls) == 1 and done.calls[0][0] == ()
        assert done.times == removed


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
    pump_until(lambda: built.parent is None, timeout=10)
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
    pump_until(lambda: toast.toast.opacity >= 0.9 - 1e-6, timeout=10)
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
    # the sequence was cancelled: only the dismissal fade animates the toast
    [fade] = [a for a in Animation._instances if a.have_properties_to_animate(widget)]
    assert (fade.duration, fade.transition, fade.animated_properties) == (
        .5, AnimationTransition.linear, {"opacity": 0})
    stages = Stages(widget, [fade])
    opacity = widget.opacity
    pump_until(lambda: widget.parent is None, timeout=10)
    stages.check(0, .5, opacity, 0)
    assert len(done.calls) == 1 and done.times == [stages.completes[0]]
    assert not any(a.have_properties_to_animate(widget) for a in Animation._instances)
    pump(10)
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
    pump_until(lambda: widget.parent is None, timeout=10)
    assert len(first_done.calls) == 1 and len(second_done.calls) == 1


def test_calls_in_one_tick_show_the_last(toast):
    a, b = Recorder(), Recorder()
    utils.make_toast("a", after_toast=a, timeout=.1)
    utils.make_toast("b", after_toast=b, timeout=.1)
    pump()
    assert toast.toast.text == "b" and len(a.calls) == 1 and not b.calls
    pump_until(lambda: toast.toast.parent is None, timeout=10)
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
    pump_until(lambda: toast.toast.parent is None, timeout=10)
    assert len(done.calls) == 1 and done.calls[0][1] is threading.main_thread()
