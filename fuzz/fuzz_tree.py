"""The tree-delta reader and applier on arbitrary bytes (atheris).

Run through scripts/fuzz.sh tree SECONDS. Every input must end in a result
or in DeltaError, and nothing may appear outside the scratch folder it is
applied into; anything else is a finding.

A digest over the whole body would stop nearly every mutated file at once,
so the first input byte says what to repair before the reader sees the rest:
  bit 0  recompute the SHA-256 of the body (everything after the header)
  bit 1  recompute the header CRC
  bit 2  apply into a fresh folder beside the old tree instead of in place

`python3 fuzz/fuzz_tree.py --make-seeds` rewrites fuzz/seeds/tree from the
trees below.
"""

import errno
import hashlib
import os
import shutil
import sys
import tempfile
import zlib

if sys.argv[1:] == ["--make-seeds"]:  # needs no fuzzer
    import bindelta
    from bindelta import DeltaError
else:
    import atheris

    with atheris.instrument_imports():
        import bindelta
        from bindelta import DeltaError

HEADER = 144
BODY_DIGEST = slice(108, 140)
CRC = slice(140, 144)
OLD_TREE = {
    "a.txt": b"alpha\n" * 40,
    "pkg-1.0.dist-info/RECORD": b"a.txt,,\nb.bin,,\n",
    "sub/b.bin": bytes(range(256)) * 4,
}
NEW_TREES = {
    "edited": {**OLD_TREE, "a.txt": b"alpha\n" * 39 + b"beta\n"},
    "renamed": {"a.txt": OLD_TREE["a.txt"], "pkg-1.1.dist-info/RECORD": b"a.txt,,\nc,,\n", "sub/b.bin": b"x"},
    "empty": {},
}
LINKS = {"renamed": {"sub/link": "../a.txt"}}


def make_tree(root: str, files: dict, links: dict | None = None) -> None:
    os.makedirs(root)
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for rel, target in (links or {}).items():
        os.symlink(target, os.path.join(root, rel))


def repaired(mode: int, data: bytes) -> bytes:
    if len(data) < HEADER:
        return data
    out = bytearray(data)
    if mode & 1:
        out[BODY_DIGEST] = hashlib.sha256(out[HEADER:]).digest()
    if mode & 2:
        out[CRC] = zlib.crc32(out[: CRC.start]).to_bytes(4, "little")
    return bytes(out)


WORK = tempfile.mkdtemp(prefix="fuzz-tree-")
OLD = os.path.join(WORK, "scratch", "old")
DELTA = os.path.join(WORK, "delta")


def _reset_old() -> None:
    shutil.rmtree(os.path.join(WORK, "scratch"), ignore_errors=True)
    make_tree(OLD, OLD_TREE)


def TestOneInput(raw: bytes) -> None:
    if not raw:
        return
    mode = raw[0]
    with open(DELTA, "wb") as f:
        f.write(repaired(mode, raw[1:]))
    try:
        info = bindelta.read_tree_info(DELTA, OLD)
    except DeltaError as exc:
        assert exc.reason in DeltaError.REASONS, exc.reason
        info = None
    target = os.path.join(WORK, "scratch", "new") if mode & 4 else OLD
    applied = False
    try:
        result = bindelta.apply_tree_delta(OLD, DELTA, target, overwrite=True)
        applied = True
        assert info is not None, "apply took a delta that read_tree_info refused"
        assert result.new_sha256 == info.new_sha256
    except DeltaError as exc:
        assert exc.reason in DeltaError.REASONS, exc.reason
    except OSError as exc:
        # A legal tree whose paths, below the scratch folder, exceed the system's limit.
        assert exc.errno == errno.ENAMETOOLONG, exc
    # Whatever happened, nothing was made outside the scratch folder.
    assert sorted(os.listdir(WORK)) == ["delta", "scratch"], os.listdir(WORK)
    left = set(os.listdir(os.path.join(WORK, "scratch"))) - {"old", "new"}
    assert not left, left
    # The old tree must be the one the seeds were made from again.
    if mode & 4 or applied or sorted(os.listdir(OLD)) != sorted({p.split("/")[0] for p in OLD_TREE}):
        _reset_old()


def make_seeds() -> None:
    seeds = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "tree")
    os.makedirs(seeds, exist_ok=True)
    for number, codec in enumerate(bindelta.CODECS):
        for name, files in NEW_TREES.items():
            with tempfile.TemporaryDirectory() as tmp:
                make_tree(os.path.join(tmp, "old"), OLD_TREE)
                make_tree(os.path.join(tmp, "new"), files, LINKS.get(name, {}))
                delta = os.path.join(tmp, "d")
                bindelta.make_tree_delta(os.path.join(tmp, "old"), os.path.join(tmp, "new"), delta, codec=codec)
                with open(delta, "rb") as f, open(os.path.join(seeds, f"{name}-{codec}"), "wb") as out:
                    # Repairs change nothing on an intact delta; half apply in place.
                    out.write(bytes((3 | 4 * (number % 2),)) + f.read())


if __name__ == "__main__":
    if sys.argv[1:] == ["--make-seeds"]:
        make_seeds()
    else:
        _reset_old()
        atheris.Setup(sys.argv, TestOneInput)
        atheris.Fuzz()
