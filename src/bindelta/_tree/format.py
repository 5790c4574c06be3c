"""The tree delta file, version 1 (described byte by byte in docs/tree-format.md).

A fixed header, then four compressed sections (manifest, control, diff,
extra), then the blob area: delta files of large files, back to back. The
reader checks the header, the SHA-256 of everything after it and every
manifest entry before it reads a single old file, and takes each section as a
stream bounded by its declared size.
"""

from __future__ import annotations

import bz2
import hashlib
import lzma
import os
import struct
import zlib
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import zstandard

from bindelta import _format as fmt
from bindelta._errors import DeltaError

MAGIC = b"\x89BDT\r\n\x1a\n"
VERSION = 1
HEADER_SIZE = 184
SECTIONS = ("manifest", "control", "diff", "extra")
MANIFEST, CONTROL, DIFF, EXTRA = range(4)

# Entry kinds and how a file's bytes are made.
FILE, FOLDER, LINK = 1, 2, 3
KIND_NAMES = {FILE: "file", FOLDER: "folder", LINK: "link"}
COPY, LITERAL, PATCH, DELTA = range(4)
# What an entry is relative to the old tree (for info only).
UNCHANGED, CHANGED, ADDED, RENAMED = range(4)
STATUS_NAMES = ("unchanged", "changed", "added", "renamed")

MODE_BITS = 0o777  # only the permission bits are kept
RECORD = struct.Struct("<IIi")  # diff length, extra length, seek of one control record
MAX_FIELD = 1 << 62
MAX_MANIFEST = 1 << 30
MAX_NAME = 255
MAX_PATH = 4096
# The largest old or new file that a patch or delta entry may name; the engine's limit.
MAX_ENGINE_FILE = fmt.MAX_OLD_SIZE
WINDOW_MAX = 1 << 26
# Files below this size share the control, diff and extra sections; larger
# ones that have an old counterpart get a delta file of their own.
SHARED_MAX = 1 << 20  # compression window of a section: bounds the reader's memory

_HEADER = struct.Struct("<8sBBH9Q32s32s32s")
assert _HEADER.size + 4 == HEADER_SIZE


def damaged(message: str) -> DeltaError:
    return DeltaError("damaged", f"damaged tree delta: {message}")


def is_tree_delta(head: bytes) -> bool:
    """Whether ``head``, the first bytes of a file, start a tree delta."""
    return bytes(head[: len(MAGIC)]) == MAGIC


@dataclass(frozen=True)
class Header:
    codec: str
    raw_sizes: Tuple[int, int, int, int]
    stored_sizes: Tuple[int, int, int, int]
    blob_size: int
    old_digest: bytes
    new_digest: bytes
    body_digest: bytes

    @property
    def file_size(self) -> int:
        return HEADER_SIZE + sum(self.stored_sizes) + self.blob_size

    def section_offset(self, section: int) -> int:
        return HEADER_SIZE + sum(self.stored_sizes[:section])

    @property
    def blob_offset(self) -> int:
        return HEADER_SIZE + sum(self.stored_sizes)


def pack_header(h: Header) -> bytes:
    sizes = [v for pair in zip(h.raw_sizes, h.stored_sizes) for v in pair]
    body = _HEADER.pack(
        MAGIC, VERSION, fmt.CODEC_IDS[h.codec], 0, *sizes, h.blob_size,
        h.old_digest, h.new_digest, h.body_digest,
    )
    return body + zlib.crc32(body).to_bytes(4, "little")


def parse_header(head: bytes, file_size: int) -> Header:
    if not is_tree_delta(head):
        raise DeltaError("not-delta", "not a tree delta (wrong magic number)")
    if len(head) < HEADER_SIZE:
        raise DeltaError("truncated", "truncated tree delta: it ends inside its header")
    fields = _HEADER.unpack_from(head)
    if zlib.crc32(head[: _HEADER.size]) != int.from_bytes(head[_HEADER.size : HEADER_SIZE], "little"):
        raise damaged("its header checksum does not match")
    _, version, codec_id, reserved, *sizes = fields[:13]
    if version != VERSION:
        raise DeltaError("unsupported-version", f"unsupported tree delta version {version}")
    if codec_id not in fmt.CODEC_NAMES:
        raise DeltaError("unsupported-codec", f"unsupported codec number {codec_id}")
    if reserved or any(v > MAX_FIELD for v in sizes):
        raise damaged("a header field is out of range")
    raw = tuple(sizes[0:8:2])
    stored = tuple(sizes[1:8:2])
    codec = fmt.CODEC_NAMES[codec_id]
    for name, r, s in zip(SECTIONS, raw, stored):
        if (r == 0) != (s == 0) or (codec == "none" and r != s):
            raise damaged(f"the {name} section's sizes disagree")
    if raw[MANIFEST] > MAX_MANIFEST:
        raise DeltaError("too-large", f"tree delta manifest of {raw[MANIFEST]} bytes is too large")
    header = Header(codec, raw, stored, sizes[8], fields[13], fields[14], fields[15])
    if file_size < header.file_size:
        raise DeltaError("truncated", "truncated tree delta: it ends before its last section")
    if file_size > header.file_size:
        raise damaged("it has bytes after its last section")
    return header


# ---------------------------------------------------------------------------
# Section codecs


def _lzma_filters(size: int, preset: Optional[int]) -> List[Dict[str, int]]:
    lzma2: Dict[str, int] = {"id": lzma.FILTER_LZMA2}
    if preset is not None:
        lzma2["preset"] = preset | lzma.PRESET_EXTREME
    lzma2["dict_size"] = min(WINDOW_MAX, max(4096, size))
    return [lzma2]


def compress(codec: str, level: int, raw: bytes) -> bytes:
    """One section's stored bytes (empty for an empty section)."""
    if not raw or codec == "none":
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


CHUNK = 1 << 18


class _Region:
    """A stretch of the delta file read by position (file-like for zstandard)."""

    def __init__(self, fd: int, offset: int, size: int) -> None:
        self.fd, self.pos, self.left = fd, offset, size

    def read(self, n: int = -1) -> bytes:
        n = self.left if n < 0 else min(n, self.left)
        data = os.pread(self.fd, n, self.pos)
        if len(data) != n:
            raise DeltaError("truncated", "truncated tree delta: the file shrank while being read")
        self.pos += n
        self.left -= n
        return data


class SectionReader:
    """The raw bytes of one section, taken in exact pieces and never past its declared size."""

    def __init__(self, fd: int, header: Header, section: int) -> None:
        self.name = SECTIONS[section]
        self.left = header.raw_sizes[section]
        self._region = _Region(fd, header.section_offset(section), header.stored_sizes[section])
        self._codec = header.codec if self.left else "none"
        self._pending = b""
        self._decoder: Optional["lzma.LZMADecompressor | bz2.BZ2Decompressor"] = None
        self._zstd = None
        if self._codec == "xz":
            self._decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=_lzma_filters(self.left, None))
        elif self._codec == "bzip2":
            self._decoder = bz2.BZ2Decompressor()
        elif self._codec == "zstd":
            dctx = zstandard.ZstdDecompressor(max_window_size=WINDOW_MAX)
            self._zstd = dctx.stream_reader(self._region, read_size=CHUNK, read_across_frames=False)

    def _pull(self, n: int) -> bytes:
        if self._codec == "none":
            return self._region.read(n)
        if self._zstd is not None:
            return bytes(self._zstd.read(n))
        assert self._decoder is not None
        out = b""
        while len(out) < n and not self._decoder.eof:
            feed = self._region.read(CHUNK) if self._decoder.needs_input else b""
            if self._decoder.needs_input and not feed:
                break
            out += self._decoder.decompress(feed, max_length=n - len(out))
        return out

    def read(self, n: int) -> bytes:
        """Exactly ``n`` bytes, or DeltaError when the section holds fewer."""
        if n > self.left:
            raise damaged(f"the {self.name} section holds fewer bytes than its entries use")
        try:
            pieces = []
            got = 0
            while got < n:
                piece = self._pull(min(n - got, CHUNK * 4))
                if not piece:
                    raise damaged(f"the {self.name} section ends early")
                pieces.append(piece)
                got += len(piece)
        except (lzma.LZMAError, OSError, EOFError, zstandard.ZstdError) as exc:
            raise damaged(f"the {self.name} section does not decompress ({exc})") from None
        self.left -= n
        return b"".join(pieces)

    def chunks(self, n: int) -> Iterator[bytes]:
        while n:
            piece = self.read(min(n, CHUNK * 4))
            n -= len(piece)
            yield piece

    def finish(self) -> None:
        """Check that the section's stream ends exactly where its bytes do."""
        if self.left:
            raise damaged(f"the {self.name} section has bytes no entry uses")
        try:
            if self._codec == "none":
                ok = self._region.left == 0
            elif self._zstd is not None:
                ok = self._zstd.read(1) == b"" and self._region.left == 0
            else:
                assert self._decoder is not None
                extra = b""
                while not self._decoder.eof and not extra and (self._region.left or not self._decoder.needs_input):
                    extra = self._decoder.decompress(self._region.read(CHUNK), max_length=1)
                ok = not extra and self._decoder.eof and not self._decoder.unused_data
                ok = ok and self._region.left == 0
        except (lzma.LZMAError, OSError, EOFError, zstandard.ZstdError) as exc:
            raise damaged(f"the {self.name} section does not decompress ({exc})") from None
        if not ok:
            raise damaged(f"the {self.name} section's stream does not end where the section does")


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
    source: int = -1  # index into the sources, or -1
    records: int = 0
    diff_size: int = 0
    extra_size: int = 0
    blob_size: int = 0


@dataclass
class Manifest:
    root_mode: int
    sources: List[Tuple[bytes, int]] = field(default_factory=list)  # old path, size
    removed: List[Tuple[int, bytes]] = field(default_factory=list)  # kind, old path
    entries: List[Entry] = field(default_factory=list)


def _put(out: bytearray, value: int) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def _put_bytes(out: bytearray, data: bytes) -> None:
    _put(out, len(data))
    out += data


def encode_manifest(m: Manifest) -> bytes:
    """The manifest's raw bytes. Entries come parents first, each folder
    before what it holds; an entry names its folder by index (0 the root)."""
    out = bytearray()
    _put(out, m.root_mode)
    _put(out, len(m.sources))
    for path, size in m.sources:
        _put_bytes(out, path)
        _put(out, size)
    _put(out, len(m.removed))
    for kind, path in m.removed:
        out.append(kind)
        _put_bytes(out, path)
    folders: Dict[bytes, int] = {b"": 0}
    _put(out, len(m.entries))
    for number, e in enumerate(m.entries, 1):
        parent, _, name = e.path.rpartition(b"/")
        _put(out, folders[parent])
        _put_bytes(out, name)
        out += bytes((e.kind, e.status))
        if e.kind == FOLDER:
            folders[e.path] = number
            _put(out, e.mode)
        elif e.kind == LINK:
            _put_bytes(out, e.target)
        else:
            _put(out, e.mode)
            _put(out, e.size)
            out.append(e.method)
            if e.method != LITERAL:
                _put(out, e.source)
            if e.method == PATCH:
                _put(out, e.records)
                _put(out, e.diff_size)
            elif e.method == DELTA:
                _put(out, e.blob_size)
    return bytes(out)


class _Cursor:
    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise damaged("the manifest ends early")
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
            raise damaged("the manifest ends early")
        self.pos += n
        return self.data[self.pos - n : self.pos]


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


def decode_manifest(data: bytes, header: Header) -> Manifest:
    """The manifest, with every entry checked; sizes must add up to the sections'."""
    c = _Cursor(data)
    m = Manifest(root_mode=c.varint(MODE_BITS))
    # Each item takes at least two bytes, which bounds every count before use.
    most = len(data) // 2
    seen_sources = set()
    for _ in range(c.varint(most)):
        path = c.text(MAX_PATH)
        check_path(path)
        if path in seen_sources:
            raise damaged(f"old file {path!r} is listed twice")
        seen_sources.add(path)
        m.sources.append((path, c.varint()))
    for _ in range(c.varint(most)):
        kind = c.byte()
        if kind not in KIND_NAMES:
            raise damaged(f"unknown entry kind {kind}")
        path = c.text(MAX_PATH)
        check_path(path)
        m.removed.append((kind, path))
    folder_paths: List[bytes] = [b""]  # entry number -> path, for folders
    numbers_of_folders: Dict[int, int] = {0: 0}
    seen = set()
    totals = [0, 0, 0, 0]  # control, diff, extra, blob bytes used
    for number in range(1, c.varint(most) + 1):
        parent = c.varint(number - 1)
        if parent not in numbers_of_folders:
            raise damaged(f"entry {number} lies below an entry that is not a folder")
        name = c.text(MAX_NAME)
        check_name(name)
        parent_path = folder_paths[numbers_of_folders[parent]]
        path = parent_path + b"/" + name if parent_path else name
        if len(path) > MAX_PATH:
            raise damaged("a path is too long")
        if path in seen:
            raise damaged(f"entry {path!r} is listed twice")
        seen.add(path)
        kind, status = c.byte(), c.byte()
        if kind not in KIND_NAMES or status >= len(STATUS_NAMES):
            raise damaged(f"entry {path!r} has an unknown kind or status")
        e = Entry(path, kind, status)
        if kind == FOLDER:
            e.mode = c.varint(MODE_BITS)
            numbers_of_folders[number] = len(folder_paths)
            folder_paths.append(path)
        elif kind == LINK:
            e.target = c.text(MAX_PATH)
            if not e.target or b"\0" in e.target:
                raise damaged(f"link {path!r} has an empty target or one with NUL")
        else:
            _decode_file(c, e, m.sources, totals)
        m.entries.append(e)
    if c.pos != len(data):
        raise damaged("the manifest has bytes after its last entry")
    expected = (header.raw_sizes[CONTROL], header.raw_sizes[DIFF], header.raw_sizes[EXTRA], header.blob_size)
    if tuple(totals) != expected:
        raise damaged("the entries' sizes do not add up to the sections' sizes")
    return m


def _decode_file(c: _Cursor, e: Entry, sources: Sequence[Tuple[bytes, int]], totals: List[int]) -> None:
    e.mode = c.varint(MODE_BITS)
    e.size = c.varint()
    e.method = c.byte()
    if e.method > DELTA:
        raise damaged(f"file {e.path!r} has an unknown method {e.method}")
    if e.method == LITERAL:
        totals[2] += e.size
        return
    e.source = c.varint(len(sources) - 1) if sources else -1
    if e.source < 0:
        raise damaged(f"file {e.path!r} names an old file that is not listed")
    source_size = sources[e.source][1]
    if e.method == COPY:
        if e.size != source_size:
            raise damaged(f"file {e.path!r} copies an old file of another size")
        return
    if e.size > MAX_ENGINE_FILE or source_size > MAX_ENGINE_FILE:
        raise DeltaError("too-large", f"file {e.path!r} is too large for a patch")
    if e.method == PATCH:
        if e.size >= SHARED_MAX:
            raise damaged(f"file {e.path!r} is too large for the shared sections")
        # A record makes at least one byte but the first may make none.
        e.records = c.varint(e.size + 1)
        e.diff_size = c.varint(e.size)
        e.extra_size = e.size - e.diff_size
        totals[0] += e.records * RECORD.size
        totals[1] += e.diff_size
        totals[2] += e.extra_size
    else:
        e.blob_size = c.varint()
        if e.blob_size == 0:
            raise damaged(f"file {e.path!r} has an empty delta")
        totals[3] += e.blob_size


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
    """SHA-256 over the old files a delta reads, in the order it lists them."""

    def __init__(self) -> None:
        self._h = hashlib.sha256(b"bindelta sources\0")

    def add(self, size: int, sha256: bytes) -> None:
        self._h.update(size.to_bytes(8, "little") + sha256)

    def digest(self) -> bytes:
        return self._h.digest()
