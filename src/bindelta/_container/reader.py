"""The streaming reader: checks a delta file as its bytes arrive, decodes
each stream once in bounded pieces and feeds them to one patch walk in C++
(bindelta._native.Patcher), whose output goes to the caller in windows."""

from __future__ import annotations

import hashlib
import itertools
import os
import re
import stat
import zlib
from dataclasses import dataclass
from typing import BinaryIO, Callable, Iterator, List, Optional, Tuple, Union

from bindelta import _native
from bindelta._container import header as hdr
from bindelta._container.codecs import CODECS, KINDS, V1_WINDOW_MAX
from bindelta._container.errors import CODEC_ERRORS, damaged, undecodable
from bindelta._errors import DeltaError
from bindelta._files import READ_PIECE, read_stream

# The output window of a walk that writes to a file.
WINDOW = 1 << 20
# A delta read from a pipe is kept in memory up to this size, then on disk.
SPOOL_IN_MEMORY = 8 << 20
# The largest windows a version-1 control section may need.
V1_CONTROL_WINDOWS = {"xz": 1 << 20, "zstd": 1 << 23}

Progress = Optional[Callable[[str, int, int], None]]


class Source:
    """Random access to a delta file's bytes: in memory or through a file
    descriptor (pread)."""

    def __init__(self, data: Optional[bytes] = None, fd: int = -1, base: int = 0) -> None:
        self._data = memoryview(data) if data is not None else None
        self._fd = fd
        self._base = base

    def read(self, start: int, end: int) -> bytes:
        if self._data is not None:
            return bytes(self._data[start:end])
        parts = []
        while start < end:
            part = os.pread(self._fd, min(end - start, READ_PIECE), self._base + start)
            if not part:
                raise DeltaError("truncated", "truncated delta: it ended while being read")
            parts.append(part)
            start += len(part)
        return b"".join(parts)

    def pieces(self, start: int, end: int) -> Iterator[bytes]:
        for at in range(start, end, READ_PIECE):
            yield self.read(at, min(end, at + READ_PIECE))


@dataclass
class Opened:
    """A delta file with a checked header and checked section CRCs."""

    header: hdr.Header
    source: Source


def check_sections(header: hdr.Header, source: Source) -> None:
    for name, (start, end), crc in zip(hdr.SECTION_NAMES, header.bounds(), header.checksums):
        value = 0
        for piece in source.pieces(start, end):
            value = zlib.crc32(piece, value)
        if value != crc:
            raise damaged(f"the {name} section fails its checksum")


def open_bytes(data: bytes) -> Opened:
    header = hdr.parse(data)
    source = Source(data)
    check_sections(header, source)
    return Opened(header, source)


def open_stream(delta: Union[str, "os.PathLike[str]", BinaryIO], spool: List[object]) -> Opened:
    """Opens a delta given as a path or a readable binary file object.

    A regular file is read where needed; anything else (a pipe, a socket,
    a file object without a descriptor) is read once, front to back, into
    a spool (kept in memory while small), its header and CRCs checked as
    the bytes arrive. ``spool`` receives what must be closed afterwards.
    """
    if isinstance(delta, (str, bytes, os.PathLike)):
        f: BinaryIO = open(delta, "rb")
        spool.append(f)
    else:
        f = delta
    try:
        fd = f.fileno()
        info = os.fstat(fd)
    except (AttributeError, OSError, ValueError):
        fd, info = -1, None
    if info is not None and stat.S_ISREG(info.st_mode):
        base = f.tell() if f is delta else 0
        head = os.pread(fd, hdr.HEADER_SIZE, base)
        header = hdr.parse(head, max(len(head), info.st_size - base))
        source = Source(fd=fd, base=base)
        check_sections(header, source)
        return Opened(header, source)
    return _spooled(f, spool)


def _spooled(f: BinaryIO, spool: List[object]) -> Opened:
    # The first bytes that arrive tell whether this is a delta at all, even
    # while the writer keeps the pipe open.
    head = getattr(f, "read1", f.read)(hdr.HEADER_SIZE)
    if not hdr.MAGIC.startswith(head[: len(hdr.MAGIC)]):
        hdr.parse(head)  # raises: not a delta
    head += read_stream(f, hdr.HEADER_SIZE - len(head))
    header = hdr.parse(head, len(head) if len(head) < hdr.HEADER_SIZE else -1)
    store = _Spool()
    spool.append(store)
    store.write(head)
    for name, size, crc in zip(hdr.SECTION_NAMES, header.stored_sizes, header.checksums):
        value = 0
        while size > 0:
            part = f.read(min(size, READ_PIECE))
            if not part:
                raise hdr.truncated(store.size, header.file_size)
            value = zlib.crc32(part, value)
            store.write(part)
            size -= len(part)
        if value != crc:
            raise damaged(f"the {name} section fails its checksum")
    # Nothing past the declared end is read: a writer that keeps the pipe
    # open must not hold the reader up.
    return Opened(header, store.source())


class _Spool:
    """Bytes kept in memory while small, then in an unnamed temporary file."""

    def __init__(self) -> None:
        self._memory: Optional[bytearray] = bytearray()
        self._file: Optional[BinaryIO] = None
        self.size = 0

    def write(self, data: bytes) -> None:
        self.size += len(data)
        if self._memory is not None and self.size <= SPOOL_IN_MEMORY:
            self._memory += data
            return
        if self._file is None:
            import tempfile  # only for deltas too large to spool in memory

            self._file = tempfile.TemporaryFile()
            self._file.write(self._memory or b"")
            self._memory = None
        self._file.write(data)

    def source(self) -> Source:
        if self._file is None:
            return Source(bytes(self._memory or b""))
        self._file.flush()
        return Source(fd=self._file.fileno())

    def close(self) -> None:
        if self._file is not None:
            self._file.close()


# ---------------------------------------------------------------------------
# Streams


class _Varints:
    """Reads varints from the front of a small table."""

    def __init__(self, data: bytes, name: str) -> None:
        self.data = data
        self.at = 0
        self.name = name

    def byte(self) -> int:
        if self.at >= len(self.data):
            raise damaged(f"the {self.name} section's table ends early")
        self.at += 1
        return self.data[self.at - 1]

    def varint(self) -> int:
        value = shift = 0
        for _ in range(10):
            byte = self.byte()
            value |= (byte & 0x7F) << shift
            if byte < 0x80:
                if byte == 0 and shift:
                    break
                return value
            shift += 7
        raise damaged(f"the {self.name} section's table holds an overlong size")


@dataclass
class _Part:
    method: int
    start: int
    end: int
    decoded: int


_VARINT_END = re.compile(b"[\x00-\x7f]")
_CONTINUATION = bytes(range(0x80, 0x100))


def _column_ends(pieces: Iterator[bytes], counts: List[int], name: str) -> Tuple[List[int], List[int]]:
    """Where each of the leading varint columns of a joint stream ends (the
    ``i``-th holding ``counts[i]`` varints) and the sum of each, in one pass
    that keeps nothing but a partly read varint."""
    ends: List[int] = []
    sums: List[int] = []
    column = 0
    need = counts[0]
    total = 0
    carry = b""
    base = 0  # offset of carry[0] in the stream
    for piece in itertools.chain(pieces, [b""]):
        data = carry + piece
        at = 0
        while column < len(counts):
            rest = data[at:]
            found = min(need, len(rest.translate(None, _CONTINUATION)))
            try:
                end, value = _native.skip_varints(data, at, found)
            except ValueError:
                raise damaged(f"the {name} section holds a varint that is too long") from None
            total += value
            need -= found
            at = end
            if need:
                break
            ends.append(base + at)
            sums.append(total)
            column += 1
            if column < len(counts):
                need, total = counts[column], 0
        if column == len(counts):
            return ends, sums
        carry = data[at:]
        if len(carry) >= hdr.MAX_VARINT_BYTES:
            raise damaged(f"the {name} section holds a varint that is too long")
        base += at
        if not piece:
            break
    raise damaged(f"the {name} section's columns end early")


def _bounded_to(pieces: Iterator[bytes], size: int) -> Iterator[bytes]:
    """The first ``size`` bytes of ``pieces``."""
    for piece in pieces:
        if size <= 0:
            return
        yield piece[:size]
        size -= len(piece)


def _skipping(pieces: Iterator[bytes], skip: int) -> Iterator[bytes]:
    """``pieces`` without their first ``skip`` bytes."""
    for piece in pieces:
        if skip >= len(piece):
            skip -= len(piece)
            continue
        yield piece[skip:] if skip else piece
        skip = 0


class Plan:
    """What one walk needs: the shape of the delta and an iterator of
    decoded pieces for each of the walk's seven inputs."""

    def __init__(self, opened: Opened, old_bytes: Callable[[], bytes]) -> None:
        self.header = h = opened.header
        self._source = opened.source
        self._old_bytes = old_bytes
        self._codec = CODECS[h.codec]
        self.streams: List[Iterator[bytes]] = [iter(()) for _ in range(7)]
        self.diff_size = 0
        self.diff_layout = h.layout(hdr.DIFF)
        if h.record_count:
            self._control()
        self._diff()
        self._extra()

    # -- decoding, with codec errors turned into DeltaError in one place

    def _decoded(self, name: str, method: int, start: int, end: int, limit: int, exact: bool,
                 window: int, kind: str) -> Iterator[bytes]:
        dictionary = self._old_bytes() if hdr.against_old(self.header.codec, method) else None
        pieces = self._codec.pieces(method, self._source.pieces(start, end), limit, exact,
                                    window, dictionary)
        while True:
            try:
                piece = next(pieces, None)
            except CODEC_ERRORS as exc:
                raise undecodable(name, exc) from None
            if piece is None:
                return
            yield piece

    def _window(self, kind: str, limit: int) -> int:
        if self.header.version == 2:
            return KINDS[kind]
        if kind == "control":
            return V1_CONTROL_WINDOWS.get(self.header.codec, V1_WINDOW_MAX)
        return V1_WINDOW_MAX

    def _joint(self, name: str, section: int, limit: int, kind: str) -> Iterator[bytes]:
        start, end = self.header.bounds()[section]
        return self._decoded(name, self.header.method(section), start, end, limit, False,
                             self._window(kind, limit), kind)

    def _whole(self, name: str, section: int, limit: int, kind: str) -> bytes:
        return b"".join(self._joint(name, section, limit, kind))

    def _table(self, section: int, name: str, lead: bool, kinds: Tuple[str, ...]) -> Tuple[int, List[_Part]]:
        start, end = self.header.bounds()[section]
        table = _Varints(self._source.read(start, min(end, start + hdr.TABLE_MAX)), name)
        first = table.varint() if lead else 0
        parts = []
        at = 0
        sizes = []
        for _ in kinds:
            method = table.byte()
            if method not in (hdr.STORED, hdr.COMPRESSED) or (method and self.header.codec == "none"):
                raise DeltaError("unsupported-codec", f"method {method} in the {name} section is not supported")
            sizes.append((method, table.varint(), table.varint()))
        at = start + table.at
        for method, stored, decoded in sizes:
            if (stored != decoded) if method == hdr.STORED else not 0 < stored < decoded:
                raise damaged(f"the {name} section's parts have sizes that do not fit")
            parts.append(_Part(method, at, at + stored, decoded))
            at += stored
        if at != end:
            raise damaged(f"the {name} section's parts do not fill it")
        return first, parts

    def _part_stream(self, name: str, part: _Part, kind: str) -> Iterator[bytes]:
        return self._decoded(name, part.method, part.start, part.end, part.decoded, True,
                             KINDS[kind], kind)

    # -- the sections

    def _control(self) -> None:
        h = self.header
        n = h.record_count
        if h.split(hdr.CONTROL):
            kinds = ("diff lengths", "extra lengths", "seeks")
            self.diff_size, parts = self._table(hdr.CONTROL, "control", True, kinds)
            column = (n, 5 * n)
            seek = (4 * n, 4 * n) if h.layout(hdr.CONTROL) == hdr.SEEK_BE32 else column
            for part, (low, high) in zip(parts, (column, column, seek)):
                if not low <= part.decoded <= high:
                    raise damaged("the control section's columns do not fit the record count")
            if self.diff_size > h.new_size:
                raise damaged("the control records ask for more diff bytes than the new size")
            for i, (part, kind) in enumerate(zip(parts, kinds)):
                self.streams[i] = self._part_stream("control", part, kind)
            return
        limit = hdr.MAX_RECORD_BYTES * n
        if h.version == 2:
            limit = min(limit, hdr.JOINT_MAX)
        if limit > hdr.JOINT_MAX:
            # A large version-1 section: its columns are read in step by one
            # decoder each, started where a counting pass found them.
            def opened() -> Iterator[bytes]:
                return self._joint("control", hdr.CONTROL, limit, "control")

            (end0, end1), (diff_total, extra_total) = _column_ends(opened(), [n, n], "control")
            self._set_totals(diff_total, extra_total)
            self.streams[0:3] = [_bounded_to(opened(), end0),
                                 _bounded_to(_skipping(opened(), end0), end1 - end0),
                                 _skipping(opened(), end1)]
            return
        raw = self._whole("control", hdr.CONTROL, limit, "control")
        try:
            end0, diff_total = _native.skip_varints(raw, 0, n)
            end1, extra_total = _native.skip_varints(raw, end0, n)
        except ValueError:
            raise damaged("the control records end early or hold a varint that is too long "
                          "or not in its shortest form") from None
        self._set_totals(diff_total, extra_total)
        self.streams[0:3] = [iter((raw[:end0],)), iter((raw[end0:end1],)), iter((raw[end1:],))]

    def _set_totals(self, diff_total: int, extra_total: int) -> None:
        new_size = self.header.new_size
        if diff_total + extra_total != new_size:
            raise damaged(f"the control records make {diff_total + extra_total} bytes, "
                          f"not the declared {new_size}")
        self.diff_size = diff_total

    def _diff(self) -> None:
        h = self.header
        total = self.diff_size
        if h.stored_sizes[hdr.DIFF] == 0:
            if total:
                raise damaged(f"the diff section is empty, its records need {total} bytes")
            return
        if total == 0:
            raise damaged("the diff section should be empty")
        if self.diff_layout == hdr.DIFF_PLAIN:
            start, end = h.bounds()[hdr.DIFF]
            self.streams[5] = self._decoded("diff", h.method(hdr.DIFF), start, end, total, True,
                                            self._window("diff", total), "diff")
            return
        if h.split(hdr.DIFF):
            kinds = ("gaps", "run lengths", "runs")
            _, parts = self._table(hdr.DIFF, "diff", False, kinds)
            gaps, lengths, runs = parts
            if runs.decoded > total or gaps.decoded > 5 * runs.decoded or lengths.decoded > 5 * runs.decoded:
                raise damaged("the sparse diff runs do not fit the diff block")
            for i, (part, kind) in zip((3, 4, 5), zip(parts, kinds)):
                self.streams[i] = self._part_stream("diff", part, kind)
            return
        limit = total if h.version == 1 else min(total, hdr.JOINT_MAX)
        raw = self._whole("diff", hdr.DIFF, limit, "sparse diff")
        try:
            # The run count, then the gaps, the lengths and the run bytes.
            count_end, count = _native.skip_varints(raw, 0, 1)
            gaps_end, _ = _native.skip_varints(raw, count_end, count)
            lengths_end, _ = _native.skip_varints(raw, gaps_end, count)
        except ValueError:
            raise damaged("the sparse diff runs do not fit the diff block") from None
        self.streams[3:6] = [iter((raw[count_end:gaps_end],)), iter((raw[gaps_end:lengths_end],)),
                             iter((raw[lengths_end:],))]

    def _extra(self) -> None:
        h = self.header
        total = h.new_size - self.diff_size
        if h.stored_sizes[hdr.EXTRA] == 0:
            if total:
                raise damaged(f"the extra section is empty, its records need {total} bytes")
            return
        if total == 0:
            raise damaged("the extra section should be empty")
        start, end = h.bounds()[hdr.EXTRA]
        self.streams[6] = self._decoded("extra", h.method(hdr.EXTRA), start, end, total, True,
                                        self._window("extra", total), "extra")


def walk(plan: Plan, old: Union[bytes, int], sink: Optional[Callable[[bytes], None]],
         progress: Progress = None) -> Optional[bytes]:
    """Runs the patch walk. With ``sink``, output goes there in windows and
    None is returned; without, the whole new bytes are returned. ``old`` is
    the old bytes or a descriptor of the old file."""
    h = plan.header
    try:
        patcher = _native.Patcher(old, h.new_size, h.record_count, plan.diff_size,
                                  h.layout(hdr.CONTROL), plan.diff_layout,
                                  WINDOW if sink is not None else 0)
    except ValueError as exc:
        raise damaged(f"its records do not fit ({exc})") from None
    streams = plan.streams
    while True:
        try:
            need, out = patcher.run()
        except ValueError as exc:
            raise damaged(f"its records do not apply ({exc})") from None
        if sink is not None and out:
            sink(out)
            if progress is not None:
                progress("patching", patcher.made, h.new_size)
        if need == -1:
            return None if sink is not None else out
        if need >= 0:
            patcher.feed(need, next(streams[need], b""))


def sha256_of_fd(fd: int) -> Tuple[int, bytes]:
    """Size and SHA-256 of a file, read once from its start."""
    digest = hashlib.sha256()
    size = 0
    while True:
        piece = os.pread(fd, 1 << 20, size)
        if not piece:
            return size, digest.digest()
        digest.update(piece)
        size += len(piece)
