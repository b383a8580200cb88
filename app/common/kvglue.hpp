// Glue that every extension module of the application needs: multi-phase
// module definitions, toolkit classes made from C++, methods, and Kivy's
// main-thread wrapper.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace kvglue {

// Runs a module body, turning any C++ exception into the interpreter's.
template <void (*Body)(py::module_ &)>
int exec_module(PyObject *m) {
    try {
        auto mod = py::reinterpret_borrow<py::module_>(m);
        Body(mod);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// A toolkit class made as a class statement makes it: the most derived
// metaclass of the bases (a TypeError when none derives from all the others)
// called with name, bases and namespace. Kivy's widget metaclass registers the
// class with Factory by name.
inline py::object make_class(const char *name, const py::tuple &bases, py::dict ns,
                             const py::object &module, const char *doc = nullptr) {
    ns["__module__"] = module;
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    PyTypeObject *meta = Py_TYPE(bases[0].ptr());
    for (auto base : bases) {
        PyTypeObject *other = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(meta, other)) continue;
        if (!PyType_IsSubtype(other, meta))
            throw py::type_error("metaclass conflict: the metaclass of a derived class must be a "
                                 "(non-strict) subclass of the metaclasses of all its bases");
        meta = other;
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(meta))(name, bases, ns);
}

inline py::object make_class(const char *name, const py::tuple &bases, py::dict ns,
                             const char *module, const char *doc = nullptr) {
    return make_class(name, bases, std::move(ns), py::str(module), doc);
}

// A C++ callable that binds as a method: `self` arrives as the first argument.
// (pybind11 takes a function named __init__ for a constructor of its own
// classes, so that one is named "init" inside.)
template <typename F, typename... Extra>
py::object method(F &&f, const char *name, const Extra &...extra) {
    const char *internal = std::strcmp(name, "__init__") == 0 ? "init" : name;
    py::cpp_function fn(std::forward<F>(f), py::name(internal), extra...);
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

// A module-level function of `m` named `name`; keyword names and defaults
// come as py::arg extras. The caller stores it where it belongs.
template <typename F, typename... Extra>
py::object function(const py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    return py::cpp_function(std::forward<F>(f), py::name(name), py::scope(m), extra...);
}

// The interpreter's truth test of a value.
inline bool truth(const py::handle &value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Refuses a value that is not an instance of `type` (or none, when allowed),
// with the type error that the interpreter gives for a wrong argument.
inline void require_type(const py::handle &value, PyTypeObject *type, const char *func,
                         const char *arg, bool allow_none = false) {
    if (allow_none && value.is_none()) return;
    if (PyObject_TypeCheck(value.ptr(), type)) return;
    std::string expected = type->tp_name;
    if (allow_none) expected += " or None";
    throw py::type_error(std::string(func) + "() argument '" + arg + "' must be " + expected +
                         ", not " + Py_TYPE(value.ptr())->tp_name);
}

// `from module import names...` into the module globals `g`; a module named
// with leading dots is found relative to the package of `g`, as in a module body.
inline void take(py::dict g, const char *module, std::initializer_list<const char *> names) {
    int level = 0;
    while (module[level] == '.') ++level;
    py::list fromlist;
    for (const char *n : names) fromlist.append(n);
    PyObject *found = PyImport_ImportModuleLevel(module + level, g.ptr(), nullptr, fromlist.ptr(), level);
    if (!found) throw py::error_already_set();
    auto m = py::reinterpret_steal<py::object>(found);
    for (const char *n : names) g[n] = m.attr(n);
}

// A module global looked up when used, as a name in a module body would be:
// a missing one raises the interpreter's NameError.
inline py::object global(const py::dict &g, const char *name) {
    if (!g.contains(name)) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return g[name];
}

// A text as messages show and log it. A file name that is not valid in the
// file system's encoding reaches the interpreter with its odd bytes as lone
// surrogates, which no label, log file or strict stream can write: those are
// shown as backslash escapes, as the interpreter's own messages show them.
inline py::str shown(const py::handle &text) {
    return py::str(text).attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
}

// fn(dt) for Clock.schedule_once, calling `f` with no arguments.
template <typename F>
py::cpp_function on_tick(F &&f) {
    return py::cpp_function([f = std::forward<F>(f)](py::args) { f(); });
}

// Runs `body(f)` on a file opened with the interpreter's `open`, closing it
// whatever happens.
template <typename Body>
auto with_open(py::object f, Body &&body) -> decltype(body(f)) {
    try {
        auto r = body(f);
        f.attr("close")();
        return r;
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// The callable wrapped with Kivy's `mainthread`, as the decorator would wrap it.
inline py::object mainthread(const py::object &fn) {
    return py::module_::import("kivy.clock").attr("mainthread")(fn);
}

// Holds the cyclic garbage collector off while many objects are made at once
// (records read, bars placed): its full passes over a growing heap would
// otherwise cost more than the making. The previous state comes back after.
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

  private:
    bool was_enabled_;
};

}  // namespace kvglue

// Defines a multi-phase module whose body is `body(py::module_ &)` and whose
// __doc__ is `doc`; the module-init export is PyInit_<initname>.
#define KVGLUE_MODULE_DEF(defname, dotted, body, doc)                              \
    static PyModuleDef_Slot defname##_slots[] = {                                  \
        {Py_mod_exec, reinterpret_cast<void *>(&kvglue::exec_module<body>)},       \
        {0, nullptr}};                                                             \
    static PyModuleDef defname = {PyModuleDef_HEAD_INIT, dotted, doc, 0,           \
                                  nullptr, defname##_slots, nullptr, nullptr,      \
                                  nullptr};

#define KVGLUE_MODULE_INIT(initname, defname) \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##initname() { return PyModuleDef_Init(&defname); }
