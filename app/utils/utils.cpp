// utils: the package initializer of the application's `utils` package.
// Detects the platform and the device at import and publishes them as module
// globals; offers the helpers that the other modules and the host call.
#include "kvglue.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Feature names worth showing: those that contain one of these keys.
const char *const kFeatureKeys[] = {"avx", "mmx", "amx", "vnni", "arm", "neon", "sve"};

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

py::list filtered_features(const py::handle &features) {
    py::list out;
    std::vector<std::string> seen;
    for (auto entry : features) {
        std::string name = lowered(py::str(entry));
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        bool wanted = std::any_of(std::begin(kFeatureKeys), std::end(kFeatureKeys),
                                  [&](const char *key) { return name.find(key) != std::string::npos; });
        if (!wanted) continue;
        seen.push_back(name);
        out.append(py::str(name));
    }
    return out;
}

// os.path.abspath done in C++: absolute, then normalised without touching the disk.
std::string abspath(const std::string &p) {
    std::string norm = fs::absolute(fs::path(p)).lexically_normal().string();
    if (norm.size() > 1 && norm.back() == '/') norm.pop_back();
    return norm;
}

std::string dirname(const std::string &p) {
    auto pos = p.rfind('/');
    if (pos == std::string::npos) return "";
    std::string head = p.substr(0, pos + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

void bind_toolkit(py::dict g) {
    auto from = [&](const char *module, std::initializer_list<const char *> names) {
        py::module_ m = py::module_::import(module);
        for (const char *n : names) g[n] = m.attr(n);
    };
    from("kivy.app", {"App"});
    from("kivy.core.window", {"Window"});
    from("kivy.clock", {"Clock", "mainthread"});
    from("kivy.uix.screenmanager", {"ScreenManager", "Screen", "ScreenManagerException"});
    from("kivy.utils", {"platform"});
    from("kivy.config", {"Config"});
    from("kivy.logger", {"Logger"});
    from("kivy.metrics", {"dp"});
    from("plyer", {"cpu", "sysinfo"});
}

void bind_android(py::dict g) {
    py::module_ jnius = py::module_::import("jnius");
    py::object autoclass = jnius.attr("autoclass");
    py::object cast = jnius.attr("cast");
    g["autoclass"] = autoclass;
    g["cast"] = cast;
    g["JavaException"] = jnius.attr("JavaException");
    g["JS"] = autoclass("java.lang.String");
    g["Intent"] = autoclass("android.content.Intent");
    g["Uri"] = autoclass("android.net.Uri");
    g["pm"] = autoclass("android.content.pm.PackageManager");
    py::object activity = autoclass("org.kivy.android.PythonActivity");
    g["PythonActivity"] = activity;
    g["currentActivity"] = cast("android.app.Activity", activity.attr("mActivity"));
}

py::object bind_ios(py::dict g) {
    g["ios"] = py::module_::import("ios");
    py::object autoclass = py::module_::import("pyobjus").attr("autoclass");
    g["autoclass"] = autoclass;
    py::module_ types = py::module_::import("pyobjus.objc_py_types");
    for (const char *n : {"NSSize", "NSRect", "NSPoint"}) g[n] = types.attr(n);
    py::object application = autoclass("UIApplication");
    g["UIApplication"] = application;
    py::object device_class = autoclass("UIDevice");
    g["UIDevice"] = device_class;
    py::object device = device_class.attr("currentDevice")();
    g["currentDevice"] = device;
    py::object idiom = device.attr("userInterfaceIdiom");
    g["iPhone"] = py::bool_(idiom.equal(py::int_(0)));
    g["iPad"] = py::bool_(idiom.equal(py::int_(1)));
    g["sharedApplication"] = application.attr("sharedApplication")();
    py::object info_class = autoclass("NSProcessInfo");
    g["NSProcessInfo"] = info_class;
    py::object info = info_class.attr("processInfo")();
    g["processInfo"] = info;
    return info.attr("operatingSystemVersionString").attr("cString")().attr("decode")("utf-8");
}

void utils_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");

    py::list all;
    for (const char *n : {"trial_run", "ios_orientation", "keyboard", "lang", "patch_plyer_filechooser"})
        all.append(n);
    g["__all__"] = all;

    py::module_ os = py::module_::import("os");
    g["os"] = os;
    py::module_ ospath = py::module_::import("os.path");
    for (const char *n : {"join", "dirname", "abspath"}) g[n] = ospath.attr(n);
    g["sys"] = py::module_::import("sys");
    py::module_ version = py::module_::import("_version");
    g["_version"] = version;
    py::module_ app = py::module_::import("app");
    g["app"] = app;

    g["historical_path"] =
        abspath(dirname(py::str(version.attr("__file__"))) + "/data/historical_benchmarks");

    std::string module_path = abspath(
        (fs::path(dirname(py::str(app.attr("__file__")))) / "uix" / "screens").string());
    g["module_path"] = module_path;
    py::print(module_path);
    py::module_::import("sys").attr("path").attr("insert")(0, module_path);

    bind_toolkit(g);
    std::string platform = py::str(g["platform"]);
    if (platform == "ios") {
        g["autoclass"] = py::module_::import("pyobjus").attr("autoclass");
        g["UIApplication"] = g["autoclass"](py::str("UIApplication"));
    }

    py::object cpu = g["cpu"];
    g["CPU"] = cpu;
    g["CPUFEATURES"] = filtered_features(cpu.attr("features"));

    try {
        g["DEVICE"] = g["sysinfo"].attr("model_info")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        g["DEVICE"] = "Unknown";
    }

    g["is_desktop"] =
        py::bool_(g["Config"].attr("get")("kivy", "desktop").equal(py::str("1")));

    py::module_ pyplatform = py::module_::import("platform");
    g["pyplatform"] = pyplatform;
    py::object os_version = pyplatform.attr("release")();
    g["OSVERSION"] = pyplatform.attr("version")();

    py::object platform_name;
    if (starts_with(platform, "win")) {
        platform_name = py::str("Windows");
    } else if (starts_with(platform, "mac")) {
        platform_name = py::str("macOS");
        py::object mv = pyplatform.attr("mac_ver")();
        g["mv"] = mv;
        os_version = py::str(mv[py::int_(0)]);
    } else if (platform == "linux") {
        platform_name = py::str("Linux");
    } else if (platform == "android") {
        platform_name = py::str("Android");
        os_version = cpu.attr("_get_prop")("ro.build.version.release");
        g["OSVERSION"] = pyplatform.attr("release")();
        bind_android(g);
    } else if (platform == "ios") {
        platform_name = py::str("iOS");
        os_version = bind_ios(g);
    } else {
        // Any other toolkit platform ("unknown", a BSD build, ...): its own name.
        platform_name = py::str(platform);
    }
    g["platform_name"] = platform_name;
    g["os_version"] = os_version;
    g["OSNAME"] = platform_name + py::str(" ") + os_version;
}

}  // namespace

KVGLUE_MODULE_DEF(utils_def, "utils", utils_body)
KVGLUE_MODULE_INIT(utils, utils_def)
KVGLUE_MODULE_INIT(__init__, utils_def)
