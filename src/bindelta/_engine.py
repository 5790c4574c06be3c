"""bindelta.diff: core.diff's Delta, computed on several cores."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Optional, Union

from bindelta import _native

#: The thread count that ``threads=None`` stands for at most.
DEFAULT_MAX_THREADS = 8

Delta = tuple[list[tuple[int, int, int]], bytes, bytes]
Progress = Callable[[str, int, int], object]


def usable_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


def resolve_threads(threads: Optional[int]) -> int:
    """The thread count to run with: None for the usable cores up to
    DEFAULT_MAX_THREADS, 0 for all of them, otherwise the number given."""
    if threads is None:
        return min(usable_cores(), DEFAULT_MAX_THREADS)
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (all cores) or more, not {threads}")
    return usable_cores() if threads == 0 else threads


def diff(
    old: Union[bytes, str],
    new: Union[bytes, str],
    *,
    threads: Optional[int] = None,
    progress: Optional[Progress] = None,
) -> Delta:
    """Exactly what ``core.diff(old, new)`` returns, with the match searches
    spread over `threads` threads (None: the usable cores, at most 8; 0: all
    of them; 1: no worker threads).

    ``progress(phase, done, total)`` is called with the lock held every few
    milliseconds: phase "sorting" (bytes of old) and then "scanning" (bytes
    of new). An exception it raises ends the call. Arguments and errors are
    those of core.diff.
    """
    return _native.diff(old, new, resolve_threads(threads), progress)
