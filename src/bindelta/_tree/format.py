"""The tree delta file, version 1 (described byte by byte in docs/tree-format.md).

A fixed header, the compressed manifest (every entry of the new tree and how
its bytes are made), then the blob area: bindelta delta files, back to back.
Each delta file makes one group of files: a large file alone, or a run of
small files together (so that they share one container and one compression
stream), from the old files named as the group's bases. The reader checks the
header, the SHA-256 of everything after it and every manifest entry before it
reads a single old file.
"""

from __future__ import annotations

import bz2
import hashlib
import lzma
import struct
import zlib
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import zstandard

from bindelta._container import header as fmt
from bindelta._errors import DeltaError

MAGIC = b"\x89BDT\r\n\x1a\n"
VERSION = 1
HEADER_SIZE = 136

# Entry kinds; how a file's bytes are made; what an entry is to the old tree (for info).
FILE, FOLDER, LINK = 1, 2, 3
KIND_NAMES = {FILE: "file", FOLDER: "folder", LINK: "link"}
COPY, OWN, SHARED_START, SHARED_NEXT = range(4)
UNCHANGED, CHANGED, ADDED, RENAMED = range(4)
STATUS_NAMES = ("unchanged", "changed", "added", "renamed")
# Where a file's old counterpart is: none, the old file at the same path, another path.
NO_BASE, SAME_PATH, OTHER_PATH = range(3)
# The size of an unchanged file (a copy of the old file at its own path) is
# not stored: most files of a tree are such, and the old digest covers them.
UNKNOWN = -1

MODE_BITS = 0o777  # only the permission bits are kept
MAX_FIELD = 1 << 62
MAX_MANIFEST = 1 << 30
MAX_NAME = 255
MAX_PATH = 4096
# Files from this size get a delta file of their own; smaller ones share.
SHARED_MAX = 1 << 20
# The most new bytes one shared group may make: the writer fills groups to
# half of it. It bounds the memory apply needs for small files.
SHARED_GROUP_MAX = 16 << 20
WINDOW_MAX = 1 << 26  # compression window of the manifest
CHUNK = 1 << 20

_HEADER = struct.Struct("<8sBBH3Q32s32s32s")
assert _HEADER.size + 4 == HEADER_SIZE


def damaged(message: str) -> DeltaError:
    return DeltaError("damaged", f"damaged tree delta: {message}")


def is_tree_delta(head: bytes) -> bool:
    """Whether ``head``, the first bytes of a file, start a tree delta."""
    return bytes(head[: len(MAGIC)]) == MAGIC


@dataclass(frozen=True)
class Header:
    codec: str
    manifest_size: int
    manifest_stored: int
    blob_size: int
    old_digest: bytes
    new_digest: bytes
    body_digest: bytes

    @property
    def file_size(self) -> int:
        return HEADER_SIZE + self.manifest_stored + self.blob_size

    @property
    def blob_offset(self) -> int:
        return HEADER_SIZE + self.manifest_stored


def pack_header(h: Header) -> bytes:
    body = _HEADER.pack(
        MAGIC, VERSION, fmt.CODEC_IDS[h.codec], 0, h.manifest_size, h.manifest_stored, h.blob_size,
        h.old_digest, h.new_digest, h.body_digest,
    )
    return body + zlib.crc32(body).to_bytes(4, "little")


def parse_header(head: bytes, file_size: int) -> Header:
    if not is_tree_delta(head):
        raise DeltaError("not-delta", "not a tree delta (wrong magic number)")
    if len(head) < HEADER_SIZE:
        raise DeltaError("truncated", "truncated tree delta: it ends inside its header")
    _, version, codec_id, reserved, raw, stored, blobs, old, new, body = _HEADER.unpack_from(head)
    if zlib.crc32(head[: _HEADER.size]) != int.from_bytes(head[_HEADER.size : HEADER_SIZE], "little"):
        raise damaged("its header checksum does not match")
    if version != VERSION:
        raise DeltaError("unsupported-version", f"unsupported tree delta version {version}")
    if codec_id not in fmt.CODEC_NAMES:
        raise DeltaError("unsupported-codec", f"unsupported codec number {codec_id}")
    codec = fmt.CODEC_NAMES[codec_id]
    if reserved or max(raw, stored, blobs) > MAX_FIELD or raw == 0 or (codec == "none" and raw != stored):
        raise damaged("a header field is out of range")
    if raw > MAX_MANIFEST:
        raise DeltaError("too-large", f"tree delta manifest of {raw} bytes is too large")
    header = Header(codec, raw, stored, blobs, old, new, body)
    if file_size < header.file_size:
        raise DeltaError("truncated", "truncated tree delta: it ends before its last section")
    if file_size > header.file_size:
        raise damaged("it has bytes after its last section")
    return header


# ---------------------------------------------------------------------------
# The manifest's compression


def _lzma_filters(size: int, preset: Optional[int]) -> List[Dict[str, int]]:
    lzma2: Dict[str, int] = {"id": lzma.FILTER_LZMA2}
    if preset is not None:
        lzma2["preset"] = preset | lzma.PRESET_EXTREME
    lzma2["dict_size"] = min(WINDOW_MAX, max(4096, size))
    return [lzma2]


def compress(codec: str, level: int, raw: bytes) -> bytes:
    if codec == "none":
        return raw
    if codec == "xz":
        return lzma.compress(raw, format=lzma.FORMAT_RAW, filters=_lzma_filters(len(raw), level))
    if codec == "bzip2":
        return bz2.compress(raw, level)
    params = zstandard.ZstdCompressionParameters.from_level(
        level, source_size=len(raw), write_content_size=1, write_checksum=0,
        window_log=min(WINDOW_MAX.bit_length() - 1, max(10, (len(raw) - 1).bit_length())),
    )
    return zstandard.ZstdCompressor(compression_params=params).compress(raw)


def decompress(codec: str, stored: bytes, size: int) -> bytes:
    """Exactly ``size`` bytes from ``stored``, never more held, or DeltaError."""
    try:
        if codec == "none":
            out, ok = stored, True
        elif codec == "zstd":
            # The frame states its size; checked first, it bounds the output.
            ok = zstandard.frame_content_size(stored) == size
            dctx = zstandard.ZstdDecompressor(max_window_size=WINDOW_MAX)
            out = dctx.decompress(stored, max_output_size=size, allow_extra_data=False) if ok else b""
        else:
            decoder: "lzma.LZMADecompressor | bz2.BZ2Decompressor"
            if codec == "xz":
                decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=_lzma_filters(size, None))
            else:
                decoder = bz2.BZ2Decompressor()
            out = decoder.decompress(stored, max_length=size + 1)
            ok = decoder.eof and not decoder.unused_data
    except (lzma.LZMAError, OSError, EOFError, zstandard.ZstdError) as exc:
        raise damaged(f"its manifest does not decompress ({exc})") from None
    if not ok or len(out) != size:
        raise damaged("its manifest does not decompress to its declared size")
    return out


# ---------------------------------------------------------------------------
# Manifest


@dataclass
class Entry:
    """One entry of the new tree, as the manifest states it."""

    path: bytes
    kind: int
    status: int
    mode: int = 0
    target: bytes = b""
    size: int = 0
    method: int = COPY
    base: int = NO_BASE
    base_path: bytes = b""  # for OTHER_PATH
    base_size: int = 0
    blob_size: int = 0  # on OWN and SHARED_START entries

    @property
    def source(self) -> bytes:
        """The old file this file is made from (COPY) or diffed against."""
        return self.path if self.base == SAME_PATH else self.base_path


@dataclass
class Group:
    """One delta file of the blob area: the files it makes and the old files it reads."""

    blob_size: int
    members: List[int] = field(default_factory=list)  # entry numbers
    bases: List[int] = field(default_factory=list)  # source numbers, each once
    new_size: int = 0
    old_size: int = 0


@dataclass
class Manifest:
    root_mode: int
    new_size: int = 0  # bytes in the new tree's files
    entries: List[Entry] = field(default_factory=list)
    removed: List[Tuple[int, bytes]] = field(default_factory=list)  # kind, old path
    # Filled in by decode_manifest (the writer knows them already):
    sources: List[Tuple[bytes, int]] = field(default_factory=list)  # old path, size or UNKNOWN
    groups: List[Group] = field(default_factory=list)


# The manifest's bytes are columns, so that alike values sit together for
# the compressor. A parent is stored as its change from the entry before's
# parent (zigzag), which is 0 for every file after the first in a folder.
PARENTS, NAMES, FLAGS, MODES, SIZES, REFS, REMOVED = range(7)
COLUMN_NAMES = ("parents", "names", "flags", "modes", "sizes", "references", "removed entries")


def _unchanged(e: Entry) -> bool:
    return e.method == COPY and e.base == SAME_PATH


def _put(out: bytearray, value: int) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def _put_bytes(out: bytearray, data: bytes) -> None:
    _put(out, len(data))
    out += data


def encode_manifest(m: Manifest) -> bytes:
    """Entries come each folder before what it holds; an entry names its folder
    by entry number (0 the root)."""
    cols = [bytearray() for _ in COLUMN_NAMES]
    folders: Dict[bytes, int] = {b"": 0}
    previous = 0
    for number, e in enumerate(m.entries, 1):
        parent_path, _, name = e.path.rpartition(b"/")
        parent = folders[parent_path]
        step = parent - previous
        _put(cols[PARENTS], 2 * step if step >= 0 else -2 * step - 1)
        previous = parent
        cols[NAMES] += name + b"\0"  # ends at NUL, which no name holds: compresses best
        cols[FLAGS].append(e.kind | e.status << 2 | e.method << 4 | e.base << 6)
        if e.kind == FOLDER:
            folders[e.path] = number
            _put(cols[MODES], e.mode)
        elif e.kind == LINK:
            _put_bytes(cols[REFS], e.target)
        else:
            _put(cols[MODES], e.mode)
            if not _unchanged(e):
                _put(cols[SIZES], e.size)
            if e.base == OTHER_PATH:
                _put_bytes(cols[REFS], e.base_path)
            if e.method != COPY and e.base != NO_BASE:
                _put(cols[SIZES], e.base_size)
            if e.method in (OWN, SHARED_START):
                _put(cols[SIZES], e.blob_size)
    for kind, path in m.removed:
        cols[REMOVED].append(kind)
        _put_bytes(cols[REMOVED], path)
    out = bytearray()
    for value in (m.root_mode, len(m.entries), len(m.removed), m.new_size, *map(len, cols)):
        _put(out, value)
    return bytes(out + b"".join(cols))


class _Cursor:
    def __init__(self, data: bytes, name: str) -> None:
        self.data, self.pos, self.name = data, 0, name

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise damaged(f"the manifest's {self.name} end early")
        self.pos += 1
        return self.data[self.pos - 1]

    def varint(self, limit: int = MAX_FIELD) -> int:
        value = shift = 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                break
            shift += 7
            if shift > 63:
                raise damaged("a manifest number is too long")
        if value > limit:
            raise damaged(f"a manifest number ({value}) is out of range")
        return value

    def text(self, limit: int) -> bytes:
        n = self.varint(limit)
        if self.pos + n > len(self.data):
            raise damaged(f"the manifest's {self.name} end early")
        self.pos += n
        return self.data[self.pos - n : self.pos]

    def name_ended(self) -> bytes:
        """A name ended by NUL."""
        end = self.data.find(b"\0", self.pos, self.pos + MAX_NAME + 1)
        if end < 0:
            raise damaged(f"a name in the manifest's {self.name} is too long or unended")
        start, self.pos = self.pos, end + 1
        return self.data[start:end]

    def done(self) -> None:
        if self.pos != len(self.data):
            raise damaged(f"the manifest's {self.name} have bytes no entry uses")


def check_name(name: bytes) -> None:
    """A single path component that stays inside its folder."""
    if name in (b"", b".", b".."):
        raise damaged(f"unsafe entry name {name!r}")
    if b"/" in name or b"\0" in name:
        raise damaged(f"unsafe entry name {name!r} (holds '/' or NUL)")


def check_path(path: bytes) -> None:
    if len(path) > MAX_PATH:
        raise damaged("a path is too long")
    for name in path.split(b"/"):
        check_name(name)


def _columns(data: bytes) -> Tuple[int, int, int, int, List[_Cursor]]:
    head = _Cursor(data, "header")
    root_mode = head.varint(MODE_BITS)
    # Every entry takes at least a byte of parents, names and flags, which
    # bounds the counts before anything is allocated for them.
    entries, removed = head.varint(len(data)), head.varint(len(data))
    new_size = head.varint()
    lengths = [head.varint(len(data)) for _ in COLUMN_NAMES]
    if head.pos + sum(lengths) != len(data):
        raise damaged("the manifest's columns do not fill it")
    cols, at = [], head.pos
    for name, length in zip(COLUMN_NAMES, lengths):
        cols.append(_Cursor(data[at : at + length], name))
        at += length
    return root_mode, entries, removed, new_size, cols


def decode_manifest(data: bytes, header: Header) -> Manifest:
    """The manifest with every entry checked, its old files and its groups."""
    root_mode, count, removed, new_size, cols = _columns(data)
    m = Manifest(root_mode=root_mode, new_size=new_size)
    folder_paths: Dict[int, bytes] = {0: b""}
    seen = set()
    source_numbers: Dict[bytes, int] = {}
    shared = [-1]
    parent = 0
    for number in range(1, count + 1):
        step = cols[PARENTS].varint(2 * number)
        parent += step >> 1 if step % 2 == 0 else -(step >> 1) - 1
        if parent not in folder_paths:
            raise damaged(f"entry {number} lies below an entry that is not a folder")
        name = cols[NAMES].name_ended()
        check_name(name)
        path = folder_paths[parent] + b"/" + name if parent else name
        if len(path) > MAX_PATH:
            raise damaged("a path is too long")
        if path in seen:
            raise damaged(f"entry {path!r} is listed twice")
        seen.add(path)
        flags = cols[FLAGS].byte()
        e = Entry(path, flags & 3, flags >> 2 & 3, method=flags >> 4 & 3, base=flags >> 6)
        if e.kind == FOLDER:
            if flags >> 4:
                raise damaged(f"folder {path!r} has file flags")
            e.mode = cols[MODES].varint(MODE_BITS)
            folder_paths[number] = path
        elif e.kind == LINK:
            if flags >> 4:
                raise damaged(f"link {path!r} has file flags")
            e.target = cols[REFS].text(MAX_PATH)
            if not e.target or b"\0" in e.target:
                raise damaged(f"link {path!r} has an empty target or one with NUL")
        elif e.kind == FILE:
            _decode_file(cols, e, m, source_numbers, shared)
        else:
            raise damaged(f"entry {path!r} has an unknown kind")
        m.entries.append(e)
    for _ in range(removed):
        kind = cols[REMOVED].byte()
        path = cols[REMOVED].text(MAX_PATH)
        if kind not in KIND_NAMES:
            raise damaged(f"removed entry {path!r} has an unknown kind")
        check_path(path)
        m.removed.append((kind, path))
    for c in cols:
        c.done()
    if sum(g.blob_size for g in m.groups) != header.blob_size:
        raise damaged("its groups' deltas do not fill its blob area")
    return m


def _decode_file(
    cols: List[_Cursor], e: Entry, m: Manifest, source_numbers: Dict[bytes, int], shared: List[int]
) -> None:
    """One file's fields; ``shared`` holds the number of the open shared group (or -1)."""
    if e.base > OTHER_PATH or (e.method == COPY and e.base == NO_BASE):
        raise damaged(f"file {e.path!r} has no old file to copy or an unknown base")
    e.mode = cols[MODES].varint(MODE_BITS)
    e.size = UNKNOWN if _unchanged(e) else cols[SIZES].varint()
    if e.base == OTHER_PATH:
        e.base_path = cols[REFS].text(MAX_PATH)
        check_path(e.base_path)
    if e.method == COPY:
        e.base_size = e.size
    elif e.base != NO_BASE:
        e.base_size = cols[SIZES].varint()
    if e.method in (OWN, SHARED_START):
        e.blob_size = cols[SIZES].varint()
        if e.blob_size == 0:
            raise damaged(f"file {e.path!r} has an empty delta")
        if e.method == SHARED_START:
            shared[0] = len(m.groups)
        m.groups.append(Group(e.blob_size))
    elif e.method == SHARED_NEXT and shared[0] < 0:
        raise damaged(f"file {e.path!r} continues a shared group that was never started")
    number = -1
    if e.base != NO_BASE:
        number = source_numbers.setdefault(e.source, len(m.sources))
        if number == len(m.sources):
            m.sources.append((e.source, e.base_size))
        elif m.sources[number][1] == UNKNOWN:
            m.sources[number] = (e.source, e.base_size)
        elif e.base_size not in (UNKNOWN, m.sources[number][1]):
            raise damaged(f"old file {e.source!r} is given two sizes")
    if e.method == COPY:
        return
    group = m.groups[shared[0] if e.method == SHARED_NEXT else -1]
    group.members.append(len(m.entries))
    group.new_size += e.size
    if e.base != NO_BASE and number not in group.bases:
        group.bases.append(number)
        group.old_size += e.base_size
    if group.old_size > fmt.MAX_OLD_SIZE or group.old_size + group.new_size > fmt.MAX_TOTAL_SIZE:
        raise DeltaError("too-large", f"file {e.path!r} is in a group too large for a delta")
    if e.method != OWN and group.new_size > SHARED_GROUP_MAX:
        raise DeltaError("too-large", f"file {e.path!r} is in a shared group over {SHARED_GROUP_MAX} bytes")


# ---------------------------------------------------------------------------
# Digests


class TreeDigest:
    """SHA-256 over a tree's entries in manifest order: kind, mode, path,
    and a link's target or a file's size and SHA-256."""

    def __init__(self, root_mode: int) -> None:
        self._h = hashlib.sha256(b"bindelta tree\0" + root_mode.to_bytes(2, "little"))

    def _entry(self, kind: int, mode: int, path: bytes) -> None:
        self._h.update(bytes((kind,)) + mode.to_bytes(2, "little") + len(path).to_bytes(4, "little") + path)

    def folder(self, path: bytes, mode: int) -> None:
        self._entry(FOLDER, mode, path)

    def link(self, path: bytes, target: bytes) -> None:
        self._entry(LINK, 0, path)
        self._h.update(len(target).to_bytes(4, "little") + target)

    def file(self, path: bytes, mode: int, size: int, sha256: bytes) -> None:
        self._entry(FILE, mode, path)
        self._h.update(size.to_bytes(8, "little") + sha256)

    def digest(self) -> bytes:
        return self._h.digest()


class SourceDigest:
    """SHA-256 over the old files a delta reads, in the order it first names them."""

    def __init__(self) -> None:
        self._h = hashlib.sha256(b"bindelta sources\0")

    def add(self, size: int, sha256: bytes) -> None:
        self._h.update(size.to_bytes(8, "little") + sha256)

    def digest(self) -> bytes:
        return self._h.digest()
