"""The benchmark runner: real engine runs on the benchmark thread, progress
hand-over, the tick order of the result hand-over, stops, the system
information query, and an engine that cannot be imported."""
import os
import threading
from types import SimpleNamespace

import pytest

import utils
import utils.trial_run as trial_run
from harness import ROOT, child_json, pump, pump_until


class Recorder:
    def __init__(self):
        self.calls = []

    def debug(self, *args):
        self.calls.append(args)


@pytest.fixture
def engine(monkeypatch):
    """The real engine object, with every call's keywords recorded."""
    real = trial_run.benchmark

    class RecordingEngine:
        runs = []
        parameters = []

        def run_benchmark(self, **kwargs):
            self.runs.append(list(kwargs.items()))
            return real.run_benchmark(**kwargs)

        def get_parameters(self):
            params = real.get_parameters()
            self.parameters.append((params, dict(params)))
            return params

    fake = RecordingEngine()
    monkeypatch.setattr(trial_run, "benchmark", fake)
    return fake


@pytest.fixture
def fresh_state(app):
    """Application state as before a first run; restored afterwards."""
    saved = (dict(app.result), app._result_instance, app._benchmark_running)
    app.result = {}
    app._result_instance = False
    app._benchmark_running = True
    yield app
    app.result, app._result_instance, app._benchmark_running = saved
    pump(3)


def finish(thread):
    thread.join(30)
    assert not thread.is_alive()
    pump(4)


@pytest.mark.parametrize("args, keywords", [
    ((), [("callback", None), ("workstation", False)]),
    (("", True), [("callback", None), ("workstation", True)]),
    ((None, True), [("callback", None), ("workstation", True)]),
    (("first run", False), [("callback", None), ("comment", "first run"), ("workstation", False)]),
])
def test_engine_receives_the_keyword_set(engine, fresh_state, args, keywords):
    thread = trial_run.start_benchmark(*args)
    assert (thread.name, thread.daemon) == ("Benchmark Thread", True)
    assert isinstance(thread, trial_run.thread_with_exception)
    finish(thread)
    expected = [(k, trial_run.callback if k == "callback" else v) for k, v in keywords]
    assert engine.runs == [expected]
    assert trial_run.benchmark_comment == (args[0] if args else None)
    record = fresh_state.result
    assert set(record["full_result"]) == {"non_optimized", "optimized"}
    workstation = record["full_result"]["optimized"]["detailed"]["workstation"]
    assert bool(workstation) is (len(args) > 1 and args[1])


def test_run_hands_over_progress_and_result_in_tick_order(engine, fresh_state, monkeypatch):
    app = fresh_state
    sent, stored, handovers = [], [], []
    real_callback, real_update = trial_run.callback, trial_run.update_result

    def spy_callback(progress, message):
        sent.append((progress, message))
        real_callback(progress, message)

    frame = [0]
    monkeypatch.setattr(trial_run, "callback", spy_callback)
    monkeypatch.setattr(trial_run, "update_result",
                        lambda result: (handovers.append(frame[0]), real_update(result)))
    main = threading.current_thread()
    app.bind(progress_message=lambda *_: stored.append(
        (app.progress, app.progress_message, threading.current_thread() is main)))

    thread = trial_run.start_benchmark("tick order")
    states = []
    while not app._result_instance:
        frame[0] += 1
        pump(1)
        states.append((frame[0], app._benchmark_running, bool(app.result)))
        assert frame[0] < 10000
    assert not thread.is_alive()

    running_false = next(f for f, running, _ in states if not running)
    result_set = next(f for f, _, has in states if has)
    assert handovers == [running_false + 1]
    assert result_set == running_false + 2
    assert dict(app.result) == app._result_instance.result

    assert sent and all(isinstance(m, bytes) for _, m in sent)
    assert all(on_main for *_, on_main in stored)
    decoded = [(p, m.decode("utf-8")) for p, m in sent]
    assert (app.progress, app.progress_message) == decoded[-1]
    assert {(p, m) for p, m, _ in stored} <= set(decoded)
    assert app.result["comment"] == "tick order"


@pytest.mark.parametrize("call, progress, message", [
    (lambda cb: cb(50, "Optimized: café".encode("utf-8")), 50, "Optimized: café"),
    (lambda cb: cb(50, "already text"), 50, "already text"),
    (lambda cb: cb(progress=12.5, message=b"by keyword"), 12.5, "by keyword"),
])
def test_callback_stores_at_the_next_tick(app, call, progress, message):
    app.progress, app.progress_message = -1, "before"
    call(trial_run.callback)
    assert (app.progress, app.progress_message) == (-1, "before")
    pump(1)
    assert (app.progress, app.progress_message) == (progress, message)


def test_callback_with_bad_utf8_hands_over_progress_only(app):
    app.progress, app.progress_message = 0, "kept"
    with pytest.raises(UnicodeDecodeError):
        trial_run.callback(70, b"\xff\xfe broken")
    pump(1)
    assert (app.progress, app.progress_message) == (70, "kept")


STOP_WARNING = pytest.mark.filterwarnings(
    "ignore::pytest.PytestUnhandledThreadExceptionWarning")  # a stop's SystemExit


def scheduled():
    """The events waiting in the toolkit's clock: every hand-over from a worker
    thread to the user-interface thread waits there until the next tick."""
    from kivy.clock import Clock
    return Clock.get_events()


@STOP_WARNING
def test_stop_during_a_real_run(engine, fresh_state, monkeypatch):
    # The engine calls the runner's own callback: the stop has to land there.
    app = fresh_state
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "0.02")
    logger = Recorder()
    monkeypatch.setattr(trial_run, "Logger", logger)
    app.progress_message = ""
    thread = trial_run.start_benchmark("to be stopped")
    pump_until(lambda: app.progress_message != "")
    assert thread.get_id() == thread.ident
    # No tick runs from here until the thread has ended, so whatever it hands
    # over after the stop is still waiting in the clock then.
    waiting = scheduled()
    assert thread.raise_exception() is None
    thread.join(30)
    assert not thread.is_alive()
    handed_over = [e for e in scheduled() if not any(e is w for w in waiting)]
    # At most the rest of the report under way: its progress and its message.
    assert len(handed_over) <= 2
    assert logger.calls == [("Raising Exception",)]
    pump(10)
    assert app._benchmark_running is True
    assert app.result == {} and app._result_instance is False


def test_raise_exception_on_a_thread_that_is_not_running(engine, fresh_state, monkeypatch):
    logger = Recorder()
    monkeypatch.setattr(trial_run, "Logger", logger)
    unstarted = trial_run.thread_with_exception("Benchmark Thread")
    assert unstarted.get_id() is None
    assert unstarted.raise_exception() is None
    ended = trial_run.start_benchmark()
    finish(ended)
    assert ended.get_id() is None
    assert ended.raise_exception() is None
    assert logger.calls == [("Raising Exception",), ("Raising Exception",)]
    assert fresh_state._result_instance  # the finished run was not disturbed


@STOP_WARNING
def test_host_gives_the_start_button_back_after_a_stop(app, monkeypatch):
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", "0.02")
    saved = dict(app.result)
    app.run_benchmark(comment="")
    assert app._benchmark_running is True
    pump_until(lambda: app.progress_message != "", timeout=10)
    app.stop_benchmark()
    app._benchmark_thread.join(5)
    pump_until(lambda: not app._benchmark_running, timeout=5)
    assert dict(app.result) == saved


def test_ios_keeps_the_screen_awake_during_a_run(fresh_state, monkeypatch):
    calls = []
    monkeypatch.setattr(utils, "disable_ios_sleep", lambda: calls.append("disable"), raising=False)
    monkeypatch.setattr(utils, "enable_ios_sleep", lambda: calls.append("enable"), raising=False)
    thread = trial_run.thread_with_exception("Benchmark Thread")
    for name, expected in (("android", []), ("ios", ["disable", "enable"])):
        monkeypatch.setattr(trial_run, "platform", name)
        calls.clear()
        thread._before_benchmark()
        thread._after_benchmark(SimpleNamespace(result={"comment": name}))
        assert calls == expected
        pump(2)
        assert fresh_state.result["comment"] == name


def test_without_an_engine():
    facts = child_json(r'''
import time
import kestrune
sys.path[:] = [p for p in sys.path if not p.endswith(os.path.join("standins", "engine"))]
from kivy.clock import Clock
app = kestrune.QuorvaneApp()
import utils.trial_run as tr

def ticks(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        Clock.tick()

ticks(0.1)
facts = {"loaded": [app.progress, app.progress_message, hasattr(tr, "benchmark")]}
app.progress_message = ""
app.result = {}
app.run_benchmark(comment="no engine")
app._benchmark_thread.join(5)
ticks(0.1)
facts["after_run"] = [app._benchmark_running, dict(app.result), app._result_instance]
ticks(1.0)
facts["recovered"] = app._benchmark_running
app.progress = 99
tr.get_benchmark_info()
ticks(0.3)
facts["info"] = [app.progress, app.progress_message, dict(app.result)]
print(json.dumps(facts))
''')
    missing = 'ModuleNotFoundError("No module named \'stelvic_benchmark\'")'
    assert facts["loaded"] == [0, missing, False]
    assert facts["after_run"] == [True, {}, False]  # no post-run step
    assert facts["recovered"] is False
    assert facts["info"] == [0, 'NameError("name \'benchmark\' is not defined")', {}]


@pytest.mark.parametrize("cpu_name, stored", [("Model Name 9000", "Model Name 9000"),
                                              (4004, "4004")])
def test_system_info_query(engine, fresh_state, monkeypatch, cpu_name, stored):
    monkeypatch.setattr(utils, "CPU", SimpleNamespace(name=cpu_name))
    fresh_state.result = {"comment": "kept"}
    assert trial_run.get_benchmark_info() is None
    pump_until(lambda: "system_info" in fresh_state.result)
    (params, as_returned), = engine.parameters
    info = fresh_state.result["system_info"]
    assert info is params
    assert info["cpu_name"] == stored
    assert {k: v for k, v in info.items() if k != "cpu_name"} == \
        {k: v for k, v in as_returned.items() if k != "cpu_name"}
    assert {"version_info", "compiler_info", "cpu_core_count"} <= set(info)
    assert fresh_state.result["comment"] == "kept"
