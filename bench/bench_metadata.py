"""FileSystem metadata calls against the standard library on the same files.

Run after building the module (any build directory holding python/davadar):

    PYTHONPATH=/work/main/build-fs/python \\
        /root/.pyenv/versions/3.10.13/bin/python3.10 /work/main/bench/bench_metadata.py

It makes a local store in a temporary directory with one directory of
10,000 files, then times, in the same run and on the same files:

    exists          FileSystem.exists         against os.path.exists
    get_file_info   FileSystem.get_file_info  against os.stat
    listdir         FileSystem.listdir        against os.scandir + stat of each entry

and prints each as a ratio (ours / baseline; lower is better). Each figure
is the best of several rounds, which keeps scheduler noise out. The options:
--files N (default 10000), --rounds R (default 7).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from davadar import _fs

TARGETS = {"exists": 2.0, "get_file_info": 2.0, "listdir": 1.5}


def best_of(rounds, run):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def scandir_with_stat(path):
    return [(entry.name, entry.stat(follow_symlinks=False)) for entry in os.scandir(path)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench_metadata-")
    try:
        big = os.path.join(root, "big")
        os.mkdir(big)
        names = [f"f{i:05d}" for i in range(args.files)]
        for name in names:
            with open(os.path.join(big, name), "wb") as f:
                f.write(b"x" * 100)

        filesystem = _fs.connect("file://" + root, "bench")
        store_paths = ["/big/" + name for name in names]
        local_paths = [os.path.join(big, name) for name in names]

        # Both sides see the same answers before anything is timed.
        assert all(filesystem.exists(p) for p in store_paths[:100])
        assert len(filesystem.listdir("/big")) == args.files

        exists, stat = filesystem.exists, filesystem.get_file_info
        cases = {
            "exists": (
                lambda: [exists(p) for p in store_paths],
                lambda: [os.path.exists(p) for p in local_paths],
            ),
            "get_file_info": (
                lambda: [stat(p) for p in store_paths],
                lambda: [os.stat(p) for p in local_paths],
            ),
            "listdir": (
                lambda: filesystem.listdir("/big"),
                lambda: scandir_with_stat(big),
            ),
        }

        print(f"{args.files} files, best of {args.rounds} rounds, Python {sys.version.split()[0]}")
        print(f"{'operation':<14} {'ours':>10} {'baseline':>10} {'ratio':>7} {'target':>7}")
        over = False
        for name, (ours, baseline) in cases.items():
            ours(), baseline()  # warm the caches of both
            t_ours = best_of(args.rounds, ours)
            t_base = best_of(args.rounds, baseline)
            ratio = t_ours / t_base
            per = args.files if name != "listdir" else 1
            over |= ratio > TARGETS[name]
            print(
                f"{name:<14} {t_ours / per * 1e6:>8.2f}us {t_base / per * 1e6:>8.2f}us "
                f"{ratio:>7.2f} {TARGETS[name]:>7.1f}"
            )
        print("(per call for exists and get_file_info, per listing for listdir)")
        return 1 if over else 0
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    sys.exit(main())
