"""The window's first picture at start: the real host in a fresh interpreter,
its very first drawn frame against one drawn once the window has settled."""
import os

import pytest

from harness import SHOTS, child_json

FIRST_FRAME = r'''
import os, runpy
from kivy.config import Config
Config.set("graphics", "width", "%(width)d")
Config.set("graphics", "height", "%(height)d")
from kivy.app import App
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.graphics.opengl import GL_RGBA, GL_UNSIGNED_BYTE, glReadPixels

frames = {}  # "first" and "settled": what a drawn frame showed
swap = Window.flip


def box(widget):
    x, y = widget.to_window(*widget.pos)
    return [x, y, widget.width, widget.height]


def shown():
    """The boxes of the start button, the icons and the tab headers, and the
    colour drawn inside the start button and each header, by its left edge."""
    app = App.get_running_app()
    ids = app.mainscreen.ids
    widgets = {"start": next(w for w in app.tally_view.walk(restrict=True)
                             if getattr(w, "text", None) == "Start Benchmark"),
               "logs": ids.logs_button}
    copy_save = next(w for w in app.tally_view.walk(restrict=True)
                     if type(w).__name__ == "CopySave")
    for n, icon in enumerate(reversed(copy_save.children)):
        widgets["icon %%d" %% n] = icon
    for header in ids.tcarousel.tab_list:
        widgets[header.text] = header
    pixels = glReadPixels(0, 0, Window.width, Window.height, GL_RGBA, GL_UNSIGNED_BYTE)
    colours = {}
    for name in ["start"] + [h.text for h in ids.tcarousel.tab_list]:
        x, y, w, h = box(widgets[name])
        at = (int(y + h / 2) * Window.width + int(x) + 6) * 4
        colours[name] = list(pixels[at:at + 3])
    return {"boxes": {name: box(w) for name, w in widgets.items()}, "colours": colours,
            "frame": Clock.frames}


def settle(_dt):
    frames["want"] = True
    Window.canvas.ask_update()


def flip():
    """The buffer swap: what is drawn now is what the window shows."""
    if "first" not in frames:
        frames["first"] = shown()
        made = Window.screenshot(name=os.path.join(%(shots)r, "first_frame_%(width)dx%(height)d.png"))
        os.replace(made, os.path.join(%(shots)r, "first_frame_%(width)dx%(height)d.png"))
        Clock.schedule_once(settle, 1.5)
    elif frames.pop("want", False):
        frames["settled"] = shown()
        Clock.schedule_once(lambda dt: App.get_running_app().stop())
    swap()


Window.flip = flip
runpy.run_path(os.path.join(%(host)r, "kestrune.py"), run_name="__main__")
print(json.dumps(frames))
'''


@pytest.mark.parametrize("size", [(800, 600), (360, 640)])
def test_the_first_frame_shows_the_main_screen_laid_out(size):
    from harness import HOST
    os.makedirs(SHOTS, exist_ok=True)
    width, height = size
    frames = child_json(FIRST_FRAME % {"width": width, "height": height, "shots": SHOTS,
                                       "host": HOST}, timeout=180)
    first, settled = frames["first"], frames["settled"]
    assert settled["frame"] > first["frame"]
    assert set(first["boxes"]) == {"start", "logs", "icon 0", "icon 1", "icon 2",
                                   "Benchmark", "History", "Museum"}
    # Laid out at the top of the window, across its width, as later on.
    start = settled["boxes"]["start"]
    assert start[1] > height / 2 and start[2] > width * .9
    for name, place in settled["boxes"].items():
        assert first["boxes"][name] == pytest.approx(place, abs=.5), name
    for name, colour in settled["colours"].items():
        assert first["colours"][name] == pytest.approx(colour, abs=8), name


def wait_for_a_drawn_frame():
    """Runs frames until the window has really drawn one."""
    from kivy.core.window import Window
    from kivy.graphics import Callback
    from harness import pump_until
    drawn = []
    mark = Callback(lambda *_: drawn.append(True))
    Window.canvas.after.add(mark)
    Window.canvas.ask_update()
    try:
        pump_until(lambda: drawn, timeout=20)
    finally:
        Window.canvas.after.remove(mark)


def test_a_magnet_glides_only_from_where_its_child_was_drawn(app):
    from kivy.animation import Animation
    from kivy.core.window import Window
    from kivy.uix.widget import Widget
    from harness import pump_until
    from host_widgets import Magnet
    magnet = Magnet(duration=.1, size_hint=(None, None))
    child = Widget()
    magnet.add_widget(child)
    Window.add_widget(magnet)
    try:
        # Laid out before any frame shows it: there at once.
        magnet.pos, magnet.size = (50, 60), (200, 100)
        assert (tuple(child.pos), tuple(child.size)) == ((50, 60), (200, 100))
        wait_for_a_drawn_frame()
        magnet.pos = (150, 60)
        assert tuple(child.pos) == (50, 60)  # glides from where it was seen
        assert any(d["widget"] is child for a in Animation._instances for d in a._widgets.values())
        pump_until(lambda: tuple(child.pos) == (150, 60), timeout=10)
    finally:
        Window.remove_widget(magnet)
