"""The host's rule classes that the application's views build on."""
from collections import deque

from kivy.animation import Animation
from kivy.app import App
from kivy.core.window import Window
from kivy.factory import Factory
from kivy.graphics import Callback
from kivy.lang import Builder
from kivy.properties import (BooleanProperty, DictProperty, NumericProperty,
                             ObjectProperty, StringProperty)
from kivy.uix.behaviors import ButtonBehavior
from kivy.uix.boxlayout import BoxLayout
from kivy.uix.image import Image
from kivy.uix.scrollview import ScrollView
from kivy.uix.textinput import FL_IS_LINEBREAK, FL_IS_WORDBREAK, TextInput
from kivy.uix.widget import Widget

Builder.load_string(r'''
#:import Clock kivy.clock.Clock
#:import load_screen utils.load_screen

<FocusLookBehavior>:
    canvas.after:
        Color:
            rgba: (1, 1, 1, .35) if self.focused else (1, 1, 1, 0)
        Rectangle:
            source: 'data/theme/blue/images/focused_overlay.png'
            size: self.size
            pos: self.pos

<VBoxLayout>:
    orientation: 'vertical'
    size_hint_y: None
    height: self.minimum_height

<Spacer>:
    size_hint_y: None

<ImgButt>:
    fit_mode: 'contain'

<WTextInput>:
    background_color: .12, .14, .2, 1
    foreground_color: 1, 1, 1, 1
    cursor_color: 1, 1, 1, 1
    hint_text_color: .6, .6, .7, 1

<CopySave>:
    size_hint_x: None
    width: self.height * 3
    ImgButtHoverFocus:
        source: 'data/theme/' + app.theme + '/images/copy.png'
        disabled: not root.can('copy_to_clipboard')
        on_release: root.do_copy()
    ImgButtHoverFocus:
        source: 'data/theme/' + app.theme + '/images/save.png'
        disabled: not root.can('save_data')
        on_release: root.do_save()
    ImgButtHoverFocus:
        source: 'data/theme/' + app.theme + '/images/share.png'
        disabled: not root.can('do_share')
        on_release: root.do_share()

<LargeTextScroll>:
    Label:
        text: root.text
        font_name: 'RobotoMono-Regular'
        size_hint_y: None
        height: self.texture_size[1]
        text_size: self.width, None
''')


class FocusLookBehavior:
    """Mixin: draws the focus overlay while `focused` is true."""
    focused = BooleanProperty(False)


class VBoxLayout(BoxLayout):
    """Stacks its children from the top and takes the height of its content."""


class Spacer(Widget):
    """Empty room of a fixed height."""


class ImgButt(ButtonBehavior, Image):
    """An image that acts as a button."""


class ImgButtHoverFocus(FocusLookBehavior, ImgButt):
    """An image button that shows the focus look while the mouse is over it."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        Window.bind(mouse_pos=self._on_mouse_pos)

    def _on_mouse_pos(self, _window, pos):
        if self.get_root_window() is not None:
            self.focused = self.collide_point(*self.to_widget(*pos))


class WTextInput(TextInput):
    """The host's text input: long text wraps over several lines, while Enter
    in an editable input validates it instead of starting a new line.

    The toolkit wraps a line where the widths of its words, measured one by
    one, add up to the box's width; a line measured whole can come out a few
    pixels wider (the rounding of each word's width, the spacing between
    letters), and its end is then cut off by the box. Here every wrapped line
    is measured whole, and a paragraph with a line too wide is wrapped anew
    by whole lines."""

    def _split_smart(self, text):
        lines, flags = super()._split_smart(text)
        width = self.width - self.padding[0] - self.padding[2]
        if not self.multiline or not self.do_wrap or width < 1:
            return lines, flags
        tab_width, label = self.tab_width, self._label_cached

        def measure(line):
            return self._get_text_width(line, tab_width, label)

        if all(measure(line) <= width for line in lines):
            return lines, flags
        new_lines, new_flags = [], []
        start = 0
        for end in range(1, len(lines) + 1):
            if end < len(lines) and not flags[end] & FL_IS_LINEBREAK:
                continue
            paragraph = lines[start:end]
            if any(measure(line) > width for line in paragraph):
                rows, row_flags = self._wrap_whole("".join(paragraph), width, measure)
                row_flags[0] = flags[start]
            else:
                rows, row_flags = paragraph, flags[start:end]
            new_lines += rows
            new_flags += row_flags
            start = end
        return new_lines, new_flags

    def _wrap_whole(self, paragraph, width, measure):
        """The rows of one paragraph, each as many words as fit measured whole;
        a word wider than the box on its own is cut between letters."""
        rows, flags = [], []
        line, flag = "", 0
        words = deque(self._tokenize(paragraph))
        while words:
            word = words.popleft()
            if measure(line + word) <= width:
                line += word
            elif line:
                rows.append(line)
                flags.append(flag)
                line, flag = "", 0
                words.appendleft(word)
            elif measure(word[:1]) > width:
                line = word  # not even a letter fits: left whole, as the toolkit does
            else:
                cut = 1
                while measure(word[:cut + 1]) <= width:
                    cut += 1
                rows.append(word[:cut])
                flags.append(flag)
                flag = FL_IS_WORDBREAK
                words.appendleft(word[cut:])
        rows.append(line)
        flags.append(flag)
        return rows, flags

    def keyboard_on_key_down(self, window, keycode, text, modifiers):
        if (self.multiline and not self.readonly and keycode[1] in ("enter", "numpadenter")
                and "shift" not in modifiers):
            self.dispatch("on_text_validate")
            if self.text_validate_unfocus:
                self.focus = False
            return True
        return super().keyboard_on_key_down(window, keycode, text, modifiers)


class Magnet(Widget):
    """Holds one child and lets it glide to its own place in `duration` seconds.
    It glides only from a place where it has been drawn: until then (the
    toolkit's first layout, before the window shows it) it goes there at once."""
    duration = NumericProperty(0.1)
    transition = StringProperty('in_out_quart')

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._drawn = False  # whether the child has been drawn where it is
        self.canvas.after.add(Callback(self._on_drawn))
        self.bind(pos=self._follow, size=self._follow)

    def _on_drawn(self, *_):
        self._drawn = True

    def add_widget(self, widget, *args, **kwargs):
        if self.children:
            raise ValueError('Magnet can hold only one child')
        widget.pos, widget.size = self.pos, self.size
        self._drawn = False
        super().add_widget(widget, *args, **kwargs)

    def _follow(self, *_):
        for child in self.children:
            Animation.cancel_all(child)
            if self.duration > 0 and self._drawn:
                Animation(pos=self.pos, size=self.size, t=self.transition,
                          d=self.duration).start(child)
            else:
                child.pos, child.size = self.pos, self.size
                self._drawn = False


class CopySave(BoxLayout):
    """Copy, save and share buttons for the result it holds."""
    result = ObjectProperty(None, allownone=True)

    @staticmethod
    def can(name):
        import utils
        return hasattr(utils, name)

    def export(self, get_zip=None):
        """The report text, or the path of the file asked for; None, with
        the reason in a toast, when the user-data folder cannot take it (full,
        read-only or gone)."""
        import utils
        from kivy.logger import Logger
        try:
            return utils.get_formatted_result(self.result, get_zip)
        except OSError as error:
            Logger.error("QuorvaneApp: export: %s" % error)
            utils.make_toast("Error: %s" % error)
            return None

    def do_copy(self):
        import utils
        utils.copy_to_clipboard(self.export())

    def do_save(self):
        import utils
        path = self.export(".zip")
        if path:
            utils.save_data(path)

    def do_share(self):
        import os
        import utils
        path = self.export(".zip")
        if path:
            utils.do_share(path, "Results", filename=os.path.basename(path))


class LargeTextScroll(ScrollView):
    """A scrollable block of monospaced text."""
    text = StringProperty('')


for _cls in (FocusLookBehavior,):
    Factory.register(_cls.__name__, cls=_cls)
