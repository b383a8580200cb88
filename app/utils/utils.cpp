// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(utils: the package initializer of the application's `utils` package.
Detects the platform and the device at import and publishes them as module
globals; offers the helpers that the other modules and the host call.)doc";
#include "kvglue.hpp"
#include "replacefile.hpp"
#include "savedialog.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kvglue::global;

// Feature names worth showing: those that contain one of these keys.
const char *const kFeatureKeys[] = {"avx", "mmx", "amx", "vnni", "arm", "neon", "sve"};

// Uses rfind anchored at position 0, so only a match at the very start counts and the search never
// scans the rest of the string. An empty prefix is always true.
bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Lower-cased as the interpreter's str.lower does (Unicode, not ASCII only).
py::list filtered_features(const py::handle &features) {
    // Order of first appearance is kept. Duplicates are judged after lower-casing, so "AVX2"
    // followed by "avx2" yields one entry. The duplicate check runs before the key test, so a
    // skipped name costs no key scan. For example, ["SSE4", "AVX2", "avx2", "NEON"] gives ["avx2",
    // "neon"].
    py::list out;
    for (auto entry : features) {
        py::object name = py::str(entry).attr("lower")();
        if (out.contains(name)) continue;
        bool wanted = std::any_of(std::begin(kFeatureKeys), std::end(kFeatureKeys),
                                  [&](const char *key) { return name.contains(py::str(key)); });
        if (wanted) out.append(name);
    }
    return out;
}

// Every name bound here is read back later by name through `global`. Examples are App in
// running_app, platform in is_platform, ScreenManagerException in load_screen, and cpu and sysinfo
// in utils_body. Renaming one here breaks its reader only at the time of the call.
void bind_toolkit(py::dict g) {
    kvglue::take(g, "kivy.app", {"App"});
    kvglue::take(g, "kivy.core.window", {"Window"});
    kvglue::take(g, "kivy.clock", {"Clock", "mainthread"});
    kvglue::take(g, "kivy.uix.screenmanager", {"ScreenManager", "Screen", "ScreenManagerException"});
    kvglue::take(g, "kivy.utils", {"platform"});
    kvglue::take(g, "kivy.config", {"Config"});
    kvglue::take(g, "kivy.logger", {"Logger"});
    kvglue::take(g, "kivy.metrics", {"dp"});
    kvglue::take(g, "plyer", {"cpu", "sysinfo"});
}

// PythonActivity is bound here, and pause_app casts its mActivity again on each call. It does not
// reuse currentActivity, which is the cast made once at import.
void bind_android(py::dict g) {
    kvglue::take(g, "jnius", {"autoclass", "cast", "JavaException"});
    py::object autoclass = global(g, "autoclass");
    py::object cast = global(g, "cast");
    g["JS"] = autoclass("java.lang.String");
    g["Intent"] = autoclass("android.content.Intent");
    g["Uri"] = autoclass("android.net.Uri");
    g["pm"] = autoclass("android.content.pm.PackageManager");
    py::object activity = autoclass("org.kivy.android.PythonActivity");
    g["PythonActivity"] = activity;
    g["currentActivity"] = cast("android.app.Activity", activity.attr("mActivity"));
}

// Binds the iOS classes and the singletons taken from them, then returns the system version text
// used as os_version. iPhone is true only when the idiom equals 0 and iPad only when it equals 1.
// Any other idiom leaves both false.
py::object bind_ios(py::dict g) {
    g["ios"] = py::module_::import("ios");
    kvglue::take(g, "pyobjus", {"autoclass"});
    py::object autoclass = global(g, "autoclass");
    kvglue::take(g, "pyobjus.objc_py_types", {"NSSize", "NSRect", "NSPoint"});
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
    // cString yields bytes, which are decoded strictly as UTF-8. A byte sequence that is not valid
    // UTF-8 would raise here and stop the import.
    return info.attr("operatingSystemVersionString").attr("cString")().attr("decode")("utf-8");
}

// ---------------------------------------------------------------------------
// Functions. Each reads the module globals (`g`) when it runs, so a global
// replaced after import is seen by the next call.

using kvglue::require_type;
using kvglue::truth;

// Kernel names as they are stored in a result; kernels 6 and 19 share a key.
const char *const kKernelKeys[24] = {
    "Hydro fragment",
    "ICCG excerpt",
    "Inner product",
    "Banded linear equations",
    "Tri-diagonal elim, below diagonal",
    "General linear recurrence equations",
    "Equation of state fragment",
    "ADI integrationt",
    "Integrate predictors",
    "Difference predictors",
    "First sum",
    "First difference",
    "2-D PIC (Particle In Cell)",
    "1-D PIC (Particle In Cell)t",
    "Casual Fortran. Development version",
    "Monte Carlo search loop",
    "Implicit, conditional computation",
    "2-D explicit hydrodynamics fragment",
    "General linear recurrence equations",
    "Discrete ordinates transport conditional recurrence",
    "Matrix*matrix product",
    "Planckian distribution",
    "2-D implicit hydrodynamics fragment",
    "Find location of first minimum in array",
};

// The toast: one button per application, built from this rule on first use.
const char *const kToastRule = R"kv(
#:import utils utils
Button:
    background_normal_color: 0, 0, 0, 1
    text: 'Hello World'
    after_toast: None
    size_hint: None, None
    background_normal: 'data/theme/blue/images/but_cylinder.png'
    text_size: self.width - dp(9), None
    halign: 'center'
    size: dp(190), self.texture_size[1] + dp(40)
    on_release: utils._fade_toast(self)
    on_parent: if not args[1] and self.after_toast: self.after_toast()
)kv";

// The running app may be None, for example before the app starts. Only go_back_in_history tests
// for that; the other callers would fail on the first attribute access.
py::object running_app(const py::dict &g) { return global(g, "App").attr("get_running_app")(); }

// Reads `platform` from the globals at each call, so a replaced global changes every platform test
// made afterwards.
bool is_platform(const py::dict &g, const char *name) {
    return py::object(global(g, "platform")).equal(py::str(name));
}

// The environment changes only when sys has `_MEIPASS`. In that case LD_LIBRARY_PATH is restored
// from LD_LIBRARY_PATH_ORIG when that key exists. Otherwise LD_LIBRARY_PATH is removed. For
// example, {LD_LIBRARY_PATH: "/a", LD_LIBRARY_PATH_ORIG: "/b"} becomes LD_LIBRARY_PATH "/b", and
// {LD_LIBRARY_PATH: "/a"} alone loses the key. With neither key present, nothing changes.
py::dict get_system_env(const py::dict &g) {
    py::dict env(global(g, "os").attr("environ"));
    if (!py::hasattr(global(g, "sys"), "_MEIPASS")) return env;
    const std::string var = "LD_LIBRARY_PATH";
    py::str saved(var + "_ORIG");
    if (env.contains(saved)) {
        env[py::str(var)] = env[saved];
    } else if (env.contains(py::str(var))) {
        // PyDict_DelItemString reports failure by returning a negative value with a Python error
        // set. That error is turned into a C++ exception so it reaches the caller.
        if (PyDict_DelItemString(env.ptr(), var.c_str()) < 0) throw py::error_already_set();
    }
    return env;
}

// Fills app.result rather than any argument, since its binding ignores `result`. It needs at least
// 4 runs in app.results, each with at least 24 kernel results; fewer raises IndexError partway
// through. Kernels 6 and 19 (indexes 5 and 18) share one key, so for each run the value stored
// under "General linear recurrence equations" is kernel 19's.
void add_device_details_to_result(const py::dict &g) {
    py::object app = running_app(g);
    py::object record = app.attr("result");
    py::object cpu = global(g, "CPU");
    py::dict details;
    details["OS Name"] = global(g, "OSNAME");
    details["Kernel Version"] = global(g, "OSVERSION");
    details["CPU Name"] = cpu.attr("name");
    details["CPU Arch"] = cpu.attr("architecture");
    details["CPU FEATURES"] = global(g, "CPUFEATURES");
    record[py::str("Device Details")] = details;
    py::object runs = app.attr("results");
    for (int ridx = 0; ridx < 4; ++ridx) {
        py::object kernel_results = runs[py::int_(ridx)][py::str("kernel_results")];
        for (int idx = 0; idx < 24; ++idx) {
            // The same run entry is fetched again for each kernel, and every write goes into that
            // one dict of app.result["results"].
            py::object entry = record[py::str("results")][py::int_(ridx)];
            entry[py::str(kKernelKeys[idx])] = kernel_results[py::int_(idx)];
        }
    }
}

// Any platform other than Android, iOS included, stops the app rather than sending it to the
// background.
void pause_app(const py::dict &g) {
    if (is_platform(g, "android")) {
        py::object activity = global(g, "cast")("android.app.Activity", global(g, "PythonActivity").attr("mActivity"));
        activity.attr("moveTaskToBack")(true);
    } else {
        running_app(g).attr("stop")();
    }
}

// Has three outcomes. From any screen but MainScreen it loads MainScreen, which is added to the
// history because store_back defaults to true. On MainScreen with the Benchmark tab showing, it
// calls the global pause_app. On any other tab it switches to the last tab in tab_list. A missing
// running app makes it a no-op.
void go_back_in_history(const py::dict &g, const py::object &screen_name) {
    require_type(screen_name, &PyUnicode_Type, "go_back_in_history", "ScreenName", true);
    py::object app = running_app(g);
    if (!truth(app)) return;
    if (!py::object(app.attr("navigation_manager").attr("current")).equal(py::str("MainScreen"))) {
        global(g, "load_screen")("MainScreen");
        return;
    }
    py::object carousel = app.attr("mainscreen").attr("ids").attr("tcarousel");
    if (py::object(carousel.attr("current_tab").attr("text")).equal(py::str("Benchmark"))) {
        global(g, "pause_app")();
    } else {
        // Index -1 selects the final entry of tab_list.
        carousel.attr("switch_to")(carousel.attr("tab_list")[py::int_(-1)]);
    }
}

// A pressed toast fades out in half a second, then leaves the window.
void fade_toast(const py::dict &g, const py::object &toast) {
    // Only opacity animations are cancelled, so a running move of the toast keeps going while it
    // fades.
    py::object animation = py::module_::import("kivy.animation").attr("Animation");
    animation.attr("cancel_all")(toast, "opacity");
    py::object fade = animation(py::arg("opacity") = 0, py::arg("d") = .5);
    py::object window = global(g, "Window");
    // The window is captured when the fade starts, so the toast leaves the window it was shown in
    // even if the global Window is replaced meanwhile.
    fade.attr("bind")(py::arg("on_complete") = py::cpp_function(
        [window, toast](py::args) { window.attr("remove_widget")(toast); }));
    fade.attr("start")(toast);
}

// Builds the toast widget once per app from kToastRule and caches it on app.toast; later calls
// reuse that widget. Kivy refuses to add a widget that already has a parent, so the toast is
// detached first. The sequence is a 0.25 s fade-in that also moves it to the window centre, then a
// hold of `timeout` seconds, then a 0.25 s fade-out. With the default timeout of 2, the toast is
// visible for 2.5 s.
void show_toast(const py::dict &g, const py::object &message, const py::object &after_toast,
                const py::object &timeout) {
    require_type(message, &PyUnicode_Type, "make_toast", "message");
    py::object window = global(g, "Window");
    py::object animation = py::module_::import("kivy.animation").attr("Animation");
    py::object builder = py::module_::import("kivy.lang").attr("Builder");
    py::object app = running_app(g);
    if (!py::hasattr(app, "toast")) app.attr("toast") = builder.attr("load_string")(kToastRule);
    py::object toast = app.attr("toast");
    py::object parent = toast.attr("parent");
    // Detaching fires the rule's on_parent handler while after_toast is still the previous
    // callback. An interrupted toast therefore runs its own callback before the new one replaces
    // it.
    if (!parent.is_none()) parent.attr("remove_widget")(toast);
    toast.attr("text") = message;
    toast.attr("opacity") = 0;
    if (truth(after_toast)) {
        toast.attr("after_toast") = after_toast;
    } else {
        // A falsy after_toast is replaced by a no-op function. A function object is truthy, so the
        // rule's on_parent test always passes and calls it on removal.
        toast.attr("after_toast") = py::cpp_function([](py::args, py::kwargs) { return py::str(""); },
                                                     py::name("after_toast"));
    }
    window.attr("add_widget")(toast);
    // Cancelling every animation on the toast also stops a fade started by _fade_toast. Without
    // this, a half-finished fade could remove the new toast early.
    animation.attr("cancel_all")(toast);
    py::object center = window.attr("center");
    py::object fade_in = animation(py::arg("center_x") = center[py::int_(0)],
                                   py::arg("center_y") = center[py::int_(1)],
                                   py::arg("opacity") = 0.9, py::arg("d") = 0.25);
    py::object hold = animation(py::arg("opacity") = 0.9, py::arg("d") = timeout);
    py::object fade_out = animation(py::arg("opacity") = 0, py::arg("d") = 0.25);
    // In Kivy, adding animations chains them into one sequence that runs in order. on_complete
    // fires once, after the fade-out.
    py::object sequence = (fade_in + hold) + fade_out;
    sequence.attr("bind")(py::arg("on_complete") = py::cpp_function(
        [window, toast](py::args) { window.attr("remove_widget")(toast); }));
    sequence.attr("start")(toast);
}

// Returns false on every platform but iOS. On iOS it needs `ios` and `sharedApplication`, which
// bind_ios sets. The safe-area dict is also kept as the `safe_areas` global. Any truthy inset
// counts as a notch: {top: 44, bottom: 0} gives true, and all zeros gives false.
bool device_has_notch(const py::dict &g) {
    if (!is_platform(g, "ios")) return false;
    py::object app = running_app(g);
    py::object safe_areas = global(g, "ios").attr("get_safe_area")();
    g["safe_areas"] = safe_areas;
    py::print(safe_areas, "safe_areas");
    py::print(app.attr("rotation"), "rotation");
    py::list nonzero;
    for (auto value : safe_areas.attr("values")())
        if (truth(value)) nonzero.append(value);
    py::object logger = global(g, "Logger");
    py::object orientation = global(g, "sharedApplication").attr("statusBarOrientation");
    logger.attr("debug")(py::str("QuorvaneApp: iOS: Safe Srea:") + py::str(nonzero) + py::str(" ") +
                         py::str(orientation));
    bool has_notch = py::len(nonzero) > 0;
    logger.attr("debug")(std::string("QuorvaneApp: Device has notch : ") + (has_notch ? "True" : "False"));
    return has_notch;
}

// Does nothing off iOS. The status bar is shown with style 0 at once, and style 1 is applied later
// by the clock. The delay is 0.9 s when resuming and -1 otherwise; in Kivy a negative delay means
// before the next frame. The scheduled function takes the clock's elapsed-time argument and
// ignores it.
void show_status_bar(const py::dict &g, const py::object &resuming) {
    if (!is_platform(g, "ios")) return;
    py::object shared = global(g, "sharedApplication");
    shared.attr("setStatusBarStyle_")(0);
    shared.attr("setStatusBarHidden_")(0);
    shared.attr("setStatusBarHidden_withAnimation_")(false, 1);
    py::object light = py::cpp_function([shared](py::object) { shared.attr("setStatusBarStyle_")(1); });
    global(g, "Clock").attr("schedule_once")(light, truth(resuming) ? 0.9 : -1);
}

// Screens are cached on the app under the lower-cased screen name, so each screen class is
// instantiated at most once per app. On a cache miss, the module with that lower-cased name is
// imported, which works because utils_body put the screens folder first on sys.path. The class
// with the original name is taken from it. For example, "MainScreen" imports module "mainscreen",
// class MainScreen, and caches it as app.mainscreen. StartupScreen is never stored in the back
// history.
py::object load_screen(const py::dict &g, const py::object &screen, py::object manager,
                       py::object store_back, const py::object &kwargs, const py::object &direction,
                       const py::object &load_only) {
    require_type(kwargs, &PyDict_Type, "load_screen", "kwargs");
    py::object app = running_app(g);
    if (screen.equal(py::str("StartupScreen"))) store_back = py::bool_(false);
    if (!truth(manager)) manager = app.attr("navigation_manager");
    py::object key = screen.attr("lower")();
    py::object instance;
    if (py::hasattr(app, key)) {
        instance = py::getattr(app, key);
    } else {
        py::object module = py::module_::import("builtins").attr("__import__")(key);
        py::object cls = py::getattr(module, screen);
        instance = cls(**kwargs);
        instance.attr("from_back") = py::bool_(!truth(store_back));
        instance.attr("name") = cls.attr("__name__");
        py::setattr(app, key, instance);
        manager.attr("add_widget")(instance);
    }
    // Set on every call, cached or new, so a reused screen reflects how this call reached it:
    // from_back is true exactly when this call is not storing history.
    instance.attr("from_back") = py::bool_(!truth(store_back));
    // With load_only the screen is created and cached but not shown, and nothing is added to the
    // history.
    if (truth(load_only)) return py::getattr(app, key);
    try {
        manager.attr("switch_to")(instance, py::arg("direction") = direction);
    } catch (py::error_already_set &e) {
        // Only ScreenManagerException triggers the retry; any other error propagates. The retry
        // detaches the screen from the manager that owns it and clears its manager before
        // switching again.
        if (!e.matches(global(g, "ScreenManagerException"))) throw;
        py::object owner = instance.attr("manager");
        if (truth(owner)) owner.attr("remove_widget")(instance);
        instance.attr("manager") = py::none();
        manager.attr("switch_to")(instance, py::arg("direction") = direction);
    }
    if (truth(store_back)) {
        py::list entry;
        entry.append(instance);
        entry.append(manager);
        // Each entry is a two-item list [screen, manager], appended only after the switch
        // succeeded.
        app.attr("_navigation_higherarchy").attr("append")(entry);
    }
    return py::getattr(app, key);
}

using kvglue::replace_file;
using kvglue::with_open;

// Looked up at each call, so a replaced builtins.open is used from then on.
py::object builtin_open() { return py::module_::import("builtins").attr("open"); }

// The whole text of a file, read in the platform's default encoding.
py::object read_text(const py::object &path) {
    return with_open(builtin_open()(path), [](py::object f) { return f.attr("read")(); });
}

// The text with every character from U+D800 to U+DFFF replaced by "?".
py::object without_surrogates(const py::object &text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("a text was expected");
    const int kind = PyUnicode_KIND(s);
    // A one-byte string holds only code points up to U+00FF, so it cannot contain a surrogate and
    // is returned as the same object.
    if (kind == PyUnicode_1BYTE_KIND) return text;  // none fits in one byte
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    auto surrogate = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    // Starting at '?' makes the new string wide enough for the replacement character. Surrogates
    // are left out of the width, so the result may be narrower than the input. For example, "a"
    // U+D800 "b" has width 'b' and becomes the one-byte "a?b".
    Py_UCS4 widest = '?';
    bool found = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (surrogate(c)) found = true;
        else if (c > widest) widest = c;
    }
    // Text without any surrogate is returned unchanged, with no copy made.
    if (!found) return text;
    PyObject *out = PyUnicode_New(n, widest);
    if (!out) throw py::error_already_set();
    const int out_kind = PyUnicode_KIND(out);
    void *out_data = PyUnicode_DATA(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        PyUnicode_WRITE(out_kind, out_data, i, surrogate(c) ? '?' : c);
    }
    // PyUnicode_New returned a new reference; stealing it gives the object to the result without a
    // second reference count.
    return py::reinterpret_steal<py::object>(out);
}

// Returns app._historical_data when it exists and force_reload is false. Otherwise it reads every
// ".json" file in one of two folders under historical_path, chosen by show_all. The match on
// ".json" is case-sensitive, so "a.JSON" is skipped. Records follow the folder listing's order,
// which the operating system does not sort. A missing folder raises from listdir.
py::object read_historical_data(const py::dict &g, const py::object &force_reload,
                                const py::object &show_all) {
    py::object app = running_app(g);
    if (py::hasattr(app, "_historical_data") && !truth(force_reload))
        return app.attr("_historical_data");
    py::object join = global(g, "join");
    py::object folder =
        join(global(g, "historical_path"), truth(show_all) ? "results_v3" : "Results-MP-v3.00-veravuda");
    py::object loads = py::module_::import("json").attr("loads");
    py::list records;
    // The pause lives until the function returns, so it covers the whole read loop.
    kvglue::CollectorPause pause;
    for (auto entry : global(g, "os").attr("listdir")(folder)) {
        py::object name = py::reinterpret_borrow<py::object>(entry);
        if (!truth(name.attr("endswith")(".json"))) continue;
        try {
            py::object text = without_surrogates(read_text(join(folder, name)));
            py::object record = loads(text);
            // Each record gains its own file name. get_formatted_result later turns that name into
            // the name of the matching ".txt" report.
            record[py::str("filename")] = name;
            records.append(record);
        } catch (py::error_already_set &e) {
            // An ordinary error in one file is printed on one line and that file is skipped.
            // Errors outside Exception, such as KeyboardInterrupt, still propagate.
            if (!e.matches(PyExc_Exception)) throw;
            py::print(py::str(e.value()).attr("replace")("\n", " "));
        }
    }
    return records;
}

// The cache test reads app._museum_data, while the loaded data is stored in app.museum_data. The
// file is historical_path/../museum/museum_data.json, read with the default encoding.
py::object read_museum_data(const py::dict &g, const py::object &force_reload) {
    py::object app = running_app(g);
    if (py::hasattr(app, "_museum_data") && !truth(force_reload)) return app.attr("_museum_data");
    py::object text = read_text(global(g, "join")(global(g, "historical_path"), "..", "museum", "museum_data.json"));
    py::object data = py::module_::import("json").attr("loads")(text);
    app.attr("museum_data") = data;
    return data;
}

// The idle timer of iOS; nothing to do where the iOS class is not bound.
void set_idle_timer_disabled(const py::dict &g, bool disabled) {
    // UIApplication is bound only on iOS, at import, so elsewhere this is a no-op.
    if (!g.contains("UIApplication")) return;
    global(g, "UIApplication").attr("sharedApplication")().attr("idleTimerDisabled") = py::bool_(disabled);
}

// ---------------------------------------------------------------------------
// Reports: rewriting, export files, saving, clipboard and sharing.

std::string text_of(const py::handle &value) { return py::str(value).cast<std::string>(); }

// Lower-casing can change the UTF-8 length of a line. For that reason an index found in a
// lower-cased copy is never used to cut the original line.
std::string unicode_lower(const std::string &s) {
    return py::str(s).attr("lower")().cast<std::string>();
}

// Uses Python's Unicode-aware strip, so a string holding only spaces, tabs or other Unicode
// whitespace counts as blank.
bool blank(const std::string &s) { return py::len(py::str(s).attr("strip")()) == 0; }

// The next search starts after the inserted text, so a replacement that contains `from` is not
// replaced again. For example, "a" to "aa" on "a" gives "aa" and stops.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Every piece between line feeds, the empty piece after a final one included.
std::vector<std::string> split_lines(const std::string &s) {
    // For example, "a\nb\n" gives ["a", "b", ""], and "" gives [""].
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (auto pos = s.find('\n'); pos != std::string::npos; pos = s.find('\n', start)) {
        lines.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    lines.push_back(s.substr(start));
    return lines;
}

// The text typed in the results view's comment input.
std::string typed_comment(const py::dict &g) {
    // Depends on the widget tree: the first child of benchmark_screen (in Kivy the child added
    // last), then through results and details to ti_comment. A change in that tree raises here.
    py::object view = running_app(g).attr("mainscreen").attr("ids").attr("benchmark_screen")
                          .attr("children")[py::int_(0)];
    py::object input = view.attr("ids").attr("results").attr("ids").attr("details")
                           .attr("ids").attr("ti_comment");
    return text_of(input.attr("text"));
}

// Each piece of split_lines is written back followed by a line feed, the last piece included. For
// example, "x\n" returns "x\n\n".
std::string replace_text(const py::dict &g, const py::object &data) {
    require_type(data, &PyUnicode_Type, "_replace_text", "data");
    py::object cpu = global(g, "CPU");
    std::string out;
    for (std::string line : split_lines(data.cast<std::string>())) {
        std::string low = unicode_lower(line);
        auto dash = line.find('-');
        // A line without a dash has no value to rewrite and stays as it is.
        if (starts_with(low, "cpu name") && dash != std::string::npos) {
            std::string model = replace_all(low, "cpu name", "Model ID");
            out += model.substr(0, model.find('-')) + "- " + text_of(global(g, "DEVICE")) + "\n";
            line = line.substr(0, dash) + "- " + text_of(cpu.attr("name")) + "-" +
                   text_of(cpu.attr("architecture"));
        }
        // Found again because the CPU line may have just been rewritten, and the comment test must
        // see the current text.
        dash = line.find('-');
        // Only a comment whose value after the first dash is blank is filled in. For example,
        // "Comment -" becomes "Comment - typed text", while "Comment - kept" stays as it is.
        if (starts_with(unicode_lower(line), "comment") && dash != std::string::npos &&
            blank(line.substr(dash + 1))) {
            line = line.substr(0, dash) + "- " + typed_comment(g);
        }
        out += line + "\n";
    }
    return out;
}

// Output mirrors the input piece by piece, each piece followed by a line feed. A label containing
// "cpu name" emits three things: its lower-cased copy with "Model ID", then a device cell that
// closes the row and opens a new one, then the label itself. The next piece is then replaced by a
// name-arch cell. A label containing "comment" replaces the next piece with the typed comment. If
// both words appear on one line, the comment cell wins.
std::string edit_html(const py::dict &g, const py::object &data) {
    require_type(data, &PyUnicode_Type, "_edit_html", "data");
    const std::string cell = "\t\t\t<td colspan=\"4\">";
    py::object cpu = global(g, "CPU");
    py::object escape = py::module_::import("html").attr("escape");
    std::string out, pending;  // a cell is never empty: empty means none pending
    for (std::string line : split_lines(data.cast<std::string>())) {
        // The line after a label line gives way to the cell made for it; the
        // cell itself is never read as a label (a comment may hold one).
        if (!pending.empty()) {
            out += pending + "\n";
            pending.clear();
            continue;
        }
        std::string low = unicode_lower(line);
        if (low.find("cpu name") != std::string::npos) {
            // This copy is made before the product-name replacement below, so it keeps the line's
            // original wording, lower-cased.
            out += replace_all(low, "cpu name", "Model ID") + "\n";
            out += cell + text_of(global(g, "DEVICE")) + "</td></tr><tr>\n";
            pending = cell + text_of(cpu.attr("name")) + "-" + text_of(cpu.attr("architecture")) + "</td>";
        }
        // Applied to every line that is not a pending cell, labels included.
        line = replace_all(line, "Quorvane lib", "Quorvane Stelvic Benchmark");
        if (unicode_lower(line).find("comment") != std::string::npos) {
            // Typed text: escaped so it stays text in the page.
            pending = cell + text_of(escape(typed_comment(g))) + "</td>";
        }
        out += line + "\n";
    }
    return out;
}

// A report: the platform's default encoding, undecodable bytes replaced.
py::object read_report(const py::object &path) {
    // Bytes that the default encoding cannot decode become U+FFFD instead of raising.
    return with_open(builtin_open()(path, "r", py::arg("errors") = "replace"),
                     [](py::object f) { return f.attr("read")(); });
}

// An encoding of None leaves the choice to open, which uses the platform's default encoding.
void write_text(const py::object &path, const py::object &text, const py::object &encoding) {
    with_open(builtin_open()(path, "w", py::arg("encoding") = encoding),
              [&](py::object f) { return f.attr("write")(text); });
}

// Report names come from the historical folder's listing: a bare file name.
py::object bare_name(const py::object &name) {
    // Rejects the empty name, ".", "..", and any name containing "/" or "\", on every platform.
    // For example, "a/b.txt" and "..\\x" raise ValueError, while "run 1.txt" passes and comes back
    // as text.
    py::str text(name);
    bool bare = py::len(text) > 0 && !text.equal(py::str(".")) && !text.equal(py::str("..")) &&
                !text.contains("/") && !text.contains("\\");
    if (!bare) {
        PyErr_SetObject(PyExc_ValueError, (py::str("not a bare file name: ") + py::repr(name)).ptr());
        throw py::error_already_set();
    }
    return text;
}

// Links get_formatted_result and create_sharable_file. The first prefixes a historical report with
// "filename - NAME\n", and the second recognises that prefix, takes NAME from it and strips it.
const char *const kHistoricalHeader = "filename - ";

// Paths are joined by the platform's own path rules and stay the
// interpreter's text: a folder or file name need not be valid UTF-8.
py::object get_formatted_result(const py::dict &g, const py::object &result, const py::object &get_zip) {
    py::object app = running_app(g);
    py::object ud = py::str(app.attr("user_data_dir"));
    bool current = result.equal(app.attr("result"));
    if (current && !truth(app.attr("_result_instance"))) return py::none();
    py::object join = global(g, "join");
    py::object txt_path = join(ud, "results.txt");
    py::object text;
    if (current) {
        py::object instance = app.attr("_result_instance");
        // The engine writes the report to the temporary part, and the text is read back from that
        // part before it takes the final name results.txt.
        replace_file(txt_path, [&](const py::object &part) {
            instance.attr("print_results_text")(part);
            text = read_report(global(g, "abspath")(part));
        });
        // An empty report gives None, and the global _replace_text is not called.
        if (py::len(text) == 0) return py::none();
        text = global(g, "_replace_text")(text);
    } else {
        py::object filename = result[py::str("filename")];
        require_type(filename, &PyUnicode_Type, "get_formatted_result", "result['filename']");
        py::object name = bare_name(filename.attr("replace")(".json", ".txt"));
        py::object stored = read_report(join(global(g, "historical_path"), "results_v3", name));
        text = py::str(kHistoricalHeader) + name + py::str("\n") + stored;
    }
    if (truth(get_zip)) return global(g, "_create_sharable_file")(text, get_zip);
    return text;
}

// Writes the text as UTF-8 to user_data_dir under its own name, or under results.txt when there is
// no historical header. get_zip ".txt" returns that path and ".html" returns the HTML path. Any
// other value also builds results.zip and returns its path. For example, the default ".zip" writes
// all three files.
py::object create_sharable_file(const py::dict &g, const py::object &data_in, const py::object &get_zip) {
    require_type(data_in, &PyUnicode_Type, "_create_sharable_file", "data");
    py::object app = running_app(g);
    py::object ud = py::str(app.attr("user_data_dir"));
    py::object data = data_in;
    py::object name = py::str("results.txt");
    bool historical = truth(data.attr("startswith")(kHistoricalHeader));
    if (historical) {
        // A header without a line feed is all header: the text is empty.
        py::tuple parts = data.attr("partition")("\n");
        // Every occurrence of the header is removed from the first line. For example, "filename -
        // run.txt" gives "run.txt", which must then pass bare_name.
        name = bare_name(parts[0].attr("replace")(kHistoricalHeader, ""));
        // The text after the first line feed. It is empty when the header line has none.
        data = parts[2];
    }
    py::object join = global(g, "join");
    py::str utf8("utf-8");
    py::object txt_path = join(ud, name);
    replace_file(txt_path, [&](const py::object &part) { write_text(part, data, utf8); });
    if (get_zip.equal(py::str(".txt"))) return txt_path;

    // Only the file name changes its ending, never a folder of the path.
    py::object html_name = name.attr("replace")(".txt", ".html");
    py::object html_path = join(ud, html_name);
    if (historical) {
        py::object html = read_report(join(global(g, "historical_path"), "results_v3", html_name));
        replace_file(html_path, [&](const py::object &part) { write_text(part, html, utf8); });
    } else {
        // The engine's report is rewritten before it takes the final name.
        py::object instance = app.attr("_result_instance");
        // The engine writes its HTML to the part, which is then rewritten in place through the
        // global _edit_html before it takes the final name.
        replace_file(html_path, [&](const py::object &part) {
            instance.attr("print_results_html")(part);
            write_text(part, global(g, "_edit_html")(read_report(part)), utf8);
        });
    }
    if (get_zip.equal(py::str(".html"))) return html_path;

    py::object zip_path = join(ud, "results.zip");
    py::module_ zipfile = py::module_::import("zipfile");
    replace_file(zip_path, [&](const py::object &part) {
        // Entries are stored uncompressed and always named results.txt and results.html, whatever
        // the names of the files they come from.
        with_open(zipfile.attr("ZipFile")(part, "w", zipfile.attr("ZIP_STORED")), [&](py::object zf) {
            zf.attr("write")(txt_path, "results.txt");
            zf.attr("write")(html_path, "results.html");
            return 0;
        });
    });
    return zip_path;
}

// What was at `out_file` gives way to the new file only once it is whole; a
// folder there is refused by the replace.
void write_data_to_file(const py::dict &, const py::object &data, const py::object &out_file) {
    // Written with the platform's default encoding, since the encoding is None.
    replace_file(out_file, [&](const py::object &part) { write_text(part, data, py::none()); });
}

// Goes through the global make_toast, so the message type is checked at once and the toast is
// shown on the user-interface thread.
void toast(const py::dict &g, const std::string &message) { global(g, "make_toast")(message); }

void copy_to_clipboard(const py::dict &g, const py::object &text) {
    // A falsy text, such as None or "", copies nothing and shows no toast.
    if (!truth(text)) return;
    py::object clipboard = py::module_::import("kivy.core.clipboard").attr("Clipboard");
    try {
        clipboard.attr("copy")(py::str(text));
        toast(g, "Copied to clipboard.");
    } catch (py::error_already_set &e) {
        // JavaException is bound only on Android, so the name is checked first. Elsewhere every
        // clipboard error propagates.
        if (!g.contains("JavaException") || !e.matches(global(g, "JavaException"))) throw;
        toast(g, "Error: " + text_of(e.value()));
    }
}

// Save dialog filters by the path's last four characters.
const char *const kSaveFilters[][3] = {
    {".zip", "Zip file (*.zip)", "*.zip"},
    {".txt", "Text file (*.txt)", "*.txt"},
    {"html", "HTML file (*.html)", "*.html"},
};

// The last `count` characters of a text (all of it when shorter).
py::str last_chars(const py::str &text, Py_ssize_t count) {
    // Counts code points, not bytes. For example, "r.html" gives "html", "r.zip" gives ".zip", and
    // "ab" gives "ab".
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    PyObject *tail = PyUnicode_Substring(text.ptr(), std::max<Py_ssize_t>(0, n - count), n);
    if (!tail) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(tail);
}

// The same reason text goes to the log and to the toast.
void toast_error(const py::dict &g, const py::handle &error) {
    py::str reason(error);
    global(g, "Logger").attr("error")(py::str("QuorvaneApp: save: ") + reason);
    global(g, "make_toast")(py::str("Error: ") + reason);
}

// Proposes "result-YY-MM-DD-HH-MM.EXT" in the home folder, where EXT is the text after the path's
// last dot. A path without a dot uses the whole path as EXT. The filter is chosen by the path's
// last four characters, so "r.htm" (key ".htm") raises KeyError before any dialog opens. The
// selected callback copies the file at `path` to the first chosen entry.
void save_data(const py::dict &g, const py::object &path) {
    py::object filechooser = py::module_::import("plyer").attr("filechooser");
    py::object time = py::module_::import("time");
    py::str source(path);

    py::object on_selected = py::cpp_function(
        [g, path](py::object file_path) {
            // A cancelled dialog gives None or an empty list, and nothing is copied or shown.
            if (file_path.is_none() || !truth(file_path)) return;
            py::object chosen = file_path[py::int_(0)];
            py::module_ shutil = py::module_::import("shutil");
            try {
                shutil.attr("copyfile")(path, chosen);
            } catch (py::error_already_set &e) {
                // The file itself chosen: its content is already what was asked for.
                if (!e.matches(shutil.attr("SameFileError"))) {
                    // Other OS errors, such as a denied or missing folder, are shown as a toast.
                    // Any other error propagates.
                    if (!e.matches(PyExc_OSError)) throw;
                    toast_error(g, e.value());
                    return;
                }
            }
            global(g, "make_toast")(py::str("Writtent to ") + kvglue::shown(chosen));
        },
        py::name("on_save_file_selected"), py::arg("file_path"));

    // Endings and keys are counted in characters, not in UTF-8 bytes.
    py::str ext = source.attr("rpartition")(".")[py::int_(2)];
    py::str name = py::str(time.attr("strftime")("result-%y-%m-%d-%H-%M")) + py::str(".") + ext;
    py::object home = py::module_::import("os.path").attr("expanduser")("~");
    py::object proposed = global(g, "join")(home, name);

    py::str key = last_chars(source, 4);
    py::list row;
    for (const auto &f : kSaveFilters)
        if (key.equal(py::str(f[0]))) {
            row.append(f[1]);
            row.append(f[2]);
        }
    if (row.empty()) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    py::list filters;
    filters.append(row);
    // A dialog that cannot open (no dialog program, say) is told, not fatal.
    py::cpp_function on_error([g](py::object error) { toast_error(g, error); });
    kvglue::open_save_dialog(filechooser, on_selected, proposed, filters, on_error, global(g, "make_toast"));
}

// With no filename, "results.txt" is used. When `data` is a path to an existing file, that file's
// bytes are shared under its base name. Anything else, including text that names no file, is
// shared as given. The share anchor is a 32 dp square placed 100 dp left of the window's right
// edge and 300 dp up.
void do_share_ios(const py::dict &g, py::object data, const py::object &title, py::object filename) {
    py::object share = py::module_::import("plyer").attr("share");
    if (!truth(filename)) filename = py::str("results.txt");
    py::object ospath = py::module_::import("os.path");
    bool path_like = PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr()) ||
                     py::isinstance(data, py::module_::import("os").attr("PathLike"));
    if (path_like && truth(ospath.attr("exists")(data))) {
        filename = ospath.attr("basename")(data);
        data = with_open(builtin_open()(data, "rb"), [](py::object f) { return f.attr("read")(); });
    }
    py::object dp = global(g, "dp");
    py::object width = global(g, "Window").attr("width");
    share.attr("share_file")(data, filename, title, py::arg("size") = py::make_tuple(dp(32), dp(32)),
                             py::arg("pos") = py::make_tuple(width - dp(100), dp(300)));
}

// Only a first grant equal to True continues. Otherwise the refusal is logged and a toast asks for
// the permission. When SharedStorage has an existing cache folder, the file is copied to shared
// storage and the returned reference is shared. Otherwise the original filename is shared.
void share_granted(const py::dict &g, const py::object &filename, const py::object &shared_storage,
                   const py::object &share_sheet, const py::object &permissions, const py::object &granted) {
    py::object first = granted[py::int_(0)];
    if (!first.equal(py::bool_(true))) {
        global(g, "Logger").attr("debug")("Permission: " + text_of(permissions[py::int_(0)]) + " granted: " +
                                  text_of(first));
        toast(g, "Please allow storage permissions for the app.");
        return;
    }
    py::object cache = py::none();
    py::object storage = shared_storage();
    if (truth(storage)) {
        cache = storage.attr("get_cache_dir")();
        if (truth(cache) && !truth(global(g, "os").attr("path").attr("exists")(cache))) cache = py::none();
    }
    // A second SharedStorage instance makes the copy; the one above only supplies the cache
    // folder.
    py::object reference = truth(cache) ? shared_storage().attr("copy_to_shared")(filename) : filename;
    share_sheet().attr("share_file")(reference);
}

// The permission is requested only below API level 29 and only when not yet held. In that case
// share_granted runs later from the request's callback. In every other case the callback is called
// at once with [True], so sharing goes the same way in both paths.
void do_share_android(const py::dict &g, const py::object &filename) {
    py::object api_version = py::module_::import("android").attr("api_version");
    py::module_ permissions = py::module_::import("android.permissions");
    py::module_ storage = py::module_::import("androidstorage4kivy");
    py::object shared_storage = storage.attr("SharedStorage");
    py::object share_sheet = storage.attr("ShareSheet");
    py::object on_permissions = py::cpp_function(
        [g, filename, shared_storage, share_sheet](py::object names, py::object granted) {
            share_granted(g, filename, shared_storage, share_sheet, names, granted);
        },
        py::name("on_permissions"), py::arg("permissions"), py::arg("granted"));
    py::object permission = permissions.attr("Permission").attr("WRITE_EXTERNAL_STORAGE");
    py::list asked;
    asked.append(permission);
    if (api_version < py::int_(29) && !truth(permissions.attr("check_permission")(permission))) {
        permissions.attr("request_permissions")(asked, on_permissions);
        return;
    }
    py::list yes;
    yes.append(true);
    on_permissions(asked, yes);
}

// iOS always gets a None title, and Android receives the filename as `file_name`. On any other
// platform the call does nothing.
void do_share(const py::dict &g, const py::object &path, const py::object &title, const py::object &filename) {
    if (is_platform(g, "ios")) {
        global(g, "do_share_ios")(path, py::arg("title") = py::none(), py::arg("filename") = filename);
    } else if (is_platform(g, "android")) {
        global(g, "do_share_android")(path, title, py::arg("file_name") = filename);
    }
}

// Each wrapper captures the same module dict `g`. Storing the result in `g` also makes it a module
// attribute, since `g` is the module's `__dict__`.
void define_functions(py::module_ &m, py::dict g) {
    using kvglue::function;
    using py::arg;
    g["copy_to_clipboard"] = function(
        m, "copy_to_clipboard", [g](py::object text) { copy_to_clipboard(g, text); }, arg("text"));
    g["get_system_env"] = function(m, "get_system_env", [g]() { return get_system_env(g); });
    // The `result` argument is accepted and not used; the details go into app.result.
    g["add_device_details_to_result"] = function(
        m, "add_device_details_to_result", [g](py::object) { add_device_details_to_result(g); },
        arg("result"));
    g["pause_app"] = function(m, "pause_app", [g]() { pause_app(g); });
    g["go_back_in_history"] = function(
        m, "go_back_in_history", [g](py::object name) { go_back_in_history(g, name); },
        arg("ScreenName") = py::none());
    g["get_formatted_result"] = function(
        m, "get_formatted_result",
        [g](py::object result, py::object get_zip) { return get_formatted_result(g, result, get_zip); },
        arg("result"), arg("get_zip") = py::none());
    g["_create_sharable_file"] = function(
        m, "_create_sharable_file",
        [g](py::object data, py::object get_zip) { return create_sharable_file(g, data, get_zip); },
        arg("data"), arg("get_zip") = ".zip");
    g["_edit_html"] = function(m, "_edit_html", [g](py::object data) { return edit_html(g, data); },
                               arg("data"));
    g["_replace_text"] = function(
        m, "_replace_text", [g](py::object data) { return replace_text(g, data); }, arg("data"));

    g["_fade_toast"] = function(
        m, "_fade_toast", [g](py::object toast) { fade_toast(g, toast); }, arg("toast"));

    // The message is checked in the caller's thread; the toast itself is
    // shown on the user-interface thread at the next tick.
    py::object deferred_toast = kvglue::mainthread(function(
        m, "make_toast",
        [g](py::object message, py::object after_toast, py::object timeout) {
            show_toast(g, message, after_toast, timeout);
        },
        arg("message") = "", arg("after_toast") = py::none(), arg("timeout") = 2));
    // Assigned last under the same name, so the `make_toast` global is this checking wrapper and
    // not the deferred function.
    g["make_toast"] = function(
        m, "make_toast",
        [deferred_toast](py::object message, py::object after_toast, py::object timeout) {
            require_type(message, &PyUnicode_Type, "make_toast", "message");
            deferred_toast(message, after_toast, timeout);
        },
        arg("message") = "", arg("after_toast") = py::none(), arg("timeout") = 2);

    g["write_data_to_file"] = function(
        m, "write_data_to_file",
        [g](py::object data, py::object out_file) { write_data_to_file(g, data, out_file); }, arg("data"),
        arg("out_file"));
    g["do_share_ios"] = function(
        m, "do_share_ios",
        [g](py::object data, py::object title, py::object filename) { do_share_ios(g, data, title, filename); },
        arg("data"), arg("title"), arg("filename") = py::none());
    g["do_share"] = function(
        m, "do_share",
        [g](py::object path, py::object title, py::object filename) { do_share(g, path, title, filename); },
        arg("path"), arg("title"), arg("filename") = py::none());
    g["do_share_android"] = function(
        m, "do_share_android",
        [g](py::object filename, py::object, py::object) { do_share_android(g, filename); }, arg("filename"),
        arg("title"), arg("file_name") = py::none());

    g["device_has_notch"] = function(m, "device_has_notch", [g]() { return device_has_notch(g); });
    g["show_status_bar"] = function(
        m, "show_status_bar", [g](py::object resuming) { show_status_bar(g, resuming); },
        arg("resuming") = false);

    py::dict shared_kwargs;  // the one default of `kwargs`, shared by all calls
    // Defaults mean a plain load_screen("X") uses the app's navigation manager, records history,
    // and slides left.
    g["load_screen"] = function(
        m, "load_screen",
        [g](py::object screen, py::object manager, py::object store_back, py::object kwargs,
            py::object direction, py::object load_only) {
            return load_screen(g, screen, manager, store_back, kwargs, direction, load_only);
        },
        arg("screen"), arg("manager") = py::none(), arg("store_back") = true,
        arg("kwargs") = shared_kwargs, arg("direction") = "left", arg("load_only") = false);

    g["read_historical_data"] = function(
        m, "read_historical_data",
        [g](py::object force_reload, py::object show_all) {
            return read_historical_data(g, force_reload, show_all);
        },
        arg("force_reload") = false, arg("show_all") = false);
    g["read_museum_data"] = function(
        m, "read_museum_data", [g](py::object force_reload) { return read_museum_data(g, force_reload); },
        arg("force_reload") = false);
    g["save_data"] = function(m, "save_data", [g](py::object path) { save_data(g, path); }, arg("path"));

    // Both run on the user-interface thread, and both do anything only where UIApplication is
    // bound, which is on iOS.
    g["disable_ios_sleep"] = kvglue::mainthread(
        function(m, "disable_ios_sleep", [g]() { set_idle_timer_disabled(g, true); }));
    g["enable_ios_sleep"] = kvglue::mainthread(
        function(m, "enable_ios_sleep", [g]() { set_idle_timer_disabled(g, false); }));
}

// The import does its steps in order. It first binds the standard modules, derives historical_path
// and module_path, and puts the screens folder on sys.path. It then binds the toolkit names, reads
// the CPU and device, and works out the OS name and version per platform. Only then does it define
// the functions, which read these globals when called.
void utils_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");

    py::list all;
    for (const char *n : {"trial_run", "ios_orientation", "keyboard", "lang", "patch_plyer_filechooser"})
        all.append(n);
    // A star import of the package takes exactly these names, not the helpers defined below.
    g["__all__"] = all;

    py::module_ os = py::module_::import("os");
    g["os"] = os;
    // The platform's own path rules (ntpath on Windows); folders beside the
    // module files, as the interpreter names them.
    py::object ospath = os.attr("path");
    for (const char *n : {"join", "dirname", "abspath"}) g[n] = ospath.attr(n);
    py::module_ sys = py::module_::import("sys");
    g["sys"] = sys;
    py::module_ version = py::module_::import("_version");
    g["_version"] = version;
    py::module_ app = py::module_::import("app");
    g["app"] = app;

    py::object join = global(g, "join"), dirname = global(g, "dirname"), abspath = global(g, "abspath");
    // For example, _version's file in folder D gives D/data/historical_benchmarks as an absolute
    // path, the base that the historical readers join onto.
    g["historical_path"] =
        abspath(join(dirname(version.attr("__file__")), "data", "historical_benchmarks"));

    py::object module_path = abspath(join(dirname(app.attr("__file__")), "uix", "screens"));
    g["module_path"] = module_path;
    // Printed as messages show a path; the interpreter's print writes nothing
    // where there is no standard output.
    py::module_::import("builtins").attr("print")(kvglue::shown(module_path));
    // Inserted at the front, so a screen module found here takes precedence over a same-named
    // module elsewhere on sys.path.
    sys.attr("path").attr("insert")(0, module_path);

    bind_toolkit(g);
    std::string platform = py::str(global(g, "platform"));
    // UIApplication is bound this early so the idle-timer helpers find it; bind_ios binds it again
    // later.
    if (platform == "ios") {
        kvglue::take(g, "pyobjus", {"autoclass"});
        g["UIApplication"] = global(g, "autoclass")(py::str("UIApplication"));
    }

    py::object cpu = global(g, "cpu");
    g["CPU"] = cpu;
    g["CPUFEATURES"] = filtered_features(cpu.attr("features"));

    // Only NotImplementedError falls back to "Unknown"; any other failure stops the import.
    try {
        g["DEVICE"] = global(g, "sysinfo").attr("model_info")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        g["DEVICE"] = "Unknown";
    }

    // True only when the config value is the text "1".
    g["is_desktop"] =
        py::bool_(global(g, "Config").attr("get")("kivy", "desktop").equal(py::str("1")));

    py::module_ pyplatform = py::module_::import("platform");
    g["pyplatform"] = pyplatform;
    // os_version defaults to the release and OSVERSION to the full version text. The per-platform
    // branches below may replace either.
    py::object os_version = pyplatform.attr("release")();
    g["OSVERSION"] = pyplatform.attr("version")();

    py::object platform_name;
    // "win" and "mac" are prefixes, so any platform name starting with them matches. The other
    // names must match exactly.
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
        // On Android, os_version is the build release property, while OSVERSION is the kernel
        // release that the results report as "Kernel Version".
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
    // For example, platform "linux" with release R gives "Linux R", which is stored in results as
    // "OS Name".
    g["OSNAME"] = platform_name + py::str(" ") + os_version;

    define_functions(m, g);
}

}  // namespace

// One definition serves both init names, so importing under either name builds the same module.
KVGLUE_MODULE_DEF(utils_def, "utils", utils_body, kModuleDoc)
KVGLUE_MODULE_INIT(utils, utils_def)
KVGLUE_MODULE_INIT(__init__, utils_def)
