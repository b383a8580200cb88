#!/usr/bin/env python3
"""Prints the engine's optimized against its non-optimized scores on the
default workload (or STELVIC_BENCHMARK_SECONDS when set): overall, per core
kind and per kernel, with the speed-up of the optimized build.

    .venv/bin/python benchmarks/engine_passes.py
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standins", "engine"))

import stelvic_benchmark  # noqa: E402

KINDS = ("single_core", "multi_core", "quad_core")


def main():
    start = time.monotonic()
    result = stelvic_benchmark.Benchmark().run_benchmark(
        callback=lambda progress, message: None, workstation=False)
    elapsed = time.monotonic() - start
    record = result.result
    plain, tuned = (record["full_result"][p] for p in ("non_optimized", "optimized"))
    info = record["system_info"]
    print("engine passes on %s, %g s per kernel, run took %.1f s"
          % (info["cpu_name"], info["seconds_per_kernel"], elapsed))
    print("%-26s %14s %14s %9s" % ("figure (MFLOPS)", "non_optimized", "optimized", "speed-up"))

    def line(label, a, b):
        print("%-26s %14.1f %14.1f %8.2fx" % (label, a, b, b / a if a else float("nan")))

    line("pass score", plain["score"], tuned["score"])
    for kind in KINDS:
        line(kind + " score", plain["detailed"][kind]["score"], tuned["detailed"][kind]["score"])
    for n, (a, b) in enumerate(zip(plain["detailed"]["single_core"]["kernels"],
                                   tuned["detailed"]["single_core"]["kernels"]), 1):
        line("single core kernel %d" % n, a, b)
    faster = tuned["score"] > plain["score"]
    print("optimized pass faster: %s" % ("yes" if faster else "NO"))
    return 0 if faster else 1


if __name__ == "__main__":
    sys.exit(main())
