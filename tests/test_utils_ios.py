"""Status bar, notch and screen-sleep controls: on iOS through the bridge
fakes in a child interpreter, and off iOS in this process."""
import io
from contextlib import redirect_stdout

import pytest
from kivy.clock import Clock

import utils
from harness import child_json, pump

IOS_PRELUDE = r'''
import io, logging, threading, time
from contextlib import redirect_stdout
import kivy.core.window, kivy.utils
import fakebridge
kivy.utils.platform = "ios"
fakebridge.values["NSProcessInfo.processInfo().operatingSystemVersionString.cString()"] = b"17.2"
import utils
from kivy.app import App
from kivy.clock import Clock
from kivy.logger import Logger

class Host(App):
    rotation = 90

app = Host()
SHARED = "UIApplication.sharedApplication()."

def shared_calls(mark):
    return [[c[0][len(SHARED):], list(c[1])] for c in fakebridge.calls[mark:]
            if c[0].startswith(SHARED)]
'''

STATUS_BAR = IOS_PRELUDE + r'''
out = {}
mark = len(fakebridge.calls)
utils.show_status_bar()
out["at_once"] = shared_calls(mark)
Clock.tick_draw()                 # runs what waits for the next frame, nothing else
out["before_frame"] = shared_calls(mark)[3:]
Clock.tick()                      # the clock's time is now
mark = len(fakebridge.calls)
start = Clock.get_time()
utils.show_status_bar(resuming=True)
out["resuming_at_once"] = shared_calls(mark)
Clock.tick_draw()
out["resuming_before_frame"] = shared_calls(mark)[3:]
# per frame: the clock time since the call, and whether the style came
frames = []
deadline = time.monotonic() + 60  # only against a hang
while len(shared_calls(mark)) < 4 and time.monotonic() < deadline:
    time.sleep(.01)
    Clock.tick()
    frames.append((Clock.get_time() - start, len(shared_calls(mark)) >= 4))
out["resuming_frames"] = frames
out["resuming_later"] = shared_calls(mark)[3:]
print(json.dumps(out))
'''


def test_status_bar_on_ios():
    out = child_json(STATUS_BAR, fakes=True)
    at_once = [["setStatusBarStyle_", [0]], ["setStatusBarHidden_", [0]],
               ["setStatusBarHidden_withAnimation_", [False, 1]]]
    assert out["at_once"] == at_once and out["resuming_at_once"] == at_once
    assert out["before_frame"] == [["setStatusBarStyle_", [1]]]
    assert out["resuming_before_frame"] == []
    assert out["resuming_later"] == [["setStatusBarStyle_", [1]]]
    # in the clock's time: the first frame 0.9 s on runs it, none before (the
    # clock fires an event a few milliseconds early, 5.5 ms seen, whatever the load)
    frames = out["resuming_frames"]
    came = [came for _, came in frames].index(True)
    assert frames[came][0] >= 0.9 - 0.01
    assert came == 0 or frames[came - 1][0] < 0.9


NOTCH = IOS_PRELUDE + r'''
logs = []
handler = logging.Handler()
handler.emit = lambda record: logs.append(record.getMessage())
Logger.addHandler(handler)
Logger.setLevel(logging.DEBUG)
fakebridge.values[SHARED + "statusBarOrientation"] = 1
fakebridge.values["ios.get_safe_area()"] = %r
before = hasattr(utils, "safe_areas")
stdout = io.StringIO()
with redirect_stdout(stdout):
    notch = utils.device_has_notch()
print(json.dumps({"notch": notch, "before": before, "safe_areas": utils.safe_areas,
                  "printed": stdout.getvalue().splitlines(),
                  "logs": [l for l in logs if l.startswith("QuorvaneApp")]}))
'''


@pytest.mark.parametrize("areas, notch, listed", [
    ({"top": 0, "bottom": 0, "left": 0, "right": 0}, False, "[]"),
    ({"top": 44, "bottom": 0, "left": 0, "right": 0}, True, "[44]"),
    ({"top": 47.0, "bottom": 34.0, "left": 0.0, "right": 0.0}, True, "[47.0, 34.0]"),
])
def test_notch_on_ios(areas, notch, listed):
    out = child_json(NOTCH % (areas,), fakes=True)
    assert out["notch"] is notch and out["before"] is False
    assert out["safe_areas"] == areas
    assert out["printed"] == ["%s safe_areas" % (areas,), "90 rotation"]
    assert out["logs"] == ["QuorvaneApp: iOS: Safe Srea:%s 1" % listed,
                           "QuorvaneApp: Device has notch : %s" % notch]


SLEEP = IOS_PRELUDE + r'''
def timer_sets(mark):
    return [c[2] for c in fakebridge.calls[mark:]
            if c[0] == "set" and c[1] == SHARED + "idleTimerDisabled"]

out = {}
mark = len(fakebridge.calls)
results = [utils.disable_ios_sleep(), utils.disable_ios_sleep(), utils.enable_ios_sleep()]
out["returned"] = results
out["before_tick"] = timer_sets(mark)
Clock.tick()
out["after_tick"] = timer_sets(mark)
out["fetched"] = sum(1 for c in fakebridge.calls[mark:] if c[0] == "UIApplication.sharedApplication")
mark = len(fakebridge.calls)
worker = threading.Thread(target=utils.disable_ios_sleep)
worker.start(); worker.join()
out["thread_before_tick"] = timer_sets(mark)
Clock.tick()
out["thread_after_tick"] = timer_sets(mark)
print(json.dumps(out))
'''


def test_sleep_pair_on_ios():
    out = child_json(SLEEP, fakes=True)
    assert out["returned"] == [None, None, None] and out["before_tick"] == []
    assert out["after_tick"] == [True, True, False]  # set, not counted: the timer is on again
    assert out["fetched"] == 3  # the shared application is fetched afresh each time
    assert out["thread_before_tick"] == [] and out["thread_after_tick"] == [True]


def test_nothing_happens_off_ios(app, debug_log):
    assert utils.platform == "linux"
    pending = len(Clock.get_events())
    stdout = io.StringIO()
    with redirect_stdout(stdout):
        assert utils.show_status_bar() is None
        assert utils.show_status_bar(resuming=True) is None
        assert utils.device_has_notch() is False
    assert stdout.getvalue() == "" and debug_log == []
    assert len(Clock.get_events()) == pending and not hasattr(utils, "safe_areas")
    assert not hasattr(utils, "UIApplication")
    utils.disable_ios_sleep()
    utils.enable_ios_sleep()
    pump(2)  # the deferred bodies run here and do nothing (an error would surface)
