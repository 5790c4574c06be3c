"""The ``bindelta`` command: diff, patch and info for delta files."""

from __future__ import annotations

import argparse
import json
import sys
import threading
import time
from typing import IO, NoReturn, Optional, Sequence

from bindelta import _api
from bindelta import _format as fmt
from bindelta._errors import DeltaError
from bindelta._files import read_file
from bindelta._tree import command as tree_command

PROG = "bindelta"
EXIT_OK = 0
EXIT_BAD_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class UsageError(Exception):
    """A command line that does not make sense; exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse with one-line errors and no exit of its own."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{self.prog}: {message} (see '{self.prog} --help')")


class _Progress:
    """The current phase and the elapsed time on one stderr line, while work runs.

    Active only when stderr is a terminal and --quiet is not given. A thread
    redraws the line a few times a second; the engine's diff releases the
    interpreter lock, so the line keeps moving while it runs.
    """

    INTERVAL = 0.1
    DELAY = 0.3  # quick commands finish before any line is drawn

    def __init__(self, stream: IO[str], enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled
        self.start = time.monotonic()
        self.phase = ""
        self._drawn = False
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None

    def __call__(self, phase: str) -> None:
        self.phase = phase

    def __enter__(self) -> "_Progress":
        if self.enabled:
            self._thread = threading.Thread(target=self._run, name="bindelta-progress", daemon=True)
            self._thread.start()
        return self

    def _run(self) -> None:
        while not self._stop.wait(self.INTERVAL):
            elapsed = time.monotonic() - self.start
            if elapsed >= self.DELAY and self.phase:
                with self._lock:
                    if not self._stop.is_set():
                        self.stream.write(f"\r\x1b[K{PROG}: {self.phase}... {elapsed:.1f} s")
                        self.stream.flush()
                        self._drawn = True

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self._lock:
            if self._drawn:
                self.stream.write("\r\x1b[K")
                self.stream.flush()

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self.start


def _build_parser() -> _Parser:
    # --quiet is accepted before and after the command; SUPPRESS keeps the
    # command's default from overwriting a --quiet given before it.
    common = _Parser(add_help=False)
    common.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        default=argparse.SUPPRESS,
        help="print nothing on stderr but errors",
    )
    force = _Parser(add_help=False)
    force.add_argument(
        "-f", "--force", action="store_true", help="overwrite the output file if it exists"
    )

    parser = _Parser(
        prog=PROG,
        description="Make compact binary deltas and apply them, checked end to end.",
        epilog=(
            "exit status: 0 success, 1 bad input (corrupt delta, wrong old file, "
            "unreadable or existing output file), 2 usage error. "
            f"See '{PROG} COMMAND --help' for each command."
        ),
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="print nothing on stderr but errors"
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    p = sub.add_parser(
        "diff",
        parents=[common, force],
        help="write a delta that turns OLD into NEW",
        description="Write DELTA, a delta file that turns OLD into NEW.",
    )
    p.add_argument("old", metavar="OLD")
    p.add_argument("new", metavar="NEW")
    p.add_argument("delta", metavar="DELTA")
    p.add_argument(
        "-c",
        "--codec",
        choices=_api.CODECS,
        default=_api.DEFAULT_CODEC,
        help=f"compression of the delta's sections (default {_api.DEFAULT_CODEC})",
    )
    levels = ", ".join(
        f"{c} {lo}-{hi} (default {d})" for c, (lo, hi, d) in fmt.LEVELS.items() if c != "none"
    )
    p.add_argument("-l", "--level", type=int, help=f"compression level: {levels}")

    p = sub.add_parser(
        "patch",
        parents=[common, force],
        help="rebuild NEW from OLD and DELTA",
        description=(
            "Rebuild NEW from OLD and DELTA. Every check (the delta's integrity, "
            "that OLD is the file the delta was made from, the digest of the result) "
            "passes before NEW is written; NEW may name OLD itself with --force."
        ),
    )
    p.add_argument("old", metavar="OLD")
    p.add_argument("delta", metavar="DELTA")
    p.add_argument("new", metavar="NEW")

    p = sub.add_parser(
        "info",
        parents=[common],
        help="describe a delta file",
        description="Check DELTA's header and section checksums and describe it.",
    )
    p.add_argument("delta", metavar="DELTA")
    p.add_argument("--json", action="store_true", help="print the fields as one JSON object")

    p = sub.add_parser(
        "verify",
        parents=[common],
        help="check that DELTA applies to OLD, writing nothing",
        description="Make every check that patch makes, writing nothing.",
    )
    p.add_argument("old", metavar="OLD")
    p.add_argument("delta", metavar="DELTA")
    return parser


def _version() -> str:
    import bindelta

    return bindelta.__version__


def _size(n: int) -> str:
    return f"{n:,} byte" + ("" if n == 1 else "s")


def _percent(part: int, whole: int) -> str:
    if whole == 0:
        return "-"
    return f"{100.0 * part / whole:.2f}%"


def _info_text(path: str, info: _api.DeltaInfo) -> str:
    kind = "the new file stored whole (a delta did not pay)" if info.literal else "delta"
    lines = [
        f"delta file:  {path}",
        f"size:        {_size(info.delta_size)} ({_percent(info.delta_size, info.new_size)} of the new file)",
        f"format:      version {info.version}, codec {info.codec}, {kind}",
        f"old file:    {_size(info.old_size)}, sha256 {info.old_sha256}",
        f"new file:    {_size(info.new_size)}, sha256 {info.new_sha256}",
        f"records:     {info.record_count:,}",
        "sections:    "
        f"control {_size(info.control_size)}, diff {_size(info.diff_size)}, "
        f"extra {_size(info.extra_size)} (as stored)",
    ]
    return "\n".join(lines) + "\n"


def _info_json(path: str, info: _api.DeltaInfo) -> str:
    fields = {
        "path": path,
        "version": info.version,
        "codec": info.codec,
        "literal": info.literal,
        "delta_size": info.delta_size,
        "old_size": info.old_size,
        "new_size": info.new_size,
        "old_sha256": info.old_sha256,
        "new_sha256": info.new_sha256,
        "record_count": info.record_count,
        "control_size": info.control_size,
        "diff_size": info.diff_size,
        "extra_size": info.extra_size,
    }
    return json.dumps(fields) + "\n"


def _os_error_text(exc: OSError) -> str:
    if isinstance(exc, FileExistsError) and exc.filename:
        return f"{exc.filename}: already exists (use --force to overwrite)"
    reason = exc.strerror or str(exc)
    if exc.filename:
        return f"{exc.filename}: {reason}"
    return reason


def _run(args: argparse.Namespace, stderr: IO[str], stdout: IO[str]) -> int:
    if args.command is None:
        raise UsageError(f"{PROG}: a command is required: diff, patch, verify or info (see '{PROG} --help')")
    tree_status = tree_command.run(args, stdout, stderr)
    if tree_status is not None:
        return tree_status
    show = not args.quiet and stderr.isatty()
    if args.command == "verify":
        _api.apply_delta(read_file(args.old), read_file(args.delta))
        stdout.write(f"{args.delta}: OK, applies to {args.old}\n")
        return EXIT_OK
    if args.command == "diff":
        try:
            fmt.check_codec(args.codec, args.level)
        except (ValueError, TypeError) as exc:
            raise UsageError(f"{PROG} diff: {exc}") from None
        with _Progress(stderr, show) as progress:
            info = _api.make_delta_file(
                args.old,
                args.new,
                args.delta,
                codec=args.codec,
                level=args.level,
                overwrite=args.force,
                progress=progress,
            )
        if show:
            stderr.write(
                f"{PROG}: wrote {args.delta}: {_size(info.delta_size)}, "
                f"{_percent(info.delta_size, info.new_size)} of {args.new}"
                f"{' (stored whole)' if info.literal else ''}, in {progress.elapsed:.1f} s\n"
            )
        return EXIT_OK
    if args.command == "patch":
        with _Progress(stderr, show) as progress:
            info = _api.apply_delta_file(
                args.old, args.delta, args.new, overwrite=args.force, progress=progress
            )
        if show:
            stderr.write(
                f"{PROG}: wrote {args.new}: {_size(info.new_size)}, sha256 checked, "
                f"in {progress.elapsed:.1f} s\n"
            )
        return EXIT_OK
    if args.command == "info":
        info = _api.read_info_file(args.delta)
        stdout.write(_info_json(args.delta, info) if args.json else _info_text(args.delta, info))
        return EXIT_OK
    raise AssertionError(args.command)


def _blame(args: Optional[argparse.Namespace], exc: DeltaError) -> str:
    """The file an error is about, as a message prefix."""
    if args is None or args.command == "diff":
        return ""
    if exc.reason == "wrong-old-file":
        return f"{args.old}: "
    return f"{args.delta}: "


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    stderr = sys.stderr
    stdout = sys.stdout
    parser = _build_parser()
    args: Optional[argparse.Namespace] = None
    try:
        args = parser.parse_args(list(argv) if argv is not None else None)
        return _run(args, stderr, stdout)
    except UsageError as exc:
        stderr.write(f"{exc}\n")
        return EXIT_USAGE
    except DeltaError as exc:
        stderr.write(f"{PROG}: {_blame(args, exc)}{exc}\n")
        return EXIT_BAD_INPUT
    except OSError as exc:
        stderr.write(f"{PROG}: {_os_error_text(exc)}\n")
        return EXIT_BAD_INPUT
    except MemoryError:
        stderr.write(f"{PROG}: out of memory\n")
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        stderr.write(f"{PROG}: interrupted\n")
        return EXIT_INTERRUPTED
    except SystemExit as exc:  # --help and --version
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    finally:
        try:
            stdout.flush()
        except (BrokenPipeError, ValueError):
            pass


def entry() -> NoReturn:
    """Console-script entry point."""
    sys.exit(main())
