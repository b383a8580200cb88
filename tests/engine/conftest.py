"""The engine module on its smallest workload."""
import os
import sys

import pytest

ENGINE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "standins", "engine")
if ENGINE_DIR not in sys.path:
    sys.path.insert(0, ENGINE_DIR)

import stelvic_benchmark  # noqa: E402

SMALLEST = "0.0005"


@pytest.fixture(autouse=True)
def smallest_workload(monkeypatch):
    monkeypatch.setenv("STELVIC_BENCHMARK_SECONDS", SMALLEST)


@pytest.fixture(scope="session")
def engine():
    return stelvic_benchmark


@pytest.fixture(scope="session")
def runs():
    """Two finished runs: {workstation flag: (result object, comment, progress reports)}."""
    out = {}
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("STELVIC_BENCHMARK_SECONDS", SMALLEST)
        for workstation, comment in ((False, None), (True, "bench lab, rack 7")):
            reports = []
            kwargs = {"callback": lambda p, m: reports.append((p, m)),
                      "workstation": workstation}
            if comment is not None:
                kwargs["comment"] = comment
            result = stelvic_benchmark.Benchmark().run_benchmark(**kwargs)
            out[workstation] = (result, comment or "", reports)
    return out
