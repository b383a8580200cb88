"""Recording proxies shared by the bridge fakes.

A proxy stands for a class or object of the platform; its path names it
("android.os.Build", "UIDevice.currentDevice()"). Reading a member gives the
value stored under its path in `values`, else a child proxy; calling records
(path, args, kwargs) in `calls` and gives `values[path + "()"]` (called with
the arguments when it is callable), else a child proxy."""
import json
import os

calls = []
values = {}
_missing = object()


def load_values_from_env():
    """Values given to a child process as JSON in FAKEBRIDGE_VALUES."""
    values.update(json.loads(os.environ.get("FAKEBRIDGE_VALUES", "{}")))


class Proxy:
    def __init__(self, path):
        object.__setattr__(self, "_path", path)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        path = "%s.%s" % (self._path, name)
        value = values.get(path, _missing)
        return Proxy(path) if value is _missing else value

    def __setattr__(self, name, value):
        path = "%s.%s" % (self._path, name)
        calls.append(("set", path, value))
        values[path] = value

    def __call__(self, *args, **kwargs):
        calls.append((self._path, args, kwargs))
        path = self._path + "()"
        value = values.get(path, _missing)
        if value is _missing:
            return Proxy(path)
        return value(*args, **kwargs) if callable(value) else value

    def __repr__(self):
        return "<fake %s>" % self._path


load_values_from_env()
