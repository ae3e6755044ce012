"""FileSystem metadata calls against the standard library on the same files.

Run after building the module (any build directory holding python/davadar):

    PYTHONPATH=<build>/python python3.10 bench/bench_metadata.py

It makes a local store in a temporary directory holding, for each path depth
of 1, 3, 5 and 8 (the count of names in the path, the file's own included),
one directory of --files files at that depth, and one directory of 10,000
files for listings; then it times, in the same run and on the same files,
with every path built before the timed loop on both sides:

    exists@D          FileSystem.exists         against os.path.exists
    get_file_info@D   FileSystem.get_file_info  against os.stat
    listdir           FileSystem.listdir        against os.scandir + stat of each entry

and prints each as a ratio (ours / baseline; lower is better) beside its
target: the ratio of the best round of each side, and the ratio of their
medians. The two sides take turns round by round, so that drift of a loaded
machine hits both alike. Options: --files N (default 10000), --rounds R
(default 7).
"""
import argparse
import os
import shutil
import sys
import tempfile

from davadar import _fs
from rounds import compare

DEPTHS = (1, 3, 5, 8)
TARGETS = {"exists": 1.5, "get_file_info": 1.8, "listdir": 1.5}


def scandir_with_stat(path):
    return [(entry.name, entry.stat(follow_symlinks=False)) for entry in os.scandir(path)]


def make_files(folder, names):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * 100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench_metadata-")
    try:
        names = [f"f{i:05d}" for i in range(args.files)]
        big = os.path.join(root, "big")
        make_files(big, [f"f{i:05d}" for i in range(10000)])

        filesystem = _fs.connect("file://" + root, "bench")
        exists, stat = filesystem.exists, filesystem.get_file_info
        cases = []
        for depth in DEPTHS:
            # depth 1: /fNNNNN; deeper: /dD/l2/.../fNNNNN
            dirs = [f"d{depth}"] + [f"l{i}" for i in range(2, depth)] if depth > 1 else []
            make_files(os.path.join(root, *dirs), names)
            prefix = "".join("/" + d for d in dirs) + "/"
            store_paths = [prefix + name for name in names]
            local_paths = [os.path.join(root, *dirs, name) for name in names]
            # Both sides see the same answers before anything is timed.
            assert all(exists(p) for p in store_paths[:100])
            assert all(os.path.exists(p) for p in local_paths[:100])
            assert stat(store_paths[0]).size == os.stat(local_paths[0]).st_size

            def ours_exists(paths=store_paths):
                for p in paths:
                    exists(p)

            def base_exists(paths=local_paths, local_exists=os.path.exists):
                for p in paths:
                    local_exists(p)

            def ours_stat(paths=store_paths):
                for p in paths:
                    stat(p)

            def base_stat(paths=local_paths, local_stat=os.stat):
                for p in paths:
                    local_stat(p)

            cases.append((f"exists@{depth}", "exists", args.files, ours_exists, base_exists))
            cases.append((f"get_file_info@{depth}", "get_file_info", args.files, ours_stat,
                          base_stat))
        assert len(filesystem.listdir("/big")) == 10000
        cases.append(("listdir", "listdir", 1, lambda: filesystem.listdir("/big"),
                      lambda: scandir_with_stat(big)))

        print(f"{args.files} files per depth, {args.rounds} rounds, "
              f"Python {sys.version.split()[0]}")
        print(f"{'operation':<16} {'ours':>10} {'baseline':>10} {'best':>6} {'median':>7} "
              f"{'target':>7}")
        over = False
        for label, kind, per, ours, baseline in cases:
            t_ours, t_base, best, median = compare(ours, baseline, args.rounds)
            target = TARGETS[kind]
            mark = "" if best <= target else "  over target"
            over |= bool(mark)
            print(f"{label:<16} {t_ours / per * 1e6:>8.2f}us {t_base / per * 1e6:>8.2f}us "
                  f"{best:6.2f} {median:7.2f} {target:7.2f}{mark}")
        print("(best round per call for exists and get_file_info, per listing for listdir; "
              "ratios: best against best, median against median)")
        return 1 if over else 0
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    sys.exit(main())
