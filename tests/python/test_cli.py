"""The bindelta command, run as a user would: a subprocess per call."""

from __future__ import annotations

import io
import json
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import bindelta
from bindelta import _cli, core

OLD = b"".join(b"entry %05d: some configuration value\n" % i for i in range(300))
NEW = OLD.replace(b"entry 00042", b"ENTRY 00042") + b"entry 99999: appended\n"


def run(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "bindelta", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        timeout=120,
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
    before = sorted(p.name for p in files.iterdir())
    assert_one_line_error(in_process(args, files, capsys, monkeypatch), 1, words)
    assert sorted(p.name for p in files.iterdir()) == before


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
}


@pytest.mark.parametrize("args, words", USAGE.values(), ids=USAGE.keys())
def test_usage_errors_exit_2_with_one_line(files, args, words, capsys, monkeypatch):
    assert_one_line_error(in_process(args, files, capsys, monkeypatch), 2, words)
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
