"""Whole files in a store, written and read back in one call each. Shared by
the tests that set up or check a file's content."""


def put(filesystem, path, data):
    """Writes `data` as the whole content of `path`."""
    with filesystem.open(path, "wb") as f:
        f.write(data)


def get(filesystem, path):
    """The whole content of `path`."""
    with filesystem.open(path, "rb") as f:
        return f.read()
