"""FileStream reads and writes against Python's own files on the same data.

Run after building the module (any build directory holding python/davadar):

    PYTHONPATH=<build>/python python3.10 bench/bench_stream.py

It makes a local store in a temporary directory holding one file of 256 MiB
(random bytes, in the page cache after the first round), then times, in the
same run and on the same local files:

    read_whole   FileStream.read() of the whole file     against open(...).read()
    read_64k     FileStream.read(65536) until the end    against open(...).read(65536) likewise
    pread_64k    FileStream.pread(65536, offset) over    against os.pread(fd, 65536, offset)
                 the whole file                          on a file from open(...)
    write_1m     FileStream.write of 1 MiB pieces,       against open(..., "wb").write of the
                 256 MiB in all, then close              same pieces, then close

and prints each as a ratio (ours / baseline, time; lower is better) beside
its target. The store runs with the option "tvk.local.fsync" "false": a
stream's close would otherwise sync the file to disk, which Python's own
close does not, and the comparison would measure the disk. Both writers
write a file that does not exist yet (the output of the previous round is
removed outside the timing). Each figure is the best of several rounds.
Options: --mib N (default 256), --rounds R (default 5).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from davadar import _fs

CHUNK = 65536
PIECE = 1 << 20
TARGETS = {"read_whole": 1.10, "read_64k": 1.5, "pread_64k": None, "write_1m": 1.10}


def timed(run, before=None):
    if before is not None:
        before()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def drain(f):
    total = 0
    while True:
        chunk = f.read(CHUNK)
        if not chunk:
            return total
        total += len(chunk)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    size = args.mib << 20

    root = tempfile.mkdtemp(prefix="bench_stream-")
    try:
        local = os.path.join(root, "data.bin")
        with open(local, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(PIECE))
        pieces = [os.urandom(PIECE) for _ in range(8)]
        out_ours, out_base = os.path.join(root, "ours.bin"), os.path.join(root, "base.bin")

        config = _fs.Config()
        config.set("tvk.local.fsync", "false")
        filesystem = _fs.connect("file://" + root, "bench", config)

        def ours_read_whole():
            with filesystem.open("/data.bin") as f:
                assert len(f.read()) == size

        def base_read_whole():
            with open(local, "rb") as f:
                assert len(f.read()) == size

        def ours_read_64k():
            with filesystem.open("/data.bin") as f:
                assert drain(f) == size

        def base_read_64k():
            with open(local, "rb") as f:
                assert drain(f) == size

        def ours_pread():
            with filesystem.open("/data.bin") as f:
                pread = f.pread
                for offset in range(0, size, CHUNK):
                    pread(CHUNK, offset)

        def base_pread():
            with open(local, "rb") as f:
                fd, pread = f.fileno(), os.pread
                for offset in range(0, size, CHUNK):
                    pread(fd, CHUNK, offset)

        def ours_write():
            with filesystem.open("/ours.bin", "wb") as f:
                for i in range(args.mib):
                    f.write(pieces[i % len(pieces)])

        def base_write():
            with open(out_base, "wb") as f:
                for i in range(args.mib):
                    f.write(pieces[i % len(pieces)])

        def remove(path):
            return lambda: os.path.exists(path) and os.remove(path)

        cases = [
            ("read_whole", ours_read_whole, base_read_whole, None, None),
            ("read_64k", ours_read_64k, base_read_64k, None, None),
            ("pread_64k", ours_pread, base_pread, None, None),
            ("write_1m", ours_write, base_write, remove(out_ours), remove(out_base)),
        ]
        print(f"{args.mib} MiB, best of {args.rounds}; store option tvk.local.fsync=false")
        print(f"{'case':<12} {'ours ms':>9} {'python ms':>10} {'ratio':>7} {'target':>7}")
        within = True
        for name, ours, base, before_ours, before_base in cases:
            ours()  # warm the page cache and the allocator before timing
            base()
            # Interleave the two so that drift of the machine hits both alike.
            t_ours = t_base = float("inf")
            for _ in range(args.rounds):
                t_ours = min(t_ours, timed(ours, before_ours))
                t_base = min(t_base, timed(base, before_base))
            ratio = t_ours / t_base
            target = TARGETS[name]
            mark = "" if target is None or ratio <= target else "  over target"
            within = within and not mark
            shown = "-" if target is None else f"{target:.2f}"
            print(f"{name:<12} {t_ours * 1e3:9.1f} {t_base * 1e3:10.1f} {ratio:7.2f} "
                  f"{shown:>7}{mark}")
        return 0 if within else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
