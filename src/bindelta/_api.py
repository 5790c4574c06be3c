"""Make, apply and inspect delta files, in memory and on disk."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import IO, Callable, Optional, Tuple, Union

from bindelta import _format as fmt
from bindelta import core
from bindelta._errors import DeltaError
from bindelta._files import PathLike, input_stat, open_output, read_file

BytesLike = Union[bytes, bytearray, memoryview]
Progress = Optional[Callable[[str, int, int], None]]
Source = Union[PathLike, IO[bytes]]

CODECS = tuple(fmt.CODEC_IDS)
DEFAULT_CODEC = fmt.DEFAULT_CODEC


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
    """What applying (or checking) a delta found."""

    already_up_to_date: bool
    """True when the old file already was the delta's new file: nothing was rebuilt."""


def _as_bytes(value: BytesLike, what: str) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes, not {type(value).__name__}")


def _info(header: fmt.Header) -> DeltaInfo:
    return DeltaInfo(
        version=header.version,
        codec=header.codec,
        old_size=header.old_size,
        new_size=header.new_size,
        old_sha256=header.old_sha256.hex(),
        new_sha256=header.new_sha256.hex(),
        record_count=header.record_count,
        control_size=header.stored_sizes[0],
        diff_size=header.stored_sizes[1],
        extra_size=header.stored_sizes[2],
        delta_size=header.file_size,
    )


def _tell(progress: Progress, phase: str, done: int = 0, total: int = 0) -> None:
    if progress is not None:
        progress(phase, done, total)


def _is_path(value: object) -> bool:
    return isinstance(value, (str, os.PathLike))


def _check_threads(threads: Optional[int]) -> None:
    if threads is None:
        return
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (all cores) or more, not {threads}")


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
    codec's best. When the delta would not pay, the file stores ``new`` whole
    as one literal record instead, whichever is smaller.

    ``threads`` is accepted and checked (None, or 0 for all cores, or a
    count) but the engine here still diffs on one thread.

    ``progress``, if given, is called as ``progress(phase, done, total)`` as
    each phase begins (``"diffing"``, ``"compressing"``; ``total`` 0: unknown).

    Raises :class:`DeltaError` (reason ``"too-large"``) when ``old`` exceeds
    2**31 - 2 bytes or both together exceed 2**31 - 1 bytes, ValueError or
    TypeError for a bad codec or level.
    """
    old_b = _as_bytes(old, "old")
    new_b = _as_bytes(new, "new")
    level = fmt.check_codec(codec, level)
    _check_threads(threads)
    if len(old_b) > fmt.MAX_OLD_SIZE or len(old_b) + len(new_b) > fmt.MAX_TOTAL_SIZE:
        raise _too_large()
    _tell(progress, "diffing")
    engine_delta = core.diff(old_b, new_b)
    _tell(progress, "compressing")
    return _container(old_b, new_b, engine_delta, codec, level)


def _too_large() -> DeltaError:
    return DeltaError(
        "too-large",
        f"inputs too large: the old file may have at most {fmt.MAX_OLD_SIZE} bytes "
        f"and both together at most {fmt.MAX_TOTAL_SIZE}",
    )


def _container(
    old_b: bytes,
    new_b: bytes,
    engine_delta: "tuple[list[tuple[int, int, int]], bytes, bytes]",
    codec: str,
    level: int,
) -> bytes:
    """The delta file for an engine delta, or the literal file if smaller."""
    records, diff_block, extra_block = engine_delta
    old_digest = fmt.sha256(old_b)
    new_digest = fmt.sha256(new_b)
    delta = fmt.build(
        old_b, new_b, records, diff_block, extra_block, codec, level, old_digest, new_digest
    )
    if new_b and not diff_block and len(records) == 1:
        return delta  # already a single literal record
    if new_b and _literal_may_pay(codec, old_b, new_b, len(delta)):
        literal = fmt.build(
            old_b, new_b, [(0, len(new_b), 0)], b"", new_b, codec, level, old_digest, new_digest
        )
        if len(literal) < len(delta):
            delta = literal
    return delta


def _literal_may_pay(codec: str, old: bytes, new: bytes, delta_size: int) -> bool:
    """Whether storing ``new`` whole could beat a delta of ``delta_size`` bytes.

    A fast zstd pass over ``new`` gives an estimate (level 9 against the old
    bytes for codec zstd, whose literal section can use them as a
    dictionary; level 3 alone for the others). On the corpus the literal
    never came below 0.59 of it, so a delta below half of it is kept
    without trying the literal form.
    """
    if codec == "none":
        return True
    if codec == "zstd" and old:
        estimate = len(fmt.zstd_compress(new, 9, old))
    else:
        estimate = len(fmt.zstd_compress(new, 3, None))
    return delta_size > estimate // 2


def read_info(delta: BytesLike) -> DeltaInfo:
    """The header of a delta file, after checking it and each section's checksum.

    Raises :class:`DeltaError` for anything but an intact delta this release
    can read.
    """
    data = _as_bytes(delta, "delta")
    header = fmt.parse_header(data)
    fmt.check_sections(header, data)
    return _info(header)


def apply_delta(old: BytesLike, delta: BytesLike, *, progress: Progress = None) -> bytes:
    """The new bytes rebuilt from ``old`` and a delta file's bytes.

    Checks, in order: the header, each section's checksum, that ``old`` is the
    file the delta was made from (length and SHA-256), the sections' contents,
    and finally the SHA-256 of the result. Each failure raises
    :class:`DeltaError` with its own ``reason``.

    ``progress``, if given, is called as ``progress(phase, done, total)`` with
    ``"checking"``, ``"decompressing"``, ``"patching"`` (``done`` and
    ``total`` in new bytes) and ``"verifying"``.
    """
    new, _, _ = _apply(_as_bytes(old, "old"), _as_bytes(delta, "delta"), progress, False)
    return new


def _apply(
    old_b: bytes, data: bytes, progress: Progress, accept_new: bool = True
) -> Tuple[bytes, fmt.Header, bool]:
    """The new bytes, the header, and whether ``old_b`` already was the new
    file (taken as success only when ``accept_new``)."""
    _tell(progress, "checking")
    header = fmt.parse_header(data)
    fmt.check_sections(header, data)
    if accept_new and len(old_b) == header.new_size and fmt.sha256(old_b) == header.new_sha256:
        return old_b, header, True
    if len(old_b) != header.old_size:
        raise DeltaError(
            "wrong-old-file",
            f"wrong old file: the delta was made from a file of {header.old_size} bytes, "
            f"this one has {len(old_b)}",
        )
    if fmt.sha256(old_b) != header.old_sha256:
        raise DeltaError(
            "wrong-old-file",
            "wrong old file: its SHA-256 differs from that of the file the delta was made from",
        )
    _tell(progress, "decompressing")
    records, diff_block, extra_block = fmt.decode_sections(header, data, old_b)
    try:
        new = _patch(old_b, header, records, diff_block, extra_block, progress)
    except ValueError as exc:
        raise DeltaError("damaged", f"damaged delta: its records do not apply ({exc})") from None
    _tell(progress, "verifying")
    if fmt.sha256(new) != header.new_sha256:
        raise DeltaError(
            "result-mismatch",
            "the rebuilt file does not match the SHA-256 recorded in the delta",
        )
    return new, header, False


def check_delta(old: BytesLike, delta: BytesLike) -> ApplyResult:
    """Every check of :func:`apply_delta`, keeping nothing: raises
    :class:`DeltaError` on failure."""
    _, header, up_to_date = _apply(_as_bytes(old, "old"), _as_bytes(delta, "delta"), None)
    return _result(header, up_to_date)


def _result(header: fmt.Header, up_to_date: bool) -> ApplyResult:
    info = _info(header)
    return ApplyResult(**vars(info), already_up_to_date=up_to_date)


def _patch(
    old: bytes,
    header: fmt.Header,
    records: fmt.ControlRecords,
    diff_block: bytes,
    extra_block: bytes,
    progress: Progress,
) -> bytes:
    """``core.patch`` over the records a batch at a time, so that only one
    batch of records is ever held as Python objects.

    A batch that does not start at old position 0 starts with a record that
    only moves there, and each gets its own slices of the blocks (the blocks
    themselves when it is the only batch).
    """
    pieces = []
    old_pos = diff_at = extra_at = made = 0
    for batch in records.batches():
        _tell(progress, "patching", made, header.new_size)
        batch_records = [(0, 0, old_pos), *batch.records] if old_pos else batch.records
        diff_end = diff_at + batch.diff_total
        extra_end = extra_at + batch.extra_total
        size = batch.diff_total + batch.extra_total
        pieces.append(
            core.patch(
                old,
                size,
                batch_records,
                _part(diff_block, diff_at, diff_end),
                _part(extra_block, extra_at, extra_end),
            )
        )
        old_pos = fmt.int32(old_pos + batch.diff_total + batch.seek_total)
        diff_at, extra_at = diff_end, extra_end
        made += size
    return b"".join(pieces)


def _part(block: bytes, start: int, end: int) -> bytes:
    return block if start == 0 and end == len(block) else block[start:end]


def make_delta_file(
    old_path: PathLike,
    new: Source,
    delta: Source,
    *,
    codec: str = DEFAULT_CODEC,
    level: Optional[int] = None,
    threads: Optional[int] = None,
    overwrite: bool = False,
    progress: Progress = None,
) -> DeltaInfo:
    """Write a delta turning the file ``old_path`` into ``new`` to ``delta``.

    ``new`` is a path or a readable binary file object, ``delta`` a path or a
    writable binary file object. A delta path is written atomically: a
    temporary file in the target folder, renamed into place once complete,
    so a failure leaves no partial file and any existing file untouched. An
    existing ``delta`` raises FileExistsError unless ``overwrite`` is true;
    one that is an input raises OSError either way. Phases reported to
    ``progress``: ``"reading"``, then those of :func:`make_delta`, then
    ``"writing"``. Returns the header of the written delta.
    """
    fmt.check_codec(codec, level)
    _check_threads(threads)
    old_size = input_stat(old_path).st_size
    inputs = [old_path]
    if _is_path(new):
        inputs.append(new)  # type: ignore[arg-type]
        if old_size + input_stat(new).st_size > fmt.MAX_TOTAL_SIZE:  # type: ignore[arg-type]
            raise _too_large()
    if old_size > fmt.MAX_OLD_SIZE:
        raise _too_large()
    with open_output(delta, overwrite=overwrite, inputs=inputs) as out:
        _tell(progress, "reading")
        old = read_file(old_path)
        if _is_path(new):
            new_b = read_file(new)  # type: ignore[arg-type]
        else:
            new_b = _read_exactly(new, fmt.MAX_TOTAL_SIZE - len(old) + 1)  # type: ignore[arg-type]
        made = make_delta(
            old, new_b, codec=codec, level=level, threads=threads, progress=progress
        )
        _tell(progress, "writing")
        out.write(made)
        out.commit()
    return _info(fmt.parse_header(made))


def apply_delta_file(
    old_path: PathLike,
    delta: Source,
    new: Source,
    *,
    overwrite: bool = False,
    progress: Progress = None,
) -> ApplyResult:
    """Rebuild ``new`` from the file ``old_path`` and the delta ``delta``.

    ``delta`` is a path or a readable binary file object, ``new`` a path or
    a writable binary file object. Every check of :func:`apply_delta` passes
    before anything is written; a path is then written atomically (see
    :func:`make_delta_file`) with the permission bits of the old file.
    ``new`` may name the old file itself when ``overwrite`` is true. When
    the old file already is the delta's new file, nothing is rebuilt and
    ``new`` ends up equal to it (nothing is written when it is the old file);
    the result's ``already_up_to_date`` says so.
    """
    inputs = [delta] if _is_path(delta) else []  # the old file may be replaced in place
    with open_output(new, overwrite=overwrite, inputs=inputs) as out:  # type: ignore[arg-type]
        _tell(progress, "reading")
        data = _read_delta(delta)
        old = _read_old(old_path, data)
        rebuilt, header, up_to_date = _apply(old, data, progress)
        if not (up_to_date and _is_path(new) and _same_path(old_path, new)):  # type: ignore[arg-type]
            _tell(progress, "writing")
            out.write(rebuilt)
            out.commit(mode=stat.S_IMODE(os.stat(old_path).st_mode))
    return _result(header, up_to_date)


def check_delta_file(old_path: PathLike, delta: Source) -> ApplyResult:
    """:func:`check_delta` for an old file and a delta path or binary file object."""
    data = _read_delta(delta)
    _, header, up_to_date = _apply(_read_old(old_path, data), data, None)
    return _result(header, up_to_date)


def read_info_file(delta: Source) -> DeltaInfo:
    """:func:`read_info` for a delta path or readable binary file object."""
    return read_info(_read_delta(delta))


def _same_path(a: PathLike, b: PathLike) -> bool:
    try:
        return os.path.samefile(a, b)
    except FileNotFoundError:
        return False


def _read_old(path: PathLike, data: bytes) -> bytes:
    """The old file, refused from its size before it is read when it can be
    neither the delta's old file nor its new one."""
    header = fmt.parse_header(data)
    size = input_stat(path).st_size
    if size not in (header.old_size, header.new_size):
        raise DeltaError(
            "wrong-old-file",
            f"wrong old file: the delta was made from a file of {header.old_size} bytes, "
            f"this one has {size}",
        )
    return read_file(path)


def _read_delta(source: Source) -> bytes:
    """The bytes of a delta, read whole only once its header checks out."""
    if _is_path(source):
        path: PathLike = source  # type: ignore[assignment]
        input_stat(path)  # a FIFO or device would block or never end
        with open(path, "rb") as f:
            head = f.read(fmt.HEADER_SIZE)
            fmt.parse_header(head, max(len(head), os.fstat(f.fileno()).st_size))
            return head + f.read()
    stream: IO[bytes] = source  # type: ignore[assignment]
    # The first bytes that arrive tell whether this is a delta at all.
    head = getattr(stream, "read1", stream.read)(fmt.HEADER_SIZE)
    if not fmt.MAGIC.startswith(head[: len(fmt.MAGIC)]):
        fmt.parse_header(head)  # raises: not a delta
    head += _read_exactly(stream, fmt.HEADER_SIZE - len(head))
    declared = _declared_length(head)
    fmt.parse_header(head, declared)  # refuses a stream that is not a delta at once
    data = head + _read_exactly(stream, declared - len(head))
    if len(data) < declared:
        fmt.parse_header(data)  # raises: truncated
    return data


def _read_exactly(stream: IO[bytes], count: int) -> bytes:
    """Up to ``count`` bytes, fewer only at the end of the stream; reads no
    further, so a writer that keeps a pipe open does not hold it up. Pieces
    of 1 MiB: no buffer of ``count`` bytes up front, and signal handlers run
    between them."""
    pieces = []
    while count > 0:
        piece = stream.read(min(count, 1 << 20))
        if not piece:
            break
        pieces.append(piece)
        count -= len(piece)
    return b"".join(pieces)


def _declared_length(head: bytes) -> int:
    """The file length a header read from a stream declares (its own length
    when too short to tell: parsing it then says what is wrong)."""
    if len(head) < fmt.HEADER_SIZE:
        return len(head)
    return fmt.HEADER_SIZE + sum(max(0, core.decode_int64(head[at : at + 8])) for at in (37, 45, 53))
