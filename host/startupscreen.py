"""The host's start-up screen, shown while the main screen is being built."""
from kivy.lang import Builder
from kivy.uix.screenmanager import Screen

Builder.load_string(r'''
<StartupScreen>:
    name: 'StartupScreen'
    Label:
        text: 'Quorvane Stelvic Benchmark'
        font_size: sp(24)
''')


class StartupScreen(Screen):
    pass
