"""Type stubs for the package's private engine module."""

from collections.abc import Callable
from typing import Tuple, Union, final

MAX_OLD_SIZE: int
"""Largest old input, in bytes, that diff accepts."""
MAX_TOTAL_SIZE: int
"""Largest old and new inputs together, in bytes, that diff accepts."""
MAX_NEW_SIZE: int
"""Largest new output, in bytes, that a patch can rebuild."""

_Buffer = Union[bytes, bytearray, memoryview]

def encode_control(
    records: list[tuple[int, int, int]], seek_layout: int
) -> Tuple[bytes, bytes, bytes, int]:
    """The control columns (diff lengths, extra lengths, seeks) of core.diff's
    records and their count, pure seeks folded away; seek_layout 0 writes
    zigzag varints, 1 four-byte big-endian zigzag values."""

def sparse_encode(block: _Buffer) -> Tuple[bytes, bytes, bytes]:
    """The gaps, run lengths and run bytes of a diff block's non-zero runs."""

def skip_varints(data: _Buffer, start: int, count: int) -> Tuple[int, int]:
    """The end of ``count`` varints from ``start``, and their sum; ValueError
    when the data ends first or a varint is too long or padded."""

@final
class Patcher:
    """One streaming patch walk over a delta file's decoded streams.

    Inputs: 0 diff lengths, 1 extra lengths, 2 seeks, 3 sparse gaps, 4 sparse
    run lengths, 5 diff bytes, 6 extra block. ``old`` is bytes-like or a
    file descriptor, which is mapped. ``window`` 0 collects the whole result;
    otherwise ``run`` returns the output in pieces of at most that size.
    """

    made: int
    def __init__(
        self,
        old: Union[_Buffer, int],
        new_size: int,
        record_count: int,
        diff_size: int,
        seek_layout: int,
        diff_layout: int,
        window: int,
    ) -> None: ...
    def feed(self, input: int, piece: _Buffer) -> None:
        """The next decoded bytes of one input; empty bytes end it."""
    def run(self) -> Tuple[int, Union[bytes, None]]:
        """(need, output): need is the input to feed next, -2 when the
        window is full, -1 once the walk is complete; ValueError on a
        record or stream that does not fit."""
def lzma2_compress(
    data: bytes | str,
    dictionary: bytes | str,
    *,
    x86: bool,
    preset: int,
    lc: int,
    lp: int,
    pb: int,
    dict_size: int,
) -> bytes:
    """One raw LZMA2 stream of ``data`` (the x86 filter first when ``x86``)
    whose dictionary of ``dict_size`` bytes starts out holding
    ``dictionary``; ValueError for settings liblzma refuses."""

@final
class Lzma2Decompressor:
    """A raw LZMA2 decoder (the x86 filter after it when ``x86``) whose
    dictionary of ``dict_size`` bytes starts out holding ``dictionary``;
    decodes as lzma.LZMADecompressor does, ValueError for corrupt data."""

    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...
    def __init__(self, dictionary: bytes | str, *, x86: bool, dict_size: int) -> None: ...
    def decompress(self, data: bytes | str, max_length: int = -1) -> bytes:
        """Decodes ``data`` after what earlier calls left, at most
        ``max_length`` bytes of output when it is not negative."""

def diff(
    old: bytes | str,
    new: bytes | str,
    threads: int,
    progress: Callable[[str, int, int], object] | None,
    /,
) -> tuple[list[tuple[int, int, int]], bytes, bytes]:
    """core.diff's Delta, searching ahead on threads - 1 worker threads."""
