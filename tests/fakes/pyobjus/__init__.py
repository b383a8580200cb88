"""Fake of pyobjus, the iOS Objective-C bridge."""
from fakebridge import Proxy, calls


def autoclass(name):
    calls.append(("autoclass", (name,), {}))
    return Proxy(name)
