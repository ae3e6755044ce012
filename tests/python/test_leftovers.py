"""What a test session leaves in its temporary folder: pytest keeps the
folders of its last three sessions, and the test command runs two, so a
passing test that uses a store must leave no folder of its own there; its
stores log to the module's folder."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def test_passing_tests_of_stores_leave_no_folder_of_their_own(tmp_path):
    (tmp_path / "test_inner.py").write_text(textwrap.dedent("""
        import pytest

        @pytest.mark.parametrize("n", range(5))
        def test_with_a_store(store, n):
            store.connect().mkdir("/d")
            with pytest.raises(IOError):  # a failed call: a line in the log
                store.connect().remove("/missing")
        """))
    base = tmp_path / "base"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS)] + [p for p in sys.path if p])
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
         f"--basetemp={base}", "test_inner.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "10 passed" in proc.stdout, proc.stdout
    # pytest links "<name>current" to the newest folder of each name.
    left = sorted(p.name for p in base.iterdir() if not p.is_symlink())
    # One TMPDIR, one folder of scratch folders and one log folder for the
    # session: nothing for each of the ten tests.
    assert left == ["log-test_inner0", "scratch0", "tmpdir0"], left
    assert list((base / "scratch0").iterdir()) == []
    log = (base / "log-test_inner0" / "tevrasdk.log").read_text()
    assert log.count("/missing") == 10, log
