"""The host's large-text scroll view, under the name the views import."""
from host_widgets import LargeTextScroll  # noqa: F401
