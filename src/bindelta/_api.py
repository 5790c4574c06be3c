"""Make, apply, check and inspect delta files, in memory and on disk."""

from __future__ import annotations

import contextlib
import hashlib
import os
import stat
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO, Callable, Iterator, List, Optional, Tuple, Union

from bindelta import _engine
from bindelta._container import header as hdr
from bindelta._container import reader, writer
from bindelta._container.codecs import CODECS as _CODECS
from bindelta._container.codecs import DEFAULT_CODEC, Chunks, check_codec
from bindelta._errors import DeltaError
from bindelta._files import PathLike, open_output, read_file, read_stream

if TYPE_CHECKING:
    from concurrent.futures import ThreadPoolExecutor

BytesLike = Union[bytes, bytearray, memoryview]
Progress = Optional[Callable[[str, int, int], None]]
Readable = Union[PathLike, BinaryIO]

CODECS = tuple(_CODECS)

__all__ = [
    "CODECS", "DEFAULT_CODEC", "ApplyResult", "DeltaInfo", "apply_delta", "apply_delta_file",
    "check_delta", "check_delta_file", "make_delta", "make_delta_file", "read_info",
    "read_info_file",
]


@dataclass(frozen=True)
class DeltaInfo:
    """What a delta file's header says, checked but not applied."""

    version: int
    """Format version of the file."""
    codec: str
    """Codec of its sections: ``"none"``, ``"zstd"``, ``"xz"`` or ``"bzip2"``."""
    old_size: int
    """Length of the old file the delta applies to."""
    new_size: int
    """Length of the file the delta rebuilds."""
    old_sha256: str
    """SHA-256 of the old file, in hex."""
    new_sha256: str
    """SHA-256 of the new file, in hex."""
    record_count: int
    """Number of control records."""
    control_size: int
    """Stored (compressed) size of the control section."""
    diff_size: int
    """Stored size of the diff block section."""
    extra_size: int
    """Stored size of the extra block section."""
    delta_size: int
    """Length of the whole delta file."""

    @property
    def literal(self) -> bool:
        """True when the delta stores the new bytes whole, without diff bytes."""
        return self.record_count == 1 and self.diff_size == 0


@dataclass(frozen=True)
class ApplyResult(DeltaInfo):
    """The delta's header, and whether the old file already was the new one."""

    already_up_to_date: bool = False
    """True when the old file already was the delta's new file (size and
    SHA-256): nothing was rebuilt."""


def _as_bytes(value: BytesLike, what: str) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes, not {type(value).__name__}")


def _info(header: hdr.Header) -> DeltaInfo:
    control, diff, extra = header.stored_sizes
    return DeltaInfo(
        version=header.version, codec=header.codec, old_size=header.old_size,
        new_size=header.new_size, old_sha256=header.old_sha256.hex(),
        new_sha256=header.new_sha256.hex(), record_count=header.record_count,
        control_size=control, diff_size=diff, extra_size=extra, delta_size=header.file_size,
    )


def _result(header: hdr.Header, up_to_date: bool) -> ApplyResult:
    return ApplyResult(**vars(_info(header)), already_up_to_date=up_to_date)


def _tell(progress: Progress, phase: str, done: int = 0, total: int = 0) -> None:
    if progress is not None:
        progress(phase, done, total)


def _engine_diff(old: bytes, new: bytes, threads: Optional[int], progress: Progress
                 ) -> Tuple[List[Tuple[int, int, int]], bytes, bytes]:
    """The engine's delta: the one place the writer calls the engine."""
    return _engine.diff(old, new, threads=threads, progress=progress)


def make_delta(
    old: BytesLike,
    new: BytesLike,
    *,
    codec: str = DEFAULT_CODEC,
    level: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bytes:
    """A delta file that turns ``old`` into ``new``, as bytes.

    ``codec`` is one of :data:`CODECS`; ``level`` its compression level
    (zstd 1-22, xz 0-9, bzip2 1-9; none takes no level), by default the
    codec's best. When few of the new bytes come from the old ones, the
    file stores ``new`` whole as one literal record instead. ``threads``
    run the engine's diff and then compress the file's streams at once
    (None: the cores this process may use, at most 8; 0: all of them; 1:
    the calling thread alone); the file is the same for every count.

    ``progress``, if given, is called as ``progress(phase, done, total)``
    as each phase begins (``"diffing"``, ``"compressing"``).

    Raises :class:`DeltaError` (reason ``"too-large"``) when ``old`` exceeds
    2**31 - 2 bytes or both together exceed 2**31 - 1 bytes, ValueError or
    TypeError for a bad codec, level or thread count.
    """
    old_b = _as_bytes(old, "old")
    new_b = _as_bytes(new, "new")
    level = check_codec(codec, level)
    _engine.resolve_threads(threads)
    _check_limits(old_b, new_b)
    return b"".join(_make(old_b, new_b, codec, level, threads, progress))


def _make(old: bytes, new: bytes, codec: str, level: int, threads: Optional[int],
          progress: Progress) -> Chunks:
    """make_delta's file in the pieces the writer made, for a caller that
    writes them without joining them first."""
    with _writer_pool(_engine.resolve_threads(threads)) as pool:
        # With threads to spare the digests are taken while the engine diffs.
        digests = writer.digests_of(old, new, pool)
        _tell(progress, "diffing")
        delta = _engine_diff(old, new, threads, progress)
        _tell(progress, "compressing")
        return writer.build(old, new, delta, codec, level, digests, pool)


@contextlib.contextmanager
def _writer_pool(threads: int) -> Iterator[Optional[ThreadPoolExecutor]]:
    """Threads for the digests and the streams of one file, or None for one thread."""
    if threads <= 1:
        yield None
        return
    from concurrent.futures import ThreadPoolExecutor  # not loaded for one thread or an apply

    pool = ThreadPoolExecutor(threads, thread_name_prefix="bindelta-writer")
    try:
        yield pool
    except BaseException:
        # An interrupted make does not wait for work nobody will use.
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()


def _check_limits(old: bytes, new: bytes) -> None:
    if len(old) > hdr.MAX_OLD_SIZE or len(old) + len(new) > hdr.MAX_TOTAL_SIZE:
        raise DeltaError(
            "too-large",
            f"inputs too large: the old file may have at most {hdr.MAX_OLD_SIZE} bytes "
            f"and both together at most {hdr.MAX_TOTAL_SIZE}",
        )


def _wrong_old(header: hdr.Header, size: int) -> DeltaError:
    if size != header.old_size:
        return DeltaError(
            "wrong-old-file",
            f"wrong old file: the delta was made from a file of {header.old_size} bytes, "
            f"this one has {size}",
        )
    return DeltaError(
        "wrong-old-file",
        "wrong old file: its SHA-256 differs from that of the file the delta was made from",
    )


def _old_state(header: hdr.Header, size: int, digest: Callable[[], bytes]) -> bool:
    """True when the old file already is the new one; raises unless it is
    the delta's old file. Hashes it only when its size leaves either open."""
    if size != header.new_size and size != header.old_size:
        raise _wrong_old(header, size)
    found = digest()
    if size == header.new_size and found == header.new_sha256:
        return True
    if size != header.old_size or found != header.old_sha256:
        raise _wrong_old(header, size)
    return False


def _digest_first(header: hdr.Header, size: int, written_through: bool) -> bool:
    """Whether the old file must be checked before patching.

    On the way to success it need not be: the result's SHA-256, checked
    before anything is kept, proves the rebuild exact, and a failure looks
    at the old file then to say what went wrong. It is checked first when
    the size alone already refuses the old file (no hashing is needed then)
    or may make it the new one, when the delta rebuilds its own old file
    (any right old file is then up to date), and when the output is written
    through as it is made.
    """
    return written_through or size != header.old_size or header.old_sha256 == header.new_sha256


def _rebuilt(header: hdr.Header, size: int, digest: Callable[[], bytes], first: bool,
             rebuild: Callable[[], None]) -> bool:
    """Runs ``rebuild`` (patch and verify) unless the old file already is
    the new one; True when it is. Every refusal is the one the old file's
    SHA-256 gives when it is checked first: when ``first`` is false and
    ``rebuild`` fails, the old file is hashed then and a wrong or already
    new old file is reported instead of what the patch ran into."""
    if first:
        if _old_state(header, size, digest):
            return True
        rebuild()
        return False
    try:
        rebuild()
    except DeltaError:
        try:
            up_to_date = _old_state(header, size, digest)
        except DeltaError as wrong:
            raise wrong from None  # the old file, not what the patch ran into
        if up_to_date:
            return True
        raise
    return False


def _mismatch() -> DeltaError:
    return DeltaError(
        "result-mismatch", "the rebuilt file does not match the SHA-256 recorded in the delta"
    )


def read_info(delta: BytesLike) -> DeltaInfo:
    """The header of a delta file, after checking it and each section's checksum.

    Raises :class:`DeltaError` for anything but an intact delta this release
    can read.
    """
    return _info(reader.open_bytes(_as_bytes(delta, "delta")).header)


def _apply_bytes(old_b: bytes, data: bytes, keep: bool, progress: Progress) -> Tuple[hdr.Header, bool, Optional[bytes]]:
    _tell(progress, "checking")
    opened = reader.open_bytes(data)
    header = opened.header
    made: List[bytes] = []

    def rebuild() -> None:
        plan = reader.Plan(opened, lambda: old_b)
        _tell(progress, "patching", 0, header.new_size)
        digest = hashlib.sha256()
        if keep:
            new = reader.walk(plan, old_b, None)
            assert new is not None
            digest.update(new)
            made.append(new)
        else:
            reader.walk(plan, old_b, digest.update, progress)
        _tell(progress, "verifying")
        if digest.digest() != header.new_sha256:
            raise _mismatch()

    first = _digest_first(header, len(old_b), False)
    if _rebuilt(header, len(old_b), lambda: hashlib.sha256(old_b).digest(), first, rebuild):
        return header, True, old_b
    return header, False, made[0] if made else None


def apply_delta(old: BytesLike, delta: BytesLike, *, progress: Progress = None) -> bytes:
    """The new bytes rebuilt from ``old`` and a delta file's bytes.

    Checks, in order: the header, each section's checksum, the length of
    ``old``, the sections' contents as they are decoded, and finally the
    SHA-256 of the result, which proves it exact (``old`` is not hashed on
    the way). Each failure raises :class:`DeltaError` with its own
    ``reason``; when one does, the SHA-256 of ``old`` decides first: not the
    file the delta was made from is ``"wrong-old-file"``. When ``old``
    already is the delta's new file, it is returned as it is.

    ``progress``, if given, is called as ``progress(phase, done, total)``
    for ``"checking"``, ``"patching"`` and ``"verifying"``.
    """
    _, _, new = _apply_bytes(_as_bytes(old, "old"), _as_bytes(delta, "delta"), True, progress)
    assert new is not None
    return new


def check_delta(old: BytesLike, delta: BytesLike) -> ApplyResult:
    """Every check :func:`apply_delta` makes, with nothing kept: the
    header, the checksums, the old bytes, the records and the result's
    SHA-256. Raises :class:`DeltaError` on failure."""
    header, up_to_date, _ = _apply_bytes(_as_bytes(old, "old"), _as_bytes(delta, "delta"), False, None)
    return _result(header, up_to_date)


def make_delta_file(
    old_path: PathLike,
    new: Readable,
    delta: Union[PathLike, BinaryIO],
    *,
    codec: str = DEFAULT_CODEC,
    level: Optional[int] = None,
    threads: Optional[int] = None,
    overwrite: bool = False,
    progress: Progress = None,
) -> DeltaInfo:
    """Write a delta turning the file ``old_path`` into ``new`` to ``delta``.

    ``new`` is a path or a readable binary file object (read to its end);
    ``delta`` a path or a writable binary file object. A path is written
    atomically: a temporary file in the target folder, renamed into place
    once complete, so a failure leaves no partial file and any existing
    file untouched. An existing ``delta`` path raises FileExistsError unless
    ``overwrite`` is true. Phases reported to ``progress``: ``"reading"``,
    then those of :func:`make_delta`, then ``"writing"``. Returns the header
    of the written delta.
    """
    chosen_level = check_codec(codec, level)
    _engine.resolve_threads(threads)
    with open_output(delta, overwrite=overwrite, inputs=_paths(old_path, new)) as out:
        _tell(progress, "reading")
        old = read_file(old_path)
        if isinstance(new, (str, bytes, os.PathLike)):
            new_b = read_file(new)
        else:
            # One byte past what may be diffed is enough for make_delta to refuse it.
            new_b = read_stream(new, max(hdr.MAX_TOTAL_SIZE - len(old), 0) + 1)
        _check_limits(old, new_b)
        chunks = _make(old, new_b, codec, chosen_level, threads, progress)
        _tell(progress, "writing")
        for chunk in chunks:
            out.write(chunk)
        out.commit()
    return _info(hdr.parse(bytes(chunks[0]), sum(map(len, chunks))))


def _paths(*items: object) -> List[PathLike]:
    """The items that name files, leaving out file objects."""
    return [item for item in items if isinstance(item, (str, os.PathLike))]


def _is_same_file(a: PathLike, b: object) -> bool:
    if not isinstance(b, (str, bytes, os.PathLike)):
        return False
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _apply_file(old_path: PathLike, delta: Readable, new: Optional[Union[PathLike, BinaryIO]],
                overwrite: bool, progress: Progress) -> ApplyResult:
    held: List[object] = []
    with contextlib.ExitStack() as stack:
        stack.callback(_close, held)
        # The output is opened first, so that a refused output fails before
        # any long work.
        out = stack.enter_context(open_output(new, overwrite=overwrite, inputs=_paths(delta))) if new is not None else None
        _tell(progress, "checking")
        opened = reader.open_stream(delta, held)
        header = opened.header
        old_file = open(old_path, "rb")
        held.append(old_file)
        fd = old_file.fileno()
        old_stat = os.fstat(fd)
        size = old_stat.st_size
        mode = stat.S_IMODE(old_stat.st_mode)
        written_through = out is not None and not out.replaced

        def rebuild() -> None:
            plan = reader.Plan(opened, lambda: os.pread(fd, size, 0))
            result = hashlib.sha256()

            def sink(piece: bytes) -> None:
                result.update(piece)
                if out is not None:
                    out.write(piece)

            reader.walk(plan, fd, sink, progress)
            _tell(progress, "verifying")
            if result.digest() != header.new_sha256:
                raise _mismatch()

        first = _digest_first(header, size, written_through)
        if not _rebuilt(header, size, lambda: reader.sha256_of_fd(fd)[1], first, rebuild):
            if out is not None:
                _tell(progress, "writing")
                out.commit(mode=mode)
            return _result(header, False)
        if out is not None and not _is_same_file(old_path, new):
            if not first:
                # The temporary output holds what a failed patch made.
                assert new is not None
                out.close()
                out = stack.enter_context(open_output(new, overwrite=overwrite, inputs=_paths(delta)))
            _copy(fd, out.write)
            out.commit(mode=mode)
        return _result(header, True)
    raise AssertionError("unreachable")  # pragma: no cover


def _close(items: List[object]) -> None:
    """Closes what reader.open_stream and the caller opened, last first."""
    for item in reversed(items):
        item.close()  # type: ignore[attr-defined]


def _copy(fd: int, write: Callable[[bytes], None]) -> None:
    at = 0
    while True:
        piece = os.pread(fd, 1 << 20, at)
        if not piece:
            return
        write(piece)
        at += len(piece)


def apply_delta_file(
    old_path: PathLike,
    delta: Readable,
    new: Union[PathLike, BinaryIO],
    *,
    overwrite: bool = False,
    progress: Progress = None,
) -> ApplyResult:
    """Rebuild ``new`` from the file ``old_path`` and the delta ``delta``.

    ``delta`` is a path or a readable binary file object (a pipe is read
    once, front to back), checked as it arrives; ``new`` a path or a
    writable binary file object. The old file is read where the records
    point, and hashed whole only before output that is written through as
    it is made (a FIFO, a file object) or when something fails; the new
    file is written as it is rebuilt, to a temporary file that replaces
    ``new`` only once its SHA-256 checks out (with the permission bits of
    the old file).
    ``new`` may name the old file itself when ``overwrite`` is true. When
    the old file already is the delta's new file, nothing is rebuilt
    (``already_up_to_date``) and ``new`` becomes a copy of it.
    """
    return _apply_file(old_path, delta, new, overwrite, progress)


def check_delta_file(old_path: PathLike, delta: Readable) -> ApplyResult:
    """Every check :func:`apply_delta_file` makes, with nothing written."""
    return _apply_file(old_path, delta, None, False, None)


def read_info_file(delta: Readable) -> DeltaInfo:
    """:func:`read_info` for a delta file given as a path or a readable
    binary file object."""
    held: List[object] = []
    try:
        return _info(reader.open_stream(delta, held).header)
    finally:
        _close(held)
