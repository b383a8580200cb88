"""The build script `app.setup`: importing it prepares the sources of the
current folder and hands one extension per source to setuptools, which really
builds them here (Cython, then the C compiler).

The script renames the root sources beside its own file, so every run loads a
copy of the compiled module from a temporary package root, never the one in
the repository's app/ folder."""
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

from harness import ROOT, run_child

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
SCRIPT = os.path.join(ROOT, "app", "setup" + SUFFIX)
ROOTS = ["__init__", "kestrune", "compiled_benchmark"]
EXT_KEYS = ["name", "sources", "language", "language_level", "cython_directives"]
SETUP_KEYS = ["name", "description", "author", "author_email", "cmdclass", "packages",
              "package_dir", "options", "ext_modules"]

# Records what the script hands to setuptools (the real classes still do the
# work), loads the copied script as `app.setup` from the current folder and
# prints the script's globals as the last line.
CHILD = r'''
import importlib.util
import setuptools
os.chdir(%(tree)r)
sys.argv = %(argv)r
calls = {"ext": [], "setup": None}
RealExtension, real_setup = setuptools.Extension, setuptools.setup

def Extension(*args, **kw):
    calls["ext"].append({"args": list(args), "kw": list(kw.items())})
    return RealExtension(*args, **kw)

def setup(*args, **kw):
    mod = sys.modules["app.setup"]
    # A snapshot: setuptools fills cmdclass in later.
    rec = json.loads(json.dumps({k: v for k, v in kw.items() if k != "ext_modules"}))
    rec["keys"] = list(kw)
    rec["args"] = list(args)
    rec["same_extensions"] = kw.get("ext_modules") is mod.extensions
    rec["same_packages"] = kw.get("packages") is mod.packages
    calls["setup"] = rec
    return real_setup(*args, **kw)

setuptools.Extension, setuptools.setup = Extension, setup
spec = importlib.util.spec_from_file_location("app.setup", os.path.join(os.getcwd(), %(script)r))
m = importlib.util.module_from_spec(spec)
sys.modules["app.setup"] = m
try:
    spec.loader.exec_module(m)
    error = None
except BaseException as e:
    error = type(e).__name__
g = vars(m)
names = ["root_dir", "compile_c", "all_py_files", "file", "directories", "excluded_dirs",
         "directory", "pyfile"]
print(json.dumps({
    "error": error,
    "globals": {k: g[k] for k in names if k in g},
    "order": [k for k in g if not k.startswith("__")],
    "extensions": [[e.name, e.sources, e.language] for e in g.get("extensions", [])],
    "packages": g.get("packages"),
    "doc": g["find_py_files"].__doc__ if "find_py_files" in g else None,
    "calls": calls,
}))
'''


def run_script(tree, *argv):
    proc = run_child(CHILD % {"tree": str(tree), "argv": ["setup.py", *argv],
                              "script": os.path.basename(SCRIPT)})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.strip().splitlines()
    return json.loads(lines[-1]), lines[:-1], proc


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def make_tree(base, roots=ROOTS):
    """A package root with the script copy, the root sources and small
    sources under uix and utils (no env folder)."""
    tree = base / "pkg"
    tree.mkdir()
    shutil.copyfile(SCRIPT, tree / os.path.basename(SCRIPT))
    for stem in roots:
        write(tree / (stem + ".py"), "NAME = %r\n" % stem)
    write(tree / "uix" / "museum.py", "def answer():\n    return 6 * 7\n")
    write(tree / "uix" / "notes.txt", "left alone\n")
    write(tree / "utils" / "__init__.py", "KIND = 'utils'\n")
    write(tree / "utils" / "plyer" / "facade.py", "X = 1\n")
    write(tree / "uix" / "myplyerish" / "deep" / "hidden.py", "X = 2\n")
    return tree


def repo_state():
    """What the script could touch in the repository's own package root."""
    app = os.path.join(ROOT, "app")
    found = set()
    for pattern in ("**/*.py", "**/*.pyx", "**/*.c"):
        found.update(glob.glob(pattern, root_dir=app, recursive=True))
    return found


@pytest.fixture
def repo_untouched():
    before = repo_state()
    yield
    assert repo_state() == before
    assert os.path.exists(os.path.join(ROOT, "app", "__init__.py"))


def test_source_mode_then_c_mode_build(tmp_path, repo_untouched):
    tree = make_tree(tmp_path)
    out1 = tmp_path / "out1"
    res, lines, proc = run_script(tree, "build_ext", "--build-lib", str(out1),
                                  "--build-temp", str(tmp_path / "tmp1"))
    assert res["error"] is None, proc.stderr
    g = res["globals"]

    # Renames: root sources beside the script, .py files of the walked folders.
    for stem in ROOTS:
        assert (tree / (stem + ".pyx")).exists() and not (tree / (stem + ".py")).exists()
    assert (tree / "uix" / "museum.pyx").exists() and not (tree / "uix" / "museum.py").exists()
    assert (tree / "utils" / "__init__.pyx").exists()
    # Any folder whose path contains "plyer" is neither touched nor listed.
    assert (tree / "utils" / "plyer" / "facade.py").exists()
    assert (tree / "uix" / "myplyerish" / "deep" / "hidden.py").exists()
    assert (tree / "uix" / "notes.txt").read_text() == "left alone\n"

    sources = ["__init__.pyx", "kestrune.pyx", "compiled_benchmark.pyx",
               "uix/museum.pyx", "utils/__init__.pyx"]
    assert g["compile_c"] is False
    assert g["root_dir"] == str(tree)
    assert g["all_py_files"] == sources
    assert g["file"] == "compiled_benchmark.py"
    assert g["directories"] == ["env", "uix", "utils"] and g["directory"] == "utils"
    assert g["excluded_dirs"] == ["plyer"] and g["pyfile"] == "utils/__init__.pyx"
    assert res["doc"] == ("Recursively find all .py files in a directory, excluding "
                          "specified directories.")
    assert res["order"] == ["os", "dirname", "join", "abspath", "setup", "Extension",
                            "find_packages", "root_dir", "compile_c", "find_py_files",
                            "all_py_files", "file", "extensions", "directories",
                            "excluded_dirs", "directory", "pyfile", "packages"]

    names = ["app.__init__", "app.kestrune", "app.compiled_benchmark", "app.uix.museum",
             "app.utils.__init__"]
    # (After the build Cython's command has pointed each extension at its C file.)
    assert res["extensions"] == [[n, [s.replace(".pyx", ".c")], "c"]
                                 for n, s in zip(names, sources)]
    for call, name, src in zip(res["calls"]["ext"], names, sources):
        assert call["args"] == []
        assert call["kw"] == [["name", name], ["sources", [src]], ["language", "c"],
                              ["language_level", "3"],
                              ["cython_directives", {"language_level": 3}]]
        assert [k for k, _ in call["kw"]] == EXT_KEYS

    s = res["calls"]["setup"]
    assert s["keys"] == SETUP_KEYS and s["args"] == []
    assert (s["name"], s["description"], s["author"], s["author_email"]) == ("app", "", "", "")
    assert s["cmdclass"] == {} and s["package_dir"] == {"app": "app"}
    assert s["options"] == {"bdist_wheel": {"universal": "1"}}
    assert s["same_extensions"] and s["same_packages"]
    # Renamed package initializers are no longer found as packages.
    assert res["packages"] == [] and s["packages"] == []
    assert lines.count("packages []") == 1
    assert lines.index("packages []") < lines.index("running build_ext")

    # Cython wrote its C files beside the sources; the built modules import.
    for src in sources:
        assert (tree / src.replace(".pyx", ".c")).exists()
    built = sorted(os.path.relpath(p, out1) for p in glob.glob(str(out1 / "**" / ("*" + SUFFIX)),
                                                               recursive=True))
    assert built == sorted(os.path.join("app", *n.split(".")[1:]) + SUFFIX for n in names)
    check = run_child(
        "sys.path.insert(0, %r)\n" % str(out1) +
        "for k in [k for k in sys.modules if k == 'app' or k.startswith('app.')]:\n"
        "    del sys.modules[k]\n"
        "import app, app.kestrune, app.uix.museum, app.utils\n"
        "print(app.__file__.endswith(%r), app.NAME, app.kestrune.NAME,"
        " app.uix.museum.answer(), app.utils.KIND)\n" % ("__init__" + SUFFIX))
    assert check.returncode == 0, check.stderr
    assert check.stdout.split()[-5:] == ["True", "__init__", "kestrune", "42", "utils"]

    # Second run: the root sources are gone, so the generated C files are built.
    write(tree / "uix" / "late.py", "X = 3\n")
    out2 = tmp_path / "out2"
    res2, lines2, proc2 = run_script(tree, "build_ext", "--build-lib", str(out2),
                                     "--build-temp", str(tmp_path / "tmp2"))
    assert res2["error"] is None, proc2.stderr
    g2 = res2["globals"]
    c_sources = [s.replace(".pyx", ".c") for s in sources]
    assert g2["compile_c"] is True and g2["file"] == "__init__.py"
    assert g2["all_py_files"] == c_sources
    assert [e[0] for e in res2["extensions"]] == names
    assert [e[1] for e in res2["extensions"]] == [[s] for s in c_sources]
    assert (tree / "uix" / "late.py").exists() and not (tree / "uix" / "late.pyx").exists()
    assert "packages []" in lines2
    assert len(glob.glob(str(out2 / "**" / ("*" + SUFFIX)), recursive=True)) == len(names)


@pytest.mark.parametrize("roots, renamed, kept, first", [
    # Only the second root source is missing: the first is renamed, then C mode.
    (["__init__", "compiled_benchmark"], ["__init__"], ["compiled_benchmark"], "kestrune.py"),
    # None at all: C mode straight away, nothing renamed.
    ([], [], [], "__init__.py"),
])
def test_missing_root_source_switches_to_c_mode(tmp_path, repo_untouched, roots, renamed,
                                                kept, first):
    tree = make_tree(tmp_path, roots)
    write(tree / "uix" / "museum.c", "/* generated */\n")
    write(tree / "utils" / "plyer" / "facade.c", "/* generated */\n")
    res, lines, _ = run_script(tree, "--name")
    g = res["globals"]
    assert res["error"] is None
    assert g["compile_c"] is True and g["file"] == first
    assert g["all_py_files"] == ["__init__.c", "kestrune.c", "compiled_benchmark.c",
                                 "uix/museum.c"]
    for stem in renamed:
        assert (tree / (stem + ".pyx")).exists()
    for stem in kept:
        assert (tree / (stem + ".py")).exists() and not (tree / (stem + ".pyx")).exists()
    # In C mode the walk renames nothing.
    assert (tree / "uix" / "museum.py").exists() and (tree / "utils" / "__init__.py").exists()
    assert [e[0] for e in res["extensions"]] == ["app.__init__", "app.kestrune",
                                                 "app.compiled_benchmark", "app.uix.museum"]
    # utils/__init__.py was not renamed, so utils is still a package.
    assert lines[-2:] == ["packages ['utils']", "app"]


def test_packages_are_listed(tmp_path, repo_untouched):
    tree = make_tree(tmp_path)
    write(tree / "app" / "__init__.py", "")
    write(tree / "app" / "inner" / "__init__.py", "")
    write(tree / "env" / "tool.py", "X = 4\n")
    res, lines, _ = run_script(tree, "--name")
    assert res["packages"] == ["app"]
    assert "packages ['app']" in lines
    assert res["globals"]["all_py_files"][3:] == ["env/tool.pyx", "uix/museum.pyx",
                                                  "utils/__init__.pyx"]
    assert res["extensions"][3][0] == "app.env.tool"


def test_other_rename_error_fails_the_import(tmp_path, repo_untouched):
    tree = make_tree(tmp_path)
    # A non-empty folder in the way of the first rename.
    write(tree / "__init__.pyx" / "keep.txt", "x")
    res, lines, _ = run_script(tree, "--name")
    assert res["error"] in ("IsADirectoryError", "OSError")
    assert res["globals"]["compile_c"] is False
    assert (tree / "__init__.py").exists() and (tree / "kestrune.py").exists()
    assert res["calls"]["setup"] is None and "extensions" not in res["order"]
    assert not any(line.startswith("packages") for line in lines)


def test_the_readme_command_builds_a_package_root(tmp_path, repo_untouched):
    """The command of the README's section on the script, as written there,
    run in a package root shaped as that section says."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    assert "\n## The build script\n" in readme
    section = readme.split("\n## The build script\n", 1)[1].split("\n## ", 1)[0]
    commands = [line for line in section.splitlines()
                if line.startswith("    ") and "build_ext" in line]
    assert len(commands) == 1
    argv = shlex.split(commands[0])
    assert argv[0] == "python"
    tree = make_tree(tmp_path)
    proc = subprocess.run([sys.executable, *argv[1:]], cwd=tree, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert (tree / "kestrune.pyx").exists() and (tree / "uix" / "museum.c").exists()
    out = tree / argv[argv.index("--build-lib") + 1]
    built = sorted(os.path.relpath(p, out)
                   for p in glob.glob(str(out / "**" / ("*" + SUFFIX)), recursive=True))
    assert built == sorted(os.path.join("app", *stem.split("/")) + SUFFIX for stem in
                           ROOTS + ["uix/museum", "utils/__init__"])
    # It says what the script does to a tree that is not such a root: this one.
    words = " ".join(section.split())
    assert "Never run it in this tree" in words and "renames `app/__init__.py`" in words
