"""The delta file container, version 1 (described byte by byte in docs/format.md).

A delta file is a fixed 141-byte header followed by three sections: the
control records, the diff block and the extra block. Each section has an
option byte in the header that says how its bytes are laid out and how they
are compressed with the file's codec. The writer tries the layouts and
methods that can pay and keeps the smallest; the reader checks every header
field against the file length and the engine's limits before it allocates,
and never decompresses more than the declared sizes allow.
"""

from __future__ import annotations

import bz2
import concurrent.futures
import functools
import hashlib
import itertools
import lzma
import operator
import os
import re
import struct
import zlib
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from bindelta import _native, core
from bindelta._errors import DeltaError

try:
    import zstandard
except ImportError:  # pragma: no cover - zstandard is a declared dependency
    zstandard = None  # type: ignore[assignment]

MAGIC = b"\x89BDL\r\n\x1a\n"
VERSION = 1
HEADER_SIZE = 141

# Sizes the engine handles: every position is a 32-bit signed integer.
MAX_OLD_SIZE = _native.MAX_OLD_SIZE
MAX_TOTAL_SIZE = _native.MAX_TOTAL_SIZE
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

CONTROL, DIFF, EXTRA = 0, 1, 2
SECTION_NAMES = ("control", "diff", "extra")

CODEC_IDS: Dict[str, int] = {"none": 0, "zstd": 1, "xz": 2, "bzip2": 3}
CODEC_NAMES: Dict[int, str] = {v: k for k, v in CODEC_IDS.items()}

# Section option byte: bits 0-1 the method, bits 4-7 the layout.
STORED = 0  # the laid-out bytes as they are
COMPRESSED = 1  # compressed with the file's codec
VARIANT = 2  # zstd: old bytes as a raw-content dictionary; xz: x86 filter first
METHODS: Dict[str, Tuple[int, ...]] = {
    "none": (STORED,),
    "zstd": (STORED, COMPRESSED, VARIANT),
    "xz": (STORED, COMPRESSED, VARIANT),
    "bzip2": (STORED, COMPRESSED),
}
# Layouts: control 0 = three varint columns, 1 = seek column as 4-byte
# big-endian zigzag; diff 0 = the block itself, 1 = sparse (zero runs
# dropped); extra 0 = the block itself.
LAYOUTS: Tuple[Tuple[int, ...], ...] = ((0, 1), (0, 1), (0,))

# Compression levels: codec -> (lowest, highest, default).
LEVELS: Dict[str, Tuple[int, int, int]] = {
    "none": (0, 0, 0),
    "zstd": (1, 22, 22),
    "xz": (0, 9, 9),
    "bzip2": (1, 9, 9),
}
DEFAULT_CODEC = "xz"

# Sections up to this size are compressed with every candidate setting;
# larger ones only with the setting that measured best on the corpus.
SEARCH_LIMIT = 1 << 20

# A control record takes 3 to 15 bytes in either layout.
MIN_RECORD_BYTES = 3
MAX_RECORD_BYTES = 15

Record = Tuple[int, int, int]


def _damaged(message: str) -> DeltaError:
    return DeltaError("damaged", f"damaged delta: {message}")


# ---------------------------------------------------------------------------
# Header


@dataclass(frozen=True)
class Header:
    """The decoded fixed header of a delta file."""

    version: int
    codec: str
    options: Tuple[int, int, int]
    old_size: int
    new_size: int
    record_count: int
    stored_sizes: Tuple[int, int, int]
    old_sha256: bytes
    new_sha256: bytes
    checksums: Tuple[int, int, int]

    @property
    def file_size(self) -> int:
        return HEADER_SIZE + sum(self.stored_sizes)

    def section_bounds(self) -> List[Tuple[int, int]]:
        bounds = []
        start = HEADER_SIZE
        for size in self.stored_sizes:
            bounds.append((start, start + size))
            start += size
        return bounds


def pack_header(header: Header) -> bytes:
    """The 141 header bytes, header checksum included."""
    parts = [
        MAGIC,
        bytes([header.version, CODEC_IDS[header.codec]]),
        bytes(header.options),
        core.encode_int64(header.old_size),
        core.encode_int64(header.new_size),
        core.encode_int64(header.record_count),
    ]
    parts += [core.encode_int64(size) for size in header.stored_sizes]
    parts += [header.old_sha256, header.new_sha256]
    parts += [crc.to_bytes(4, "little") for crc in header.checksums]
    body = b"".join(parts)
    out = body + zlib.crc32(body).to_bytes(4, "little")
    assert len(out) == HEADER_SIZE
    return out


def _describe_damaged_magic(head: bytes) -> Optional[str]:
    """A hint when the first bytes look like the magic after a known mishap."""
    variants = (
        (
            "its line endings were converted (was it transferred in text mode?)",
            (MAGIC.replace(b"\r\n", b"\n"), MAGIC.replace(b"\n", b"\r\n")),
        ),
        (
            "the top bit of its bytes was cleared (was it sent over a 7-bit channel?)",
            (bytes(b & 0x7F for b in MAGIC),),
        ),
    )
    for hint, forms in variants:
        for form in forms:
            n = min(len(form), len(head))
            if n >= 4 and head[:n] == form[:n]:
                return hint
    return None


def _truncated(length: int) -> DeltaError:
    return DeltaError(
        "truncated", f"truncated delta: {length} bytes, the header alone is {HEADER_SIZE}"
    )


def parse_header(data: bytes, length: Optional[int] = None) -> Header:
    """Decode and check the header of ``data``, a whole delta file.

    Checks the magic number, the version, the header checksum, the codec and
    the section options, every size against the engine's limits and the sum
    of the section sizes against the file length: ``length``, or that of
    ``data`` (which then needs to hold only the header). Reads no section.
    """
    total = len(data) if length is None else length
    if not data:
        raise DeltaError("not-delta", "not a bindelta delta: the file is empty")
    head = bytes(data[: len(MAGIC)])
    if head != MAGIC:
        if MAGIC.startswith(head):
            raise _truncated(total)
        hint = _describe_damaged_magic(bytes(data[:16]))
        if hint is not None:
            raise _damaged(hint)
        raise DeltaError("not-delta", "not a bindelta delta (unknown magic number)")
    if len(data) <= len(MAGIC):
        raise _truncated(total)
    version = data[8]
    if version != VERSION:
        raise DeltaError(
            "unsupported-version",
            f"delta format version {version} is not supported "
            f"(this bindelta reads version {VERSION})",
        )
    if len(data) < HEADER_SIZE:
        raise _truncated(total)
    raw = bytes(data[:HEADER_SIZE])
    if zlib.crc32(raw[:-4]) != int.from_bytes(raw[-4:], "little"):
        raise _damaged("the header checksum does not match")

    codec = CODEC_NAMES.get(raw[9])
    if codec is None:
        known = ", ".join(f"{cid} ({name})" for cid, name in sorted(CODEC_NAMES.items()))
        raise DeltaError(
            "unsupported-codec",
            f"codec {raw[9]} is not supported (this bindelta knows {known})",
        )
    options = (raw[10], raw[11], raw[12])
    for section, option in enumerate(options):
        if (
            option & 0x0C
            or option & 3 not in METHODS[codec]
            or option >> 4 not in LAYOUTS[section]
        ):
            raise DeltaError(
                "unsupported-codec",
                f"option 0x{option:02x} of the {SECTION_NAMES[section]} section "
                f"is not supported with codec {codec}",
            )

    def field(offset: int, what: str) -> int:
        chunk = raw[offset : offset + 8]
        value = core.decode_int64(chunk)
        if value < 0 or core.encode_int64(value) != chunk:
            raise _damaged(f"the {what} field is invalid")
        return value

    old_size = field(13, "old size")
    new_size = field(21, "new size")
    record_count = field(29, "record count")
    stored = (
        field(37, "control section size"),
        field(45, "diff section size"),
        field(53, "extra section size"),
    )
    checksums = (
        int.from_bytes(raw[125:129], "little"),
        int.from_bytes(raw[129:133], "little"),
        int.from_bytes(raw[133:137], "little"),
    )

    if old_size > MAX_OLD_SIZE:
        raise _damaged(f"it declares an old file of {old_size} bytes, beyond the limit of {MAX_OLD_SIZE}")
    if old_size + new_size > MAX_TOTAL_SIZE:
        raise _damaged(
            f"it declares old and new files of {old_size + new_size} bytes together, "
            f"beyond the limit of {MAX_TOTAL_SIZE}"
        )
    file_size = HEADER_SIZE + sum(stored)
    if file_size > total:
        raise DeltaError(
            "truncated", f"truncated delta: {total} bytes of the declared {file_size}"
        )
    if file_size < total:
        extra = total - file_size
        raise _damaged(f"{extra} unexpected byte{'s' if extra > 1 else ''} after the last section")
    # Empty new bytes take no records; others at least one and at most one
    # per byte plus a leading record that only moves the old position.
    if (record_count == 0) != (new_size == 0) or record_count > new_size + 1:
        raise _damaged(f"{record_count} control records cannot make {new_size} new bytes")
    if (stored[CONTROL] == 0) != (record_count == 0):
        raise _damaged("the control section size does not match the record count")
    if options[CONTROL] & 3 == STORED and not (
        MIN_RECORD_BYTES * record_count <= stored[CONTROL] <= MAX_RECORD_BYTES * record_count
    ):
        raise _damaged("the control section size does not match the record count")
    if new_size == 0 and (stored[DIFF] or stored[EXTRA]):
        raise _damaged("it has diff or extra bytes for an empty new file")
    for section, size in enumerate(stored):
        if size == 0 and options[section]:
            raise _damaged(f"the empty {SECTION_NAMES[section]} section has options")
    return Header(
        version=version,
        codec=codec,
        options=options,
        old_size=old_size,
        new_size=new_size,
        record_count=record_count,
        stored_sizes=stored,
        old_sha256=raw[61:93],
        new_sha256=raw[93:125],
        checksums=checksums,
    )


def check_sections(header: Header, data: bytes) -> None:
    """Check each section's CRC-32; the first mismatch raises."""
    view = memoryview(data)
    for name, (start, end), crc in zip(SECTION_NAMES, header.section_bounds(), header.checksums):
        if zlib.crc32(view[start:end]) != crc:
            raise _damaged(f"the {name} section fails its checksum")


# ---------------------------------------------------------------------------
# Control records


def _zigzag(value: int) -> int:
    return (value << 1) if value >= 0 else ((-value << 1) - 1)


def _put_varint(out: bytearray, value: int) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def int32(value: int) -> int:
    """``value`` wrapped to a 32-bit signed integer."""
    return (value + 2**31) % 2**32 - 2**31


def normalize_records(records: Sequence[Record]) -> List[Record]:
    """The same edit with pure seeks folded away.

    A record that makes no bytes (0, 0, k) only moves the old position, so
    its seek is added to the previous record's: wrapped to 32 bits, as the
    old position itself moves. Only a first record may then make no bytes.
    The seek of the last record plays no part and becomes 0. The diff and
    extra blocks are unchanged.
    """
    out: List[Record] = []
    for diff_len, extra_len, seek in records:
        if diff_len == 0 and extra_len == 0 and out:
            prev = out[-1]
            out[-1] = (prev[0], prev[1], int32(prev[2] + seek))
        else:
            out.append((diff_len, extra_len, seek))
    if out:
        last = out[-1]
        out[-1] = (last[0], last[1], 0)
    return out


def encode_records(records: Sequence[Record], layout: int) -> bytes:
    """The raw control section: diff_len, extra_len and seek columns."""
    diff_col = bytearray()
    extra_col = bytearray()
    seek_col = bytearray()
    for diff_len, extra_len, old_seek in records:
        if not (0 <= diff_len <= INT32_MAX and 0 <= extra_len <= INT32_MAX):
            raise ValueError(f"control record lengths out of range: {(diff_len, extra_len)}")
        if not INT32_MIN <= old_seek <= INT32_MAX:
            raise ValueError(f"control record seek out of range: {old_seek}")
        _put_varint(diff_col, diff_len)
        _put_varint(extra_col, extra_len)
        if layout == 0:
            _put_varint(seek_col, _zigzag(old_seek))
        else:
            seek_col += _zigzag(old_seek).to_bytes(4, "big")
    return bytes(diff_col + extra_col + seek_col)


def _read_varints(buf: bytes, pos: int, count: int, limit: int, what: str) -> Tuple[List[int], int]:
    """``count`` LEB128 varints from ``buf[pos:]``, each at most ``limit``."""
    out = [0] * count
    try:
        for i in range(count):
            byte = buf[pos]
            pos += 1
            if byte < 0x80:
                out[i] = byte
                continue
            value = byte & 0x7F
            shift = 7
            while True:
                byte = buf[pos]
                pos += 1
                value |= (byte & 0x7F) << shift
                if byte < 0x80:
                    break
                shift += 7
                if shift > 28:
                    raise _damaged(f"an overlong {what}")
            if byte == 0 or value > limit:
                raise _damaged(f"a {what} out of range")
            out[i] = value
    except IndexError:
        raise _damaged(f"the {what}s end early") from None
    return out, pos


# The control section is read a batch of records at a time, its three columns
# in step, so that no pass holds more than a batch whatever the record count.
CHUNK = 1 << 18
BATCH_RECORDS = 1 << 14
_CONTINUATION_BYTES = bytes(range(0x80, 0x100))
_VARINT_END = re.compile(b"[\x00-\x7f]")
_COLUMN_NAMES = ("record diff length", "record extra length", "record seek")


def _expect_end(stream: "SectionStream", unread: int) -> None:
    """Raises unless the last column has ``unread`` bytes left, and the
    section none; reading to the end also runs the stream's own end checks."""
    if unread or stream.read(1):
        raise _damaged("unexpected bytes after the control records")


class _VarintColumn:
    """Varints read from a stream ``count`` at a time."""

    def __init__(self, stream: "SectionStream", limit: int, what: str) -> None:
        self._stream = stream
        self._limit = limit
        self._what = what
        self._buf = b""
        self._pos = 0

    def take(self, count: int) -> List[int]:
        have = len(self._buf) - self._pos
        if have < 5 * count:  # a varint takes at most 5 bytes
            self._buf = self._buf[self._pos :] + self._stream.read(max(CHUNK, 5 * count - have))
            self._pos = 0
        values, self._pos = _read_varints(self._buf, self._pos, count, self._limit, self._what)
        return values

    def finish(self) -> None:
        _expect_end(self._stream, len(self._buf) - self._pos)


class _FixedColumn:
    """Seeks as 4-byte big-endian zigzag values."""

    def __init__(self, stream: "SectionStream") -> None:
        self._stream = stream

    def take(self, count: int) -> List[int]:
        raw = self._stream.read(4 * count)
        if len(raw) != 4 * count:
            raise _damaged("the record seeks end early")
        return list(struct.unpack(f">{count}I", raw))

    def finish(self) -> None:
        _expect_end(self._stream, 0)


def _varint_column_ends(stream: "SectionStream", count: int, names: Sequence[str]) -> List[int]:
    """Where each of the first columns of ``count`` varints ends, one per name.

    Counts the bytes that end a varint without decoding any, so the columns
    after the first can be read in step with it.
    """
    if count == 0:
        return [0] * len(names)
    ends: List[int] = []
    start = 0  # where the current column starts
    base = 0  # offset of chunk[0] in the section
    chunk = b""
    at = 0
    seen = 0  # varints of the current column ended before chunk[at]
    while len(ends) < len(names):
        if at == len(chunk):
            if base + at - start > 5 * count:
                raise _damaged(f"an overlong {names[len(ends)]}")
            base += len(chunk)
            chunk = stream.read(CHUNK)
            at = 0
            if not chunk:
                raise _damaged(f"the {names[len(ends)]}s end early")
        rest = chunk[at:]
        found = len(rest) if rest.isascii() else len(rest.translate(None, _CONTINUATION_BYTES))
        if seen + found < count:
            seen += found
            at = len(chunk)
            continue
        last = next(itertools.islice(_VARINT_END.finditer(chunk, at), count - seen - 1, None))
        at = last.end()
        start = base + at
        ends.append(start)
        seen = 0
    return ends


@dataclass(frozen=True)
class RecordBatch:
    """Consecutive control records with their totals."""

    records: List[Record]
    diff_total: int
    extra_total: int
    seek_total: int


class ControlRecords:
    """The records of a control section, decoded afresh on each pass.

    Each pass checks every record: lengths within 32 bits, only the first
    record without bytes (the writer folds the others away, and a reader
    must not spend time on records that make nothing), no more bytes than
    the new size, and at the end exactly the new size and nothing left in
    the section.
    """

    def __init__(
        self, open_stream: Callable[[], "SectionStream"], layout: int, count: int, new_size: int
    ) -> None:
        """``open_stream`` gives a new stream of the section's decoded bytes
        from its start on each call."""
        self._open = open_stream
        self._layout = layout
        self._count = count
        self._new_size = new_size
        self._starts: Optional[List[int]] = None
        self._only_batch: Optional[RecordBatch] = None

    def _column(self, index: int) -> "_VarintColumn | _FixedColumn":
        if self._starts is None:
            stream = self._open()
            self._starts = [0] + _varint_column_ends(stream, self._count, _COLUMN_NAMES[:2])
            if self._starts[2] <= KEEP_DECODED:
                stream.skip(MAX_RECORD_BYTES * self._count)  # to the end, so that it is kept
        stream = self._open()
        stream.skip(self._starts[index])
        if index == 2 and self._layout == 1:
            return _FixedColumn(stream)
        limit = 2**32 - 1 if index == 2 else INT32_MAX
        return _VarintColumn(stream, limit, _COLUMN_NAMES[index])

    def batches(self) -> Iterator[RecordBatch]:
        if self._only_batch is not None:
            yield self._only_batch
            return
        if self._count == 0:
            return
        columns = [self._column(index) for index in range(3)]
        made = 0
        batch = None
        for done in range(0, self._count, BATCH_RECORDS):
            n = min(BATCH_RECORDS, self._count - done)
            diff_lens, extra_lens, seeks = (column.take(n) for column in columns)
            first = 1 if done == 0 else 0
            if 0 in map(operator.or_, diff_lens[first:], extra_lens[first:]):
                raise _damaged("a control record other than the first makes no bytes")
            diff_total = sum(diff_lens)
            extra_total = sum(extra_lens)
            made += diff_total + extra_total
            if made > self._new_size:
                raise _damaged(
                    f"the control records make more than the declared {self._new_size} bytes"
                )
            seeks = [(z >> 1) ^ -(z & 1) for z in seeks]  # zigzag back to signed
            records = list(zip(diff_lens, extra_lens, seeks))
            batch = RecordBatch(records, diff_total, extra_total, sum(seeks))
            yield batch
        columns[2].finish()  # the others run on into the next column
        if made != self._new_size:
            raise _damaged(
                f"the control records make {made} bytes, not the declared {self._new_size}"
            )
        if self._count <= BATCH_RECORDS:
            self._only_batch = batch  # checked whole: later passes take it as it is


# ---------------------------------------------------------------------------
# Sparse diff block: most diff bytes are zero, so this layout keeps only the
# runs of non-zero bytes: a varint run count, the zero gap before each run,
# the length of each run, then the bytes of all runs.

_NONZERO_RUN = re.compile(b"[^\x00]+")


def sparse_encode(block: bytes) -> bytes:
    gaps = bytearray()
    lengths = bytearray()
    count = 0
    pos = 0
    spans = []
    for match in _NONZERO_RUN.finditer(block):
        start, end = match.span()
        _put_varint(gaps, start - pos)
        _put_varint(lengths, end - start)
        spans.append(block[start:end])
        pos = end
        count += 1
    head = bytearray()
    _put_varint(head, count)
    return bytes(head + gaps + lengths) + b"".join(spans)


def sparse_decode(raw: bytes, size: int) -> bytes:
    """The diff block of ``size`` bytes from its sparse layout; the gaps and
    run lengths are read a batch at a time, in step."""
    counts, pos = _read_varints(raw, 0, 1, size, "sparse run count")
    count = counts[0]
    if 2 * count > len(raw) - pos:
        raise _damaged("the sparse diff runs end early")
    view = memoryview(raw)

    def stream_at(offset: int) -> SectionStream:
        return SectionStream(_stored_pieces(view[offset:]), "diff")

    names = ("sparse gap", "sparse run length")
    lengths_at, data_at = (pos + end for end in _varint_column_ends(stream_at(pos), count, names))
    gaps = _VarintColumn(stream_at(pos), size, names[0])
    lengths = _VarintColumn(stream_at(lengths_at), size, names[1])
    out = bytearray(size)
    at = 0
    for done in range(0, count, BATCH_RECORDS):
        n = min(BATCH_RECORDS, count - done)
        batch_gaps, batch_lengths = gaps.take(n), lengths.take(n)
        run_bytes = sum(batch_lengths)
        if at + sum(batch_gaps) + run_bytes > size or data_at + run_bytes > len(raw):
            raise _damaged("the sparse diff runs do not fit the diff block")
        for gap, length in zip(batch_gaps, batch_lengths):
            at += gap
            out[at : at + length] = view[data_at : data_at + length]
            at += length
            data_at += length
    if data_at != len(raw):
        raise _damaged("the sparse diff runs do not fit the diff block")
    return bytes(out)


# ---------------------------------------------------------------------------
# Codecs


def _require_zstd() -> None:
    if zstandard is None:  # pragma: no cover - zstandard is a declared dependency
        raise DeltaError(
            "unsupported-codec", "codec zstd needs the zstandard package (pip install zstandard)"
        )


def _window_log(size: int) -> int:
    """The smallest zstd window log that covers ``size`` bytes."""
    return min(31, max(10, (max(size, 1) - 1).bit_length()))


# zstd frames are stored without their 4-byte magic number, which the
# section's place in the file already makes redundant.
_ZSTD_FRAME_MAGIC = b"\x28\xb5\x2f\xfd"


def zstd_compress(
    raw: bytes, level: int, dictionary: Optional[bytes], max_window_log: int = 31
) -> bytes:
    """A zstd frame of ``raw`` with its content size and without magic or checksum."""
    _require_zstd()
    zstd = zstandard
    reach = len(raw) + (len(dictionary) if dictionary else 0)
    params = zstd.ZstdCompressionParameters.from_level(
        level,
        source_size=len(raw),
        write_content_size=1,
        write_checksum=0,
        write_dict_id=0,
        window_log=min(max_window_log, _window_log(reach)),
        enable_ldm=1 if reach > (1 << 24) else 0,
    )
    if dictionary:
        dict_data = zstd.ZstdCompressionDict(dictionary, dict_type=zstd.DICT_TYPE_RAWCONTENT)
        frame = zstd.ZstdCompressor(compression_params=params, dict_data=dict_data).compress(raw)
    else:
        frame = zstd.ZstdCompressor(compression_params=params).compress(raw)
    assert frame[:4] == _ZSTD_FRAME_MAGIC
    return frame[4:]


def _zstd_decompressor(
    dictionary: Optional[bytes], max_window: int
) -> "zstandard.ZstdDecompressor":
    _require_zstd()
    zstd = zstandard
    if dictionary is None:
        return zstd.ZstdDecompressor(max_window_size=max_window)
    dict_data = zstd.ZstdCompressionDict(dictionary, dict_type=zstd.DICT_TYPE_RAWCONTENT)
    return zstd.ZstdDecompressor(dict_data=dict_data, max_window_size=max_window)


def _zstd_content_size(frame: bytes, limit: int) -> int:
    try:
        size = zstandard.get_frame_parameters(frame).content_size
    except zstandard.ZstdError as exc:
        raise ValueError(str(exc)) from None
    if not 0 < size <= limit:
        raise ValueError(f"its frame declares {size} bytes where at most {limit} fit")
    return size


def _zstd_decompress(stored: bytes, limit: int, dictionary: Optional[bytes]) -> bytes:
    _require_zstd()
    frame = _ZSTD_FRAME_MAGIC + stored
    size = _zstd_content_size(frame, limit)
    dctx = _zstd_decompressor(dictionary, 1 << 31)
    try:
        return dctx.decompress(frame, max_output_size=size, allow_extra_data=False)
    except zstandard.ZstdError as exc:
        raise ValueError(str(exc)) from None


_LZMA_DICT_MIN = 4096
_LZMA_DICT_MAX = 1536 << 20
# The control section is decoded as a stream (see ControlRecords), and a
# streaming decoder holds its whole window, sized for xz from the most the
# section may hold and for zstd by the frame. That bound comes from the
# declared record count, which a crafted header can inflate, so the window
# is kept small on both sides; control sections rarely exceed it anyway.
_LZMA_CONTROL_DICT_MAX = 1 << 20
_ZSTD_CONTROL_WINDOW_LOG = 23


def _lzma_window(section: int, size: int) -> int:
    return min(size, _LZMA_CONTROL_DICT_MAX) if section == CONTROL else size


# LZMA2 (lc, lp, pb) candidates per section, best measured first
# (bench/format_sizes.py); sections above SEARCH_LIMIT use the first only.
XZ_CANDIDATES: Tuple[Tuple[Tuple[int, int, int], ...], ...] = (
    ((1, 0, 2), (1, 2, 2), (1, 0, 0)),
    ((1, 0, 0), (0, 0, 0)),
    ((3, 0, 2), (0, 0, 0), (1, 1, 1), (2, 0, 0)),
)


def _xz_filters(x86: bool, dict_size: int, props: Optional[Tuple[int, int, int]], preset: int) -> List[Dict[str, int]]:
    lzma2: Dict[str, int] = {"id": lzma.FILTER_LZMA2}
    if props is not None:
        lzma2.update(preset=preset, lc=props[0], lp=props[1], pb=props[2])
    lzma2["dict_size"] = min(_LZMA_DICT_MAX, max(_LZMA_DICT_MIN, dict_size))
    return [{"id": lzma.FILTER_X86}, lzma2] if x86 else [lzma2]


def _xz_compress(
    raw: bytes, level: int, x86: bool, props: Tuple[int, int, int], section: int
) -> bytes:
    filters = _xz_filters(x86, _lzma_window(section, len(raw)), props, level | lzma.PRESET_EXTREME)
    return lzma.compress(raw, format=lzma.FORMAT_RAW, filters=filters)


def _bounded(decoder: "lzma.LZMADecompressor | bz2.BZ2Decompressor", stored: bytes, limit: int) -> bytes:
    out = decoder.decompress(stored, max_length=limit + 1)
    if len(out) > limit:
        raise ValueError(f"it holds more than the {limit} bytes that fit")
    if not decoder.eof or decoder.unused_data:
        raise ValueError("its stream does not end where the section ends")
    return out


def decompress(codec: str, method: int, stored: bytes, limit: int, old: bytes) -> bytes:
    """The laid-out bytes of a diff or extra section: at most ``limit`` of them, or ValueError."""
    if method == STORED:
        if len(stored) > limit:
            raise ValueError(f"it holds more than the {limit} bytes that fit")
        return stored
    try:
        if codec == "zstd":
            return _zstd_decompress(stored, limit, _zstd_dictionary(method, old))
        if codec == "xz":
            filters = _xz_filters(method == VARIANT, limit, None, 0)
            return _bounded(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), stored, limit)
        if codec == "bzip2":
            return _bounded(bz2.BZ2Decompressor(), stored, limit)
    except (lzma.LZMAError, OSError, EOFError) as exc:
        raise ValueError(str(exc) or type(exc).__name__) from None
    raise AssertionError(f"method {method} of codec {codec}")


def _zstd_dictionary(method: int, old: bytes) -> Optional[bytes]:
    if method != VARIANT:
        return None
    if not old:
        raise ValueError("it needs the old bytes as its dictionary, and they are empty")
    return old


class SectionStream:
    """A section's laid-out bytes, read a piece at a time.

    ``pieces`` yields the decoded bytes in bounded pieces and, once they are
    all out, checks that the stream ends exactly where the section does; it
    raises ValueError for a stream that does not decode.
    """

    def __init__(self, pieces: Iterator[bytes], name: str) -> None:
        self._pieces = pieces
        self._name = name
        self._buf = b""
        self._pos = 0

    def read(self, size: int) -> bytes:
        """The next ``size`` bytes, fewer only at the end of the section."""
        parts = []
        while size > 0:
            if self._pos == len(self._buf):
                try:
                    self._buf = next(self._pieces, b"")
                except ValueError as exc:
                    message = f"the {self._name} section does not decompress ({exc})"
                    raise _damaged(message) from None
                self._pos = 0
                if not self._buf:
                    break
            part = self._buf[self._pos : self._pos + size]
            self._pos += len(part)
            size -= len(part)
            parts.append(part)
        return b"".join(parts)

    def skip(self, size: int) -> None:
        while size > 0 and self.read(min(size, CHUNK)):
            size -= CHUNK


def _zstd_frame_length(frame: bytes) -> int:
    """The length of the zstd frame that ``frame`` starts with, from its
    block headers, without decoding it."""
    try:
        at = zstandard.frame_header_size(frame)
    except zstandard.ZstdError as exc:
        raise ValueError(str(exc)) from None
    last = False
    while not last:
        if at + 3 > len(frame):
            raise ValueError("its frame ends early")
        header = int.from_bytes(frame[at : at + 3], "little")
        last, kind, size = bool(header & 1), (header >> 1) & 3, header >> 3
        if kind == 3:
            raise ValueError("its frame has a block of the reserved type")
        at += 3 + (1 if kind == 1 else size)  # an RLE block stores its byte once
    if frame[4] & 0x04:
        at += 4  # the content checksum
    if at > len(frame):
        raise ValueError("its frame ends early")
    return at


def _zstd_pieces(stored: memoryview, limit: int, dictionary: Optional[bytes]) -> Iterator[bytes]:
    frame = _ZSTD_FRAME_MAGIC + bytes(stored)
    size = _zstd_content_size(frame, limit)
    if _zstd_frame_length(frame) != len(frame):
        raise ValueError("its stream does not end where the section ends")
    decoder = _zstd_decompressor(dictionary, 1 << _ZSTD_CONTROL_WINDOW_LOG)
    made = 0
    try:
        for piece in decoder.read_to_iter(frame, write_size=CHUNK):
            made += len(piece)
            if made > size:
                break
            yield piece
    except zstandard.ZstdError as exc:
        raise ValueError(str(exc)) from None
    if made != size:
        raise ValueError(f"its frame holds {made if made < size else 'more'} bytes, "
                         f"not the {size} it declares")


def _limited_pieces(
    decoder: "lzma.LZMADecompressor | bz2.BZ2Decompressor", stored: memoryview
) -> Iterator[bytes]:
    data: "memoryview | bytes" = stored
    while not decoder.eof:
        try:
            out = decoder.decompress(data, max_length=CHUNK)
        except (lzma.LZMAError, OSError, EOFError) as exc:
            raise ValueError(str(exc) or type(exc).__name__) from None
        data = b""
        if out:
            yield out
        elif not decoder.eof:
            raise ValueError("its stream ends early")
    if decoder.unused_data:
        raise ValueError("its stream does not end where the section ends")


# Decoded control sections up to this size are kept after the first pass
# that reads them to the end, so later passes need not decode them again.
KEEP_DECODED = 1 << 20


class ControlSection:
    """Opens a control section's decoded bytes as streams."""

    def __init__(self, codec: str, method: int, stored: memoryview, limit: int, old: bytes) -> None:
        self._pieces = functools.partial(_control_pieces, codec, method, stored, limit, old)
        self._decoded: Optional[bytes] = None

    def open(self) -> SectionStream:
        if self._decoded is not None:
            return SectionStream(_stored_pieces(memoryview(self._decoded)), "control")
        return SectionStream(self._keeping(self._pieces()), "control")

    def _keeping(self, pieces: Iterator[bytes]) -> Iterator[bytes]:
        kept: Optional[List[bytes]] = []
        size = 0
        for piece in pieces:
            size += len(piece)
            if kept is not None and size <= KEEP_DECODED:
                kept.append(piece)
            else:
                kept = None
            yield piece
        if kept is not None:
            self._decoded = b"".join(kept)


def _stored_pieces(stored: memoryview) -> Iterator[bytes]:
    for start in range(0, len(stored), CHUNK):
        yield bytes(stored[start : start + CHUNK])


def _control_pieces(
    codec: str, method: int, stored: memoryview, limit: int, old: bytes
) -> Iterator[bytes]:
    """The decoded control section in bounded pieces (see SectionStream)."""
    if method == STORED:
        yield from _stored_pieces(stored)
    elif codec == "zstd":
        yield from _zstd_pieces(stored, limit, _zstd_dictionary(method, old))
    elif codec == "xz":
        filters = _xz_filters(method == VARIANT, _lzma_window(CONTROL, limit), None, 0)
        yield from _limited_pieces(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), stored)
    elif codec == "bzip2":
        yield from _limited_pieces(bz2.BZ2Decompressor(), stored)
    else:
        raise AssertionError(f"method {method} of codec {codec}")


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


def _candidates(
    codec: str, section: int, raw: bytes, level: int, old: bytes, new: bytes
) -> Iterator[Tuple[int, Callable[[], bytes]]]:
    """(method, thunk) pairs worth trying for one laid-out section."""
    yield STORED, lambda: raw
    search = len(raw) <= SEARCH_LIMIT
    if codec == "zstd":
        if section == EXTRA and old:
            yield VARIANT, lambda: zstd_compress(raw, level, old)
            if not search:
                return
        window_log = _ZSTD_CONTROL_WINDOW_LOG if section == CONTROL else 31
        yield COMPRESSED, lambda: zstd_compress(raw, level, None, window_log)
    elif codec == "xz":
        props_list = XZ_CANDIDATES[section] if search else XZ_CANDIDATES[section][:1]
        x86_options = (False, True) if section == EXTRA and looks_like_x86(new) else (False,)
        for x86 in x86_options:
            for props in props_list:
                yield (VARIANT if x86 else COMPRESSED), functools.partial(
                    _xz_compress, raw, level, x86, props, section
                )
    elif codec == "bzip2":
        yield COMPRESSED, lambda: bz2.compress(raw, level)


def check_codec(codec: str, level: Optional[int]) -> int:
    """The level to use for ``codec``; raises ValueError for a bad choice."""
    if codec not in CODEC_IDS:
        raise ValueError(f"unknown codec {codec!r} (choose from {', '.join(CODEC_IDS)})")
    low, high, default = LEVELS[codec]
    if level is None:
        return default
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("level must be an int")
    if codec == "none":
        raise ValueError("codec none takes no level")
    if not low <= level <= high:
        raise ValueError(f"codec {codec} takes a level from {low} to {high}, not {level}")
    return level


# ---------------------------------------------------------------------------
# Whole deltas


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def _layouts(section: int, block: bytes, records: Sequence[Record]) -> List[Tuple[int, bytes]]:
    if section == CONTROL:
        return [(layout, encode_records(records, layout)) for layout in LAYOUTS[CONTROL]]
    if section == DIFF:
        out = [(0, block)]
        sparse = sparse_encode(block)
        if len(sparse) <= len(block):
            out.append((1, sparse))
        return out
    return [(0, block)]


def build(
    old: bytes,
    new: bytes,
    records: Sequence[Record],
    diff_block: bytes,
    extra_block: bytes,
    codec: str,
    level: int,
    old_sha256: bytes,
    new_sha256: bytes,
) -> bytes:
    """A complete delta file for one engine delta of ``old`` and ``new``."""
    records = normalize_records(records)
    blocks = (b"", diff_block, extra_block)
    jobs: List[Tuple[int, int, int, Callable[[], bytes]]] = []
    for section in (CONTROL, DIFF, EXTRA):
        if records if section == CONTROL else blocks[section]:
            for layout, raw in _layouts(section, blocks[section], records):
                for method, thunk in _candidates(codec, section, raw, level, old, new):
                    jobs.append((section, (layout << 4) | method, len(raw), thunk))
    # The compressors release the interpreter lock, so the candidates run
    # side by side; the choice is the same as one after the other: the first
    # smallest in candidate order.
    workers = max(1, min(len(jobs), os.cpu_count() or 1, 8))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        order = sorted(range(len(jobs)), key=lambda i: -jobs[i][2])
        futures = {i: pool.submit(jobs[i][3]) for i in order}
        results = [futures[i].result() for i in range(len(jobs))]
    options = [0, 0, 0]
    chosen: List[Optional[bytes]] = [None, None, None]
    for (section, option, _, _), data in zip(jobs, results):
        best = chosen[section]
        if best is None or len(data) < len(best):
            options[section], chosen[section] = option, data
    stored = [data if data is not None else b"" for data in chosen]
    header = Header(
        version=VERSION,
        codec=codec,
        options=(options[0], options[1], options[2]),
        old_size=len(old),
        new_size=len(new),
        record_count=len(records),
        stored_sizes=(len(stored[0]), len(stored[1]), len(stored[2])),
        old_sha256=old_sha256,
        new_sha256=new_sha256,
        checksums=(zlib.crc32(stored[0]), zlib.crc32(stored[1]), zlib.crc32(stored[2])),
    )
    return pack_header(header) + b"".join(stored)


def decode_sections(header: Header, data: bytes, old: bytes) -> Tuple[ControlRecords, bytes, bytes]:
    """The control records, diff block and extra block, checked against each other.

    The section checksums are checked first, then one pass over the records
    gives the block sizes, which bound the blocks' decompression. The
    records themselves are decoded again by each pass over them.
    """
    check_sections(header, data)
    bounds = header.section_bounds()
    view = memoryview(data)
    start, end = bounds[CONTROL]
    codec = header.codec
    limit = MAX_RECORD_BYTES * header.record_count
    control = ControlSection(codec, header.options[CONTROL] & 3, view[start:end], limit, old)
    records = ControlRecords(
        control.open,
        header.options[CONTROL] >> 4,
        header.record_count,
        header.new_size,
    )
    diff_total = extra_total = 0
    for batch in records.batches():
        diff_total += batch.diff_total
        extra_total += batch.extra_total

    blocks = []
    for section, total in ((DIFF, diff_total), (EXTRA, extra_total)):
        name = SECTION_NAMES[section]
        if header.stored_sizes[section] == 0:
            if total:
                raise _damaged(f"the {name} section is empty, its records need {total} bytes")
            blocks.append(b"")
            continue
        if total == 0:
            raise _damaged(f"the {name} section should be empty")
        start, end = bounds[section]
        try:
            raw = decompress(codec, header.options[section] & 3, bytes(view[start:end]), total, old)
        except ValueError as exc:
            raise _damaged(f"the {name} section does not decompress ({exc})") from None
        if header.options[section] >> 4 == 1:
            raw = sparse_decode(raw, total)
        if len(raw) != total:
            raise _damaged(f"the {name} section holds {len(raw)} bytes, its records need {total}")
        blocks.append(raw)
    return records, blocks[0], blocks[1]
