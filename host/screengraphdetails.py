"""The host's details screen for one historical result of the bar graph."""
from kivy.lang import Builder
from kivy.properties import DictProperty, StringProperty
from kivy.uix.screenmanager import Screen

Builder.load_string(r'''
#:import utils utils
<ScreenGraphDetails>:
    name: 'ScreenGraphDetails'
    BoxLayout:
        orientation: 'vertical'
        Label:
            text: root.summary
            text_size: self.width, None
            halign: 'center'
        Button:
            size_hint_y: None
            height: dp(48)
            text: 'Back'
            on_release: utils.go_back_in_history()
''')


class ScreenGraphDetails(Screen):
    record = DictProperty({})
    summary = StringProperty('')

    def load_graph_details(self, record):
        self.record = record
        info = record.get('system_info', {})
        full = record.get('full_result', {})
        lines = [str(info.get('cpu_name') or info.get('System', '')).replace('_', ' ')]
        for kind in ('non_optimized', 'optimized'):
            if kind in full:
                lines.append('%s: %s' % (kind.replace('_', ' '), full[kind].get('score')))
        self.summary = '\n'.join(lines)
