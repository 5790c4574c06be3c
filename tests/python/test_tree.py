"""Tree deltas through the Python API: round trips, refusals, apply's guarantees, hostile deltas."""

from __future__ import annotations

import hashlib
import os
import random
import socket
import stat
import struct
import subprocess
import sys
import zlib
from pathlib import Path
from typing import Dict, Tuple, Union

import pytest

import bindelta
from bindelta import DeltaError

pytestmark = pytest.mark.front_end

# A tree is described as {path: spec}: bytes (a file, mode 0o644), ("file",
# bytes, mode), ("link", target) or ("dir", mode). Parents are made as needed.
Spec = Union[bytes, Tuple]
RNG = random.Random(13)
BLOB = RNG.randbytes(40_000)
BIG = RNG.randbytes(1_200_000)  # above the size that gets a delta file of its own


def make_tree(root: Path, spec: Dict[str, Spec]) -> Path:
    root.mkdir(parents=True)
    modes = []
    for path, item in sorted(spec.items()):
        full = root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(item, bytes):
            item = ("file", item, 0o644)
        if item[0] == "file":
            full.write_bytes(item[1])
            full.chmod(item[2])
        elif item[0] == "link":
            os.symlink(item[1], full)
        else:
            full.mkdir(exist_ok=True)
            modes.append((full, item[1]))
    for full, mode in sorted(modes, reverse=True):
        full.chmod(mode)
    return root


def snapshot(root: Path) -> Dict[str, Tuple]:
    """Every entry below root as (kind, mode, content or target), links not followed."""
    out: Dict[str, Tuple] = {"": ("dir", stat.S_IMODE(root.lstat().st_mode))}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = Path(folder) / name
            st = full.lstat()
            rel = str(full.relative_to(root))
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode), full.read_bytes())
    return out


BASE: Dict[str, Spec] = {
    "README": b"a tree for tests\n" * 20,
    "pkg/__init__.py": b"".join(b"def f%d(): return %d\n" % (i, i) for i in range(300)),
    "pkg/data.bin": BLOB,
    "pkg-1.0.dist-info/RECORD": b"".join(b"pkg/f%d.py,sha256=%064d,%d\n" % (i, i, i) for i in range(100)),
    "pkg-1.0.dist-info/METADATA": b"Name: pkg\nVersion: 1.0\n" + b"Classifier: x\n" * 30,
    "bin/tool": ("file", b"#!/bin/sh\necho tool\n", 0o755),
    "link": ("link", "README"),
}

CASES = {
    "unchanged": ({}, {}),
    "content and modes": (
        {},
        {
            "pkg/__init__.py": BASE["pkg/__init__.py"].replace(b"f42", b"g42") + b"# end\n",
            "bin/tool": ("file", b"#!/bin/sh\necho tool\n", 0o700),
            "README": ("file", BASE["README"], 0o600),
        },
    ),
    "symlinks never followed": (
        {"dangling": ("link", "no/such/file"), "up": ("link", "../outside")},
        {"link": ("link", "/etc/passwd"), "dangling": ("link", "pkg"), "new-link": ("link", "../../x")},
    ),
    "empty folders and folder modes": (
        {"empty": ("dir", 0o755), "ro": ("dir", 0o755), "ro/f": b"x"},
        {"empty": ("dir", 0o700), "more/empty": ("dir", 0o755), "ro": ("dir", 0o555)},
    ),
    "renamed folder": (
        {},
        {
            "pkg-1.0.dist-info/RECORD": None,
            "pkg-1.0.dist-info/METADATA": None,
            "pkg-1.1.dist-info/RECORD": BASE["pkg-1.0.dist-info/RECORD"] + b"pkg/new.py,,\n",
            "pkg-1.1.dist-info/METADATA": BASE["pkg-1.0.dist-info/METADATA"].replace(b"1.0", b"1.1"),
        },
    ),
    "moved and copied": (
        {},
        {"pkg/data.bin": None, "elsewhere/deep/data.bin": BLOB, "copy.bin": BLOB},
    ),
    "file becomes folder and back": (
        {"thing": b"a file\n", "box/inner": b"inside\n"},
        {"thing": None, "thing/child": b"now a folder\n", "box/inner": None, "box": b"now a file\n"},
    ),
    "large file": (
        {"big.bin": BIG},
        {"big.bin": BIG[:500_000] + b"edited" + BIG[500_006:] + b"tail"},
    ),
    "new file without counterpart": ({}, {"fresh/random.bin": RNG.randbytes(5000), "fresh/empty": b""}),
}


def apply_changes(base: Dict[str, Spec], changes: Dict[str, Spec]) -> Dict[str, Spec]:
    out = dict(base)
    for path, item in changes.items():
        if item is None:
            out.pop(path)
        else:
            out[path] = item
    return out


@pytest.mark.parametrize("name", CASES)
def test_round_trip(tmp_path: Path, name: str) -> None:
    extra_old, changes = CASES[name]
    old_spec = {**BASE, **extra_old}
    old = make_tree(tmp_path / "old", old_spec)
    new = make_tree(tmp_path / "new", apply_changes(old_spec, changes))
    before = snapshot(old)
    info = bindelta.make_tree_delta(old, new, tmp_path / "d")
    assert bindelta.is_tree_delta((tmp_path / "d").read_bytes()[:16])
    assert bindelta.check_tree_delta(old, tmp_path / "d").already_up_to_date is (changes == {})
    result = bindelta.apply_tree_delta(old, tmp_path / "d", tmp_path / "out")
    assert snapshot(tmp_path / "out") == snapshot(new)
    assert snapshot(old) == before
    assert result.new_sha256 == info.new_sha256
    assert sorted(os.listdir(tmp_path)) == ["d", "new", "old", "out"]  # no staging left
    # The rebuilt tree is the new one: checking it says so.
    assert bindelta.check_tree_delta(tmp_path / "out", tmp_path / "d").already_up_to_date


@pytest.mark.parametrize("old_spec, new_spec", [({}, BASE), (BASE, {}), ({}, {})], ids=["from empty", "to empty", "empty"])
def test_round_trip_with_an_empty_tree(tmp_path: Path, old_spec, new_spec) -> None:
    """The manifest is coded against the old tree's listing, which may hold nothing."""
    old, new = make_tree(tmp_path / "old", old_spec), make_tree(tmp_path / "new", new_spec)
    bindelta.make_tree_delta(old, new, tmp_path / "d")
    bindelta.apply_tree_delta(old, tmp_path / "d", tmp_path / "out")
    assert snapshot(tmp_path / "out") == snapshot(new)


@pytest.mark.parametrize("codec", bindelta.CODECS)
def test_every_codec(tmp_path: Path, codec: str) -> None:
    old = make_tree(tmp_path / "old", BASE)
    new = make_tree(tmp_path / "new", apply_changes(BASE, {**CASES["content and modes"][1], **CASES["renamed folder"][1]}))
    info = bindelta.make_tree_delta(old, new, tmp_path / "d", codec=codec)
    assert info.codec == codec
    bindelta.apply_tree_delta(old, tmp_path / "d", tmp_path / "out")
    assert snapshot(tmp_path / "out") == snapshot(new)
    with pytest.raises(ValueError):
        bindelta.make_tree_delta(old, new, tmp_path / "d2", codec=codec, level=99)


def test_same_trees_give_the_same_delta_on_any_thread_count(tmp_path: Path) -> None:
    old = make_tree(tmp_path / "old", {**BASE, "big.bin": BIG})
    new = make_tree(tmp_path / "new", apply_changes({**BASE, "big.bin": BIG + b"!"}, CASES["renamed folder"][1]))
    for threads in (1, 3):
        bindelta.make_tree_delta(old, new, tmp_path / f"d{threads}", threads=threads)
    assert (tmp_path / "d1").read_bytes() == (tmp_path / "d3").read_bytes()
    with pytest.raises(ValueError):
        bindelta.make_tree_delta(old, new, tmp_path / "bad", threads=-1)


def test_same_content_anywhere_costs_no_delta_bytes(tmp_path: Path) -> None:
    big = RNG.randbytes(300_000)
    old = make_tree(tmp_path / "old", {"a/one.bin": big})
    new = make_tree(tmp_path / "new", {"b/c/two.bin": big, "three.bin": big})
    info = bindelta.make_tree_delta(old, new, tmp_path / "d")
    assert info.delta_size < 600
    assert info.renamed == (("a/one.bin", "b/c/two.bin"), ("a/one.bin", "three.bin"))


def test_many_small_files_share_their_sections(tmp_path: Path) -> None:
    old_spec = {f"m/f{i:03}.py": b"value = %d\n" % i + b"x = 1\n" * 20 for i in range(200)}
    new_spec = {p: c + b"# edited\n" for p, c in old_spec.items()}
    old = make_tree(tmp_path / "old", old_spec)
    new = make_tree(tmp_path / "new", new_spec)
    info = bindelta.make_tree_delta(old, new, tmp_path / "d")
    # A delta file per file would pay its 141-byte header 200 times.
    assert info.delta_size < 200 * 141 / 4
    bindelta.apply_tree_delta(old, tmp_path / "d", tmp_path / "out")
    assert snapshot(tmp_path / "out") == snapshot(new)


def test_info_lists_entries(tmp_path: Path) -> None:
    old = make_tree(tmp_path / "old", {**BASE, "gone.txt": b"bye\n", "olddir": ("dir", 0o755)})
    new_spec = apply_changes(BASE, CASES["renamed folder"][1])
    new_spec.update({"README": b"changed\n", "added.txt": b"hello\n"})
    new = make_tree(tmp_path / "new", new_spec)
    info = bindelta.make_tree_delta(old, new, tmp_path / "d").to_json()
    assert info == bindelta.read_tree_info(tmp_path / "d", old).to_json()
    # The entries are coded against the old tree: without it only the header's facts.
    alone = bindelta.read_tree_info(tmp_path / "d").to_json()
    assert alone == {**info, **{k: None for k in ("files", "folders", "links", "new_size", "added", "removed",
                                                  "changed", "renamed", "unchanged")}}
    assert info["added"] == ["added.txt", "pkg-1.1.dist-info/"]
    assert info["removed"] == ["gone.txt", "olddir/", "pkg-1.0.dist-info/", "pkg-1.0.dist-info/METADATA",
                               "pkg-1.0.dist-info/RECORD"]
    assert info["changed"] == ["README"]
    assert info["renamed"] == [
        {"from": "pkg-1.0.dist-info/METADATA", "to": "pkg-1.1.dist-info/METADATA"},
        {"from": "pkg-1.0.dist-info/RECORD", "to": "pkg-1.1.dist-info/RECORD"},
    ]
    assert info["unchanged"] == ["bin/", "bin/tool", "link", "pkg/", "pkg/__init__.py", "pkg/data.bin"]


def test_hard_links_become_separate_files(tmp_path: Path) -> None:
    old = make_tree(tmp_path / "old", {"a": b"shared\n"})
    new = make_tree(tmp_path / "new", {"a": b"shared, edited\n"})
    os.link(new / "a", new / "b")
    bindelta.make_tree_delta(old, new, tmp_path / "d")
    bindelta.apply_tree_delta(old, tmp_path / "d", tmp_path / "out")
    out = tmp_path / "out"
    assert (out / "a").read_bytes() == (out / "b").read_bytes() == b"shared, edited\n"
    assert (out / "a").stat().st_ino != (out / "b").stat().st_ino


def _fifo(path: Path) -> None:
    os.mkfifo(path)


def _socket(path: Path) -> None:
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


@pytest.mark.parametrize("make, word", [(_fifo, "FIFO"), (_socket, "socket")])
@pytest.mark.parametrize("side", ["old", "new"])
def test_special_entries_are_refused_by_path(tmp_path: Path, make, word: str, side: str) -> None:
    trees = {s: make_tree(tmp_path / s, {"f": b"x"}) for s in ("old", "new")}
    (trees[side] / "sub").mkdir()
    make(trees[side] / "sub" / "special")
    with pytest.raises(OSError, match=word) as caught:
        bindelta.make_tree_delta(trees["old"], trees["new"], tmp_path / "d")
    assert caught.value.filename.endswith("sub/special")
    assert not (tmp_path / "d").exists()


# ---------------------------------------------------------------------------
# Apply: the old tree, the target, interruption


@pytest.fixture
def pair(tmp_path: Path) -> Tuple[Path, Path, Path]:
    old_spec = {**BASE, "big.bin": BIG}
    old = make_tree(tmp_path / "old", old_spec)
    new_spec = apply_changes(old_spec, CASES["renamed folder"][1])
    new_spec["big.bin"] = BIG[:1000] + b"!" + BIG[1001:]
    new_spec["pkg/__init__.py"] = BASE["pkg/__init__.py"] + b"# more\n"
    new = make_tree(tmp_path / "new", new_spec)
    bindelta.make_tree_delta(old, new, tmp_path / "d")
    return old, new, tmp_path / "d"


def _same_size_edit(old: Path) -> None:
    data = bytearray((old / "pkg/data.bin").read_bytes())
    data[100] ^= 1
    (old / "pkg/data.bin").write_bytes(bytes(data))


ENTRIES_DIFFER = "its entries (names, kinds, modes, sizes or link targets) differ"
WRONG_OLD = {
    "content edited, same size": (_same_size_edit, "the files the delta reads differ from those it was made from"),
    "size of a diffed file changed": (lambda old: (old / "big.bin").write_bytes(b"short"), ENTRIES_DIFFER),
    "size of an unchanged file changed": (lambda old: (old / "README").write_bytes(b"longer\n" * 99), ENTRIES_DIFFER),
    "file missing": (lambda old: (old / "README").unlink(), ENTRIES_DIFFER),
    "file replaced by a link": (
        lambda old: ((old / "README").unlink(), os.symlink("bin/tool", old / "README")),
        ENTRIES_DIFFER,
    ),
    "folder replaced by a link": (
        lambda old: (os.rename(old / "pkg", old / "pkg2"), os.symlink("pkg2", old / "pkg")),
        ENTRIES_DIFFER,
    ),
    # The entries are coded against the old tree's listing: it must be exact.
    "an extra file": (lambda old: (old / "pkg" / "stray.pyc").write_bytes(b""), ENTRIES_DIFFER),
    "a mode changed": (lambda old: (old / "README").chmod(0o600), ENTRIES_DIFFER),
}


@pytest.mark.parametrize("name", WRONG_OLD)
@pytest.mark.parametrize("in_place", [False, True])
def test_wrong_old_tree_is_refused_with_nothing_written(pair, name: str, in_place: bool) -> None:
    old, _, delta = pair
    spoil, words = WRONG_OLD[name]
    spoil(old)
    before = snapshot(old)
    target = old if in_place else old.parent / "out"
    with pytest.raises(DeltaError, match="wrong old tree") as caught:
        bindelta.apply_tree_delta(old, delta, target, overwrite=in_place)
    assert caught.value.reason == "wrong-old-file" and words in str(caught.value)
    with pytest.raises(DeltaError, match="wrong old tree"):
        bindelta.check_tree_delta(old, delta)
    assert snapshot(old) == before
    assert sorted(os.listdir(old.parent)) == ["d", "new", "old"]


def test_trees_named_through_links(pair) -> None:
    old, new, delta = pair
    os.symlink(old, old.parent / "current")
    bindelta.apply_tree_delta(old.parent / "current", delta, old.parent / "out")
    assert snapshot(old.parent / "out") == snapshot(new)


def test_in_place_apply_and_reapply(pair) -> None:
    old, new, delta = pair
    with pytest.raises(FileExistsError):
        bindelta.apply_tree_delta(old, delta, old)
    first = bindelta.apply_tree_delta(old, delta, old, overwrite=True)
    assert not first.already_up_to_date
    assert snapshot(old) == snapshot(new)
    assert sorted(os.listdir(old.parent)) == ["d", "new", "old"]
    inode = (old / "big.bin").stat().st_ino
    again = bindelta.apply_tree_delta(old, delta, old, overwrite=True)
    assert again.already_up_to_date and (old / "big.bin").stat().st_ino == inode
    # Without overwrite too: nothing needs writing.
    assert bindelta.apply_tree_delta(old, delta, old).already_up_to_date
    # An up-to-date tree applied elsewhere is copied.
    copied = bindelta.apply_tree_delta(old, delta, old.parent / "copy")
    assert copied.already_up_to_date and snapshot(old.parent / "copy") == snapshot(new)


def test_existing_target_is_replaced_only_with_overwrite(pair) -> None:
    old, new, delta = pair
    target = old.parent / "target"
    make_tree(target, {"stale": b"stale", "ro": ("dir", 0o555)})
    with pytest.raises(FileExistsError):
        bindelta.apply_tree_delta(old, delta, target)
    assert (target / "stale").exists()
    bindelta.apply_tree_delta(old, delta, target, overwrite=True)
    assert snapshot(target) == snapshot(new)
    assert sorted(os.listdir(old.parent)) == ["d", "new", "old", "target"]


def test_target_inside_old_tree_is_refused(pair) -> None:
    old, _, delta = pair
    with pytest.raises(OSError, match="inside"):
        bindelta.apply_tree_delta(old, delta, old / "pkg" / "out")
    assert not (old / "pkg" / "out").exists()


KILL_CHILD = """
import os, signal, sys, bindelta
def progress(phase, done, total):
    if phase == "writing" and done == int(sys.argv[4]):
        os.kill(os.getpid(), signal.SIGKILL)
bindelta.apply_tree_delta(sys.argv[1], sys.argv[2], sys.argv[3], overwrite=True, progress=progress)
"""


@pytest.mark.parametrize("in_place", [False, True])
@pytest.mark.parametrize("after_entries", [1, 6])
def test_killed_apply_leaves_old_tree_and_no_new_tree(pair, in_place: bool, after_entries: int) -> None:
    old, new, delta = pair
    before = snapshot(old)
    target = old if in_place else old.parent / "out"
    child = subprocess.run(
        [sys.executable, "-c", KILL_CHILD, str(old), str(delta), str(target), str(after_entries)],
        capture_output=True,
        timeout=120,
    )
    assert child.returncode == -9, child.stderr
    assert snapshot(old) == before
    assert not (old.parent / "out").exists()
    left = [p for p in os.listdir(old.parent) if ".bindelta-" in p]
    assert len(left) == 1
    # The next apply takes the killed one's staging folder for stale and removes it.
    bindelta.apply_tree_delta(old, delta, target, overwrite=True)
    assert snapshot(target) == snapshot(new)
    assert sorted(os.listdir(old.parent)) == sorted(["d", "new", "old"] + ([] if in_place else ["out"]))


HOLD_STAGING = """
import sys, bindelta._tree.walk as walk
staging = walk.Staging(sys.argv[1])
print(staging.path, flush=True)
sys.stdin.read()
"""


def test_only_stale_staging_folders_of_ours_are_removed(pair, tmp_path: Path) -> None:
    old, new, delta = pair
    target = old.parent / "out"
    keep = {
        ".out.bindelta-0123abcd.old": "folder",  # the only copy of a replaced tree, mid-swap
        ".out.bindelta-0123abc": "folder",  # not our name
        ".out.bindelta-0123abcx": "folder",
        ".other.bindelta-0123abcd": "folder",  # beside another target
        ".out.bindelta-89abcdef": "file",
        ".out.bindelta-feedbeef": "link",  # to a folder of ours: not followed
    }
    for name, kind in keep.items():
        path = old.parent / name
        if kind == "folder":
            make_tree(path, {"x": b"keep"})
        elif kind == "file":
            path.write_bytes(b"keep")
        else:
            make_tree(tmp_path / "linked", {"x": b"keep"})
            os.symlink(tmp_path / "linked", path)
    stale = make_tree(old.parent / ".out.bindelta-00000000", {"half": b"x", "ro": ("dir", 0o555)})
    # A staging folder that a running apply (another process) holds is left alone.
    holder = subprocess.Popen([sys.executable, "-c", HOLD_STAGING, str(target)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        busy = Path(holder.stdout.readline().strip())
        assert busy.is_dir()
        bindelta.apply_tree_delta(old, delta, target)
        assert snapshot(target) == snapshot(new)
        assert busy.is_dir() and not stale.exists()
        for name in keep:
            assert os.path.lexists(old.parent / name), name
        assert (tmp_path / "linked" / "x").exists()
    finally:
        holder.communicate("")
    assert holder.returncode == 0


def test_damaged_result_is_not_renamed_into_place(pair, monkeypatch) -> None:
    old, _, delta = pair
    from bindelta._tree import format as tf

    monkeypatch.setattr(tf.TreeDigest, "digest", lambda self: b"\0" * 32)
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_tree_delta(old, delta, old.parent / "out")
    assert caught.value.reason == "result-mismatch"
    assert sorted(os.listdir(old.parent)) == ["d", "new", "old"]


# ---------------------------------------------------------------------------
# Damaged and hostile deltas

def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes((n,)))


def text(b: bytes) -> bytes:
    return varint(len(b)) + b


# Forged manifest entries: the parent and the bytes each adds to the columns
# names, flags, modes, sizes and references, and to the blob area. Flags: kind
# | method << 4 | base << 6 (method 0 copy, 1 own delta; base 2 another old
# path). Modes are stored against the usual ones (0o644 files, 0o755 folders).
COLUMNS = ("names", "flags", "modes", "sizes", "refs")


def entry(parent: int, name: bytes, flags: int, **cols: bytes) -> dict:
    return {"parent": parent, "names": name + b"\0", "flags": bytes((flags,)), **cols}


def folder(parent: int, name: bytes, mode: int = 0o755) -> dict:
    return entry(parent, name, 2, modes=varint(mode ^ 0o755))


def link(parent: int, name: bytes, target: bytes) -> dict:
    return entry(parent, name, 3, refs=text(target))


def own(parent: int, name: bytes, content: bytes, mode: int = 0o644, size: int = None) -> dict:
    blob = bindelta.make_delta(b"", content, codec="none")
    sizes = varint(len(content) if size is None else size) + varint(len(blob))
    return {**entry(parent, name, 1 | 1 << 4, modes=varint(mode ^ 0o644), sizes=sizes, blob=blob), "bytes": len(content)}


def copy(parent: int, name: bytes, old_entry: int, size: int) -> dict:
    """A copy of the old tree's entry number ``old_entry`` (from 0, in listing order)."""
    return {**entry(parent, name, 1 | 2 << 6, modes=varint(0), refs=varint(old_entry)), "bytes": size,
            "old_entry": old_entry}


def forge(entries: list, old: Path) -> bytes:
    """A tree delta with codec none whose checksums hold, made against the
    listing of the tree ``old`` and whose manifest is ``entries``."""
    from bindelta._tree import format as tf
    from bindelta._tree import walk

    listing = tf.OldTree(*walk.scan_tree(str(old)))
    parents = [0] + [e["parent"] for e in entries]
    steps = [b - a for a, b in zip(parents, parents[1:])]
    cols = [b"".join(varint(2 * s if s >= 0 else -2 * s - 1) for s in steps)]
    cols += [b"".join(e.get(c, b"") for e in entries) for c in COLUMNS]
    blob = b"".join(e.get("blob", b"") for e in entries)
    manifest = varint(0o755) + varint(len(entries)) + varint(sum(e.get("bytes", 0) for e in entries))
    manifest += b"".join(varint(len(c)) for c in cols) + b"".join(cols)
    body = manifest + blob
    sources = tf.SourceDigest(listing)
    for number in dict.fromkeys(e["old_entry"] for e in entries if "old_entry" in e):
        if number < len(listing.nodes) and listing.nodes[number].kind == tf.FILE:
            sources.add(hashlib.sha256((old / os.fsdecode(listing.nodes[number].path)).read_bytes()).digest())
    head = struct.pack("<8sBBH3Q8s32s32s32s", b"\x89BDT\r\n\x1a\n", 2, 0, 0, len(manifest), len(manifest),
                       len(blob), listing.check, sources.digest(), b"\0" * 32,
                       hashlib.sha256(body).digest())
    return head + zlib.crc32(head).to_bytes(4, "little") + body


# The scratch old tree they are made against: d/ (entry 0), d/g (1), f (2).
SCRATCH_OLD = {"d/g": b"y", "f": b"x"}
HOSTILE = {
    "absolute path": [own(0, b"/etc/evil", b"x")],
    "dot-dot": [own(0, b"..", b"x")],
    "dot-dot below a folder": [folder(0, b"a"), own(1, b"..", b"x")],
    "dot": [own(0, b".", b"x")],
    "empty name": [own(0, b"", b"x")],
    "slash inside a name": [own(0, b"a/../../evil", b"x")],
    "NUL inside a name": [own(0, b"evil\0.txt", b"x")],
    "duplicate entries": [own(0, b"twice", b"x"), own(0, b"twice", b"y")],
    "duplicate folder": [folder(0, b"d"), folder(0, b"d")],
    "entry below a link": [link(0, b"escape", b"/tmp"), own(1, b"evil", b"x")],
    "entry below a link to a folder inside": [folder(0, b"d"), link(0, b"l", b"d"), own(2, b"evil", b"x")],
    "entry below a file": [own(0, b"f", b"x"), own(1, b"evil", b"x")],
    "parent from the future": [own(5, b"evil", b"x")],
    "link target with NUL": [link(0, b"l", b"a\0b")],
    "mode beyond permission bits": [own(0, b"f", b"x", mode=0o4755)],
    "unknown kind": [entry(0, b"f", 0, modes=varint(0))],
    "status bits set": [entry(0, b"f", 1 | 1 << 4 | 2 << 2, modes=varint(0), sizes=varint(1) + varint(1))],
    "size that overflows": [own(0, b"f", b"x", size=2**64)],
    "size beyond the engine's": [own(0, b"f", b"x", size=2**40)],
    "delta making other bytes than declared": [own(0, b"f", b"xy", size=1)],
    "copy of an old entry beyond the listing": [copy(0, b"f", 3, 1)],
    "copy of an old folder": [copy(0, b"f", 0, 1)],
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_deltas_are_refused_before_anything_is_written(tmp_path: Path, name: str) -> None:
    scratch = tmp_path / "scratch"
    old = make_tree(scratch / "old", SCRATCH_OLD)
    before = snapshot(old)
    delta = tmp_path / "d"
    delta.write_bytes(forge(HOSTILE[name], old))
    bindelta.read_tree_info(delta)  # its header is sound
    if name != "delta making other bytes than declared":  # found only when applied
        with pytest.raises(DeltaError) as caught:
            bindelta.read_tree_info(delta, old)
        assert caught.value.reason in ("damaged", "too-large")
    for target in (scratch / "out", old):
        with pytest.raises(DeltaError):
            bindelta.apply_tree_delta(old, delta, target, overwrite=True)
    assert sorted(os.listdir(scratch)) == ["old"]
    assert snapshot(old) == before
    assert sorted(os.listdir(tmp_path)) == ["d", "scratch"]


def test_forged_delta_is_accepted_when_sound(tmp_path: Path) -> None:
    """The forging helper itself makes deltas the reader takes, so the
    refusals above are about their one fault."""
    old = make_tree(tmp_path / "old", SCRATCH_OLD)
    delta = tmp_path / "d"
    delta.write_bytes(forge([folder(0, b"a"), own(1, b"f", b"xy"), link(0, b"l", b"a/f"), copy(0, b"y", 1, 1)], old))
    info = bindelta.read_tree_info(delta, old)
    assert (info.files, info.folders, info.links, info.new_size) == (2, 1, 1, 3)
    assert info.renamed == (("d/g", "y"),)
    with pytest.raises(DeltaError) as caught:  # its new digest is zeros
        bindelta.apply_tree_delta(old, delta, tmp_path / "out")
    assert caught.value.reason == "result-mismatch"
    assert sorted(os.listdir(tmp_path)) == ["d", "old"]


@pytest.mark.parametrize("number", [1, 2, 3])
def test_old_files_are_read_only_inside_the_old_tree(tmp_path: Path, number: int) -> None:
    """Old files are named by their number in the old tree's own listing:
    a link there (to a file or a folder outside) is no file to read."""
    outside = make_tree(tmp_path / "outside", {"secret": b"s"})
    old = make_tree(tmp_path / "old", {"f": b"x", "link": ("link", str(outside)),
                                       "secret": ("link", str(outside / "secret"))})
    delta = tmp_path / "d"
    delta.write_bytes(forge([copy(0, b"got", number, 1)], old))
    with pytest.raises(DeltaError, match="does not hold") as caught:
        bindelta.apply_tree_delta(old, delta, tmp_path / "out")
    assert caught.value.reason == "damaged"
    assert not (tmp_path / "out").exists()
