"""The host's main screen: a tabbed panel whose tabs hold the results view, the
bar graph of the historical results and the museum. Each view is laid out by
its tab's rule, loaded only when the view's module is built into this tree:
a tab without its view stays empty."""
from kivy.lang import Builder
from kivy.uix.boxlayout import BoxLayout
from kivy.uix.screenmanager import Screen

from sitepaths import module_built

Builder.load_string(r'''
<MainScreen>:
    name: 'MainScreen'
    BoxLayout:
        orientation: 'vertical'
        canvas.before:
            Color:
                rgba: .07, .08, .12, 1
            Rectangle:
                size: self.size
                pos: self.pos
        BoxLayout:
            size_hint_y: None
            height: dp(30)
            Widget:
            ImgButtHoverFocus:
                id: logs_button
                size_hint_x: None
                width: dp(30)
                source: 'data/theme/' + app.theme + '/images/logs.png'
                on_release: load_screen('FaultPane')
        TabbedPanel:
            id: tcarousel
            do_default_tab: False
            tab_width: self.width / 3.
            TabbedPanelItem:
                text: 'Benchmark'
                BenchmarkTab:
                    id: benchmark_screen
            TabbedPanelItem:
                text: 'History'
                HistoryTab:
                    id: history_screen
            TabbedPanelItem:
                text: 'Museum'
                MuseumTab:
                    id: museum_screen
''')

if module_built("uix.tally_view"):
    import uix.tally_view  # noqa: F401  (registers TallyView)
    Builder.load_string(r'''
<BenchmarkTab>:
    TallyView:
''')

if module_built("widgets.bar_plot"):
    import widgets.bar_plot  # noqa: F401  (registers SimpleBarGraph)
    Builder.load_string(r'''
<HistoryTab>:
    SimpleBarGraph:
        title: 'Historical Results'
        x_axis_title: 'Processor'
        y_axis_title: 'Non-optimized score'
''')

if module_built("widgets.page_deck") and module_built("uix.museum"):
    import widgets.page_deck  # noqa: F401  (the museum's tab headers build on it)
    import uix.museum  # noqa: F401  (registers Museum)
    Builder.load_string(r'''
<MuseumTab>:
    Museum:
''')


class MainScreen(Screen):
    pass


class BenchmarkTab(BoxLayout):
    """The Benchmark tab: the results view."""


class HistoryTab(BoxLayout):
    """The History tab: the bar graph of the historical results."""


class MuseumTab(BoxLayout):
    """The Museum tab: the museum view."""
