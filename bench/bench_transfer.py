"""Whole-file transfers against shutil.copyfileobj, and their peak memory.

Run (after `cmake --build <build> --target _fs`):

    PYTHONPATH=<build>/python python3.10 \\
        bench/bench_transfer.py [--size-mib 256] [--chunk 65536] [--repeat 5] [--dir DIR]

FileSystem.upload of a local file into a "file://" store and
FileSystem.download of it back to a local path, against
shutil.copyfileobj with the same chunk size between two local files on the
same file system, in the same run. The store skips its syncs at close
("tvk.local.fsync" "false"), as copyfileobj makes none. DIR defaults to
/dev/shm where it exists, so that the figures show the transfers' own cost
rather than the disk's write-back.

Peak memory: the resident growth of the process during one transfer (peak
VmHWM after resetting it through /proc/self/clear_refs, less VmRSS before),
against the queue's bound: 50 queued chunks, one in each thread's hand, and
for a download one chunk more, the room allowed for a read buffer (the
download reads into each chunk directly and keeps none).

Each figure is the best of --repeat runs. Targets: each transfer within 1.25
times copyfileobj, and peak growth within the bound.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from davadar import _fs

TIME_TARGET = 1.25


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Resets VmHWM to the current VmRSS; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure(run):
    """(seconds, resident growth in bytes) of one call of `run`."""
    can_reset = reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM") if can_reset else None
    growth = None if peak is None else max(0, peak - before) * 1024
    return seconds, growth


def make_source(path, size):
    piece = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(piece, left)
            f.write(os.urandom(n))
            left -= n


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--chunk", type=int, default=_fs.DEFAULT_BUFFER_SIZE)
    parser.add_argument("--repeat", type=int, default=5)
    default_dir = "/dev/shm" if os.path.isdir("/dev/shm") else None
    parser.add_argument("--dir", default=default_dir)
    args = parser.parse_args()

    size = args.size_mib << 20
    chunk = args.chunk
    work = tempfile.mkdtemp(prefix="davadar-bench-", dir=args.dir)
    try:
        store = os.path.join(work, "store")
        os.mkdir(store)
        source = os.path.join(work, "source.bin")
        make_source(source, size)
        config = _fs.Config()
        config.set("tvk.local.fsync", "false")
        filesystem = _fs.connect("file://" + store, "bench", config)
        copy_out = os.path.join(work, "copy.bin")
        download_out = os.path.join(work, "download.bin")

        def copy():
            with open(source, "rb") as src, open(copy_out, "wb") as dst:
                shutil.copyfileobj(src, dst, chunk)

        def upload():
            with open(source, "rb") as src:
                filesystem.upload("/big.bin", src, chunk)

        def download():
            filesystem.download("/big.bin", download_out, chunk)

        results = {"copyfileobj": [], "upload": [], "download": []}
        for _ in range(args.repeat):
            for name, run in (("copyfileobj", copy), ("upload", upload), ("download", download)):
                results[name].append(measure(run))
            for out in (copy_out, download_out):
                os.remove(out)
            filesystem.remove("/big.bin", False)

        with open(source, "rb") as src:
            filesystem.upload("/check.bin", src, chunk)
        filesystem.download("/check.bin", download_out, chunk)
        with open(source, "rb") as a, open(download_out, "rb") as b:
            if a.read() != b.read():
                sys.exit("round trip changed the data")

        bound = {"upload": 52 * chunk, "download": 52 * chunk + chunk}
        base = min(s for s, _ in results["copyfileobj"])
        print(
            f"{args.size_mib} MiB, chunks of {chunk} bytes, best of {args.repeat}, in {work}"
        )
        print(f"  copyfileobj  {base:7.3f} s  {size / base / 2**20:8.1f} MiB/s")
        failed = False
        for name in ("upload", "download"):
            seconds = min(s for s, _ in results[name])
            ratio = seconds / base
            growths = [g for _, g in results[name] if g is not None]
            line = (
                f"  {name:<11}  {seconds:7.3f} s  {size / seconds / 2**20:8.1f} MiB/s"
                f"  ratio {ratio:5.2f} (target {TIME_TARGET})"
            )
            if growths:
                peak = max(growths)
                line += (
                    f"  peak growth {peak / 2**20:6.2f} MiB of bound"
                    f" {bound[name] / 2**20:.2f} MiB ({peak / bound[name]:.2f})"
                )
                failed |= peak > bound[name]
            else:
                line += "  peak growth not measurable here"
            failed |= ratio > TIME_TARGET
            print(line)
        print("within targets" if not failed else "OVER TARGET")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
