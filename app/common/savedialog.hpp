// Opening plyer's save dialog without stopping the window.
#pragma once

#include "kvglue.hpp"

namespace kvglue {

// The worker that waits for a dialog program; while it lives, a dialog is open.
inline const char *const kSaveDialogThread = "Save Dialog";

// Whether the file chooser is plyer's Linux one, which runs a dialog program
// (zenity, kdialog or yad) and waits for it in the calling thread.
inline bool dialog_is_program(const py::object &filechooser) {
    // Asking a plyer facade for its class loads the platform's chooser.
    py::object cls = filechooser.attr("__class__");
    py::object linux =
        py::module_::import("sys").attr("modules").attr("get")("plyer.platforms.linux.filechooser");
    if (linux.is_none() || !py::hasattr(linux, "LinuxFileChooser")) return false;
    int r = PyObject_IsSubclass(cls.ptr(), linux.attr("LinuxFileChooser").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The worker's body: save_file(**kwargs), and on_error(exception) when it
// raises. Leaving the application while the dialog is open ends this daemon
// thread by unwinding its stack at the interpreter's exit, so the frame that
// waits here holds nothing to destroy: plain C API, no C++ objects.
inline PyObject *wait_for_dialog(PyObject *, PyObject *args) {
    PyObject *save_file = nullptr, *kwargs = nullptr, *on_error = nullptr;
    if (!PyArg_ParseTuple(args, "OO!O", &save_file, &PyDict_Type, &kwargs, &on_error)) return nullptr;
    PyObject *none = PyTuple_New(0);
    if (!none) return nullptr;
    PyObject *answer = PyObject_Call(save_file, none, kwargs);
    Py_DECREF(none);
    if (answer) {
        Py_DECREF(answer);
        Py_RETURN_NONE;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyObject *told = PyObject_CallFunctionObjArgs(on_error, value, nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    if (!told) return nullptr;
    Py_DECREF(told);
    Py_RETURN_NONE;
}

inline bool save_dialog_open() {
    py::str name(kSaveDialogThread);
    for (auto thread : py::module_::import("threading").attr("enumerate")())
        if (name.equal(thread.attr("name"))) return true;
    return false;
}

// What a save says while a dialog is open (it may lie behind the window).
inline const char *const kSaveDialogOpen = "A save dialog is already open.";

// Opens the save dialog: `filechooser.save_file(on_selection=..., path=...,
// filters=...)`. A dialog program is waited for on a daemon worker, so the
// window goes on drawing and answering; `on_selection` (with the chosen
// paths) then runs on the user-interface thread when the dialog answers, and
// while that dialog is open another call opens none and says so through
// `make_toast`. Other platforms' dialogs run their own loop and are called
// here. `on_error` gets the exception when the dialog cannot be opened, on
// the user-interface thread.
inline void open_save_dialog(const py::object &filechooser, const py::object &on_selection,
                             const py::object &path, const py::object &filters, const py::object &on_error,
                             const py::object &make_toast) {
    py::dict kwargs;
    kwargs["path"] = path;
    kwargs["filters"] = filters;
    if (!dialog_is_program(filechooser)) {
        kwargs["on_selection"] = on_selection;
        try {
            filechooser.attr("save_file")(**kwargs);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            on_error(e.value());
        }
        return;
    }
    if (save_dialog_open()) {
        make_toast(kSaveDialogOpen);
        return;
    }
    kwargs["on_selection"] = mainthread(on_selection);
    static PyMethodDef wait_def = {"wait_for_dialog", wait_for_dialog, METH_VARARGS, nullptr};
    auto wait = py::reinterpret_steal<py::object>(PyCFunction_New(&wait_def, nullptr));
    if (!wait) throw py::error_already_set();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = wait,
                                            py::arg("args") = py::make_tuple(filechooser.attr("save_file"), kwargs,
                                                                             mainthread(on_error)),
                                            py::arg("name") = kSaveDialogThread, py::arg("daemon") = true);
    thread.attr("start")();
}

}  // namespace kvglue
