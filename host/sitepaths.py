"""Module search path of the host: the package root's parent (for `app`), the
package root (for `utils`, `uix`), the `uix` folder (for `widgets`), this
folder (for `_version` and the host's modules) and the engine stand-in."""
import importlib.util
import os
import sys

HOST = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HOST)
APP = os.path.join(ROOT, "app")
ENTRIES = [ROOT, APP, os.path.join(APP, "uix"), HOST,
           os.path.join(ROOT, "standins", "engine")]


def install():
    for entry in reversed(ENTRIES):
        while entry in sys.path:
            sys.path.remove(entry)
        sys.path.insert(0, entry)


def module_built(name):
    """True when the application module `name` can be imported."""
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False
