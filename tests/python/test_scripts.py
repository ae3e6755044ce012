"""The scripts' shared functions and what they say. find_python310 finds
CPython 3.10 as users have it (pyenv's root from PYENV_ROOT or `pyenv root`,
then PATH), never a pyenv shim that does not run, nothing when there is
none, and then the scripts say where it looked; the test command says which
folder keeps nobody from the temporary folder; setup says when there is
nothing to install."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
COMMON = SCRIPTS / "common.sh"

needs_310 = pytest.mark.skipif(sys.version_info[:2] != (3, 10),
                               reason="needs a CPython 3.10 to find: the one running the tests")


def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)
    return path


def script(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


@pytest.fixture
def world(tmp_path):
    """An empty HOME and a PATH of only the tools the functions need; `find`
    runs a function of common.sh (find_python310 unless told) there."""
    bin_dir = tmp_path / "bin"
    for tool in ("sort", "id"):
        link(bin_dir / tool, shutil.which(tool))
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "PATH": str(bin_dir)}

    def find(call="find_python310", **extra):
        proc = subprocess.run(
            ["/bin/bash", "-c", f'source "{COMMON}"; {call}'],
            env={**env, **extra}, capture_output=True, text=True, check=True)
        return proc.stdout.strip()

    return tmp_path, bin_dir, home, find


@needs_310
def test_found_under_pyenv_root(world):
    tmp_path, _, _, find = world
    python = link(tmp_path / "pyenv/versions/3.10.4/bin/python3.10", sys.executable)
    assert find(PYENV_ROOT=str(tmp_path / "pyenv")) == str(python)


@needs_310
def test_found_where_pyenv_root_says(world):
    tmp_path, bin_dir, _, find = world
    python = link(tmp_path / "elsewhere/versions/3.10.4/bin/python3.10", sys.executable)
    script(bin_dir / "pyenv", f'[ "$1" = root ] && echo "{tmp_path / "elsewhere"}"\n')
    assert find() == str(python)


@needs_310
def test_found_in_pyenvs_default_root(world):
    _, _, home, find = world
    python = link(home / ".pyenv/versions/3.10.4/bin/python3.10", sys.executable)
    assert find() == str(python)


@needs_310
def test_found_on_path(world):
    _, bin_dir, _, find = world
    python = link(bin_dir / "python3.10", sys.executable)
    assert find() == str(python)


@needs_310
def test_interpreters_that_do_not_run_or_are_not_3_10_are_passed_over(world):
    tmp_path, bin_dir, _, find = world
    other = shutil.which("python3") or "/usr/bin/python3"
    link(tmp_path / "pyenv/versions/3.10.4/bin/python3.10", other)  # not 3.10 (on this machine)
    script(bin_dir / "python3.10", 'echo "pyenv: python3.10: command not found" >&2; exit 127\n')
    if subprocess.run([other, "-c", "import sys; sys.exit(sys.version_info[:2] == (3, 10))"]).returncode:
        pytest.skip("python3 is 3.10 here")
    assert find(PYENV_ROOT=str(tmp_path / "pyenv")) == ""
    python = link(tmp_path / "pyenv/versions/3.10.9/bin/python3.10", sys.executable)
    assert find(PYENV_ROOT=str(tmp_path / "pyenv")) == str(python)


@pytest.mark.parametrize("root", ["PYENV_ROOT", "pyenv root", "default"])
def test_no_python310_says_where_it_looked_for_this_account(world, root):
    # Another account's pyenv may hold a 3.10: the message speaks of this
    # account's own search, not of the machine.
    tmp_path, bin_dir, home, find = world
    extra = {}
    if root == "PYENV_ROOT":
        extra["PYENV_ROOT"] = str(tmp_path / "pyenv")
        versions = tmp_path / "pyenv/versions"
    elif root == "pyenv root":
        script(bin_dir / "pyenv", f'[ "$1" = root ] && echo "{tmp_path / "elsewhere"}"\n')
        versions = tmp_path / "elsewhere/versions"
    else:
        versions = home / ".pyenv/versions"
    account = pwd.getpwuid(os.geteuid()).pw_name
    said = find("python310_not_found \"testing with Debian's python3 alone\"", **extra)
    assert said == (f"no python3.10 that runs was found for this account ({account}) in "
                    f"{versions}/3.10*/bin or on PATH ({bin_dir}): testing with Debian's "
                    "python3 alone")


def test_setup_says_so_when_every_package_is_installed(world):
    _, bin_dir, _, _ = world
    link(bin_dir / "grep", shutil.which("grep"))
    script(bin_dir / "dpkg-query", 'printf "install ok installed"\n')
    proc = subprocess.run(["/bin/bash", str(SCRIPTS / "setup.sh")], env={"PATH": str(bin_dir)},
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        0, "== the Debian packages the build and the tests need are all installed\n", "")


@pytest.fixture
def open_folders():
    """Three folders a/b/c, one in another, that nobody may pass through,
    in a folder nobody can reach; removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("only root can ask what another account may reach (runuser)")
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("there is no account 'nobody' on this machine")
    top = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        top.chmod(0o755)
        if subprocess.run(["runuser", "-u", "nobody", "--", "test", "-x", str(top)]).returncode:
            pytest.skip(f"nobody cannot reach {top} to begin with")
        (top / "a/b/c").mkdir(parents=True)
        for folder in ("a", "a/b", "a/b/c"):
            (top / folder).chmod(0o755)
        yield top
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("closed, says", [
    ((), ""),
    (("a/b/c",), "nobody cannot reach {c}, which is closed to it"),
    (("a/b",), "nobody cannot reach {c}: {b}, on the way to it, is closed to it"),
    (("a", "a/b/c"), "nobody cannot reach {c}: {a}, on the way to it, is closed to it"),
], ids=["all open", "the folder itself", "a folder above it", "the first of two"])
def test_unreachable_by_names_the_first_closed_folder_on_the_way(open_folders, closed, says):
    for folder in closed:
        (open_folders / folder).chmod(0o700)
    names = {"a": open_folders / "a", "b": open_folders / "a/b", "c": open_folders / "a/b/c"}
    proc = subprocess.run(
        ["/bin/bash", "-c", f'source "{COMMON}"; unreachable_by nobody "{names["c"]}"'],
        capture_output=True, text=True, check=True)
    assert proc.stdout == (says.format(**names) + "\n" if says else "")
