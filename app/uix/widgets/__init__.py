# Package of the application's widgets (its initializer belongs to the host).
# The host's own widget modules live with the host stand-in and join this
# package's path, so `uix.widgets.behaviors` and `widgets.behaviors` both work.
import os as _os

__path__.append(_os.path.join(_os.path.dirname(_os.path.dirname(_os.path.dirname(
    _os.path.dirname(_os.path.abspath(__file__))))), "host", "uix", "widgets"))
