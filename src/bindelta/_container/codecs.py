"""One object per codec: how it compresses a stream, and its single
streaming decode path, which yields bounded pieces and never produces more
than the caller's limit."""

from __future__ import annotations

import bz2
import lzma
from typing import Any, Callable, Dict, Iterator, List, Optional, Protocol, Tuple, Union

from bindelta import _native
from bindelta._container.errors import zstandard
from bindelta._container.header import COMPRESSED, STORED, VARIANT, X86_OLD_DICTIONARY
from bindelta._errors import DeltaError

# Decoded pieces are at most this long.
PIECE = 1 << 18

Props = Tuple[int, int, int]
# A stream's stored bytes as the compressor gave them, in order: kept in
# pieces so that nothing joins them before they are written.
Chunks = List[Union[bytes, memoryview]]


class Outcome(Protocol):
    def result(self) -> Any: ...


# Hands a call out: an executor's submit, or run_now.
Submit = Callable[..., Outcome]


class _Ran:
    """A call's result, in the shape of a future's."""

    def __init__(self, value: Any) -> None:
        self._value = value

    def result(self) -> Any:
        return self._value


def run_now(call: Callable[..., Any], *args: Any) -> _Ran:
    """Makes the call at once: a Submit for work without a pool."""
    return _Ran(call(*args))


def _require_zstd() -> None:
    if zstandard is None:  # pragma: no cover - zstandard is a declared dependency
        raise DeltaError(
            "unsupported-codec", "codec zstd needs the zstandard package (pip install zstandard)"
        )


def _exact(pieces: Iterator[bytes], limit: int, exact: bool) -> Iterator[bytes]:
    """Passes pieces on while they stay within ``limit`` bytes; at the end,
    when ``exact``, requires exactly ``limit``."""
    made = 0
    for piece in pieces:
        made += len(piece)
        if made > limit:
            raise ValueError(f"it holds more than the {limit} bytes that fit")
        yield piece
    if exact and made != limit:
        raise ValueError(f"it holds {made} bytes, not {limit}")


class Codec:
    """A codec of the delta file. ``levels`` is (lowest, highest, default)."""

    name = "none"
    levels = (0, 0, 0)

    def compress(self, data: bytes, level: int, kind: str, hints: "Hints") -> Tuple[int, Chunks]:
        """(method, stored bytes in chunks) for one stream of the given kind
        (a key of KINDS); STORED with the data itself when compressing does
        not make it smaller, or would not by 1% on the evidence of
        ``incompressible``."""
        return self.compress_with(run_now, data, level, kind, hints)()

    def compress_with(self, submit: Submit, data: bytes, level: int, kind: str,
                      hints: "Hints") -> Callable[[], Tuple[int, Chunks]]:
        """:meth:`compress`'s work handed to ``submit`` (an executor's, which
        must start its tasks in the order they come, or ``run_now``); called,
        the result gives compress's answer. A stream the codec cuts into
        pieces is checked first and then compressed piece by piece, each
        piece a task of its own that waits only for the check handed out
        before it, so that a pool compresses the pieces at once."""
        cuts = self.cuts(data, kind, hints)
        if len(cuts) == 1:
            return submit(self._checked, data, level, kind, hints).result
        worth = submit(self._worth_compressing, data, kind, hints)

        def piece(cut: memoryview) -> bytes:
            return self._compress_cut(cut, level, kind, len(data)) if worth.result() else b""

        pieces = [submit(piece, cut) for cut in cuts]

        def joined() -> Tuple[int, Chunks]:
            if not worth.result():
                return STORED, [data]
            return self._joined(data, [p.result() for p in pieces])

        return joined

    def _checked(self, data: bytes, level: int, kind: str, hints: "Hints") -> Tuple[int, Chunks]:
        if self._worth_compressing(data, kind, hints):
            return self._compress(data, level, kind, hints)
        return STORED, [data]

    def _worth_compressing(self, data: bytes, kind: str, hints: "Hints") -> bool:
        return len(data) < CHECK_FROM or bool(self.dictionary(kind, hints)) or not incompressible(
            data, KINDS[kind])

    def cuts(self, data: bytes, kind: str, hints: "Hints") -> List[memoryview]:
        """The pieces the stream is compressed in: the whole, unless the
        codec can join pieces compressed one by one into one stream."""
        return [memoryview(data)]

    def _compress(self, data: bytes, level: int, kind: str, hints: "Hints") -> Tuple[int, Chunks]:
        return STORED, [data]

    def _compress_cut(self, cut: memoryview, level: int, kind: str, whole: int) -> bytes:
        raise AssertionError(f"codec {self.name} compresses every stream whole")

    def _joined(self, data: bytes, pieces: List[bytes]) -> Tuple[int, Chunks]:
        raise AssertionError(f"codec {self.name} compresses every stream whole")

    def dictionary(self, kind: str, hints: "Hints") -> Optional[bytes]:
        """The bytes the stream is compressed against, if any."""
        return None

    def pieces(
        self, method: int, stored: Iterator[bytes], limit: int, exact: bool, window: int,
        dictionary: Optional[bytes],
    ) -> Iterator[bytes]:
        """The decoded bytes of a stream fed by ``stored`` pieces, in pieces.

        At most ``limit`` bytes (exactly ``limit`` when ``exact``); the
        stream must end where the stored bytes do. ``window`` bounds the
        decoder's window. Raises the decoders' own errors (see errors.py)."""
        if method == STORED:
            return _exact(stored, limit, exact)
        return _exact(self._decode(method, stored, limit, window, dictionary), limit, exact)

    def _decode(self, method: int, stored: Iterator[bytes], limit: int, window: int,
                dictionary: Optional[bytes]) -> Iterator[bytes]:
        raise AssertionError(f"codec {self.name} has no method {method}")


class Hints:
    """What the writer knows beyond a stream's bytes: the old file when it
    may serve as a zstd dictionary, whether the new file is an x86 image,
    and the old file when an xz literal of an x86 image is to be coded
    against it."""

    def __init__(self, old: Optional[bytes], x86: bool, xz_old: Optional[bytes] = None) -> None:
        self.old = old
        self.x86 = x86
        self.xz_old = xz_old


# The kinds of stream a writer compresses, each with the largest window
# (xz dictionary, zstd window) that it is given: a reader holds one decoder
# per stream in flight, and bounds each window by the same figure.
KINDS: Dict[str, int] = {
    "control": 1 << 20, "diff lengths": 8 << 20, "extra lengths": 8 << 20, "seeks": 8 << 20,
    "sparse diff": 1 << 20, "gaps": 8 << 20, "run lengths": 8 << 20, "runs": 32 << 20,
    "diff": 32 << 20, "extra": 32 << 20, "literal": 32 << 20,
}
# Version-1 readers allowed up to this for the diff and extra sections.
V1_WINDOW_MAX = 1536 << 20

# Streams from this size on are first checked for whether they compress at
# all: xz codes an incompressible stream at about 2 MB/s, zstd's top levels
# and bzip2 are not much faster, while the check runs at hundreds of MB/s.
CHECK_FROM = 1 << 20
# The check compresses this many evenly spread samples of this size with xz.
SAMPLES, SAMPLE = 4, 1 << 17


def _window_log(reach: int, cap: int) -> int:
    """The zstd window that covers ``reach`` bytes, at most ``cap``."""
    return min(cap.bit_length() - 1, max(10, (max(reach, 1) - 1).bit_length()))


def _raw_dictionary(dictionary: bytes) -> "zstandard.ZstdCompressionDict":
    """The old bytes as a zstd dictionary of raw content."""
    return zstandard.ZstdCompressionDict(dictionary, dict_type=zstandard.DICT_TYPE_RAWCONTENT)


def _zstd_compressor(params: "zstandard.ZstdCompressionParameters",
                     dictionary: Optional[bytes]) -> "zstandard.ZstdCompressor":
    if dictionary:
        return zstandard.ZstdCompressor(compression_params=params, dict_data=_raw_dictionary(dictionary))
    return zstandard.ZstdCompressor(compression_params=params)


def incompressible(data: bytes, window: int, dictionary: Optional[bytes] = None) -> bool:
    """Whether compressing ``data`` (against ``dictionary``, if given) would
    save less than 1% of it, by two kinds of evidence that must agree: zstd
    level 1 with long-distance matching over the whole stream (repeats at
    any distance up to ``window``, and in the dictionary) and xz over
    samples (what its modelling gains on the bytes alone)."""
    if zstandard is None:  # pragma: no cover - zstandard is a declared dependency
        return False
    goal = len(data) - len(data) // 100
    reach = len(data) + (len(dictionary) if dictionary else 0)
    params = zstandard.ZstdCompressionParameters.from_level(
        1, source_size=len(data), window_log=_window_log(reach, window), enable_ldm=1)
    if len(_zstd_compressor(params, dictionary).compress(data)) < goal:
        return False
    step = len(data) // SAMPLES
    view = memoryview(data)
    sample = b"".join(view[i * step:i * step + SAMPLE] for i in range(SAMPLES))
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": len(sample)}]
    packed = lzma.compress(sample, format=lzma.FORMAT_RAW, filters=filters)
    return len(packed) >= len(sample) - len(sample) // 100


def _smaller(method: int, data: bytes, packed: Chunks) -> Tuple[int, Chunks]:
    return (method, packed) if sum(map(len, packed)) < len(data) else (STORED, [data])


def _pieces(compressor: "lzma.LZMACompressor | bz2.BZ2Compressor", data: bytes) -> Chunks:
    """What a one-shot compress returns, without the copy that joins its two halves."""
    return [piece for piece in (compressor.compress(data), compressor.flush()) if piece]


def _limited(decoder: "lzma.LZMADecompressor | bz2.BZ2Decompressor | _native.Lzma2Decompressor",
             stored: Iterator[bytes], limit: int) -> Iterator[bytes]:
    """Drives a decompressor with an output bound of one piece per call."""
    made = 0
    data = b""
    while not decoder.eof:
        if decoder.needs_input:
            data = next(stored, b"")
            if not data:
                raise ValueError("its stream ends early")
        out = decoder.decompress(data, max_length=min(PIECE, limit + 1 - made))
        data = b""
        made += len(out)
        if made > limit:
            raise ValueError(f"it holds more than the {limit} bytes that fit")
        if out:
            yield out
    if decoder.unused_data or next(stored, b""):
        raise ValueError("its stream does not end where the section ends")


class Zstd(Codec):
    name = "zstd"
    levels = (1, 22, 22)
    # Frames are stored without their 4-byte magic number, which the
    # stream's place in the file makes redundant.
    MAGIC = b"\x28\xb5\x2f\xfd"

    def dictionary(self, kind: str, hints: Hints) -> Optional[bytes]:
        return hints.old if kind in ("extra", "literal") and hints.old else None

    def _compress(self, data: bytes, level: int, kind: str, hints: Hints) -> Tuple[int, Chunks]:
        dictionary = self.dictionary(kind, hints)
        return _smaller(VARIANT if dictionary else COMPRESSED, data,
                        [self.frame(data, level, dictionary, KINDS[kind])])

    def frame(self, data: bytes, level: int, dictionary: Optional[bytes], window_cap: int) -> memoryview:
        """A frame with its content size, without magic or checksum; the window
        covers the data (and the dictionary), at most ``window_cap`` bytes."""
        _require_zstd()
        zstd = zstandard
        reach = len(data) + (len(dictionary) if dictionary else 0)
        params = zstd.ZstdCompressionParameters.from_level(
            level, source_size=len(data), write_content_size=1, write_checksum=0, write_dict_id=0,
            window_log=_window_log(reach, window_cap), enable_ldm=1 if reach > (1 << 24) else 0,
        )
        frame = _zstd_compressor(params, dictionary).compress(data)
        assert frame[:4] == self.MAGIC
        return memoryview(frame)[4:]

    def _decode(self, method: int, stored: Iterator[bytes], limit: int, window: int,
                dictionary: Optional[bytes]) -> Iterator[bytes]:
        _require_zstd()
        zstd = zstandard
        if method == VARIANT:
            if not dictionary:
                raise ValueError("it needs the old bytes as its dictionary, and they are empty")
            decoder = zstd.ZstdDecompressor(dict_data=_raw_dictionary(dictionary), max_window_size=window)
        else:
            decoder = zstd.ZstdDecompressor(max_window_size=window)
        source = _Chained(iter([self.MAGIC]), stored)
        head = source.read(18)  # the longest frame header
        params = zstd.get_frame_parameters(head)
        if not 0 < params.content_size <= limit:
            raise ValueError(f"its frame declares {params.content_size} bytes where at most {limit} fit")
        source.unread(head)
        reader = decoder.stream_reader(source, read_size=PIECE, read_across_frames=False)
        made = 0
        while True:
            piece = reader.read(PIECE)
            if not piece:
                break
            made += len(piece)
            if made > params.content_size:
                raise ValueError("its frame holds more than it declares")
            yield piece
        if made != params.content_size:
            raise ValueError(f"its frame holds {made} bytes, not the {params.content_size} it declares")
        if source.read(1):
            raise ValueError("its stream does not end where the section ends")


class _Chained:
    """A read() over an iterator of pieces, for zstandard's stream_reader."""

    def __init__(self, first: Iterator[bytes], rest: Iterator[bytes]) -> None:
        self._iters = [first, rest]
        self._buf = b""

    def unread(self, data: bytes) -> None:
        self._buf = data + self._buf

    def read(self, size: int = -1) -> bytes:
        parts = [self._buf]
        have = len(self._buf)
        while (size < 0 or have < size) and self._iters:
            piece = next(self._iters[0], None)
            if piece is None:
                self._iters.pop(0)
                continue
            parts.append(piece)
            have += len(piece)
        data = b"".join(parts)
        if size < 0:
            size = len(data)
        self._buf = data[size:]
        return data[:size]


# Streams up to this size are compressed with xz's extreme preset at level 9,
# when they are columns of small numbers (gaps, lengths, control columns):
# there it saves up to 2%. On streams of bytes (runs, extra, literal, diff)
# it took 10-50% longer on the corpus and came out no smaller, often larger.
EXTREME_UP_TO = 2 << 20
EXTREME_KINDS = frozenset(("control", "diff lengths", "extra lengths", "seeks", "gaps", "run lengths"))
# xz streams longer than this are compressed in nearly equal pieces of at
# most this many bytes, one raw LZMA2 stream each, joined into one. Each
# piece begins with a dictionary reset, which LZMA2 decoders take anywhere
# in a stream, so readers see an ordinary stream; a pool compresses the
# pieces at once. The cut depends on the stream alone, so the file does not
# depend on the thread count. On llvmlite's sparse diff columns (3-8 MB)
# the pieces cost 0.2-0.6% of the size and took the longest column from
# 7.6 to 2.6 s on 8 threads; no corpus stream comes near.
XZ_CUT = 2 << 20


class Xz(Codec):
    name = "xz"
    levels = (0, 9, 9)
    DICT_MIN = 4096
    # LZMA2 (lc, lp, pb) per kind of stream, measured best on the corpus
    # (bench/container.py --probe).
    PROPS: Dict[str, Props] = {
        "control": (1, 0, 2), "diff lengths": (1, 0, 2), "extra lengths": (1, 0, 2),
        "seeks": (1, 0, 2), "sparse diff": (1, 0, 0), "gaps": (1, 0, 0), "run lengths": (0, 0, 0),
        "runs": (0, 0, 0), "diff": (1, 0, 0), "extra": (3, 0, 2), "literal": (3, 0, 2),
        # A delta's extra block of an x86 image is short literals between
        # matches, which the x86 filter leaves aligned: 1% smaller on
        # oxlint; the whole image (the literal form) keeps (3, 0, 2).
        "extra x86": (1, 1, 1),
    }

    def cuts(self, data: bytes, kind: str, hints: Hints) -> List[memoryview]:
        view = memoryview(data)
        # The x86 filter's state runs through the whole stream.
        if len(data) <= XZ_CUT or self._x86(kind, hints):
            return [view]
        count = -(-len(data) // XZ_CUT)
        size = -(-len(data) // count)
        return [view[at:at + size] for at in range(0, len(data), size)]

    def dictionary(self, kind: str, hints: Hints) -> Optional[bytes]:
        return hints.xz_old if kind == "literal" and hints.x86 else None

    def _worth_compressing(self, data: bytes, kind: str, hints: Hints) -> bool:
        # Unlike zstd's, a stream coded against the old file is checked too,
        # for matches in the old file as well: xz would take seconds to find
        # that a packed image does not compress (4 MiB: 4.5 s).
        return len(data) < CHECK_FROM or not incompressible(data, KINDS[kind], self.dictionary(kind, hints))

    def _compress(self, data: bytes, level: int, kind: str, hints: Hints) -> Tuple[int, Chunks]:
        x86 = self._x86(kind, hints)
        dictionary = self.dictionary(kind, hints)
        if dictionary:
            # Python's lzma has no preset dictionary: liblzma from C++, with
            # the settings the stream would have had without it.
            size = self.dictionary_size(len(dictionary), len(data))
            lzma2 = self._encoding(size, size, level, kind, True)[-1]
            packed: Chunks = [_native.lzma2_compress(
                data, dictionary, x86=True, preset=lzma2["preset"], lc=lzma2["lc"], lp=lzma2["lp"],
                pb=lzma2["pb"], dict_size=lzma2["dict_size"])]
            return _smaller(X86_OLD_DICTIONARY, data, packed)
        filters = self._encoding(len(data), len(data), level, kind, x86)
        packed = _pieces(lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=filters), data)
        return _smaller(VARIANT if x86 else COMPRESSED, data, packed)

    def dictionary_size(self, old_size: int, new_size: int) -> int:
        """The LZMA2 dictionary of a stream coded against the old file: both
        files, so that every match may reach back to the old file's start."""
        return max(self.DICT_MIN, old_size + new_size)

    def _compress_cut(self, cut: memoryview, level: int, kind: str, whole: int) -> bytes:
        filters = self._encoding(len(cut), whole, level, kind, False)
        return lzma.compress(cut, format=lzma.FORMAT_RAW, filters=filters)

    def _joined(self, data: bytes, pieces: List[bytes]) -> Tuple[int, Chunks]:
        # Each piece ends with LZMA2's end marker, a zero byte: all but the
        # last are left out, and every piece begins with a dictionary reset.
        assert all(piece[-1:] == b"\0" for piece in pieces)
        packed: Chunks = [memoryview(piece)[:-1] for piece in pieces[:-1]] + pieces[-1:]
        return _smaller(COMPRESSED, data, packed)

    @staticmethod
    def _x86(kind: str, hints: Hints) -> bool:
        return kind in ("extra", "literal") and hints.x86

    def _encoding(self, size: int, whole: int, level: int, kind: str, x86: bool) -> List[Dict[str, int]]:
        """The filters for ``size`` bytes of a stream of ``whole`` bytes."""
        extreme = level == 9 and whole <= EXTREME_UP_TO and kind in EXTREME_KINDS
        preset = level | lzma.PRESET_EXTREME if extreme else level
        props = self.PROPS["extra x86" if x86 and kind == "extra" else kind]
        return self.filters(x86, min(size, KINDS[kind]), props, preset)

    def filters(self, x86: bool, dict_size: int, props: Optional[Props], preset: int) -> List[Dict[str, int]]:
        lzma2: Dict[str, int] = {"id": lzma.FILTER_LZMA2}
        if props is not None:
            lzma2.update(preset=preset, lc=props[0], lp=props[1], pb=props[2])
        lzma2["dict_size"] = max(self.DICT_MIN, dict_size)
        return [{"id": lzma.FILTER_X86}, lzma2] if x86 else [lzma2]

    def _decode(self, method: int, stored: Iterator[bytes], limit: int, window: int,
                dictionary: Optional[bytes]) -> Iterator[bytes]:
        if method == X86_OLD_DICTIONARY:
            if not dictionary:
                raise ValueError("it needs the old bytes as its dictionary, and they are empty")
            decoder = _native.Lzma2Decompressor(
                dictionary, x86=True, dict_size=self.dictionary_size(len(dictionary), limit))
            return _limited(decoder, stored, limit)
        # No match reaches before the start of the data and the writer's
        # dictionary is never larger than the data, so this one is enough.
        filters = self.filters(method == VARIANT, min(limit, window), None, 0)
        return _limited(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), stored, limit)


class Bzip2(Codec):
    name = "bzip2"
    levels = (1, 9, 9)

    def _compress(self, data: bytes, level: int, kind: str, hints: Hints) -> Tuple[int, Chunks]:
        return _smaller(COMPRESSED, data, _pieces(bz2.BZ2Compressor(level), data))

    def _decode(self, method: int, stored: Iterator[bytes], limit: int, window: int,
                dictionary: Optional[bytes]) -> Iterator[bytes]:
        return _limited(bz2.BZ2Decompressor(), stored, limit)


CODECS: Dict[str, Codec] = {c.name: c for c in (Codec(), Zstd(), Xz(), Bzip2())}
LEVELS: Dict[str, Tuple[int, int, int]] = {name: c.levels for name, c in CODECS.items()}
DEFAULT_CODEC = "xz"


def check_codec(codec: str, level: Optional[int]) -> int:
    """The level to use for ``codec``; raises ValueError or TypeError for a bad choice."""
    if codec not in CODECS:
        raise ValueError(f"unknown codec {codec!r} (choose from {', '.join(CODECS)})")
    low, high, default = CODECS[codec].levels
    if level is None:
        return default
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("level must be an int")
    if codec == "none":
        raise ValueError("codec none takes no level")
    if not low <= level <= high:
        raise ValueError(f"codec {codec} takes a level from {low} to {high}, not {level}")
    return level
