"""The README's Python snippets run as a newcomer pastes them: from an
empty folder, in a fresh interpreter, with nothing prepared."""
import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def python_snippets():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.M | re.S)


def test_the_usage_snippets_run_as_pasted(run_python, tmp_path):
    snippets = python_snippets()
    assert len(snippets) >= 2, "the README lost its Python snippets"
    # The second snippet goes on in the session of the first, as at a prompt.
    proc = run_python("\n".join(snippets[:2]))
    lines = proc.stdout.splitlines()
    assert lines[0] == "/reports/hello.txt 27", proc.stdout
    assert lines[-1] == "b'cant not found /missing'", proc.stdout
    # What the first snippet read back is what its comment says.
    part = run_python(snippets[0] + "\nprint(repr(part))").stdout.splitlines()[-1]
    assert part == "b'hello from davadar\\n'"
    # Nothing lands in the folder it was pasted in.
    assert list(tmp_path.iterdir()) == []
