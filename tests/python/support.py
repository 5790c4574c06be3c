"""Inputs and builders that several test modules, and the fuzz seed maker,
share: edit generators, periodic inputs, the case tables in tests/data, and
a delta-file writer that works from docs/format.md alone, with no help from
the package, so that a reader that disagrees with the description fails."""

from __future__ import annotations

import hashlib
import json
import lzma
import random
import zlib
from pathlib import Path
from typing import Any, Iterable, Optional, Sequence

Record = tuple[int, int, int]

DATA = Path(__file__).resolve().parent.parent / "data"


# ---------------------------------------------------------------------------
# Inputs


def periodic(unit: bytes, size: int) -> bytes:
    """``size`` bytes of ``unit`` repeated."""
    return (unit * (size // len(unit) + 1))[:size]


def edited(rng: random.Random, data: bytes, count: int, span: int = 12) -> bytes:
    """``count`` edits at random places, each replacing fewer than ``span``
    bytes by fewer than ``span`` random bytes (either may be none)."""
    out = bytearray(data)
    for _ in range(count):
        at = rng.randrange(len(out) + 1)
        out[at : at + rng.randrange(span)] = rng.randbytes(rng.randrange(span))
    return bytes(out)


def mutated(rng: random.Random, data: bytes, edits: int) -> bytes:
    """``edits`` edits of four kinds: a substituted byte, inserted random
    bytes, a deletion, and a copy of a block from elsewhere."""
    out = bytearray(data)
    for _ in range(edits):
        if not out:
            out.append(rng.randrange(256))
            continue
        at = rng.randrange(len(out))
        kind = rng.randrange(4)
        if kind == 0:
            out[at] = rng.randrange(256)
        elif kind == 1:
            out[at:at] = rng.randbytes(rng.randrange(1, 20))
        elif kind == 2:
            del out[at : at + rng.randrange(1, 20)]
        else:
            src = rng.randrange(len(out))
            out[at:at] = out[src : src + rng.randrange(1, 40)]
    return bytes(out)


def spliced(rng: random.Random, old: bytes, size: int) -> bytes:
    """New bytes made of many short pieces of old with noise between them,
    so the scan goes through many iterations."""
    out = bytearray()
    while len(out) < size:
        at = rng.randrange(len(old) - 64)
        out += old[at : at + rng.randrange(24, 64)]
        out += rng.randbytes(rng.randrange(0, 4))
    return bytes(out[:size])


# ---------------------------------------------------------------------------
# Case tables, shared with the C++ tests and the fuzz seed maker. Byte
# strings are stored as JSON strings of code points 0 to 255.


def _table(name: str) -> list[dict[str, Any]]:
    with open(DATA / name, encoding="utf-8") as f:
        cases: list[dict[str, Any]] = json.load(f)
    for case in cases:
        for key, value in case.items():
            if isinstance(value, str) and key != "name" and key != "outcome":
                case[key] = value.encode("latin-1")
            elif key == "records":
                case[key] = [tuple(record) for record in value]
    return cases


def known_deltas() -> list[dict[str, Any]]:
    """Pairs with the exact delta that diff must make of them: name, old,
    new, records, diff, extra."""
    return _table("known_deltas.json")


def patch_walks() -> list[dict[str, Any]]:
    """Records applied to old bytes: name, old, new_size, records, diff,
    extra, and the outcome ("ok", "overflow" or "underflow"), with the
    records applied before a failure and the new bytes on success."""
    return _table("patch_walks.json")


# ---------------------------------------------------------------------------
# The delta file, written field by field

MAGIC = b"\x89BDL\r\n\x1a\n"
HEADER_SIZE = 141
EMPTY_SHA = hashlib.sha256(b"").digest()
SIZE_FIELDS = ("old_size", "new_size", "records", "control_size", "diff_size", "extra_size")


def int8(value: int) -> bytes:
    """The 8-byte sign-magnitude form: magnitude LSB first, sign in bit 63."""
    return (abs(value) | (1 << 63 if value < 0 else 0)).to_bytes(8, "little")


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def varints(values: Iterable[int]) -> bytes:
    return b"".join(map(varint, values))


def zigzag(value: int) -> int:
    return 2 * value if value >= 0 else -2 * value - 1


def control(records: Sequence[Record]) -> bytes:
    """Layout 0: the diff_len, extra_len and zigzag seek columns."""
    diff_lens, extra_lens, seeks = zip(*records) if records else ((), (), ())
    return varints(diff_lens) + varints(extra_lens) + varints(map(zigzag, seeks))


def raw_lzma2(data: bytes) -> bytes:
    """The xz codec's section form: a raw LZMA2 stream."""
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2}])


def raw_delta_file(
    *,
    sections: tuple[bytes, bytes, bytes] = (b"", b"", b""),
    old: bytes = b"",
    new_size: int = 0,
    records: int = 0,
    new_sha: bytes = EMPTY_SHA,
    codec: int = 0,
    options: tuple[int, int, int] = (0, 0, 0),
    magic: bytes = MAGIC,
    version: int = 1,
    fields: Optional[dict[str, bytes]] = None,
    crcs: Optional[Sequence[int]] = None,
    fix_header_crc: bool = True,
    tail: bytes = b"",
) -> bytes:
    """A delta file that says whatever it is told: `fields` replaces the
    8-byte header integers by name with raw bytes, `crcs` the sections'
    checksums; `fix_header_crc=False` spoils the header's own."""
    raw = {
        "old_size": int8(len(old)),
        "new_size": int8(new_size),
        "records": int8(records),
        "control_size": int8(len(sections[0])),
        "diff_size": int8(len(sections[1])),
        "extra_size": int8(len(sections[2])),
    }
    raw.update(fields or {})
    head = (
        magic + bytes([version, codec]) + bytes(options)
        + b"".join(raw[name] for name in SIZE_FIELDS)
        + hashlib.sha256(old).digest() + new_sha
    )
    checks = crcs if crcs is not None else [zlib.crc32(s) for s in sections]
    head += b"".join(c.to_bytes(4, "little") for c in checks)
    crc = zlib.crc32(head) if fix_header_crc else zlib.crc32(head) ^ 1
    return head + crc.to_bytes(4, "little") + b"".join(sections) + tail


def delta_file(old: bytes, new: bytes, records: Sequence[Record], sections: tuple[bytes, bytes, bytes],
               **header: Any) -> bytes:
    """A delta file whose header agrees with old, new and the records."""
    return raw_delta_file(sections=sections, old=old, new_size=len(new), records=len(records),
                          new_sha=hashlib.sha256(new).digest(), **header)
