// uix.screens.faultpane: the crash-log screen. Lists the toolkit's log files,
// shows one, copies it to the clipboard, saves it through a dialog (desktops)
// or shares it (elsewhere), and searches the shown text line by line.
#include "kvglue.hpp"

#include <string>

namespace {

const char *const kRules = R"kv(
#:import platform kivy.utils.platform
#:import make_toast utils.make_toast
#:import utils utils
#:import Window kivy.core.window.Window

<StencilButtTxt@FocusLookBehavior+ButtonBehavior+BoxLayout>:
    text: ''
    source: ''
    padding: dp(9), 0, 0, 0
    Image:
        allow_stretch: True
        size_hint_x: None
        width: self.height/1.2
        source: root.source
    Label:
        id: lbl
        text: root.text
        size_hint_x: None
        width: self.texture_size[0]
        font_size: dp(15)

<HLabel@Label>:
    markup: True
    size_hint: 1, None
    text_size: self.width, None
    height: self.texture_size[1]

<LargeText@ScrollView>:
    text: ''
    font_size: sp(13)
    font_name: 'RobotoMono-Regular'
    on_text:
        from kivy.factory import Factory
        container.clear_widgets()
        for line in args[1].split('\n'): container.add_widget(Factory.HLabel(text=line, font_size=self.font_size, font_name=self.font_name))
    BoxLayout:
        id: container
        orientation: 'vertical'
        size_hint_y: None
        height: self.minimum_height
        padding: dp(9), dp(9)
        spacing: dp(5)

<FaultPane@Screen>:
    on_pre_enter:
        log_1.focused = True
        self.on_error_report_selected(0)
    BoxLayout:
        orientation: 'vertical'
        padding: 0, dp(0), 0, 0
        BoxLayout:
            size_hint_y: None
            height: dp(50)
            ImgButtHoverFocus:
                size_hint_x: None
                width: dp(50)
                source: 'data/theme/blue/images/left_arrow.png'
                on_release: Clock.schedule_once(lambda dt: load_screen('MainScreen'), .25)
            Label:
                text: 'Crash Reporter'
        BoxLayout:
            orientation: 'vertical'
            padding: dp(9), dp(9)
            spacing: dp(9)
            BoxLayout:
                size_hint_y: None
                height: dp(45)
                padding: dp(-9), 0, dp(9), 0
                spacing: dp(9)
                StencilButtTxt:
                    id: log_1
                    text: '#1'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(0)
                StencilButtTxt:
                    text: '#2'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(1)
                StencilButtTxt:
                    text: '#3'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(2)
                StencilButtTxt:
                    text: '#4'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(3)
                StencilButtTxt:
                    id: but_copy
                    source: 'data/theme/' + app.theme + '/images/copy.png'
                    on_release:
                        from kivy.core.clipboard import Clipboard
                        sep = '\r\n' + '=' * 99 + '\r\n'
                        Clipboard.copy(sep + ' ' * 55 + 'ERROR LOGS' + sep + error_label.text.replace('\n', '\r\n') + sep + ' ' * 55 + 'SYS INFO' + sep)
                        make_toast('Copied')
                StencilButtTxt:
                    id: but_save
                    source: 'data/theme/' + app.theme + '/images/' + ('save.png' if utils.is_desktop else 'share.png')
                    on_release: root.on_save_error_button() if utils.is_desktop else root.on_share()
            FloatLayout:
                id: fl
                WTextInput:
                    id: error_label
                    font_name: 'RobotoMono-Regular'
                    font_size: dp(12)
                    text: ''
                    size: fl.size
                    pos: fl.pos
                    readonly: True
                    use_bubble: False
                    use_handles: False
                    allow_copy: False
                    scroll_from_swipe: True
                    on_text: self.scroll_y = 0
                ScrollView:
                    id: slider
                    size_hint: None, None
                    size: error_label.size
                    pos: error_label.pos
                    on_scroll_y:
                        error_label.scroll_y = int(error_label.minimum_height - (error_label.minimum_height * args[1]))
                        error_label._trigger_update_graphics()
                    Widget:
                        size_hint_y: None
                        height: error_label.minimum_height
            FloatLayout:
                id: search_container
                size_hint_y: None
                height: dp(45)
                BoxLayout:
                    id: bl_search
                    size: search_container.size
                    pos: search_container.pos
                    canvas.before:
                        Color:
                            rgba: 1, 1, 1, 1
                        Rectangle:
                            source: 'data/theme/' + app.theme + '/images/but_cylinder.png'
                            size: self.size
                            pos: self.pos
                        Rectangle:
                            source: 'data/theme/' + app.theme + '/images/but_cylinder.png'
                            size: self.size
                            pos: self.pos
                    ImgButt:
                        source: 'data/theme/' + app.theme + '/images/find.png'
                    WTextInput:
                        id: input_search
                        multiline: False
                        hint_text: 'Enter search text here'
                        text_validate_unfocus: False
                        on_text_validate: root.on_search_next()
                    StencilButtTxt:
                        size_hint_x: None
                        width: dp(63)
                        source: 'data/theme/' + app.theme + '/images/find_previous.png'
                        on_release: root.on_search_prev()
                    StencilButtTxt:
                        size_hint_x: None
                        width: dp(63)
                        source: 'data/theme/' + app.theme + '/images/find_next.png'
                        on_release: root.on_search_next()
        Widget:
            size_hint_y: None
            height: dp(9)
)kv";

const char *const kMissingReport =
    " does not yet exists, they will show up after multiple runs of the app.";

using kvglue::global;

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

void warn(const py::dict &g, const py::object &message) {
    global(g, "Logger").attr("warning")(message);
}

py::object ids(const py::object &self, const char *id) { return self.attr("ids")[py::str(id)]; }

// The entries of the log folder, in descending natural order. A folder that
// is missing or cannot be listed gives no entries.
py::object get_logs_report(const py::dict &g) {
    py::object path = global(g, "os").attr("path");
    py::object folder = path.attr("join")(global(g, "kivy").attr("kivy_home_dir"),
                                          global(g, "Config").attr("get")("kivy", "log_dir"));
    py::object names;
    try {
        names = global(g, "os").attr("listdir")(folder);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn(g, py::str("QuorvaneApp: Log folder cannot be listed ") + py::str(folder) +
                    py::str(": ") + py::str(e.value()));
        return py::list();
    }
    py::list paths;
    for (auto name : names) paths.append(path.attr("join")(folder, name));
    return global(g, "natsorted")(paths, py::arg("reverse") = true);
}

py::bytes read_bytes(const py::object &file) {
    return kvglue::with_open(builtin("open")(file, "rb"),
                             [](py::object f) { return f.attr("read")(); });
}

void on_error_report_selected(const py::dict &g, py::object self, py::object number) {
    py::object reports = self.attr("get_logs_report")();
    py::object chosen;
    try {
        chosen = reports[number];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        py::str message = py::str("Selected report ID ") + py::str(number) + py::str(kMissingReport);
        ids(self, "error_label").attr("text") = message;
        warn(g, message);
        return;
    }
    self.attr("selected_report") = chosen;
    py::object path = global(g, "os").attr("path");
    if (!kvglue::truth(path.attr("exists")(chosen))) {
        warn(g, py::str("QuorvaneApp: Log you are attempting to read does not exist ") + py::str(chosen));
        return;
    }
    py::bytes data;
    try {
        data = read_bytes(chosen);
    } catch (py::error_already_set &e) {
        // A folder among the entries, or a file that may not be read.
        if (!e.matches(PyExc_OSError)) throw;
        warn(g, py::str("QuorvaneApp: Log you are attempting to read cannot be read ") + py::str(chosen) +
                    py::str(": ") + py::str(e.value()));
        return;
    }
    py::object text;
    try {
        text = data.attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        warn(g, py::str("QuorvaneApp: Log is not valid UTF-8, undecodable bytes replaced ") + py::str(chosen));
        text = data.attr("decode")("utf-8", "replace");
    }
    ids(self, "error_label").attr("text") = text;
}

void show_search_box(const py::dict &g, py::object self, py::object value) {
    if (kvglue::truth(global(g, "utils").attr("is_desktop"))) return;
    py::object bar = ids(self, "bl_search");
    if (value > global(g, "dp")(5))
        bar.attr("y") = value;
    else
        bar.attr("y") = ids(self, "search_container").attr("y");
}

void on_save_error_button(const py::dict &g, py::object self) {
    py::object filechooser = py::module_::import("plyer").attr("filechooser");
    py::object datetime = py::module_::import("datetime").attr("datetime");
    py::object name = datetime.attr("now")().attr("strftime")("log-%y-%m-%d-%H-%M.txt");
    py::object path = global(g, "os").attr("path");
    py::object proposed = path.attr("join")(path.attr("expanduser")("~"), name);
    py::list row;
    row.append("Text file (*.txt)");
    row.append("*.txt");
    py::list filters;
    filters.append(row);
    filechooser.attr("save_file")(py::arg("on_selection") = self.attr("on_save_file_selected"),
                                  py::arg("path") = proposed, py::arg("filters") = filters);
}

void on_save_file_selected(const py::dict &g, py::object self, py::object selection) {
    py::object target;
    try {
        target = selection[py::int_(0)];
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_IndexError) || e.matches(PyExc_TypeError)) return;
        throw;
    }
    py::object source = self.attr("selected_report");
    if (source.is_none()) {
        warn(g, py::str("QuorvaneApp: No log chosen, nothing saved to ") + py::str(target));
        return;
    }
    py::object copyfile = py::module_::import("shutil").attr("copyfile");
    try {
        copyfile(source, target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn(g, py::str("QuorvaneApp: Log could not be saved to ") + py::str(target) + py::str(": ") +
                    py::str(e.value()));
    }
}

void on_share(const py::dict &g, py::object self) {
    py::object utils = py::module_::import("utils");
    if (!py::hasattr(utils, "do_share")) {
        PyErr_SetString(PyExc_ImportError, "cannot import name 'do_share' from 'utils'");
        throw py::error_already_set();
    }
    py::object do_share = utils.attr("do_share");
    py::object text = ids(self, "error_label").attr("text");
    py::object app = global(g, "App").attr("get_running_app")();
    py::str path = py::str(app.attr("user_data_dir")) + py::str("/CrashLog.txt");
    try {
        kvglue::with_open(builtin("open")(path, "w"),
                          [&](py::object f) { return f.attr("write")(text); });
    } catch (py::error_already_set &e) {
        // Nothing is shared when the file could not be written whole.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeEncodeError)) throw;
        warn(g, py::str("QuorvaneApp: Crash log could not be written to ") + path + py::str(": ") +
                    py::str(e.value()));
        return;
    }
    do_share(path, "CrashLog", py::arg("filename") = "CrashLog.txt");
}

// One search step: the first matching line among `order` (line numbers),
// selected in the text box; false when none matches.
template <typename Lines>
bool select_first_match(py::object self, const py::list &lines, const py::object &needle,
                        Lines order) {
    py::object wanted = needle.attr("lower")();
    long n;
    while (order(n)) {
        long column = py::int_(lines[n].attr("lower")().attr("find")(wanted)).cast<long>();
        if (column < 0) continue;
        py::object box = ids(self, "error_label");
        py::list cursor;
        cursor.append(0);
        cursor.append(n);
        box.attr("cursor") = cursor;
        long start = column;
        for (long i = 0; i < n; ++i) start += static_cast<long>(py::len(lines[i])) + 1;
        box.attr("select_text")(start, start + static_cast<long>(py::len(needle)));
        self.attr("current_search_line") = n;
        return true;
    }
    return false;
}

void on_search_next(const py::dict &g, py::object self) {
    py::object needle = ids(self, "input_search").attr("text");
    py::list lines = ids(self, "error_label").attr("text").attr("split")("\n");
    long last = static_cast<long>(py::len(lines)) - 1;
    long next = py::int_(self.attr("current_search_line")).cast<long>() + 1;
    if (next < 0) next = 0;
    bool found = select_first_match(self, lines, needle, [&](long &n) {
        if (next > last) return false;
        n = next++;
        return true;
    });
    if (found) return;
    self.attr("current_search_line") = -1;
    global(g, "make_toast")("No more occurrences found. Starting search from the begin");
}

void on_search_prev(const py::dict &g, py::object self) {
    py::object needle = ids(self, "input_search").attr("text");
    py::list lines = ids(self, "error_label").attr("text").attr("split")("\n");
    long last = static_cast<long>(py::len(lines)) - 1;
    long next = py::int_(self.attr("current_search_line")).cast<long>() - 1;
    if (next > last) next = last;
    bool found = select_first_match(self, lines, needle, [&](long &n) {
        if (next < 0) return false;
        n = next--;
        return true;
    });
    if (found) return;
    self.attr("current_search_line") = py::len(lines);
    global(g, "make_toast")("No more occurrences found. Starting search from the end");
}

void faultpane_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    // Loaded by its bare name from the screens folder; known by its full name too.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("uix.screens.faultpane")) modules["uix.screens.faultpane"] = m;
    g["os"] = py::module_::import("os");
    g["kivy"] = py::module_::import("kivy");
    g["App"] = py::module_::import("kivy.app").attr("App");
    g["Window"] = py::module_::import("kivy.core.window").attr("Window");
    g["Logger"] = py::module_::import("kivy.logger").attr("Logger");
    g["dp"] = py::module_::import("kivy.metrics").attr("dp");
    g["Config"] = py::module_::import("kivy.config").attr("Config");
    g["Screen"] = py::module_::import("kivy.uix.screenmanager").attr("Screen");
    g["Builder"] = py::module_::import("kivy.lang").attr("Builder");
    g["make_toast"] = py::module_::import("utils").attr("make_toast");
    g["natsorted"] = py::module_::import("natsort").attr("natsorted");
    g["utils"] = py::module_::import("utils");
    g["behaviors"] = py::module_::import("uix.widgets.behaviors");

    // The class body: the rules first, then the methods.
    global(g, "Builder").attr("load_string")(kRules);
    using kvglue::method;
    using py::arg;
    py::dict ns;
    ns["__init__"] = method(
        [g](py::object self, py::args args, py::kwargs kwargs) {
            global(g, "Screen").attr("__init__")(self, *args, **kwargs);
            self.attr("selected_report") = py::none();
            self.attr("current_search_line") = 0;
            global(g, "Window").attr("bind")(py::arg("keyboard_height") = self.attr("show_search_box"));
        },
        "__init__");
    ns["show_search_box"] = method(
        [g](py::object self, py::object, py::object value) { show_search_box(g, self, value); },
        "show_search_box", arg("self"), arg("instance"), arg("value"));
    ns["get_logs_report"] = py::staticmethod(
        py::cpp_function([g]() { return get_logs_report(g); }, py::name("get_logs_report")));
    ns["on_error_report_selected"] = method(
        [g](py::object self, py::object number) { on_error_report_selected(g, self, number); },
        "on_error_report_selected", arg("self"), arg("number"));
    ns["on_save_error_button"] = method(
        [g](py::object self) { on_save_error_button(g, self); }, "on_save_error_button", arg("self"));
    ns["on_save_file_selected"] = method(
        [g](py::object self, py::object selection) { on_save_file_selected(g, self, selection); },
        "on_save_file_selected", arg("self"), arg("selection"));
    ns["on_share"] = method([g](py::object self) { on_share(g, self); }, "on_share", arg("self"));
    ns["on_search_next"] = method(
        [g](py::object self) { on_search_next(g, self); }, "on_search_next", arg("self"));
    ns["on_search_prev"] = method(
        [g](py::object self) { on_search_prev(g, self); }, "on_search_prev", arg("self"));
    g["FaultPane"] = kvglue::make_class("FaultPane", py::make_tuple(global(g, "Screen")), ns,
                                        "uix.screens.faultpane", "The crash-log screen.");
}

}  // namespace

KVGLUE_MODULE_DEF(faultpane_def, "uix.screens.faultpane", faultpane_body)
KVGLUE_MODULE_INIT(faultpane, faultpane_def)
