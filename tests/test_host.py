"""The host stand-in: the application object, its main screen and the window,
the kernel names, and how the window is drawn while a run is shown."""
import time

import pytest

from harness import drawn_frame, pump, pump_for, pump_until, screenshot


def test_main_screen_shows_benchmark_tab(app):
    assert app.root is app.navigation_manager
    assert app.navigation_manager.current == "MainScreen"
    panel = app.mainscreen.ids.tcarousel
    assert panel.tab_list[-1].text == "Benchmark"  # the first tab added
    assert panel.current_tab.text == "Benchmark"
    pump(3)
    path = screenshot("main_screen")
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_application_state_is_observable(app):
    seen = []
    app.bind(result=lambda *_: seen.append(dict(app.result)))
    app.result["system_info"] = {"cpu_name": "x"}
    assert seen and seen[-1]["system_info"] == {"cpu_name": "x"}
    app.result.clear()
    assert sorted(app.kernel_keys, key=int) == [str(n) for n in range(1, 25)]
    assert app.theme == "blue" and app._result_instance is False


# ---------------------------------------------------------------- kernel names

def test_kernel_names_are_those_of_the_engine_report(app, tmp_path):
    import re
    import stelvic_benchmark
    result = stelvic_benchmark.Benchmark().run_benchmark(callback=lambda p, m: None,
                                                         workstation=False)
    path = tmp_path / "results.txt"
    result.print_results_text(str(path))
    named = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        m = re.match(r"Kernel (\d+) (.+?) - ", line)
        if m:
            assert named.setdefault(m.group(1), m.group(2)) == m.group(2)
    assert len(named) == 24
    assert app.kernel_keys == named
    assert list(app.kernel_keys) == [str(n) for n in range(1, 25)]


# ---------------------------------------------------------------- drawing during a run

def differing_pixels(a, b):
    assert len(a) == len(b)
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 3] != b[i:i + 3])


def box_pixels(pixels, widget):
    """The rows of `pixels` (the whole window, bottom row first) under the
    widget's box."""
    import math
    from kivy.core.window import Window
    x, y = widget.to_window(*widget.pos)
    left, bottom = max(0, int(x)), max(0, int(y))
    right = min(Window.width, int(math.ceil(x + widget.width)))
    top = min(Window.height, int(math.ceil(y + widget.height)))
    stride = Window.width * 4
    return b"".join(pixels[row * stride + left * 4:row * stride + right * 4]
                    for row in range(bottom, top))


def direct_frame(app):
    """The same state drawn straight into the window, the cache switched off."""
    cache = app.frame_cache
    cache.stop()
    try:
        return drawn_frame()
    finally:
        cache.start(app._progress_widgets())


@pytest.fixture
def run_shown(app):
    """The results view on screen as during a run (the host's running flag
    set, no engine thread); the run state is restored afterwards."""
    from harness import only_main_screen
    only_main_screen(app)
    panel = app.mainscreen.ids.tcarousel
    panel.switch_to(panel.tab_list[-1])
    saved = (app.progress, app.progress_message, app._benchmark_running)
    app._benchmark_running = True
    pump(3)
    yield app
    app.progress, app.progress_message, app._benchmark_running = saved
    pump(3)


def settle(cache):
    """Runs frames until the tree has stopped changing for half a second (rows
    take their heights a quarter second after their texts change)."""
    end = time.monotonic() + 20
    while True:
        before = cache.renders
        pump_for(0.5)
        if cache.renders == before:
            return
        assert time.monotonic() < end, "the tree keeps changing"


def hand_over(app, progress, message):
    """One progress report through the runner's own callback."""
    import utils.trial_run as trial_run
    trial_run.callback(progress, message)
    text = message.decode("utf-8") if isinstance(message, bytes) else message
    pump_until(lambda: app.progress == progress and app.progress_message == text)


# Drawn into the buffer, a few edge pixels of the tree may come out otherwise
# than drawn into the window (the software rasterizer's rounding differs by a
# pixel here and there); a stale, blank or misplaced picture differs by far more.
EDGE_PIXELS = 0.002


@pytest.mark.parametrize("size", [(1280, 800), (360, 640)])
def test_progress_reports_draw_only_the_progress_anew(run_shown, size):
    from kivy.core.window import Window
    app = run_shown
    cache = app.frame_cache
    old_size = Window.size
    Window.size = size
    try:
        pump_for(0.2)
        assert cache.active
        settle(cache)
        bar, label = app._progress_widgets()
        assert bar.canvas not in bar.parent.canvas.children
        reports = [(0, b"Checking kernel 1"), (37.5, "Optimized: multi core, kernel 7"),
                   (100, "Non-optimized: quad core, kern\u00e9l 24")]
        for progress, message in reports:
            hand_over(app, progress, message)
            before = cache.renders
            shown = drawn_frame()
            assert cache.renders == before  # the tree was not rendered again
            assert (bar.value, label.text) == (progress, app.progress_message)
            direct = direct_frame(app)
            for widget in (bar, label):
                assert box_pixels(shown, widget) == box_pixels(direct, widget)
            assert differing_pixels(shown, direct) <= EDGE_PIXELS * size[0] * size[1]
            if progress == 37.5:
                path = screenshot("run_frame_%dx%d" % size)
                assert path.endswith(".png")
    finally:
        Window.size = old_size
        pump_for(0.3)


def clear_each_frame(window):
    """Gives every frame a back buffer that lost its picture, as drivers may."""
    from kivy.graphics import Callback
    from kivy.graphics import opengl as gl

    def clear(*_):
        gl.glClearColor(1, 0, 1, 1)
        gl.glClear(gl.GL_COLOR_BUFFER_BIT)

    grab = Callback(clear)
    window.canvas.before.add(grab)
    return lambda: window.canvas.before.remove(grab)


def cover_the_window(window):
    """A half-transparent box drawn over the tree, as a toast draws one; it
    lies clear of the rows the cache checks."""
    from kivy.graphics import Color, Rectangle
    from kivy.uix.widget import Widget
    box = Widget(size_hint=(None, None), pos=(20, 20), size=(60, 60))
    with box.canvas:
        Color(0, 0, 0, 0.5)
        Rectangle(pos=box.pos, size=box.size)
    window.add_widget(box)
    return lambda: window.remove_widget(box)


@pytest.mark.parametrize("case, size", [("kept", (1280, 800)), ("kept", (360, 640)),
                                        ("cleared", (1280, 800)), ("covered", (1280, 800))])
def test_frames_drawn_in_part_show_the_whole_picture(run_shown, case, size):
    """Where the back buffer keeps its picture, frames that only the progress
    changes draw the progress' box alone; a long message and a full bar
    replaced by shorter ones leave nothing behind. Once the buffer starts
    losing its picture, or something is drawn over the tree, every frame is
    whole again."""
    import framecache
    from kivy.core.window import Window
    app = run_shown
    cache = app.frame_cache
    old_size = Window.size
    Window.size = size
    change = {"kept": lambda: (lambda: None), "cleared": lambda: clear_each_frame(Window),
              "covered": lambda: cover_the_window(Window)}[case]
    undo = None
    try:
        pump_for(0.2)
        assert cache.active
        settle(cache)
        bar, label = app._progress_widgets()
        reports = [(100, "Non-optimized: quad core, kern\u00e9l 24, a message as long as the row "
                         "itself, and longer")]
        reports += [(100 - 9 * n, "Optimized: multi core, kernel %d" % n) for n in range(1, 12)]
        reports.append((3, "Checking kernel 1"))
        renders, clipped = cache.renders, []
        for n, (progress, message) in enumerate(reports):
            if n == 7:
                undo = change()
            hand_over(app, progress, message)
            shown = drawn_frame()
            clipped.append(cache.clipped_frames)
        assert cache.renders == renders
        # clipped once the buffer was trusted, and no more after the change
        assert clipped[6] - clipped[0] >= 6 - framecache.TRUSTED_AFTER
        if case == "kept":
            assert clipped[-1] - clipped[6] >= len(reports) - 7
        else:
            assert clipped[-1] == clipped[6]
        # a buffer that keeps losing its picture is no longer read back
        assert (cache._kept is None) == (case == "cleared")
        direct = direct_frame(app)
        for widget in (bar, label):
            assert box_pixels(shown, widget) == box_pixels(direct, widget)
        assert differing_pixels(shown, direct) <= EDGE_PIXELS * size[0] * size[1]
    finally:
        if undo is not None:
            undo()
        Window.size = old_size
        pump_for(0.3)


def test_a_change_elsewhere_renders_the_buffer_again(run_shown):
    from kivy.core.window import Window
    app = run_shown
    cache = app.frame_cache
    assert cache.active
    comment = app.tally_view.ids.results.ids.details.ids.ti_comment
    saved = comment.text
    try:
        settle(cache)
        hand_over(app, 12, "Checking kernel 3")
        drawn_frame()
        before = cache.renders
        comment.text = "B\u00fcro-PC, zweiter Lauf"
        shown = drawn_frame()
        assert cache.renders > before
        direct = direct_frame(app)
        assert box_pixels(shown, comment) == box_pixels(direct, comment)
        assert differing_pixels(shown, direct) <= EDGE_PIXELS * Window.width * Window.height
    finally:
        comment.text = saved


def leave_by_tab(app):
    panel = app.mainscreen.ids.tcarousel
    panel.switch_to(panel.tab_list[-2])  # History


def leave_by_screen(app):
    from kivy.uix.screenmanager import Screen
    manager = app.navigation_manager
    if not manager.has_screen("Elsewhere"):
        manager.add_widget(Screen(name="Elsewhere"))
    manager.current = "Elsewhere"


def leave_by_run_end(app):
    app._benchmark_running = False


@pytest.mark.parametrize("leave", [leave_by_tab, leave_by_screen, leave_by_run_end])
def test_the_tree_is_drawn_directly_once_the_run_is_not_shown(run_shown, leave):
    from kivy.core.window import Window
    app = run_shown
    cache = app.frame_cache
    assert cache.active
    bar, label = app._progress_widgets()
    leave(app)
    pump_for(0.6)  # a screen transition included
    assert not cache.active
    assert app.navigation_manager.canvas in Window.canvas.children
    for widget in (bar, label):
        assert widget.canvas in widget.parent.canvas.children
    from harness import only_main_screen
    only_main_screen(app)
    panel = app.mainscreen.ids.tcarousel
    panel.switch_to(panel.tab_list[-1])
    app._benchmark_running = True
    pump_for(0.6)
    assert cache.active


def test_progress_is_drawn_within_the_latency(run_shown):
    """Counted in the toolkit's clock: a changed progress is drawn no later
    than the latency after the tick that brought it, give or take the one
    tick that ends the wait."""
    import kestrune
    from kivy.clock import Clock
    from kivy.core.window import Window
    from kivy.graphics import Callback
    app = run_shown
    latency = kestrune.FRAME_LATENCY_DURING_RUN
    assert app.frame_cache.latency == latency and 0 < latency <= 0.08
    drawn = []
    grab = Callback(lambda *_: drawn.append((Clock.get_time(), Clock.frametime, app.progress)))
    Window.canvas.after.add(grab)
    changed = {}
    try:
        for n in range(1, 41):
            app.progress = n
            changed[n] = Clock.get_time()
            pump()
        pump_for(0.3)
    finally:
        Window.canvas.after.remove(grab)
    assert drawn and drawn[-1][2] == 40
    for n, when in changed.items():
        shown, dt = next((t, dt) for t, dt, p in drawn if p >= n)
        assert shown - when <= latency + dt + 1e-9


@pytest.mark.parametrize("now, dt, pending, cost, latency, waits", [
    (1.000, 1 / 60, 0.984, 0.010, 0.08, True),    # quick frames: share the next one
    (1.040, 1 / 60, 0.984, 0.010, 0.08, False),   # the next tick would be too late
    (1.000, 0.050, 0.950, 0.040, 0.08, False),    # slow frames: draw every one
    (1.000, 1 / 60, 0.984, 0.000, 0.0, False),    # no latency given: never wait
])
def test_a_frame_waits_only_within_the_latency(app, now, dt, pending, cost, latency, waits):
    from framecache import FrameCache
    from kivy.core.window import Window
    cache = FrameCache(app.navigation_manager, latency=latency)
    try:
        assert cache.may_wait(now, dt, pending, cost) is waits
        assert not cache.active
    finally:
        Window.unbind(size=cache._on_window_size)


def test_a_real_run_is_drawn_from_the_buffer(app):
    from harness import only_main_screen
    from kivy.core.window import Window
    from kivy.graphics import Callback
    only_main_screen(app)
    panel = app.mainscreen.ids.tcarousel
    panel.switch_to(panel.tab_list[-1])
    pump(3)
    cache = app.frame_cache
    seen = []
    grab = Callback(lambda *_: seen.append(cache.active) if app._benchmark_running else None)
    saved = (dict(app.result), app._result_instance, app.progress, app.progress_message)
    Window.canvas.after.add(grab)
    try:
        app.run_benchmark(comment="")
        thread = app._benchmark_thread
        pump_until(lambda: not app._benchmark_running, timeout=60)
        thread.join(10)
        pump_until(lambda: app._result_instance, timeout=10)
        Window.canvas.after.remove(grab)
        assert seen and all(seen)
        assert not cache.active
        assert app.navigation_manager.canvas in Window.canvas.children
        for widget in app._progress_widgets():
            assert widget.canvas in widget.parent.canvas.children
        assert app.progress == 100 and app.progress_message
    finally:
        if grab in Window.canvas.after.children:
            Window.canvas.after.remove(grab)
        app.result, app._result_instance, app.progress, app.progress_message = saved
        pump(3)
