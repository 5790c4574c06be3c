"""The tree delta file, version 2 (described byte by byte in docs/tree-format.md).

A fixed header, the compressed manifest (every entry of the new tree and how
its bytes are made), then the blob area: bindelta delta files, back to back.
Each delta file makes one group of files: a large file alone, or a run of
small files together (so that they share one container and one compression
stream), from the old files named as the group's bases.

The manifest is coded against the old tree's listing, which the receiver
has: it is compressed with that listing as the dictionary, and the sizes of
old files come from it. So the old folder must hold exactly the entries the
delta was made from, which a short digest in the header checks before the
manifest is decoded. The reader checks the header, the SHA-256 of everything
after it, the old listing and every manifest entry before it reads a single
old file.
"""

from __future__ import annotations

import hashlib
import struct
import zlib
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Protocol, Tuple

import zstandard

from bindelta._container import header as fmt
from bindelta._errors import DeltaError

MAGIC = b"\x89BDT\r\n\x1a\n"
VERSION = 2
HEADER_SIZE = 144

# Entry kinds; how a file's bytes are made; what an entry is to the old tree (for info).
FILE, FOLDER, LINK = 1, 2, 3
KIND_NAMES = {FILE: "file", FOLDER: "folder", LINK: "link"}
COPY, OWN, SHARED_START, SHARED_NEXT = range(4)
UNCHANGED, CHANGED, ADDED, RENAMED = range(4)
STATUS_NAMES = ("unchanged", "changed", "added", "renamed")
# Where a file's old counterpart is: none, the old file at the same path, another path.
NO_BASE, SAME_PATH, OTHER_PATH = range(3)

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
MANIFEST_LEVEL = 19  # the manifest is small: its best zstd level costs milliseconds
LISTING_CHECK = 8  # bytes of the old listing's digest kept in the header
CHUNK = 1 << 20

_HEADER = struct.Struct(f"<8sBBH3Q{LISTING_CHECK}s32s32s32s")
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
    old_listing: bytes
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
        h.old_listing, h.old_digest, h.new_digest, h.body_digest,
    )
    return body + zlib.crc32(body).to_bytes(4, "little")


def parse_header(head: bytes, file_size: int) -> Header:
    if not is_tree_delta(head):
        raise DeltaError("not-delta", "not a tree delta (wrong magic number)")
    if len(head) < HEADER_SIZE:
        raise DeltaError("truncated", "truncated tree delta: it ends inside its header")
    _, version, codec_id, reserved, raw, stored, blobs, listing, old, new, body = _HEADER.unpack_from(head)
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
    header = Header(codec, raw, stored, blobs, listing, old, new, body)
    if file_size < header.file_size:
        raise DeltaError("truncated", "truncated tree delta: it ends before its last section")
    if file_size > header.file_size:
        raise damaged("it has bytes after its last section")
    return header


# ---------------------------------------------------------------------------
# The manifest's compression


def compress(codec: str, raw: bytes, dictionary: bytes) -> bytes:
    """The stored manifest: as it is for codec none, else one zstd frame
    coded against ``dictionary`` (the old tree's listing), whatever the
    groups' codec: it matches the unchanged names, modes and structure."""
    if codec == "none":
        return raw
    params = zstandard.ZstdCompressionParameters.from_level(
        MANIFEST_LEVEL, source_size=len(raw), write_content_size=1, write_checksum=0, write_dict_id=0,
        window_log=min(WINDOW_MAX.bit_length() - 1, max(10, (len(raw) - 1).bit_length())),
    )
    known = zstandard.ZstdCompressionDict(dictionary, dict_type=zstandard.DICT_TYPE_RAWCONTENT)
    return zstandard.ZstdCompressor(compression_params=params, dict_data=known).compress(raw)


def decompress(codec: str, stored: bytes, size: int, dictionary: bytes) -> bytes:
    """Exactly ``size`` bytes from ``stored``, never more held, or DeltaError."""
    if codec == "none":
        out = stored
    else:
        try:
            # The frame states its size; checked first, it bounds the output.
            if zstandard.frame_content_size(stored) != size:
                raise damaged("its manifest does not decompress to its declared size")
            known = zstandard.ZstdCompressionDict(dictionary, dict_type=zstandard.DICT_TYPE_RAWCONTENT)
            dctx = zstandard.ZstdDecompressor(dict_data=known, max_window_size=WINDOW_MAX)
            out = dctx.decompress(stored, max_output_size=size, allow_extra_data=False)
        except zstandard.ZstdError as exc:
            raise damaged(f"its manifest does not decompress ({exc})") from None
    if len(out) != size:
        raise damaged("its manifest does not decompress to its declared size")
    return out


# ---------------------------------------------------------------------------
# The old tree's listing


class Listed(Protocol):
    """One entry of a tree on disk, as scanned."""

    @property
    def path(self) -> bytes: ...
    @property
    def kind(self) -> int: ...
    @property
    def mode(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def target(self) -> bytes: ...


def _entry_fields(kind: int, mode: int, path: bytes) -> bytes:
    return bytes((kind,)) + mode.to_bytes(2, "little") + len(path).to_bytes(4, "little") + path


class OldTree:
    """The old tree's entries, each folder before what it holds: what the
    manifest is coded against. Its digest covers every entry's kind, mode,
    path, and a link's target or a file's size."""

    def __init__(self, root_mode: int, nodes: Iterable[Listed]) -> None:
        self.root_mode = root_mode
        self.nodes = list(nodes)
        self.by_path = {n.path: n for n in self.nodes}
        self.number = {n.path: i for i, n in enumerate(self.nodes)}
        h = hashlib.sha256(b"bindelta old tree\0" + root_mode.to_bytes(2, "little"))
        for n in self.nodes:
            h.update(_entry_fields(n.kind, n.mode, n.path))
            if n.kind == LINK:
                h.update(len(n.target).to_bytes(4, "little") + n.target)
            elif n.kind == FILE:
                h.update(n.size.to_bytes(8, "little"))
        self.digest = h.digest()

    @property
    def check(self) -> bytes:
        """The header's short form of the digest."""
        return self.digest[:LISTING_CHECK]

    def as_manifest(self) -> "Manifest":
        """The old tree as the manifest of a delta that changes nothing."""
        m = Manifest(root_mode=self.root_mode)
        for n in self.nodes:
            e = Entry(n.path, n.kind, UNCHANGED, n.mode, n.target)
            if n.kind == FILE:
                e.method, e.base, e.size = COPY, SAME_PATH, n.size
                m.new_size += n.size
            m.entries.append(e)
        return m

    def dictionary(self) -> bytes:
        """What the manifest of a slightly changed tree mostly repeats."""
        return encode_manifest(self.as_manifest(), self)

    def usual_mode(self, path: bytes, kind: int) -> int:
        """The mode an entry most likely has: its old one, else the common one
        of its kind. Modes are stored against it, so most are 0."""
        before = self.by_path.get(path)
        if before is not None and before.kind == kind:
            return before.mode
        return 0o755 if kind == FOLDER else 0o644

    def file_path(self, number: int) -> bytes:
        """The path of the old file listed at ``number`` (from 0); DeltaError if there is none."""
        if number >= len(self.nodes) or self.nodes[number].kind != FILE:
            raise damaged(f"it names old entry {number} as an old file, which the old tree does not hold")
        return self.nodes[number].path

    def file_size(self, path: bytes) -> int:
        """The size of the old file at ``path``; DeltaError if there is none."""
        node = self.by_path.get(path)
        if node is None or node.kind != FILE:
            raise damaged(f"it names {path!r} as an old file, which the old tree does not hold")
        return node.size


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
    # Worked out from the entries and the old tree by mark_statuses:
    removed: List[Tuple[int, bytes]] = field(default_factory=list)  # kind, old path
    # Filled in by decode_manifest (the writer knows them already):
    sources: List[Tuple[bytes, int]] = field(default_factory=list)  # old path, size
    groups: List[Group] = field(default_factory=list)


def mark_statuses(m: Manifest, old: OldTree) -> None:
    """What each entry is to the old tree, and the old entries gone, for info."""
    new_paths = {e.path for e in m.entries}
    for e in m.entries:
        before = old.by_path.get(e.path)
        if before is not None:
            same = (before.kind, before.mode, before.target) == (e.kind, e.mode, e.target)
            if e.kind == FILE:
                same = same and e.method == COPY and e.base == SAME_PATH
            e.status = UNCHANGED if same else CHANGED
        elif e.base == OTHER_PATH and e.base_path not in new_paths:
            e.status = RENAMED
        else:
            e.status = ADDED
    m.removed = [(n.kind, n.path) for n in old.nodes if n.path not in new_paths]


# The manifest's bytes are columns, so that alike values sit together for
# the compressor. A parent is stored as its change from the entry before's
# parent (zigzag), which is 0 for every file after the first in a folder.
PARENTS, NAMES, FLAGS, MODES, SIZES, REFS = range(6)
COLUMN_NAMES = ("parents", "names", "flags", "modes", "sizes", "references")


def _zigzag(n: int) -> int:
    return 2 * n if n >= 0 else -2 * n - 1


def _unzigzag(z: int) -> int:
    return z >> 1 if z % 2 == 0 else -(z >> 1) - 1


def _put(out: bytearray, value: int) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def _put_bytes(out: bytearray, data: bytes) -> None:
    _put(out, len(data))
    out += data


def encode_manifest(m: Manifest, old: OldTree) -> bytes:
    """Entries come each folder before what it holds; an entry names its folder
    by entry number (0 the root). What the old tree gives is not stored: the
    sizes of old files, modes that are as usual, the paths of old files."""
    cols = [bytearray() for _ in COLUMN_NAMES]
    folders: Dict[bytes, int] = {b"": 0}
    previous = 0
    for number, e in enumerate(m.entries, 1):
        parent_path, _, name = e.path.rpartition(b"/")
        parent = folders[parent_path]
        _put(cols[PARENTS], _zigzag(parent - previous))
        previous = parent
        cols[NAMES] += name + b"\0"  # ends at NUL, which no name holds: compresses best
        cols[FLAGS].append(e.kind | e.method << 4 | e.base << 6)
        if e.kind != LINK:
            _put(cols[MODES], e.mode ^ old.usual_mode(e.path, e.kind))
        if e.kind == FOLDER:
            folders[e.path] = number
        elif e.kind == LINK:
            _put_bytes(cols[REFS], e.target)
        else:
            if e.base == OTHER_PATH:
                _put(cols[REFS], old.number[e.base_path])
            if e.method != COPY:
                # Against its base's size: an edited file changes size little.
                _put(cols[SIZES], e.size if e.base == NO_BASE else _zigzag(e.size - e.base_size))
            if e.method in (OWN, SHARED_START):
                _put(cols[SIZES], e.blob_size)
    out = bytearray()
    for value in (m.root_mode, len(m.entries), m.new_size, *map(len, cols)):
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


def _columns(data: bytes) -> Tuple[int, int, int, List[_Cursor]]:
    head = _Cursor(data, "header")
    root_mode = head.varint(MODE_BITS)
    # Every entry takes at least a byte of parents, names and flags, which
    # bounds the count before anything is allocated for it.
    entries = head.varint(len(data))
    new_size = head.varint()
    lengths = [head.varint(len(data)) for _ in COLUMN_NAMES]
    if head.pos + sum(lengths) != len(data):
        raise damaged("the manifest's columns do not fill it")
    cols, at = [], head.pos
    for name, length in zip(COLUMN_NAMES, lengths):
        cols.append(_Cursor(data[at : at + length], name))
        at += length
    return root_mode, entries, new_size, cols


def decode_manifest(data: bytes, header: Header, old: OldTree) -> Manifest:
    """The manifest with every entry checked, its old files and its groups."""
    root_mode, count, new_size, cols = _columns(data)
    m = Manifest(root_mode=root_mode, new_size=new_size)
    folder_paths: Dict[int, bytes] = {0: b""}
    seen = set()
    source_numbers: Dict[bytes, int] = {}
    shared = [-1]
    parent = 0
    for number in range(1, count + 1):
        parent += _unzigzag(cols[PARENTS].varint(2 * number))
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
        if flags >> 2 & 3:
            raise damaged(f"entry {path!r} has unknown flags")
        e = Entry(path, flags & 3, UNCHANGED, method=flags >> 4 & 3, base=flags >> 6)
        if e.kind == FOLDER:
            if flags >> 4:
                raise damaged(f"folder {path!r} has file flags")
            e.mode = cols[MODES].varint(MODE_BITS) ^ old.usual_mode(path, FOLDER)
            folder_paths[number] = path
        elif e.kind == LINK:
            if flags >> 4:
                raise damaged(f"link {path!r} has file flags")
            e.target = cols[REFS].text(MAX_PATH)
            if not e.target or b"\0" in e.target:
                raise damaged(f"link {path!r} has an empty target or one with NUL")
        elif e.kind == FILE:
            _decode_file(cols, e, m, old, source_numbers, shared)
        else:
            raise damaged(f"entry {path!r} has an unknown kind")
        m.entries.append(e)
    for c in cols:
        c.done()
    if sum(g.blob_size for g in m.groups) != header.blob_size:
        raise damaged("its groups' deltas do not fill its blob area")
    mark_statuses(m, old)
    return m


def _decode_file(
    cols: List[_Cursor], e: Entry, m: Manifest, old: OldTree, source_numbers: Dict[bytes, int], shared: List[int]
) -> None:
    """One file's fields; ``shared`` holds the number of the open shared group (or -1)."""
    if e.base > OTHER_PATH or (e.method == COPY and e.base == NO_BASE):
        raise damaged(f"file {e.path!r} has no old file to copy or an unknown base")
    e.mode = cols[MODES].varint(MODE_BITS) ^ old.usual_mode(e.path, FILE)
    if e.base == OTHER_PATH:
        e.base_path = old.file_path(cols[REFS].varint())
    if e.base != NO_BASE:
        e.base_size = old.file_size(e.source)
    if e.method == COPY:
        e.size = e.base_size
    elif e.base == NO_BASE:
        e.size = cols[SIZES].varint()
    else:
        e.size = e.base_size + _unzigzag(cols[SIZES].varint())
        if not 0 <= e.size <= MAX_FIELD:
            raise damaged(f"file {e.path!r} has a size out of range")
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

    def folder(self, path: bytes, mode: int) -> None:
        self._h.update(_entry_fields(FOLDER, mode, path))

    def link(self, path: bytes, target: bytes) -> None:
        self._h.update(_entry_fields(LINK, 0, path) + len(target).to_bytes(4, "little") + target)

    def file(self, path: bytes, mode: int, size: int, sha256: bytes) -> None:
        self._h.update(_entry_fields(FILE, mode, path) + size.to_bytes(8, "little") + sha256)

    def digest(self) -> bytes:
        return self._h.digest()


class SourceDigest:
    """SHA-256 over the old tree's listing and then the contents of the old
    files a delta reads, in the order it first names them."""

    def __init__(self, old: OldTree) -> None:
        self._h = hashlib.sha256(b"bindelta old files\0" + old.digest)

    def add(self, sha256: bytes) -> None:
        self._h.update(sha256)

    def digest(self) -> bytes:
        return self._h.digest()
