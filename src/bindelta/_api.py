"""Make, apply and inspect delta files, in memory and on disk."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import Callable, Optional, Union

from bindelta import _format as fmt
from bindelta import core
from bindelta._errors import DeltaError
from bindelta._files import AtomicOutput, PathLike, read_file

BytesLike = Union[bytes, bytearray, memoryview]
Progress = Optional[Callable[[str], None]]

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


def _tell(progress: Progress, phase: str) -> None:
    if progress is not None:
        progress(phase)


def make_delta(
    old: BytesLike,
    new: BytesLike,
    *,
    codec: str = DEFAULT_CODEC,
    level: Optional[int] = None,
    progress: Progress = None,
) -> bytes:
    """A delta file that turns ``old`` into ``new``, as bytes.

    ``codec`` is one of :data:`CODECS`; ``level`` its compression level
    (zstd 1-22, xz 0-9, bzip2 1-9; none takes no level), by default the
    codec's best. When the delta would not pay, the file stores ``new`` whole
    as one literal record instead, whichever is smaller.

    ``progress``, if given, is called with the name of each phase as it begins
    (``"diffing"``, ``"compressing"``).

    Raises :class:`DeltaError` (reason ``"too-large"``) when ``old`` exceeds
    2**31 - 2 bytes or both together exceed 2**31 - 1 bytes, ValueError or
    TypeError for a bad codec or level.
    """
    old_b = _as_bytes(old, "old")
    new_b = _as_bytes(new, "new")
    level = fmt.check_codec(codec, level)
    if len(old_b) > fmt.MAX_OLD_SIZE or len(old_b) + len(new_b) > fmt.MAX_TOTAL_SIZE:
        raise DeltaError(
            "too-large",
            f"inputs too large: the old file may have at most {fmt.MAX_OLD_SIZE} bytes "
            f"and both together at most {fmt.MAX_TOTAL_SIZE}",
        )
    _tell(progress, "diffing")
    engine_delta = core.diff(old_b, new_b)
    _tell(progress, "compressing")
    return _container(old_b, new_b, engine_delta, codec, level)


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

    ``progress``, if given, is called with ``"checking"``, ``"decompressing"``,
    ``"patching"`` and ``"verifying"`` as each phase begins.
    """
    old_b = _as_bytes(old, "old")
    data = _as_bytes(delta, "delta")
    _tell(progress, "checking")
    header = fmt.parse_header(data)
    fmt.check_sections(header, data)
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
    _tell(progress, "patching")
    try:
        new = _patch(old_b, header.new_size, records, diff_block, extra_block)
    except ValueError as exc:
        raise DeltaError("damaged", f"damaged delta: its records do not apply ({exc})") from None
    _tell(progress, "verifying")
    if fmt.sha256(new) != header.new_sha256:
        raise DeltaError(
            "result-mismatch",
            "the rebuilt file does not match the SHA-256 recorded in the delta",
        )
    return new


def _patch(
    old: bytes, new_size: int, records: fmt.ControlRecords, diff_block: bytes, extra_block: bytes
) -> bytes:
    """``core.patch`` over the records a batch at a time, so that only one
    batch of records is ever held as Python objects.

    A batch that does not start at old position 0 starts with a record that
    only moves there, and each gets its own slices of the blocks (the blocks
    themselves when it is the only batch).
    """
    pieces = []
    old_pos = diff_at = extra_at = 0
    for batch in records.batches():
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
    return b"".join(pieces)


def _part(block: bytes, start: int, end: int) -> bytes:
    return block if start == 0 and end == len(block) else block[start:end]


def make_delta_file(
    old_path: PathLike,
    new_path: PathLike,
    delta_path: PathLike,
    *,
    codec: str = DEFAULT_CODEC,
    level: Optional[int] = None,
    overwrite: bool = False,
    progress: Progress = None,
) -> DeltaInfo:
    """Write a delta turning the file ``old_path`` into ``new_path`` to ``delta_path``.

    The delta is written atomically: a temporary file in the target folder,
    renamed into place once complete, so a failure leaves no partial file and
    any existing file untouched. An existing ``delta_path`` raises
    FileExistsError unless ``overwrite`` is true. Phases reported to
    ``progress``: ``"reading"``, then those of :func:`make_delta`, then
    ``"writing"``. Returns the header of the written delta.
    """
    fmt.check_codec(codec, level)
    with AtomicOutput(delta_path, overwrite=overwrite) as out:
        _tell(progress, "reading")
        old = read_file(old_path)
        new = read_file(new_path)
        delta = make_delta(old, new, codec=codec, level=level, progress=progress)
        _tell(progress, "writing")
        out.commit(delta)
    return _info(fmt.parse_header(delta))


def apply_delta_file(
    old_path: PathLike,
    delta_path: PathLike,
    new_path: PathLike,
    *,
    overwrite: bool = False,
    progress: Progress = None,
) -> DeltaInfo:
    """Rebuild ``new_path`` from the file ``old_path`` and the delta file ``delta_path``.

    Every check of :func:`apply_delta` passes before anything is written; the
    output is then written atomically (see :func:`make_delta_file`) with the
    permission bits of the old file. ``new_path`` may name the old file
    itself when ``overwrite`` is true. Returns the delta's header.
    """
    with AtomicOutput(new_path, overwrite=overwrite) as out:
        _tell(progress, "reading")
        data = _read_delta_file(delta_path)
        old = read_file(old_path)
        new = apply_delta(old, data, progress=progress)
        _tell(progress, "writing")
        mode = stat.S_IMODE(os.stat(old_path).st_mode)
        out.commit(new, mode=mode)
    return _info(fmt.parse_header(data))


def read_info_file(delta_path: PathLike) -> DeltaInfo:
    """:func:`read_info` for a delta file on disk."""
    return read_info(_read_delta_file(delta_path))


def _read_delta_file(path: PathLike) -> bytes:
    """The bytes of a delta file, read whole only once its header checks out."""
    with open(path, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return f.read()  # a pipe or device: its length is known only at the end
        head = f.read(fmt.HEADER_SIZE)
        fmt.parse_header(head, max(len(head), os.fstat(f.fileno()).st_size))
        return head + f.read()
