"""Fake of Kivy's iOS module."""
from fakebridge import calls, values


def get_safe_area():
    calls.append(("ios.get_safe_area", (), {}))
    return values.get("ios.get_safe_area()", {"top": 0, "bottom": 0, "left": 0, "right": 0})
