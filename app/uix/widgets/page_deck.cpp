// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(widgets.page_deck: a tabbed panel that shows the screens of its screen
manager behind focusable tab headers. The strip scrolls the selected header
toward its middle and an underline slides under it, a quarter of a second
after each tab change. The rules also restyle every tab header.)doc";
#include "kvglue.hpp"
#include "tabline.hpp"

namespace {

// Every TabbedPanelHeader gets white text while down and the app's dull colour otherwise. Its font
// size is the smaller of sp(13) and a sixth of its width, so a 60-pixel header gets 10. PageDeck
// turns off the default tab, gives each header a fifth of the panel's width and binds manager to
// its inner ScreenManager.
const char *const kRules = R"kv(
<TabbedPanelHeader>:
    bold: True
    text_size: self.width, self.height
    color: (1, 1, 1, 1) if self.state == 'down' else app.font_color_dull
    font_size: min(sp(13), (self.width/6))
    background_normal: 'data/theme/' + app.theme + '/images/bkank.png'
    background_down: 'data/theme/' + app.theme + '/images/bkank.png'

<PageDeck>:
    manager: sm
    do_default_tab: False
    tab_width: self.width/5
    ScreenManager:
        id: sm
)kv";

using kvglue::global;
using kvglue::on_tick;
using tabline::animate_tab_to_center;

// A class of this module, made as a class statement would make it.
py::object make_class(const char *name, const py::tuple &bases, py::dict ns, const char *doc) {
    return kvglue::make_class(name, bases, std::move(ns), "widgets.page_deck", doc);
}

// A screen is swapped for a new header that stands for it, so the base panel receives that header
// in place of the screen; index is passed through unchanged.
void add_widget(const py::dict &g, py::object self, py::object widget, py::object index) {
    py::object screen_cls = global(g, "Factory").attr("Screen");
    // PyObject_IsInstance returns 1, 0 or -1. On -1 a Python error is left set, and the else
    // branch raises it instead of treating the widget as a non-screen.
    if (PyObject_IsInstance(widget.ptr(), screen_cls.ptr()) == 1) {
        py::object screen = widget;
        self.attr("manager").attr("add_widget")(screen);
        py::object header = global(g, "FocusableTabbedPanelHeader")();
        header.attr("screen") = screen;
        // The screen keeps only a weak reference to its header, while the header holds the screen
        // strongly.
        screen.attr("tab") = global(g, "ref")(header);
        // Each later change of the screen's name is copied into the header's text.
        screen.attr("bind")(py::arg("name") = header.attr("setter")("text"));
        widget = header;
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    global(g, "Factory").attr("TabbedPanel").attr("add_widget")(self, widget, index);
}

void switch_to(const py::dict &g, py::object self, py::object header) {
    // A falsy header, such as None, changes nothing.
    if (!kvglue::truth(header)) return;
    // A header with no screen attribute was not made by add_widget. It gets the screen manager as
    // content and goes through the base switch_to.
    if (!py::hasattr(header, "screen")) {
        header.attr("content") = self.attr("manager");
        global(g, "Factory").attr("TabbedPanel").attr("switch_to")(self, header);
        py::list tabs(self.attr("tab_list"));
        if (tabs.size() == 0) return;
        // After the base switch, the last entry of tab_list is made current and drawn down,
        // whichever header was passed. An empty list leaves the base's choice in place.
        py::object first = tabs[tabs.size() - 1];
        self.attr("_current_tab") = first;
        first.attr("state") = "down";
        return;
    }
    // For a header made by add_widget the base switch_to is skipped. The states are swapped by
    // hand, _current_tab is set directly, and the manager shows the header's screen.
    self.attr("current_tab").attr("state") = "normal";
    header.attr("state") = "down";
    self.attr("_current_tab") = header;
    self.attr("manager").attr("switch_to")(header.attr("screen"));
}

void on_current_tab_later(const py::dict &g, py::object self, py::object value) {
    // Through the instance: a subclass or an instance may centre its own way.
    self.attr("animate_tab_to_center")(value);
    // value is the header from the change that scheduled this call. Once tab_line is not None the
    // underline slides to it. Otherwise an underline is drawn, and a white band is added to the
    // group that draw_underline returns.
    if (!self.attr("tab_line").is_none()) {
        tabline::slide_underline(g, self, value);
        return;
    }
    py::object after = tabline::draw_underline(g, self, value);
    after.attr("add")(global(g, "Color")(1, 1, 1, 1, py::arg("mode") = "rgba"));
    // The band starts at the header's position, spans the whole window width and is dp(19) tall,
    // until an on_size call that gets past the underline sets its height to dp(2).
    self.attr("highlight_line") = global(g, "Rectangle")(
        py::arg("source") = "data/theme/blue/images/focused_overlay.png",
        py::arg("pos") = value.attr("pos"),
        py::arg("size") = py::make_tuple(global(g, "Window").attr("width"), global(g, "dp")(19)));
    after.attr("add")(self.attr("highlight_line"));
}

// Keeps the underline as wide as the current tab and the band as wide as the window, both dp(2)
// tall. The two assignments run in order, so when the first fails the band is not resized.
void on_size(const py::dict &g, py::object self, py::object instance) {
    py::object dp = global(g, "dp");
    try {
        self.attr("tab_line").attr("size") =
            py::make_tuple(instance.attr("current_tab").attr("width"), dp(2));
        self.attr("highlight_line").attr("size") =
            py::make_tuple(global(g, "Window").attr("width"), dp(2));
    } catch (py::error_already_set &e) {
        // No underline, band or current tab yet.
        if (!e.matches(PyExc_AttributeError)) throw;
    }
}

void page_deck_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    kvglue::take(g, "kivy.app", {"App"});
    kvglue::take(g, "kivy.animation", {"Animation"});
    kvglue::take(g, "kivy.clock", {"Clock"});
    kvglue::take(g, "kivy.core.window", {"Window"});
    kvglue::take(g, "kivy.factory", {"Factory"});
    kvglue::take(g, "kivy.properties", {"ObjectProperty"});
    kvglue::take(g, "kivy.graphics", {"Color", "Rectangle"});
    kvglue::take(g, "kivy.metrics", {"dp"});
    kvglue::take(g, "kivy.lang", {"Builder"});
    kvglue::take(g, "weakref", {"ref"});
    kvglue::take(g, ".behaviors", {"FocusLookBehavior"});
    // The running app is fetched once, when the module is built.
    g["app"] = global(g, "App").attr("get_running_app")();

    py::object factory = global(g, "Factory");
    // The class adds nothing of its own. It only combines FocusLookBehavior with
    // TabbedPanelHeader, in that order, so the behaviour's methods are found first.
    g["FocusableTabbedPanelHeader"] = make_class(
        "FocusableTabbedPanelHeader",
        py::make_tuple(global(g, "FocusLookBehavior"), factory.attr("TabbedPanelHeader")),
        py::dict(), nullptr);

    // The class body of PageDeck: the rules first, then its members.
    global(g, "Builder").attr("load_string")(kRules);
    py::dict ns;
    // manager starts as None; the kv rule binds it to the inner ScreenManager.
    ns["manager"] = global(g, "ObjectProperty")(py::none());
    // tab_line is a class attribute holding None, so on_current_tab_later keeps drawing until an
    // instance gets a value of its own.
    ns["tab_line"] = py::none();
    ns["add_widget"] = kvglue::method(
        [g](py::object self, py::object widget, py::object index) {
            add_widget(g, self, widget, index);
        },
        "add_widget", py::arg("self"), py::arg("widget"), py::arg("index") = 0,
        "A screen goes into the screen manager behind a new header; anything else "
        "goes to the panel.");
    ns["switch_to"] = kvglue::method(
        [g](py::object self, py::object header) { switch_to(g, self, header); }, "switch_to",
        py::arg("self"), py::arg("header"), "Selects `header` and shows its screen.");
    ns["on_current_tab"] = kvglue::method(
        [g](py::object self, py::object instance, py::object value) {
            // Each change schedules its own delayed call carrying the instance and value of that
            // change. The call goes through self, so an override of _on_current_tab is the one
            // that runs.
            global(g, "Clock").attr("schedule_once")(
                on_tick([self, instance, value] {
                    self.attr("_on_current_tab")(instance, value);
                }),
                0.25);
        },
        "on_current_tab", py::arg("self"), py::arg("instance"), py::arg("value"));
    ns["_on_current_tab"] = kvglue::method(
        [g](py::object self, py::object, py::object value) {
            on_current_tab_later(g, self, value);
        },
        "_on_current_tab", py::arg("self"), py::arg("instance"), py::arg("value"));
    ns["animate_tab_to_center"] = kvglue::method(
        [g](py::object self, py::object value) { animate_tab_to_center(g, self, value); },
        "animate_tab_to_center", py::arg("self"), py::arg("value"));
    ns["on_size"] = kvglue::method(
        [g](py::object self, py::object instance, py::object) { on_size(g, self, instance); },
        "on_size", py::arg("self"), py::arg("instance"), py::arg("size"));
    g["PageDeck"] = make_class("PageDeck", py::make_tuple(factory.attr("TabbedPanel")), ns,
                               "Custom TabbedPanel using a carousel used in the Main Screen");
}

}  // namespace

KVGLUE_MODULE_DEF(page_deck_def, "widgets.page_deck", page_deck_body, kModuleDoc)
KVGLUE_MODULE_INIT(page_deck, page_deck_def)
