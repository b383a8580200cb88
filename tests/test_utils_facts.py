"""Platform and device facts detected by `utils` at import."""
import importlib.util
import json
import os
import platform as pyplatform
import sys

import plyer
import pytest
from kivy.config import Config

import utils
from harness import HOST, ROOT, child_json, run_child

SCREENS = os.path.join(ROOT, "app", "uix", "screens")
FEATURE_KEYS = ("avx", "mmx", "amx", "vnni", "arm", "neon", "sve")


def cpuinfo_first(field):
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == field:
                return value.strip()
    return None


def test_import_prints_screens_folder_once_and_puts_it_first():
    proc = run_child("import utils\nprint(json.dumps(sys.path[:2]))")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines.count(SCREENS) == 1
    assert json.loads(lines[-1])[0] == SCREENS


def test_facts_of_this_machine():
    assert utils.platform == "linux"
    assert utils.CPU.name == cpuinfo_first("model name")
    assert utils.CPU.architecture == pyplatform.machine()
    flags = [f.lower() for f in cpuinfo_first("flags").split()]
    wanted = [f for f in dict.fromkeys(flags) if any(k in f for k in FEATURE_KEYS)]
    assert utils.CPUFEATURES == wanted
    assert utils.OSNAME == "Linux " + pyplatform.release()
    assert utils.OSVERSION == pyplatform.version()
    assert utils.historical_path == os.path.join(HOST, "data", "historical_benchmarks")
    assert utils.module_path == SCREENS
    assert utils.__all__ == ["trial_run", "ios_orientation", "keyboard", "lang",
                             "patch_plyer_filechooser"]
    assert utils.is_desktop is (Config.get("kivy", "desktop") == "1")
    assert callable(utils.mainthread) and utils.pyplatform is pyplatform


class FakeCPU:
    def __init__(self, features):
        self.features = features


class FakeSysinfo:
    def __init__(self, outcome):
        self.outcome = outcome

    def model_info(self):
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


@pytest.fixture
def fresh_body(monkeypatch):
    """Runs the module body again into a new module object, with plyer's
    facades and the desktop setting replaced; sys.path is restored after."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    old_desktop = Config.get("kivy", "desktop")

    def run(features=(), model="Model X", desktop="1"):
        monkeypatch.setattr(plyer, "cpu", FakeCPU(list(features)))
        monkeypatch.setattr(plyer, "sysinfo", FakeSysinfo(model))
        Config.set("kivy", "desktop", desktop)
        spec = importlib.util.spec_from_file_location(
            "utils", utils.__file__, submodule_search_locations=[os.path.dirname(utils.__file__)])
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    yield run
    Config.set("kivy", "desktop", old_desktop)


@pytest.mark.parametrize("features, expected", [
    (["AVX2", "avx2", "AVX512_VNNI", "SSE4_2", "NEON"], ["avx2", "avx512_vnni", "neon"]),
    (["sve2", "asimd_arm", "fp", "SVE2"], ["sve2", "asimd_arm"]),
    (["MMX", "amx_tile", "vnni16", "sse"], ["mmx", "amx_tile", "vnni16"]),
    ([], []),
    # lower-cased as str.lower does, letters beyond ASCII included
    (["NEON_É", "neon_é", "ARM_Σ", "SVE_İ", "ÀVX"], ["neon_é", "arm_σ", "sve_i\u0307"]),
])
def test_feature_filter(fresh_body, features, expected):
    assert fresh_body(features=features).CPUFEATURES == expected


@pytest.mark.parametrize("value, expected", [("1", True), ("0", False), ("", False),
                                             ("true", False), ("True", False)])
def test_is_desktop(fresh_body, value, expected):
    assert fresh_body(desktop=value).is_desktop is expected


def test_device_model(fresh_body):
    assert fresh_body(model="Pixel 8").DEVICE == "Pixel 8"
    assert fresh_body(model=NotImplementedError()).DEVICE == "Unknown"
    with pytest.raises(RuntimeError, match="broken"):
        fresh_body(model=RuntimeError("broken"))


BRANCH_CHILD = r'''
import kivy.core.window, kivy.utils, platform as pyplatform, plyer.utils
import fakebridge
name, patches, values = %r, %r, %r
kivy.utils.platform = name
for attr, value in patches.items():
    setattr(pyplatform, attr, (lambda v: lambda *a: v)(tuple(value) if isinstance(value, list) else value))
if name == "android":
    plyer.utils.platform._platform_android = True
fakebridge.values.update(values)
fakebridge.values["NSProcessInfo.processInfo().operatingSystemVersionString.cString()"] = b"17.2"
import utils
bridge = ["autoclass", "cast", "JavaException", "JS", "Intent", "Uri", "pm", "PythonActivity",
          "currentActivity", "ios", "NSSize", "NSRect", "NSPoint", "UIApplication", "UIDevice",
          "currentDevice", "iPhone", "iPad", "sharedApplication", "NSProcessInfo", "processInfo",
          "mv"]
print(json.dumps({
    "OSNAME": utils.OSNAME, "OSVERSION": utils.OSVERSION, "DEVICE": utils.DEVICE,
    "bound": [n for n in bridge if hasattr(utils, n)],
    "iPad": getattr(utils, "iPad", None), "iPhone": getattr(utils, "iPhone", None),
    "autoclassed": [c[1][0] for c in fakebridge.calls if c[0] == "autoclass"],
    "cast": [c[1][0] for c in fakebridge.calls if c[0] == "cast"],
}))
'''

ANDROID_NAMES = ["autoclass", "cast", "JavaException", "JS", "Intent", "Uri", "pm",
                 "PythonActivity", "currentActivity"]
IOS_NAMES = ["autoclass", "ios", "NSSize", "NSRect", "NSPoint", "UIApplication", "UIDevice",
             "currentDevice", "iPhone", "iPad", "sharedApplication", "NSProcessInfo",
             "processInfo"]


@pytest.mark.parametrize("name, patches, values, osname, osversion, bound", [
    ("win", {"release": "10", "version": "10.0.19045"}, {}, "Windows 10", "10.0.19045", []),
    ("macosx", {"mac_ver": ["14.2.1", ["", "", ""], "arm64"], "version": "Darwin 23.2.0"}, {},
     "macOS 14.2.1", "Darwin 23.2.0", ["mv"]),
    ("linux", {"release": "6.1.0-18", "version": "#1 SMP Debian"}, {}, "Linux 6.1.0-18",
     "#1 SMP Debian", []),
    ("android", {"release": "5.15.94-android13"},
     {"android.os.SystemProperties.get()": "14", "android.os.Build.MODEL": "Pixel 8"},
     "Android 14", "5.15.94-android13", ANDROID_NAMES),
    ("ios", {"version": "Darwin 23.1.0"}, {"UIDevice.currentDevice().userInterfaceIdiom": 1},
     "iOS 17.2", "Darwin 23.1.0", IOS_NAMES),
    ("unknown", {"release": "7.0", "version": "v7"}, {}, "unknown 7.0", "v7", []),
])
def test_platform_branches(name, patches, values, osname, osversion, bound):
    facts = child_json(BRANCH_CHILD % (name, patches, values), fakes=True)
    assert (facts["OSNAME"], facts["OSVERSION"]) == (osname, osversion)
    assert facts["bound"] == bound
    if name == "android":
        assert facts["DEVICE"] == "Pixel 8"
        assert facts["autoclassed"][-5:] == [
            "java.lang.String", "android.content.Intent", "android.net.Uri",
            "android.content.pm.PackageManager", "org.kivy.android.PythonActivity"]
        assert facts["cast"] == ["android.app.Activity"]
    if name == "ios":
        assert (facts["iPad"], facts["iPhone"]) == (True, False)
        # UIApplication is bound once before the branch and once inside it.
        assert facts["autoclassed"].count("UIApplication") == 2


def test_multi_phase_init_and_second_export():
    facts = child_json(r'''
import importlib.util
path = %r
def load(name):
    spec = importlib.util.spec_from_file_location(name, path,
        submodule_search_locations=[os.path.dirname(path)])
    module = importlib.util.module_from_spec(spec)
    created = hasattr(module, "CPU")
    spec.loader.exec_module(module)
    return created, module
created, first = load("utils")
created2, second = load("__init__")
print(json.dumps({"before": [created, created2], "after": [hasattr(first, "OSNAME"),
                  hasattr(second, "OSNAME")], "names": [first.__name__, second.__name__]}))
''' % utils.__file__)
    assert facts == {"before": [False, False], "after": [True, True],
                     "names": ["utils", "__init__"]}
