"""The fixed header of a delta file (docs/format.md): one offset table,
versions 1 and 2.

Parsing checks every field against the others, the engine's limits and the
file length before anything is allocated, so that a reader can size each
buffer from a checked header.
"""

from __future__ import annotations

import zlib
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from bindelta import _native, core
from bindelta._container.errors import damaged
from bindelta._errors import DeltaError

MAGIC = b"\x89BDL\r\n\x1a\n"
VERSION = 2
READABLE_VERSIONS = (1, 2)
HEADER_SIZE = 141

MAX_OLD_SIZE = _native.MAX_OLD_SIZE
MAX_TOTAL_SIZE = _native.MAX_TOTAL_SIZE

CODEC_IDS: Dict[str, int] = {"none": 0, "zstd": 1, "xz": 2, "bzip2": 3}
CODEC_NAMES: Dict[int, str] = {v: k for k, v in CODEC_IDS.items()}

CONTROL, DIFF, EXTRA = 0, 1, 2
SECTION_NAMES = ("control", "diff", "extra")

# Option byte: bits 0-1 the method, bit 3 split (version 2), bits 4-7 the layout.
STORED = 0  # the laid-out bytes as they are
COMPRESSED = 1  # compressed with the file's codec
VARIANT = 2  # zstd: the old file as a raw-content dictionary; xz: x86 filter first
# xz: the x86 filter, then LZMA2 whose dictionary starts out holding the old
# file (version 2, the literal form only).
X86_OLD_DICTIONARY = 3
SPLIT = 0x08
# Layouts: control 0 = seeks as zigzag varints, 1 = as 4-byte big-endian
# zigzag; diff 0 = the block itself, 1 = sparse (runs of non-zero bytes).
SEEK_VARINT, SEEK_BE32 = 0, 1
DIFF_PLAIN, DIFF_SPARSE = 0, 1
LAYOUTS: Tuple[Tuple[int, ...], ...] = ((0, 1), (0, 1), (0,))

# What the writers emit, and so all that a reader accepts: the old file as
# a dictionary and the x86 filter only ever served the extra block.
_PLAIN = {"none": (STORED,), "zstd": (STORED, COMPRESSED), "xz": (STORED, COMPRESSED),
          "bzip2": (STORED, COMPRESSED)}
_EXTRA = {"none": (STORED,), "zstd": (STORED, COMPRESSED, VARIANT),
          "xz": (STORED, COMPRESSED, VARIANT, X86_OLD_DICTIONARY), "bzip2": (STORED, COMPRESSED)}
METHODS = (_PLAIN, _PLAIN, _EXTRA)
# Version 2 uses the old file as a zstd dictionary only up to this size, so
# that a reader need not hold a larger one.
ZSTD_DICT_OLD_MAX = 32 << 20
# The xz literal is coded against the old file only when each file is at
# most this size: its reader holds the old bytes whole and an LZMA2
# dictionary of both (48 MiB at most; bindelta patch peaks at 73 MiB there).
XZ_DICT_FILE_MAX = 16 << 20


def xz_dictionary_fits(old_size: int, new_size: int) -> bool:
    """Whether an xz literal may be coded against an old file of this size."""
    return 0 < old_size <= XZ_DICT_FILE_MAX and new_size <= XZ_DICT_FILE_MAX


def against_old(codec: str, method: int) -> bool:
    """Whether a stream of this codec and method is coded against the old file."""
    return (codec, method) in (("zstd", VARIANT), ("xz", X86_OLD_DICTIONARY))

# A varint takes 1 to 5 bytes, a control record 3 to 15.
MAX_VARINT_BYTES = 5
MIN_RECORD_BYTES = 3
MAX_RECORD_BYTES = 15
# The most a codec adds to a few bytes it cannot compress.
CODEC_FRAMING = 1024
# A split section's table of part sizes takes at most this many bytes, and
# a section that is not split decodes to at most JOINT_MAX bytes (the
# writer splits from 16 KiB on), so that a reader may hold it whole.
TABLE_MAX = 64
JOINT_MAX = 1 << 20

# name -> (offset, size). Integers use the 8-byte form of core.encode_int64.
FIELDS: Dict[str, Tuple[int, int]] = {
    "magic": (0, 8), "version": (8, 1), "codec": (9, 1), "options": (10, 3),
    "old_size": (13, 8), "new_size": (21, 8), "record_count": (29, 8),
    "stored_sizes": (37, 24), "old_sha256": (61, 32), "new_sha256": (93, 32),
    "checksums": (125, 12), "header_crc": (137, 4),
}


@dataclass(frozen=True)
class Header:
    """A checked header."""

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

    def bounds(self) -> List[Tuple[int, int]]:
        """(start, end) of each section in the file."""
        out = []
        start = HEADER_SIZE
        for size in self.stored_sizes:
            out.append((start, start + size))
            start += size
        return out

    def method(self, section: int) -> int:
        return self.options[section] & 3

    def layout(self, section: int) -> int:
        return self.options[section] >> 4

    def split(self, section: int) -> bool:
        return bool(self.options[section] & SPLIT)


def pack(header: Header) -> bytes:
    """The header bytes, header CRC included."""
    parts = {
        "magic": MAGIC,
        "version": bytes([header.version]),
        "codec": bytes([CODEC_IDS[header.codec]]),
        "options": bytes(header.options),
        "old_size": core.encode_int64(header.old_size),
        "new_size": core.encode_int64(header.new_size),
        "record_count": core.encode_int64(header.record_count),
        "stored_sizes": b"".join(core.encode_int64(s) for s in header.stored_sizes),
        "old_sha256": header.old_sha256,
        "new_sha256": header.new_sha256,
        "checksums": b"".join(crc.to_bytes(4, "little") for crc in header.checksums),
    }
    out = bytearray(HEADER_SIZE)
    for name, data in parts.items():
        offset, size = FIELDS[name]
        assert len(data) == size
        out[offset : offset + size] = data
    offset, _ = FIELDS["header_crc"]
    out[offset:] = zlib.crc32(out[:offset]).to_bytes(4, "little")
    return bytes(out)


def _damaged_magic_hint(head: bytes) -> Optional[str]:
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


def truncated(length: int, needed: int) -> DeltaError:
    return DeltaError("truncated", f"truncated delta: {length} bytes of the declared {needed}")


def _truncated_header(length: int) -> DeltaError:
    return DeltaError(
        "truncated", f"truncated delta: {length} bytes, the header alone is {HEADER_SIZE}"
    )


def parse(data: bytes, length: Optional[int] = None) -> Header:
    """Decode and check the header at the start of ``data``.

    ``length`` is the whole file's length; without it, that of ``data``.
    A stream that learns its length only at its end passes ``-1`` and
    checks the length itself. Reads no section.
    """
    total = len(data) if length is None else length
    if not data:
        raise DeltaError("not-delta", "not a bindelta delta: the file is empty")
    head = bytes(data[: len(MAGIC)])
    if head != MAGIC:
        if MAGIC.startswith(head):
            raise _truncated_header(max(total, len(data)))
        hint = _damaged_magic_hint(bytes(data[:16]))
        if hint is not None:
            raise damaged(hint)
        raise DeltaError("not-delta", "not a bindelta delta (unknown magic number)")
    if len(data) <= len(MAGIC):
        raise _truncated_header(max(total, len(data)))
    version = data[8]
    if version not in READABLE_VERSIONS:
        raise DeltaError(
            "unsupported-version",
            f"delta format version {version} is not supported "
            f"(this bindelta reads versions {' and '.join(map(str, READABLE_VERSIONS))})",
        )
    if len(data) < HEADER_SIZE:
        raise _truncated_header(max(total, len(data)))
    raw = bytes(data[:HEADER_SIZE])
    crc_at = FIELDS["header_crc"][0]
    if zlib.crc32(raw[:crc_at]) != int.from_bytes(raw[crc_at:], "little"):
        raise damaged("the header checksum does not match")

    def at(name: str) -> bytes:
        offset, width = FIELDS[name]
        return raw[offset : offset + width]

    codec = CODEC_NAMES.get(raw[9])
    if codec is None:
        known = ", ".join(f"{cid} ({name})" for cid, name in sorted(CODEC_NAMES.items()))
        raise DeltaError(
            "unsupported-codec", f"codec {raw[9]} is not supported (this bindelta knows {known})"
        )
    options = (raw[10], raw[11], raw[12])
    for section, option in enumerate(options):
        # Only a version-2 control section or sparse diff is split.
        split_ok = version == 2 and (section == CONTROL or (section == DIFF and option >> 4 == DIFF_SPARSE))
        if (
            option & 0x04
            or (option & SPLIT and (not split_ok or option & 3))
            or option & 3 not in METHODS[section][codec]
            or (option & 3 == X86_OLD_DICTIONARY and version == 1)
            or option >> 4 not in LAYOUTS[section]
        ):
            raise DeltaError(
                "unsupported-codec",
                f"option 0x{option:02x} of the {SECTION_NAMES[section]} section "
                f"is not supported with codec {codec}",
            )

    def ints(name: str) -> Tuple[int, ...]:
        data = at(name)
        values = []
        for i in range(0, len(data), 8):
            chunk = data[i : i + 8]
            value = core.decode_int64(chunk)
            if value < 0 or core.encode_int64(value) != chunk:
                raise damaged(f"the {name.replace('_', ' ')} field is invalid")
            values.append(value)
        return tuple(values)

    (old_size,) = ints("old_size")
    (new_size,) = ints("new_size")
    (record_count,) = ints("record_count")
    s0, s1, s2 = ints("stored_sizes")
    checks = at("checksums")
    header = Header(
        version=version,
        codec=codec,
        options=options,
        old_size=old_size,
        new_size=new_size,
        record_count=record_count,
        stored_sizes=(s0, s1, s2),
        old_sha256=at("old_sha256"),
        new_sha256=at("new_sha256"),
        checksums=(
            int.from_bytes(checks[0:4], "little"),
            int.from_bytes(checks[4:8], "little"),
            int.from_bytes(checks[8:12], "little"),
        ),
    )
    _check_sizes(header, total)
    return header


def _check_sizes(h: Header, length: int) -> None:
    if h.old_size > MAX_OLD_SIZE:
        raise damaged(f"it declares an old file of {h.old_size} bytes, beyond the limit of {MAX_OLD_SIZE}")
    if h.old_size + h.new_size > MAX_TOTAL_SIZE:
        raise damaged(
            f"it declares old and new files of {h.old_size + h.new_size} bytes together, "
            f"beyond the limit of {MAX_TOTAL_SIZE}"
        )
    if length >= 0:
        if h.file_size > length:
            raise truncated(length, h.file_size)
        if h.file_size < length:
            extra = length - h.file_size
            raise damaged(f"{extra} unexpected byte{'s' if extra > 1 else ''} after the last section")
    # Empty new bytes take no records; others at least one and at most one
    # per byte plus a leading record that only moves the old position.
    if (h.record_count == 0) != (h.new_size == 0) or h.record_count > h.new_size + 1:
        raise damaged(f"{h.record_count} control records cannot make {h.new_size} new bytes")
    stored = h.stored_sizes
    if (stored[CONTROL] == 0) != (h.record_count == 0):
        raise damaged("the control section size does not match the record count")
    if h.new_size == 0 and (stored[DIFF] or stored[EXTRA]):
        raise damaged("it has diff or extra bytes for an empty new file")
    for section, size in enumerate(stored):
        if size == 0 and h.options[section]:
            raise damaged(f"the empty {SECTION_NAMES[section]} section has options")
    # The writer keeps a section compressed only when that is smaller than
    # its laid-out bytes, and those are bounded by the record count (control)
    # and the new size (a sparse diff is used only when shorter than the
    # block), so a stored size beyond that (and a codec's framing of a few
    # bytes) is damage, refused before anything is read.
    table = TABLE_MAX if h.version == 2 else 0
    limits = (MAX_RECORD_BYTES * h.record_count + table, h.new_size + table, h.new_size)
    for section, limit in enumerate(limits):
        if h.method(section) != STORED:
            limit += limit // 64 + CODEC_FRAMING
        if stored[section] > limit:
            raise damaged(
                f"the {SECTION_NAMES[section]} section's {stored[section]} bytes cannot fit "
                f"{h.record_count} records and {h.new_size} new bytes"
            )
    if h.method(CONTROL) == STORED and not h.split(CONTROL) and stored[CONTROL] < MIN_RECORD_BYTES * h.record_count:
        raise damaged("the control section size does not match the record count")
    if h.version == 2 and h.codec == "zstd" and h.method(EXTRA) == VARIANT and h.old_size > ZSTD_DICT_OLD_MAX:
        raise DeltaError(
            "unsupported-codec",
            f"the extra section uses an old file of {h.old_size} bytes as its zstd dictionary, "
            f"beyond the {ZSTD_DICT_OLD_MAX} a writer uses",
        )
    if h.method(EXTRA) == X86_OLD_DICTIONARY and (
            h.record_count != 1 or stored[DIFF] or not xz_dictionary_fits(h.old_size, h.new_size)):
        raise DeltaError(
            "unsupported-codec",
            f"the extra section is coded against the old file, which a writer does only for "
            f"the literal form of old and new files of 1 to {XZ_DICT_FILE_MAX} bytes each "
            f"(this one: {h.record_count} records, old {h.old_size} and new {h.new_size} bytes)",
        )
