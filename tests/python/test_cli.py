"""The bindelta command, run as a user would: a subprocess per call; and the
outputs it writes through, open_output."""

from __future__ import annotations

import io
import json
import os
import pty
import random
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import bindelta
from bindelta import _api, _cli, _native, core
from bindelta._container import codecs
from bindelta._files import open_output

pytestmark = pytest.mark.front_end

OLD = b"".join(b"entry %05d: some configuration value\n" % i for i in range(300))
NEW = OLD.replace(b"entry 00042", b"ENTRY 00042") + b"entry 99999: appended\n"


COMMAND = [sys.executable, "-m", "bindelta"]
# The command in a process whose address space may grow by 1 GiB at most once
# it has started (a limit set before exec would also bind a sanitizer's
# reserved shadow memory).
SMALL_MEMORY_COMMAND = [
    sys.executable,
    "-c",
    "import resource, runpy, sys\n"
    "with open('/proc/self/status') as status:\n"
    "    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:'))\n"
    "resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
    "sys.argv[0] = 'bindelta'\n"
    "runpy.run_module('bindelta', run_name='__main__')\n",
]


def run(
    *args: str | Path, cwd: Path | None = None, command: list[str] = COMMAND, **options
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [*command, *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        timeout=120,
        **options,
    )


def run_bytes(*args: str, cwd: Path, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [*COMMAND, *args], input=stdin, capture_output=True, cwd=cwd, timeout=120
    )


@pytest.fixture
def files(tmp_path: Path) -> Path:
    (tmp_path / "old").write_bytes(OLD)
    (tmp_path / "new").write_bytes(NEW)
    (tmp_path / "other").write_bytes(OLD[:-1] + b"?")
    return tmp_path


def assert_one_line_error(result: subprocess.CompletedProcess[str], status: int, words: str) -> None:
    assert result.returncode == status, result.stderr
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("bindelta")
    assert "Traceback" not in result.stderr
    assert words in result.stderr


def test_diff_patch_info(files):
    made = run("diff", "old", "new", "d", cwd=files)
    assert (made.returncode, made.stdout, made.stderr) == (0, "", "")
    patched = run("patch", "old", "d", "out", cwd=files)
    assert (patched.returncode, patched.stdout, patched.stderr) == (0, "", "")
    assert (files / "out").read_bytes() == NEW
    info = run("info", "d", cwd=files)
    assert info.returncode == 0 and info.stderr == ""
    assert f"{len(NEW):,} bytes" in info.stdout
    assert bindelta.read_info_file(files / "d").new_sha256 in info.stdout
    fields = json.loads(run("info", "--json", "d", cwd=files).stdout)
    assert fields["new_size"] == len(NEW) and fields["codec"] == bindelta.DEFAULT_CODEC


@pytest.mark.parametrize("codec", [c for c in bindelta.CODECS if c != bindelta.DEFAULT_CODEC])
def test_codec_option(files, codec):
    assert run("diff", "--codec", codec, "old", "new", "d", cwd=files).returncode == 0
    assert bindelta.read_info_file(files / "d").codec == codec
    assert run("patch", "old", "d", "out", cwd=files).returncode == 0
    assert (files / "out").read_bytes() == NEW


def test_force_overwrites_and_its_absence_refuses(files):
    (files / "d").write_bytes(b"keep me")
    refused = run("diff", "old", "new", "d", cwd=files)
    assert_one_line_error(refused, 1, "--force")
    assert (files / "d").read_bytes() == b"keep me"
    assert run("diff", "-q", "--force", "old", "new", "d", cwd=files).returncode == 0
    (files / "out").write_bytes(b"keep me too")
    assert_one_line_error(run("patch", "old", "d", "out", cwd=files), 1, "--force")
    assert (files / "out").read_bytes() == b"keep me too"
    assert run("patch", "-f", "old", "d", "out", cwd=files).returncode == 0
    assert (files / "out").read_bytes() == NEW


BAD_INPUT = {
    "damaged delta": (lambda d: d[:-3] + b"xyz", ("patch", "old", "d", "out"), "damaged"),
    "truncated delta": (lambda d: d[:50], ("patch", "old", "d", "out"), "truncated"),
    "not a delta": (lambda d: b"hello", ("patch", "old", "d", "out"), "not a bindelta delta"),
    "wrong old file": (lambda d: d, ("patch", "other", "d", "out"), "wrong old file"),
    "missing old file": (lambda d: d, ("patch", "absent", "d", "out"), "absent: No such file"),
    "missing delta": (lambda d: d, ("patch", "old", "absent", "out"), "absent: No such file"),
    "missing new file": (lambda d: d, ("diff", "old", "absent", "d2"), "absent: No such file"),
    "missing folder": (lambda d: d, ("diff", "old", "new", "no/d2"), "No such file"),
    "info on damage": (lambda d: d[:-1] + bytes([d[-1] ^ 1]), ("info", "d"), "fails its checksum"),
    "verify damaged": (lambda d: d[:-3] + b"xyz", ("verify", "old", "d"), "d: damaged"),
    "verify wrong old": (lambda d: d, ("verify", "other", "d"), "other: wrong old file"),
    "output is OLD": (lambda d: d, ("diff", "-f", "old", "new", "old"), "old: the output is also an input"),
    "output is NEW": (lambda d: d, ("diff", "-f", "old", "new", "new"), "new: the output is also an input"),
    "output is DELTA": (lambda d: d, ("patch", "-f", "old", "d", "d"), "d: the output is also an input"),
    "output a folder": (lambda d: d, ("diff", "-f", "old", "new", "."), ".: Is a directory"),
}


def in_process(args: tuple[str, ...], cwd: Path, capsys, monkeypatch) -> subprocess.CompletedProcess[str]:
    """The command run through its entry function, for the larger tables of cases."""
    monkeypatch.chdir(cwd)
    status = _cli.main(list(args))
    out, err = capsys.readouterr()
    return subprocess.CompletedProcess(args, status, out, err)


@pytest.mark.parametrize("damage, args, words", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_exits_1_with_one_line(files, damage, args, words, capsys, monkeypatch):
    (files / "d").write_bytes(damage(bindelta.make_delta(OLD, NEW)))
    before = folder_state(files)
    assert_one_line_error(in_process(args, files, capsys, monkeypatch), 1, words)
    assert folder_state(files) == before


def folder_state(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in folder.iterdir()}


USAGE = {
    "no command": ((), "a command is required"),
    "unknown command": (("merge", "a", "b"), "invalid choice"),
    "missing argument": (("diff", "old", "new"), "required: DELTA"),
    "extra argument": (("info", "a", "b"), "unrecognized arguments"),
    "unknown codec": (("diff", "--codec", "gzip", "old", "new", "d"), "invalid choice"),
    "level out of range": (("diff", "--level", "23", "--codec", "zstd", "old", "new", "d"), "1 to 22"),
    "level for none": (("diff", "--codec", "none", "--level", "3", "old", "new", "d"), "no level"),
    "level not a number": (("diff", "--level", "high", "old", "new", "d"), "invalid int"),
    "unknown option": (("patch", "--fast", "old", "d", "out"), "unrecognized arguments"),
    "no output": (("patch", "old", "d"), "required: NEW (or -c/--stdout)"),
    "two outputs": (("diff", "-c", "old", "new", "d"), "DELTA and -c/--stdout both"),
    "OLD from stdin": (("verify", "-", "d"), "OLD must be a file, not stdin"),
    "quiet and verbose": (("info", "-q", "-v", "d"), "-q and -v cannot be used together"),
    "negative threads": (("diff", "-T", "-1", "old", "new", "d"), "not a thread count"),
    "threads for patch": (("patch", "-T", "2", "old", "d", "out"), "unrecognized arguments"),
}


@pytest.mark.parametrize("args, words", USAGE.values(), ids=USAGE.keys())
def test_usage_errors_exit_2_with_one_line(files, args, words, capsys, monkeypatch):
    result = in_process(args, files, capsys, monkeypatch)
    assert_one_line_error(result, 2, words)
    command = f"bindelta {args[0]}" if args and args[0] in _cli.COMMANDS else "bindelta"
    assert result.stderr.endswith(f"(see '{command} --help')\n")
    assert not (files / "d").exists()


@pytest.mark.parametrize(
    "args, status, words",
    [
        (("patch", "other", "d", "out"), 1, "wrong old file"),
        (("patch", "old", "absent", "out"), 1, "absent: No such file"),
        (("diff", "old", "new"), 2, "required: DELTA"),
        ((), 2, "a command is required"),
    ],
    ids=["wrong-old-file", "missing-file", "missing-argument", "no-command"],
)
def test_exit_status_of_the_process(files, args, status, words):
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))
    assert_one_line_error(run(*args, cwd=files), status, words)
    assert not (files / "out").exists()


def test_version_and_help_go_to_stdout():
    version = run("--version")
    assert (version.returncode, version.stdout, version.stderr) == (
        0, f"bindelta {bindelta.__version__}\n", ""
    )
    for args in (["--help"], ["diff", "--help"]):
        shown = run(*args)
        assert shown.returncode == 0 and shown.stderr == "" and "usage: bindelta" in shown.stdout


def test_console_script_is_installed(files):
    script = shutil.which("bindelta")
    if script is None:
        pytest.skip("the bindelta console script is not on PATH (package not installed)")
    result = subprocess.run([script, "diff", "old", "new", "d"], cwd=files, capture_output=True)
    assert result.returncode == 0 and (files / "d").exists()


class FakeTerminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_progress_ticks_while_the_engine_diffs():
    """The progress line keeps moving during core.diff, which releases the lock."""
    data = random.Random(7).randbytes(2 << 20)
    stream = FakeTerminal()
    progress = _cli._Progress(stream, enabled=True)
    progress.DELAY = 0.0
    progress.INTERVAL = 0.01
    with progress:
        progress("diffing", 0, 0)
        core.diff(data, data[:1000] + b"!" + data[1000:])
    frames = [f for f in stream.getvalue().split("\r\x1b[K") if f]
    assert len(frames) >= 3, frames
    assert all(f.startswith("bindelta: diffing... ") and f.endswith(" s") for f in frames)
    assert stream.getvalue().endswith("\r\x1b[K")  # the line is cleared at the end


def test_progress_and_summary_stay_off_a_pipe(files, capsys):
    # In process, stderr is pytest's capture, not a terminal.
    assert _cli.main(["diff", str(files / "old"), str(files / "new"), str(files / "d")]) == 0
    assert capsys.readouterr() == ("", "")


def test_progress_line_shows_percentage_and_time_left(monkeypatch):
    clock = iter([100.0, 101.0, 103.0, 103.0]).__next__  # start, phase start, now, next phase
    monkeypatch.setattr(_cli.time, "monotonic", clock)
    progress = _cli._Progress(FakeTerminal(), enabled=False)
    progress("scanning", 250, 1000)
    assert progress.line(clock()) == "bindelta: scanning 25%, about 6 s left... 3.0 s"
    progress("writing", 0, 0)  # total 0: unknown, no percentage
    assert progress.line(103.0) == "bindelta: writing... 3.0 s"


# ---------------------------------------------------------------------------
# Pipes: '-' and -c/--stdout


def delta_of(data: bytes) -> bytes:
    """The delta as made from OLD to ``data``, checked by applying it."""
    assert bindelta.apply_delta(OLD, data) == NEW
    return data


PIPES = {
    "diff NEW from stdin": (("diff", "old", "-", "made"), NEW, None, "made"),
    "diff DELTA to stdout": (("diff", "old", "new", "-"), b"", "delta", None),
    "diff -c": (("diff", "-c", "old", "new"), b"", "delta", None),
    "diff stdin to stdout": (("diff", "--stdout", "old", "-"), NEW, "delta", None),
    "patch DELTA from stdin": (("patch", "old", "-", "out"), "delta", None, "out"),
    "patch NEW to stdout": (("patch", "old", "d", "-"), b"", "new", None),
    "patch stdin to -c": (("patch", "-c", "old", "-"), "delta", "new", None),
    "verify DELTA from stdin": (("verify", "old", "-"), "delta", "", None),
    "info DELTA from stdin": (("info", "--json", "-"), "delta", "json", None),
}


@pytest.mark.parametrize("args, stdin, stdout, written", PIPES.values(), ids=PIPES.keys())
def test_pipes(files, args, stdin, stdout, written):
    delta = bindelta.make_delta(OLD, NEW)
    (files / "d").write_bytes(delta)
    result = run_bytes(*args, cwd=files, stdin=delta if stdin == "delta" else stdin)
    assert (result.returncode, result.stderr) == (0, b"")
    if stdout == "delta":
        delta_of(result.stdout)
    elif stdout == "new":
        assert result.stdout == NEW
    elif stdout == "json":
        assert json.loads(result.stdout)["path"] == "stdin"
    else:
        assert result.stdout == b""
    if written == "made":
        delta_of((files / "made").read_bytes())
    elif written == "out":
        assert (files / "out").read_bytes() == NEW
    assert not (files / "-").exists()


def test_a_pipe_that_is_not_a_delta_is_refused_at_once(files):
    """The writer keeps the pipe open: the refusal comes from the first bytes."""
    commands = (["info", "-"], ["patch", "old", "-", "out"], ["verify", "old", "-"])
    for command, first_bytes in zip(commands, (b"\0" * 4096, b"hello\n", b"\x89BDX")):
        with subprocess.Popen(
            [*COMMAND, *command], cwd=files, stdin=subprocess.PIPE, stderr=subprocess.PIPE
        ) as child:
            assert child.stdin is not None and child.stderr is not None
            child.stdin.write(first_bytes)
            child.stdin.flush()
            assert child.wait(timeout=60) == 1
            assert child.stderr.read() == b"bindelta: stdin: not a bindelta delta (unknown magic number)\n"
            child.stdin.close()
    assert not (files / "out").exists()


def test_a_delta_from_a_pipe_left_open_is_read_to_its_end_only(files):
    with subprocess.Popen(
        [*COMMAND, "info", "--json", "-"], cwd=files, stdin=subprocess.PIPE, stdout=subprocess.PIPE
    ) as child:
        assert child.stdin is not None and child.stdout is not None
        child.stdin.write(bindelta.make_delta(OLD, NEW))
        child.stdin.flush()
        assert child.wait(timeout=60) == 0
        assert json.loads(child.stdout.read())["new_size"] == len(NEW)
        child.stdin.close()


TERMINAL_REFUSALS = {
    "diff to stdout": ("stdout", ("diff", "old", "new", "-"), "refusing to write a delta to it (use -f to force)"),
    "diff -c": ("stdout", ("diff", "-c", "old", "new"), "refusing to write a delta to it (use -f to force)"),
    "patch from stdin": ("stdin", ("patch", "old", "-", "out"), "refusing to read a delta from it"),
    "verify from stdin": ("stdin", ("verify", "old", "-"), "refusing to read a delta from it"),
    "info from stdin": ("stdin", ("info", "-"), "refusing to read a delta from it"),
}


@pytest.mark.parametrize("stream, args, words", TERMINAL_REFUSALS.values(), ids=TERMINAL_REFUSALS.keys())
def test_a_delta_does_not_go_to_or_come_from_a_terminal(files, stream, args, words):
    leader, follower = pty.openpty()
    streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, stream: follower}
    try:
        refused = subprocess.run(
            [*COMMAND, *args], cwd=files, stderr=subprocess.PIPE, text=True, timeout=120, **streams
        )
    finally:
        os.close(leader)
        os.close(follower)
    assert refused.returncode == 1
    assert refused.stderr == f"bindelta: {stream} is a terminal: {words}\n"
    assert sorted(p.name for p in files.iterdir()) == ["new", "old", "other"]


# ---------------------------------------------------------------------------
# Outputs of each kind


class FifoReader(threading.Thread):
    """Reads a FIFO to its end, as another process would."""

    def __init__(self, path: Path) -> None:
        super().__init__(daemon=True)
        self.path = path
        self.data = b""
        self.start()

    def run(self) -> None:
        with open(self.path, "rb") as f:
            self.data = f.read()


class SocketReader(threading.Thread):
    """A Unix socket listener that takes one connection and reads it to its end."""

    def __init__(self, path: Path) -> None:
        super().__init__(daemon=True)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(1)
        self.data = b""
        self.start()

    def run(self) -> None:
        connection, _ = self.server.accept()
        with connection:
            while piece := connection.recv(65536):
                self.data += piece
        self.server.close()


SPECIAL_OUTPUTS = {"fifo": (os.mkfifo, FifoReader, stat.S_ISFIFO), "socket": (None, SocketReader, stat.S_ISSOCK)}


@pytest.mark.parametrize("kind", SPECIAL_OUTPUTS)
@pytest.mark.parametrize("force", [[], ["--force"]], ids=["", "force"])
@pytest.mark.parametrize("via_link", [False, True], ids=["named", "through-a-link"])
def test_special_outputs_are_written_through_never_replaced(files, kind, force, via_link):
    make, reader_class, is_kind = SPECIAL_OUTPUTS[kind]
    special = files / "sp"
    if make is not None:
        make(special)
    reader = reader_class(special)
    target = special
    if via_link:
        target = files / "link"
        target.symlink_to("sp")
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))
    result = run("patch", *force, "old", "d", target.name, cwd=files)
    reader.join(timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert reader.data == NEW
    assert is_kind(os.lstat(special).st_mode)
    if via_link:
        assert os.readlink(target) == "sp"
    assert sorted(p.name for p in files.iterdir() if p.name.startswith(".")) == []


def test_a_link_is_followed_and_its_target_replaced(files):
    (files / "target").write_bytes(b"before")
    (files / "link").symlink_to("target")
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))
    assert_one_line_error(run("patch", "old", "d", "link", cwd=files), 1, "link: already exists")
    assert run("patch", "-f", "old", "d", "link", cwd=files).returncode == 0
    assert os.readlink(files / "link") == "target" and (files / "target").read_bytes() == NEW
    (files / "dangling").symlink_to("made")
    assert run("patch", "-f", "old", "d", "dangling", cwd=files).returncode == 0
    assert (files / "made").read_bytes() == NEW and (files / "dangling").is_symlink()


def test_a_link_to_the_old_file_is_an_input(files):
    (files / "link").symlink_to("old")
    assert_one_line_error(
        run("diff", "-f", "old", "new", "link", cwd=files), 1, "link: the output is also an input"
    )
    assert (files / "old").read_bytes() == OLD


def test_a_link_to_dev_null_stays_as_it_was(files):
    """Only a refused patch: nothing is written to the device."""
    null_before = os.stat("/dev/null")
    (files / "null").symlink_to("/dev/null")
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))
    assert_one_line_error(run("patch", "-f", "other", "d", "null", cwd=files), 1, "wrong old file")
    assert os.readlink(files / "null") == "/dev/null"
    null_after = os.stat("/dev/null")
    assert stat.S_ISCHR(null_after.st_mode)
    assert (null_after.st_ino, null_after.st_rdev) == (null_before.st_ino, null_before.st_rdev)
    assert not [name for name in os.listdir("/dev") if name.startswith(".null.")]


def test_patch_in_place_and_already_up_to_date(files):
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))
    os.chmod(files / "old", 0o640)
    assert run("patch", "-f", "old", "d", "old", cwd=files).returncode == 0
    assert (files / "old").read_bytes() == NEW
    assert stat.S_IMODE(os.stat(files / "old").st_mode) == 0o640
    inode = os.stat(files / "old").st_ino
    again = run("patch", "-f", "old", "d", "old", cwd=files)
    assert (again.returncode, again.stderr) == (0, "bindelta: old: already up to date\n")
    assert os.stat(files / "old").st_ino == inode  # nothing written
    elsewhere = run("patch", "old", "d", "copy", cwd=files)
    assert (elsewhere.returncode, elsewhere.stderr) == (0, "bindelta: copy: already up to date\n")
    assert (files / "copy").read_bytes() == NEW
    quiet = run("patch", "-q", "old", "d", "-", cwd=files)
    assert (quiet.returncode, quiet.stderr, quiet.stdout) == (0, "", NEW.decode())
    checked = run("verify", "-v", "old", "d", cwd=files)
    assert checked.returncode == 0 and "old already is the new file" in checked.stderr


def test_write_errors_name_the_file(files):
    def small_files() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))  # less than a delta's header

    result = run("diff", "--codec", "none", "old", "new", "d", cwd=files, preexec_fn=small_files)
    assert_one_line_error(result, 1, "bindelta: d: File too large")
    assert sorted(p.name for p in files.iterdir()) == ["new", "old", "other"]


# ---------------------------------------------------------------------------
# Inputs of each kind: looked at before they are opened


def special_input(folder: Path, kind: str) -> str:
    path = folder / kind
    if kind == "folder":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # no writer: opening it would wait for ever
    else:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    return kind


INPUT_PLACES = {
    "diff OLD": lambda x: ("diff", x, "new", "d"),
    "diff NEW": lambda x: ("diff", "old", x, "d"),
    "patch OLD": lambda x: ("patch", x, "d", "out"),
    "patch DELTA": lambda x: ("patch", "old", x, "out"),
    "verify OLD": lambda x: ("verify", x, "d"),
    "verify DELTA": lambda x: ("verify", "old", x),
    "info DELTA": lambda x: ("info", x),
}


@pytest.mark.parametrize("place", INPUT_PLACES.values(), ids=INPUT_PLACES.keys())
def test_inputs_that_are_not_files_are_refused(files, place):
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))
    for kind, words in [("folder", "Is a directory"), ("fifo", "not a regular file"), ("socket", "not a regular file")]:
        name = special_input(files, kind)
        assert_one_line_error(run(*place(name), cwd=files), 1, f"bindelta: {name}: {words}")
    assert not (files / "out").exists()


@pytest.mark.parametrize(
    "args, words",
    [
        (("diff", "big", "new", "d"), "inputs too large: big has"),
        (("diff", "old", "big", "d"), "inputs too large"),
        (("patch", "big", "d", "out"), "big: wrong old file"),
        (("verify", "big", "d"), "big: wrong old file"),
    ],
    ids=["diff-old", "diff-new", "patch-old", "verify-old"],
)
def test_size_limits_come_from_the_size_before_reading(files, args, words):
    """A sparse file past the limit, in a process that could not hold it."""
    with open(files / "big", "wb") as f:
        f.truncate(_native.MAX_OLD_SIZE + 1)
    (files / "d").write_bytes(bindelta.make_delta(OLD, NEW))

    assert_one_line_error(run(*args, cwd=files, command=SMALL_MEMORY_COMMAND), 1, words)


# ---------------------------------------------------------------------------
# Signals: the temporary file goes, the status is 128 + the signal number


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_signals_remove_the_temporary_file(files, signum):
    """diff waits on NEW from a pipe, with its output's temporary file open."""
    with subprocess.Popen(
        [*COMMAND, "diff", "old", "-", "d"], cwd=files, stdin=subprocess.PIPE, stderr=subprocess.PIPE
    ) as child:
        assert child.stdin is not None and child.stderr is not None
        deadline = time.monotonic() + 60
        while not [p for p in files.iterdir() if p.name.startswith(".d.")]:
            assert time.monotonic() < deadline and child.poll() is None, "no temporary file appeared"
            time.sleep(0.01)
        child.send_signal(signum)
        assert child.wait(timeout=60) == 128 + signum
        assert child.stderr.read() == f"bindelta: interrupted by {signum.name}\n".encode()
        child.stdin.close()
    assert sorted(p.name for p in files.iterdir()) == ["new", "old", "other"]


def test_a_signal_stops_a_read_that_waits_on_an_idle_pipe():
    """A signal handled while the read is already blocked (here: caught by
    another thread, so the read sees no EINTR, as when it lands just before
    the read starts) must still reach its handler without waiting for data."""
    from bindelta import _files

    class Raised(Exception):
        pass

    def handler(signum, frame):
        raise Raised

    reading, writing = os.pipe()
    previous = signal.signal(signal.SIGUSR1, handler)
    sender = threading.Timer(0.2, lambda: signal.pthread_kill(threading.get_ident(), signal.SIGUSR1))
    data_sent = threading.Event()

    def send_data() -> None:  # what a failing read waits for
        data_sent.set()
        os.write(writing, bytes(10))

    gives_up = threading.Timer(10, send_data)
    try:
        with open(reading, "rb") as pipe:
            stream = _files.interruptible_input(pipe)
            sender.start()
            gives_up.start()
            with pytest.raises(Raised):
                stream.read(10)
            assert not data_sent.is_set(), "the handler ran only once data came"
    finally:
        sender.cancel()
        gives_up.cancel()
        signal.signal(signal.SIGUSR1, previous)
        os.close(writing)


def test_a_signal_before_the_with_block_owns_the_temporary_file_removes_it(tmp_path):
    """The command's handler holds a signal back while a temporary file has
    no owner yet, and delivers it once the with block would own the file."""
    from bindelta import _files

    previous = signal.signal(signal.SIGTERM, _cli._raise_signalled)
    try:
        output = _files.open_output(tmp_path / "d")
        signal.raise_signal(signal.SIGTERM)  # held: no with block owns the file yet
        assert [p.name for p in tmp_path.iterdir()][0].startswith(".d.")
        with pytest.raises(_cli.Signalled):
            with output:
                pytest.fail("the with block ran despite the signal")
        with _files.open_output(tmp_path / "e") as later:  # nothing is held any more
            later.write(b"x")
            later.commit()
    finally:
        signal.signal(signal.SIGTERM, previous)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e"]


# ---------------------------------------------------------------------------
# Flags and help


def test_verbose_tells_choices_sizes_and_phase_times(files):
    result = run("diff", "-v", "-T", "2", "--codec", "zstd", "old", "new", "d", cwd=files)
    lines = result.stderr.splitlines()
    assert result.returncode == 0 and len(lines) == 3, result.stderr
    assert lines[0] == f"bindelta: codec zstd, level {codecs.LEVELS['zstd'][2]}, threads 2"
    assert lines[1].startswith(f"bindelta: wrote d: {(files / 'd').stat().st_size:,} bytes")
    assert lines[2].startswith("bindelta: time: reading ") and "diffing" in lines[2]


@pytest.mark.parametrize("command", sorted(_cli.COMMANDS))
def test_each_command_has_its_own_help(command):
    shown = run(command, "--help")
    assert shown.returncode == 0 and shown.stdout.startswith(f"usage: bindelta {command} ")


def test_exit_statuses_are_documented():
    text = " ".join(run("--help").stdout.split())
    assert "130 Ctrl-C, 143 SIGTERM" in text and "0 success" in text and "2 usage error" in text


# ---------------------------------------------------------------------------
# open_output in the library


def test_open_output_removes_its_temporary_file_on_error(tmp_path):
    target = tmp_path / "out"
    with pytest.raises(RuntimeError), open_output(target) as out:
        out.write(b"half")
        assert len(list(tmp_path.iterdir())) == 1
        raise RuntimeError
    with open_output(target) as out:
        out.write(b"never committed")
    assert list(tmp_path.iterdir()) == []
    with open_output(target) as out:
        out.write(b"whole")
        out.commit(mode=0o600)
    assert target.read_bytes() == b"whole" and stat.S_IMODE(target.stat().st_mode) == 0o600


def test_open_output_refuses_an_input_even_with_overwrite(tmp_path):
    source = tmp_path / "source"
    source.write_bytes(b"keep")
    (tmp_path / "hard").hardlink_to(source)
    for target in (source, tmp_path / "hard"):
        with pytest.raises(OSError, match="also an input") as caught:
            open_output(target, overwrite=True, inputs=[source])
        assert caught.value.filename == str(target)
    with open(source, "ab") as stream, pytest.raises(OSError, match="also an input"):
        open_output(stream, inputs=[source])
    assert source.read_bytes() == b"keep"


def test_open_output_writes_a_file_object_and_leaves_it_open():
    stream = io.BytesIO()
    with open_output(stream) as out:
        out.write(b"abc")
        out.commit()
    assert stream.getvalue() == b"abc" and not stream.closed


def test_api_stream_arguments(tmp_path):
    (tmp_path / "old").write_bytes(OLD)
    made = io.BytesIO()
    info = _api.make_delta_file(tmp_path / "old", io.BytesIO(NEW), made, threads=0)
    rebuilt = io.BytesIO()
    result = _api.apply_delta_file(tmp_path / "old", io.BytesIO(made.getvalue()), rebuilt)
    assert rebuilt.getvalue() == NEW and not result.already_up_to_date
    assert vars(result) == {**vars(info), "already_up_to_date": False}
    assert _api.check_delta_file(tmp_path / "old", io.BytesIO(made.getvalue())) == result


def test_open_output_write_errors_name_the_output(tmp_path):
    """A FIFO whose reader goes away: the error is about the output's name."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = threading.Thread(target=lambda: open(fifo, "rb").close(), daemon=True)
    reader.start()
    with pytest.raises(BrokenPipeError) as caught, open_output(fifo) as out:
        out.write(bytes(1 << 20))  # more than a pipe holds: waits until the reader is gone
    assert caught.value.filename == str(fifo)
    reader.join()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
