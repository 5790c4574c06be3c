#!/usr/bin/env python3
"""Memory soak: calls each core function many thousands of times on its
success path and on every failure path, and prints how the process's memory
moved.

For each case it prints the resident set size (RSS) before and after the
calls (after a warm-up, so that caches and allocator pools are already
filled) and the net growth of what tracemalloc traces over a second batch of
calls: the interpreter's allocator, through which the module takes all its
working memory and makes every object. A leak of one object or one buffer
per call shows there as calls x its size; RSS also catches memory taken
outside the interpreter's allocator.

Usage:
    python3 bench/memory_soak.py            # full: a million calls per patch failure
    python3 bench/memory_soak.py --quick    # a tenth of that, for CI
    python3 bench/memory_soak.py --check    # also exit 1 when memory grows

--check fails when a case's traced memory grows by more than 16 KiB or its
RSS by more than 4 MiB. Under valgrind, run it with a small --scale and
PYTHONMALLOC=malloc (see docs/reliability.md).
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import signal
import sys
import time
import tracemalloc
from collections.abc import Callable
from types import FrameType
from typing import Any

from bindelta import core

PAGE = os.sysconf("SC_PAGE_SIZE")
TRACED_LIMIT = 16 * 1024
RSS_LIMIT = 4 << 20


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Index:
    """An int through the integer-conversion hook."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class Exploding:
    def __index__(self) -> int:
        raise LookupError("hook failed")


class Interrupted(Exception):
    pass


Call = Callable[[], object]
Expected = type[BaseException] | None


def cases() -> list[tuple[str, int, Call, Expected]]:
    """(name, calls weight, function, expected exception or None)."""
    rng = random.Random(1)
    old = rng.randbytes(2000)
    edited = bytearray(old)
    for _ in range(20):
        at = rng.randrange(len(edited))
        edited[at : at + 4] = rng.randbytes(3)
    new = bytes(edited)
    control, diff_block, extra_block = core.diff(old, new)
    n = len(new)
    # A valid prefix before the failing record, so that the output buffer is
    # allocated and partly written when the failure comes.
    good = [(2, 1, 0), (3, 0, -1)]
    gd, ge, gn = b"\x01" * 5, b"x", 6
    huge = bytes(2**31 - 1)  # untouched zero pages: address space only

    def patch_with(record: Any, new_size: int = gn + 1, d: bytes = gd + b"\x01",
                   e: bytes = ge) -> Call:
        return lambda: core.patch(old, new_size, good + [record], d, e)

    return [
        ("diff ok", 1, lambda: core.diff(old, new), None),
        ("diff ok, empty new", 1, lambda: core.diff(old, b""), None),
        ("diff refuses bytearray", 1, lambda: core.diff(old, bytearray(new)), TypeError),  # type: ignore[arg-type]
        ("diff past the size limit", 1, lambda: core.diff(huge, b"x"), OverflowError),
        ("patch ok", 10, lambda: core.patch(old, n, control, diff_block, extra_block), None),
        ("patch overflow: new size", 10, patch_with((2, 0, 0)), ValueError),
        ("patch overflow: diff block", 10, patch_with((1, 0, 0), d=gd), ValueError),
        ("patch overflow: extra block", 10, patch_with((0, 1, 0), e=ge), ValueError),
        ("patch overflow: negative length", 10, patch_with((-1, 2, 0)), ValueError),
        ("patch overflow: new size past 2**31", 10,
         lambda: core.patch(old, 2**31, good, gd, ge), ValueError),
        ("patch underflow", 10, lambda: core.patch(old, gn + 5, good, gd, ge), ValueError),
        ("patch underflow: blocks left", 10,
         lambda: core.patch(old, gn, good, gd + b"z", ge + b"z"), ValueError),
        ("patch expecting tuple", 10, patch_with([0, 1, 0]), TypeError),
        ("patch expecting tuple of size 3", 10, patch_with((0, 1)), TypeError),
        ("patch member too large", 10, patch_with((0, 2**40, 0)), OverflowError),
        ("patch member not an int", 10, patch_with((0, None, 0)), TypeError),
        ("patch member hook ok", 10,
         patch_with((Index(0), Index(1), Index(5)), d=gd, e=ge + b"y"), None),
        ("patch member hook raises", 10, patch_with((0, 1, Exploding())), LookupError),
        ("patch buffer refused", 10, lambda: core.patch(old, -2, good, gd, ge), MemoryError),
        ("patch refuses bytearray", 10,
         lambda: core.patch(old, gn, good, bytearray(gd), ge), TypeError),  # type: ignore[arg-type]
        ("encode_int64 ok", 10, lambda: core.encode_int64(-123456789), None),
        ("encode_int64 past 2**63", 10, lambda: core.encode_int64(2**63), OverflowError),
        ("encode_int64 of -2**63", 10, lambda: core.encode_int64(-(2**63)), OverflowError),
        ("decode_int64 ok", 10, lambda: core.decode_int64(b"\x01" * 8), None),
        ("decode_int64 not bytes", 10, lambda: core.decode_int64("12345678"), TypeError),  # type: ignore[arg-type]
        ("decode_int64 wrong size", 10, lambda: core.decode_int64(b"\x01" * 7), ValueError),
    ]


def run(call: Call, expected: Expected, count: int) -> None:
    if expected is None:
        for _ in range(count):
            call()
        return
    for _ in range(count):
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError(f"expected {expected.__name__}")


class InterruptedDiffs:
    """diff ended by a signal handler's exception, again and again: the
    KeyboardInterrupt-style failure path, taken with the index and both
    buffers allocated. A periodic timer runs the whole time; its handler
    raises only while a diff is under way, so nothing escapes elsewhere."""

    def __init__(self) -> None:
        rng = random.Random(2)
        self.previous: Any = None
        self.old = rng.randbytes(16 * 1024)
        self.new = bytes(b ^ 1 for b in self.old[: 8 * 1024]) + self.old
        self.armed = False
        self.calls = self.ended = 0

    def __enter__(self) -> InterruptedDiffs:
        self.previous = signal.signal(signal.SIGALRM, self.on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
        return self

    def __exit__(self, *exc: object) -> None:
        signal.setitimer(signal.ITIMER_REAL, 0)
        # Ignoring drops a signal still pending, which the previous (often
        # default, fatal) disposition would otherwise receive.
        signal.signal(signal.SIGALRM, signal.SIG_IGN)
        signal.signal(signal.SIGALRM, self.previous)

    def on_alarm(self, signum: int, frame: FrameType | None) -> None:
        if self.armed:
            self.armed = False
            raise Interrupted

    def __call__(self) -> None:
        self.calls += 1
        try:
            try:
                self.armed = True
                core.diff(self.old, self.new)
            finally:
                self.armed = False
        except Interrupted:
            self.ended += 1


def measure(call: Call, expected: Expected, count: int,
            traced_count: int) -> tuple[int, int, int, float]:
    # Warm up, so that free lists and allocator pools are as full as they get.
    run(call, expected, min(count, 2000))
    gc.collect()
    before = rss()
    start = time.perf_counter()
    run(call, expected, count)
    seconds = time.perf_counter() - start
    gc.collect()
    after = rss()

    tracemalloc.start()
    run(call, expected, 200)
    gc.collect()
    base = tracemalloc.get_traced_memory()[0]
    run(call, expected, traced_count)
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    return before, after, traced, seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the calls")
    parser.add_argument("--check", action="store_true", help="exit 1 when memory grows")
    parser.add_argument("--scale", type=int, help="calls per unit of a case's weight "
                        "(default 100000, with --quick 10000)")
    args = parser.parse_args()
    scale = args.scale or (10_000 if args.quick else 100_000)

    print(f"{'case':40} {'calls':>9} {'RSS before':>11} {'RSS after':>11} "
          f"{'growth':>9} {'traced':>9} {'us/call':>8}")
    grown: list[str] = []

    def soak(name: str, call: Call, expected: Expected, count: int, traced_count: int) -> None:
        before, after, traced, seconds = measure(call, expected, count, traced_count)
        growth = after - before
        print(f"{name:40} {count:>9} {before >> 10:>9} K {after >> 10:>9} K "
              f"{growth >> 10:>7} K {traced:>9} {seconds / count * 1e6:>8.2f}")
        if traced > TRACED_LIMIT or growth > RSS_LIMIT:
            grown.append(name)

    for name, weight, call, expected in cases():
        count = scale * weight
        soak(name, call, expected, count, min(count, 50_000))

    count = max(20, scale // 5)
    with InterruptedDiffs() as diffs:
        soak("diff ended by a signal", diffs, None, count, min(count, 5000))
    print(f"  ({diffs.ended} of {diffs.calls} diffs were ended by the handler)")
    if diffs.ended == 0:
        print("the signal never ended a diff: that path went unmeasured", file=sys.stderr)
        return 1

    if grown:
        print("memory grew: " + ", ".join(grown), file=sys.stderr)
        return 1 if args.check else 0
    print(f"no case grew by more than {TRACED_LIMIT >> 10} KiB traced or {RSS_LIMIT >> 20} MiB RSS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
