// The underline of a selected tab header, shared by the tab widgets.
#pragma once

#include "kvglue.hpp"

namespace tabline {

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

}  // namespace tabline
