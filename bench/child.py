#!/usr/bin/env python3
"""One measured operation of a Python API, run as a child of the bench.

    python3 bench/child.py bindelta make OLD NEW DELTA
    python3 bench/child.py bindelta apply OLD DELTA OUT
    python3 bench/child.py hdiffpatch make OLD NEW DELTA
    python3 bench/child.py hdiffpatch apply OLD DELTA OUT
    python3 bench/child.py core-diff OLD NEW

Prints one JSON line, {"seconds": ...}: for make and apply the whole
operation (read the inputs, make or apply, write the output), for core-diff
the engine's diff alone (inputs read beforehand). The interpreter's start and
the imports are left out, the same for both libraries.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Callable
from pathlib import Path


def bindelta_make(old: Path, new: Path, delta: Path) -> None:
    import bindelta

    delta.write_bytes(bindelta.make_delta(old.read_bytes(), new.read_bytes()))


def bindelta_apply(old: Path, delta: Path, out: Path) -> None:
    import bindelta

    out.write_bytes(bindelta.apply_delta(old.read_bytes(), delta.read_bytes()))


def hdiffpatch_make(old: Path, new: Path, delta: Path) -> None:
    import hdiffpatch

    delta.write_bytes(hdiffpatch.diff(old.read_bytes(), new.read_bytes(),
                                      hdiffpatch.COMPRESSION_LZMA, validate=False))


def hdiffpatch_apply(old: Path, delta: Path, out: Path) -> None:
    import hdiffpatch

    out.write_bytes(hdiffpatch.apply(old.read_bytes(), delta.read_bytes()))


OPERATIONS: dict[tuple[str, str], Callable[[Path, Path, Path], None]] = {
    ("bindelta", "make"): bindelta_make,
    ("bindelta", "apply"): bindelta_apply,
    ("hdiffpatch", "make"): hdiffpatch_make,
    ("hdiffpatch", "apply"): hdiffpatch_apply,
}
# Imported before the clock starts, so that neither library pays for its imports.
MODULES = {"bindelta": "bindelta", "hdiffpatch": "hdiffpatch"}


def core_diff(old: Path, new: Path) -> float:
    from bindelta import core

    old_bytes, new_bytes = old.read_bytes(), new.read_bytes()
    start = time.perf_counter()
    core.diff(old_bytes, new_bytes)
    return time.perf_counter() - start


def main(argv: list[str]) -> int:
    if len(argv) == 3 and argv[0] == "core-diff":
        seconds = core_diff(Path(argv[1]), Path(argv[2]))
    elif len(argv) == 5 and (argv[0], argv[1]) in OPERATIONS:
        __import__(MODULES[argv[0]])
        operation = OPERATIONS[argv[0], argv[1]]
        start = time.perf_counter()
        operation(Path(argv[2]), Path(argv[3]), Path(argv[4]))
        seconds = time.perf_counter() - start
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps({"seconds": seconds}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
