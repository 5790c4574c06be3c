"""The tools the bench compares: one worker per tool, each a child process.

A tool makes a delta from an old and a new file and applies it back, the
whole way a user does (read, diff, encode, compress, write; read,
decompress, patch, write). The Python APIs run through bench/child.py,
which reports the time of the operation itself; commands are timed from
start to exit.
"""

from __future__ import annotations

import importlib.metadata
import shutil
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

CHILD = str(Path(__file__).resolve().parent / "child.py")

Argv = Callable[[Path, Path, Path], list[str]]


@dataclass(frozen=True)
class Tool:
    key: str
    label: str
    how: str  # what is measured, for the report
    make: Argv  # (old, new, delta) -> argv
    apply: Argv | None  # (old, delta, out) -> argv; None: a make-only detail column
    groups: frozenset[str]  # the case groups it runs on
    reports_time: bool  # the child prints the operation's own time (see child.py)
    needs: str  # a command on PATH or a module to import

    def available(self) -> bool:
        if self.needs.startswith("module:"):
            try:
                importlib.metadata.version(self.needs.removeprefix("module:"))
            except importlib.metadata.PackageNotFoundError:
                return False
            return True
        return shutil.which(self.needs) is not None

    def version(self) -> str:
        if self.needs.startswith("module:"):
            return importlib.metadata.version(self.needs.removeprefix("module:"))
        probe = {"xdelta3": ["xdelta3", "-V"], "zstd": ["zstd", "-V"]}.get(self.needs)
        if probe is None:
            return ""
        done = subprocess.run(probe, capture_output=True, text=True)
        words = (done.stdout + done.stderr).split()
        return next((w.strip(",v") for w in words if w[:1].isdigit() or w[:2] == "v1"), "?")


ALL = frozenset({"corpus", "generated", "large", "stress"})
SMALL = frozenset({"corpus", "generated"})
PY = sys.executable


def _s(*parts: object) -> list[str]:
    return [str(p) for p in parts]


TOOLS: tuple[Tool, ...] = (
    Tool("bindelta", "bindelta API",
         "`make_delta(old, new)` / `apply_delta(old, delta)` with defaults, files read and written "
         "in the child",
         lambda o, n, d: _s(PY, CHILD, "bindelta", "make", o, n, d),
         lambda o, d, out: _s(PY, CHILD, "bindelta", "apply", o, d, out),
         SMALL, True, "module:bindelta"),
    Tool("bindelta-cmd", "bindelta command",
         "`python3 -m bindelta -q diff OLD NEW DELTA --force` / `patch OLD DELTA NEW --force`, "
         "interpreter start included",
         lambda o, n, d: _s(PY, "-m", "bindelta", "-q", "diff", o, n, d, "--force"),
         lambda o, d, out: _s(PY, "-m", "bindelta", "-q", "patch", o, d, out, "--force"),
         ALL, False, "module:bindelta"),
    Tool("hdiffpatch", "hdiffpatch LZMA",
         "`hdiffpatch.diff(old, new, COMPRESSION_LZMA, validate=False)` / `hdiffpatch.apply(old, "
         "delta)`, files read and written in the child",
         lambda o, n, d: _s(PY, CHILD, "hdiffpatch", "make", o, n, d),
         lambda o, d, out: _s(PY, CHILD, "hdiffpatch", "apply", o, d, out),
         ALL, True, "module:hdiffpatch"),
    Tool("xdelta3", "xdelta3 -9 lzma",
         "`xdelta3 -f -9 -S lzma -e -s OLD NEW DELTA` / `xdelta3 -f -d -s OLD DELTA NEW`",
         lambda o, n, d: _s("xdelta3", "-f", "-9", "-S", "lzma", "-e", "-s", o, n, d),
         lambda o, d, out: _s("xdelta3", "-f", "-d", "-s", o, d, out),
         ALL, False, "xdelta3"),
    Tool("zstd", "zstd -19 patch-from",
         "`zstd -q -f -19 --long=31 --single-thread --patch-from=OLD NEW -o DELTA` / "
         "`zstd -q -f -d --long=31 --patch-from=OLD DELTA -o NEW`",
         lambda o, n, d: _s("zstd", "-q", "-f", "-19", "--long=31", "--single-thread",
                            f"--patch-from={o}", n, "-o", d),
         lambda o, d, out: _s("zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={o}", d,
                              "-o", out),
         ALL, False, "zstd"),
)

# Extra detail, not a whole make: the engine's diff alone, inputs already in memory. Left out
# on the large pairs, where the engine's own scaling bench (bench/sort_scale.py) measures it.
CORE_DIFF = Tool("core-diff", "core.diff only", "`core.diff(old, new)` alone, inputs already read",
                 lambda o, n, d: _s(PY, CHILD, "core-diff", o, n), None,
                 SMALL | {"stress", "slow"}, True, "module:bindelta")

# The peer every ratio is taken against.
REFERENCE = "hdiffpatch"
