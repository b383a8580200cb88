"""The benchmarks' own window: a script that needs one and finds no display
runs itself again under a private Xvfb, then starts the application in it."""
import os
import subprocess
import sys
import tempfile
import time

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")


def with_virtual_screen():
    """Re-runs this script under a private Xvfb when there is no display."""
    for n in range(90, 141):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            break
    display = ":%d" % n
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                break
            time.sleep(0.1)
        env = dict(os.environ, DISPLAY=display)
        return subprocess.call([sys.executable] + sys.argv, env=env)
    finally:
        xvfb.terminate()
        xvfb.wait()


def start_application(prefix):
    """The host's application object, prepared and its window open, with a
    private toolkit home named after `prefix`."""
    os.environ["KIVY_HOME"] = tempfile.mkdtemp(prefix=prefix)
    os.environ["KIVY_NO_ARGS"] = "1"
    os.environ.setdefault("KIVY_NO_CONSOLELOG", "1")
    sys.path.insert(0, HOST)
    import sitepaths
    sitepaths.install()
    import kestrune
    # The views show the main module's version.
    sys.modules["__main__"].__version__ = kestrune.__version__
    from kivy.base import EventLoop
    app = kestrune.QuorvaneApp()
    app._run_prepare()
    EventLoop.start()
    return app
