"""The Python API: bytes and files, every codec, atomic output."""

from __future__ import annotations

import errno
import io
import itertools
import os
import random
import stat
import threading
import zlib
from pathlib import Path

import pytest

import bindelta
from bindelta import DeltaError
from bindelta._container import codecs

CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
SMALL_PAIR = CORPUS / "vue-prod-3.4.37-3.4.38"

rng = random.Random(20240501)
RANDOM_A = rng.randbytes(3000)
RANDOM_B = rng.randbytes(2000)
TEXT = b"".join(b"line %d of a text that changes a little\n" % i for i in range(400))
TEXT_EDITED = TEXT.replace(b"line 17 ", b"LINE 17 ").replace(b"line 300", b"row 300") + b"tail\n"
BINARY = bytes(range(256)) * 40
BINARY_EDITED = BINARY[:5000] + bytes(64) + BINARY[5000:9000] + BINARY[9100:]
# Every 7th byte changed: enough sparse diff runs that the diff section is split.
SCATTERED = rng.randbytes(200_000)
SCATTERED_EDITED = bytes((b + 1) & 0xFF if i % 7 == 0 else b for i, b in enumerate(SCATTERED))

PAIRS = {
    "both-empty": (b"", b""),
    "empty-old": (b"", TEXT),
    "empty-new": (TEXT, b""),
    "one-byte": (b"a", b"b"),
    "identical": (TEXT, TEXT),
    "text-edit": (TEXT, TEXT_EDITED),
    "binary-edit": (BINARY, BINARY_EDITED),
    "unrelated": (RANDOM_A, RANDOM_B),
    "scattered-edits": (SCATTERED, SCATTERED_EDITED),
}


@pytest.mark.parametrize("codec", bindelta.CODECS)
@pytest.mark.parametrize("old, new", PAIRS.values(), ids=PAIRS.keys())
def test_bytes_round_trip(codec, old, new):
    delta = bindelta.make_delta(old, new, codec=codec)
    assert bindelta.apply_delta(old, delta) == new
    info = bindelta.read_info(delta)
    assert (info.codec, info.old_size, info.new_size, info.delta_size) == (
        codec, len(old), len(new), len(delta)
    )


@pytest.mark.parametrize("codec", bindelta.CODECS)
def test_corpus_pair_round_trip(codec):
    if not SMALL_PAIR.is_dir():
        pytest.skip(f"corpus pair not found at {SMALL_PAIR}")
    old = (SMALL_PAIR / "old").read_bytes()
    new = (SMALL_PAIR / "new").read_bytes()
    delta = bindelta.make_delta(old, new, codec=codec)
    assert bindelta.apply_delta(old, delta) == new
    assert len(delta) < len(new) // 20


def test_similar_files_make_a_delta_and_unrelated_ones_a_literal():
    similar = bindelta.read_info(bindelta.make_delta(TEXT, TEXT_EDITED))
    unrelated = bindelta.read_info(bindelta.make_delta(RANDOM_A, RANDOM_B))
    assert not similar.literal and similar.delta_size < len(TEXT_EDITED) // 10
    assert unrelated.literal
    # Random bytes do not compress: the literal costs about the new bytes.
    assert unrelated.delta_size <= len(RANDOM_B) + 200


@pytest.mark.parametrize(
    "codec, level",
    [("zstd", 1), ("zstd", 22), ("xz", 0), ("xz", 9), ("bzip2", 1), ("bzip2", 9)],
)
def test_levels_round_trip(codec, level):
    delta = bindelta.make_delta(TEXT, TEXT_EDITED, codec=codec, level=level)
    assert bindelta.apply_delta(TEXT, delta) == TEXT_EDITED


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"codec": "gzip"}, ValueError),
        ({"codec": "zstd", "level": 23}, ValueError),
        ({"codec": "xz", "level": -1}, ValueError),
        ({"codec": "none", "level": 1}, ValueError),
        ({"codec": "xz", "level": "9"}, TypeError),
    ],
    ids=["unknown-codec", "zstd-level", "xz-level", "none-level", "level-type"],
)
def test_bad_codec_choices(kwargs, error):
    with pytest.raises(error):
        bindelta.make_delta(TEXT, TEXT_EDITED, **kwargs)


def test_inputs_may_be_any_bytes_like_but_not_str():
    delta = bindelta.make_delta(bytearray(TEXT), memoryview(TEXT_EDITED))
    assert bindelta.apply_delta(memoryview(TEXT), bytearray(delta)) == TEXT_EDITED
    with pytest.raises(TypeError):
        bindelta.make_delta("text", "text")  # type: ignore[arg-type]


@pytest.mark.parametrize("codec", bindelta.CODECS)
@pytest.mark.parametrize("xz_cut", [None, 1 << 12], ids=["whole", "xz-in-pieces"])
def test_the_file_is_the_same_for_every_thread_count(codec, xz_cut, monkeypatch):
    if xz_cut:
        monkeypatch.setattr(codecs, "XZ_CUT", xz_cut)
    for old, new in PAIRS.values():
        one = bindelta.make_delta(old, new, codec=codec, threads=1)
        for threads in (2, 5):
            assert bindelta.make_delta(old, new, codec=codec, threads=threads) == one


@pytest.mark.parametrize("threads", [1, 4])
def test_an_exception_from_progress_ends_the_make(threads):
    def progress(phase: str, done: int, total: int) -> None:
        if phase == "compressing":
            raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        bindelta.make_delta(SCATTERED, SCATTERED_EDITED, threads=threads, progress=progress)


def test_progress_phases_in_order():
    calls: list[tuple[str, int, int]] = []

    def progress(phase: str, done: int, total: int) -> None:
        calls.append((phase, done, total))

    delta = bindelta.make_delta(TEXT, TEXT_EDITED, progress=progress)
    bindelta.apply_delta(TEXT, delta, progress=progress)
    phases = [phase for phase, _ in itertools.groupby(phase for phase, _, _ in calls)]
    assert phases == ["diffing", "sorting", "scanning", "compressing", "checking", "patching",
                      "verifying"]
    assert ("sorting", len(TEXT), len(TEXT)) in calls
    assert ("patching", 0, len(TEXT_EDITED)) in calls


# ---------------------------------------------------------------------------
# Files


def write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("codec", bindelta.CODECS)
@pytest.mark.parametrize(
    "old, new", [PAIRS["both-empty"], PAIRS["empty-old"], PAIRS["text-edit"], PAIRS["scattered-edits"]],
    ids=["both-empty", "empty-old", "text-edit", "scattered-edits"],
)
def test_file_round_trip(tmp_path, codec, old, new):
    old_path = write(tmp_path / "old.bin", old)
    new_path = write(tmp_path / "new.bin", new)
    made = bindelta.make_delta_file(old_path, new_path, tmp_path / "d.bdelta", codec=codec)
    # Written piece by piece, it is the file make_delta returns whole.
    assert (tmp_path / "d.bdelta").read_bytes() == bindelta.make_delta(old, new, codec=codec)
    applied = bindelta.apply_delta_file(old_path, tmp_path / "d.bdelta", tmp_path / "out.bin")
    assert (tmp_path / "out.bin").read_bytes() == new
    assert made == bindelta.read_info_file(str(tmp_path / "d.bdelta"))
    assert vars(made) == {k: v for k, v in vars(applied).items() if k != "already_up_to_date"}
    assert applied.already_up_to_date == (old == new)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.bdelta", "new.bin", "old.bin", "out.bin"]


def test_patched_file_takes_the_old_file_mode(tmp_path):
    old_path = write(tmp_path / "tool", TEXT)
    os.chmod(old_path, 0o751)
    new_path = write(tmp_path / "tool.new", TEXT_EDITED)
    bindelta.make_delta_file(old_path, new_path, tmp_path / "d")
    bindelta.apply_delta_file(old_path, tmp_path / "d", tmp_path / "tool.rebuilt")
    assert stat.S_IMODE(os.stat(tmp_path / "tool.rebuilt").st_mode) == 0o751


def test_existing_output_is_kept_without_overwrite(tmp_path):
    old_path = write(tmp_path / "old", TEXT)
    new_path = write(tmp_path / "new", TEXT_EDITED)
    taken = write(tmp_path / "taken", b"precious")
    with pytest.raises(FileExistsError):
        bindelta.make_delta_file(old_path, new_path, taken)
    bindelta.make_delta_file(old_path, new_path, tmp_path / "d")
    with pytest.raises(FileExistsError):
        bindelta.apply_delta_file(old_path, tmp_path / "d", taken)
    assert taken.read_bytes() == b"precious"
    bindelta.apply_delta_file(old_path, tmp_path / "d", taken, overwrite=True)
    assert taken.read_bytes() == TEXT_EDITED


def test_failed_patch_leaves_an_existing_output_untouched(tmp_path):
    old_path = write(tmp_path / "old", TEXT)
    delta = bindelta.make_delta(TEXT, TEXT_EDITED)
    damaged = write(tmp_path / "d", delta[:-1] + bytes([delta[-1] ^ 1]))
    target = write(tmp_path / "target", b"precious")
    with pytest.raises(DeltaError):
        bindelta.apply_delta_file(old_path, damaged, target, overwrite=True)
    assert target.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d", "old", "target"]


def test_patch_in_place(tmp_path):
    app = write(tmp_path / "app", TEXT)
    delta = write(tmp_path / "d", bindelta.make_delta(TEXT, TEXT_EDITED))
    bindelta.apply_delta_file(app, delta, app, overwrite=True)
    assert app.read_bytes() == TEXT_EDITED


@pytest.mark.parametrize(
    "missing, error",
    [("old", FileNotFoundError), ("new", FileNotFoundError), ("folder", FileNotFoundError)],
)
def test_unreadable_inputs_and_missing_folders_leave_nothing(tmp_path, missing, error):
    paths = {
        "old": write(tmp_path / "old", TEXT),
        "new": write(tmp_path / "new", TEXT_EDITED),
        "delta": tmp_path / "d",
    }
    if missing == "folder":
        paths["delta"] = tmp_path / "no-such-folder" / "d"
    else:
        paths[missing] = tmp_path / "absent"
    with pytest.raises(error):
        bindelta.make_delta_file(paths["old"], paths["new"], paths["delta"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new", "old"]


def test_output_that_is_a_folder_is_refused(tmp_path):
    old_path = write(tmp_path / "old", TEXT)
    (tmp_path / "out").mkdir()
    with pytest.raises(IsADirectoryError):
        bindelta.make_delta_file(old_path, old_path, tmp_path / "out", overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old", "out"]


# ---------------------------------------------------------------------------
# Checking, already up to date, streams


def test_check_delta_makes_every_check_and_keeps_nothing(tmp_path):
    delta = bindelta.make_delta(TEXT, TEXT_EDITED)
    result = bindelta.check_delta(TEXT, delta)
    assert isinstance(result, bindelta.ApplyResult) and not result.already_up_to_date
    assert result.new_size == len(TEXT_EDITED)
    old_path = write(tmp_path / "old", TEXT)
    assert bindelta.check_delta_file(old_path, write(tmp_path / "d", delta)) == result
    # A delta whose records rebuild other bytes than its digest says.
    wrong = bytearray(delta)
    wrong[93] ^= 1  # the new digest
    wrong[137:141] = zlib.crc32(bytes(wrong[:137])).to_bytes(4, "little")
    for check in (lambda: bindelta.check_delta(TEXT, bytes(wrong)),
                  lambda: bindelta.check_delta_file(old_path, write(tmp_path / "w", bytes(wrong)))):
        with pytest.raises(DeltaError) as caught:
            check()
        assert caught.value.reason == "result-mismatch"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d", "old", "w"]


def test_old_file_that_already_is_the_new_one(tmp_path):
    delta = bindelta.make_delta(TEXT, TEXT_EDITED)
    assert bindelta.apply_delta(TEXT_EDITED, delta) == TEXT_EDITED
    assert bindelta.check_delta(TEXT_EDITED, delta).already_up_to_date
    current = write(tmp_path / "current", TEXT_EDITED)
    delta_path = write(tmp_path / "d", delta)
    before = os.stat(current)
    # In place: nothing is written at all.
    result = bindelta.apply_delta_file(current, delta_path, current, overwrite=True)
    assert result.already_up_to_date
    after = os.stat(current)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # Elsewhere: the output is a copy of it.
    assert bindelta.apply_delta_file(current, delta_path, tmp_path / "copy").already_up_to_date
    assert (tmp_path / "copy").read_bytes() == TEXT_EDITED
    assert bindelta.check_delta_file(current, delta_path).already_up_to_date


# Old and new of one size, so that every old file below passes the size check
# and only the SHA-256 tells them apart.
SAME_SIZE_OLD = TEXT
# 300 bytes in, 300 out further on: the inserted ones are extra bytes.
SAME_SIZE_NEW = TEXT[:3000] + RANDOM_B[:300] + TEXT[3000:9000] + TEXT[9300:].replace(b"line 300", b"ROW  300")
SAME_SIZE_OTHER = TEXT.replace(b"line 9 ", b"LINE 9 ")


def _resealed(delta: bytes, section: int) -> bytes:
    """``delta`` with a byte of a section changed and its CRC made to match."""
    start = 141 + sum(int.from_bytes(delta[37 + 8 * i : 45 + 8 * i], "little") for i in range(section))
    size = int.from_bytes(delta[37 + 8 * section : 45 + 8 * section], "little")
    data = bytearray(delta)
    data[start + size // 2] ^= 0x40
    data[125 + 4 * section : 129 + 4 * section] = zlib.crc32(data[start : start + size]).to_bytes(4, "little")
    data[137:141] = zlib.crc32(data[:137]).to_bytes(4, "little")
    bindelta.read_info(bytes(data))  # intact as far as the checksums go
    return bytes(data)


# (old file, delta damaged) -> the outcome: the old file is told apart by its
# SHA-256 first, whenever the patch fails and however it fails.
APPLY_OUTCOMES = {
    "right old": (SAME_SIZE_OLD, False, "rebuilt"),
    "old already new": (SAME_SIZE_NEW, False, "up to date"),
    "other old, same size": (SAME_SIZE_OTHER, False, "wrong-old-file"),
    "other old, other size": (SAME_SIZE_OLD + b"x", False, "wrong-old-file"),
    "right old, damaged": (SAME_SIZE_OLD, True, "damaged"),
    "old already new, damaged": (SAME_SIZE_NEW, True, "up to date"),
    "other old, damaged": (SAME_SIZE_OTHER, True, "wrong-old-file"),
}


@pytest.mark.parametrize("codec", ["xz", "zstd"])
@pytest.mark.parametrize("old, damage, outcome", APPLY_OUTCOMES.values(), ids=APPLY_OUTCOMES.keys())
def test_apply_outcomes_whatever_is_checked_first(tmp_path, codec, old, damage, outcome):
    delta = bindelta.make_delta(SAME_SIZE_OLD, SAME_SIZE_NEW, codec=codec)
    assert len(SAME_SIZE_OLD) == len(SAME_SIZE_NEW) == len(SAME_SIZE_OTHER)
    assert bindelta.read_info(delta).extra_size > 0
    if damage:
        # The extra block: with zstd it is the one the old file is a dictionary for.
        delta = _resealed(delta, 2)
    old_path = write(tmp_path / "old", old)
    delta_path = write(tmp_path / "d", delta)
    existing = write(tmp_path / "existing", b"kept unless the patch succeeds")
    calls = {
        "bytes": lambda: bindelta.apply_delta(old, delta),
        "check": lambda: bindelta.check_delta(old, delta),
        "check file": lambda: bindelta.check_delta_file(old_path, delta_path),
        "new file": lambda: bindelta.apply_delta_file(old_path, delta_path, tmp_path / "new"),
        "over a file": lambda: bindelta.apply_delta_file(old_path, delta_path, existing, overwrite=True),
        "file object": lambda: bindelta.apply_delta_file(old_path, delta_path, io.BytesIO()),
        # Last: after a success the old file is the new one.
        "in place": lambda: bindelta.apply_delta_file(old_path, delta_path, old_path, overwrite=True),
    }
    for name, call in calls.items():
        if outcome in ("rebuilt", "up to date"):
            result = call()
            if isinstance(result, bytes):
                assert result == (old if outcome == "up to date" else SAME_SIZE_NEW), name
            else:
                assert result.already_up_to_date == (outcome == "up to date"), name
        else:
            with pytest.raises(DeltaError) as caught:
                call()
            if outcome == "damaged":
                assert caught.value.reason in ("damaged", "result-mismatch"), name
            else:
                assert caught.value.reason == outcome, name
                assert ("bytes" if len(old) != len(SAME_SIZE_OLD) else "SHA-256") in str(caught.value)
    expected_new = SAME_SIZE_NEW if outcome in ("rebuilt", "up to date") else None
    assert (tmp_path / "new").read_bytes() == expected_new if expected_new else not (tmp_path / "new").exists()
    assert existing.read_bytes() == (expected_new or b"kept unless the patch succeeds")
    assert old_path.read_bytes() == (expected_new or old)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["d", "existing", "old"] + (["new"] if expected_new else []))


def test_a_delta_between_equal_files_finds_the_old_file_up_to_date(tmp_path):
    delta = bindelta.make_delta(TEXT, TEXT)
    assert bindelta.check_delta(TEXT, delta).already_up_to_date
    old_path = write(tmp_path / "old", TEXT)
    assert bindelta.apply_delta_file(old_path, write(tmp_path / "d", delta), tmp_path / "new").already_up_to_date
    assert (tmp_path / "new").read_bytes() == TEXT


def test_a_wrong_old_file_sends_nothing_down_a_fifo(tmp_path):
    """A written-through output gets no byte before the old file is known right."""
    delta = write(tmp_path / "d", bindelta.make_delta(SAME_SIZE_OLD, SAME_SIZE_NEW))
    old_path = write(tmp_path / "old", SAME_SIZE_OTHER)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader_thread = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader_thread.start()
    try:
        with pytest.raises(DeltaError) as caught:
            bindelta.apply_delta_file(old_path, delta, fifo)
        assert caught.value.reason == "wrong-old-file"
    finally:
        reader_thread.join(2)
        if reader_thread.is_alive():
            # Still waiting for a writer: the call never opened the FIFO.
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            reader_thread.join(5)
    assert received == [b""]


@pytest.mark.parametrize("codec", bindelta.CODECS)
def test_delta_read_from_a_pipe_and_new_written_to_a_file_object(tmp_path, codec):
    old_path = write(tmp_path / "old", TEXT)
    delta = bindelta.make_delta(TEXT, TEXT_EDITED, codec=codec)
    read_end, write_end = os.pipe()
    feeder = threading.Thread(target=lambda: (os.write(write_end, delta), os.close(write_end)))
    feeder.start()
    out = io.BytesIO()
    with os.fdopen(read_end, "rb") as pipe:
        result = bindelta.apply_delta_file(old_path, pipe, out)
    feeder.join()
    assert out.getvalue() == TEXT_EDITED and result.delta_size == len(delta)
    # A damaged stream is refused as it arrives, with nothing written.
    out = io.BytesIO()
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta_file(old_path, io.BytesIO(delta[:-1]), out)
    assert caught.value.reason == "truncated" and out.getvalue() == b""
    assert bindelta.read_info_file(io.BytesIO(delta)).delta_size == len(delta)


def test_make_delta_file_takes_and_writes_file_objects(tmp_path):
    old_path = write(tmp_path / "old", TEXT)
    out = io.BytesIO()
    info = bindelta.make_delta_file(old_path, io.BytesIO(TEXT_EDITED), out, threads=1)
    assert bindelta.apply_delta(TEXT, out.getvalue()) == TEXT_EDITED
    assert info == bindelta.read_info(out.getvalue())


def test_output_that_is_an_input_is_refused(tmp_path):
    old_path = write(tmp_path / "old", TEXT)
    new_path = write(tmp_path / "new", TEXT_EDITED)
    with pytest.raises(OSError) as caught:
        bindelta.make_delta_file(old_path, new_path, old_path, overwrite=True)
    assert caught.value.errno == errno.EINVAL and old_path.read_bytes() == TEXT
    delta_path = write(tmp_path / "d", bindelta.make_delta(TEXT, TEXT_EDITED))
    with pytest.raises(OSError) as caught:
        bindelta.apply_delta_file(old_path, delta_path, delta_path, overwrite=True)
    assert caught.value.errno == errno.EINVAL


@pytest.mark.parametrize("threads", [-1, 1.5, "2"])
def test_bad_thread_counts(threads):
    with pytest.raises((ValueError, TypeError)):
        bindelta.make_delta(TEXT, TEXT_EDITED, threads=threads)


def test_an_endless_new_stream_is_refused_after_the_limit(tmp_path, monkeypatch):
    """NEW from a pipe is read up to one byte past what may be diffed, not until memory runs out."""
    from bindelta._container import header

    class Endless(io.RawIOBase):
        read_total = 0

        def readable(self) -> bool:
            return True

        def readinto(self, buffer) -> int:
            Endless.read_total += len(buffer)
            buffer[:] = b"x" * len(buffer)
            return len(buffer)

    limit = 1 << 20
    monkeypatch.setattr(header, "MAX_TOTAL_SIZE", limit)
    (tmp_path / "old").write_bytes(TEXT)
    with pytest.raises(DeltaError) as caught:
        bindelta.make_delta_file(tmp_path / "old", io.BufferedReader(Endless()), tmp_path / "d")
    assert caught.value.reason == "too-large"
    assert Endless.read_total <= 2 * limit
    assert not (tmp_path / "d").exists()
