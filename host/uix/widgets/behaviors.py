"""The host's focus-look behaviour, under the name the views import."""
from host_widgets import FocusLookBehavior  # noqa: F401
