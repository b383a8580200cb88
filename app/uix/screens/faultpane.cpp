// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(uix.screens.faultpane: the crash-log screen. Lists the toolkit's log files,
shows one, copies it to the clipboard, saves it through a dialog (desktops)
or shares it (elsewhere), and searches the shown text line by line.)doc";
#include "kvglue.hpp"
#include "replacefile.hpp"
#include "savedialog.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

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
        # Narrower only where the button cannot hold it beside its label.
        width: min(self.height/1.2, max(0, root.width - root.padding[0] - lbl.width))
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

<LargeText>:
    text: ''
    font_size: sp(13)
    font_name: 'RobotoMono-Regular'
    on_text: self.show_lines(args[1])
    BoxLayout:
        id: container
        orientation: 'vertical'
        size_hint_y: None
        height: self.minimum_height
        padding: dp(9), dp(9)
        spacing: dp(5)

<FaultPane@Screen>:
    on_pre_enter: self.show_first_log()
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
                on_release: root.go_back()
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
                    id: log_2
                    text: '#2'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(1)
                StencilButtTxt:
                    id: log_3
                    text: '#3'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(2)
                StencilButtTxt:
                    id: log_4
                    text: '#4'
                    source: 'data/theme/' + app.theme + '/images/logs.png'
                    on_release: root.on_error_report_selected(3)
                StencilButtTxt:
                    id: but_copy
                    source: 'data/theme/' + app.theme + '/images/copy.png'
                    on_release: root.copy_shown()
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
                    on_scroll_y: root.follow_slider(args[1])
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
                        # Half of what the arrows leave, as wide as the search
                        # field; on narrow screens the field keeps dp(240).
                        size_hint_x: None
                        width: max(self.height, min((bl_search.width - dp(126)) / 2, bl_search.width - dp(126) - dp(240)))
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
using kvglue::shown;  // paths in messages

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

void warn(const py::dict &g, const py::object &message) {
    global(g, "Logger").attr("warning")(message);
}

// A save or share that failed: the warning in the log, the reason in a toast.
void fail(const py::dict &g, const py::str &warning, const py::str &reason) {
    warn(g, warning);
    global(g, "make_toast")(py::str("Error: ") + reason);
}

// The same for an error raised: the warning ends with its reason.
void fail(const py::dict &g, const py::str &warning, const py::handle &error) {
    py::str reason(error);
    fail(g, warning + py::str(": ") + reason, reason);
}

void fail(const py::dict &g, const py::str &warning, const py::error_already_set &e) {
    fail(g, warning, e.value());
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
        warn(g, py::str("QuorvaneApp: Log folder cannot be listed ") + shown(folder) +
                    py::str(": ") + py::str(e.value()));
        return py::list();
    }
    py::list paths;
    for (auto name : names) paths.append(path.attr("join")(folder, name));
    return global(g, "natsorted")(paths, py::arg("reverse") = true);
}

// Logs up to this size are shown whole; of a larger one only its newest
// lines, within this size, since the text box lays out and renders every
// line of its text at once.
constexpr Py_ssize_t kShownBytes = 64 * 1024;
constexpr Py_ssize_t kCountChunk = 1 << 20;

struct LogRead {
    py::bytes data;             // what is shown
    Py_ssize_t left_bytes = 0;  // bytes before it that are not shown
    Py_ssize_t left_lines = 0;
};

Py_ssize_t count_newlines(const py::bytes &chunk) {
    char *p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &p, &n) < 0) throw py::error_already_set();
    return std::count(p, p + n, '\n');
}

// The whole file when small; else its end from the first line that starts
// within the last kShownBytes (or from a character boundary when one line
// is longer than that), with the size of what is left out.
LogRead read_log(const py::object &file) {
    return kvglue::with_open(builtin("open")(file, "rb"), [](py::object f) {
        LogRead r;
        Py_ssize_t size = py::int_(f.attr("seek")(0, 2)).cast<Py_ssize_t>();
        f.attr("seek")(0);
        if (size <= kShownBytes) {
            r.data = f.attr("read")();
            return r;
        }
        Py_ssize_t from = size - kShownBytes;
        f.attr("seek")(from);
        py::bytes tail = f.attr("read")();
        std::string_view t(PyBytes_AS_STRING(tail.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(tail.ptr())));
        size_t cut = t.find('\n');
        if (cut != std::string_view::npos && cut + 1 < t.size()) {
            cut += 1;
        } else {
            cut = 0;
            while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
        }
        r.data = py::bytes(t.data() + cut, t.size() - cut);
        r.left_bytes = from + static_cast<Py_ssize_t>(cut);
        // Lines left out: the line breaks before the shown part.
        f.attr("seek")(0);
        for (Py_ssize_t done = 0; done < r.left_bytes;) {
            Py_ssize_t want = std::min(kCountChunk, r.left_bytes - done);
            py::bytes chunk = f.attr("read")(want);
            Py_ssize_t got = PyBytes_GET_SIZE(chunk.ptr());
            if (got == 0) break;
            r.left_lines += count_newlines(chunk);
            done += got;
        }
        return r;
    });
}

// The focus look on the button of the log shown.
void mark_shown(const py::object &self, const py::object &number) {
    py::object ids_ = self.attr("ids");
    for (int k = 1; k <= 4; ++k) {
        py::str id("log_" + std::to_string(k));
        if (!ids_.contains(id)) continue;
        ids_[id].attr("focused") = py::bool_(number.equal(py::int_(k - 1)));
    }
}

void set_bar(const py::object &self, double value);

// A new text in the box, shown from its first line with the scroll bar at
// the top (setting the text puts the cursor at its end). `log` is the file
// the text was read from, or None; sharing hands that file over while the
// box still shows this text.
void show_text(const py::object &self, const py::object &text, const py::object &log) {
    py::object box = ids(self, "error_label");
    box.attr("text") = text;
    box.attr("cursor") = py::make_tuple(0, 0);
    set_bar(self, 1.0);
    box.attr("scroll_y") = 0;
    box.attr("_trigger_update_graphics")();
    self.attr("_shown_log") = log.is_none() ? log : py::object(py::make_tuple(log, box.attr("text")));
}

void on_error_report_selected(const py::dict &g, py::object self, py::object number) {
    py::object reports = self.attr("get_logs_report")();
    py::object chosen;
    try {
        chosen = reports[number];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        py::str message = py::str("Selected report ID ") + py::str(number) + py::str(kMissingReport);
        show_text(self, message, py::none());
        mark_shown(self, number);
        warn(g, message);
        return;
    }
    self.attr("selected_report") = chosen;
    py::object path = global(g, "os").attr("path");
    if (!kvglue::truth(path.attr("exists")(chosen))) {
        warn(g, py::str("QuorvaneApp: Log you are attempting to read does not exist ") + shown(chosen));
        return;
    }
    LogRead log;
    try {
        log = read_log(chosen);
    } catch (py::error_already_set &e) {
        // A folder among the entries, or a file that may not be read.
        if (!e.matches(PyExc_OSError)) throw;
        warn(g, py::str("QuorvaneApp: Log you are attempting to read cannot be read ") + shown(chosen) +
                    py::str(": ") + py::str(e.value()));
        return;
    }
    py::object text;
    try {
        text = log.data.attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        warn(g, py::str("QuorvaneApp: Log is not valid UTF-8, undecodable bytes replaced ") + shown(chosen));
        text = log.data.attr("decode")("utf-8", "replace");
    }
    if (log.left_bytes > 0)
        // Plain digits: the text box may wrap a line at a comma.
        text = py::str("[Log too large to show whole: its first ") + py::str(py::int_(log.left_bytes)) +
               py::str(" bytes (") + py::str(py::int_(log.left_lines)) +
               py::str(" lines) are left out, its newest lines follow. Saving copies the whole file.]\n") +
               text;
    show_text(self, text, chosen);
    mark_shown(self, number);
}

// Puts the scroll bar at `value` (1 at the top), stopping any movement
// of its own left from a drag, so that it stays there.
void set_bar(const py::object &self, double value) {
    py::object bar = ids(self, "slider");
    bar.attr("scroll_y") = value;
    py::object effect = bar.attr("effect_y");
    if (effect.is_none()) return;
    effect.attr("velocity") = 0;
    effect.attr("overscroll") = 0;
    bar.attr("_update_effect_bounds")();
}

void show_search_box(const py::dict &g, py::object self, py::object value) {
    if (kvglue::truth(global(g, "utils").attr("is_desktop"))) return;
    py::object bar = ids(self, "bl_search");
    if (value > global(g, "dp")(5))
        bar.attr("y") = value;
    else
        bar.attr("y") = ids(self, "search_container").attr("y");
}

// The search bar follows the keyboard while the screen has a parent (its
// manager holds only the screen shown, and both screens of a switch): the
// window's binding is made then and removed when it leaves, so that a screen
// dropped leaves no observer behind.
void follow_keyboard(const py::dict &g, const py::object &self, bool on) {
    py::object window = global(g, "Window");
    py::object follow = self.attr("show_search_box");
    window.attr("unbind")(py::arg("keyboard_height") = follow);
    if (!on) return;
    window.attr("bind")(py::arg("keyboard_height") = follow);
    // A height that changed while the screen was away.
    if (self.attr("ids").contains("bl_search")) follow(window, window.attr("keyboard_height"));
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
    // No dialog could be opened (on Linux: no dialog program installed).
    py::cpp_function on_error(
        [g](py::object error) { fail(g, py::str("QuorvaneApp: Save dialog could not be opened"), error); });
    kvglue::open_save_dialog(filechooser, self.attr("on_save_file_selected"), proposed, filters, on_error,
                             global(g, "make_toast"));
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
        fail(g, py::str("QuorvaneApp: No log chosen, nothing saved to ") + shown(target),
             py::str("No log chosen"));
        return;
    }
    py::object copyfile = py::module_::import("shutil").attr("copyfile");
    try {
        copyfile(source, target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(g, py::str("QuorvaneApp: Log could not be saved to ") + shown(target), e);
    }
}

// The log file whose text the box shows, opened for reading; None when the
// box shows something else or the file can no longer be read.
py::object open_shown_log(const py::dict &g, const py::object &self, const py::object &text) {
    py::object shown_log = py::getattr(self, "_shown_log", py::none());
    if (shown_log.is_none() || !py::object(shown_log[py::int_(1)]).equal(text)) return py::none();
    py::object file = shown_log[py::int_(0)];
    try {
        return builtin("open")(file, "rb");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn(g, py::str("QuorvaneApp: Log cannot be read, the shown text is shared ") + shown(file) +
                    py::str(": ") + py::str(e.value()));
        return py::none();
    }
}

// Writes the share file: the bytes of `log` (an open file) when given, else
// `text` in the platform's default encoding.
void write_crash_log(const py::object &path, const py::object &log, const py::object &text) {
    kvglue::replace_file(path, [&](const py::object &part) {
        if (log.is_none()) {
            kvglue::with_open(builtin("open")(part, "w"), [&](py::object f) { return f.attr("write")(text); });
            return;
        }
        py::object copy = py::module_::import("shutil").attr("copyfileobj");
        kvglue::with_open(builtin("open")(part, "wb"), [&](py::object f) { return copy(log, f); });
    });
}

// The first log is chosen whenever the screen is entered.
void show_first_log(py::object self) {
    ids(self, "log_1").attr("focused") = true;
    self.attr("on_error_report_selected")(0);
}

void go_back(const py::dict &g) {
    py::object load_screen = global(g, "utils").attr("load_screen");
    global(g, "Clock").attr("schedule_once")(kvglue::on_tick([load_screen] { load_screen("MainScreen"); }),
                                             .25);
}

// The shown text, framed as a report, with Windows line ends.
void copy_shown(const py::dict &g, py::object self) {
    py::str sep("\r\n" + std::string(99, '=') + "\r\n");
    py::str pad(std::string(55, ' '));
    py::object text = ids(self, "error_label").attr("text").attr("replace")("\n", "\r\n");
    py::object framed =
        sep + pad + py::str("ERROR LOGS") + sep + text + sep + pad + py::str("SYS INFO") + sep;
    py::module_::import("kivy.core.clipboard").attr("Clipboard").attr("copy")(framed);
    global(g, "make_toast")("Copied");
}

// The scroll bar beside the text box moves the box's view: 1 at the top.
void follow_slider(py::object self, py::object value) {
    py::object box = ids(self, "error_label");
    double range = std::max(0.0, box.attr("minimum_height").cast<double>() -
                                     box.attr("height").cast<double>());
    box.attr("scroll_y") = builtin("round")(range * (1 - value.cast<double>()));
    box.attr("_trigger_update_graphics")();
}

// LargeText: one label per line of its text.
void show_lines(py::object self, py::object text) {
    py::object container = ids(self, "container");
    container.attr("clear_widgets")();
    py::object label = py::module_::import("kivy.factory").attr("Factory").attr("HLabel");
    for (auto line : text.attr("split")("\n"))
        container.attr("add_widget")(label(py::arg("text") = line,
                                           py::arg("font_size") = self.attr("font_size"),
                                           py::arg("font_name") = self.attr("font_name")));
}

void on_share(const py::dict &g, py::object self) {
    py::object utils = py::module_::import("utils");
    if (!py::hasattr(utils, "do_share")) {
        PyErr_SetString(PyExc_ImportError, "cannot import name 'do_share' from 'utils'");
        throw py::error_already_set();
    }
    py::object do_share = utils.attr("do_share");
    py::object app = global(g, "App").attr("get_running_app")();
    py::object path =
        global(g, "os").attr("path").attr("join")(py::str(app.attr("user_data_dir")), "CrashLog.txt");
    // The whole log while the box shows it (a large one only in part), else
    // what is shown: the missing-entry message, or a log whose file is gone.
    py::object text = ids(self, "error_label").attr("text");
    py::object log = open_shown_log(g, self, text);
    try {
        if (log.is_none())
            write_crash_log(path, log, text);
        else
            kvglue::with_open(log, [&](py::object f) {
                write_crash_log(path, f, text);
                return py::none();
            });
    } catch (py::error_already_set &e) {
        // Nothing is shared when the file could not be written whole.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeEncodeError)) throw;
        fail(g, py::str("QuorvaneApp: Crash log could not be written to ") + shown(path), e);
        return;
    }
    do_share(path, "CrashLog", py::arg("filename") = "CrashLog.txt");
}

// The search, line by line: each line of the shown text, taken between its
// line breaks, is tested as `line.lower().find(needle.lower())` tests it.
// Lines are numbered as in `text.split("\n")`; a hit's offsets are counted
// in the text as shown.

struct Hit {
    Py_ssize_t line = -1;
    Py_ssize_t line_start = 0, start = 0, end = 0;
};

Py_ssize_t length(const py::handle &s) { return PyUnicode_GET_LENGTH(s.ptr()); }

// Where `size` characters at `column` of the lower-cased line lie in the line
// as shown: a character that lower-cases to more than one ("İ" to two)
// covers as many characters of the lower-cased line.
std::pair<Py_ssize_t, Py_ssize_t> shown_span(const py::str &line, Py_ssize_t lowered,
                                             Py_ssize_t column, Py_ssize_t size) {
    const Py_ssize_t n = length(line);
    if (lowered == n) return {column, column + size};
    auto width = [&](Py_ssize_t i) { return length(line[py::int_(i)].attr("lower")()); };
    Py_ssize_t i = 0, covered = 0;      // covered: the lower-cased length of line[:i]
    for (; i < n; ++i) {
        Py_ssize_t w = width(i);
        if (covered + w > column) break;
        covered += w;
    }
    const Py_ssize_t first = i;
    for (; i < n && covered < column + size; ++i) covered += width(i);
    return {first, i};
}

// The shown text and the lower-cased search text, read afresh at each press.
struct Search {
    py::str text, wanted;
    Py_ssize_t size = length(text);
    py::object lower = py::type::of(text).attr("lower");    // str.lower, unbound

    // The first line break in [from, to), or with `back` the last; -1 if none.
    Py_ssize_t find_break(Py_ssize_t from, Py_ssize_t to, bool back = false) const {
        Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '\n', from, to, back ? -1 : 1);
        if (at == -2) throw py::error_already_set();
        return at;
    }
    Py_ssize_t line_end(Py_ssize_t start) const {
        Py_ssize_t at = find_break(start, size);
        return at < 0 ? size : at;
    }
    Py_ssize_t line_start(Py_ssize_t end) const { return find_break(0, end, true) + 1; }
    Py_ssize_t lines() const { return py::int_(text.attr("count")("\n")).cast<Py_ssize_t>() + 1; }

    // Where line `n` starts, or -1 when the text has fewer lines.
    Py_ssize_t start_of(Py_ssize_t n) const {
        Py_ssize_t start = 0;
        for (; n > 0; --n) {
            Py_ssize_t at = find_break(start, size);
            if (at < 0) return -1;
            start = at + 1;
        }
        return start;
    }

    // The first hit in line `n`, [start, end) of the text, if any.
    bool test(Py_ssize_t n, Py_ssize_t start, Py_ssize_t end, Hit &hit) const {
        auto line = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), start, end));
        if (!line) throw py::error_already_set();
        py::str low = lower(line);
        Py_ssize_t column = PyUnicode_Find(low.ptr(), wanted.ptr(), 0, length(low), 1);
        if (column == -2) throw py::error_already_set();
        if (column < 0) return false;
        auto [first, last] = shown_span(line, length(low), column, length(wanted));
        hit = {n, start, start + first, start + last};
        return true;
    }

    // Lines n, n + 1, ... up to the last.
    Hit forward(Py_ssize_t n) const {
        Hit hit;
        Py_ssize_t start = start_of(n);
        if (start < 0) return hit;
        for (;; ++n) {
            Py_ssize_t end = line_end(start);
            if (test(n, start, end, hit) || end == size) return hit;
            start = end + 1;
        }
    }

    // Lines n (or the last, when there are fewer), n - 1, ... down to 0.
    Hit backward(Py_ssize_t n) const {
        Hit hit;
        if (n < 0) return hit;
        Py_ssize_t start = start_of(n);
        if (start < 0) {
            n = lines() - 1;
            start = line_start(size);
        }
        for (;; --n) {
            if (test(n, start, line_end(start), hit) || n == 0) return hit;
            start = line_start(start - 1);
        }
    }
};

Search read_search(const py::object &self) {
    return {py::str(ids(self, "error_label").attr("text")),
            py::str(ids(self, "input_search").attr("text").attr("lower")())};
}

long long_of(const py::handle &value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long>(); }
double double_of(const py::handle &value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// The display row (of a wrapped text) that holds character `index`.
long row_of(const py::object &box, Py_ssize_t index) {
    py::tuple cursor = box.attr("get_cursor_from_index")(index);
    return long_of(cursor[1]);
}

// Selects the hit, puts the cursor on its line and scrolls the box, and the
// scroll bar with it, so that the hit's rows are in view.
void show_hit(const py::object &self, const Hit &hit) {
    py::object box = ids(self, "error_label");
    long first = row_of(box, hit.line_start);
    long top = row_of(box, hit.start);
    long bottom = hit.end > hit.start ? row_of(box, hit.end) : top;
    double dy = double_of(box.attr("line_height")) + double_of(box.attr("line_spacing"));
    py::sequence padding = box.attr("padding");
    double view = double_of(box.attr("height")) - double_of(padding[1]) - double_of(padding[3]);
    // The line's first row too, when it fits beside the hit.
    if ((bottom - first + 1) * dy <= view) top = first;
    else first = top;
    double scroll = double_of(box.attr("scroll_y"));
    if (top * dy < scroll) scroll = top * dy;
    if ((bottom + 1) * dy > scroll + view) scroll = std::ceil((bottom + 1) * dy - view);
    double most = std::max(0.0, double_of(box.attr("minimum_height")) - double_of(box.attr("height")));
    scroll = std::min(std::max(scroll, 0.0), most);

    box.attr("cursor") = py::make_tuple(0, first);
    box.attr("select_text")(hit.start, hit.end);
    set_bar(self, most > 0 ? 1.0 - scroll / most : 1.0);
    box.attr("scroll_y") = scroll;
    box.attr("_trigger_update_graphics")();
    self.attr("current_search_line") = hit.line;
}

Py_ssize_t current_line(const py::object &self) {
    return py::int_(self.attr("current_search_line")).cast<Py_ssize_t>();
}

void on_search_next(const py::dict &g, py::object self) {
    Search search = read_search(self);
    Hit hit = search.forward(std::max<Py_ssize_t>(current_line(self) + 1, 0));
    if (hit.line >= 0) return show_hit(self, hit);
    self.attr("current_search_line") = -1;
    global(g, "make_toast")("No more occurrences found. Starting search from the begin");
}

void on_search_prev(const py::dict &g, py::object self) {
    Search search = read_search(self);
    Hit hit = search.backward(current_line(self) - 1);
    if (hit.line >= 0) return show_hit(self, hit);
    self.attr("current_search_line") = search.lines();
    global(g, "make_toast")("No more occurrences found. Starting search from the end");
}

// The rules' monospaced font, by its bare name, as a registered alias of
// the toolkit's own file. Unregistered, the bare name is searched for in
// every resource folder at each text layout before its '.ttf' file is found
// in the cache. An alias registered before is kept.
void register_mono_font() {
    constexpr const char *kName = "RobotoMono-Regular";
    py::object label_base = py::module_::import("kivy.core.text").attr("LabelBase");
    if (label_base.attr("_fonts").contains(kName)) return;
    py::object file = py::module_::import("os.path").attr("join")(
        py::module_::import("kivy").attr("kivy_data_dir"), "fonts", "RobotoMono-Regular.ttf");
    label_base.attr("register")(kName, file);
}

void faultpane_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    // Loaded by its bare name from the screens folder; known by its full name too.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("uix.screens.faultpane")) modules["uix.screens.faultpane"] = m;
    g["os"] = py::module_::import("os");
    g["kivy"] = py::module_::import("kivy");
    kvglue::take(g, "kivy.app", {"App"});
    kvglue::take(g, "kivy.core.window", {"Window"});
    kvglue::take(g, "kivy.logger", {"Logger"});
    kvglue::take(g, "kivy.metrics", {"dp"});
    kvglue::take(g, "kivy.config", {"Config"});
    kvglue::take(g, "kivy.uix.screenmanager", {"Screen"});
    kvglue::take(g, "kivy.lang", {"Builder"});
    kvglue::take(g, "kivy.clock", {"Clock"});
    kvglue::take(g, "utils", {"make_toast"});
    kvglue::take(g, "natsort", {"natsorted"});
    g["utils"] = py::module_::import("utils");
    g["behaviors"] = py::module_::import("uix.widgets.behaviors");

    register_mono_font();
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
        },
        "__init__");
    ns["on_parent"] = method(
        [g](py::object self, py::object, py::object parent) { follow_keyboard(g, self, !parent.is_none()); },
        "on_parent", arg("self"), arg("instance"), arg("parent"));
    // A rule that names the screen adds it to its manager before it applies
    // the screen's rule: a manager's first screen is entered then, before its
    // entry handler is bound, and is entered again here.
    ns["on_kv_post"] = method(
        [g](py::object self, py::object base_widget) {
            global(g, "Screen").attr("on_kv_post")(self, base_widget);
            py::object manager = self.attr("manager");
            if (!manager.is_none() && py::object(manager.attr("current_screen")).is(self))
                self.attr("dispatch")("on_pre_enter");
        },
        "on_kv_post", arg("self"), arg("base_widget"));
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
    ns["show_first_log"] = method(show_first_log, "show_first_log", arg("self"));
    ns["go_back"] = method([g](py::object) { go_back(g); }, "go_back", arg("self"));
    ns["copy_shown"] = method([g](py::object self) { copy_shown(g, self); }, "copy_shown", arg("self"));
    ns["follow_slider"] = method(follow_slider, "follow_slider", arg("self"), arg("value"));
    ns["on_share"] = method([g](py::object self) { on_share(g, self); }, "on_share", arg("self"));
    ns["on_search_next"] = method(
        [g](py::object self) { on_search_next(g, self); }, "on_search_next", arg("self"));
    ns["on_search_prev"] = method(
        [g](py::object self) { on_search_prev(g, self); }, "on_search_prev", arg("self"));
    py::module_ props = py::module_::import("kivy.properties");
    py::dict large;
    large["text"] = props.attr("StringProperty")("");
    large["font_size"] = props.attr("NumericProperty")(0);
    large["font_name"] = props.attr("StringProperty")("");
    large["show_lines"] = method(show_lines, "show_lines", arg("self"), arg("text"));
    g["LargeText"] = kvglue::make_class(
        "LargeText", py::make_tuple(py::module_::import("kivy.uix.scrollview").attr("ScrollView")),
        large, "uix.screens.faultpane", "A text shown as one label per line.");
    g["FaultPane"] = kvglue::make_class("FaultPane", py::make_tuple(global(g, "Screen")), ns,
                                        "uix.screens.faultpane", "The crash-log screen.");
    // The rule's header registered a plain screen under this name before the
    // class was made; a rule that names the screen builds the class.
    py::object factory = py::module_::import("kivy.factory").attr("Factory");
    factory.attr("unregister")("FaultPane");
    factory.attr("register")("FaultPane", py::arg("cls") = global(g, "FaultPane"));
}

}  // namespace

KVGLUE_MODULE_DEF(faultpane_def, "uix.screens.faultpane", faultpane_body, kModuleDoc)
KVGLUE_MODULE_INIT(faultpane, faultpane_def)
