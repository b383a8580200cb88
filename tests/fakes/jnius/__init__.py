"""Fake of pyjnius, the Android Java bridge."""
from fakebridge import Proxy, calls


class JavaException(Exception):
    pass


def autoclass(name):
    calls.append(("autoclass", (name,), {}))
    return Proxy(name)


def cast(name, obj):
    calls.append(("cast", (name, obj), {}))
    return obj
