// uix.screens.faultpane: the crash-log screen. Lists the toolkit's log files,
// shows one, copies it to the clipboard, saves it through a dialog (desktops)
// or shares it (elsewhere), and searches the shown text line by line.
#include "kvglue.hpp"
#include "savedialog.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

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
                        error_label.scroll_y = round(max(0, error_label.minimum_height - error_label.height) * (1 - args[1]))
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
        warn(g, py::str("QuorvaneApp: Log folder cannot be listed ") + py::str(folder) +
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
// the top (setting the text puts the cursor at its end).
void show_text(const py::object &self, const py::object &text) {
    py::object box = ids(self, "error_label");
    box.attr("text") = text;
    box.attr("cursor") = py::make_tuple(0, 0);
    set_bar(self, 1.0);
    box.attr("scroll_y") = 0;
    box.attr("_trigger_update_graphics")();
}

void on_error_report_selected(const py::dict &g, py::object self, py::object number) {
    py::object reports = self.attr("get_logs_report")();
    py::object chosen;
    try {
        chosen = reports[number];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        py::str message = py::str("Selected report ID ") + py::str(number) + py::str(kMissingReport);
        show_text(self, message);
        mark_shown(self, number);
        warn(g, message);
        return;
    }
    self.attr("selected_report") = chosen;
    py::object path = global(g, "os").attr("path");
    if (!kvglue::truth(path.attr("exists")(chosen))) {
        warn(g, py::str("QuorvaneApp: Log you are attempting to read does not exist ") + py::str(chosen));
        return;
    }
    LogRead log;
    try {
        log = read_log(chosen);
    } catch (py::error_already_set &e) {
        // A folder among the entries, or a file that may not be read.
        if (!e.matches(PyExc_OSError)) throw;
        warn(g, py::str("QuorvaneApp: Log you are attempting to read cannot be read ") + py::str(chosen) +
                    py::str(": ") + py::str(e.value()));
        return;
    }
    py::object text;
    try {
        text = log.data.attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        warn(g, py::str("QuorvaneApp: Log is not valid UTF-8, undecodable bytes replaced ") + py::str(chosen));
        text = log.data.attr("decode")("utf-8", "replace");
    }
    if (log.left_bytes > 0)
        // Plain digits: the text box may wrap a line at a comma.
        text = py::str("[Log too large to show whole: its first ") + py::str(py::int_(log.left_bytes)) +
               py::str(" bytes (") + py::str(py::int_(log.left_lines)) +
               py::str(" lines) are left out, its newest lines follow. Saving copies the whole file.]\n") +
               text;
    show_text(self, text);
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
    kvglue::open_save_dialog(filechooser, self.attr("on_save_file_selected"), proposed, filters, on_error);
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
        fail(g, py::str("QuorvaneApp: No log chosen, nothing saved to ") + py::str(target),
             py::str("No log chosen"));
        return;
    }
    py::object copyfile = py::module_::import("shutil").attr("copyfile");
    try {
        copyfile(source, target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(g, py::str("QuorvaneApp: Log could not be saved to ") + py::str(target), e);
    }
}

void on_share(const py::dict &g, py::object self) {
    py::object utils = py::module_::import("utils");
    if (!py::hasattr(utils, "do_share")) {
        PyErr_SetString(PyExc_ImportError, "cannot import name 'do_share' from 'utils'");
        throw py::error_already_set();
    }
    py::object do_share = utils.attr("do_share");
    py::object source = self.attr("selected_report");
    py::object app = global(g, "App").attr("get_running_app")();
    py::str path = py::str(app.attr("user_data_dir")) + py::str("/CrashLog.txt");
    try {
        if (source.is_none()) {
            // No log chosen: the message shown is all there is.
            py::object text = ids(self, "error_label").attr("text");
            kvglue::with_open(builtin("open")(path, "w"),
                              [&](py::object f) { return f.attr("write")(text); });
        } else {
            // The whole log, as saving copies it: a large one is shown only in part.
            py::module_::import("shutil").attr("copyfile")(source, path);
        }
    } catch (py::error_already_set &e) {
        // Nothing is shared when the file could not be written whole.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeEncodeError)) throw;
        fail(g, py::str("QuorvaneApp: Crash log could not be written to ") + path, e);
        return;
    }
    do_share(path, "CrashLog", py::arg("filename") = "CrashLog.txt");
}

// The search. Lines are tested as `line.lower().find(needle.lower())` would
// test them. One pass over the text, in blocks of 32 characters, stops only
// at characters beyond ASCII and at places that hold the needle's first and
// last characters up to the case bit. Only the lines with such a place are
// tested: those of ASCII characters here, the others lower-cased by the
// interpreter. The forward pass counts line breaks on its way, the backward
// one for the hit alone. Offsets are counted in the text as shown. The loops
// are plain C++, without an exit inside a block, so that compilers vectorize
// them for any processor.

struct Needle {
    py::str lowered;
    Py_ssize_t lowered_len = 0;
    bool ascii = true;          // lowered needle is ASCII: may occur in unmarked lines
    bool newline = false;       // holds a line break: occurs in no line
    std::string folded;
};

Needle make_needle(const py::object &typed) {
    Needle nd;
    nd.lowered = py::str(typed.attr("lower")());
    nd.lowered_len = PyUnicode_GET_LENGTH(nd.lowered.ptr());
    int kind = PyUnicode_KIND(nd.lowered.ptr());
    const void *data = PyUnicode_DATA(nd.lowered.ptr());
    for (Py_ssize_t i = 0; i < nd.lowered_len; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\n') nd.newline = true;
        if (c >= 128) nd.ascii = false;
        else nd.folded.push_back(static_cast<char>(c));
    }
    return nd;
}

Py_ssize_t lowered_len(const py::str &text, Py_ssize_t i) {
    py::str c = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), i, i + 1));
    if (!c) throw py::error_already_set();
    return PyUnicode_GET_LENGTH(py::str(c.attr("lower")()).ptr());
}

// A line with characters beyond ASCII, lower-cased by the interpreter. The
// hit found in the lower-cased line is mapped back onto the characters of
// the line whose lower-cased forms it covers.
bool test_line_interpreted(const py::str &text, Py_ssize_t a, Py_ssize_t b, const Needle &nd,
                           Py_ssize_t &start, Py_ssize_t &end) {
    py::str line = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), a, b));
    if (!line) throw py::error_already_set();
    py::str low = py::str(line.attr("lower")());
    Py_ssize_t low_len = PyUnicode_GET_LENGTH(low.ptr());
    Py_ssize_t col = PyUnicode_Find(low.ptr(), nd.lowered.ptr(), 0, low_len, 1);
    if (col == -2) throw py::error_already_set();
    if (col < 0) return false;
    if (low_len == b - a) {     // every character lower-cased to one
        start = a + col;
        end = start + nd.lowered_len;
        return true;
    }
    Py_ssize_t stop = col + nd.lowered_len, cum = 0, i = a;
    start = -1;
    while (i < b) {
        Py_ssize_t next = cum + lowered_len(text, i);
        if (start < 0 && next > col) start = i;
        if (cum >= stop && start >= 0) break;
        cum = next;
        ++i;
    }
    if (start < 0) start = i;
    end = i;
    return true;
}

struct Hit {
    long line = -1;
    Py_ssize_t line_start = 0, start = 0, end = 0;
    Py_ssize_t breaks = 0;      // between the start of the scan and the line
};

inline unsigned fold(unsigned c) { return c - 'A' < 26u ? c + 32 : c; }

template <typename C>
struct Text {
    const C *s;
    Py_ssize_t n;
    const py::str &text;

    Py_ssize_t line_start(Py_ssize_t i, Py_ssize_t lo) const {
        while (i > lo && s[i - 1] != '\n') --i;
        return i;
    }
    Py_ssize_t line_end(Py_ssize_t i, Py_ssize_t hi) const {
        if constexpr (sizeof(C) == 1) {
            const void *nl = std::memchr(s + i, '\n', static_cast<size_t>(hi - i));
            return nl ? static_cast<const C *>(nl) - s : hi;
        } else {
            while (i < hi && s[i] != '\n') ++i;
            return i;
        }
    }
    // The lower-cased needle (ASCII) at i, ASCII letters lower-cased.
    bool holds(Py_ssize_t i, Py_ssize_t hi, const std::string &folded) const {
        Py_ssize_t m = static_cast<Py_ssize_t>(folded.size());
        if (hi - i < m) return false;
        for (Py_ssize_t k = 0; k < m; ++k) {
            unsigned c = s[i + k];
            if (c >= 128 || fold(c) != static_cast<unsigned char>(folded[k])) return false;
        }
        return true;
    }
    // The first hit in the line [ls, le), if any.
    bool test_line(Py_ssize_t ls, Py_ssize_t le, const Needle &nd, Hit &hit) const {
        for (Py_ssize_t i = ls; i < le; ++i)
            if (s[i] >= 128) {
                if (!test_line_interpreted(text, ls, le, nd, hit.start, hit.end)) return false;
                hit.line_start = ls;
                return true;
            }
        if (!nd.ascii) return false;
        for (Py_ssize_t i = ls; i < le; ++i)
            if (holds(i, le, nd.folded)) {
                hit.line_start = ls;
                hit.start = i;
                hit.end = i + nd.lowered_len;
                return true;
            }
        return false;
    }

    // Line breaks in [lo, hi).
    Py_ssize_t count_breaks(Py_ssize_t lo, Py_ssize_t hi) const {
        Py_ssize_t total = 0;
        // Summed in the text's own width per block, which vectorizes best.
        constexpr Py_ssize_t kBlock = sizeof(C) == 1 ? 255 : 4096;
        while (lo < hi) {
            Py_ssize_t to = std::min(hi, lo + kBlock);
            C part = 0;
            for (Py_ssize_t i = lo; i < to; ++i) part = static_cast<C>(part + (s[i] == '\n'));
            total += part;
            lo = to;
        }
        return total;
    }

    // Start of line `line`, or -1 with `breaks` the text's line breaks.
    Py_ssize_t locate_line(long line, long &breaks) const {
        constexpr Py_ssize_t kBlock = 4096;
        breaks = 0;
        if (line <= 0) return 0;
        Py_ssize_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            long here = static_cast<long>(count_breaks(i, i + kBlock));
            if (breaks + here >= line) break;
            breaks += here;
        }
        for (; i < n; ++i)
            if (s[i] == '\n' && ++breaks == line) return i + 1;
        return -1;
    }

    // Tests the lines of [lo, hi), lo at a line start and hi at a line end:
    // the first hit (or with `last`, the last one). Counts the line breaks
    // on the way.
    bool scan(Py_ssize_t lo, Py_ssize_t hi, bool last, const Needle &nd, Hit &hit) const {
        bool found = false;
        // Candidates: the needle's first and last characters in place, up to
        // the case bit; `holds` then tells.
        const bool cands = nd.ascii && !nd.folded.empty();
        const Py_ssize_t tail = cands ? static_cast<Py_ssize_t>(nd.folded.size()) - 1 : 0;
        const unsigned first = cands ? static_cast<unsigned char>(nd.folded[0]) | 0x20u : 0;
        const unsigned final = cands ? static_cast<unsigned char>(nd.folded.back()) | 0x20u : 0;
        // In the text's own width, in which the block test below vectorizes.
        // Without candidates `want` is 0, which no `c | bit` equals.
        const C want = static_cast<C>(first), want_last = static_cast<C>(final), bit = 0x20;
        constexpr int kStep = 32;
        Py_ssize_t i = lo, breaks = 0;
        while (i < hi) {
            if (i + kStep + tail <= hi) {
                const C *p = s + i;
                C any = 0, nl = 0;
                for (int k = 0; k < kStep; ++k) {
                    C c = p[k], t = p[k + tail];
                    any |= static_cast<C>((c >= 128) | ((static_cast<C>(c | bit) == want) &
                                                        (static_cast<C>(t | bit) == want_last)));
                    nl = static_cast<C>(nl + (c == '\n'));
                }
                if (!any) {
                    breaks += nl;
                    i += kStep;
                    continue;
                }
            }
            // Something in this block: its characters one by one.
            const Py_ssize_t end = std::min(i + kStep, hi);
            for (; i < end; ++i) {
                unsigned c = s[i];
                if (c < 128 && !(cands && (c | 0x20u) == first && holds(i, hi, nd.folded))) {
                    breaks += c == '\n';
                    continue;
                }
                Py_ssize_t ls = line_start(i, lo), le = line_end(i, hi);
                Hit h;
                h.breaks = breaks;
                breaks += le < hi;
                if (test_line(ls, le, nd, h)) {
                    hit = h;
                    found = true;
                    if (!last) return true;
                }
                i = le + 1;
                break;
            }
        }
        return found;
    }

    Hit forward(long from, const Needle &nd) const {
        Hit hit;
        if (nd.newline) return hit;
        long breaks = 0;
        Py_ssize_t pos = locate_line(from, breaks);
        if (pos < 0) return hit;
        if (nd.lowered_len == 0) {      // matches at the start of the first line tested
            hit.line = from;
            hit.line_start = hit.start = hit.end = pos;
            return hit;
        }
        if (scan(pos, n, false, nd, hit))
            hit.line = from + static_cast<long>(hit.breaks);
        return hit;
    }

    // `lines`: the number of lines of the text when it was counted, else -1.
    Hit backward(long from, const Needle &nd, long &lines) const {
        Hit hit;
        lines = -1;
        if (from < 0 || nd.newline) return hit;
        long breaks = 0;
        Py_ssize_t next = locate_line(from + 1, breaks);
        if (next < 0) lines = breaks + 1;
        const Py_ssize_t stop = next < 0 ? n : next - 1;  // end of the first line tested
        Py_ssize_t to = stop;
        long line_to = next < 0 ? breaks : from;      // its number
        if (nd.lowered_len == 0) {
            hit.line = line_to;
            hit.line_start = hit.start = hit.end = line_start(stop, 0);
            return hit;
        }
        // Blocks of whole lines, from the end towards the start.
        constexpr Py_ssize_t kBlock = 1 << 16;
        for (;;) {
            Py_ssize_t lo = line_start(std::max<Py_ssize_t>(0, to - kBlock), 0);
            if (scan(lo, to, true, nd, hit)) {
                hit.line = line_to - static_cast<long>(count_breaks(hit.line_start, stop));
                return hit;
            }
            if (lo == 0) return hit;
            to = lo - 1;
        }
    }
};

template <typename F>
Hit with_text(const py::str &text, F &&f) {
    const void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return f(Text<Py_UCS1>{static_cast<const Py_UCS1 *>(data), n, text});
    case PyUnicode_2BYTE_KIND: return f(Text<Py_UCS2>{static_cast<const Py_UCS2 *>(data), n, text});
    default: return f(Text<Py_UCS4>{static_cast<const Py_UCS4 *>(data), n, text});
    }
}

Hit search_forward(const py::str &text, long from, const Needle &nd) {
    return with_text(text, [&](const auto &t) { return t.forward(from, nd); });
}

Hit search_backward(const py::str &text, long from, const Needle &nd, long &lines) {
    return with_text(text, [&](const auto &t) { return t.backward(from, nd, lines); });
}

long count_lines(const py::str &text) {
    long lines = 0;
    with_text(text, [&](const auto &t) {
        long breaks = 0;
        t.locate_line(std::numeric_limits<long>::max(), breaks);
        lines = breaks + 1;
        return Hit{};
    });
    return lines;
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

void on_search_next(const py::dict &g, py::object self) {
    Needle nd = make_needle(ids(self, "input_search").attr("text"));
    py::str text = py::str(ids(self, "error_label").attr("text"));
    long from = long_of(self.attr("current_search_line")) + 1;
    if (from < 0) from = 0;
    Hit hit = search_forward(text, from, nd);
    if (hit.line >= 0) return show_hit(self, hit);
    self.attr("current_search_line") = -1;
    global(g, "make_toast")("No more occurrences found. Starting search from the begin");
}

void on_search_prev(const py::dict &g, py::object self) {
    Needle nd = make_needle(ids(self, "input_search").attr("text"));
    py::str text = py::str(ids(self, "error_label").attr("text"));
    long from = long_of(self.attr("current_search_line")) - 1;
    long lines = -1;
    Hit hit = search_backward(text, from, nd, lines);
    if (hit.line >= 0) return show_hit(self, hit);
    self.attr("current_search_line") = lines >= 0 ? lines : count_lines(text);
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
