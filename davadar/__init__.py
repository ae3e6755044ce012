"""davadar: a file-system client for a remote store.

The extension module lives at davadar._fs; importing this package loads
nothing else.
"""
