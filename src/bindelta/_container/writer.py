"""The version-2 writer: one pass, each stream laid out and compressed once.

The layout and method of each section come from cheap evidence rather than
from trying candidates: the corpus measurements behind each rule are in
bench/container.py.
"""

from __future__ import annotations

import hashlib
import zlib
from typing import TYPE_CHECKING, Callable, List, Optional, Sequence, Tuple

from bindelta import _native
from bindelta._container import header as hdr
from bindelta._container.codecs import CODECS, KINDS, Chunks, Hints, Zstd, run_now

if TYPE_CHECKING:
    from concurrent.futures import Executor  # loaded by whoever passes a pool

Record = Tuple[int, int, int]
EngineDelta = Tuple[List[Record], bytes, bytes]
# A diff block's sparse columns: gaps, run lengths, runs.
Sparse = Tuple[bytes, bytes, bytes]
# A stream or section being compressed: called, it gives (option bits,
# stored chunks), waiting for the pool when there is one.
Packed = Tuple[int, Chunks]
Pending = Callable[[], Packed]
Digests = Tuple[bytes, bytes]

# Columns this long or longer are compressed one by one (split): each
# column's own statistics then pay for the few bytes each stream costs (on
# the corpus from about 50 KiB of columns; at 26 KiB joint is still smaller).
SPLIT_FROM = 32 << 10
# Control columns this short are laid out both ways and the smaller kept:
# a few microseconds of work where the choice matters most for the size.
BOTH_SEEK_LAYOUTS_BELOW = 4 << 10
# The literal form (the new file whole as extra bytes) is built instead of
# the delta when the new bytes the old file gives exactly are below this
# share: on the corpus it wins at 45% and loses from 93% on.
LITERAL_BELOW = 0.6
# From this share on, a literal compressed without the old file is not
# tried at all: at most a tenth of the new bytes are not taken as they are,
# and the estimate that would decide costs up to a fifth of the writer's
# time (0.17 s on oxlint). A zstd literal that has the old file as its
# dictionary is still tried (it wins on sass at 99.85%).
DELTA_ONLY_FROM = 0.9


def looks_like_x86(data: bytes) -> bool:
    """True for ELF, PE and Mach-O images built for x86 or x86-64."""
    if data[:4] == b"\x7fELF" and len(data) >= 20:
        machine = int.from_bytes(data[18:20], "little" if data[5] == 1 else "big")
        return machine in (3, 62)  # EM_386, EM_X86_64
    if data[:2] == b"MZ" and len(data) >= 64:
        pe = int.from_bytes(data[60:64], "little")
        if data[pe : pe + 4] == b"PE\0\0":
            return int.from_bytes(data[pe + 4 : pe + 6], "little") in (0x14C, 0x8664)
        return False
    if data[:4] in (b"\xce\xfa\xed\xfe", b"\xcf\xfa\xed\xfe") and len(data) >= 8:
        return int.from_bytes(data[4:8], "little") in (7, 0x01000007)
    return False


def varint(value: int) -> bytes:
    """An unsigned LEB128 varint."""
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


class Writer:
    """Writes delta files of one codec and level."""

    def __init__(self, codec: str, level: int, hints: Hints, seek_layout: Optional[int] = None,
                 pool: Optional[Executor] = None) -> None:
        self.codec = CODECS[codec]
        self.level = level
        self.hints = hints
        # With a pool the streams of a file are compressed at once.
        self.pool = pool
        # The 4-byte seek column suits LZMA's models, varints the others
        # (bench/container.py --probe).
        self.forced_layout = seek_layout
        if seek_layout is None:
            seek_layout = hdr.SEEK_BE32 if codec == "xz" else hdr.SEEK_VARINT
        self.seek_layout = seek_layout

    def control(self, records: List[Record], diff_size: int, seek_layout: int) -> Tuple[int, int, Pending]:
        """(record count, seek layout bits, compressed section) of the control section."""
        diff_lens, extra_lens, seeks, count = _native.encode_control(records, seek_layout)
        if not count:
            return 0, 0, _done((hdr.STORED, []))
        return count, seek_layout << 4, self.section(
            [(diff_lens, "diff lengths"), (extra_lens, "extra lengths"), (seeks, "seeks")],
            (lambda: diff_lens + extra_lens + seeks, "control"), lead=varint(diff_size),
        )

    def build(self, old: bytes, new: bytes, delta: EngineDelta, digests: Digests) -> bytes:
        """The file for exactly this engine delta (``digests``: SHA-256 of old and new)."""
        return b"".join(self.chunks(old, new, delta, digests))

    def chunks(self, old: bytes, new: bytes, delta: EngineDelta, digests: Digests,
               sparse: Optional[Sparse] = None) -> Chunks:
        """:meth:`build`'s file in the pieces it is made of, header first
        (``sparse``: the diff block's sparse columns, when known)."""
        records, diff_block, extra_block = delta
        # Every stream is handed out before any is waited for, so that with
        # a pool they are compressed at once: the extra block, one stream,
        # before the diff section's columns, which may come in pieces.
        count, control_layout, control_part = self.control(records, len(diff_block), self.seek_layout)
        literal = count == 1 and not diff_block
        extra_part = self.stream(extra_block, "literal" if literal else "extra")
        diff_layout, diff_part = 0, _done((hdr.STORED, []))
        if diff_block:
            gaps, lengths, runs = sparse or _native.sparse_encode(diff_block)
            run_count = varint(_count_varints(lengths))
            if len(run_count) + len(gaps) + len(lengths) + len(runs) < len(diff_block):
                diff_layout = hdr.DIFF_SPARSE << 4
                diff_part = self.section(
                    [(gaps, "gaps"), (lengths, "run lengths"), (runs, "runs")],
                    (lambda: run_count + gaps + lengths + runs, "sparse diff"),
                )
            else:
                diff_part = self.stream(diff_block, "diff")

        control_method, control = control_part()
        control_option = control_layout | control_method
        if self.forced_layout is None and 0 < _size(control) < BOTH_SEEK_LAYOUTS_BELOW:
            _, other_layout, other_part = self.control(records, len(diff_block), 1 - self.seek_layout)
            other_method, other = other_part()
            if _size(other) < _size(control):
                control_option, control = other_layout | other_method, other
        diff_method, diff_stored = diff_part()
        extra_method, extra_stored = extra_part()
        stored = (control, diff_stored, extra_stored)
        header = hdr.Header(
            version=hdr.VERSION,
            codec=self.codec.name,
            options=(control_option, diff_layout | diff_method, extra_method),
            old_size=len(old),
            new_size=len(new),
            record_count=count,
            stored_sizes=(_size(stored[0]), _size(stored[1]), _size(stored[2])),
            old_sha256=digests[0],
            new_sha256=digests[1],
            checksums=(_crc32(stored[0]), _crc32(stored[1]), _crc32(stored[2])),
        )
        return [hdr.pack(header), *stored[0], *stored[1], *stored[2]]

    def stream(self, data: bytes, kind: str) -> Pending:
        if not data:
            return _done((hdr.STORED, []))
        submit = run_now if self.pool is None else self.pool.submit
        return self.codec.compress_with(submit, data, self.level, kind, self.hints)

    def section(self, parts: Sequence[Tuple[bytes, str]], joint: Tuple[Callable[[], bytes], str],
                lead: bytes = b"") -> Pending:
        """(option bits, stored chunks) of a section of columns.

        Short columns go together as one stream (``joint``: what lays them
        out so, and its kind); longer ones each get their own stream, after
        a table led by ``lead`` that gives each part's method, stored and
        decoded sizes. Columns are joined only when they go together.
        """
        if sum(len(data) for data, _ in parts) < SPLIT_FROM:
            layout, kind = joint
            return self.stream(layout(), kind)
        pending = [self.stream(data, kind) for data, kind in parts]

        def finish() -> Packed:
            packed = [part() for part in pending]
            table = lead + b"".join(
                bytes([method]) + varint(_size(stored)) + varint(len(data))
                for (method, stored), (data, _) in zip(packed, parts)
            )
            return hdr.SPLIT, [table] + [chunk for _, stored in packed for chunk in stored]

        return finish


def _done(packed: Packed) -> Pending:
    return lambda: packed


def digests_of(old: bytes, new: bytes, pool: Optional[Executor] = None) -> Callable[[], Digests]:
    """The SHA-256 of old and new, when asked: on the pool, if given, from now on."""
    if pool is None:
        return lambda: (hashlib.sha256(old).digest(), hashlib.sha256(new).digest())
    hashes = [pool.submit(lambda data=data: hashlib.sha256(data).digest()) for data in (old, new)]
    return lambda: (hashes[0].result(), hashes[1].result())


def build(old: bytes, new: bytes, delta: EngineDelta, codec: str, level: int,
          digests: Optional[Callable[[], Digests]] = None, pool: Optional[Executor] = None) -> Chunks:
    """A complete delta file for one engine delta of ``old`` and ``new``, or
    the literal form when that is smaller, in pieces (header first) that
    are written or joined as they are.

    The literal is tried only when the evidence says it may pay: few new
    bytes taken exactly from the old (then it is the only form built), or,
    unless nearly all are, a delta above half of a fast estimate of the new
    file compressed alone (zstd level 3, or 9 against the old bytes for
    codec zstd; on the corpus the literal never came below 0.59 of it).
    Codec none, whose literal is the new file itself, and zstd with the old
    file as the literal's dictionary always go by the estimate.

    ``digests`` gives the SHA-256 of old and new (see digests_of); with a
    ``pool`` the file's streams are compressed on it at once.
    """
    records, diff_block, _ = delta
    hints = Hints(old if 0 < len(old) <= hdr.ZSTD_DICT_OLD_MAX else None, looks_like_x86(new))
    file = Writer(codec, level, hints, pool=pool)
    hashes = (digests or digests_of(old, new))()
    literal = ([(0, len(new), 0)], b"", new)
    if not new or (len(records) == 1 and not diff_block):
        return file.chunks(old, new, delta, hashes)
    sparse = _native.sparse_encode(diff_block) if diff_block else None
    # The runs hold every non-zero byte of the diff block, so the rest are
    # the new bytes the old file gives exactly.
    exact = len(diff_block) - (len(sparse[2]) if sparse else 0)
    if exact < LITERAL_BELOW * len(new):
        if hdr.xz_dictionary_fits(len(old), len(new)):
            # Some old bytes still match somewhere (moved code, tables): an
            # xz literal of an x86 image coded against the old file finds
            # them. On parcel-watcher 8% smaller and 8% faster to decode,
            # for 0.19 s more make (0.11 s of it hashing the old file).
            file = Writer(codec, level, Hints(hints.old, hints.x86, old), pool=pool)
        return file.chunks(old, new, literal, hashes)
    out = file.chunks(old, new, delta, hashes, sparse)
    if codec != "none" and not (codec == "zstd" and hints.old) and exact >= DELTA_ONLY_FROM * len(new):
        return out
    if codec == "none" or _size(out) > _estimate(codec, old, new) // 2:
        other = file.chunks(old, new, literal, hashes)
        if _size(other) < _size(out):
            out = other
    return out


def _size(chunks: Chunks) -> int:
    return sum(map(len, chunks))


def _crc32(chunks: Chunks) -> int:
    value = 0
    for chunk in chunks:
        value = zlib.crc32(chunk, value)
    return value


def _estimate(codec: str, old: bytes, new: bytes) -> int:
    zstd = CODECS["zstd"]
    assert isinstance(zstd, Zstd)
    if codec == "zstd" and old:
        return len(zstd.frame(new, 9, old, KINDS["extra"]))
    return len(zstd.frame(new, 3, None, KINDS["extra"]))


def _count_varints(column: bytes) -> int:
    """How many varints a column holds: one per byte below 0x80."""
    return len(column) - len(column.translate(None, bytes(range(0x80))))
