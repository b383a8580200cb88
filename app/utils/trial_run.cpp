// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(utils.trial_run: runs the native benchmark engine on a daemon thread,
forwards its progress to the application, hands the finished result to the
user-interface thread, stops a run by raising SystemExit in its thread, and
fetches the engine's system information on a worker thread.)doc";
#include "kvglue.hpp"

namespace {

using kvglue::global;
using kvglue::on_tick;

// Calls the engine holding only raw references while the call runs, and
// drops them (with the lock) after it returns. A thread that waits for the
// interpreter lock inside the engine when the interpreter shuts down is
// ended there and unwound without the lock: no destructor on its stack may
// touch an interpreter object then. `fn` and `kwargs` are emptied.
py::object call_engine(py::object &&fn, py::object &&kwargs = py::object()) {
    PyObject *callable = fn.release().ptr();
    PyObject *keywords = kwargs.release().ptr();
    // If PyTuple_New fails, no call is made, both references are still dropped, and the error it
    // set is raised.
    PyObject *no_args = PyTuple_New(0);
    PyObject *result = no_args ? PyObject_Call(callable, no_args, keywords) : nullptr;
    Py_XDECREF(no_args);
    Py_DECREF(callable);
    // keywords is null when no kwargs were given. PyObject_Call accepts a null keyword dict, and
    // Py_XDECREF skips it.
    Py_XDECREF(keywords);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void define_callback(py::dict g) {
    // Stores one attribute of the application on the user-interface thread.
    py::object store = kvglue::mainthread(py::cpp_function(
        [g](const std::string &name, py::object value) {
            py::setattr(global(g, "app"), name.c_str(), value);
        },
        py::name("_store")));
    g["callback"] = py::cpp_function(
        [store](py::object progress, py::object message) {
            store("progress", progress);
            // Bytes are decoded as UTF-8, so b'Running' becomes 'Running'. An object with no
            // decode, such as a str, raises AttributeError and is stored as it is. Any other
            // error, including a failed UTF-8 decode, propagates.
            try {
                message = message.attr("decode")("utf-8");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
            }
            store("progress_message", message);
        },
        py::name("callback"), py::arg("progress"), py::arg("message"),
        "Hands the engine's progress and message to the user-interface thread.");
}

void define_update_result(py::dict g) {
    // Sets the record first and then the run it came from, both on the user-interface thread.
    g["update_result"] = kvglue::mainthread(py::cpp_function(
        [g](py::object result) {
            py::object record = result.attr("result");
            py::object app = global(g, "app");
            app.attr("result") = record;
            app.attr("_result_instance") = result;
        },
        py::name("update_result"), py::arg("result"),
        "Makes a finished run the application's current result."));
}

void load_engine(py::dict g) {
    // On success the benchmark global is a fresh Benchmark, and the entry points below read it
    // from there.
    try {
        py::module_ engine = py::module_::import("stelvic_benchmark");
        g["vozedodadodu"] = engine;
        g["benchmark"] = engine.attr("Benchmark")();
    } catch (py::error_already_set &e) {
        // Only subclasses of Exception are reported, while SystemExit and KeyboardInterrupt
        // propagate. The report goes out through callback as progress 0 with the error's repr, and
        // benchmark stays unset.
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        global(g, "callback")(0, py::repr(error));
        global(g, "Logger").attr("debug")(error);
    }
}

// Marks the thread `ident` to raise SystemExit when it next runs interpreted code.
void raise_exit_in(const py::handle &ident) {
    // PyThreadState_SetAsyncExc returns how many thread states it marked. A result of 0 means no
    // thread has this id and is ignored. A result above 1 makes it withdraw the marks with a null
    // exception and raise SystemError.
    unsigned long id = ident.cast<unsigned long>();
    int marked = PyThreadState_SetAsyncExc(id, PyExc_SystemExit);
    if (marked > 1) {
        PyThreadState_SetAsyncExc(id, nullptr);
        PyErr_SetString(PyExc_SystemError, "PyThreadState_SetAsyncExc failed");
        throw py::error_already_set();
    }
}

void define_thread_class(py::dict g) {
    py::object thread_base = py::module_::import("threading").attr("Thread");
    py::dict ns;
    ns["__init__"] = kvglue::method(
        [thread_base](py::object self, py::object name) {
            thread_base.attr("__init__")(self);
            // The name is set after Thread.__init__, replacing the default name that call gives
            // the thread.
            self.attr("name") = name;
        },
        "__init__", py::arg("self"), py::arg("name"));

    ns["_before_benchmark"] = kvglue::method(
        [g](py::object) {
            if (py::str(global(g, "platform")).cast<std::string>() == "ios")
                global(g, "utils").attr("disable_ios_sleep")();
        },
        "_before_benchmark", py::arg("self"));

    ns["_after_benchmark"] = kvglue::method(
        [g](py::object, py::object result) {
            if (py::str(global(g, "platform")).cast<std::string>() == "ios")
                global(g, "utils").attr("enable_ios_sleep")();
            // update_result runs on the next clock tick and is itself wrapped to run on the
            // user-interface thread. _benchmark_running is cleared right away, before that tick.
            global(g, "Clock").attr("schedule_once")(
                on_tick([g, result] { global(g, "update_result")(result); }));
            global(g, "app").attr("_benchmark_running") = false;
        },
        "_after_benchmark", py::arg("self"), py::arg("result"));

    // `self` as a handle: no holder of the call owns a reference to it during the run.
    ns["run"] = kvglue::method(
        [g](py::handle self) {
            // run_benchmark and kwargs are filled inside the block so that every other object it
            // makes, including the strong reference me, is destroyed before the engine call.
            // During the call only call_engine's raw references stay on this stack.
            py::object run_benchmark, kwargs;
            {
                py::dict keywords;
                keywords["callback"] = global(g, "callback");
                py::object comment = global(g, "benchmark_comment");
                // comment is passed only when truthy, so the default empty string leaves it out;
                // workstation is always passed.
                if (py::bool_(comment)) keywords["comment"] = comment;
                keywords["workstation"] = global(g, "benchmark_workstation");
                py::object me = py::reinterpret_borrow<py::object>(self);
                // _before_benchmark is queued on the clock, not waited for, so the engine may
                // already be running when it executes.
                global(g, "Clock").attr("schedule_once")(
                    on_tick([me] { me.attr("_before_benchmark")(); }));
                kwargs = std::move(keywords);
                run_benchmark = global(g, "benchmark").attr("run_benchmark");
            }
            // If the engine call raises, for instance with the SystemExit from raise_exception,
            // the lines after it never run and _after_benchmark is not scheduled.
            py::object result = call_engine(std::move(run_benchmark), std::move(kwargs));
            py::object me = py::reinterpret_borrow<py::object>(self);
            global(g, "Clock").attr("schedule_once")(
                on_tick([me, result] { me.attr("_after_benchmark")(result); }));
        },
        "run", py::arg("self"));

    ns["get_id"] = kvglue::method(
        [](py::object self) -> py::object {
            // threading._active maps the ident of each running thread to its Thread object. A
            // thread not yet started or already finished is absent, and get_id then returns None.
            py::dict active = py::module_::import("threading").attr("_active");
            for (auto item : active) {
                if (item.second.is(self)) return py::reinterpret_borrow<py::object>(item.first);
            }
            return py::none();
        },
        "get_id", py::arg("self"));

    ns["raise_exception"] = kvglue::method(
        [g](py::object self) {
            global(g, "Logger").attr("debug")("Raising Exception");
            py::object thread_id = self.attr("get_id")();
            // With no id found nothing is marked.
            if (!thread_id.is_none()) raise_exit_in(thread_id);
        },
        "raise_exception", py::arg("self"));

    g["thread_with_exception"] = kvglue::make_class(
        "thread_with_exception", py::make_tuple(thread_base), ns, "utils.trial_run",
        "The benchmark thread: one engine run, which raise_exception can stop.");
}

void define_entry_points(py::dict g, py::object queries) {
    g["start_benchmark"] = py::cpp_function(
        [g](py::object comment, py::object workstation) {
            // run reads these globals on its own thread after start, so each call overwrites the
            // pair for any earlier run that has not read it yet.
            py::dict globals = g;
            globals["benchmark_comment"] = comment;
            globals["benchmark_workstation"] = workstation;
            py::object t = global(g, "thread_with_exception")("Benchmark Thread");
            // A daemon thread does not keep the interpreter from exiting. The Thread object is
            // returned so the caller can stop it with raise_exception.
            t.attr("daemon") = true;
            t.attr("start")();
            return t;
        },
        py::name("start_benchmark"), py::arg("comment") = py::none(),
        py::arg("workstation") = false, "Starts one benchmark run on its own thread.");

    g["get_benchmark_info"] = py::cpp_function(
        [g, queries]() {
            // The engine query runs on a fresh daemon thread. On the next clock tick its dict
            // gains cpu_name from utils.CPU.name and is stored under system_info in the app's
            // current result.
            auto get_results = py::cpp_function(
                [g]() {
                    try {
                        py::object get_parameters = global(g, "benchmark").attr("get_parameters");
                        py::object result = call_engine(std::move(get_parameters));
                        auto update_benchmark_info = [g](py::object result) {
                            py::object name = global(g, "utils").attr("CPU").attr("name");
                            result["cpu_name"] = py::str(name);
                            global(g, "app").attr("result")["system_info"] = result;
                        };
                        global(g, "Clock").attr("schedule_once")(
                            on_tick([update_benchmark_info, result] { update_benchmark_info(result); }));
                    } catch (py::error_already_set &e) {
                        // Errors are reported as in load_engine: progress 0 with the repr through
                        // callback, then a debug log.
                        if (!e.matches(PyExc_Exception)) throw;
                        py::object error = e.value();
                        global(g, "callback")(0, py::repr(error));
                        global(g, "Logger").attr("debug")(error);
                    }
                },
                py::name("_get_results"));
            py::object t = py::module_::import("threading").attr("Thread")(
                py::arg("target") = get_results);
            t.attr("daemon") = true;
            t.attr("start")();
            // The WeakSet drops a thread once nothing else refers to it; a running thread is still
            // held by threading itself.
            queries.attr("add")(t);
        },
        py::name("get_benchmark_info"),
        "Fetches the engine's system information into the current result record.");
}

// Once the interpreter has begun to shut down it ends any thread that asks
// for its lock, wherever that thread is: a worker inside the engine then dies
// in native code. So before it shuts down, every benchmark thread still
// running is stopped through its own stop, every system-information worker
// still running gets the same exception, and all are waited for a short while.
constexpr double kExitWait = 1.0;  // seconds, for all of them together

void stop_workers_at_exit(py::dict g, py::object queries) {
    py::object stop = py::cpp_function(
        [g, queries]() {
            py::object runner = global(g, "thread_with_exception");
            py::list running;
            // Benchmark threads are stopped through their own raise_exception, which looks up the
            // id in threading._active.
            for (py::handle t : global(g, "threading").attr("enumerate")()) {
                if (py::isinstance(t, runner) && kvglue::truth(t.attr("is_alive")())) {
                    t.attr("raise_exception")();
                    running.append(t);
                }
            }
            // The WeakSet is copied to a list first, so threads dropped from it during the loop do
            // not disturb the iteration.
            for (py::handle t : py::list(queries)) {
                if (!kvglue::truth(t.attr("is_alive")())) continue;
                raise_exit_in(t.attr("ident"));
                running.append(t);
            }
            py::object clock = py::module_::import("time").attr("monotonic");
            const double deadline = clock().cast<double>() + kExitWait;
            // All joins share one deadline. With three threads, if the first join takes 0.7 s the
            // second may wait 0.3 s, and the third is not waited for at all.
            for (py::handle t : running) {
                const double left = deadline - clock().cast<double>();
                if (left <= 0) break;
                t.attr("join")(left);
            }
        },
        py::name("_stop_workers"));
    py::module_::import("atexit").attr("register")(stop);
}

void trial_run_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    g["threading"] = py::module_::import("threading");
    g["ctypes"] = py::module_::import("ctypes");
    g["utils"] = py::module_::import("utils");
    kvglue::take(g, "kivy.app", {"App"});
    // callback, update_result and the thread methods all write to this same app object.
    g["app"] = global(g, "App").attr("get_running_app")();
    // Defaults that run reads when start_benchmark has not set them.
    g["benchmark_comment"] = "";
    g["benchmark_workstation"] = false;
    kvglue::take(g, "kivy.clock", {"Clock", "mainthread"});
    kvglue::take(g, "kivy.logger", {"Logger"});
    kvglue::take(g, "kivy.utils", {"platform"});
    // callback must exist before load_engine, which reports import failures through it. The thread
    // class and entry points come afterwards, once benchmark is set or its failure reported.
    define_callback(g);
    define_update_result(g);
    load_engine(g);
    define_thread_class(g);
    // The system-information workers still running, for the exit hook.
    py::object queries = py::module_::import("weakref").attr("WeakSet")();
    // The same WeakSet goes to the entry point that fills it and to the exit hook that reads it.
    define_entry_points(g, queries);
    stop_workers_at_exit(g, queries);
}

}  // namespace

KVGLUE_MODULE_DEF(trial_run_def, "utils.trial_run", trial_run_body, kModuleDoc)
KVGLUE_MODULE_INIT(trial_run, trial_run_def)
