"""Prints the scores of one engine run made directly and one made through the
benchmark runner (its thread, progress hand-over and result hand-over, with
the clock ticking as in the application), on the same workload.

    .venv/bin/python benchmarks/runner_overhead.py [seconds per kernel timing]

Needs a display (./test's Xvfb, or DISPLAY set)."""
import os
import sys
import time

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
sys.path.insert(0, HOST)
import sitepaths  # noqa: E402

sitepaths.install()
if len(sys.argv) > 1:
    os.environ["STELVIC_BENCHMARK_SECONDS"] = sys.argv[1]
os.environ.setdefault("KIVY_NO_ARGS", "1")

import kestrune  # noqa: E402
from kivy.clock import Clock  # noqa: E402

app = kestrune.QuorvaneApp()
import stelvic_benchmark  # noqa: E402
import utils.trial_run as trial_run  # noqa: E402


def scores(record):
    full = record["full_result"]
    return full["non_optimized"]["score"], full["optimized"]["score"]


def main():
    reports = []
    start = time.perf_counter()
    direct = stelvic_benchmark.Benchmark().run_benchmark(
        callback=lambda p, m: reports.append(p), workstation=False)
    direct_time = time.perf_counter() - start

    start = time.perf_counter()
    trial_run.start_benchmark("", False)
    frames = 0
    while not app._result_instance:
        Clock.tick()
        frames += 1
    runner_time = time.perf_counter() - start

    print("workload: STELVIC_BENCHMARK_SECONDS=%s" % os.environ.get("STELVIC_BENCHMARK_SECONDS", "(default)"))
    print("%-16s %14s %14s %10s" % ("", "non-optimized", "optimized", "seconds"))
    print("%-16s %14.1f %14.1f %10.2f" % (("engine alone",) + scores(direct.result) + (direct_time,)))
    print("%-16s %14.1f %14.1f %10.2f" % (("through runner",) + scores(app.result) + (runner_time,)))
    print("progress reports: %d; clock frames during the runner's run: %d" % (len(reports), frames))


if __name__ == "__main__":
    main()
