"""The host stand-in: the application object, its main screen and the window,
and the kernel names."""
from harness import pump, screenshot


def test_main_screen_shows_benchmark_tab(app):
    assert app.root is app.navigation_manager
    assert app.navigation_manager.current == "MainScreen"
    panel = app.mainscreen.ids.tcarousel
    assert panel.tab_list[-1].text == "Benchmark"  # the first tab added
    assert panel.current_tab.text == "Benchmark"
    pump(3)
    path = screenshot("main_screen")
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_application_state_is_observable(app):
    seen = []
    app.bind(result=lambda *_: seen.append(dict(app.result)))
    app.result["system_info"] = {"cpu_name": "x"}
    assert seen and seen[-1]["system_info"] == {"cpu_name": "x"}
    app.result.clear()
    assert sorted(app.kernel_keys, key=int) == [str(n) for n in range(1, 25)]
    assert app.theme == "blue" and app._result_instance is False


# ---------------------------------------------------------------- kernel names

def test_kernel_names_are_those_of_the_engine_report(app, tmp_path):
    import re
    import stelvic_benchmark
    result = stelvic_benchmark.Benchmark().run_benchmark(callback=lambda p, m: None,
                                                         workstation=False)
    path = tmp_path / "results.txt"
    result.print_results_text(str(path))
    named = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        m = re.match(r"Kernel (\d+) (.+?) - ", line)
        if m:
            assert named.setdefault(m.group(1), m.group(2)) == m.group(2)
    assert len(named) == 24
    assert app.kernel_keys == named
    assert list(app.kernel_keys) == [str(n) for n in range(1, 25)]
