"""Members that the installed plyer lacks, added by the host: the CPU facade's
`name`, `architecture`, `features` and (Android) `_get_prop`, and a `sysinfo`
facade with `model_info`. Each reads the real machine where the platform
allows it and raises NotImplementedError where nothing can be read."""
import os
import platform as _pyplatform
import subprocess

import plyer
from plyer.utils import platform as _plyer_platform

PROC_CPUINFO = "/proc/cpuinfo"
DMI_PRODUCT = "/sys/devices/virtual/dmi/id/product_name"


def _os_name():
    return str(_plyer_platform)


def _cpuinfo_fields(path=PROC_CPUINFO):
    """The first value of each field of /proc/cpuinfo, by lower-cased name."""
    fields = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, sep, value = line.partition(":")
            if sep:
                fields.setdefault(key.strip().lower(), value.strip())
    return fields


def _sysctl(name):
    out = subprocess.run(["sysctl", "-n", name], capture_output=True, text=True)
    if out.returncode != 0:
        raise NotImplementedError("sysctl %s is not available" % name)
    return out.stdout.strip()


def _android_class(name):
    try:
        from jnius import autoclass
    except ImportError as e:
        raise NotImplementedError("no Java bridge on this platform") from e
    return autoclass(name)


class DeviceCPU:
    """plyer's CPU facade with the processor's name, architecture and features."""

    def __init__(self, base):
        self._base = base

    def __getattr__(self, name):
        return getattr(self._base, name)

    @property
    def name(self):
        osname = _os_name()
        if osname in ("linux", "android"):
            fields = _cpuinfo_fields()
            for key in ("model name", "hardware", "processor", "cpu model"):
                value = fields.get(key, "")
                if value and not value.isdigit():
                    return value
            if osname == "android":
                return str(_android_class("android.os.Build").HARDWARE)
        elif osname == "macosx":
            return _sysctl("machdep.cpu.brand_string")
        value = _pyplatform.processor()
        if not value:
            raise NotImplementedError("the processor name is not known here")
        return value

    @property
    def architecture(self):
        value = _pyplatform.machine()
        if not value:
            raise NotImplementedError("the architecture is not known here")
        return value

    @property
    def features(self):
        osname = _os_name()
        if osname in ("linux", "android"):
            fields = _cpuinfo_fields()
            return (fields.get("flags") or fields.get("features") or "").split()
        if osname == "macosx":
            names = []
            for key in ("machdep.cpu.features", "machdep.cpu.leaf7_features"):
                try:
                    names += _sysctl(key).split()
                except NotImplementedError:
                    pass
            return names
        return []

    def _get_prop(self, name):
        """An Android system property (android.os.SystemProperties)."""
        return str(_android_class("android.os.SystemProperties").get(name))


class SysInfo:
    """Facade for facts about the device itself."""

    def model_info(self):
        osname = _os_name()
        if osname == "android":
            return str(_android_class("android.os.Build").MODEL)
        if osname == "macosx":
            return _sysctl("hw.model")
        if osname == "ios":
            return _pyplatform.machine()
        if osname == "linux" and os.path.exists(DMI_PRODUCT):
            with open(DMI_PRODUCT, encoding="utf-8", errors="replace") as f:
                model = f.read().strip()
            if model:
                return model
        raise NotImplementedError("the device model is not known on this platform")


def install():
    if not isinstance(plyer.cpu, DeviceCPU):
        plyer.cpu = DeviceCPU(plyer.cpu)
    if not isinstance(getattr(plyer, "sysinfo", None), SysInfo):
        plyer.sysinfo = SysInfo()


install()
