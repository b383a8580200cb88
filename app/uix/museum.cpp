// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(uix.museum: the museum of historical processors. `Museum` is a tabbed panel
with one tab per group of the application's museum data; a tab's cards are
built the first time it becomes current. Each `MuseumDetails` card fills
itself on a worker thread of its own and hands every widget change to the
user-interface thread through the clock.)doc";
#include "kvglue.hpp"
#include "tabline.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Rules for the card class, matched by name when the class is built; the worker finds the ids
// title, image, generation, cache and historic_label. The history box grows with its text up to
// dp(100).
const char *const kCardRules = R"kv(
<MuseumDetails>:
    size_hint_y: None
    height: self.minimum_height
    orientation: 'vertical'
    Spacer:
        height: dp(4)
    MuseumTitle:
        id: title
    MuseumImage:
        id: image
        size_hint: 1, None
        height: dp(159)
    Spacer:
        height: dp(12)
    Widget:
        size_hint_y: None
        height: dp(2)
    MuseumLabel:
        id: generation
    MuseumLabel:
        id: cache
    Spacer:
        height: dp(1)
    WTextInput:
        id: historic_label
        readonly: True
        do_wrap: True
        use_bubble: False
        use_handles: False
        font_size: sp(10)
        size_hint_y: None
        height: min(self.minimum_height, dp(100))
)kv";

// Rules for the view: MuseumImage, MuseumHeader, MuseumTitle and MuseumItem are classes made by
// rule, while MuseumLabel and Museum match classes made in code. load_data fills the `content` id
// of MuseumItem.
const char *const kViewRules = R"kv(
#:import Window kivy.core.window.Window

<MuseumImage@Image>:
    fit_mode: 'contain'

<MuseumLabel>:
    orientation: 'vertical'
    size_hint_y: None
    height: self.minimum_height

<MuseumHeader@FocusableTabbedPanelHeader>:

<MuseumTitle@Label>:
    size_hint_y: None
    height: sp(14)
    font_size: sp(14)

<MuseumItem@ScrollView>:
    BoxLayout:
        id: content
        padding: dp(20)
        orientation: 'vertical'
        size_hint_y: None
        height: self.minimum_height

<Museum>:
    do_default_tab: False
    tab_pos: 'top_mid'
    tab_width: self.width/4
)kv";

// An entry is shown only when its lowered label starts with one of these. The test is by prefix,
// so "cache l2" matches "cache", and cache entries go to the second block.
const char *const kBlockPrefixes[] = {"generation",  "example",    "architecture",
                                      "instruction", "cores",      "technology",
                                      "introduced",  "frequency",  "cache"};

// Tried in order by ordered_keys; each is looked up as a record key exactly as written, characters
// and spaces included.
const char *const kSortLabels[] = {"Generation of Intel Architecture",
                                   "Generation of AMD Architecture "};

using kvglue::global;
using kvglue::on_tick;
using tabline::animate_tab_to_center;

bool starts_with(const py::object &text, const char *prefix) {
    return kvglue::truth(text.attr("startswith")(prefix));
}

// ---------------------------------------------------------------- the card

void update_data(const py::dict &g, py::object self, py::object data) {
    // Each call starts a new thread that runs the bound `_update_data`; load_data starts one
    // thread for every card.
    global(g, "threading")
        .attr("Thread")(py::arg("target") = self.attr("_update_data"),
                        py::arg("args") = py::make_tuple(data))
        .attr("start")();
}

// One block's texts as the fill composes them: both start empty and grow by
// one line per entry.
struct Block {
    // Both start as empty text, so `+` concatenates text from the first entry on.
    py::object key = py::str("");
    py::object value = py::str("");
};

void update_data_worker(const py::dict &g, py::object self, py::object data) {
    py::object clock = global(g, "Clock");
    // schedule_once with delay 0 runs the step on the user-interface thread at the next frame;
    // every widget change below goes through it.
    auto later = [&clock](py::cpp_function step) { clock.attr("schedule_once")(step, 0); };

    // load_data sends {"cpu": {key: record}}; the card shows the first key. An empty mapping
    // raises IndexError on this thread, and the card stays hidden at opacity 0.
    py::object cpus = data["cpu"];
    py::object name = py::list(cpus).attr("__getitem__")(0);
    py::object record = cpus[name];
    py::object sids = self.attr("ids");

    py::object generation = sids["generation"];
    py::object cache = sids["cache"];
    py::object title = sids["title"];
    py::str title_text(name);
    // The first step clears both blocks and sets the title before any entry is shown.
    later(on_tick([generation, cache, title, title_text] {
        generation.attr("key") = "";
        generation.attr("value") = "";
        cache.attr("key") = "";
        cache.attr("value") = "";
        title.attr("text") = title_text;
    }));

    // The picture, from the record's "image" entry as it is when the step runs.
    auto update_image = [g, record](py::object ids) {
        // A record that is not a dict, or that has no "image" entry, keeps the picture the rule
        // gave.
        if (!py::isinstance<py::dict>(record) || !record.contains("image")) return;
        py::object image = record["image"];
        // Only a text names a picture of an atlas.
        if (!PyUnicode_Check(image.ptr())) return;
        // The extension, cut in characters.
        py::object source = image[py::slice(0, -4, 1)];
        if (starts_with(global(g, "platform"), "win")) source = source.attr("replace")("\\", "/");
        ids["image"].attr("source") = py::str("atlas://") + source;
    };
    later(on_tick([update_image, sids] { update_image(sids); }));

    // Each "historic…" entry schedules its own text; with more than one such entry, the last step
    // run decides the text.
    py::object historic = sids["historic_label"];
    auto set_text = [historic](py::object text) { historic.attr("text") = text; };

    // Index 0 is the generation block and index 1 the cache block; targets[] follows the same
    // order.
    Block blocks[2];  // generation, cache
    py::object targets[2] = {generation, cache};
    // Entries are taken in the record's own order, which becomes the order of the rows.
    for (auto entry : record.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        py::object label = pair[0];
        py::object value = pair[1];
        py::object lowered = label.attr("lower")();
        // The "image" entry was already handled by update_image above.
        if (starts_with(lowered, "image")) continue;
        if (starts_with(lowered, "historic")) {
            py::str text(value);
            later(on_tick([set_text, text] { set_text(text); }));
            continue;
        }
        bool shown = false;
        for (const char *prefix : kBlockPrefixes) {
            if (starts_with(lowered, prefix)) {
                shown = true;
                break;
            }
        }
        if (!shown) continue;
        const int which = starts_with(lowered, "cache") ? 1 : 0;
        Block &block = blocks[which];
        // Each entry adds "label\n" and "value\n"; the value must be text, or the concatenation
        // raises TypeError on this thread.
        block.key = block.key + (label + py::str("\n"));
        block.value = block.value + (value + py::str("\n"));
        py::object target = targets[which];
        // Each step carries a copy of the block so far, for example "Generation\n", then
        // "Generation\nExample\n". Setting key and value each relays to lay_rows.
        py::object key_text = block.key, value_text = block.value;
        later(on_tick([target, key_text, value_text] {
            target.attr("key") = key_text;
            target.attr("value") = value_text;
        }));
    }

    auto show = [self](py::args) { self.attr("opacity") = 1; };
    // Shows the card a quarter second later, after the zero-delay steps above.
    clock.attr("schedule_once")(py::cpp_function(show), 0.25);
}

// ---------------------------------------------------------------- a block

// The lines of a block text: one per entry, each ended by a line feed.
py::list entry_lines(const py::object &text) {
    // "a\nb\n" splits into ["a", "b", ""] and the empty tail is dropped, giving ["a", "b"]; an
    // empty text gives [].
    py::list lines = text.attr("split")("\n");
    if (py::len(lines) && !kvglue::truth(lines[py::len(lines) - 1])) lines.attr("pop")();
    return lines;
}

// A row of a block: an entry's label and its value side by side, each
// wrapped at its width and level with the other at the top; the row is as
// tall as the taller. Made in code: many are made at once when a tab opens.
py::object make_row(const py::dict &g) {
    py::object factory = global(g, "Factory");
    py::object dp = global(g, "dp");
    py::object sp = global(g, "sp");
    py::object row = factory.attr("BoxLayout")(py::arg("size_hint_y") = py::none(),
                                               py::arg("spacing") = dp(29));
    // The row has no height hint, so it takes the height its children need.
    row.attr("fbind")("minimum_height", py::cpp_function([](py::object self, py::object height) {
        self.attr("height") = height;
    }));
    // Setting text_size to (width, None) wraps the text at the label's width and leaves its height
    // free.
    py::cpp_function wrap([](py::object self, py::object width) {
        self.attr("text_size") = py::make_tuple(width, py::none());
    });
    // The label's height follows the height of its rendered text.
    py::cpp_function fit([](py::object self, py::sequence size) {
        self.attr("height") = size[1];
    });
    py::dict top;
    // pos_hint top 1 aligns both labels at the row's top, so a short value is level with a tall
    // label.
    top["top"] = 1;
    for (int i = 0; i < 2; ++i) {
        py::object label = factory.attr("Label")(
            py::arg("font_size") = sp(10), py::arg("size_hint") = py::make_tuple(1, py::none()),
            py::arg("pos_hint") = top, py::arg("height") = 0);
        // fbind reacts only to later changes, so the current width is applied once here.
        label.attr("text_size") = py::make_tuple(label.attr("width"), py::none());
        label.attr("fbind")("width", wrap);
        label.attr("fbind")("texture_size", fit);
        // The label is added first and the value second; children are listed newest first, so
        // children[0] is the value.
        row.attr("add_widget")(label);
    }
    return row;
}

// The rows of a block, made to match its texts (one per line of the longer),
// reusing those it has.
void lay_rows(const py::dict &g, py::object self) {
    // Runs on every change of key or value, so both texts are read each time. For 3 keys and 2
    // values, 3 rows are used, and the third gets an empty value.
    py::list keys = entry_lines(self.attr("key"));
    py::list values = entry_lines(self.attr("value"));
    const size_t count = std::max(keys.size(), values.size());
    // The top row is the first made, the last child.
    py::list children = self.attr("children");
    std::vector<py::object> rows;
    // Reversing the children puts the rows in top-down order.
    for (size_t i = children.size(); i > 0; --i) rows.push_back(children[i - 1]);
    py::str empty("");
    for (size_t i = 0; i < count; ++i) {
        if (i == rows.size()) {
            // A new row is added at the bottom, which continues the top-down order.
            rows.push_back(make_row(g));
            self.attr("add_widget")(rows.back());
        }
        py::list cells = rows[i].attr("children");  // value, then label
        cells[1].attr("text") = i < keys.size() ? py::object(keys[i]) : empty;
        cells[0].attr("text") = i < values.size() ? py::object(values[i]) : empty;
    }
    // Rows beyond the entry count are removed; they are not kept for later use.
    for (size_t i = count; i < rows.size(); ++i) self.attr("remove_widget")(rows[i]);
}

// ---------------------------------------------------------------- the view

// The processor keys of `group` in the order of the first sort entry that
// every record carries, else in key order.
py::list ordered_keys(const py::object &group) {
    // Example: labels 3 for "a" and 1 for "b" under the first sort label give ["b", "a"]. sorted
    // is stable, so equal numbers keep the group's order. An empty group gives [].
    py::list keys(group);
    py::object sorted = py::module_::import("builtins").attr("sorted");
    for (const char *label : kSortLabels) {
        py::dict values;
        bool complete = true;
        for (auto key : keys) {
            py::object number;
            try {
                number = py::float_(group[key][label]);
            } catch (py::error_already_set &e) {
                // A missing or unreadable entry moves on to the next rule.
                if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError)) throw;
                complete = false;
                break;
            }
            values[key] = number;
        }
        // Each key is sorted by the number it got under this label.
        if (complete) return sorted(keys, py::arg("key") = values.attr("__getitem__"));
    }
    return sorted(keys);
}

// The tab's title turns back into a group key: "Early Intel" becomes "Early_Intel". The view
// argument is not used.
void load_data(const py::dict &g, py::object, py::object title, py::object header) {
    py::object data = global(g, "app").attr("museum_data");
    py::object group_key = title.attr("replace")(" ", "_");
    if (!data.contains(group_key)) {
        py::module_::import("kivy.logger").attr("Logger").attr("warning")(
            py::str("Museum: no group {!r} in the museum data").attr("format")(group_key));
        // The caller still marks the header as loaded, so a missing group is not looked up again.
        return;
    }
    py::object group = data[group_key];
    // The header's content is its MuseumItem; its `content` id is the box the cards go into.
    py::object target = header.attr("content").attr("ids")["content"];
    py::object card_cls = global(g, "MuseumDetails");
    for (auto key : ordered_keys(group)) {
        py::object card = card_cls();
        // The card stays invisible until its worker shows it.
        card.attr("opacity") = 0;
        target.attr("add_widget")(card);
        py::dict cpu;
        // Each card gets a one-entry mapping, the shape the worker expects.
        cpu[key] = group[key];
        py::dict request;
        request["cpu"] = cpu;
        card.attr("update_data")(request);
    }
}

void on_current_tab_now(const py::dict &g, py::object self, py::object value) {
    // Runs on every change of tab, including headers that do not belong to this view.
    self.attr("animate_tab_to_center")(value);
    // Only the view's own headers carry cards.
    if (!py::hasattr(value, "data_loaded")) return;
    // The cards are built on the first selection only; later selections just move the underline.
    if (!kvglue::truth(value.attr("data_loaded"))) {
        self.attr("load_data")(value.attr("text"), value);
        value.attr("data_loaded") = true;
    }
    // tab_line starts as None on the class, so the first selection draws the lines and later ones
    // slide them.
    if (!self.attr("tab_line").is_none()) {
        tabline::slide_underline(g, self, value);
        return;
    }
    // Under the underline runs a faint base line at alpha 0.2, the view's full width, starting at
    // the first selected header.
    py::object after = tabline::draw_underline(g, self, value);
    py::object dp = global(g, "dp");
    py::sequence dull = global(g, "app").attr("font_color_dull");
    after.attr("add")(global(g, "Color")(dull[0], dull[1], dull[2], 0.2, py::arg("mode") = "rgba"));
    py::object base = global(g, "Rectangle")(
        py::arg("pos") = value.attr("pos"),
        py::arg("size") = py::make_tuple(self.attr("width"), dp(2)));
    after.attr("add")(base);
    // The base line keeps to the first header's place and the view's width.
    value.attr("fbind")("pos", py::cpp_function([base](py::object, py::object pos) {
        base.attr("pos") = pos;
    }));
    self.attr("fbind")("width", py::cpp_function([base, dp](py::object, py::object width) {
        base.attr("size") = py::make_tuple(width, dp(2));
    }));
}

void on_museum_data(const py::dict &g, py::object self, py::object value) {
    py::object factory = global(g, "Factory");
    bool first = true;
    // Each key becomes a header whose text has underscores turned into spaces; load_data turns
    // spaces back, so only keys without spaces round-trip. Tabs already present are kept.
    for (auto key : value) {
        py::object header = factory.attr("MuseumHeader")(
            py::arg("text") = py::str(key).attr("replace")("_", " "));
        py::object item = factory.attr("MuseumItem")();
        // data_loaded marks the header as one of this view's own, for the hasattr test in
        // on_current_tab_now.
        header.attr("data_loaded") = false;
        item.attr("tab") = header;
        header.attr("content") = item;
        // The first header of each set gets focus.
        if (first) header.attr("focused") = true;
        first = false;
        self.attr("add_widget")(header);
    }
}

void museum_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    g["threading"] = py::module_::import("threading");
    kvglue::take(g, "weakref", {"ref", "finalize"});
    kvglue::take(g, "kivy.app", {"App"});
    kvglue::take(g, "kivy.animation", {"Animation"});
    kvglue::take(g, "kivy.clock", {"Clock"});
    kvglue::take(g, "kivy.metrics", {"dp", "sp"});
    kvglue::take(g, "kivy.factory", {"Factory"});
    kvglue::take(g, "kivy.properties", {"StringProperty"});
    kvglue::take(g, "kivy.graphics", {"Color", "Rectangle"});
    kvglue::take(g, "kivy.lang", {"Builder"});
    kvglue::take(g, "kivy.utils", {"platform"});
    kvglue::take(g, "utils", {"make_toast"});
    // `app` is taken once, at import, so the module must be imported while the application runs;
    // otherwise Kivy's get_running_app gives None.
    g["app"] = global(g, "App").attr("get_running_app")();
    py::object factory = global(g, "Factory");
    py::object builder = global(g, "Builder");

    // class MuseumDetails(Factory.BoxLayout)
    builder.attr("load_string")(kCardRules);
    py::dict card;
    card["update_data"] = kvglue::method(
        [g](py::object self, py::object data) { update_data(g, self, data); }, "update_data",
        py::arg("self"), py::arg("data"), "Fills the card from `data` on a thread of its own.");
    // Runs on the thread that update_data starts.
    card["_update_data"] = kvglue::method(
        [g](py::object self, py::object data) { update_data_worker(g, self, data); },
        "_update_data", py::arg("self"), py::arg("data"));
    // Made through the base's widget metaclass, which registers it with Factory by name; load_data
    // finds it through the module global.
    g["MuseumDetails"] = kvglue::make_class(
        "MuseumDetails", py::make_tuple(factory.attr("BoxLayout")), card, "uix.museum",
        "One processor of the museum: title, picture, facts and history.");

    // class MuseumLabel(Factory.BoxLayout)
    py::object string_property = global(g, "StringProperty");
    py::dict block;
    // Kivy properties as class attributes; Kivy calls on_key and on_value when they change.
    block["key"] = string_property("");
    block["value"] = string_property("");
    // A change of either text lays the rows out again.
    py::object relay = kvglue::method(
        [g](py::object self, py::object, py::object) { lay_rows(g, self); }, "lay_rows",
        py::arg("self"), py::arg("instance"), py::arg("value"));
    // One relay serves both texts; it ignores the instance and the value and lays out again from
    // both texts.
    block["on_key"] = relay;
    block["on_value"] = relay;
    g["MuseumLabel"] = kvglue::make_class(
        "MuseumLabel", py::make_tuple(factory.attr("BoxLayout")), block, "uix.museum",
        "A block of a card: `key` and `value` hold one line per entry, shown a row each.");

    // class Museum(Factory.TabbedPanel)
    builder.attr("load_string")(kViewRules);
    // The base class is called directly for the inherited handlers, since these methods have no
    // super().
    py::object panel = factory.attr("TabbedPanel");
    py::dict view;
    // A plain class attribute, not a property; draw_underline sets the instance's own value.
    view["tab_line"] = py::none();
    view["__init__"] = kvglue::method(
        [g, panel](py::object self, py::args args, py::kwargs kwargs) {
            // The base constructor runs first, so the rules and properties are in place before the
            // binding.
            panel.attr("__init__")(self, *args, **kwargs);
            // The binding holds the view weakly and goes when the view goes.
            py::object app = global(g, "app");
            py::object view = global(g, "ref")(self);
            // fbind calls back only on later changes, so data already set before the view exists
            // makes no tabs.
            py::object uid = app.attr("fbind")(
                "museum_data", py::cpp_function([view](py::object instance, py::object value) {
                    py::object self = view();
                    if (!self.is_none()) self.attr("on_museum_data")(instance, value);
                }));
            // When the view is collected, finalize calls app.unbind_uid("museum_data", uid); until
            // then, the weak reference check above skips a view that is gone.
            global(g, "finalize")(self, app.attr("unbind_uid"), "museum_data", uid);
        },
        "__init__", py::arg("self"));
    // Built in code, the view has its rule's `do_default_tab: False` within
    // its constructor, which then plans the switch to the first tab for the
    // next frame. Named in a rule, it gets the value only after the
    // constructor has shown the default tab instead: the switch is planned
    // here, when the default tab is taken away.
    view["on_do_default_tab"] = kvglue::method(
        [g, panel](py::object self, py::object instance, py::object value) {
            // Checked before the base handler runs, because that handler takes the default tab out
            // of tab_list.
            int shown = PySequence_Contains(py::object(self.attr("tab_list")).ptr(),
                                            py::object(self.attr("_default_tab")).ptr());
            if (shown < 0) throw py::error_already_set();
            panel.attr("on_do_default_tab")(self, instance, value);
            // The switch is planned for the next frame, and only when the default tab had been
            // shown and is now turned off.
            if (shown == 1 && !kvglue::truth(value))
                global(g, "Clock").attr("schedule_once")(self.attr("_switch_to_first_tab"));
        },
        "on_do_default_tab", py::arg("self"), py::arg("instance"), py::arg("value"));
    view["animate_tab_to_center"] = kvglue::method(
        [g](py::object self, py::object value) { animate_tab_to_center(g, self, value); },
        "animate_tab_to_center", py::arg("self"), py::arg("value"));
    view["load_data"] = kvglue::method(
        [g](py::object self, py::object title, py::object header) {
            load_data(g, self, title, header);
        },
        "load_data", py::arg("self"), py::arg("title"), py::arg("header"));
    view["on_current_tab"] = kvglue::method(
        [](py::object self, py::object instance, py::object value) {
            // Looked up on the instance, so the work runs through whatever `_on_current_tab` the
            // object carries.
            self.attr("_on_current_tab")(instance, value);
        },
        "on_current_tab", py::arg("self"), py::arg("instance"), py::arg("value"));
    view["_on_current_tab"] = kvglue::method(
        [g](py::object self, py::object, py::object value) { on_current_tab_now(g, self, value); },
        "_on_current_tab", py::arg("self"), py::arg("instance"), py::arg("value"));
    view["on_museum_data"] = kvglue::method(
        [g](py::object self, py::object, py::object value) { on_museum_data(g, self, value); },
        "on_museum_data", py::arg("self"), py::arg("instance"), py::arg("value"));
    // TabbedPanel's metaclass registers Museum with Factory, so rules can name it.
    g["Museum"] = kvglue::make_class("Museum", py::make_tuple(panel), view, "uix.museum",
                                     "The museum: one tab per group, one card per processor.");
}

}  // namespace

// exec_module runs museum_body, which needs a running application and Kivy already importable.
KVGLUE_MODULE_DEF(museum_def, "uix.museum", museum_body, kModuleDoc)
KVGLUE_MODULE_INIT(museum, museum_def)
