"""A process exits normally whatever its daemon threads are doing inside the
module.

At exit the interpreter ends a daemon thread that tries to take its lock
back by unwinding it. Every call of the module that releases the lock (or
runs Python code that may) must let that unwind pass, so each case starts
daemon threads looping in one kind of call, waits until they are in the
loop, and exits while they are busy: several runs each, every one exiting 0.

Each transfer starts a writer thread, and CPython 3.10 and 3.11 themselves
may crash when a thread is still starting as the interpreter finalises
(later versions refuse to start threads then). So that the runs measure the
module's own frames and nothing else, the main thread closes a gate on
thread starts before it exits: every thread started before has begun to
run, and a transfer that starts one later waits at the gate, inside the
module, like the transfers under way.
"""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 6

# Each body runs in a loop on daemon threads; `fs` is connected to a local
# store holding /data (2 MiB), `tmp` is a scratch directory.
CASES = {
    "metadata": """
        fs.exists("/x")
        fs.get_file_info("/data")
        fs.listdir("/")
        d = f"/m{threading.get_ident()}"
        fs.mkdir(d)
        fs.chmod(d, 0o755)
        fs.rename(d, d + "x")
        fs.remove(d + "x")
    """,
    "open and close": """
        with fs.open("/data") as f:
            pass
    """,
    "read": """
        with fs.open("/data") as f:
            while f.read(65536):
                f.pread(100, 10)
                f.seek(0, 1)
                f.tell()
                f.size()
    """,
    "write": """
        with fs.open(f"/w{threading.get_ident()}", "wb") as f:
            for _ in range(64):
                f.write(b"x" * 4096)
                f.flush()
    """,
    "a stream dropped open": """
        f = fs.open("/data")
        f.read(10)
        del f
    """,
    "download to an object": """
        fs.download("/data", io.BytesIO(), buffer_size=2048)
    """,
    "download to a local file": """
        fs.download("/data", os.path.join(tmp, f"d{threading.get_ident()}"), buffer_size=2048)
    """,
    "upload": """
        fs.upload(f"/u{threading.get_ident()}", io.BytesIO(DATA), buffer_size=2048)
    """,
    "upload from a slow source": """
        fs.upload(f"/s{threading.get_ident()}", Slow(DATA), buffer_size=2048)
    """,
    "copy": """
        fs.copy_file("/data", f"/c{threading.get_ident()}", buffer_size=2048)
    """,
}

PROGRAM = """
import io, os, sys, tempfile, threading, time
from davadar import _fs

tmp = tempfile.mkdtemp(dir=os.getcwd())  # below the test's scratch_path, removed with it
os.mkdir(os.path.join(tmp, "store"))
fs = _fs.connect("file://" + os.path.join(tmp, "store"))
DATA = os.urandom(2 * 1024 * 1024)
with fs.open("/data", "wb") as f:
    f.write(DATA)


class Slow:
    def __init__(self, data):
        self.source = io.BytesIO(data)

    def read(self, size):
        time.sleep(0.001)
        return self.source.read(size)


looping = threading.Barrier(4)
starting = threading.Lock()
start = threading.Thread.start


def start_unless_exiting(thread):
    with starting:
        start(thread)  # returns once the thread runs


threading.Thread.start = start_unless_exiting


def body():
{body}


def loop():
    body()
    looping.wait()
    while True:
        body()


for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
looping.wait()
time.sleep(0.05)
starting.acquire()  # held to the end: no thread starts from here on
"""


@pytest.mark.parametrize("case", list(CASES))
def test_process_exits_normally_with_daemon_threads_inside_the_module(case, scratch_path):
    program = PROGRAM.format(body=textwrap.indent(textwrap.dedent(CASES[case]), "    "))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONFAULTHANDLER"] = "1"  # a crash shows where each thread was
    # The runs go side by side: each only waits for its threads to loop.
    runs = [
        subprocess.Popen([sys.executable, "-c", program], env=env, cwd=scratch_path,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(RUNS)
    ]
    outcomes = []
    for run in runs:
        out, err = run.communicate(timeout=120)
        outcomes.append((run.returncode, err))
    failed = [(code, err) for code, err in outcomes if code != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: exit {failed[0][0]}\n{failed[0][1]}"
