// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(uix.tally_view: the results view. The whole layout is one rule string
loaded while the class is made; the class adds `on_result`, which writes one
pass of the result record into a score panel.)doc";
#include "kvglue.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char *const kRules = R"kv(
#:import LargeTextScroll uix.widgets.largetextscroll.LargeTextScroll
#:import utils utils
#:import __main__ __main__
#:import Factory kivy.factory.Factory

<LeftLabel@Label>:
    text_size: self.size
    font_size: sp(12)
    halign: 'left'
    valign: 'middle'

<MidLabel@Label>:
    text_size: self.size
    halign: 'center'
    valign: 'middle'

<Topic@Label>:
    bg_color: .3, .5, .7, 1
    size_hint_y: None
    height: dp(36)
    font_size: sp(16)
    text_size: self.size
    halign: 'center'
    valign: 'middle'
    canvas.before:
        Color:
            rgba: root.bg_color
        Rectangle:
            size: self.size
            pos: self.pos

<Separator@Widget>:
    size_hint_y: None
    height: dp(.5)
    canvas.before:
        Color:
            rgba: 1, 1, 1, 1
        Rectangle:
            size: self.size
            pos: self.pos

<ResultItem@BoxLayout+FigureRow>:
    text: ''
    value: ''
    value1: ''
    value2: ''
    value3: ''
    loop_hash: ''
    orientation: 'vertical'
    size_hint_y: None
    height: dp(32)
    BoxLayout:
        LeftLabel:
            text: root.loop_hash
            size_hint_x: None
            width: dp(22)
        LeftLabel:
            text: root.text
            font_size: lft_lbl.font_size
            size_hint_x: None
            # A fifth of the row, at least dp(160), but narrower where four
            # figures need the room (at phone width only).
            width: root.name_width(root.width, root.value, root.value1, root.value2, root.value3, lft_lbl.font_name)
            text_size: root.name_text_size(root.width, self.width, self.height)
            max_lines: root.name_max_lines(root.width)
        Widget:
            size_hint_x: None
            width: dp(2)
        LeftLabel:
            id: lft_lbl
            text: root.value
            size_hint_x: None if not root.value1 else 1
            width: dp(200)
            font_size: root.figure_font(self.text, self.width - dp(4), sp(12), sp(9), self.font_name)
        LeftLabel:
            text: root.value1
            font_size: root.figure_font(self.text, self.width - dp(4), sp(12), sp(9), self.font_name)
        LeftLabel:
            text: root.value2
            font_size: root.figure_font(self.text, self.width - dp(4), sp(12), sp(9), self.font_name)
        LeftLabel:
            text: root.value3
            font_size: root.figure_font(self.text, self.width - dp(4), sp(12), sp(9), self.font_name)
    Separator:

<ResultItemE@BoxLayout+DetailRow>:
    text: ''
    value: ''
    orientation: 'vertical'
    size_hint_y: None
    on_kv_post: self.fit_height(0)
    BoxLayout:
        # The value ends short of the right edge, where a scroll view that
        # holds the row draws its bar.
        padding: 0, 0, dp(8), 0
        Widget:
            size_hint_x: None
            width: dp(22)
        LeftLabel:
            id: lft_label
            text: root.text
            size_hint_x: None
            width: max(dp(150), root.width/5)
        Label:
            id: lbl_version
            text: root.value
            font_size: lft_label.font_size
            # Wraps inside its own column, however narrow.
            text_size: self.width, None
            valign: 'middle'
            pos_hint: {'center_y': .5}
            on_texture_size: root.follow_texture()
    Separator:

<Header@BoxLayout>:
    text: ''
    value: ''
    value1: ''
    value2: ''
    value3: ''
    size_hint_y: None
    height: dp(45)
    orientation: 'vertical'
    canvas.before:
        Color:
            rgba: .3, .5, .7, 1
        Rectangle:
            size: self.size
            pos: self.pos
    BoxLayout:
        MidLabel:
            text: root.text
            size_hint_x: None
            width: dp(120)
        MidLabel:
            text: root.value
        MidLabel:
            text: root.value1
        MidLabel:
            text: root.value2
            size_hint_x: None if not self.text else 1
            width: 0
        Label:
            text: root.value3
            size_hint_x: None if not self.text else 1
            width: 0
    Separator:

<Score@VBoxLayout+ScorePanel>:
    result: {}
    optimized: 'non_optimized'
    on_result: self.fill_later(args[1])
    Topic:
        id: topic
        text: root.title_of(root.optimized)
    Label:
        id: overall_score
        font_size: root.figure_font(self.text, self.width - dp(12), min(sp(200), (root.width/2)/2), sp(9), self.font_name, True)
        size_hint_y: None
        height: min(dp(200), (root.width/2)/1.5)
        Label:
            pos: overall_score.pos
            size: overall_score.width, overall_score.height/4
            font_size: sp('18')
            text: 'Overall Score'
    Separator:
    BoxLayout:
        size_hint_y: None
        height: overall_score.font_size
        Label:
            id: lbl_single_core
            font_size: root.figure_font(self.text, self.width - dp(12), self.height/1.5, sp(9), self.font_name)
            text_size: self.size
            valign: 'top'
            halign: 'center'
            color: 0, 0, 0, 1
            canvas.before:
                Color:
                    rgba: 1, 1, 1, 1
                Rectangle:
                    size: self.size
                    pos: self.pos
            Label:
                id: single_core_ratio
                color: lbl_single_core.color
                pos: lbl_single_core.pos
                size: lbl_single_core.width, lbl_single_core.height/4
                font_size: root.figure_font(self.text, self.width - dp(12), sp('18'), sp(9), self.font_name, True)
        Label:
            id: lbl_multi_core
            font_size: root.figure_font(self.text, self.width - dp(12), self.height/1.5, sp(9), self.font_name)
            text_size: self.size
            valign: 'top'
            halign: 'center'
            Label:
                id: multi_core_ratio
                pos: lbl_multi_core.pos
                size: lbl_multi_core.width, lbl_multi_core.height/4
                font_size: root.figure_font(self.text, self.width - dp(12), sp('18'), sp(9), self.font_name, True)
    BoxLayout:
        size_hint_y: None
        height: dp(24)
        Label:
            text: 'Single Core'
            font_size: sp('18')
            color: lbl_single_core.color
            canvas.before:
                Rectangle:
                    size: self.size
                    pos: self.pos
        Label:
            text: 'Multi Core'
            font_size: sp('18')
    Separator:
    BoxLayout:
        size_hint_y: None
        height: overall_score.font_size
        Label:
            id: lbl_quad_core
            font_size: root.figure_font(self.text, self.width - dp(12), lbl_single_core.font_size, sp(9), self.font_name, True)
            Label:
                id: quad_core_ratio
                pos: lbl_quad_core.pos
                size: lbl_quad_core.width, lbl_quad_core.height/4
                font_size: root.figure_font(self.text, self.width - dp(12), sp('18'), sp(9), self.font_name, True)
        Label:
            id: lbl_workstation
            font_size: root.figure_font(self.text, self.width - dp(12), lbl_single_core.font_size, sp(9), self.font_name, True)
            color: 0, 0, 0, 1
            canvas.before:
                Rectangle:
                    size: self.size
                    pos: self.pos
            Label:
                id: workstation_ratio
                color: lbl_workstation.color
                pos: lbl_workstation.pos
                size: lbl_workstation.width, lbl_workstation.height/4
                font_size: root.figure_font(self.text, self.width - dp(12), sp('18'), sp(9), self.font_name, True)
    BoxLayout:
        size_hint_y: None
        height: dp(24)
        Label:
            text: 'Quad Core'
            font_size: sp('18')
        Label:
            text: 'Workstation'
            font_size: sp('18')
            color: lbl_workstation.color
            canvas.before:
                Rectangle:
                    size: self.size
                    pos: self.pos
    Separator:
    Topic:
        id: resu
        ResultItem:
            pos: resu.pos
            size: resu.width, resu.height
            text: topic.text
            value: 'Single Core'
            value1: 'Multi Core'
            value2: 'Quad Core'
            value3: 'Work Station'
    ResultItem:
        id: result_maximum
    ResultItem:
        id: result_average
    ResultItem:
        id: result_geometric
    ResultItem:
        id: result_harmonic
    ResultItem:
        id: result_minimum
    Separator:
    Topic:
        id: topic_kernel
        ResultItem:
            text: '#: Kernel Name'
            size: topic_kernel.size
            pos: topic_kernel.pos
    VBoxLayout:
        id: kernel_box

<DeviceDetails@StencilView>:
    hide: True
    size_hint_y: None
    height: bl.height if not root.hide else 0
    VBoxLayout:
        id: bl
        pos: root.pos
        width: root.width if not root.hide else 0
        Topic:
            text: 'Device Details'
        ResultItemE:
            text: 'OS Name'
            value: f'{utils.OSNAME}'
        ResultItemE:
            text: 'Model Info'
            value: f'{utils.DEVICE}'
        ResultItemE:
            text: 'Kernel Version'
            value: utils.OSVERSION
        ResultItemE:
            text: 'App Version'
            value: f'{__main__.__version__}'

<BenchmarkDetails@VBoxLayout+CommentArea>:
    result_type: 'current'
    result: {}
    historical: False
    Topic:
        text: 'Benchmark Details'
    ResultItemE:
        text: 'Benchmark Version'
        value: f'{root.result.get("system_info", {}).get("version_info", "")}' if root.result else ''
    ResultItemE:
        text: 'Date'
        value: f'{root.result.get("timestamp", "")}' if root.result else ''
    ResultItemE:
        text: 'Compiler'
        value: f'{root.result.get("system_info", {}).get("compiler_info", "")}' if root.result else ''
    FloatLayout:
        id: fl_comment
        size_hint_y: None
        height: root.comment_height(root.historical, comment_row.height, ti_comment.minimum_height)
        WTextInput:
            id: ti_comment
            padding: dp(20), dp(9)
            hint_text: 'Enter Comment here'
            size: fl_comment.size
            pos: (-9000) if root.historical else fl_comment.x, fl_comment.y
            on_text_validate: root.keep_comment(self.text)
        ResultItemE:
            id: comment_row
            text: 'Comment'
            width: fl_comment.width
            pos: (-9000) if not root.historical else fl_comment.x, fl_comment.y
            value: root.result.get('comment', '') if root.result else ''
    ResultItemE:
        text: 'Core Count'
        value: f'{root.result.get("system_info", {}).get("cpu_core_count", "")}' if root.result else ''
    ResultItemE:
        text: 'CPU'
        value: root.result.get('system_info', {}).get('cpu_name', '') if root.result else ''

<BenchResults@VBoxLayout>:
    result: {}
    historical: False
    DeviceDetails:
        hide: root.historical
    BenchmarkDetails:
        id: details
        historical: root.historical
        result: root.result or {}
    StencilView:
        id: sv
        size_hint_y: None
        height: dp(0) if root.historical else vb.height
        VBoxLayout:
            id: vb
            pos: sv.pos
            width: sv.width
            ResultItemE:
                text: 'ARCH'
                value: f'{utils.CPU.architecture}'
            ResultItemE:
                text: 'Features'
                value: ', '.join(utils.CPUFEATURES)
    Score:
        optimized: 'non_optimized'
        result: root.result if root.result else {}
    Score:
        optimized: 'optimized'
        result: root.result if root.result else {}

<TallyView>:
    Magnet:
        duration: 0.1 if utils.is_desktop else 0
        BoxLayout:
            size_hint_x: None
            padding: dp(5)
            orientation: 'vertical'
            BoxLayout:
                size_hint_y: None
                height: dp(45)
                Button:
                    text: 'Running Benchmark' if app._benchmark_running else 'Start Benchmark'
                    disabled: app._benchmark_running
                    on_release: app.stop_benchmark() if app._benchmark_running else app.run_benchmark(comment=results.ids.details.ids.ti_comment.text)
            BoxLayout:
                spacing: dp(7)
                orientation: 'vertical'
                ProgressBar:
                    min: 0
                    max: 100
                    value: app.progress
                    size_hint_y: None
                    height: dp(22)
                BoxLayout:
                    size_hint_y: None
                    height: dp(45)
                    Label:
                        font_size: sp(13)
                        text: app.progress_message if app.progress_message else 'uninitialized'
                        text_size: self.size
                        valign: 'middle'
                    CopySave:
                        result: app.result
                ScrollView:
                    BenchResults:
                        id: results
                        result: app.result
)kv";

const char *const kKinds[] = {"single_core", "multi_core", "quad_core", "workstation"};
const char *const kStatistics[] = {"maximum", "average", "geometric", "harmonic", "minimum"};

using kvglue::global;

// ---------------------------------------------------------------- figure sizes

// A figure is never broken across lines: where it does not fit its label at
// the rule's font size, the font gives up size instead, down to a floor.
// Text widths come from the toolkit's text provider, one core label per font
// and size (sizes other than the rule's own are tried in half pixels).
constexpr std::size_t kMeasurersKept = 256, kWidthsKept = 8192;

double text_width(const py::object &font_name, double size, const py::handle &text) {
    // Widths already measured: a row's figures are measured again whenever
    // one of them changes.
    static auto *widths = new std::unordered_map<std::string, double>();
    std::string key = py::str(font_name).cast<std::string>() + '\x1f' + std::to_string(size) +
                      '\x1f' + py::str(text).cast<std::string>();
    auto known = widths->find(key);
    if (known != widths->end()) return known->second;

    static auto *measurers = new py::dict();
    py::tuple font = py::make_tuple(font_name, size);
    py::object measurer;
    if (measurers->contains(font)) {
        measurer = (*measurers)[font];
    } else {
        if (py::len(*measurers) >= kMeasurersKept) measurers->clear();
        measurer = py::module_::import("kivy.core.text").attr("Label")(
            py::arg("font_size") = size, py::arg("font_name") = font_name);
        (*measurers)[font] = measurer;
    }
    py::tuple extents = measurer.attr("get_extents")(text);
    double width = extents[0].cast<double>();
    if (widths->size() >= kWidthsKept) widths->clear();
    widths->emplace(std::move(key), width);
    return width;
}

// The widest of the words of `texts` (or of each text whole) at `size`.
double widest(const py::list &texts, const py::object &font_name, double size, bool whole) {
    double most = 0;
    for (auto text : texts) {
        py::list parts = whole ? py::list(py::make_tuple(text)) : py::list(text.attr("split")());
        for (auto part : parts) most = std::max(most, text_width(font_name, size, part));
    }
    return most;
}

// The font size for `text` in a label `width` wide: `base` when its longest
// word (or, with `whole`, the text itself, for a label that does not wrap)
// fits, else the largest half-pixel size that fits, but no less than `floor`.
double figure_font(const py::str &text, double width, double base, double floor,
                   const py::object &font_name, bool whole) {
    py::list texts(py::make_tuple(text));
    if (width <= 0 || base <= floor || py::len(text) == 0) return base;
    double need = widest(texts, font_name, base, whole);
    if (need <= width) return base;
    double size = std::min(std::floor(2 * base * width / need) / 2, base - .5);
    for (int tries = 0; size > floor && tries < 64; ++tries) {
        need = widest(texts, font_name, size, whole);
        if (need <= width) return size;
        size = std::min(std::floor(2 * size * width / need) / 2, size - .5);
    }
    return floor;
}

// format(value, spec), the interpreter's own fixed-point formatting.
py::str formatted(const py::handle &value, const char *spec) {
    PyObject *text = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A kernel row's `loop_hash`: its key followed by a point.
py::str row_number(const py::handle &key) { return py::str(key) + py::str("."); }

// A text to write into one of the panel's widgets.
struct Figure {
    py::object target;
    const char *name;
    py::object value;
};

py::object clock() { return py::module_::import("kivy.clock").attr("Clock"); }

// Kernel rows made ahead, unshown, for the score panels of the running
// application's view, a row a frame: building a row's ten widgets from their
// rule is most of what a fill would otherwise cost in its frame. A row is
// made at its kernel box's width, with its kernel's number and name written
// and a figure in its second figure column (so that the columns take their
// shares of the row, as in a filled row): its layout and those textures are
// done before a fill, which then renders only the figures. Each row is handed
// out once; a panel with none made ahead gets its rows built at once.
struct MadeAhead {
    py::object rows;                // panel -> list of rows, weakly keyed
    py::object event = py::none();  // the clock event that makes them
};

MadeAhead &made_ahead() {
    static auto *m = new MadeAhead{py::module_::import("weakref").attr("WeakKeyDictionary")()};
    return *m;
}

// One frame's share: a row for the first panel short of rows; false once
// every panel of the view has a row for each kernel.
bool make_ahead_step(const py::dict &g) {
    py::object app = global(g, "App").attr("get_running_app")();
    py::object view = app.is_none() ? py::none() : py::getattr(app, "tally_view", py::none());
    if (view.is_none()) return true;  // not built yet
    py::object view_ids = view.attr("ids");
    if (!view_ids.contains("results")) return true;
    py::object kernel_keys = app.attr("kernel_keys");
    py::list keys(kernel_keys);
    for (auto child : view_ids["results"].attr("children")) {
        py::object panel_ids = child.attr("ids");
        if (!panel_ids.contains("kernel_box")) continue;
        py::object width = panel_ids["kernel_box"].attr("width");
        py::list rows = made_ahead().rows.attr("setdefault")(child, py::list());
        for (auto row : rows) row.attr("width") = width;  // the box's width once it has it
        if (rows.size() >= keys.size()) continue;
        py::object key = keys[rows.size()];
        py::object row = global(g, "Factory").attr("ResultItem")(
            py::arg("loop_hash") = row_number(key),
            py::arg("text") = py::str(kernel_keys[key]), py::arg("value1") = py::str(" "));
        row.attr("width") = width;
        rows.append(row);
        return true;
    }
    return false;
}

// Makes rows ahead once a frame until every panel has its rows. The clock
// event is held meanwhile and is none again once it ends, also when a step
// raises.
void keep_making_ahead(const py::dict &g) {
    py::object &event = made_ahead().event;
    if (!event.is_none()) return;
    event = clock().attr("schedule_interval")(py::cpp_function([&event, g](py::args) {
        bool more;
        try {
            more = make_ahead_step(g);
        } catch (...) {
            event.attr("cancel")();
            event = py::none();
            throw;
        }
        if (!more) event = py::none();
        return more;
    }), 0);
}

void on_result(const py::dict &g, py::object root, py::object result) {
    py::object app = global(g, "App").attr("get_running_app")();
    if (!kvglue::truth(result)) return;

    // A record that carries no scores for this pass (such as one that holds
    // only the system information) leaves the panel as it is.
    py::object record = root.attr("result");
    py::object pass_name = root.attr("optimized");
    if (!record.contains("full_result")) return;
    py::object passes = record["full_result"];
    if (!passes.contains(pass_name)) return;
    py::object pass = passes[pass_name];
    py::object detailed = pass["detailed"];
    py::object ids = root.attr("ids");

    std::vector<Figure> figures;
    auto put = [&figures](py::object target, const char *name, py::object value) {
        figures.push_back({std::move(target), name, std::move(value)});
    };
    put(ids["overall_score"], "text", formatted(pass["score"], "05.0f"));

    for (const char *kind : kKinds) {
        py::object core = detailed[kind];
        py::object score_label = ids[py::str(std::string("lbl_") + kind)];
        py::object ratio_label = ids[py::str(std::string(kind) + "_ratio")];
        if (kvglue::truth(core)) {
            put(score_label, "text", formatted(core["score"], "05.0f"));
            put(ratio_label, "text", formatted(core["ratio"], "04.01f") + py::str(" x ratio"));
        } else {
            put(score_label, "text", py::str("N/A"));
            put(ratio_label, "text", py::str("N/A"));
        }
    }

    py::object single = detailed["single_core"];
    py::object multi = detailed["multi_core"];
    py::object quad = detailed["quad_core"];
    py::object workstation = detailed["workstation"];
    const bool has_workstation = kvglue::truth(workstation);

    for (const char *statistic : kStatistics) {
        py::object row = ids[py::str(std::string("result_") + statistic)];
        put(row, "text", py::str(statistic).attr("capitalize")());
        put(row, "value", formatted(single[statistic], "0.0f"));
        put(row, "value1", formatted(multi[statistic], "0.0f"));
        put(row, "value2", formatted(quad[statistic], "0.0f"));
        // A zero workstation statistic stands for no figure.
        put(row, "value3", has_workstation && kvglue::truth(workstation[statistic])
                               ? formatted(workstation[statistic], "0.0f")
                               : py::str("N/A"));
    }

    // Every row's texts as well, so that a record that does not fit the
    // kernel keys is refused before anything changes.
    std::vector<py::dict> rows;
    py::object kernel_keys = app.attr("kernel_keys");
    for (auto key_handle : kernel_keys) {
        py::object key = py::reinterpret_borrow<py::object>(key_handle);
        long number = py::int_(key).cast<long>();
        if (number < 1) throw py::index_error("kernel number " + std::to_string(number) + " below 1");
        py::int_ index(number - 1);
        py::dict row;
        row["loop_hash"] = row_number(key);
        row["text"] = py::str(kernel_keys[key]);
        row["value"] = formatted(single["kernels"][index], "0.0f");
        row["value1"] = formatted(multi["kernels"][index], "0.0f");
        row["value2"] = formatted(quad["kernels"][index], "0.0f");
        row["value3"] = has_workstation ? formatted(workstation["kernels"][index], "0.0f")
                                        : py::str("N/A");
        rows.push_back(std::move(row));
    }

    py::object make_row = global(g, "Factory").attr("ResultItem");
    py::object box = ids["kernel_box"];
    // The panel itself, also when a rule hands a proxy.
    py::list ready = made_ahead().rows.attr("pop")(root.attr("__self__"), py::list());

    // Held off while the rows are put in, for this call only; the rows it
    // replaces go with the collector's ordinary passes.
    kvglue::CollectorPause pause;
    for (const Figure &fig : figures) fig.target.attr(fig.name) = fig.value;
    box.attr("clear_widgets")();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        py::object row;
        if (i < ready.size()) {
            row = ready[i];
            for (auto item : rows[i]) row.attr(item.first) = item.second;
        } else {
            row = make_row(**rows[i]);
        }
        box.attr("add_widget")(row);
    }
    keep_making_ahead(g);
}

// ---------------------------------------------------------------- the panels' figure fit

double dp(double v) { return py::module_::import("kivy.metrics").attr("dp")(v).cast<double>(); }
double sp(double v) { return py::module_::import("kivy.metrics").attr("sp")(v).cast<double>(); }

// The bases of a class of the rules' own: none but `object`.
py::tuple no_bases() { return py::make_tuple(py::module_::import("builtins").attr("object")); }

// The font size of a figure label: see figure_font above. The base of the
// panel's and the rows' classes.
py::object figure_fit_class() {
    py::dict ns;
    ns["figure_font"] = kvglue::method(
        [](py::object, py::str text, double width, double base, double floor, py::object font_name,
           bool whole) { return figure_font(text, width, base, floor, font_name, whole); },
        "figure_font", py::arg("self"), py::arg("text"), py::arg("width"), py::arg("base"),
        py::arg("floor"), py::arg("font_name"), py::arg("whole") = false,
        "The font size at which `text` fits a label `width` wide: `base`, or less down to "
        "`floor`. With `whole`, the text as one line, else its longest word.");
    return kvglue::make_class("FigureFit", no_bases(), ns, "uix.tally_view",
                              "Figure labels that give up font size, not digits, where they do "
                              "not fit.");
}

// A row's name column: a fifth of the row, at least dp(160); at phone width
// (a fifth short of dp(160)) and with four figures, what the figures leave
// at their smallest size (sp(9), each with dp(5) to spare, past the number
// column and the gap), between dp(120) and dp(160).
double name_width(double width, const py::list &figures, const py::object &font_name) {
    double fifth = width / 5;
    if (!kvglue::truth(figures[1]) || fifth >= dp(160)) return std::max(dp(160), fifth);
    double room = widest(figures, font_name, sp(9), false) + dp(5);
    return std::min(dp(160), std::max(dp(120), width - dp(24) - 4 * room));
}

// At phone width (a fifth of the row short of dp(160)) a name wraps short of
// the figures and takes two lines at most; elsewhere it fills its column.
bool phone_width(double row_width) { return row_width / 5 < dp(160); }

py::object figure_row_class(const py::object &fit) {
    py::dict ns;
    ns["name_text_size"] = kvglue::method(
        [](py::object, double row_width, double width, double height) {
            return py::make_tuple(phone_width(row_width) ? width - dp(6) : width, height);
        },
        "name_text_size", py::arg("self"), py::arg("row_width"), py::arg("width"),
        py::arg("height"), "The text box of the name column, `width` by `height`, in a row "
        "`row_width` wide.");
    ns["name_max_lines"] = kvglue::method(
        [](py::object, double row_width) { return phone_width(row_width) ? 2 : 0; },
        "name_max_lines", py::arg("self"), py::arg("row_width"),
        "The most lines a name takes in a row `row_width` wide (0: no limit).");
    ns["name_width"] = kvglue::method(
        [](py::object, double width, py::object value, py::object value1, py::object value2,
           py::object value3, py::object font_name) {
            return name_width(width, py::list(py::make_tuple(value, value1, value2, value3)),
                              font_name);
        },
        "name_width", py::arg("self"), py::arg("width"), py::arg("value"), py::arg("value1"),
        py::arg("value2"), py::arg("value3"), py::arg("font_name"),
        "The width of the name column of a row `width` wide with these four figures.");
    return kvglue::make_class("FigureRow", py::make_tuple(fit), ns, "uix.tally_view",
                              "A row of figures whose name column gives way to them at phone "
                              "width.");
}

// A score panel: its title, and its call for its figures a tenth of a second
// after each change of its record.
py::object score_panel_class(const py::dict &g, const py::object &fit) {
    py::dict ns;
    ns["title_of"] = kvglue::method(
        [](py::object, py::str optimized) {
            return optimized.attr("capitalize")().attr("replace")("_", " ");
        },
        "title_of", py::arg("self"), py::arg("optimized"),
        "The panel's title for the pass `optimized`: Non optimized, Optimized.");
    ns["fill_later"] = kvglue::method(
        [g](py::object self, py::object result) {
            clock().attr("schedule_once")(kvglue::on_tick([g, self, result] {
                global(g, "App").attr("get_running_app")().attr("tally_view").attr("on_result")(
                    self, result);
            }), .1);
        },
        "fill_later", py::arg("self"), py::arg("result"),
        "Has the application's results view fill this panel from `result` 0.1 s later.");
    return kvglue::make_class("ScorePanel", py::make_tuple(fit), ns, "uix.tally_view",
                              "A score panel of the results view.");
}

// A details row takes its value's height, and a row whose value is empty
// that of one line: it starts at that height, without waiting for a texture,
// and never collapses below its label.
void fit_height(const py::object &row, double text_height) {
    py::object label = row.attr("ids")["lbl_version"];
    py::tuple one_line = label.attr("_label").attr("get_extents")("");
    double height = std::max(text_height, one_line[1].cast<double>()) + dp(10);
    label.attr("height") = height;
    row.attr("height") = height;
}

py::object detail_row_class() {
    py::dict ns;
    ns["fit_height"] = kvglue::method(
        [](py::object self, double text_height) { fit_height(self, text_height); },
        "fit_height", py::arg("self"), py::arg("text_height"),
        "Sets the row's and its value's height for a text `text_height` tall.");
    ns["follow_texture"] = kvglue::method(
        [](py::object self) {
            py::object pending = py::getattr(self, "_sched_height", py::none());
            if (!pending.is_none()) clock().attr("unschedule")(pending);
            self.attr("_sched_height") =
                clock().attr("schedule_once")(self.attr("settle_height"), .25);
        },
        "follow_texture", py::arg("self"),
        "Settles the row's height 0.25 s after the last change of its value's texture.");
    ns["settle_height"] = kvglue::method(
        [](py::object self, py::args) {
            py::object size = self.attr("ids")["lbl_version"].attr("texture_size");
            fit_height(self, size[py::int_(1)].cast<double>());
        },
        "settle_height", py::arg("self"), "Sets the row's height for its value's texture.");
    return kvglue::make_class("DetailRow", no_bases(), ns, "uix.tally_view",
                              "A details row whose height follows its value's text.");
}

// The comment area takes the Comment row's height in the historical mode;
// otherwise the input's, which keeps its first height and grows with its
// text, never cut down to the hidden row.
py::object comment_area_class() {
    py::dict ns;
    ns["comment_height"] = kvglue::method(
        [](py::object, py::object historical, double row_height, double input_height) {
            return kvglue::truth(historical) ? row_height
                                             : std::max({row_height, input_height, dp(54)});
        },
        "comment_height", py::arg("self"), py::arg("historical"), py::arg("row_height"),
        py::arg("input_height"), "The comment area's height.");
    ns["keep_comment"] = kvglue::method(
        [](py::object self, py::object text) {
            if (kvglue::truth(text)) self.attr("result")[py::str("comment")] = text;
        },
        "keep_comment", py::arg("self"), py::arg("text"), "A comment typed in goes into the record.");
    return kvglue::make_class("CommentArea", no_bases(), ns, "uix.tally_view",
                              "The benchmark details' comment area.");
}

void tally_view_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    kvglue::take(g, "kivy.app", {"App"});
    kvglue::take(g, "kivy.uix.boxlayout", {"BoxLayout"});
    kvglue::take(g, "kivy.lang", {"Builder"});
    kvglue::take(g, "kivy.factory", {"Factory"});

    // What the rules compute, as methods of the classes that the rules mix
    // into `Score`, `ResultItem`, `ResultItemE` and `BenchmarkDetails`.
    py::object fit = figure_fit_class();
    py::object factory = global(g, "Factory");
    factory.attr("register")("FigureRow", py::arg("cls") = figure_row_class(fit));
    factory.attr("register")("ScorePanel", py::arg("cls") = score_panel_class(g, fit));
    factory.attr("register")("DetailRow", py::arg("cls") = detail_row_class());
    factory.attr("register")("CommentArea", py::arg("cls") = comment_area_class());

    // The class body: the rules first, then the method.
    global(g, "Builder").attr("load_string")(kRules);
    py::dict ns;
    ns["on_result"] = kvglue::method(
        [g](py::object, py::object root, py::object result) { on_result(g, root, result); },
        "on_result", py::arg("self"), py::arg("root"), py::arg("result"),
        "Writes the figures of the panel's pass into the score panel `root`.");
    g["TallyView"] = kvglue::make_class(
        "TallyView", py::make_tuple(global(g, "BoxLayout")), ns, "uix.tally_view",
        "The results view: start button, progress, details and both score panels.");
    keep_making_ahead(g);
}

}  // namespace

KVGLUE_MODULE_DEF(tally_view_def, "uix.tally_view", tally_view_body, kModuleDoc)
KVGLUE_MODULE_INIT(tally_view, tally_view_def)
