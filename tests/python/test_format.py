"""The delta file container: deltas written by hand from docs/format.md (both
versions), and every way a delta can be damaged."""

from __future__ import annotations

import bz2
import functools
import hashlib
import lzma
import random
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest
import zstandard

import bindelta
from bindelta import DeltaError, core
from bindelta import _native
from support import HEADER_SIZE as HEADER
from support import delta_file, int8, raw_delta_file, raw_lzma2, varint, zigzag

OLD = b"the quick brown fox jumps over the lazy dog; " * 40
NEW = OLD[:700] + b"A NEW SENTENCE, NOT IN THE OLD FILE. " + OLD[700:1500] + b"!" + OLD[1501:]


# ---------------------------------------------------------------------------
# Deltas written from the description in docs/format.md (support.delta_file)


COMPRESS = {
    0: lambda b: b,
    1: lambda b: zstandard.ZstdCompressor(level=19).compress(b)[4:],  # no magic
    2: raw_lzma2,
    3: lambda b: bz2.compress(b),
}

HAND_OLD = b"hello world"
HAND_NEW = b"hello there world!"
# Copy "hello ", insert "there ", copy "world", insert "!".
HAND_RECORDS = [(6, 6, 0), (5, 1, 0)]
VARINT_CONTROL = b"\x06\x05" + b"\x06\x01" + b"\x00\x00"
BE32_CONTROL = b"\x06\x05" + b"\x06\x01" + bytes(8)


@pytest.mark.parametrize(
    "codec, options, control, diff",
    [
        (0, (0x00, 0x00, 0x00), VARINT_CONTROL, bytes(11)),
        (0, (0x10, 0x10, 0x00), BE32_CONTROL, b"\x00"),  # sparse: no non-zero runs
        (1, (0x01, 0x11, 0x01), VARINT_CONTROL, b"\x00"),
        (2, (0x01, 0x01, 0x01), VARINT_CONTROL, bytes(11)),
        (3, (0x01, 0x01, 0x01), VARINT_CONTROL, bytes(11)),
    ],
    ids=["none", "none-be32-sparse", "zstd", "xz", "bzip2"],
)
def test_a_delta_written_from_the_format_description_applies(codec, options, control, diff):
    extra = b"there !"
    compress = COMPRESS[codec]
    sections = tuple(
        compress(raw) if option & 3 else raw
        for raw, option in zip((control, diff, extra), options)
    )
    data = delta_file(HAND_OLD, HAND_NEW, HAND_RECORDS, sections, codec=codec, options=options)
    assert bindelta.apply_delta(HAND_OLD, data) == HAND_NEW
    info = bindelta.read_info(data)
    assert (info.codec, info.old_size, info.new_size, info.record_count) == (
        ["none", "zstd", "xz", "bzip2"][codec], 11, 18, 2
    )
    assert info.new_sha256 == hashlib.sha256(HAND_NEW).hexdigest()


@pytest.mark.parametrize(
    "layout, seeks",
    [(0x00, varint(zigzag(3)) + varint(zigzag(-6)) + b"\x00"),
     (0x10, zigzag(3).to_bytes(4, "big") + zigzag(-6).to_bytes(4, "big") + bytes(4))],
    ids=["varint", "be32"],
)
def test_seeks_move_the_old_position_both_ways(layout, seeks):
    # A leading pure seek to "def", a copy, a seek back to "abc", a copy.
    old, new = b"abcdef", b"defabc"
    control = b"\x00\x03\x03" + b"\x00\x00\x00" + seeks
    data = delta_file(old, new, [(0, 0, 3), (3, 0, -6), (3, 0, 0)], (control, bytes(6), b""),
                      options=(layout, 0, 0))
    assert bindelta.apply_delta(old, data) == new


def wandering_records(rng: random.Random, count: int, old_size: int) -> list[tuple[int, int, int]]:
    """Records whose seeks go to random places in the old bytes, and every
    third hundred records to places 2**31 further on, so that the old
    position wraps around at 32 bits on the way out and back."""
    records = []
    pos = 0
    for n in range(count):
        diff_len, extra_len = rng.choice([(1, 0), (0, 1), (2, 1), (5, 0), (0, 3)])
        target = rng.randrange(old_size) + (2**31 if n // 100 % 3 == 1 else 0)
        seek = (target - pos - diff_len + 2**31) % 2**32 - 2**31
        records.append((diff_len, extra_len, seek))
        pos = target
    return records


@pytest.mark.parametrize("codec", [0, 1, 2, 3], ids=["none", "zstd", "xz", "bzip2"])
@pytest.mark.parametrize("layout", [0x00, 0x10], ids=["varint", "be32"])
def test_many_records_rebuild_what_one_list_of_them_does(codec, layout):
    # Enough records for the reader to take them in several batches, so that
    # the old position has to be carried from one batch to the next.
    rng = random.Random(codec * 2 + layout)
    old = rng.randbytes(3000)
    records = wandering_records(rng, 40_000, len(old))
    diff = rng.randbytes(sum(r[0] for r in records))
    extra = rng.randbytes(sum(r[1] for r in records))
    new = core.patch(old, len(diff) + len(extra), records, diff, extra)
    diff_lens, extra_lens, seeks = zip(*records)
    if layout:
        seek_column = b"".join(zigzag(s).to_bytes(4, "big") for s in seeks)
    else:
        seek_column = b"".join(varint(zigzag(s)) for s in seeks)
    control = b"".join(map(varint, diff_lens)) + b"".join(map(varint, extra_lens)) + seek_column
    method = 1 if codec else 0
    sections = tuple(COMPRESS[codec](raw) for raw in (control, diff, extra))
    data = delta_file(old, new, records, sections, codec=codec,
                      options=(layout | method, method, method))
    assert bindelta.apply_delta(old, data) == new


@pytest.mark.parametrize(
    "records",
    [
        [(1, 0, 3), (0, 0, 4), (0, 0, -2), (2, 1, 0)],
        [(0, 0, 2), (0, 0, 3), (1, 0, 0)],  # pure seeks before anything is made
        [(1, 0, 2**31 - 1), (0, 0, 2**31 - 1), (0, 0, 2), (1, 0, 0)],  # folding wraps
        [(1, 0, -(2**31)), (0, 0, -(2**31)), (1, 0, 0), (0, 0, 9)],
    ],
    ids=["seeks", "leading", "wrap-up", "wrap-down"],
)
def test_writer_folds_pure_seeks_without_changing_the_result(records):
    """Decoded back by the reference reader below, the columns the writer
    encodes make the same new bytes as the engine's records."""
    old = bytes(range(1, 20))
    size = sum(r[0] + r[1] for r in records)
    diff, extra = bytes(range(100, 100 + sum(r[0] for r in records))), b"x" * sum(r[1] for r in records)
    folded = decode_control(*_native.encode_control(records, 0))
    assert not any(r[0] == r[1] == 0 for r in folded[1:])
    assert all(-(2**31) <= r[2] < 2**31 for r in folded) and folded[-1][2] == 0
    assert core.patch(old, size, folded, diff, extra) == core.patch(old, size, records, diff, extra)


def read_varints(data: bytes, count: int, at: int = 0) -> tuple[list[int], int]:
    """Reference reader of ``count`` varints from ``data[at:]``: (values, end)."""
    values = []
    for _ in range(count):
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        values.append(value)
    return values, at


def unzigzag(value: int) -> int:
    return (value >> 1) ^ -(value & 1)


def decode_control(diff_lens: bytes, extra_lens: bytes, seeks: bytes, count: int,
                   be32: bool = False) -> list[tuple[int, int, int]]:
    """Records from the three control columns."""
    d, _ = read_varints(diff_lens, count)
    e, _ = read_varints(extra_lens, count)
    if be32:
        z = [int.from_bytes(seeks[i : i + 4], "big") for i in range(0, 4 * count, 4)]
    else:
        z, _ = read_varints(seeks, count)
    return [(a, b, unzigzag(s)) for a, b, s in zip(d, e, z)]


def test_sparse_diff_section_places_runs_after_their_gaps():
    old = bytes(range(20))
    new = bytearray(old)
    new[3] += 1
    new[10:13] = b"\xaa\xbb\xcc"
    new = bytes(new)
    diff = bytes((n - o) & 0xFF for n, o in zip(new, old))
    # Two runs: one byte after a gap of 3, three bytes after a further gap of 6.
    sparse = varint(2) + varint(3) + varint(6) + varint(1) + varint(3) + diff[3:4] + diff[10:13]
    data = delta_file(old, new, [(20, 0, 0)], (b"\x14\x00\x00", sparse, b""), options=(0, 0x10, 0))
    assert bindelta.apply_delta(old, data) == new


def test_sparse_diff_section_of_many_runs():
    # More runs than the reader takes in one batch.
    rng = random.Random(5)
    block = bytearray()
    gaps, lengths = [], []
    for _ in range(40_000):
        gaps.append(rng.randrange(2, 300))
        lengths.append(rng.randrange(1, 4))
        block += bytes(gaps[-1]) + rng.randbytes(lengths[-1]).replace(b"\0", b"\1")
    block += bytes(7)
    runs = bytes(b for b in block if b)
    sparse = varint(len(gaps)) + b"".join(map(varint, gaps)) + b"".join(map(varint, lengths)) + runs
    old = rng.randbytes(len(block))
    new = bytes((d + o) & 0xFF for d, o in zip(block, old))
    data = delta_file(old, new, [(len(block), 0, 0)], (varint(len(block)) + b"\0\0", sparse, b""),
                      options=(0, 0x10, 0))
    assert bindelta.apply_delta(old, data) == new


def test_writer_output_matches_the_description():
    data = bindelta.make_delta(OLD, NEW, codec="none")
    assert data[:8] == b"\x89BDL\r\n\x1a\n" and data[8] == 2 and data[9] == 0
    assert data[13:21] == int8(len(OLD)) and data[21:29] == int8(len(NEW))
    sizes = [int.from_bytes(data[37 + 8 * i : 45 + 8 * i], "little") for i in range(3)]
    assert HEADER + sum(sizes) == len(data)
    assert data[61:93] == hashlib.sha256(OLD).digest()
    assert data[93:125] == hashlib.sha256(NEW).digest()
    assert int.from_bytes(data[137:141], "little") == zlib.crc32(data[:137])
    start = HEADER
    for i, size in enumerate(sizes):
        crc = int.from_bytes(data[125 + 4 * i : 129 + 4 * i], "little")
        assert crc == zlib.crc32(data[start : start + size])
        start += size


# ---------------------------------------------------------------------------
# Damaged deltas. Header fields are changed with the header checksum redone,
# as a crafted file would be; plain flips and cuts leave it as it is.


def reseal(data: bytes) -> bytes:
    """``data`` with the header checksum recomputed."""
    return data[:137] + zlib.crc32(data[:137]).to_bytes(4, "little") + data[HEADER:]


def put(data: bytes, offset: int, chunk: bytes, *, seal: bool = True) -> bytes:
    out = data[:offset] + chunk + data[offset + len(chunk) :]
    return reseal(out) if seal else out


def flip(data: bytes, offset: int) -> bytes:
    return data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1 :]


def section_start(data: bytes, index: int) -> int:
    sizes = [int.from_bytes(data[37 + 8 * i : 45 + 8 * i], "little") for i in range(3)]
    return HEADER + sum(sizes[:index])


@functools.lru_cache(maxsize=None)
def base(codec: str = "xz") -> bytes:
    data = bindelta.make_delta(OLD, NEW, codec=codec)
    assert all(int.from_bytes(data[37 + 8 * i : 45 + 8 * i], "little") for i in range(3))
    return data


def field(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset : offset + 8], "little")


DAMAGE = {
    # the magic number and the version
    "empty file": (lambda d: b"", "not-delta", "empty"),
    "other file": (lambda d: b"PK\x03\x04" + d[4:], "not-delta", "magic"),
    "line endings LF": (lambda d: d.replace(b"\r\n", b"\n", 1), "damaged", "text mode"),
    "line endings CRLF": (lambda d: d[:8].replace(b"\n", b"\r\n") + d[8:], "damaged", "text mode"),
    "top bit cleared": (lambda d: b"\x09" + d[1:], "damaged", "7-bit"),
    "version 3": (lambda d: put(d, 8, b"\x03"), "unsupported-version", "version 3"),
    "version 0": (lambda d: put(d, 8, b"\x00", seal=False), "unsupported-version", "version 0"),
    # codec and options
    "codec 9": (lambda d: put(d, 9, b"\x09"), "unsupported-codec", "codec 9"),
    "control option": (lambda d: put(d, 10, b"\x03"), "unsupported-codec", "control section"),
    "diff layout": (lambda d: put(d, 11, b"\x21"), "unsupported-codec", "diff section"),
    "extra layout": (lambda d: put(d, 12, b"\x11"), "unsupported-codec", "extra section"),
    "reserved option bit": (lambda d: put(d, 10, b"\x05"), "unsupported-codec", "0x05"),
    # sizes and counts
    "old size": (lambda d: put(d, 13, int8(field(d, 13) + 1)), "wrong-old-file", "bytes"),
    "old size too big": (lambda d: put(d, 13, int8(2**31 - 1)), "damaged", "limit"),
    "sizes too big together": (lambda d: put(d, 21, int8(2**31 - field(d, 13))), "damaged", "together"),
    "new size": (lambda d: put(d, 21, int8(field(d, 21) + 1)), "damaged", "control records make"),
    "negative new size": (lambda d: put(d, 21, int8(-5)), "damaged", "new size field"),
    "negative zero": (lambda d: put(d, 29, (1 << 63).to_bytes(8, "little")), "damaged", "record count field"),
    "record count": (lambda d: put(d, 29, int8(field(d, 29) + 1)), "damaged", "damaged delta"),
    "records beyond new size": (lambda d: put(d, 29, int8(field(d, 21) + 2)), "damaged", "cannot make"),
    "control size": (lambda d: put(d, 37, int8(field(d, 37) + 1)), "truncated", "declared"),
    "diff size": (lambda d: put(d, 45, int8(field(d, 45) - 1)), "damaged", "unexpected byte after"),
    "extra size huge": (lambda d: put(d, 53, int8(2**62)), "truncated", "declared"),
    # digests and checksums
    "new digest": (lambda d: put(d, 100, b"\x00"), "result-mismatch", "SHA-256"),
    "control crc": (lambda d: put(d, 125, b"\x00\x00"), "damaged", "control section fails its checksum"),
    "diff crc": (lambda d: put(d, 129, b"\x00\x00"), "damaged", "diff section fails its checksum"),
    "extra crc": (lambda d: put(d, 133, b"\x00\x00"), "damaged", "extra section fails its checksum"),
    "header checksum": (lambda d: flip(d, 139), "damaged", "header checksum"),
    "header byte": (lambda d: flip(d, 20), "damaged", "header checksum"),
    # truncation and additions
    "cut in the magic": (lambda d: d[:5], "truncated", "header"),
    "cut after the version": (lambda d: d[:9], "truncated", "header"),
    "cut in the header": (lambda d: d[:100], "truncated", "header"),
    "cut after the header": (lambda d: d[:HEADER], "truncated", "declared"),
    "cut in a section": (lambda d: d[: section_start(d, 1) + 3], "truncated", "declared"),
    "last byte cut": (lambda d: d[:-1], "truncated", "declared"),
    "byte added": (lambda d: d + b"\x00", "damaged", "unexpected byte after"),
    # flipped bytes in the sections
    "control byte": (lambda d: flip(d, section_start(d, 0) + 2), "damaged", "control section fails"),
    "diff byte": (lambda d: flip(d, section_start(d, 1) + 2), "damaged", "diff section fails"),
    "extra byte": (lambda d: flip(d, section_start(d, 2) + 2), "damaged", "extra section fails"),
    "last byte": (lambda d: flip(d, len(d) - 1), "damaged", "extra section fails"),
}


@pytest.mark.parametrize("damage, reason, words", DAMAGE.values(), ids=DAMAGE.keys())
def test_each_damage_has_its_own_error(damage, reason, words, tmp_path):
    data = damage(base())
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta(OLD, data)
    assert caught.value.reason == reason
    assert words in str(caught.value)
    assert isinstance(caught.value, ValueError)
    # The same through files: nothing is left at the output path.
    (tmp_path / "old").write_bytes(OLD)
    (tmp_path / "delta").write_bytes(data)
    with pytest.raises(DeltaError):
        bindelta.apply_delta_file(tmp_path / "old", tmp_path / "delta", tmp_path / "new")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["delta", "old"]


def test_a_wrong_old_digest_field_matters_only_when_the_result_fails(tmp_path):
    """The result's SHA-256 proves the old file right, so a header whose old
    digest alone is wrong still rebuilds the new file; with any other damage
    it is what the failure is put down to."""
    data = put(base(), 70, b"\x00")
    assert bindelta.apply_delta(OLD, data) == NEW
    # So does an old file that differs only where no record reads (its
    # last byte: the end of NEW is taken from an earlier repeat).
    assert bindelta.apply_delta(OLD[:-1] + b"?", base()) == NEW
    assert not bindelta.check_delta(OLD, data).already_up_to_date
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta(OLD, put(data, 100, b"\x00"))
    assert caught.value.reason == "wrong-old-file" and "SHA-256" in str(caught.value)


@pytest.mark.parametrize(
    "old", [OLD[:-1], OLD.upper(), b"", NEW[:-1]], ids=["shorter", "same-size", "empty", "near-new"]
)
def test_wrong_old_file_is_refused(old):
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta(old, base())
    assert caught.value.reason == "wrong-old-file"


@pytest.mark.parametrize("codec", ["none", "zstd", "xz", "bzip2"])
@pytest.mark.parametrize("section", [0, 1, 2], ids=["control", "diff", "extra"])
def test_resealed_section_damage_is_caught(codec, section):
    """A section changed along with its checksum: decoding or the final digest catches it."""
    data = base(codec)
    offset = section_start(data, section) + 1
    data = flip(data, offset)
    start = section_start(data, section)
    size = field(data, 37 + 8 * section)
    crc = zlib.crc32(data[start : start + size]).to_bytes(4, "little")
    data = put(data, 125 + 4 * section, crc)
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta(OLD, data)
    assert caught.value.reason in {"damaged", "result-mismatch"}


# ---------------------------------------------------------------------------
# Decompression never goes past the sizes the records allow.


BOMB = bytes(4 << 20)
BOMB_CONTROL = b"\x04\x00\x00"


@pytest.mark.parametrize(
    "codec, options, sections",
    [
        (1, (0x01, 0, 0), lambda: (zstandard.ZstdCompressor(level=3).compress(BOMB)[4:], bytes(4))),
        (2, (0, 0x01, 0), lambda: (BOMB_CONTROL, lzma.compress(
            BOMB, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 0}]))),
        (3, (0, 0x01, 0), lambda: (BOMB_CONTROL, bz2.compress(BOMB, 1))),
    ],
    ids=["zstd-control", "xz-diff", "bzip2-diff"],
)
def test_sections_that_decompress_past_their_records_are_refused(codec, options, sections):
    old, new = b"abc", b"abcd"
    control, diff = sections()
    data = delta_file(old, new, [(4, 0, 0)], (control, diff, b""), codec=codec, options=options)
    assert len(data) < 10_000
    with pytest.raises(DeltaError, match="does not decompress") as caught:
        bindelta.apply_delta(old, data)
    assert caught.value.reason == "damaged"


@pytest.mark.parametrize(
    "records, control, reason_words",
    [
        ([(4, 0, 0)], b"\x04\x00", "does not match the record count"),
        ([(4, 0, 0)], b"\x04\x00\x00\x00", "unexpected bytes"),
        ([(4, 0, 0)], b"\x84\x80\x80\x80\x80\x00\x00\x00", "too long"),
        ([(4, 0, 0)], b"\x84\x00\x00\x00", "shortest form"),  # non-minimal varint
        ([(4, 0, 0)], b"\x03\x00\x00", "make 3 bytes"),
    ],
    ids=["short", "long", "overlong-varint", "padded-varint", "wrong-total"],
)
def test_bad_control_records(records, control, reason_words):
    old, new = b"abc", b"abcd"
    data = delta_file(old, new, records, (control, bytes(4), b""))
    with pytest.raises(DeltaError, match=reason_words) as caught:
        bindelta.apply_delta(old, data)
    assert caught.value.reason == "damaged"


# ---------------------------------------------------------------------------
# Version 2 through the writer: every codec, layout and split choice, and
# the version-1 files written by bindelta 0.1.0.

from pathlib import Path  # noqa: E402

from bindelta._container import codecs, header as hdr, writer  # noqa: E402
from bindelta._container.codecs import CODECS, Hints  # noqa: E402

FIXTURES = Path(__file__).parent / "fixtures" / "v1"


def layout_pair(dense: bool) -> tuple[bytes, bytes]:
    """Old and new bytes with many records; a sparse diff block, or one
    whose differences are dense enough that the plain block is kept."""
    rng = random.Random(11 + dense)
    old = rng.randbytes(40_000)
    new = bytearray()
    for at in range(0, len(old) - 64, 64):
        piece = bytearray(old[at : at + 60])
        for i in range(0, 60, 2 if dense else 20):
            piece[i] ^= 1 + rng.randrange(255)
        new += piece + rng.randbytes(3)
    return old, bytes(new)


@pytest.mark.parametrize("codec", bindelta.CODECS)
@pytest.mark.parametrize("seek_layout", [hdr.SEEK_VARINT, hdr.SEEK_BE32], ids=["varint", "be32"])
@pytest.mark.parametrize("split", [False, True], ids=["joint", "split"])
@pytest.mark.parametrize("dense", [False, True], ids=["sparse", "plain"])
def test_round_trip_for_every_codec_and_layout(codec, seek_layout, split, dense, monkeypatch, tmp_path):
    old, new = layout_pair(dense)
    monkeypatch.setattr(writer, "SPLIT_FROM", 0 if split else 1 << 30)
    delta = core.diff(old, new)
    digests = (hashlib.sha256(old).digest(), hashlib.sha256(new).digest())
    level = bindelta._api.check_codec(codec, None)
    data = writer.Writer(codec, level, Hints(old, False), seek_layout).build(old, new, delta, digests)
    head = hdr.parse(data)
    assert head.layout(hdr.CONTROL) == seek_layout and head.split(hdr.CONTROL) == split
    assert head.layout(hdr.DIFF) == (hdr.DIFF_PLAIN if dense else hdr.DIFF_SPARSE)
    assert head.split(hdr.DIFF) == (split and not dense)
    assert bindelta.apply_delta(old, data) == new
    # The same file through the descriptor path: the old file mapped, the
    # new one written in windows.
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "d").write_bytes(data)
    bindelta.apply_delta_file(tmp_path / "old", tmp_path / "d", tmp_path / "new")
    assert (tmp_path / "new").read_bytes() == new


def _stream_cases() -> dict[str, tuple[bytes, bool]]:
    """Streams for the writer's check of whether compressing pays, and
    whether they do not."""
    rng = random.Random(23)
    far, between = rng.randbytes(1 << 19), rng.randbytes(1 << 19)
    return {
        "random": (far + between, True),
        # Only the repeat 1 MiB back makes it smaller, and no sample holds both copies.
        "random with a far repeat": (far + between + far, False),
        # No repeats, only a skewed byte distribution for xz's coder to gain on.
        "200 byte values": (bytes(rng.choices(range(200), k=1 << 20)), False),
    }


@pytest.mark.parametrize("case", list(_stream_cases()))
def test_streams_that_would_not_compress_are_found_by_cheap_evidence(case):
    data, incompressible = _stream_cases()[case]
    assert codecs.incompressible(data, codecs.KINDS["extra"]) == incompressible


@pytest.mark.parametrize("codec", ["xz", "zstd", "bzip2"])
def test_an_incompressible_stream_is_stored_as_it_is(codec):
    data = _stream_cases()["random"][0]
    level = bindelta._api.check_codec(codec, None)
    assert CODECS[codec].compress(data, level, "extra", Hints(None, False)) == (hdr.STORED, [data])


@pytest.mark.parametrize("case", ["compressible", "incompressible"])
def test_a_long_xz_stream_is_compressed_in_pieces_that_decode_as_one(case, monkeypatch):
    monkeypatch.setattr(codecs, "XZ_CUT", 1 << 18)
    rng = random.Random(5)
    size = (5 << 18) + 77
    if case == "compressible":
        words = [rng.randbytes(rng.randrange(2, 12)) for _ in range(300)]
        data = b"".join(rng.choices(words, k=size // 2))[:size]
    else:
        data = rng.randbytes(size)
    xz = CODECS["xz"]
    hints = Hints(None, False)
    assert len(xz.cuts(data, "runs", hints)) == 6
    serial = xz.compress(data, 9, "runs", hints)
    with ThreadPoolExecutor(3) as pool:
        assert xz.compress_with(pool.submit, data, 9, "runs", hints)() == serial
    method, stored = serial
    if case == "incompressible":
        assert serial == (hdr.STORED, [data])
        return
    whole = xz.filters(False, len(data), None, 0)
    assert method == hdr.COMPRESSED
    assert lzma.decompress(b"".join(stored), format=lzma.FORMAT_RAW, filters=whole) == data
    decoded = xz.pieces(method, iter(stored), len(data), True, codecs.KINDS["runs"], None)
    assert b"".join(decoded) == data


def test_an_x86_stream_stays_whole(monkeypatch):
    monkeypatch.setattr(codecs, "XZ_CUT", 1 << 12)
    data = bytes(range(256)) * 64
    assert len(CODECS["xz"].cuts(data, "extra", Hints(None, True))) == 1
    assert len(CODECS["xz"].cuts(data, "extra", Hints(None, False))) == 4


def test_a_stream_found_in_the_old_file_is_compressed_against_it():
    data = _stream_cases()["random"][0]
    level = bindelta._api.check_codec("zstd", None)
    method, stored = CODECS["zstd"].compress(data, level, "extra", Hints(b"x" + data, False))
    assert method == hdr.VARIANT and sum(map(len, stored)) < len(data) // 100


@pytest.mark.parametrize("delta_path", sorted(FIXTURES.glob("*.delta")), ids=lambda p: p.name)
def test_version_1_files_still_apply(delta_path, tmp_path):
    name = delta_path.name.split(".")[0]
    old, new = (FIXTURES / f"{name}.old").read_bytes(), (FIXTURES / f"{name}.new").read_bytes()
    data = delta_path.read_bytes()
    assert bindelta.read_info(data).version == 1
    assert bindelta.apply_delta(old, data) == new
    bindelta.apply_delta_file(FIXTURES / f"{name}.old", delta_path, tmp_path / "new")
    assert (tmp_path / "new").read_bytes() == new


def fold(records):
    """Reference folding: pure seeks join the previous record's seek
    (wrapped to 32 bits), and the last seek becomes 0."""
    out = []
    for d, e, s in records:
        if d == e == 0 and out:
            out[-1] = (out[-1][0], out[-1][1], (out[-1][2] + s + 2**31) % 2**32 - 2**31)
        else:
            out.append((d, e, s))
    if out:
        out[-1] = (out[-1][0], out[-1][1], 0)
    return out


def unpack_v2(data: bytes) -> tuple[list[tuple[int, int, int]], bytes, bytes]:
    """Records and blocks of a version-2 file of codec none or xz, read
    back with the reference readers here."""
    head = hdr.parse(data)
    raw = lambda method, part: (lzma.decompress(  # noqa: E731
        part, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 26}])
        if method else part)
    (c0, c1), (d0, d1), (e0, e1) = head.bounds()
    n = head.record_count
    be32 = head.layout(hdr.CONTROL) == 1

    def parts(section: bytes, lead: bool) -> list[bytes]:
        at, out, sizes = 0, [], []
        if lead:
            _, at = read_varints(section, 1)
        for _ in range(3):
            method = section[at]
            (stored, decoded), at = read_varints(section, 2, at + 1)
            sizes.append((method, stored))
        for method, stored in sizes:
            out.append(raw(method, section[at : at + stored]))
            at += stored
        return out

    control = data[c0:c1]
    if head.split(hdr.CONTROL):
        columns = parts(control, True)
    else:
        control = raw(head.method(hdr.CONTROL), control)
        _, end0 = read_varints(control, n)
        _, end1 = read_varints(control, n, end0)
        columns = [control[:end0], control[end0:end1], control[end1:]]
    records = decode_control(*columns, n, be32)
    size = sum(r[0] for r in records)
    diff = data[d0:d1]
    if head.layout(hdr.DIFF) == hdr.DIFF_SPARSE:
        if head.split(hdr.DIFF):
            gaps, lengths, runs = parts(diff, False)
            count = len(read_varints(lengths, len([b for b in lengths if b < 0x80]))[0])
        else:
            diff = raw(head.method(hdr.DIFF), diff)
            (count,), at = read_varints(diff, 1)
            _, g_end = read_varints(diff, count, at)
            _, l_end = read_varints(diff, count, g_end)
            gaps, lengths, runs = diff[at:g_end], diff[g_end:l_end], diff[l_end:]
        block = bytearray(size)
        pos = run_at = 0
        for gap, length in zip(read_varints(gaps, count)[0], read_varints(lengths, count)[0]):
            pos += gap
            block[pos : pos + length] = runs[run_at : run_at + length]
            pos += length
            run_at += length
        diff = bytes(block)
    else:
        diff = raw(head.method(hdr.DIFF), diff)
    return records, diff, raw(head.method(hdr.EXTRA), data[e0:e1])


@pytest.mark.parametrize("codec", ["none", "xz"])
@pytest.mark.parametrize("split", [False, True], ids=["joint", "split"])
def test_the_engine_delta_inside_a_file_is_core_diffs(codec, split, monkeypatch):
    old, new = layout_pair(dense=False)
    monkeypatch.setattr(writer, "SPLIT_FROM", 0 if split else 1 << 30)
    records, diff, extra = core.diff(old, new)
    data = bindelta.make_delta(old, new, codec=codec)
    assert bindelta.read_info(data).record_count > 100  # not the literal form
    assert unpack_v2(data) == (fold(records), diff, extra)


# ---------------------------------------------------------------------------
# Version 2 files crafted to be refused: each before any large allocation.

from memory_checks import traced_peak  # noqa: E402


def v2_file(sections: tuple[bytes, bytes, bytes], options: tuple[int, int, int], *, codec: str = "none",
            old: bytes = b"", new_size: int = 3, records: int = 1, old_size: int | None = None) -> bytes:
    head = hdr.Header(
        version=2, codec=codec, options=options,
        old_size=len(old) if old_size is None else old_size, new_size=new_size,
        record_count=records, stored_sizes=tuple(len(s) for s in sections),
        old_sha256=hashlib.sha256(old).digest(), new_sha256=bytes(32),
        checksums=tuple(zlib.crc32(s) for s in sections),
    )
    return hdr.pack(head) + b"".join(sections)


def table(lead, *parts):
    """A split section: (method, stored bytes, decoded size) per part."""
    out = b"" if lead is None else varint(lead)
    for method, stored, decoded in parts:
        out += bytes([method]) + varint(len(stored)) + varint(decoded)
    return out + b"".join(p for _, p, _ in parts)


XZ_BOMB = lzma.compress(bytes(8 << 20), format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "preset": 0}])
SPLIT = hdr.SPLIT
V2_REFUSALS = {
    "zstd dictionary on the control section":
        (v2_file((zstd_c := zstandard.ZstdCompressor().compress(b"\0\3\0")[4:], b"", b"abc"),
                 (0x02, 0, 0), codec="zstd"), "unsupported-codec", "control section"),
    "zstd dictionary on the diff section":
        (v2_file((b"\3\0\0", b"\1", b""), (0, 0x02, 0), codec="zstd"), "unsupported-codec", "diff"),
    "zstd dictionary from an old file beyond 32 MiB":
        (v2_file((b"\0\3\0", b"", b"abc"), (0, 0, 0x02), codec="zstd", old_size=33 << 20),
         "unsupported-codec", "dictionary"),
    "split extra section": (v2_file((b"\0\3\0", b"", b"abc"), (0, 0, SPLIT)), "unsupported-codec", "extra"),
    "split plain diff": (v2_file((b"\3\0\0", b"\1", b""), (0, SPLIT, 0)), "unsupported-codec", "diff"),
    "split with a method": (v2_file((b"\0\3\0", b"", b"abc"), (SPLIT | 1, 0, 0), codec="xz"),
                            "unsupported-codec", "control"),
    "control larger than its records allow":
        (v2_file((bytes(15 + hdr.TABLE_MAX + 1), b"", b"abc"), (0, 0, 0)), "damaged", "cannot fit"),
    "extra larger than the new size": (v2_file((b"\0\3\0", b"", b"abcd"), (0, 0, 0)), "damaged", "cannot fit"),
    "joint control decoding past 1 MiB":
        (v2_file((XZ_BOMB, b"", b"abc"), (1, 0, 0), codec="xz", new_size=1 << 20, records=1 << 20),
         "damaged", "does not decompress"),
    "split table with an unknown method":
        (v2_file((table(0, (2, b"\0", 1), (0, b"\3", 1), (0, b"\0", 1)), b"", b"abc"), (SPLIT, 0, 0)),
         "unsupported-codec", "method 2"),
    "split part compressed to more than it holds":
        (v2_file((table(0, (1, b"\0\0", 1), (0, b"\3", 1), (0, b"\0", 1)), b"", b"abc"), (SPLIT, 0, 0),
                 codec="xz"), "damaged", "do not fit"),
    "split parts short of the section":
        (v2_file((table(0, (0, b"\0", 1), (0, b"\3", 1), (0, b"\0", 1)) + b"\0", b"", b"abc"),
                 (SPLIT, 0, 0)), "damaged", "do not fill"),
    "split table cut short": (v2_file((b"\0\0", b"", b"abc"), (SPLIT, 0, 0)), "damaged", "ends early"),
    "split diff total beyond the new size":
        (v2_file((table(9, (0, b"\0", 1), (0, b"\3", 1), (0, b"\0", 1)), b"", b"abc"), (SPLIT, 0, 0)),
         "damaged", "more diff bytes"),
    "split columns beyond the record count":
        (v2_file((table(0, (0, b"\0" * 6, 6), (0, b"\3", 1), (0, b"\0", 1)), b"", b"abc"), (SPLIT, 0, 0)),
         "damaged", "do not fit the record count"),
    "sparse gaps beyond their runs":
        (v2_file((b"\3\0\0", table(None, (0, b"\1" * 6, 6), (0, b"\1", 1), (0, b"\1", 1)), b""),
                 (0, 0x10 | SPLIT, 0), new_size=3), "damaged", "do not fit"),
    "sparse run of no bytes":
        (v2_file((b"\3\0\0", table(None, (0, b"\1", 1), (0, b"\0", 1), (0, b"", 0)), b""),
                 (0, 0x10 | SPLIT, 0), new_size=3), "damaged", "do not fit"),
    "sparse gap of 0 after the first run":
        (v2_file((b"\x0a\0\0", varint(2) + b"\1\0" + b"\1\1" + b"\5\6", b""), (0, 0x10, 0),
                 new_size=10),
         "damaged", "do not fit"),
}


@pytest.mark.parametrize("data, reason, words", V2_REFUSALS.values(), ids=V2_REFUSALS.keys())
def test_version_2_refusals(data, reason, words):
    outcome, peak, _ = traced_peak(lambda: bindelta.apply_delta(b"", data))
    assert isinstance(outcome, DeltaError), outcome
    assert (outcome.reason, words in str(outcome)) == (reason, True), str(outcome)
    # At most a joint section of 1 MiB is held, with a copy while joined.
    assert peak < (4 << 20) + 4 * len(data)


def test_a_huge_sparse_file_declaring_a_tiny_new_file_is_refused_at_once(tmp_path):
    # Stored sizes are checked against the declared new size before a
    # single section byte is read.
    data = v2_file((b"\0\3\0", b"", b"abc"), (0, 0, 0))
    path = tmp_path / "d"
    with open(path, "wb") as f:
        f.write(data[: hdr.FIELDS["stored_sizes"][0]])
    head = hdr.parse(data)
    huge = hdr.pack(hdr.Header(**{**vars(head), "stored_sizes": (3, 0, 3 << 30)}))
    with open(path, "wb") as f:
        f.write(huge)
        f.truncate(len(huge) + 3 + (3 << 30))
    outcome, peak, _ = traced_peak(lambda: bindelta.read_info_file(path))
    assert isinstance(outcome, DeltaError) and "cannot fit" in str(outcome)
    assert peak < 1 << 20


# ---------------------------------------------------------------------------
# The xz literal of an x86 image coded against the old file (method 3)

import dataclasses  # noqa: E402
import signal  # noqa: E402

V2_FIXTURES = Path(__file__).parent / "fixtures" / "v2"
EM_X86_64, EM_ARM = 62, 40


def elf_pair(old_size: int = 12_000, machine: int = EM_X86_64) -> tuple[bytes, bytes]:
    """An ELF image and its next build: every 48 new bytes are 20 bytes
    taken from the old image in order and 28 new ones, so that under 60% of
    the new bytes stay in place (the literal form), while the old image
    still holds much of the new one. The old bytes are random, the new ones
    a few 4-byte words: compressible without the old file too."""
    rng = random.Random(86)
    head = (b"\x7fELF\x02\x01\x01" + bytes(9) + (3).to_bytes(2, "little")
            + machine.to_bytes(2, "little") + bytes(44))
    old = head + rng.randbytes(old_size - len(head))
    words = [rng.randbytes(4) for _ in range(16)]
    new = head + b"".join(old[at:at + 20] + b"".join(rng.choices(words, k=7))
                          for at in range(len(head), len(old), 20))
    return old, new


OLD_X86, NEW_X86 = elf_pair()


def with_extra(data: bytes, extra: bytes) -> bytes:
    """The file ``data`` with another extra section, its header made to agree."""
    head = hdr.parse(data)
    start = head.bounds()[hdr.EXTRA][0]
    fixed = dataclasses.replace(head, stored_sizes=head.stored_sizes[:2] + (len(extra),),
                                checksums=head.checksums[:2] + (zlib.crc32(extra),))
    return hdr.pack(fixed) + data[HEADER:start] + extra


@pytest.mark.parametrize(
    "codec, machine, cap, method",
    [
        ("xz", EM_X86_64, None, hdr.X86_OLD_DICTIONARY),
        ("xz", EM_ARM, None, hdr.COMPRESSED),  # no x86 filter, and no old file then
        ("xz", EM_X86_64, len(OLD_X86), hdr.VARIANT),  # the new file beyond the cap
        ("xz", EM_X86_64, len(OLD_X86) - 1, hdr.VARIANT),  # both
        ("zstd", EM_X86_64, None, hdr.VARIANT),  # zstd's own old-file dictionary
    ],
    ids=["x86", "arm", "new-beyond-cap", "both-beyond-cap", "zstd"],
)
def test_the_x86_literal_is_coded_against_the_old_file_only_within_the_cap(
        codec, machine, cap, method, monkeypatch, tmp_path):
    old, new = elf_pair(machine=machine)
    assert len(new) > len(old)
    if cap is not None:
        monkeypatch.setattr(hdr, "XZ_DICT_FILE_MAX", cap)
    data = bindelta.make_delta(old, new, codec=codec)
    head = hdr.parse(data)
    assert (head.record_count, head.stored_sizes[hdr.DIFF], head.method(hdr.EXTRA)) == (1, 0, method)
    if method == hdr.X86_OLD_DICTIONARY:
        # Half the new bytes are in the old file: the dictionary finds them.
        assert head.stored_sizes[hdr.EXTRA] < 0.7 * len(new)
    assert bindelta.apply_delta(old, data) == new
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "d").write_bytes(data)
    bindelta.apply_delta_file(tmp_path / "old", tmp_path / "d", tmp_path / "new")
    assert (tmp_path / "new").read_bytes() == new


@pytest.mark.parametrize("in_old, method", [(True, hdr.X86_OLD_DICTIONARY), (False, hdr.STORED)],
                         ids=["half-in-the-old-file", "packed"])
def test_an_x86_literal_that_does_not_compress_alone_is_checked_against_the_old_file(
        in_old, method, monkeypatch):
    # Random new bytes, every other 20 of them found in the old file or not:
    # only the check against the old file tells the two apart, and a packed
    # image is stored without the slow attempt to compress it.
    monkeypatch.setattr(codecs, "CHECK_FROM", 1 << 12)
    monkeypatch.setattr(codecs, "SAMPLE", 1 << 10)  # samples that do not overlap
    attempts = []
    compress = _native.lzma2_compress
    monkeypatch.setattr(_native, "lzma2_compress", lambda *a, **k: attempts.append(1) or compress(*a, **k))
    rng = random.Random(7)
    old = OLD_X86[:64] + rng.randbytes(12_000)
    source = old if in_old else rng.randbytes(len(old))
    new = OLD_X86[:64] + b"".join(source[at : at + 20] + rng.randbytes(20) for at in range(64, len(old), 20))
    data = bindelta.make_delta(old, new)
    head = hdr.parse(data)
    assert (head.record_count, head.method(hdr.EXTRA), len(attempts)) == (1, method, int(in_old))
    assert bindelta.apply_delta(old, data) == new


def test_a_delta_of_an_x86_image_is_not_coded_against_the_old_file():
    # A call inserted every 1000 bytes: the rest stays in place.
    new = b"".join(OLD_X86[at : at + 1000] + b"\xe8\1\2\3\4" for at in range(0, len(OLD_X86), 1000))
    data = bindelta.make_delta(OLD_X86, new)
    head = hdr.parse(data)
    assert (head.record_count > 1, head.method(hdr.EXTRA)) == (True, hdr.VARIANT)
    assert bindelta.apply_delta(OLD_X86, data) == new


def _literal_damage() -> dict[str, tuple[bytes, bytes, str, str]]:
    data = bindelta.make_delta(OLD_X86, NEW_X86)
    start, end = hdr.parse(data).bounds()[hdr.EXTRA]
    extra = data[start:end]
    other_old = OLD_X86[:64] + bytes(len(OLD_X86) - 64)
    return {
        # A first chunk that is none of LZMA2's.
        "corrupt stream": (OLD_X86, with_extra(data, b"\x03" + extra[1:]), "damaged", "corrupt LZMA2 data"),
        "stream cut short": (OLD_X86, with_extra(data, extra[:-40]), "damaged", "ends early"),
        "bytes after the stream": (OLD_X86, with_extra(data, extra + b"\0"), "damaged", "does not end"),
        "old file of the same size": (other_old, data, "wrong-old-file", "SHA-256"),
        "old file of another size": (OLD_X86[:-1], data, "wrong-old-file", "bytes"),
    }


LITERAL_DAMAGE = _literal_damage()


@pytest.mark.parametrize("old, data, reason, words", LITERAL_DAMAGE.values(), ids=LITERAL_DAMAGE.keys())
def test_damage_to_a_literal_coded_against_the_old_file(old, data, reason, words, tmp_path):
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta(old, data)
    assert (caught.value.reason, words in str(caught.value)) == (reason, True), str(caught.value)
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "d").write_bytes(data)
    with pytest.raises(DeltaError) as caught:
        bindelta.apply_delta_file(tmp_path / "old", tmp_path / "d", tmp_path / "new")
    assert caught.value.reason == reason
    assert not (tmp_path / "new").exists()


CAP = hdr.XZ_DICT_FILE_MAX
OLD_DICTIONARY_REFUSALS = {
    "on the control section": (dict(options=(3, 0, 0)), "control section"),
    "on the diff section": (dict(options=(0, 3, 0), sections=(b"\3\0\0", b"\1", b"")), "diff section"),
    "with codec zstd": (dict(codec=1), "codec zstd"),
    "with codec bzip2": (dict(codec=3), "codec bzip2"),
    "in version 1": (dict(version=1), "0x03"),
    "in a delta of two records": (dict(records=2, sections=(b"\0\0\2\1\0\0", b"", b"abc")), "coded against"),
    "with a diff section": (dict(sections=(b"\1\2\0", b"\1", b"ab")), "coded against"),
    "from an empty old file": (dict(old_size=0), "coded against"),
    "from an old file beyond the cap": (dict(old_size=CAP + 1), "coded against"),
    "for a new file beyond the cap": (dict(new_size=CAP + 1), "coded against"),
}


@pytest.mark.parametrize("changes, words", OLD_DICTIONARY_REFUSALS.values(), ids=OLD_DICTIONARY_REFUSALS.keys())
def test_the_old_file_dictionary_is_refused_where_no_writer_uses_it(changes, words):
    # One record making 3 bytes from the extra section, coded with method 3.
    fields = dict(sections=(b"\0\3\0", b"", b"abc"), options=(0, 0, 3), codec=2, version=2,
                  old_size=5, new_size=3, records=1)
    fields.update(changes)
    sizes = {name: int8(fields.pop(name)) for name in ("old_size", "new_size")}
    data = raw_delta_file(**fields, fields=sizes)
    outcome, peak, _ = traced_peak(lambda: bindelta.apply_delta(b"", data))
    assert isinstance(outcome, DeltaError), outcome
    assert (outcome.reason, words in str(outcome)) == ("unsupported-codec", True), str(outcome)
    assert peak < 1 << 20


def test_a_version_2_file_coded_against_the_old_file_still_applies(tmp_path):
    old, new = (V2_FIXTURES / "x86-literal.old").read_bytes(), (V2_FIXTURES / "x86-literal.new").read_bytes()
    path = V2_FIXTURES / "x86-literal.xz.delta"
    data = path.read_bytes()
    head = hdr.parse(data)
    assert (head.version, head.method(hdr.EXTRA)) == (2, hdr.X86_OLD_DICTIONARY)
    assert bindelta.apply_delta(old, data) == new
    bindelta.apply_delta_file(V2_FIXTURES / "x86-literal.old", path, tmp_path / "new")
    assert (tmp_path / "new").read_bytes() == new


# The binding of liblzma itself

SETTINGS = dict(x86=False, preset=6, lc=3, lp=0, pb=2, dict_size=1 << 20)


def _lzma2_cases() -> dict[str, tuple[bytes, bytes, bool]]:
    rng = random.Random(3)
    text = b"".join(b"line %d of the old text\n" % i for i in range(4000))
    return {
        "empty": (b"", b"", False),
        "empty with a dictionary": (b"", text, False),
        "found in the dictionary": (text[5000:60000], text, False),
        # Beyond the first output buffer, which then grows.
        "incompressible": (rng.randbytes(300_000), text, False),
        "x86 calls": (b"".join(b"\xe8" + rng.randbytes(4) + b"\x90" * 11 for _ in range(4000)), b"", True),
    }


def drive(decoder: _native.Lzma2Decompressor, stream: bytes, piece: int, max_length: int) -> bytes:
    """Decodes ``stream`` fed in pieces, as the reader does: new input only
    when the decoder asks for it."""
    out = []
    at = 0
    while not decoder.eof:
        data = b""
        if decoder.needs_input:
            data = stream[at : at + piece]
            assert data, "the decoder asks for more than the stream holds"
            at += len(data)
        out.append(decoder.decompress(data, max_length))
        assert max_length < 0 or len(out[-1]) <= max_length
    assert at == len(stream) and decoder.unused_data == b""
    return b"".join(out)


@pytest.mark.parametrize("case", list(_lzma2_cases()))
@pytest.mark.parametrize("piece, max_length", [(1 << 20, -1), (1 << 20, 1 << 18), (7, 1000)],
                         ids=["unbounded", "whole", "small"])
def test_lzma2_with_a_preset_dictionary_round_trips(case, piece, max_length):
    data, dictionary, x86 = _lzma2_cases()[case]
    settings = {**SETTINGS, "x86": x86}
    stream = _native.lzma2_compress(data, dictionary, **settings)
    decoder = _native.Lzma2Decompressor(dictionary, x86=x86, dict_size=settings["dict_size"])
    assert drive(decoder, stream, piece, max_length) == data
    if not dictionary:
        # The very stream Python's lzma writes for the same settings.
        lzma2 = {"id": lzma.FILTER_LZMA2, **{k: v for k, v in settings.items() if k != "x86"}}
        filters = [{"id": lzma.FILTER_X86}, lzma2] if x86 else [lzma2]
        assert stream == lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    elif case == "found in the dictionary":
        assert len(stream) < 100
        # Another dictionary of the same size does not give the data back.
        other = _native.Lzma2Decompressor(dictionary[::-1], x86=False, dict_size=1 << 20)
        try:
            assert other.decompress(stream) != data
        except ValueError:
            pass


@pytest.mark.parametrize(
    "settings",
    [dict(preset=10), dict(lc=3, lp=2), dict(pb=5), dict(dict_size=4095), dict(lc=-1),
     dict(dict_size=1 << 32)],
    ids=["preset", "lc+lp", "pb", "small-dictionary", "negative", "huge-dictionary"],
)
def test_lzma2_settings_liblzma_refuses_raise_value_error(settings):
    with pytest.raises(ValueError, match="LZMA2"):
        _native.lzma2_compress(b"data", b"dictionary", **{**SETTINGS, **settings})


def test_the_lzma2_decoder_behaves_as_lzma_decompressor():
    data, dictionary, _ = _lzma2_cases()["found in the dictionary"]
    stream = _native.lzma2_compress(data, dictionary, **SETTINGS)

    def decoder() -> _native.Lzma2Decompressor:
        return _native.Lzma2Decompressor(dictionary, x86=False, dict_size=1 << 20)

    # Cut short: what there is, and a call for more.
    cut = decoder()
    assert data.startswith(cut.decompress(stream[:-3])) and (cut.eof, cut.needs_input) == (False, True)
    # A full output holds the rest back until asked, even without input.
    held = decoder()
    first = held.decompress(stream, 100)
    assert (len(first), held.needs_input) == (100, False)
    assert first + held.decompress(b"") == data
    # Input given while output is held back queues behind what is left.
    queued = decoder()
    out = b"".join(queued.decompress(stream[at : at + 5], 50) for at in range(0, len(stream), 5))
    while not queued.eof:
        out += queued.decompress(b"", 50)
    assert out == data
    # Bytes after the end are kept aside; after the end nothing decodes.
    done = decoder()
    assert done.decompress(stream + b"tail") == data and done.eof and done.unused_data == b"tail"
    with pytest.raises(EOFError):
        done.decompress(b"more")
    with pytest.raises(ValueError, match="corrupt"):
        decoder().decompress(b"\x03" + stream[1:])
    with pytest.raises(TypeError):
        decoder().decompress(bytearray(stream))  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        _native.Lzma2Decompressor(b"", x86=False, dict_size=1 << 32)


class Alarm(Exception):
    pass


def test_a_signal_ends_a_long_lzma2_compress():
    def raise_alarm(signum, frame):
        raise Alarm

    data = random.Random(4).randbytes(8 << 20)
    previous = signal.signal(signal.SIGALRM, raise_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(Alarm):
            _native.lzma2_compress(data, b"", **{**SETTINGS, "preset": 9})
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
