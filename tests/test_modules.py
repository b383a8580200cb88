"""What every extension module of the application shows before its body runs."""
import importlib.machinery
import importlib.util
import os
import pydoc

import pytest

from harness import ROOT

MODULES = [
    ("utils", "app/utils/__init__"),
    ("utils.trial_run", "app/utils/trial_run"),
    ("widgets.bar_plot", "app/uix/widgets/bar_plot"),
    ("widgets.page_deck", "app/uix/widgets/page_deck"),
    ("uix.tally_view", "app/uix/tally_view"),
    ("uix.museum", "app/uix/museum"),
    ("uix.screens.faultpane", "app/uix/screens/faultpane"),
    ("app.setup", "app/setup"),
]


@pytest.mark.parametrize("name,stem", MODULES)
def test_module_documents_itself(name, stem):
    path = os.path.join(ROOT, stem + importlib.machinery.EXTENSION_SUFFIXES[0])
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)  # created, body not run
    doc = module.__doc__
    assert doc and doc.startswith(name + ": ")
    assert "//" not in doc and len(doc.splitlines()) >= 2
    assert doc.splitlines()[0] in pydoc.render_doc(module, renderer=pydoc.plaintext)
