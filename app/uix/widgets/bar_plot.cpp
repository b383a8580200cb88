// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(widgets.bar_plot: a bar graph of benchmark results. One horizontal bar per
record, scaled to the best score, below a fixed bar for this computer and a
switch that reloads the shown list from the historical data folder.)doc";
#include "kvglue.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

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

# Bar (ButtonBehavior, Label) is made in the module: it draws its faces, edges,
# shadow and text itself. Its text is drawn at its right end (no base rule).
<-Bar>:
    size_hint_y: None
    height: dp(32)
    font_size: sp(13)
    text_size: self.size
    valign: 'middle'
    halign: 'right'
    opacity: .5 if self.state == 'down' else 1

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

// Whether the graph's rule has made its widgets yet.
bool has_graph(const py::object &self) { return self.attr("ids").contains("graph"); }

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

// ---------------------------------------------------------------- one bar

// The shadow of a bar's front face: the toolkit's BoxShadow with these
// parameters (blur and radii in plain pixels, the offset in dp).
constexpr double kBlur = 30, kRadius = 10;
// Faces at least this wide (dp) share a template texture whose middle is
// stretched; templates grow by sqrt(2), so a face is never more than that
// wider than its template.
constexpr double kTemplate = 100;

// A number of the interpreter as a double.
double num(const py::handle &value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

double unit(const py::dict &g) { return num(global(g, "dp")(1)); }

// The shadow of a face of size (w, h), made once: the module's one BoxShadow
// (its shader and frame buffer made once) rendered off screen at that size
// and its texture copied, with where the shadow lies relative to the face:
// (texture, dx, dy, dw, dh, texture width).
py::tuple shadow_shape(const py::dict &g, double w, double h, double u) {
    py::dict cache = global(g, "_shadow_shapes");
    py::tuple key = py::make_tuple(w, h, u);
    if (cache.contains(key)) return cache[key];
    py::object maker = global(g, "_shadow_maker");
    if (maker.is_none()) {
        py::module_ gr = py::module_::import("kivy.graphics");
        py::object fbo = gr.attr("Fbo")(py::arg("size") = py::make_tuple(1, 1));
        fbo.attr("add")(gr.attr("Color")(1, 1, 1, 1));
        py::object shadow = py::module_::import("kivy.graphics.boxshadow").attr("BoxShadow")(
            py::arg("pos") = py::make_tuple(0, 0), py::arg("blur_radius") = kBlur,
            py::arg("border_radius") = py::make_tuple(kRadius, kRadius, kRadius, kRadius));
        fbo.attr("add")(shadow);
        maker = py::make_tuple(fbo, shadow);
        g["_shadow_maker"] = maker;
    }
    py::object fbo = maker[py::int_(0)], shadow = maker[py::int_(1)];
    shadow.attr("size") = py::make_tuple(w, h);
    shadow.attr("offset") = py::make_tuple(5 * u, -5 * u);
    fbo.attr("draw")();
    py::list parts = shadow.attr("children");
    py::object rendered = parts[0], frame = parts[py::len(parts) - 1];
    py::tuple size = rendered.attr("size");
    py::object texture = py::module_::import("kivy.graphics.texture").attr("Texture").attr("create")(
        py::arg("size") = size, py::arg("colorfmt") = "rgba");
    texture.attr("blit_buffer")(rendered.attr("pixels"), py::arg("colorfmt") = "rgba",
                                py::arg("bufferfmt") = "ubyte");
    py::tuple pos = frame.attr("pos"), framed = frame.attr("size");
    py::tuple shape = py::make_tuple(texture, pos[0], pos[1], num(framed[0]) - w,
                                     num(framed[1]) - h, size[0]);
    cache[key] = shape;
    return shape;
}

// Room kept at a bar's right end: for the score digits (up to five) with a
// gap, and for the depth face and the shadow of the longest bar.
double right_room(const py::dict &g, const py::object &bar, double u) {
    py::dict rooms = global(g, "_right_rooms");
    py::object font_size = bar.attr("font_size");
    py::tuple key = py::make_tuple(font_size, u);
    if (!rooms.contains(key)) {
        py::object label = py::module_::import("kivy.core.text").attr("Label")(
            py::arg("font_size") = font_size, py::arg("font_name") = bar.attr("font_name"));
        double digits = num(label.attr("get_extents")("00000")[py::int_(0)]);
        py::tuple shape = shadow_shape(g, kTemplate * u, 34 * u, u);
        double past_face = num(shape[1]) + num(shape[3]);  // beyond the front face
        rooms[key] = std::max(14 * u + digits, past_face - 8 * u);
    }
    return num(rooms[key]);
}

// The bar's length L, from its width and value.
double bar_length(const py::dict &g, const py::object &bar, double u) {
    return std::max(0.0, num(bar.attr("width")) - 10 * u - right_room(g, bar, u)) *
           num(bar.attr("bar_value"));
}

// The template whose shadow a front face of size (sw, sh) takes: its width,
// and whether its middle is stretched to the face's width.
struct Template {
    double width;
    bool stretch;
};

Template template_for(double sw, double u) {
    if (sw < kTemplate * u) return {std::max(1.0, std::round(sw)), false};
    double steps = std::floor(std::log(sw / (kTemplate * u)) / std::log(std::sqrt(2.0)) + 1e-9);
    return {std::round(kTemplate * u * std::pow(std::sqrt(2.0), steps)), true};
}

// Makes the shadow a bar will take, so that it is there when the bar comes
// into view: a shadow made while scrolling would wait for the frame being
// drawn.
void prepare_shadow(const py::dict &g, const py::object &bar) {
    double u = unit(g);
    Template t = template_for(bar_length(g, bar, u) + 2 * u, u);
    shadow_shape(g, t.width, num(bar.attr("height")) + 2 * u, u);
}

// A bar's instructions, in the order they draw.
void make_drawing(const py::object &bar) {
    py::module_ gr = py::module_::import("kivy.graphics");
    py::object Color = gr.attr("Color"), Rectangle = gr.attr("Rectangle"), Line = gr.attr("Line");
    py::list parts;
    py::object canvas = bar.attr("canvas");
    py::object before = canvas.attr("before"), after = canvas.attr("after");
    // beneath the text: shadow, depth face, front face
    parts.append(Color());
    parts.append(gr.attr("BorderImage")());
    parts.append(Rectangle());
    parts.append(Color());
    parts.append(Rectangle());
    for (int i = 0; i < 5; ++i) before.attr("add")(parts[i]);
    // the text
    parts.append(Color(1, 1, 1, 1));
    parts.append(Rectangle());
    canvas.attr("add")(parts[5]);
    canvas.attr("add")(parts[6]);
    // above it: the edges of both faces and the shaded right edge
    parts.append(Color(1, 1, 1, 1));
    parts.append(Line(py::arg("width") = 1));
    parts.append(Color(1, 1, 1, 1));
    parts.append(Line());
    parts.append(Color(1, 1, 1, 1));
    parts.append(Line());
    for (int i = 7; i < 13; ++i) after.attr("add")(parts[i]);
    bar.attr("_drawing") = py::tuple(parts);
}

// Where every part of a bar lies, from its position, size and value.
void draw_bar(const py::dict &g, const py::object &bar) {
    py::tuple d = bar.attr("_drawing");
    double u = unit(g);
    double x = num(bar.attr("x")), y = num(bar.attr("y"));
    double w = num(bar.attr("width")), h = num(bar.attr("height"));
    double top = y + h;
    double L = bar_length(g, bar, u);
    py::object shadow_color = bar.attr("shadow_color"), bar_color = bar.attr("bar_color");

    // the shadow: a shared texture; long faces stretch the middle of a template
    double sw = L + 2 * u, sh = h + 2 * u;
    Template t = template_for(sw, u);
    py::tuple shape = shadow_shape(g, t.width, sh, u);
    double dx = num(shape[1]), dy = num(shape[2]);
    double dw = num(shape[3]), dh = num(shape[4]);
    double texels = num(shape[5]);
    py::object shadow = d[1];
    shadow.attr("texture") = shape[0];
    if (t.stretch) {
        double border = std::floor(texels / 2) - 1;
        double shown = border * (t.width + dw) / texels;
        shadow.attr("border") = py::make_tuple(0, border, 0, border);
        shadow.attr("display_border") = py::make_tuple(0, shown, 0, shown);
    } else {
        shadow.attr("border") = py::make_tuple(0, 0, 0, 0);
        shadow.attr("display_border") = py::make_tuple(0, 0, 0, 0);
    }
    shadow.attr("pos") = py::make_tuple(x + 10 * u + dx, y - 2 * u + dy);
    shadow.attr("size") = py::make_tuple(sw + dw, sh + dh);

    d[0].attr("rgba") = shadow_color;
    d[2].attr("pos") = py::make_tuple(x + 20 * u, y - 10 * u);  // depth face
    d[2].attr("size") = py::make_tuple(L, h);
    d[3].attr("rgba") = bar_color;
    d[4].attr("pos") = py::make_tuple(x + 10 * u, y - 2 * u);  // front face
    d[4].attr("size") = py::make_tuple(L + 2 * u, h + 2 * u);

    // the text at the right end, as a label with its full width would show it
    py::object texture = bar.attr("texture");
    py::object text = d[6];
    if (texture.is_none()) {
        text.attr("texture") = py::none();
        text.attr("size") = py::make_tuple(0, 0);
    } else {
        py::tuple ts = bar.attr("texture_size");
        double tw = num(ts[0]), th = num(ts[1]);
        double cx = x + w / 2, cy = y + h / 2;
        text.attr("texture") = texture;
        text.attr("size") = py::make_tuple(tw, th);
        text.attr("pos") = py::make_tuple(std::floor(cx - std::floor(w) / 2) + std::floor(w) - tw,
                                          std::floor(cy - th / 2));
    }

    double right = x + L + 12 * u, depth = x + L + 20 * u;
    py::list front_edges, depth_edges, shade;
    for (double p : {x + 10 * u, y - 2 * u, x + 10 * u, top, right, top, right, y - 2 * u})
        front_edges.append(p);
    for (double p : {x + 10 * u, y - 2 * u, x + 20 * u, y - 10 * u, depth, y - 10 * u, right,
                     y - 2 * u, right, top, depth, top - 10 * u, depth, y - 10 * u})
        depth_edges.append(p);
    for (double p : {right, y - 2 * u, right, top}) shade.append(p);
    d[8].attr("points") = front_edges;
    d[10].attr("points") = depth_edges;
    py::list shade_color = py::list(shadow_color[py::slice(0, 3, 1)]);
    shade_color.append(.5);
    d[11].attr("rgba") = shade_color;
    d[12].attr("points") = shade;
}

// The text's texture only as wide as the text: one line, unwrapped, when it
// fits; the label's full width (wrapped) when it does not. So a bar does not
// carry a texture of its whole width. The fit is the core label's own text
// size; the bar's text_size stays its size.
void fit_text(const py::object &bar) {
    py::object text = bar.attr("text");
    double w = num(bar.attr("width"));
    std::string s = py::str(text);
    bool fits = false;
    if (!s.empty() && s.find('\n') == std::string::npos) {
        py::tuple key = py::make_tuple(text, bar.attr("font_size"), bar.attr("font_name"));
        py::object known = bar.attr("_text_width");
        if (known.is_none() || !py::object(known[py::int_(0)]).equal(key)) {
            double natural = num(bar.attr("_label").attr("get_extents")(text)[py::int_(0)]);
            known = py::make_tuple(key, natural);
            bar.attr("_text_width") = known;
        }
        fits = std::ceil(num(known[py::int_(1)])) + 2 <= w;
    }
    py::object core = bar.attr("_label");
    if (fits)
        core.attr("text_size") = py::make_tuple(py::none(), py::none());
    else
        core.attr("text_size") = py::make_tuple(bar.attr("width"), bar.attr("height"));
}

// Bars whose drawing changed are drawn again once, before the next frame.
void draw_later(const py::dict &g, const py::object &bar) {
    if (kvglue::truth(bar.attr("_draw_pending"))) return;
    bar.attr("_draw_pending") = true;
    py::list pending = global(g, "_pending_bars");
    pending.append(global(g, "_weak_ref")(bar));  // a dropped bar is not kept for this
    global(g, "_draw_pending_bars")();
}

void draw_pending(const py::dict &g) {
    py::list pending = global(g, "_pending_bars");
    g["_pending_bars"] = py::list();
    py::list unprepared = global(g, "_unprepared_bars");
    for (auto entry : pending) {
        py::object bar = entry();
        if (bar.is_none()) continue;
        bar.attr("_draw_pending") = false;
        if (!kvglue::truth(bar.attr("_in_view"))) {  // drawn when it comes into view
            bar.attr("_draw_stale") = true;
            unprepared.append(entry);
            continue;
        }
        draw_bar(g, bar);
    }
    // Their shadows are prepared by a trigger set now, so that a layout
    // triggered together with the bars has placed them first.
    if (py::len(unprepared) > 0) global(g, "_prepare_shadows")();
}

void prepare_pending(const py::dict &g) {
    py::list unprepared = global(g, "_unprepared_bars");
    g["_unprepared_bars"] = py::list();
    for (auto entry : unprepared) {
        py::object bar = entry();
        if (!bar.is_none() && kvglue::truth(bar.attr("_draw_stale"))) prepare_shadow(g, bar);
    }
}

void init_bar(const py::dict &g, const py::object &self) {
    // bound methods: the toolkit keeps them weakly. A new size is also a new
    // text_size (the rule), so the label renders and fits its text again.
    py::object draw = self.attr("_draw_bar");
    self.attr("bind")(py::arg("pos") = draw, py::arg("size") = draw,
                      py::arg("bar_value") = draw, py::arg("bar_color") = draw,
                      py::arg("shadow_color") = draw, py::arg("texture") = draw,
                      py::arg("texture_size") = draw);
    make_drawing(self);
    draw_later(g, self);
}

py::object make_bar_class(const py::dict &g) {
    py::object button_behavior = py::module_::import("kivy.uix.behaviors").attr("ButtonBehavior");
    py::object label = py::module_::import("kivy.uix.label").attr("Label");
    py::object properties = py::module_::import("kivy.properties");
    py::dict ns;
    ns["bar_color"] = properties.attr("ListProperty")(rgba(.5, .5, .5, .5));
    ns["shadow_color"] = properties.attr("ListProperty")(rgba(.4, .4, .4, .5));
    ns["bar_value"] = properties.attr("NumericProperty")(.7);
    ns["_text_width"] = py::none();
    ns["_draw_pending"] = false;
    ns["_in_view"] = true;  // false while a graph keeps it out of its canvas
    ns["_draw_stale"] = false;
    ns["_texture_stale"] = false;
    // the text is fitted and rendered when the bar is in view: bars out of it
    // need no texture
    ns["texture_update"] = kvglue::method(
        [label](py::object self, py::args args) {
            if (!kvglue::truth(self.attr("_in_view"))) {
                self.attr("_texture_stale") = true;
                return;
            }
            fit_text(self);
            self.attr("_trigger_texture").attr("cancel")();  // rendered here, with the fit
            label.attr("texture_update")(self, *args);
        },
        "texture_update");
    ns["__init__"] = kvglue::method(
        [g, button_behavior](py::object self, py::args args, py::kwargs kwargs) {
            button_behavior.attr("__init__")(self, *args, **kwargs);
            init_bar(g, self);
        },
        "__init__");
    ns["_draw_bar"] = kvglue::method([g](py::object self, py::args) { draw_later(g, self); },
                                     "_draw_bar");
    return kvglue::make_class(
        "Bar", py::make_tuple(button_behavior, label), ns, global(g, "__name__"),
        "One pressable bar: front face, depth face, shadow, edges and its text.");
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
    py::object graph_ref = global(g, "_weak_ref")(self);
    py::cpp_function on_release([graph_ref, item](py::args) {
        py::object graph = graph_ref();
        if (!graph.is_none()) graph.attr("_show_graph_details")(item);
    });
    bar.attr("bind")(py::arg("on_release") = on_release);
    bar.attr("_in_view") = false;  // until the graph finds it in its view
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

// The name of the file a record came from, for the line that leaves it out
// (a name that is not valid UTF-8 shown with its odd bytes escaped).
py::object file_of(const py::object &record) {
    if (py::isinstance<py::dict>(record)) {
        py::dict d = record;
        if (d.contains("filename")) return kvglue::shown(d["filename"]);
    }
    return py::str("a record without a file name");
}

// Only bars within the graph's view (and a margin for the depth face and the
// shadow) are in the container's canvas; the others stay in the widget tree
// but are not drawn. `_bars_in_view` is none while every bar's canvas is in.
constexpr double kViewMargin = 80;

// The first of `children` (the bottom one first) whose top reaches `lo`, and
// the first from there whose bottom lies above `hi`.
std::pair<Py_ssize_t, Py_ssize_t> bars_between(const py::list &children, double lo, double hi) {
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(children));
    Py_ssize_t a = 0, b = n;
    while (a < b) {
        Py_ssize_t m = (a + b) / 2;
        if (num(children[m].attr("top")) < lo) a = m + 1; else b = m;
    }
    Py_ssize_t first = a;
    a = first, b = n;
    while (a < b) {
        Py_ssize_t m = (a + b) / 2;
        if (num(children[m].attr("y")) <= hi) a = m + 1; else b = m;
    }
    return {first, a};
}

void show_bars_in_view(const py::dict &g, const py::object &self) {
    py::object container = bar_container(self), view = self.attr("ids")["graph"];
    // Until the container's layout has run, new bars stand where they were
    // made: look again once it has placed them, before the frame is drawn.
    if (kvglue::truth(container.attr("_trigger_layout").attr("is_triggered"))) {
        self.attr("_view_trigger")();
        return;
    }
    py::object canvas = container.attr("canvas");
    py::list children = container.attr("children");  // the bottom bar first
    py::object shown = self.attr("_bars_in_view");
    if (shown.is_none())
        for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(children)) - 1; i >= 0; --i) {
            canvas.attr("remove")(children[i].attr("canvas"));
            children[i].attr("_in_view") = false;
        }
    else
        for (auto bar : shown) {
            canvas.attr("remove")(bar.attr("canvas"));
            bar.attr("_in_view") = false;
        }
    // the view's range in the container's coordinates, as the scroll view
    // places its content
    double vy = num(view.attr("y")), vh = num(view.attr("height"));
    double ch = num(container.attr("height"));
    double shift = ch > vh ? vy - num(view.attr("scroll_y")) * (ch - vh) : vy + vh - ch;
    double lo = vy - shift - kViewMargin, hi = vy + vh - shift + kViewMargin;

    auto range = bars_between(children, lo, hi);
    py::list in_view;
    for (Py_ssize_t i = range.second - 1; i >= range.first; --i) {  // the top bar drawn first
        py::object bar = children[i];
        bar.attr("_in_view") = true;
        if (kvglue::truth(bar.attr("_texture_stale"))) {
            bar.attr("_texture_stale") = false;
            bar.attr("texture_update")();
        }
        if (kvglue::truth(bar.attr("_draw_stale"))) {
            bar.attr("_draw_stale") = false;
            draw_bar(g, bar);
        }
        canvas.attr("add")(bar.attr("canvas"));
        in_view.append(bar);
    }
    self.attr("_bars_in_view") = in_view;
}

void load_graph_from_results(const py::object &self, const py::object &results) {
    // Many bars at once; the bars of the previous drawing go with the
    // collector's ordinary passes.
    kvglue::CollectorPause pause;
    self.attr("_bars_in_view") = py::none();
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
            py::print(file_of(record) + py::str(": left out of the graph (" + fault + ")"));
    }
    py::cpp_function order([bar_key](py::object record) { return numeric(bar_key(record)); });
    py::list ordered = py::module_::import("builtins").attr("sorted")(drawable, py::arg("key") = order);
    if (py::len(ordered) > 0) {
        py::object maximum = whole(bar_key(ordered[py::len(ordered) - 1]));
        self.attr("max_value") = maximum;
        for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(ordered)) - 1; i >= 0; --i)
            self.attr("show_on_graph")(ordered[i], maximum);
    }
}

void bar_plot_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    kvglue::take(g, "kivy.factory", {"Factory"});
    kvglue::take(g, "kivy.properties", {"StringProperty", "ListProperty", "ObjectProperty"});
    kvglue::take(g, "kivy.uix.boxlayout", {"BoxLayout"});
    kvglue::take(g, "kivy.lang", {"Builder"});
    kvglue::take(g, "kivy.clock", {"Clock"});
    kvglue::take(g, "utils", {"load_screen"});
    kvglue::take(g, "kivy.metrics", {"dp"});
    g["_shadow_shapes"] = py::dict();
    g["_shadow_maker"] = py::none();
    g["_right_rooms"] = py::dict();
    g["_pending_bars"] = py::list();
    g["_weak_ref"] = py::module_::import("weakref").attr("ref");
    g["_draw_pending_bars"] = global(g, "Clock").attr("create_trigger")(
        py::cpp_function([g](py::args) { draw_pending(g); }), -1);
    g["_unprepared_bars"] = py::list();
    g["_prepare_shadows"] = global(g, "Clock").attr("create_trigger")(
        py::cpp_function([g](py::args) { prepare_pending(g); }), -1);

    // The class body: the rules first, then the properties and methods.
    global(g, "Builder").attr("load_string")(kRules);
    g["Bar"] = make_bar_class(g);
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
        [g, base](py::object self, py::args args, py::kwargs kwargs) {
            // set first: a `results` among the arguments arrives during the
            // base constructor
            self.attr("_bars_in_view") = py::none();
            self.attr("_view_trigger") =
                global(g, "Clock").attr("create_trigger")(self.attr("_show_bars_in_view"), -1);
            base.attr("__init__")(self, *args, **kwargs);
        },
        "__init__");
    // The graph's own widgets are there once its rule has been applied: within
    // the constructor when built in code, after it when a rule names it.
    ns["on_kv_post"] = kvglue::method(
        [base](py::object self, py::object base_widget) {
            base.attr("on_kv_post")(self, base_widget);
            if (!has_graph(self) || kvglue::truth(self.attr("_watching"))) return;
            self.attr("_watching") = true;
            py::object container = bar_container(self), view = self.attr("ids")["graph"];
            // bound methods: the toolkit keeps them weakly
            container.attr("bind")(py::arg("children") = self.attr("_bars_changed"),
                                   py::arg("size") = self.attr("_view_moved"));
            view.attr("bind")(py::arg("scroll_y") = self.attr("_view_moved"),
                              py::arg("pos") = self.attr("_view_moved"),
                              py::arg("size") = self.attr("_view_moved"));
            if (kvglue::truth(self.attr("_results_waiting"))) {
                self.attr("_results_waiting") = false;
                self.attr("load_graph_from_results")(self.attr("results"));
            }
        },
        "on_kv_post", py::arg("self"), py::arg("base_widget"));
    ns["_watching"] = false;
    ns["_results_waiting"] = false;
    ns["_show_bars_in_view"] = kvglue::method(
        [g](py::object self, py::args) { show_bars_in_view(g, self); }, "_show_bars_in_view");
    ns["_bars_changed"] = kvglue::method(
        [](py::object self, py::args) {
            self.attr("_bars_in_view") = py::none();
            self.attr("_view_trigger")();
        },
        "_bars_changed");
    ns["_view_moved"] = kvglue::method(
        [](py::object self, py::args) { self.attr("_view_trigger")(); }, "_view_moved");
    ns["on_results"] = kvglue::method(
        [](py::object self, py::object, py::object results) {
            // results set before the rule made the graph are drawn once it has
            if (!has_graph(self)) {
                self.attr("_results_waiting") = true;
                return;
            }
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
        kvglue::take(g, "kivy.app", {"App"});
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

KVGLUE_MODULE_DEF(bar_plot_def, "widgets.bar_plot", bar_plot_body, kModuleDoc)
KVGLUE_MODULE_INIT(bar_plot, bar_plot_def)
// Loaded under the name __main__ it runs its demonstration.
KVGLUE_MODULE_INIT(__main__, bar_plot_def)
