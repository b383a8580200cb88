"""Setting a machine up: tools/bootstrap, which ./run and ./test call first, on
a fresh clone under an awkward folder name and on a machine where the Debian
packages it needs cannot be installed."""
import os
import re
import shutil
import subprocess

import pytest

from harness import ROOT

BOOTSTRAP = os.path.join(ROOT, "tools", "bootstrap")


def committed_clone(dest):
    """A clone of the committed tree (HEAD) at `dest`: no venv, no build."""
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True,
                          text=True)
    if head.returncode != 0:
        pytest.skip("the tree is not a git checkout")
    subprocess.run(["git", "clone", "-q", "--no-checkout", ROOT, str(dest)], check=True)
    subprocess.run(["git", "-C", str(dest), "checkout", "-q", "--detach", head.stdout.strip()],
                   check=True)
    return dest


def test_set_up_and_tests_pass_under_a_folder_with_a_blank_and_a_non_ascii_letter(tmp_path):
    tree = committed_clone(tmp_path / "two words ñ")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    # A fresh venv (pip installs from the wheels at hand), the native build, a
    # virtual screen, then the modules, the real window with the host's images,
    # and a dialog program started from under the folder.
    proc = subprocess.run(
        [str(tree / "test"), "-q", "tests/test_modules.py",
         "tests/test_host.py::test_main_screen_shows_benchmark_tab",
         "tests/test_museum.py::test_host_museum_with_the_real_data",
         "tests/test_save_dialog.py::test_leaving_while_the_dialog_is_open_ends_normally"],
        cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=1800)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert re.fullmatch(r"\d+ passed in .*", proc.stdout.strip().splitlines()[-1])
    assert (tree / ".venv" / "bin" / "python").exists()
    shutil.rmtree(tree)


# ---------------------------------------------------------------- Debian packages

FAKE_DPKG_QUERY = """#!/bin/sh
# Reports zenity and xvfb as not installed, every other package as installed.
for p; do :; done
case "$p" in zenity|xvfb) echo "dpkg-query: no packages found matching $p" >&2; exit 1;; esac
echo "install ok installed"
"""
USER_ID = """#!/bin/sh
if [ "$1" = "-u" ]; then echo 1000; else exec /usr/bin/id "$@"; fi
"""
ROOT_ID = USER_ID.replace("echo 1000", "echo 0")
REFUSING_SUDO = """#!/bin/sh
echo "sudo: a terminal is required to read the password" >&2
exit 1
"""
FAILING_APT = """#!/bin/sh
echo "E: Could not get lock /var/lib/apt/lists/lock" >&2
exit 100
"""


def without(name, bin_dir):
    """PATH with `name` taken out: a folder that holds it is replaced by
    links, in `bin_dir`, to everything else there."""
    entries = []
    for entry in os.environ["PATH"].split(os.pathsep):
        if not os.path.exists(os.path.join(entry, name)):
            entries.append(entry)
            continue
        links = os.path.join(bin_dir, "links-" + str(len(entries)))
        os.makedirs(links)
        for other in os.listdir(entry):
            if other != name:
                os.symlink(os.path.join(entry, other), os.path.join(links, other))
        entries.append(links)
    return os.pathsep.join(entries)


@pytest.mark.parametrize("fakes, command", [
    ({"id": USER_ID}, "sudo apt-get install"),                          # no sudo at all
    ({"id": USER_ID, "sudo": REFUSING_SUDO}, "sudo apt-get install"),   # sudo that will not
    ({"id": ROOT_ID, "apt-get": FAILING_APT}, "apt-get install"),      # root, apt-get failing
], ids=["user without sudo", "sudo refusing", "root with apt-get failing"])
def test_packages_that_cannot_be_installed_are_named_with_the_command(tmp_path, fakes, command):
    # A copy of the script with what it reads, so that a run the fakes fail
    # to stop sets up its venv and builds there, not in the repository.
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    shutil.copy2(BOOTSTRAP, tree / "tools" / "bootstrap")
    shutil.copy2(os.path.join(ROOT, "requirements.txt"), tree)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in dict(fakes, **{"dpkg-query": FAKE_DPKG_QUERY}).items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    path = str(bin_dir) + os.pathsep + (os.environ["PATH"] if "sudo" in fakes
                                        else without("sudo", tmp_path / "sys"))
    proc = subprocess.run([str(tree / "tools" / "bootstrap"), "--test"],
                          env=dict(os.environ, PATH=path), cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert proc.returncode != 0
    # it stopped there, before the virtual environment and the build
    assert "creating the virtual environment" not in proc.stdout + proc.stderr
    assert "installing pinned" not in proc.stdout + proc.stderr
    assert sorted(os.listdir(tree)) == ["requirements.txt", "tools"]
    assert "command not found" not in proc.stderr
    told = [line for line in proc.stderr.splitlines() if command + " " in line]
    assert told, proc.stderr
    named = told[0].split(command + " ", 1)[1].split()
    assert "zenity" in named and "xvfb" in named
    assert "libgl1" not in named
    if command.startswith("sudo"):
        assert "as root: apt-get install" in proc.stderr
