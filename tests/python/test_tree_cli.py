"""The bindelta command on folders, run as a user would: a subprocess per call."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

from test_cli import run
from test_tree import BASE, make_tree, snapshot

pytestmark = pytest.mark.front_end


@pytest.fixture
def trees(tmp_path: Path) -> Path:
    make_tree(tmp_path / "old", {**BASE, "gone": b"bye\n"})
    new = dict(BASE)
    new.pop("pkg-1.0.dist-info/RECORD")
    new["pkg-1.1.dist-info/RECORD"] = BASE["pkg-1.0.dist-info/RECORD"] + b"more,,\n"
    new["README"] = b"rewritten\n"
    new["added"] = b"hello\n"
    make_tree(tmp_path / "new", new)
    return tmp_path


def test_diff_patch_verify_info(trees: Path) -> None:
    made = run("diff", "old", "new", "d", cwd=trees)
    assert (made.returncode, made.stdout, made.stderr) == (0, "", "")
    patched = run("patch", "old", "d", "out", cwd=trees)
    assert (patched.returncode, patched.stdout, patched.stderr) == (0, "", "")
    assert snapshot(trees / "out") == snapshot(trees / "new")
    verified = run("verify", "old", "d", cwd=trees)
    assert verified.returncode == 0 and "OK" in verified.stdout
    text = run("info", "d", cwd=trees)
    assert text.returncode == 0 and "tree delta" in text.stdout and "--old OLD_DIR" in text.stdout
    assert json.loads(run("info", "--json", "d", cwd=trees).stdout)["added"] is None
    text = run("info", "--old", "old", "d", cwd=trees)
    assert text.returncode == 0 and "2 added, 2 removed, 1 changed, 1 renamed" in text.stdout
    fields = json.loads(run("info", "--json", "--old", "old", "d", cwd=trees).stdout)
    assert fields["added"] == ["added", "pkg-1.1.dist-info/"]
    assert "pkg-1.0.dist-info/METADATA" in fields["unchanged"]
    assert fields["removed"] == ["gone", "pkg-1.0.dist-info/RECORD"]
    assert fields["changed"] == ["README"]
    assert fields["renamed"] == [{"from": "pkg-1.0.dist-info/RECORD", "to": "pkg-1.1.dist-info/RECORD"}]
    assert "pkg/data.bin" in fields["unchanged"] and "README" not in fields["unchanged"]


def test_in_place_and_reapply(trees: Path) -> None:
    assert run("diff", "old", "new", "d", cwd=trees).returncode == 0
    refused = run("patch", "old", "d", "old", cwd=trees)
    assert refused.returncode == 1 and "--force" in refused.stderr
    assert run("patch", "--force", "old", "d", "old", cwd=trees).returncode == 0
    assert snapshot(trees / "old") == snapshot(trees / "new")
    again = run("patch", "--force", "old", "d", "old", cwd=trees)
    assert again.returncode == 0 and "already up to date" in again.stderr
    assert "already up to date" in run("verify", "old", "d", cwd=trees).stdout


@pytest.mark.parametrize(
    "args, words",
    [
        (("diff", "old", "new/README", "d"), "old: Is a directory"),
        (("patch", "wrong", "d", "out"), "wrong old tree: its entries (names, kinds, modes, sizes or link targets)"),
        (("verify", "wrong", "d"), "wrong old tree"),
        (("patch", "old/README", "d", "out"), "not a folder"),
    ],
)
def test_bad_input_exits_1_with_one_line(trees: Path, args, words: str) -> None:
    assert run("diff", "old", "new", "d", cwd=trees).returncode == 0
    make_tree(trees / "wrong", {**BASE, "README": b"not this.\n"})
    result = run(*args, cwd=trees)
    assert result.returncode == 1, result.stderr
    assert result.stderr.count("\n") == 1 and words in result.stderr and "Traceback" not in result.stderr
    assert not (trees / "out").exists()


def test_fifo_is_refused_naming_it(trees: Path) -> None:
    os.mkfifo(trees / "new" / "pipe")
    result = run("diff", "old", "new", "d", cwd=trees)
    assert result.returncode == 1 and "new/pipe" in result.stderr and "FIFO" in result.stderr
    assert not (trees / "d").exists()


def test_damaged_tree_delta(trees: Path) -> None:
    assert run("diff", "old", "new", "d", cwd=trees).returncode == 0
    data = bytearray((trees / "d").read_bytes())
    data[-1] ^= 1
    (trees / "d").write_bytes(bytes(data))
    for args in (("patch", "old", "d", "out"), ("info", "d"), ("verify", "old", "d")):
        result = run(*args, cwd=trees)
        assert result.returncode == 1 and "damaged tree delta" in result.stderr, args
    assert not (trees / "out").exists()


@pytest.mark.parametrize(
    "args",
    [("verify", "old"), ("diff", "--level", "99", "old", "new", "d"), ("info", "--old", "old", "old/README")],
)
def test_usage_error_exits_2(trees: Path, args) -> None:
    result = run(*args, cwd=trees)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert not (trees / "d").exists()
