// The module's opening words, also its __doc__ (help() shows them).
static const char kModuleDoc[] = R"doc(app.setup: the build script. Importing it renames the package's sources to
.pyx (or, once that is done, collects the C files generated from them),
lists one extension module per source file and hands them to setuptools.)doc";
#include "kvglue.hpp"

namespace {

using kvglue::global;

// The three root modules, renamed in this order by the loop in setup_body, which counts exactly
// three; ROOT_C_FILES below must list their generated C files at the same positions.
const char *const ROOT_SOURCES[] = {"__init__.py", "kestrune.py", "compiled_benchmark.py"};
const char *const ROOT_C_FILES[] = {"__init__.c", "kestrune.c", "compiled_benchmark.c"};

// Uses the interpreter's str.endswith, so `name` must be text; a suffix such as ".py" does not
// match ".pyx".
bool ends_with(const py::handle &name, const char *suffix) {
    return kvglue::truth(name.attr("endswith")(suffix));
}

// `any(ex in root for ex in exclude_dirs)`, stopping at the first match.
bool excluded(const py::handle &root, const py::list &exclude_dirs) {
    // `in` on a text root is a substring test: the root "uix/plyer/facades" and even "uix/myplyer"
    // match "plyer".
    for (py::handle ex : exclude_dirs) {
        int r = PySequence_Contains(root.ptr(), ex.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return true;
    }
    return false;
}

// The py::options object restores pybind11's signature setting when it goes out of scope, so only
// this function's __doc__ loses its signature line.
py::object define_find_py_files(const py::module_ &m, py::dict g) {
    // The documentation string is the text alone, without a signature line.
    py::options options;
    options.disable_function_signatures();
    return kvglue::function(
        m, "find_py_files",
        [g](py::object directory, py::object exclude_dirs) {
            // None gives no exclusions; any other iterable is copied into a list, so a lone text
            // would be split into single characters, each tested as a substring.
            py::list excludes = exclude_dirs.is_none() ? py::list() : py::list(exclude_dirs);
            py::list pyx_files;
            py::object os = global(g, "os");
            py::object path_join = os.attr("path").attr("join");
            py::object splitext = os.attr("path").attr("splitext");
            // os.walk yields (root, folders, files). An excluded root skips only its own files,
            // but the walk still descends, and every deeper root contains the same substring, so
            // it is skipped too.
            for (py::handle entry : os.attr("walk")(directory)) {
                py::tuple step = py::reinterpret_borrow<py::tuple>(entry);
                py::object root = step[0];
                if (excluded(root, excludes)) continue;
                for (py::handle name : step[2]) {
                    // The mode is read afresh for every file.
                    py::object compile_c = global(g, "compile_c");
                    // A true compile_c collects the generated C files; only a value equal to False
                    // renames .py files, so a value such as None collects nothing at all.
                    if (kvglue::truth(compile_c) && ends_with(name, ".c")) {
                        py::object stem = splitext(name)[py::int_(0)];
                        pyx_files.append(path_join(root, stem + py::str(".c")));
                    } else if (compile_c.equal(py::bool_(false)) && ends_with(name, ".py")) {
                        py::object file_path = path_join(root, name);
                        // Appending "x" turns "uix/museum.py" into "uix/museum.pyx". The rename
                        // happens while the folders are walked, so a later run with compile_c
                        // still False finds no .py file there.
                        py::object target = file_path + py::str("x");
                        os.attr("rename")(file_path, target);
                        pyx_files.append(target);
                    }
                }
            }
            // The paths are joined onto `directory` as given, so a relative directory gives paths
            // relative to the current folder.
            return pyx_files;
        },
        py::arg("directory"), py::arg("exclude_dirs") = py::none(),
        "Recursively find all .py files in a directory, excluding specified directories.");
}

// "app" followed by the parts of `p` without its extension, joined with ".".
py::object extension_name(const py::object &os, const py::object &p) {
    // For "uix/museum.pyx" the stem is "uix/museum", split on os.sep into ["uix", "museum"],
    // giving "app.uix.museum"; "kestrune.pyx" gives "app.kestrune".
    py::object stem = os.attr("path").attr("splitext")(p)[py::int_(0)];
    py::list parts;
    parts.append("app");
    for (py::handle part : stem.attr("split")(os.attr("sep"))) parts.append(part);
    return py::str(".").attr("join")(parts);
}

void setup_body(py::module_ &m) {
    // Every value below is stored in the module globals, where find_py_files and global() look
    // names up when they are used.
    py::dict g = m.attr("__dict__");

    py::module_ os = py::module_::import("os");
    g["os"] = os;
    py::object os_path = os.attr("path");  // the os module's own: ntpath on Windows
    for (const char *name : {"dirname", "join", "abspath"}) g[name] = os_path.attr(name);
    kvglue::take(g, "setuptools", {"setup", "Extension", "find_packages"});

    py::object join = global(g, "join");
    // root_dir is the folder of this module's own file; only the root sources are renamed there.
    g["root_dir"] = global(g, "abspath")(global(g, "dirname")(global(g, "__file__")));
    // False makes the first run rename the sources; it becomes True only when a root source is
    // already gone.
    g["compile_c"] = false;
    g["find_py_files"] = define_find_py_files(m, g);

    // Root sources: renamed beside the script; a missing one means an earlier
    // run did this already, so the build goes on from the generated C files.
    py::list all_py_files;
    // The list starts with the .py names; each successful rename replaces its entry with the .pyx
    // name at the same index.
    for (const char *name : ROOT_SOURCES) all_py_files.append(name);
    g["all_py_files"] = all_py_files;
    py::object root_dir = global(g, "root_dir");
    try {
        for (size_t i = 0; i < 3; ++i) {
            py::str file(ROOT_SOURCES[i]);
            // The name being renamed stays readable as the module global `file`.
            g["file"] = file;
            py::object renamed = file + py::str("x");
            os.attr("rename")(join(root_dir, file), join(root_dir, renamed));
            all_py_files[i] = renamed;
        }
    } catch (py::error_already_set &e) {
        // Any FileNotFoundError, for any of the three names, switches the whole build to C files;
        // other errors, such as a denied permission, end the import.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        g["compile_c"] = true;
        all_py_files = py::list();
        for (const char *name : ROOT_C_FILES) all_py_files.append(name);
        g["all_py_files"] = all_py_files;
    }

    // The same list object is stored in the globals and appended to below, so g["extensions"] sees
    // every Extension.
    py::list extensions;
    g["extensions"] = extensions;
    py::list directories;
    for (const char *name : {"env", "uix", "utils"}) directories.append(name);
    g["directories"] = directories;
    py::list excluded_dirs;
    excluded_dirs.append("plyer");
    g["excluded_dirs"] = excluded_dirs;

    py::object find_py_files = global(g, "find_py_files");
    for (py::handle directory : directories) {
        g["directory"] = directory;
        // Each directory's files go after the root modules, so the root modules always come first.
        py::list found = find_py_files(directory, py::arg("exclude_dirs") = excluded_dirs);
        for (py::handle p : found) all_py_files.append(p);
    }

    py::object Extension = global(g, "Extension");
    // Each source becomes one Extension whose dotted name follows from its path, as extension_name
    // shows.
    for (py::handle item : all_py_files) {
        py::object pyfile = py::reinterpret_borrow<py::object>(item);
        g["pyfile"] = pyfile;
        py::list sources;
        sources.append(pyfile);
        py::dict directives;
        directives["language_level"] = 3;
        extensions.append(Extension(py::arg("name") = extension_name(os, pyfile),
                                    py::arg("sources") = sources, py::arg("language") = "c",
                                    py::arg("language_level") = "3",
                                    py::arg("cython_directives") = directives));
    }

    py::list include;
    for (const char *name : {"app", "env", "uix", "utils"}) include.append(name);
    py::object packages = global(g, "find_packages")(py::arg("include") = include);
    g["packages"] = packages;

    // The package list is printed on standard output during every build.
    py::module_::import("builtins").attr("print")("packages", packages);

    py::dict cmdclass;
    py::dict package_dir;
    package_dir["app"] = "app";
    py::dict wheel_options;
    wheel_options["universal"] = "1";
    py::dict options;
    options["bdist_wheel"] = wheel_options;
    // setup runs while the module is being imported, so importing app.setup is the build itself.
    global(g, "setup")(py::arg("name") = "app", py::arg("description") = "", py::arg("author") = "",
               py::arg("author_email") = "", py::arg("cmdclass") = cmdclass,
               py::arg("packages") = packages, py::arg("package_dir") = package_dir,
               py::arg("options") = options, py::arg("ext_modules") = extensions);
}

}  // namespace

// exec_module runs setup_body; an exception raised there becomes the import's error.
KVGLUE_MODULE_DEF(setup_def, "app.setup", setup_body, kModuleDoc)
KVGLUE_MODULE_INIT(setup, setup_def)
