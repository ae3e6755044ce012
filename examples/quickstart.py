"""davadar in a few calls: connect to a store, make a directory, upload a
local file, list it, read part of it back, download it and copy it.

The store is a temporary local directory ("file://" + its path), so the
example needs nothing but a build:

    PYTHONPATH=<build>/python python3.10 examples/quickstart.py
"""
import os
import shutil
import tempfile

from davadar import _fs


def main():
    root = tempfile.mkdtemp(prefix="davadar-store-")
    work = tempfile.mkdtemp(prefix="davadar-local-")
    try:
        fs = _fs.connect("file://" + root, "quickstart")
        print(f"connected to file://{root}")

        fs.mkdir("/reports")
        print("made directory /reports")

        local = os.path.join(work, "hello.txt")
        content = b"".join(b"line %d: hello from davadar\n" % i for i in range(1, 1001))
        with open(local, "wb") as f:
            f.write(content)
        with open(local, "rb") as source:
            fs.upload("/reports/hello.txt", source)
        print(f"uploaded {local} ({len(content)} bytes) to /reports/hello.txt")

        print("listing of /reports:")
        for info in fs.listdir("/reports"):
            print(f"  {info.path}  {info.size} bytes")

        with fs.open("/reports/hello.txt") as f:
            f.seek(8)
            part = f.read(19)
        print(f"read 19 bytes at offset 8: {part!r}")

        downloaded = os.path.join(work, "hello-downloaded.txt")
        fs.download("/reports/hello.txt", downloaded)
        with open(downloaded, "rb") as f:
            same = f.read() == content
        print(f"downloaded to {downloaded}: {'identical' if same else 'DIFFERENT'}")

        fs.copy_file("/reports/hello.txt", "/reports/hello-copy.txt")
        info = fs.get_file_info("/reports/hello-copy.txt")
        print(f"copied to {info.path} ({info.size} bytes)")

        if not same or info.size != len(content):
            raise SystemExit("the round trip changed the data")
        print("done")
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
