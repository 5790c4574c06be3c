"""The ``bindelta`` command: diff, patch, verify and info for delta files."""

from __future__ import annotations

import argparse
import os
import json
import signal
import sys
import threading
import time
from types import FrameType
from typing import IO, Any, Callable, Iterator, List, NoReturn, Optional, Sequence, TextIO, Tuple

from bindelta import _api, _native
from bindelta._container import codecs as fmt
from bindelta._errors import DeltaError
from bindelta._files import hold_signal, input_stat, interruptible_input
from bindelta._tree.format import is_tree_delta

PROG = "bindelta"
EXIT_OK = 0
EXIT_BAD_INPUT = 1
EXIT_USAGE = 2
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STDIO = "-"


class UsageError(Exception):
    """A command line that does not make sense; exit status 2."""


class Refused(Exception):
    """A request the command turns down before any work; exit status 1."""


class Signalled(BaseException):
    """A signal that ends the command; exit status 128 + its number.

    A BaseException, like KeyboardInterrupt, so that it unwinds through
    every ``with`` block (removing temporary files) and no handler of
    ordinary errors takes it.
    """

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _Parser(argparse.ArgumentParser):
    """argparse with one-line errors that point to the command's --help."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{self.prog}: {message} (see '{self.prog} --help')")


def _usage(command: str, message: str) -> UsageError:
    return UsageError(f"{PROG} {command}: {message} (see '{PROG} {command} --help')")


class _Progress:
    """The phase, its percentage and the time left on one stderr line.

    Receives the package's ``progress(phase, done, total)`` calls. The line
    is drawn only when ``enabled`` (stderr a terminal, no --quiet); a thread
    redraws it a few times a second, since the engine's diff releases the
    interpreter lock and reports seldom. The time each phase took is kept
    for --verbose either way.
    """

    INTERVAL = 0.1
    DELAY = 0.3  # quick commands finish before any line is drawn
    ETA_AFTER = 0.5  # seconds of a phase before its rate means anything

    def __init__(self, stream: IO[str], enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled
        self.start = time.monotonic()
        self.phase = ""
        self.done = 0
        self.total = 0
        self._phases: List[Tuple[str, float]] = []  # (phase, start time)
        self._drawn = False
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None

    def __call__(self, phase: str, done: int, total: int) -> None:
        if phase != self.phase:
            self._phases.append((phase, time.monotonic()))
        self.phase, self.done, self.total = phase, done, total

    def line(self, now: float) -> str:
        """The progress line as it reads at time ``now``."""
        text = f"{PROG}: {self.phase}"
        if self.total > 0:
            fraction = min(self.done / self.total, 1.0)
            text += f" {100 * fraction:.0f}%"
            in_phase = now - self._phases[-1][1]
            if self.done > 0 and in_phase >= self.ETA_AFTER:
                left = in_phase * (self.total - self.done) / self.done
                text += f", about {left:.0f} s left"
        return f"{text}... {now - self.start:.1f} s"

    def timings(self, end: float) -> Iterator[Tuple[str, float]]:
        """Each phase with the seconds it took, in order."""
        ends = [at for _, at in self._phases[1:]] + [end]
        for (phase, at), until in zip(self._phases, ends):
            yield phase, until - at

    def __enter__(self) -> "_Progress":
        if self.enabled:
            self._thread = threading.Thread(target=self._run, name="bindelta-progress", daemon=True)
            self._thread.start()
        return self

    def _run(self) -> None:
        while not self._stop.wait(self.INTERVAL):
            now = time.monotonic()
            if now - self.start >= self.DELAY and self.phase:
                with self._lock:
                    if not self._stop.is_set():
                        self.stream.write(f"\r\x1b[K{self.line(now)}")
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


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a thread count (0 for all cores)")
    return value


def _build_parser() -> "tuple[_Parser, dict[str, _Parser]]":
    """The command's parser and each subcommand's."""
    # -q and -v are accepted before and after the command; SUPPRESS keeps the
    # command's default from overwriting one given before it.
    common = _Parser(add_help=False)
    common.add_argument(
        "-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
        help="print nothing on stderr but errors",
    )
    common.add_argument(
        "-v", "--verbose", action="store_true", default=argparse.SUPPRESS,
        help="tell what was chosen, the sizes and the time of each phase",
    )
    force = _Parser(add_help=False)
    force.add_argument(
        "-f", "--force", action="store_true",
        help="replace an existing output file (special files are written, never replaced)",
    )
    to_stdout = _Parser(add_help=False)
    to_stdout.add_argument("-c", "--stdout", action="store_true", help="write the result to stdout")

    parser = _Parser(
        prog=PROG,
        description=(
            "Make compact binary deltas and apply them, checked end to end. "
            "'-' stands for stdin as an input (NEW of diff, DELTA of patch, verify "
            "and info) and for stdout as an output (DELTA of diff, NEW of patch)."
        ),
        epilog=(
            "exit status: 0 success (also: already up to date), 1 bad input "
            "(corrupt delta, wrong old file, unreadable or existing output file), "
            "2 usage error, 128 + N on signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP). "
            f"See '{PROG} COMMAND --help' for each command."
        ),
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing on stderr but errors")
    parser.add_argument("-v", "--verbose", action="store_true", help="tell more on stderr")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    p = sub.add_parser(
        "diff",
        parents=[common, force, to_stdout],
        help="write a delta that turns OLD into NEW",
        description="Write DELTA, a delta file that turns OLD into NEW ('-': stdin).",
    )
    p.add_argument("old", metavar="OLD")
    p.add_argument("new", metavar="NEW")
    p.add_argument("delta", metavar="DELTA", nargs="?", help="the delta file ('-' or -c: stdout)")
    p.add_argument(
        "--codec",
        choices=_api.CODECS,
        default=_api.DEFAULT_CODEC,
        help=f"compression of the delta's sections (default {_api.DEFAULT_CODEC})",
    )
    levels = ", ".join(
        f"{c} {lo}-{hi} (default {d})" for c, (lo, hi, d) in fmt.LEVELS.items() if c != "none"
    )
    p.add_argument("-l", "--level", type=int, help=f"compression level: {levels}")
    p.add_argument(
        "-T", "--threads", type=_threads, metavar="N",
        help="threads for the diff (0: all cores; default: the cores available, at most 8)",
    )

    p = sub.add_parser(
        "patch",
        parents=[common, force, to_stdout],
        help="rebuild NEW from OLD and DELTA",
        description=(
            "Rebuild NEW from OLD and DELTA ('-': stdin). Every check (the delta's "
            "integrity, that OLD is the file the delta was made from, the digest of "
            "the result) passes before NEW is written; NEW may name OLD itself with "
            "--force. When OLD already is the new file, NEW ends up equal to it and "
            "the command says 'already up to date'."
        ),
    )
    p.add_argument("old", metavar="OLD")
    p.add_argument("delta", metavar="DELTA")
    p.add_argument("new", metavar="NEW", nargs="?", help="the rebuilt file ('-' or -c: stdout)")

    p = sub.add_parser(
        "verify",
        parents=[common],
        help="check that DELTA applies to OLD, writing nothing",
        description=(
            "Make every check that patch makes, without writing anything: exit 0 "
            "when DELTA applies to OLD (or OLD already is the new file), 1 with the "
            "reason otherwise."
        ),
    )
    p.add_argument("old", metavar="OLD")
    p.add_argument("delta", metavar="DELTA", help="the delta file ('-': stdin)")

    p = sub.add_parser(
        "info",
        parents=[common],
        help="describe a delta file",
        description="Check DELTA's header and section checksums and describe it ('-': stdin).",
    )
    p.add_argument("delta", metavar="DELTA")
    p.add_argument("--json", action="store_true", help="print the fields as one JSON object")
    p.add_argument("--old", metavar="OLD_DIR",
                   help="for a tree delta: the old folder, which its entries are coded against (lists them)")
    return parser, dict(sub.choices)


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


class _Session:
    """One run of a command: its arguments, its streams and what it shows."""

    def __init__(
        self, args: argparse.Namespace, stdin: IO[bytes], stdout: TextIO, stderr: IO[str]
    ) -> None:
        self.args = args
        self.stdin = stdin
        self.stdout = stdout
        self.stderr = stderr
        self.quiet = bool(getattr(args, "quiet", False))
        self.verbose = bool(getattr(args, "verbose", False))
        if self.quiet and self.verbose:
            raise _usage(args.command, "-q and -v cannot be used together")
        # Summaries on a terminal or when asked for; progress only on a terminal.
        self.terminal = not self.quiet and stderr.isatty()
        self.summary = self.terminal or self.verbose

    def say(self, text: str) -> None:
        self.stderr.write(f"{PROG}: {text}\n")

    def old_file(self) -> int:
        """OLD, which must be a file (never stdin), after a look: its size."""
        if self.args.old == STDIO:
            raise _usage(
                self.args.command, "OLD must be a file, not stdin (write ./- for a file named '-')"
            )
        return input_stat(self.args.old).st_size

    def input(self, path: str) -> Any:
        """A named input after a look at what it is, or stdin for '-'."""
        if path == STDIO:
            return self.stdin
        input_stat(path)
        return path

    def delta_input(self) -> Any:
        """DELTA as an input; a delta is never typed, so not from a terminal."""
        if self.args.delta == STDIO and self.stdin.isatty():
            raise Refused("stdin is a terminal: refusing to read a delta from it")
        return self.input(self.args.delta)

    def output(self, path: Optional[str], to_stdout: bool, what: str) -> Any:
        command = self.args.command
        if to_stdout and path is not None:
            raise _usage(command, f"{what} and -c/--stdout both name the output; give one")
        if path is None and not to_stdout:
            raise _usage(command, f"the following arguments are required: {what} (or -c/--stdout)")
        if to_stdout or path == STDIO:
            return self.stdout.buffer
        return path

    def progress(self) -> _Progress:
        return _Progress(self.stderr, self.terminal)

    def timings(self, progress: _Progress) -> None:
        if self.verbose:
            end = time.monotonic()
            phases = ", ".join(f"{phase} {seconds:.2f} s" for phase, seconds in progress.timings(end))
            self.say(f"time: {phases}; total {end - progress.start:.2f} s")


def _name(path: Optional[str]) -> str:
    """A file as messages call it."""
    return "stdout" if path in (None, STDIO) else str(path)


def _input_name(path: str) -> str:
    return "stdin" if path == STDIO else path


def _diff(s: _Session) -> int:
    args = s.args
    try:
        level = fmt.check_codec(args.codec, args.level)
    except (ValueError, TypeError) as exc:
        raise _usage("diff", str(exc)) from None
    delta = s.output(args.delta, args.stdout, "DELTA")
    old_size = s.old_file()
    new = s.input(args.new)
    if not isinstance(delta, str) and s.stdout.isatty() and not args.force:
        raise Refused("stdout is a terminal: refusing to write a delta to it (use -f to force)")
    new_size = input_stat(new).st_size if isinstance(new, str) else 0
    # The limits, from the sizes alone: nothing is read for inputs that cannot be diffed.
    if old_size > _native.MAX_OLD_SIZE or old_size + new_size > _native.MAX_TOTAL_SIZE:
        raise DeltaError(
            "too-large",
            f"inputs too large: {args.old} has {_size(old_size)}"
            + (f", {args.new} {_size(new_size)}" if new_size else "")
            + f"; the old file may have at most {_size(_native.MAX_OLD_SIZE)} and both "
            f"together at most {_size(_native.MAX_TOTAL_SIZE)}",
        )
    if s.verbose:
        threads = "default" if args.threads is None else ("all cores" if args.threads == 0 else args.threads)
        s.say(f"codec {args.codec}, level {level}, threads {threads}")
    with s.progress() as progress:
        info = _api.make_delta_file(
            args.old,
            new,
            delta,
            codec=args.codec,
            level=args.level,
            threads=args.threads,
            overwrite=args.force,
            progress=progress,
        )
    if s.summary:
        s.say(
            f"wrote {_name(args.delta)}: {_size(info.delta_size)}, "
            f"{_percent(info.delta_size, info.new_size)} of {_input_name(args.new)} "
            f"({_size(info.new_size)}; old {_size(info.old_size)})"
            f"{', stored whole' if info.literal else ''}, in {progress.elapsed:.1f} s"
        )
    s.timings(progress)
    return EXIT_OK


def _patch(s: _Session) -> int:
    args = s.args
    new = s.output(args.new, args.stdout, "NEW")
    s.old_file()
    delta = s.delta_input()
    with s.progress() as progress:
        result = _api.apply_delta_file(args.old, delta, new, overwrite=args.force, progress=progress)
    if result.already_up_to_date:
        if not s.quiet:
            s.say(f"{_name(args.new)}: already up to date")
    elif s.summary:
        s.say(
            f"wrote {_name(args.new)}: {_size(result.new_size)}, sha256 checked, "
            f"in {progress.elapsed:.1f} s"
        )
    s.timings(progress)
    return EXIT_OK


def _verify(s: _Session) -> int:
    args = s.args
    s.old_file()
    start = time.monotonic()
    result = _api.check_delta_file(args.old, s.delta_input())
    if s.summary:
        what = (
            f"{args.old} already is the new file"
            if result.already_up_to_date
            else f"applies to {args.old}, rebuilding {_size(result.new_size)}"
        )
        s.say(f"{_input_name(args.delta)}: OK, {what} (in {time.monotonic() - start:.1f} s)")
    return EXIT_OK


def _info(s: _Session) -> int:
    args = s.args
    if args.old is not None:
        raise _usage("info", "--old is for tree deltas, and DELTA is not one")
    info = _api.read_info_file(s.delta_input())
    name = _input_name(args.delta)
    s.stdout.write(_info_json(name, info) if args.json else _info_text(name, info))
    return EXIT_OK


COMMANDS: "dict[str, Callable[[_Session], int]]" = {
    "diff": _diff,
    "patch": _patch,
    "verify": _verify,
    "info": _info,
}


def _blame(args: Optional[argparse.Namespace], exc: DeltaError) -> str:
    """The file an error is about, as a message prefix."""
    if args is None or args.command in (None, "diff"):
        return ""
    if exc.reason == "wrong-old-file":
        return f"{args.old}: "
    return f"{_input_name(args.delta)}: "


def _names_folder(path: Optional[str]) -> bool:
    return path not in (None, STDIO) and os.path.isdir(path)


def _wants_tree(args: argparse.Namespace) -> bool:
    """Whether the command is about trees: a folder given to diff, or a tree delta."""
    if args.command == "diff":
        return all(_names_folder(path) for path in (args.old, args.new))
    if args.command in ("patch", "verify", "info"):
        # Only a regular file is looked into: a pipe or a FIFO must not be
        # read here, ahead of the file command.
        if not isinstance(args.delta, str) or not os.path.isfile(args.delta):
            return False
        try:
            with open(args.delta, "rb") as f:
                return is_tree_delta(f.read(16))
        except OSError:
            return False  # the file command reports it
    return False


def _raise_signalled(signum: int, frame: Optional[FrameType]) -> None:
    if not hold_signal(signum):
        raise Signalled(signum)


def _handle_signals() -> "dict[int, Any]":
    """Turn the signals that end the command into Signalled; returns the
    handlers to put back (none when not on the main thread)."""
    if threading.current_thread() is not threading.main_thread():
        return {}
    return {signum: signal.signal(signum, _raise_signalled) for signum in SIGNALS}


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    stderr = sys.stderr
    stdout = sys.stdout
    parser, commands = _build_parser()
    args: Optional[argparse.Namespace] = None
    previous = _handle_signals()
    try:
        args, extra = parser.parse_known_args(list(argv) if argv is not None else None)
        if extra:  # reported by the command's own parser, which points to its --help
            commands.get(args.command, parser).error(f"unrecognized arguments: {' '.join(extra)}")
        if args.command is None:
            raise UsageError(
                f"{PROG}: a command is required: diff, patch, verify or info (see '{PROG} --help')"
            )
        if _wants_tree(args):
            # Imported only here: most commands are about files.
            from bindelta._tree import command as tree_command

            return tree_command.run(args, stdout, stderr)
        session = _Session(args, interruptible_input(sys.stdin.buffer), stdout, stderr)
        return COMMANDS[args.command](session)
    except UsageError as exc:
        stderr.write(f"{exc}\n")
        return EXIT_USAGE
    except DeltaError as exc:
        stderr.write(f"{PROG}: {_blame(args, exc)}{exc}\n")
        return EXIT_BAD_INPUT
    except Refused as exc:
        stderr.write(f"{PROG}: {exc}\n")
        return EXIT_BAD_INPUT
    except OSError as exc:
        stderr.write(f"{PROG}: {_os_error_text(exc)}\n")
        return EXIT_BAD_INPUT
    except MemoryError:
        stderr.write(f"{PROG}: out of memory\n")
        return EXIT_BAD_INPUT
    except (KeyboardInterrupt, Signalled) as exc:
        signum = exc.signum if isinstance(exc, Signalled) else signal.SIGINT
        stderr.write(f"{PROG}: interrupted by {signal.Signals(signum).name}\n")
        return 128 + signum
    except SystemExit as exc:  # --help and --version
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    finally:
        for signum, handler in previous.items():
            if handler is not None:  # None: set outside Python, cannot be put back
                signal.signal(signum, handler)
        try:
            stdout.flush()
        except (BrokenPipeError, ValueError):
            pass


def entry() -> NoReturn:
    """Console-script entry point."""
    sys.exit(main())
