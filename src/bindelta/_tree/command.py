"""The ``bindelta`` subcommands for tree deltas: diff, patch, verify and info.

The command line chooses these when both inputs of ``diff`` are folders, or
when a delta file starts with the tree delta's magic number. Each function
takes the parsed arguments and the output streams and returns the exit
status; errors are raised for the command's own handlers (DeltaError and
OSError: status 1).
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import time
from typing import IO

from bindelta._container import codecs as fmt
from bindelta._tree.reader import TreeInfo, apply_tree_delta, check_tree_delta, read_tree_info
from bindelta._tree.writer import make_tree_delta

PROG = "bindelta"
EXIT_OK = 0
EXIT_USAGE = 2


class _Progress:
    """One stderr line, redrawn as each file is done, on a terminal only."""

    INTERVAL = 0.1

    def __init__(self, stream: IO[str], enabled: bool) -> None:
        self.stream, self.enabled = stream, enabled
        self.start = time.monotonic()
        self._last = 0.0
        self._drawn = False

    def __call__(self, phase: str, done: int, total: int) -> None:
        now = time.monotonic()
        if not self.enabled or (now - self._last < self.INTERVAL and done != total):
            return
        self._last = now
        count = f" {done:,}/{total:,}" if total else ""
        unit = " bytes" if phase == "checking" else (" files" if total else "")
        self.stream.write(f"\r\x1b[K{PROG}: {phase}{count}{unit}... {now - self.start:.1f} s")
        self.stream.flush()
        self._drawn = True

    def clear(self) -> None:
        if self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._drawn = False

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self.start


def _shows(args: argparse.Namespace, stderr: IO[str]) -> bool:
    return not getattr(args, "quiet", False) and stderr.isatty()


def _size(n: int) -> str:
    return f"{n:,} byte" + ("" if n == 1 else "s")


def diff(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> int:
    try:
        fmt.check_codec(args.codec, args.level)
    except (ValueError, TypeError) as exc:
        stderr.write(f"{PROG} diff: {exc}\n")
        return EXIT_USAGE
    if args.delta in (None, "-") or getattr(args, "stdout", False):
        stderr.write(f"{PROG} diff: a tree delta is written to a file, not to stdout\n")
        return EXIT_USAGE
    for path in (args.old, args.new):
        if not os.path.isdir(path):
            raise NotADirectoryError(
                errno.ENOTDIR, "not a folder (a tree delta needs two folders)", path
            )
    progress = _Progress(stderr, _shows(args, stderr))
    try:
        info = make_tree_delta(
            args.old, args.new, args.delta, codec=args.codec, level=args.level,
            threads=getattr(args, "threads", None), overwrite=args.force, progress=progress,
        )
    finally:
        progress.clear()
    if progress.enabled:
        assert info.files is not None and info.new_size is not None  # the maker knows every entry
        share = f"{100.0 * info.delta_size / info.new_size:.2f}%" if info.new_size else "-"
        stderr.write(
            f"{PROG}: wrote {args.delta}: {_size(info.delta_size)}, {share} of {args.new} "
            f"({info.files:,} files), in {progress.elapsed:.1f} s\n"
        )
    return EXIT_OK


def patch(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> int:
    progress = _Progress(stderr, _shows(args, stderr))
    try:
        result = apply_tree_delta(args.old, args.delta, args.new, overwrite=args.force, progress=progress)
    finally:
        progress.clear()
    if result.already_up_to_date and not getattr(args, "quiet", False):
        stderr.write(f"{PROG}: {args.old}: already up to date\n")
    elif progress.enabled:
        assert result.files is not None and result.new_size is not None  # a rebuilt tree's entries are known
        stderr.write(
            f"{PROG}: wrote {args.new}: {result.files:,} files, {_size(result.new_size)}, "
            f"sha256 checked, in {progress.elapsed:.1f} s\n"
        )
    return EXIT_OK


def verify(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> int:
    result = check_tree_delta(args.old, args.delta)
    if result.already_up_to_date:
        stdout.write(f"{args.old}: already up to date\n")
    else:
        stdout.write(f"{args.delta}: OK, applies to {args.old}\n")
    return EXIT_OK


def _info_text(path: str, info: TreeInfo) -> str:
    lines = [
        f"tree delta:  {path}",
        f"size:        {_size(info.delta_size)}",
        f"format:      version {info.version}, codec {info.codec}",
        f"new tree:    sha256 {info.new_sha256}",
        f"old files:   sha256 {info.old_sha256}",
    ]
    if (
        info.files is None or info.folders is None or info.links is None or info.new_size is None
        or info.added is None or info.removed is None or info.changed is None
        or info.renamed is None or info.unchanged is None
    ):
        lines.append("entries:     coded against the old tree: give --old OLD_DIR to list them")
    else:
        lines += [
            f"new entries: files {info.files:,} ({_size(info.new_size)}), folders {info.folders:,}, "
            f"links {info.links:,}",
            f"changes:     {len(info.added):,} added, {len(info.removed):,} removed, "
            f"{len(info.changed):,} changed, {len(info.renamed):,} renamed, "
            f"{len(info.unchanged):,} unchanged",
        ]
    return "\n".join(lines) + "\n"


def info(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> int:
    details = read_tree_info(args.delta, getattr(args, "old", None))
    if args.json:
        stdout.write(json.dumps({"path": args.delta, **details.to_json()}) + "\n")
    else:
        stdout.write(_info_text(args.delta, details))
    return EXIT_OK


def run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> int:
    """The tree form of ``args.command``."""
    command = {"diff": diff, "patch": patch, "verify": verify, "info": info}[args.command]
    return command(args, stdout, stderr)
