#!/usr/bin/env python3
"""Runs the engine alone and prints its scores: the baseline against which the
application's overhead is measured.

    .venv/bin/python standins/engine/run_engine.py [--workstation] [--comment TEXT]
                                                   [--seconds S] [--quiet]

--seconds sets STELVIC_BENCHMARK_SECONDS (seconds of timing per kernel
measurement) for this run; without it the engine's default applies.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

PASSES = ("non_optimized", "optimized")
KINDS = ("single_core", "multi_core", "quad_core", "workstation")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workstation", action="store_true", help="add the workstation test")
    parser.add_argument("--comment", default="", help="comment stored in the record")
    parser.add_argument("--seconds", help="seconds of timing per kernel measurement")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    args = parser.parse_args(argv)
    if args.seconds is not None:
        os.environ["STELVIC_BENCHMARK_SECONDS"] = args.seconds

    import stelvic_benchmark

    last = [None]

    def progress(percent, message):
        text = message.decode("utf-8")
        if not args.quiet and text != last[0]:
            print("%5.1f%% %s" % (percent, text), file=sys.stderr, flush=True)
            last[0] = text

    kwargs = {"callback": progress, "workstation": args.workstation}
    if args.comment:
        kwargs["comment"] = args.comment
    start = time.monotonic()
    result = stelvic_benchmark.Benchmark().run_benchmark(**kwargs)
    elapsed = time.monotonic() - start
    print_scores(result.result, elapsed)
    return 0


def print_scores(record, elapsed):
    info = record["system_info"]
    print("CPU: %s (%s hardware threads)" % (info["cpu_name"], info["cpu_core_count"]))
    print("Engine: %s; %s" % (info["version_info"], info["compiler_info"]))
    print("Seconds per kernel: %g; whole run: %.1f s" % (info["seconds_per_kernel"], elapsed))
    print("%-14s %10s %12s %12s %12s %12s" % ("pass", "score", *KINDS))
    for name in PASSES:
        p = record["full_result"][name]
        cells = []
        for kind in KINDS:
            core = p["detailed"][kind]
            cells.append("%8.1f x%-3.1f" % (core["score"], core["ratio"]) if core else "N/A")
        print("%-14s %10.1f %12s %12s %12s %12s" % (name, p["score"], *cells))


if __name__ == "__main__":
    sys.exit(main())
