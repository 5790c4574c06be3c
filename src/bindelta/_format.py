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
import lzma
import os
import re
import zlib
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from bindelta import core
from bindelta._errors import DeltaError

try:
    import zstandard
except ImportError:  # pragma: no cover - zstandard is a declared dependency
    zstandard = None  # type: ignore[assignment]

MAGIC = b"\x89BDL\r\n\x1a\n"
VERSION = 1
HEADER_SIZE = 141

# Sizes the engine handles: every position is a 32-bit signed integer.
MAX_OLD_SIZE = 2**31 - 2
MAX_TOTAL_SIZE = 2**31 - 1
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


def _unzigzag(value: int) -> int:
    return (value >> 1) if not value & 1 else -((value + 1) >> 1)


def _put_varint(out: bytearray, value: int) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def normalize_records(records: Sequence[Record]) -> List[Record]:
    """The same edit with pure seeks folded away.

    A record that makes no bytes (0, 0, k) only moves the old position, so
    its seek is added to the previous record's; the seek of the last record
    plays no part and becomes 0. The diff and extra blocks are unchanged.
    """
    out: List[Record] = []
    for rec in records:
        diff_len, extra_len, seek = rec
        if diff_len == 0 and extra_len == 0 and out:
            prev = out[-1]
            merged = prev[2] + seek
            if INT32_MIN <= merged <= INT32_MAX:
                out[-1] = (prev[0], prev[1], merged)
                continue
        out.append((diff_len, extra_len, seek))
    if out:
        last = out[-1]
        out[-1] = (last[0], last[1], 0)
        if len(out) > 1 and last[0] == 0 and last[1] == 0:
            out.pop()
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


def decode_records(raw: bytes, layout: int, count: int, new_size: int) -> Tuple[List[Record], int, int]:
    """The records of a raw control section, with the diff and extra totals.

    Checks that exactly ``count`` records fill ``raw`` and that their lengths
    add up to ``new_size``.
    """
    diff_lens, pos = _read_varints(raw, 0, count, INT32_MAX, "record diff length")
    extra_lens, pos = _read_varints(raw, pos, count, INT32_MAX, "record extra length")
    if layout == 0:
        seeks, pos = _read_varints(raw, pos, count, 2**32 - 1, "record seek")
    else:
        end = pos + 4 * count
        if end > len(raw):
            raise _damaged("the record seeks end early")
        seeks = [int.from_bytes(raw[i : i + 4], "big") for i in range(pos, end, 4)]
        pos = end
    if pos != len(raw):
        raise _damaged("unexpected bytes after the control records")
    diff_total = sum(diff_lens)
    extra_total = sum(extra_lens)
    if diff_total + extra_total != new_size:
        raise _damaged(
            f"the control records make {diff_total + extra_total} bytes, not the declared {new_size}"
        )
    records = list(zip(diff_lens, extra_lens, map(_unzigzag, seeks)))
    return records, diff_total, extra_total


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
    counts, pos = _read_varints(raw, 0, 1, size, "sparse run count")
    count = counts[0]
    if 2 * count > len(raw):
        raise _damaged("the sparse diff runs end early")
    gaps, pos = _read_varints(raw, pos, count, size, "sparse gap")
    lengths, pos = _read_varints(raw, pos, count, size, "sparse run length")
    if sum(gaps) + sum(lengths) > size or len(raw) - pos != sum(lengths):
        raise _damaged("the sparse diff runs do not fit the diff block")
    out = bytearray(size)
    at = 0
    for gap, length in zip(gaps, lengths):
        at += gap
        out[at : at + length] = raw[pos : pos + length]
        at += length
        pos += length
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


def zstd_compress(raw: bytes, level: int, dictionary: Optional[bytes]) -> bytes:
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
        window_log=_window_log(reach),
        enable_ldm=1 if reach > (1 << 24) else 0,
    )
    if dictionary:
        dict_data = zstd.ZstdCompressionDict(dictionary, dict_type=zstd.DICT_TYPE_RAWCONTENT)
        frame = zstd.ZstdCompressor(compression_params=params, dict_data=dict_data).compress(raw)
    else:
        frame = zstd.ZstdCompressor(compression_params=params).compress(raw)
    assert frame[:4] == _ZSTD_FRAME_MAGIC
    return frame[4:]


def _zstd_decompress(stored: bytes, limit: int, dictionary: Optional[bytes]) -> bytes:
    _require_zstd()
    zstd = zstandard
    frame = _ZSTD_FRAME_MAGIC + stored
    try:
        size = zstd.get_frame_parameters(frame).content_size
    except zstd.ZstdError as exc:
        raise ValueError(str(exc)) from None
    if not 0 < size <= limit:
        raise ValueError(f"its frame declares {size} bytes where at most {limit} fit")
    if dictionary is not None:
        dict_data = zstd.ZstdCompressionDict(dictionary, dict_type=zstd.DICT_TYPE_RAWCONTENT)
        dctx = zstd.ZstdDecompressor(dict_data=dict_data, max_window_size=1 << 31)
    else:
        dctx = zstd.ZstdDecompressor(max_window_size=1 << 31)
    try:
        return dctx.decompress(frame, max_output_size=size, allow_extra_data=False)
    except zstd.ZstdError as exc:
        raise ValueError(str(exc)) from None


_LZMA_DICT_MIN = 4096
_LZMA_DICT_MAX = 1536 << 20
# The decoder allocates its whole dictionary up front, sized from the most the
# section may hold. For the control section that bound comes from the
# declared record count, which a crafted header can inflate, so its window
# is kept small on both sides; control sections rarely exceed it anyway.
_LZMA_CONTROL_DICT_MAX = 1 << 20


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


def decompress(codec: str, method: int, stored: bytes, limit: int, old: bytes, section: int) -> bytes:
    """The laid-out bytes of a section: at most ``limit`` of them, or ValueError."""
    if method == STORED:
        if len(stored) > limit:
            raise ValueError(f"it holds more than the {limit} bytes that fit")
        return stored
    try:
        if codec == "zstd":
            if method == VARIANT and not old:
                raise ValueError("it needs the old bytes as its dictionary, and they are empty")
            return _zstd_decompress(stored, limit, old if method == VARIANT else None)
        if codec == "xz":
            filters = _xz_filters(method == VARIANT, _lzma_window(section, limit), None, 0)
            return _bounded(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), stored, limit)
        if codec == "bzip2":
            return _bounded(bz2.BZ2Decompressor(), stored, limit)
    except (lzma.LZMAError, OSError, EOFError) as exc:
        raise ValueError(str(exc) or type(exc).__name__) from None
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
        yield COMPRESSED, lambda: zstd_compress(raw, level, None)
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


def decode_sections(header: Header, data: bytes, old: bytes) -> Tuple[List[Record], bytes, bytes]:
    """Decompress the three sections and check them against each other.

    The section checksums are checked first; every decompression is bounded
    by sizes already checked.
    """
    check_sections(header, data)
    if header.record_count == 0:
        return [], b"", b""
    bounds = header.section_bounds()

    def laid_out(section: int, limit: int) -> bytes:
        start, end = bounds[section]
        try:
            return decompress(
                header.codec, header.options[section] & 3, bytes(data[start:end]), limit, old,
                section,
            )
        except ValueError as exc:
            raise _damaged(
                f"the {SECTION_NAMES[section]} section does not decompress ({exc})"
            ) from None

    count = header.record_count
    control = laid_out(CONTROL, MAX_RECORD_BYTES * count)
    if len(control) < MIN_RECORD_BYTES * count:
        raise _damaged("the control records end early")
    records, diff_total, extra_total = decode_records(
        control, header.options[CONTROL] >> 4, count, header.new_size
    )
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
        raw = laid_out(section, total)
        if header.options[section] >> 4 == 1:
            raw = sparse_decode(raw, total)
        if len(raw) != total:
            raise _damaged(f"the {name} section holds {len(raw)} bytes, its records need {total}")
        blocks.append(raw)
    return records, blocks[0], blocks[1]
