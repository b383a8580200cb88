// Writing a file whole: under a name of its own in the same folder, then put
// in place with os.replace. A write that fails or is interrupted leaves what
// the file held before, and no file under the other name.
#pragma once

#include "kvglue.hpp"

namespace kvglue {

// An error of the write told against the file asked for: the other name is
// no business of whoever reads the message. An error that names no file at
// all (a write that found the disk full) is told for it too.
inline void name_the_target(py::error_already_set &e, const py::object &part, const py::object &path) {
    if (!e.matches(PyExc_OSError)) return;
    py::object error = e.value();
    py::object errno_ = error.attr("errno");
    if (errno_.is_none()) return;
    py::object first = error.attr("filename"), second = error.attr("filename2");
    bool named = false;
    if (first.is_none() && second.is_none()) {
        first = path;
        named = true;
    }
    for (py::object *name : {&first, &second})
        if (!name->is_none() && name->equal(part)) {
            *name = path;
            named = true;
        }
    if (!named) return;
    if (second.equal(first)) second = py::none();  // the replace itself: one name
    py::object renamed = py::type::of(error)(errno_, error.attr("strerror"), first, py::none(), second);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(renamed.ptr())), renamed.ptr());
    throw py::error_already_set();
}

// A new, empty file beside `path`, made by exclusive creation (so it gets the
// mode any new file gets); its name is the interpreter's text or bytes, as
// `path` is.
inline py::object make_part(const py::object &path) {
    py::module_ os = py::module_::import("os");
    py::object ospath = os.attr("path");
    py::object target = os.attr("fspath")(path);
    const bool bytes = PyBytes_Check(target.ptr());
    py::object folder = ospath.attr("dirname")(target);
    py::object name = ospath.attr("basename")(target);
    if (bytes) name = os.attr("fsdecode")(name);
    py::object open = py::module_::import("builtins").attr("open");
    for (int tries = 0;; ++tries) {
        py::str token = os.attr("urandom")(4).attr("hex")();
        py::object part_name = py::str(".") + name + py::str(".") + token + py::str(".part");
        if (bytes) part_name = os.attr("fsencode")(part_name);
        py::object part = ospath.attr("join")(folder, part_name);
        try {
            open(part, "x").attr("close")();
            return part;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError) && tries < 20) continue;
            name_the_target(e, part, path);
            throw;
        }
    }
}

// Calls `write(part)`, which writes the whole file at `part`, then puts that
// file in place at `path`. On any failure, a KeyboardInterrupt included, the
// part is removed and the error goes on to the caller.
template <typename Write>
void replace_file(const py::object &path, Write &&write) {
    py::module_ os = py::module_::import("os");
    py::object part = make_part(path);
    try {
        try {
            write(part);
            os.attr("replace")(part, path);
        } catch (py::error_already_set &e) {
            name_the_target(e, part, path);
            throw;
        }
    } catch (...) {
        try {
            os.attr("remove")(part);
        } catch (py::error_already_set &) {
            // Gone already, or the folder itself is gone.
        }
        throw;
    }
}

}  // namespace kvglue
