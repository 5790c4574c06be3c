"""Type stubs for the package's private engine module."""

from collections.abc import Callable

MAX_OLD_SIZE: int
"""Largest old input, in bytes, that diff accepts."""
MAX_TOTAL_SIZE: int
"""Largest old and new inputs together, in bytes, that diff accepts."""
MAX_NEW_SIZE: int
"""Largest new output, in bytes, that a patch can rebuild."""

def diff(
    old: bytes | str,
    new: bytes | str,
    threads: int,
    progress: Callable[[str, int, int], object] | None,
    /,
) -> tuple[list[tuple[int, int, int]], bytes, bytes]:
    """core.diff's Delta, searching ahead on threads - 1 worker threads."""
