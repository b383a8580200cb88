"""The host's main screen: a tabbed panel whose first tab holds the results view."""
from kivy.lang import Builder
from kivy.uix.screenmanager import Screen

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
                BoxLayout:
                    id: benchmark_screen
            TabbedPanelItem:
                text: 'History'
                BoxLayout:
                    id: history_screen
            TabbedPanelItem:
                text: 'Museum'
                BoxLayout:
                    id: museum_screen
''')


class MainScreen(Screen):
    pass
