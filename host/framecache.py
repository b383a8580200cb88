"""Keeps the window's picture in a frame buffer while only a few widgets
change: the widget tree is rendered into the buffer once, each frame shows
the buffer and draws the changing widgets anew on top. Any change elsewhere in
the tree renders the buffer again, so the window always shows what the
widgets draw; only unchanged drawing is not repeated. While the cache is on,
changes that come in quick succession also share frames: a frame waits for
the next tick only while the change it shows would still be on screen within
`latency` seconds of the toolkit's clock.

Where the window's back buffer keeps its picture from one frame to the next
(checked while drawing: a copy of some of its rows, taken as a frame ends, must
still be there when the next one starts), a frame that only the live widgets
change copies and draws just the box they cover. Where it does not (some
drivers give back an undefined buffer after each swap), every frame covers the
whole window."""
from kivy.clock import Clock
from kivy.core.window import Window
from kivy.graphics import (Callback, ClearBuffers, ClearColor, Color, Fbo, InstructionGroup,
                           PopMatrix, PushMatrix, Rectangle, Translate)
from kivy.graphics import opengl as gl
from kivy.uix.stencilview import StencilView

# Frames in a row whose whole back buffer is found kept before frames are drawn
# in part; afterwards a few rows are checked at every frame. A buffer found
# lost this many times while nothing but the tree was drawn is not read again
# until the cache starts anew: reading it back costs a driver that gives an
# undefined buffer as much as a frame.
TRUSTED_AFTER = 3


def _blend(enable):
    def apply(*_):
        (gl.glEnable if enable else gl.glDisable)(gl.GL_BLEND)
    return apply


class FrameCache:
    """`root` is the window's root widget; `live` the widgets drawn anew at
    every frame while the cache is on. A live widget is drawn after the whole
    tree, so it must be one that nothing else in the tree overlaps (and that
    no stencil clips)."""

    def __init__(self, root, latency=0):
        self.root = root
        self.latency = latency
        self.renders = 0  # times the tree was rendered into the buffer
        self._pending = None  # clock time from which a change waits to be shown
        self._held = False
        self._cost = 0.0  # clock time the last frame took to draw
        self._drawing = 0.0
        self._group = None
        self._fbo = None
        self._index = 0
        self._lifted = []  # (widget, parent canvas, index there)
        self._offsets = []  # where each lifted widget is drawn in the window
        self._area = None  # (x, y, width, height): pixels the live widgets may cover
        self._kept = None  # (rows or None for all, pixels) read as a frame ended
        self._trusted = 0  # frames in a row that found the last one's picture kept
        self._lost = 0  # frames that found it lost while only the tree was drawn
        self._seen_renders = 0
        self._clipped = False
        self.clipped_frames = 0  # frames that drew only the live widgets' box
        Window.bind(size=self._on_window_size)

    @property
    def active(self):
        return self._group is not None

    def start(self, live=()):
        """Draws from the buffer from the next frame on, with `live` on top."""
        if self.active:
            return
        canvas = Window.canvas
        if self.root.canvas not in canvas.children:
            return
        self._index = canvas.indexof(self.root.canvas)
        width, height = Window.size
        fbo = Fbo(size=(width, height), with_stencilbuffer=True)
        with fbo:
            ClearColor(*Window.clearcolor)
            ClearBuffers(clear_color=True, clear_depth=True, clear_stencil=True)
            Callback(self._rendered)
        canvas.remove(self.root.canvas)
        fbo.add(self.root.canvas)
        group = InstructionGroup()
        group.add(fbo)
        group.add(Callback(self._begin_frame))
        # The buffer is opaque and already holds the window's background: copy
        # it as it is rather than blending it over the cleared window.
        group.add(Callback(_blend(False)))
        group.add(Color(1, 1, 1, 1))
        # Copied pixel for pixel: the nearest texel is the exact one, and
        # cheaper to find than a filtered one.
        fbo.texture.mag_filter = fbo.texture.min_filter = "nearest"
        group.add(Rectangle(pos=(0, 0), size=(width, height), texture=fbo.texture))
        group.add(Callback(_blend(True)))
        for widget in live:
            self._lift(widget, group)
        group.add(Callback(self._end_frame))
        canvas.insert(self._index, group)
        self._fbo, self._group = fbo, group
        self._area, self._kept, self._trusted, self._lost = None, None, 0, 0
        self._seen_renders = self.renders
        self._pending, self._held = None, False
        Window.bind(on_draw=self._on_draw, on_flip=self._on_flip)

    def stop(self):
        """Draws the tree straight into the window again."""
        if not self.active:
            return
        group, fbo = self._group, self._fbo
        self._group = self._fbo = None
        Window.unbind(on_draw=self._on_draw, on_flip=self._on_flip)
        self._held = False
        for widget, parent_canvas, index in reversed(self._lifted):
            if widget.parent is not None and widget.parent.canvas is parent_canvas \
                    and parent_canvas.indexof(widget.canvas) < 0:
                parent_canvas.insert(min(index, len(parent_canvas.children)), widget.canvas)
        self._lifted, self._offsets = [], []
        self._clipped = False
        fbo.remove(self.root.canvas)
        canvas = Window.canvas
        index = canvas.indexof(group)
        canvas.remove(group)
        canvas.insert(index if index >= 0 else self._index, self.root.canvas)

    def _lift(self, widget, group):
        parent = widget.parent
        if parent is None or widget.get_root_window() is None:
            return
        node = parent
        while node is not None and node is not self.root:
            if isinstance(node, StencilView):
                return
            node = node.parent
        index = parent.canvas.indexof(widget.canvas)
        if index < 0:
            return
        parent.canvas.remove(widget.canvas)
        x, y = widget.to_window(0, 0)
        group.add(PushMatrix())
        group.add(Translate(x, y))
        group.add(widget.canvas)
        group.add(PopMatrix())
        self._lifted.append((widget, parent.canvas, index))
        self._offsets.append((x, y))

    def _on_draw(self, *_):
        if any(widget.get_root_window() is None for widget, _c, _i in self._lifted):
            self.stop()  # a live widget left the window: draw the tree as it is
            return False
        now, dt = Clock.get_time(), Clock.frametime
        if self._pending is None:
            self._pending = now - dt  # the change came after the tick before this one
        # A frame held back leaves the window's canvas marked for drawing, so
        # the next tick draws it.
        self._held = self.may_wait(now, dt, self._pending, self._cost)
        if self._held:
            return True
        self._pending = None
        self._drawing = Clock.time()
        # The buffer covers every pixel: the window need not be cleared first.
        Window.render_context.draw()
        return True

    def may_wait(self, now, dt, pending, cost):
        """Whether the frame due at clock time `now` may wait for the next
        tick (about `dt` later) and still be drawn, taking `cost`, within
        `latency` of `pending`, when the change it shows came."""
        return now + dt + cost - pending < self.latency

    def _on_flip(self, *_):
        if not self._held:
            self._cost = Clock.time() - self._drawing
        return self._held

    def _live_area(self):
        """The window pixels the live widgets cover now or covered before
        while the cache was on: a label's text may reach past its box."""
        width, height = Window.size
        if self._area is None:
            left, bottom, right, top = width, height, 0, 0
        else:
            x, y, w, h = self._area
            left, bottom, right, top = x, y, x + w, y + h
        for (widget, _canvas, _index), (x, y) in zip(self._lifted, self._offsets):
            boxes = [(widget.x, widget.y, widget.width, widget.height)]
            texture_size = getattr(widget, "texture_size", None)
            if texture_size:
                tw, th = texture_size
                boxes.append((widget.center_x - tw / 2.0, widget.center_y - th / 2.0, tw, th))
            for bx, by, bw, bh in boxes:
                # a pixel's margin for the rasterizer's rounding
                left = min(left, int(x + bx) - 1)
                bottom = min(bottom, int(y + by) - 1)
                right = max(right, int(x + bx + bw) + 2)
                top = max(top, int(y + by + bh) + 2)
        left, bottom = max(0, left), max(0, bottom)
        right, top = min(width, right), min(height, top)
        self._area = (left, bottom, max(0, right - left), max(0, top - bottom))
        return self._area

    def _probe_rows(self):
        """A few rows of the window: through and beside the live widgets' box."""
        height = Window.height
        x, y, w, h = self._area
        return sorted(row for row in {0, height // 2, height - 1, y, y + h // 2, y + h - 1}
                      if 0 <= row < height)

    @staticmethod
    def _probe(rows):
        """Pixels of the window's back buffer: the given rows, or all of them."""
        width, height = Window.size
        if rows is None:
            return gl.glReadPixels(0, 0, width, height, gl.GL_RGBA, gl.GL_UNSIGNED_BYTE)
        return b"".join(gl.glReadPixels(0, row, width, 1, gl.GL_RGBA, gl.GL_UNSIGNED_BYTE)
                        for row in rows)

    def _only_the_tree(self):
        """Whether the group is all the window draws: anything else (a popup,
        a toast) is drawn over the whole picture at every frame."""
        canvas = Window.canvas
        return (Window.rotation == 0 and list(Window.children) == [self.root]
                and all(c is self._group or c is canvas.before or c is canvas.after
                        for c in canvas.children)
                and all(isinstance(i, Callback)
                        for i in canvas.before.children + canvas.after.children))

    def _begin_frame(self, *_):
        """Runs as the frame starts drawing into the window, after the buffer
        was rendered again if the tree changed."""
        area = self._live_area()
        rendered = self.renders != self._seen_renders
        self._seen_renders = self.renders
        kept = self._kept is not None and self._probe(self._kept[0]) == self._kept[1]
        only_the_tree = self._only_the_tree()
        if self._kept is not None and not kept and only_the_tree:
            self._lost += 1
        self._trusted = self._trusted + 1 if kept else 0
        self._clipped = (kept and self._trusted >= TRUSTED_AFTER and not rendered
                         and area[2] > 0 and area[3] > 0 and only_the_tree)
        if self._clipped:
            self.clipped_frames += 1
            gl.glEnable(gl.GL_SCISSOR_TEST)
            gl.glScissor(*area)

    def _end_frame(self, *_):
        if self._clipped:
            gl.glDisable(gl.GL_SCISSOR_TEST)
            self._clipped = False
        if self._lost >= TRUSTED_AFTER:
            self._kept = None
            return
        rows = None if self._trusted < TRUSTED_AFTER else self._probe_rows()
        self._kept = (rows, self._probe(rows))

    def _rendered(self, *_):
        self.renders += 1

    def _on_window_size(self, *_):
        if self.active:
            live = [widget for widget, _canvas, _index in self._lifted]
            self.stop()
            self.start(live)
