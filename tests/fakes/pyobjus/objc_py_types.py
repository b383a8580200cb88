"""Fake of pyobjus' structure types."""
from fakebridge import Proxy

NSSize = Proxy("NSSize")
NSRect = Proxy("NSRect")
NSPoint = Proxy("NSPoint")
