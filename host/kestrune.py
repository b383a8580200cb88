"""Stand-in for the host's main module: the application object of Quorvane
Stelvic Benchmark, its screens, and the entry points that the application
layer leaves to the host. Run as the main module by ./run."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sitepaths  # noqa: E402

sitepaths.install()

from kivy.config import Config  # noqa: E402

# The window is drawn without multisampling. Under software rendering, as on
# virtual desktops, the multisampled buffers cost more processor time at every
# redraw than all the views draw, and that time is taken from the benchmark's
# threads; only the steps along the bars' thin slanted edges differ.
# Set before anything opens the window.
Config.set("graphics", "multisamples", "0")

from kivy.app import App  # noqa: E402
from kivy.properties import (BooleanProperty, DictProperty, NumericProperty,  # noqa: E402
                             StringProperty)
from kivy.resources import resource_add_path  # noqa: E402

import _version  # noqa: E402

__version__ = _version.__version__

resource_add_path(sitepaths.HOST)


# While a run is shown, progress reports in quick succession share frames, as
# long as each is on screen within this time (seconds of the toolkit's clock)
# of the tick that brought it; the hand-over to that tick, a tick that comes
# late on a busy machine and the buffer swap keep within a tenth of a second.
FRAME_LATENCY_DURING_RUN = 0.06

# Frames held back at most at start, while the toolkit still lays out.
FIRST_LAYOUT_FRAMES = 30


def kernel_names():
    """The display names of the engine's kernels, kernel 1 first, as the engine
    names them in its reports; none when the engine cannot be imported."""
    try:
        import stelvic_benchmark
    except ImportError:
        return ()
    return tuple(getattr(stelvic_benchmark, "kernel_names", ()))


class QuorvaneApp(App):
    title = "Quorvane Stelvic Benchmark"

    result = DictProperty({})
    progress = NumericProperty(0)
    progress_message = StringProperty("")
    _benchmark_running = BooleanProperty(False)
    museum_data = DictProperty({})

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        names = kernel_names()
        self.kernel_keys = {str(n): name for n, name in enumerate(names, 1)}
        self.results = [{"kernel_results": [0.0] * len(names)} for _ in range(4)]
        self._result_instance = False
        self.tally_view = None
        self.theme = "blue"
        self.font_color_dull = [.62, .64, .70, 1]
        self.rotation = 0
        self.navigation_manager = None
        self._navigation_higherarchy = []
        self.workstation = False
        self._benchmark_thread = None
        self._thread_gone = False
        self.frame_cache = None

    # Entry points of a run, called by the results view's start button.
    def run_benchmark(self, comment=""):
        from kivy.clock import Clock
        from utils.trial_run import start_benchmark
        self._benchmark_running = True
        self._benchmark_thread = start_benchmark(comment, self.workstation)
        self._thread_gone = False
        Clock.unschedule(self._watch_benchmark)
        Clock.schedule_interval(self._watch_benchmark, .25)

    def stop_benchmark(self):
        if self._benchmark_thread is not None:
            self._benchmark_thread.raise_exception()

    def _watch_benchmark(self, _dt):
        """A run that was stopped or failed ends without its post-run step;
        once its thread has been gone for a whole check, the start button is
        given back."""
        thread = self._benchmark_thread
        if thread is not None and thread.is_alive():
            return True
        if not self._thread_gone:
            self._thread_gone = True
            return True
        self._benchmark_running = False
        return False

    def build(self):
        from kivy.core.window import Window
        from kivy.uix.screenmanager import ScreenManager
        import host_widgets  # noqa: F401  (the rule classes the views build on)
        from utils import load_screen
        self.navigation_manager = ScreenManager()
        load_screen("MainScreen")
        self.place_views()
        Window.bind(on_keyboard=self.on_back_key)
        self._watch_drawing()
        self._hold_frames_until_laid_out()
        return self.navigation_manager

    def _hold_frames_until_laid_out(self):
        """The toolkit lays out a tabbed panel's strip and content, and a
        scroll view's content, in clock steps of the frames after they are
        built. At start no frame is drawn while such a step waits for the next
        tick, so the first picture is the laid-out main screen."""
        from kivy.clock import Clock
        from kivy.core.window import Window
        held = [0, False]  # frames held so far, whether this frame is

        def steps_waiting():
            return any(event.timeout <= 0 and not event.loop for event in Clock.get_events())

        def on_draw(*_):
            held[1] = held[0] < FIRST_LAYOUT_FRAMES and steps_waiting()
            if held[1]:
                held[0] += 1
                return True
            Window.unbind(on_draw=on_draw, on_flip=on_flip)
            return False

        def on_flip(*_):
            return held[1]

        Window.bind(on_draw=on_draw, on_flip=on_flip)

    def _watch_drawing(self):
        """During a run only the progress bar and its message change: the
        window is then drawn from a frame buffer, with those two drawn anew at
        each progress report, while the results view shows unmoved."""
        from kivy.clock import Clock
        from framecache import FrameCache
        manager = self.navigation_manager
        self.frame_cache = FrameCache(manager, latency=FRAME_LATENCY_DURING_RUN)
        # Settled just before the next frame is drawn, once the tree has taken
        # its new shape (a tab's content is swapped after its header changes).
        update = self._update_frame_cache = Clock.create_trigger(self._apply_frame_cache, -1)
        self.bind(_benchmark_running=update)
        manager.bind(current=update, transition=self._watch_transition)
        self._watch_transition(manager, manager.transition)
        self.mainscreen.ids.tcarousel.bind(current_tab=update)

    def _watch_transition(self, _manager, transition):
        transition.bind(is_active=self._update_frame_cache)
        self._update_frame_cache()

    def _progress_widgets(self):
        """The results view's progress bar and progress message label."""
        from kivy.uix.label import Label
        from kivy.uix.progressbar import ProgressBar
        from host_widgets import CopySave
        found = []
        for widget in self.tally_view.walk(restrict=True):
            if isinstance(widget, ProgressBar):
                found.append(widget)
            elif isinstance(widget, CopySave):
                found.extend(w for w in widget.parent.children if isinstance(w, Label))
        return found

    def _apply_frame_cache(self, *_):
        cache = self.frame_cache
        manager = self.navigation_manager
        view = self.tally_view
        wanted = (self._benchmark_running and view is not None
                  and view.get_root_window() is not None
                  and manager.current_screen is self.mainscreen
                  and not manager.transition.is_active)
        if wanted and not cache.active:
            cache.start(self._progress_widgets())
        elif not wanted and cache.active:
            cache.stop()

    def on_start(self):
        from utils.trial_run import get_benchmark_info
        get_benchmark_info()

    def on_back_key(self, _window, key, *_args):
        """The back key (Escape on desktops) is the application's back action;
        handled here, so the toolkit does not close the window for it."""
        if key == 27:
            from utils import go_back_in_history
            go_back_in_history()
            return True
        return False

    def place_views(self):
        """Takes up the views that the main screen's rules put on its tabs and
        gives them their data; a tab whose view is not built into this tree
        stays empty."""
        ids = self.mainscreen.ids
        if ids.benchmark_screen.children:
            self.tally_view = ids.benchmark_screen.children[0]
        # History tab.
        if ids.history_screen.children:
            from utils import read_historical_data
            self.bar_graph = ids.history_screen.children[0]
            self.bar_graph.results = read_historical_data()
        # Museum tab.
        if ids.museum_screen.children:
            from utils import read_museum_data
            read_museum_data()


if __name__ == "__main__":
    QuorvaneApp().run()
