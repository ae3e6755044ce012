"""Many small files opened, read and closed, against Python's own files.

Run after building the module (any build directory holding python/davadar):

    PYTHONPATH=<build>/python python3.10 bench/bench_small_files.py

It makes a local store in a temporary directory holding one directory of
10,000 files of 4 KiB (in the page cache after the first round), then times,
in the same run and on the same files, with every path built before the
timed loop:

    read_whole   FileSystem.open, read(), close      against open(p, "rb").read()
                                                     in a with block
    read_4096    FileSystem.open, read(4096), close  against io.FileIO(p) (unbuffered),
                                                     read(4096), close
    drain_4096   as read_4096, then read(4096)       likewise; no target: it adds
                 until it answers b""                the read that finds the end

and prints each as a ratio (ours / baseline, time; lower is better) beside
its target: the ratio of the best round of each side, and the ratio of their
medians. The two sides take turns round by round, so that drift of a loaded
machine hits both alike. Options: --files N (default 10000), --size BYTES
(default 4096), --rounds R (default 9).
"""
import argparse
import io
import os
import shutil
import sys
import tempfile

from davadar import _fs
from rounds import compare

CHUNK = 4096
TARGETS = {"read_whole": 1.10, "read_4096": 1.20, "drain_4096": None}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench_small_files-")
    try:
        folder = os.path.join(root, "small")
        os.mkdir(folder)
        names = [f"f{i:05d}" for i in range(args.files)]
        for name in names:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(os.urandom(args.size))

        filesystem = _fs.connect("file://" + root, "bench")
        store_paths = ["/small/" + name for name in names]
        local_paths = [os.path.join(folder, name) for name in names]
        size = args.size
        first = min(size, CHUNK)

        def ours_whole():
            fs_open = filesystem.open
            for p in store_paths:
                with fs_open(p) as f:
                    assert len(f.read()) == size

        def base_whole():
            for p in local_paths:
                with open(p, "rb") as f:
                    assert len(f.read()) == size

        def ours_4096():
            fs_open = filesystem.open
            for p in store_paths:
                with fs_open(p) as f:
                    assert len(f.read(CHUNK)) == first

        def base_4096():
            file_io = io.FileIO
            for p in local_paths:
                with file_io(p) as f:
                    assert len(f.read(CHUNK)) == first

        def drain(f):
            read, got = f.read, 0
            while True:
                chunk = read(CHUNK)
                if not chunk:
                    return got
                got += len(chunk)

        def ours_drain():
            fs_open = filesystem.open
            for p in store_paths:
                with fs_open(p) as f:
                    assert drain(f) == size

        def base_drain():
            file_io = io.FileIO
            for p in local_paths:
                with file_io(p) as f:
                    assert drain(f) == size

        cases = [
            ("read_whole", ours_whole, base_whole),
            ("read_4096", ours_4096, base_4096),
            ("drain_4096", ours_drain, base_drain),
        ]
        print(f"{args.files} files of {size} bytes, {args.rounds} rounds, "
              f"Python {sys.version.split()[0]}")
        print(f"{'case':<11} {'ours us':>8} {'python us':>10} {'best':>6} {'median':>7} "
              f"{'target':>7}")
        within = True
        for name, ours, base in cases:
            t_ours, t_base, best, median = compare(ours, base, args.rounds)
            target = TARGETS[name]
            mark = "" if target is None or best <= target else "  over target"
            within = within and not mark
            shown = "-" if target is None else f"{target:.2f}"
            print(f"{name:<11} {t_ours / args.files * 1e6:8.2f} "
                  f"{t_base / args.files * 1e6:10.2f} {best:6.2f} {median:7.2f} "
                  f"{shown:>7}{mark}")
        print("(per file, best round; ratios: best against best, median against median)")
        return 0 if within else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
