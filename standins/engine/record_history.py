#!/usr/bin/env python3
"""Records real engine runs into the host's historical data folder.

    .venv/bin/python standins/engine/record_history.py [--runs N] [--list default|full]
                                                       [--workstation] [--comment TEXT]
                                                       [--seconds S] [--data DIR]

Each run is written as "<cpu label>_<date>.json": into both record folders
("Results-MP-v3.00-veravuda", the default list, and "results_v3", the full
list) with --list default, into "results_v3" alone with --list full. Its text
and HTML reports go to "results_v3" under the same name with ".txt" and
".html". Only figures that the engine measured are stored.
"""
import argparse
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

DEFAULT_DATA = os.path.join(ROOT, "host", "data", "historical_benchmarks")
DEFAULT_LIST = "Results-MP-v3.00-veravuda"
FULL_LIST = "results_v3"


def safe_label(text):
    return re.sub(r"[^A-Za-z0-9._()+-]", "_", text) or "CPU"


def write_json(path, record):
    temp = path + ".part"
    with open(temp, "w", encoding="ascii") as out:
        json.dump(record, out, indent=2, ensure_ascii=True)
        out.write("\n")
    os.replace(temp, path)


def record_run(engine, data_dir, folders, workstation, comment):
    kwargs = {"callback": lambda progress, message: None, "workstation": workstation}
    if comment:
        kwargs["comment"] = comment
    result = engine.Benchmark().run_benchmark(**kwargs)
    record = result.result
    stamp = time.strftime("%Y-%m-%d_%H-%M-%S")
    base = "%s_%s" % (safe_label(record["system_info"]["System"]), stamp)
    for n in range(2, 100):
        if not any(os.path.exists(os.path.join(data_dir, f, base + ".json")) for f in folders):
            break
        base = "%s_%s_%d" % (safe_label(record["system_info"]["System"]), stamp, n)
    reports = os.path.join(data_dir, FULL_LIST)
    result.print_results_text(os.path.join(reports, base + ".txt"))
    result.print_results_html(os.path.join(reports, base + ".html"))
    written = []
    for folder in folders:
        path = os.path.join(data_dir, folder, base + ".json")
        write_json(path, record)
        written.append(path)
    return written, record


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=1, help="number of runs to record")
    parser.add_argument("--list", choices=("default", "full"), default="default",
                        help="record folders: both (default) or the full list only")
    parser.add_argument("--workstation", action="store_true", help="add the workstation test")
    parser.add_argument("--comment", default="", help="comment stored in each record")
    parser.add_argument("--seconds", help="STELVIC_BENCHMARK_SECONDS for these runs")
    parser.add_argument("--data", default=DEFAULT_DATA, help="historical data folder")
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.seconds is not None:
        os.environ["STELVIC_BENCHMARK_SECONDS"] = args.seconds

    import stelvic_benchmark

    folders = [DEFAULT_LIST, FULL_LIST] if args.list == "default" else [FULL_LIST]
    for folder in set(folders) | {FULL_LIST}:
        os.makedirs(os.path.join(args.data, folder), exist_ok=True)
    for _ in range(args.runs):
        written, record = record_run(stelvic_benchmark, args.data, folders,
                                     args.workstation, args.comment)
        scores = ", ".join("%s %.1f" % (name, record["full_result"][name]["score"])
                           for name in ("non_optimized", "optimized"))
        for path in written:
            print("%s (%s)" % (os.path.relpath(path, ROOT), scores))
        time.sleep(1.1)  # the next run gets a name of its own
    return 0


if __name__ == "__main__":
    sys.exit(main())
