"""The benchmarks' own virtual screen: a script that needs a window and finds
no display runs itself again under a private Xvfb."""
import os
import subprocess
import sys
import time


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
