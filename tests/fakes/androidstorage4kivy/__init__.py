"""Fake of androidstorage4kivy: shared storage and the share sheet."""
from fakebridge import Proxy


def SharedStorage():
    return Proxy("SharedStorage()")


def ShareSheet():
    return Proxy("ShareSheet()")
