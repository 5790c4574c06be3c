"""Finding the old file a new file is best made from.

In order: the same content anywhere in the old tree (a copy, no delta bytes),
the same path, the same file name elsewhere (version numbers set aside),
preferring the most trailing folder names in common (a
``name-1.0.dist-info/RECORD`` that became ``name-1.1.dist-info/RECORD``,
``app/mod1/x.py`` moved to ``app/moved/mod1/x.py``), and last the old file
that shares the most sampled pieces of content.
"""

from __future__ import annotations

import re
import zlib
from collections import Counter, defaultdict
from typing import Dict, FrozenSet, Iterable, List, Optional, Tuple

_DIGITS = re.compile(rb"[0-9]+")
_PIECE_END = re.compile(rb"[\n\x00]+")
SAMPLE_SPAN = 1 << 16  # fingerprints look at a file's first 64 KiB
_SAMPLE_RATE = 8
_MAX_SAMPLES = 512
_MIN_PIECE = 8


def fingerprint(data: bytes) -> FrozenSet[int]:
    """A sample of the file's pieces between line ends and NULs, by checksum
    (deterministic, so the same trees always give the same delta)."""
    samples = set()
    for piece in _PIECE_END.split(data[:SAMPLE_SPAN]):
        if len(piece) >= _MIN_PIECE:
            crc = zlib.crc32(piece)
            if crc % _SAMPLE_RATE == 0:
                samples.add(crc)
                if len(samples) >= _MAX_SAMPLES:
                    break
    return frozenset(samples)


def _pattern(path: bytes) -> bytes:
    return _DIGITS.sub(b"#", path)


def _name(path: bytes) -> bytes:
    return path.rpartition(b"/")[2]


def _shared_tail(a: bytes, b: bytes) -> int:
    """How many trailing path components agree."""
    n = 0
    for x, y in zip(reversed(a.split(b"/")), reversed(b.split(b"/"))):
        if x != y:
            break
        n += 1
    return n


class OldIndex:
    """The old tree's regular files, by digest, path, name and content samples."""

    def __init__(self, files: Iterable[Tuple[bytes, int]]) -> None:
        self.size: Dict[bytes, int] = {}
        self.digest: Dict[bytes, bytes] = {}
        self._by_digest: Dict[bytes, bytes] = {}
        self._by_name: Dict[bytes, List[bytes]] = defaultdict(list)
        self._by_sample: Dict[int, List[bytes]] = defaultdict(list)
        for path, size in files:
            self.size[path] = size
            self._by_name[_pattern(_name(path))].append(path)

    def add_digest(self, path: bytes, size: int, digest: bytes) -> None:
        """An old file's content, as read (added in path order: the first path of a content wins)."""
        self.size[path] = size
        self.digest[path] = digest
        self._by_digest.setdefault(digest, path)

    def add_samples(self, path: bytes, samples: FrozenSet[int]) -> None:
        """The content samples of an old file, needed only by :meth:`most_similar`."""
        for s in samples:
            self._by_sample[s].append(path)

    def same_content(self, path: bytes, digest: bytes) -> Optional[bytes]:
        if self.digest.get(path) == digest:
            return path
        return self._by_digest.get(digest)

    def base(self, path: bytes, size: int) -> Optional[bytes]:
        """The old file to diff ``path`` against by its path or name, if any."""
        if path in self.size:
            return path
        candidates = self._by_name.get(_pattern(_name(path)))
        if candidates:
            # As written first, then with version numbers set aside.
            return min(
                candidates,
                key=lambda p: (
                    -_shared_tail(p, path),
                    -_shared_tail(_pattern(p), _pattern(path)),
                    abs(self.size[p] - size),
                    p,
                ),
            )
        return None

    def most_similar(self, size: int, samples: FrozenSet[int]) -> Optional[bytes]:
        """The old file sharing the most content samples, or None to store the file whole."""
        votes: Counter[bytes] = Counter()
        for s in samples:
            votes.update(self._by_sample.get(s, ()))
        if not votes:
            return None
        best, hits = min(votes.items(), key=lambda kv: (-kv[1], abs(self.size[kv[0]] - size), kv[0]))
        # Too few shared pieces and the file is better stored whole.
        return best if hits * 4 >= len(samples) else None
