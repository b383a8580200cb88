// The tab strip of the tab widgets: the strip's centring on the selected
// header and the underline that marks it. The module globals they use are
// `Factory`, `Animation`, `dp`, `Color`, `Rectangle` and `app`.
#pragma once

#include "kvglue.hpp"

namespace tabline {

// Scrolls the strip so that `value` moves toward the middle of what shows.
inline void animate_tab_to_center(const py::dict &g, py::object self, py::object value) {
    py::object scroll = self.attr("_tab_strip").attr("parent");
    if (!kvglue::truth(scroll)) return;
    py::list tabs(self.attr("tab_list"));
    const Py_ssize_t n = static_cast<Py_ssize_t>(tabs.size());
    Py_ssize_t idx = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (tabs[i].ptr() == value.ptr()) {
            idx = i;
            break;
        }
    }
    // A header of another panel has no place here.
    if (idx < 0) return;
    double target;
    if (idx == 0 || idx == 1)
        target = 1;
    else if (idx == n - 1 || idx == n - 2)
        target = 0;
    else
        target = 1.0 * (n - idx - 1) / (n - 1);
    py::object anim = kvglue::global(g, "Factory")
                          .attr("Animation")(py::arg("scroll_x") = target, py::arg("d") = 0.25);
    kvglue::global(g, "Animation").attr("cancel_all")(scroll);
    anim.attr("start")(scroll);
}

// Keeps the underline on `header` whenever the header is laid out anew (the
// first show, a resize): its place at selection time may not be its last.
inline void follow_header(const py::dict &g, py::object self, py::object header) {
    if (py::hasattr(self, "_tab_line_watch")) {
        py::tuple watch = self.attr("_tab_line_watch");
        watch[0].attr("unbind_uid")("pos", watch[1]);
        watch[0].attr("unbind_uid")("size", watch[2]);
    }
    py::object line = self.attr("tab_line");
    py::object dp = kvglue::global(g, "dp");
    py::object animation = kvglue::global(g, "Animation");
    py::cpp_function put([line, dp, animation](py::object h, py::object) {
        animation.attr("cancel_all")(line);
        line.attr("pos") = h.attr("pos");
        line.attr("size") = py::make_tuple(h.attr("width"), dp(2));
    });
    py::object on_pos = header.attr("fbind")("pos", put);
    py::object on_size = header.attr("fbind")("size", put);
    self.attr("_tab_line_watch") = py::make_tuple(header, on_pos, on_size);
}

// The first underline, along `header`'s bottom edge in the application's
// dull font colour (alpha 2), becomes `self.tab_line`. It is drawn after the
// whole strip, so that no later header's background covers it, and the strip
// scrolls it with the headers. Returns that part of the strip's drawing, for
// what the caller draws after the line.
inline py::object draw_underline(const py::dict &g, py::object self, py::object header) {
    py::object after = self.attr("_tab_strip").attr("canvas").attr("after");
    py::sequence dull = kvglue::global(g, "app").attr("font_color_dull");
    after.attr("add")(
        kvglue::global(g, "Color")(dull[0], dull[1], dull[2], 2, py::arg("mode") = "rgba"));
    py::object line = kvglue::global(g, "Rectangle")(
        py::arg("pos") = py::make_tuple(header.attr("x"), header.attr("y")),
        py::arg("size") = py::make_tuple(header.attr("width"), kvglue::global(g, "dp")(2)));
    after.attr("add")(line);
    self.attr("tab_line") = line;
    follow_header(g, self, header);
    return after;
}

// Slides the underline to `header` in 0.5 s; a slide still running goes on.
inline void slide_underline(const py::dict &g, py::object self, py::object header) {
    kvglue::global(g, "Animation")(
        py::arg("pos") = header.attr("pos"),
        py::arg("size") = py::make_tuple(header.attr("width"), kvglue::global(g, "dp")(2)),
        py::arg("duration") = 0.5, py::arg("transition") = "in_out_quart")
        .attr("start")(self.attr("tab_line"));
    follow_header(g, self, header);
}

}  // namespace tabline
