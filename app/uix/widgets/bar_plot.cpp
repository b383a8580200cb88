// widgets.bar_plot: a bar graph of benchmark results. One horizontal bar per
// record, scaled to the best score, below a fixed bar for this computer and a
// switch that reloads the shown list from the historical data folder.
#include "kvglue.hpp"

#include <cmath>
#include <string>

namespace {

const char *const kRules = R"kv(
#:import utils utils

<Title@Label>:
    bold: True
    size_hint_y: None
    height: dp(32)

<XLabel@Label>:
    size_hint_x: None
    width: dp(32)
    canvas.before:
        PushMatrix
        Rotate:
            angle: 90
            origin: self.center
    canvas.after:
        PopMatrix

<YLabel@Label>:
    size_hint_y: None
    height: dp(32)

<Bar@ButtonBehavior+Label>:
    bar_color: .5, .5, .5, .5
    shadow_color: .4, .4, .4, .5
    bar_value: .7
    size_hint_y: None
    height: dp(32)
    font_size: sp(13)
    text_size: self.size
    valign: 'middle'
    halign: 'right'
    opacity: .5 if self.state == 'down' else 1
    canvas.before:
        Color:
            rgba: root.shadow_color
        BoxShadow:
            pos: self.x + dp(10), self.y - dp(2)
            size: (self.width - dp(10)) * root.bar_value + dp(2), self.height + dp(2)
            blur_radius: 30
            border_radius: 10, 10, 10, 10
            offset: dp(5), dp(-5)
        Rectangle:
            pos: self.x + dp(20), self.y - dp(10)
            size: (self.width - dp(10)) * root.bar_value, self.height
        Color:
            rgba: root.bar_color
        Rectangle:
            pos: self.x + dp(10), self.y - dp(2)
            size: (self.width - dp(10)) * root.bar_value + dp(2), self.height + dp(2)
    canvas.after:
        Color:
            rgba: 1, 1, 1, 1
        Line:
            width: 1
            points:
                (self.x + dp(10), self.y - dp(2), \
                self.x + dp(10), self.top, \
                self.x + (self.width - dp(10)) * root.bar_value + dp(12), self.top, \
                self.x + (self.width - dp(10)) * root.bar_value + dp(12), self.y - dp(2))
        Color:
            rgba: 1, 1, 1, 1
        Line:
            source: ''
            points:
                (self.x + dp(10), self.y - dp(2), \
                self.x + dp(20), self.y - dp(10), \
                self.x + (self.width - dp(10)) * root.bar_value + dp(20), self.y - dp(10), \
                self.x + (self.width - dp(10)) * root.bar_value + dp(12), self.y - dp(2), \
                self.x + (self.width - dp(10)) * root.bar_value + dp(12), self.top, \
                self.x + (self.width - dp(10)) * root.bar_value + dp(20), self.top - dp(10), \
                self.x + (self.width - dp(10)) * root.bar_value + dp(20), self.y - dp(10))
        Color:
            rgba: root.shadow_color[:3] + [.5]
        Line:
            points:
                (self.x + (self.width - dp(10)) * root.bar_value + dp(12), self.y - dp(2), \
                self.x + (self.width - dp(10)) * root.bar_value + dp(12), self.top)

<ThisCompBar@Bar>:
    text: 'This Comp: Run benchmark to get results.'
    bar_color: 0, .5, .7, 1
    shadow_color: 0, .4, .6, 1
    bar_value: .1

<Graph@ScrollView>:
    line_source: ''
    line_color: .5, .5, .5, 1
    canvas.after:
        Color:
            rgba: root.line_color
        Line:
            width: dp(2)
            source: root.line_source
            points: self.x + dp(10), self.y, self.x + dp(10), self.top - dp(10)
        Line:
            width: dp(2)
            source: root.line_source
            points: self.x + dp(10), self.y, self.right, self.y
    BoxLayout:
        orientation: 'vertical'
        size_hint_y: None
        height: self.minimum_height
        padding: dp(10)
        spacing: dp(32)

<SimpleBarGraph>:
    orientation: 'vertical'
    canvas.before:
        Color:
            rgba: root.background_color
        Rectangle:
            size: self.size
            pos: self.pos
            source: root.bar_background
    Title:
        color: root.title_color
        text: root.title
    BoxLayout:
        XLabel:
            color: root.x_axis_title_color
            text: root.x_axis_title
        BoxLayout:
            orientation: 'vertical'
            spacing: dp(10)
            BoxLayout:
                size_hint_y: None
                height: self.minimum_height
                padding: dp(10), 0, 0, 0
                ThisCompBar:
                    id: this_comp_bar
            Button:
                id: but_major_minor
                size_hint_y: None
                height: dp(45)
                background_normal: 'data/theme/' + app.theme + '/images/bkank.png'
                background_down: 'data/theme/' + app.theme + '/images/bkank.png'
                on_release: cb_major_minor.active = not cb_major_minor.active
                BoxLayout:
                    size: but_major_minor.size
                    pos: but_major_minor.pos
                    Label:
                        text: 'Show all results. '
                    CheckBox:
                        id: cb_major_minor
                        size_hint_x: None
                        width: dp(32)
                        active: False
                        on_active: root.results = utils.read_historical_data(show_all=args[1])
            Graph:
                id: graph
                line_source: root.line_background
        XLabel:
    YLabel:
        color: root.y_axis_title_color
        text: root.y_axis_title
)kv";

const char *const kDoc = R"doc(
    Single/Multi Core Results
    |
    |#################################### 3184
    |
    |################################# 3107
    |
    |############################## 2769
    |
    |__________________________________________
)doc";

using kvglue::global;

// The bar container: the only child of the graph.
py::object bar_container(const py::object &self) {
    return self.attr("ids")["graph"].attr("children")[py::int_(0)];
}

// A key as a number: texts are parsed, numbers are kept.
py::object numeric(const py::object &key) {
    if (py::isinstance<py::str>(key)) return py::float_(key);
    return key;
}

// A key as a whole number, truncated toward zero.
py::object whole(const py::object &key) { return py::int_(py::float_(key)); }

py::list rgba(double r, double g, double b, double a) {
    py::list colour;
    for (double c : {r, g, b, a}) colour.append(c);
    return colour;
}

bool utf8_encodable(const py::object &text) {
    PyObject *bytes = PyUnicode_AsUTF8String(text.ptr());
    if (bytes) {
        Py_DECREF(bytes);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

void show_graph_details(const py::dict &g, const py::object &self, const py::object &item) {
    py::object load_screen = global(g, "load_screen");
    py::object screen = load_screen("ScreenGraphDetails", py::arg("load_only") = true);
    screen.attr("load_graph_details")(item);
    screen.attr("size") = self.attr("size");
    py::cpp_function show([g](py::args) { global(g, "load_screen")("ScreenGraphDetails"); });
    global(g, "Clock").attr("schedule_once")(show, 0.5);
}

void show_on_graph(const py::dict &g, const py::object &self, const py::object &item,
                   const py::object &max_value) {
    py::object bar_class = global(g, "Factory").attr("Bar");
    py::object container = bar_container(self);

    py::object value = whole(self.attr("bar_key")(item));
    py::object info = item["system_info"];
    py::object fallback = info["System"].attr("replace")("_", " ");
    py::object cpu_name = info["cpu_name"];
    py::object stripped = cpu_name.attr("strip")();
    py::object label;
    if (!utf8_encodable(stripped) ||
        kvglue::truth(stripped.attr("lower")().attr("__contains__")(py::str("No CPUID").attr("lower")()))) {
        info["cpu_name"] = fallback;
        label = fallback;
    } else {
        label = cpu_name;
    }

    py::object bar = bar_class(py::arg("text") = py::str(label) + py::str(": ") + py::str(value));
    // A maximum below 1 gives no scale; such bars stay empty.
    int positive = PyObject_RichCompareBool(max_value.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive)
        bar.attr("bar_value") = value / max_value;
    else
        bar.attr("bar_value") = 0.0;
    bar.attr("bar_color") = rgba(0, .6, 0, 1);
    bar.attr("shadow_color") = rgba(0, .4, 0, 1);

    // The bar keeps the graph only weakly: its own container holds it.
    py::object graph_ref = py::module_::import("weakref").attr("ref")(self);
    py::cpp_function on_release([graph_ref, item](py::args) {
        py::object graph = graph_ref();
        if (!graph.is_none()) graph.attr("_show_graph_details")(item);
    });
    bar.attr("bind")(py::arg("on_release") = on_release);
    container.attr("add_widget")(bar);
}

// Why a record cannot be drawn, or an empty text when it can: its key must be
// a finite number (or a text holding one), and its system_info must hold the
// two labels as texts.
std::string fault_of(const py::object &bar_key, const py::object &record) {
    try {
        double value = py::float_(numeric(bar_key(record)));
        if (!std::isfinite(value)) return "the score is not a finite number";
        py::object info = record["system_info"];
        for (const char *label : {"System", "cpu_name"})
            if (!py::isinstance<py::str>(info[label]))
                return std::string(label) + " is not a text";
        return "";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError) &&
            !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_AttributeError) && !e.matches(PyExc_OverflowError))
            throw;
        return std::string(py::str(e.type().attr("__name__"))) + ": " +
               std::string(py::str(e.value()));
    }
}

// The name of the file a record came from, for the line that leaves it out.
std::string file_of(const py::object &record) {
    if (py::isinstance<py::dict>(record)) {
        py::dict d = record;
        if (d.contains("filename")) return py::str(d["filename"]);
    }
    return "a record without a file name";
}

void load_graph_from_results(const py::object &self, const py::object &results) {
    bar_container(self).attr("clear_widgets")();
    py::object bar_key = self.attr("bar_key");
    // A record that cannot be drawn is left out with one line; the others are drawn.
    py::list drawable;
    for (auto entry : results) {
        py::object record = py::reinterpret_borrow<py::object>(entry);
        std::string fault = fault_of(bar_key, record);
        if (fault.empty())
            drawable.append(record);
        else
            py::print(file_of(record) + ": left out of the graph (" + fault + ")");
    }
    py::cpp_function order([bar_key](py::object record) { return numeric(bar_key(record)); });
    py::list ordered = py::module_::import("builtins").attr("sorted")(drawable, py::arg("key") = order);
    if (py::len(ordered) == 0) return;
    py::object maximum = whole(bar_key(ordered[py::len(ordered) - 1]));
    self.attr("max_value") = maximum;
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(ordered)) - 1; i >= 0; --i)
        self.attr("show_on_graph")(ordered[i], maximum);
}

void bar_plot_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    py::object properties = py::module_::import("kivy.properties");
    g["Factory"] = py::module_::import("kivy.factory").attr("Factory");
    g["StringProperty"] = properties.attr("StringProperty");
    g["ListProperty"] = properties.attr("ListProperty");
    g["ObjectProperty"] = properties.attr("ObjectProperty");
    g["BoxLayout"] = py::module_::import("kivy.uix.boxlayout").attr("BoxLayout");
    g["Builder"] = py::module_::import("kivy.lang").attr("Builder");
    g["Clock"] = py::module_::import("kivy.clock").attr("Clock");
    g["load_screen"] = py::module_::import("utils").attr("load_screen");

    // The class body: the rules first, then the properties and methods.
    global(g, "Builder").attr("load_string")(kRules);
    py::object list_property = global(g, "ListProperty");
    py::object string_property = global(g, "StringProperty");
    py::dict ns;
    ns["background_color"] = list_property(rgba(1, 1, 1, 0));
    ns["title"] = string_property("Title Here");
    ns["title_color"] = list_property(rgba(.5, .5, .5, 1));
    ns["x_axis_title"] = string_property("x_axis_title");
    ns["x_axis_title_color"] = list_property(rgba(.5, .5, .5, 1));
    ns["y_axis_title"] = string_property("y_axis_title");
    ns["y_axis_title_color"] = list_property(rgba(.5, .5, .5, 1));
    ns["bar_key"] = global(g, "ObjectProperty")(py::cpp_function(
        [](py::object record) { return record["full_result"]["non_optimized"]["score"]; },
        py::name("bar_key"), py::arg("record")));
    ns["bar_background"] = string_property("");
    ns["line_background"] = string_property("");
    ns["results"] = list_property(py::list());

    py::object base = global(g, "BoxLayout");
    ns["__init__"] = kvglue::method(
        [base](py::object self, py::args args, py::kwargs kwargs) {
            base.attr("__init__")(self, *args, **kwargs);
        },
        "__init__");
    ns["on_results"] = kvglue::method(
        [](py::object self, py::object, py::object results) {
            self.attr("load_graph_from_results")(results);
        },
        "on_results", py::arg("self"), py::arg("instance"), py::arg("results"));
    ns["load_graph_from_results"] = kvglue::method(
        [](py::object self, py::object results) { load_graph_from_results(self, results); },
        "load_graph_from_results", py::arg("self"), py::arg("results"),
        "Draws one bar per record, the largest key on top, scaled to it.");
    ns["show_on_graph"] = kvglue::method(
        [g](py::object self, py::object item, py::object max_value) {
            show_on_graph(g, self, item, max_value);
        },
        "show_on_graph", py::arg("self"), py::arg("item"), py::arg("max_value"),
        "Adds the bar of one record, scaled to `max_value`.");
    ns["_show_graph_details"] = kvglue::method(
        [g](py::object self, py::object item) { show_graph_details(g, self, item); },
        "_show_graph_details", py::arg("self"), py::arg("item"),
        "Hands the record to the details screen and shows it half a second later.");

    py::str name = m.attr("__name__");
    g["SimpleBarGraph"] = kvglue::make_class(
        "SimpleBarGraph", py::make_tuple(base), ns, std::string(name).c_str(), kDoc);

    // Run as the main program: a small demonstration with an empty graph.
    if (std::string(name) == "__main__") {
        g["App"] = py::module_::import("kivy.app").attr("App");
        py::dict app_ns;
        app_ns["theme"] = "blue";  // the switch's image path reads it
        app_ns["build"] = kvglue::method(
            [g](py::object) { return global(g, "SimpleBarGraph")(); }, "build");
        g["BarApp"] = kvglue::make_class("BarApp", py::make_tuple(global(g, "App")), app_ns,
                                         "__main__");
        global(g, "BarApp")().attr("run")();
    }
}

}  // namespace

KVGLUE_MODULE_DEF(bar_plot_def, "widgets.bar_plot", bar_plot_body)
KVGLUE_MODULE_INIT(bar_plot, bar_plot_def)
// Loaded under the name __main__ it runs its demonstration.
KVGLUE_MODULE_INIT(__main__, bar_plot_def)
