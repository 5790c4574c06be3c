"""Making a tree delta: scan both trees, match files, diff them on a thread pool, write."""

from __future__ import annotations

import concurrent.futures
import errno
import hashlib
import os
from dataclasses import dataclass
from typing import Callable, Dict, FrozenSet, List, Optional, Tuple

from bindelta import _api, core
from bindelta import _format as fmt
from bindelta._tree import format as tf
from bindelta._tree.match import OldIndex, fingerprint
from bindelta._tree.reader import TreeInfo, read_tree_info
from bindelta._tree.walk import Node, read_below, scan_tree, write_atomically

TreeProgress = Optional[Callable[[str, int, int], None]]

# A small file whose diff leaves this share of its bytes as extra bytes is
# stored whole: the shared extra section compresses it as well as a delta would.
LITERAL_SHARE = 0.9


def worker_count(threads: Optional[int]) -> int:
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 0):
        raise ValueError("threads must be None or an int >= 0")
    cores = len(os.sched_getaffinity(0))
    if threads is None:
        return min(cores, 8)
    return threads or cores


@dataclass
class _Made:
    """How one new file is made, as its job decided."""

    sha256: bytes
    method: int
    source: Optional[bytes] = None
    records: Tuple[Tuple[int, int, int], ...] = ()
    diff: bytes = b""
    extra: bytes = b""
    blob: bytes = b""


def _fits_engine(old_size: int, new_size: int) -> bool:
    return old_size <= fmt.MAX_OLD_SIZE and old_size + new_size <= fmt.MAX_TOTAL_SIZE


def _make_file(new_dir: str, old_dir: str, node: Node, index: OldIndex, codec: str, level: int) -> _Made:
    new = read_below(new_dir, node.path)
    digest = hashlib.sha256(new).digest()
    same = index.same_content(node.path, digest)
    if same is not None:
        return _Made(digest, tf.COPY, same)
    base = index.base(node.path, len(new), fingerprint(new)) if new else None
    if base is None or not _fits_engine(index.size[base], len(new)):
        return _Made(digest, tf.LITERAL, extra=new)
    old = read_below(old_dir, base)
    if len(old) != index.size[base] or hashlib.sha256(old).digest() != index.digest[base]:
        raise OSError(errno.EIO, "changed while the delta was being made", os.path.join(old_dir, os.fsdecode(base)))
    if len(new) >= tf.SHARED_MAX:
        return _Made(digest, tf.DELTA, base, blob=_api.make_delta(old, new, codec=codec, level=level))
    records, diff, extra = core.diff(old, new)
    if len(extra) >= LITERAL_SHARE * len(new):
        return _Made(digest, tf.LITERAL, extra=new)
    return _Made(digest, tf.PATCH, base, tuple(records), diff, extra)


def _hash_old(old_dir: str, node: Node) -> Tuple[bytes, int, bytes, FrozenSet[int]]:
    data = read_below(old_dir, node.path)
    return node.path, len(data), hashlib.sha256(data).digest(), fingerprint(data)


def _status(node: Node, old: Dict[bytes, Node], new_paths: "set[bytes]", made: Optional[_Made]) -> int:
    before = old.get(node.path)
    if before is not None:
        same = before.kind == node.kind and before.mode == node.mode and before.target == node.target
        if made is not None:
            same = same and made.method == tf.COPY and made.source == node.path
        return tf.UNCHANGED if same else tf.CHANGED
    if made is not None and made.source is not None and made.source not in new_paths:
        return tf.RENAMED
    return tf.ADDED


def build_delta(
    old_dir: str, new_dir: str, codec: str, level: int, workers: int, progress: TreeProgress
) -> bytes:
    """The whole tree delta as bytes."""
    tell = progress or (lambda phase, done, total: None)
    _, old_nodes = scan_tree(old_dir)
    new_root_mode, new_nodes = scan_tree(new_dir)
    old_by_path = {n.path: n for n in old_nodes}
    new_paths = {n.path for n in new_nodes}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        old_files = [n for n in old_nodes if n.kind == tf.FILE]
        hashed = []
        for done, result in enumerate(pool.map(lambda n: _hash_old(old_dir, n), old_files), 1):
            hashed.append(result)
            tell("reading", done, len(old_files))
        index = OldIndex(hashed)
        new_files = [n for n in new_nodes if n.kind == tf.FILE]
        made: Dict[bytes, _Made] = {}
        jobs = {pool.submit(_make_file, new_dir, old_dir, n, index, codec, level): n for n in new_files}
        for done, future in enumerate(concurrent.futures.as_completed(jobs), 1):
            made[jobs[future].path] = future.result()
            tell("diffing", done, len(new_files))

        manifest = tf.Manifest(root_mode=new_root_mode)
        source_number: Dict[bytes, int] = {}
        streams: List[List[bytes]] = [[], [], []]  # control, diff, extra
        blobs: List[bytes] = []
        new_digest = tf.TreeDigest(new_root_mode)
        old_digest = tf.SourceDigest()
        for node in new_nodes:
            m = made.get(node.path)
            entry = tf.Entry(node.path, node.kind, _status(node, old_by_path, new_paths, m), node.mode, node.target)
            manifest.entries.append(entry)
            if node.kind == tf.FOLDER:
                new_digest.folder(node.path, node.mode)
                continue
            if node.kind == tf.LINK:
                new_digest.link(node.path, node.target)
                continue
            assert m is not None
            entry.size, entry.method = node.size, m.method
            new_digest.file(node.path, node.mode, node.size, m.sha256)
            if m.source is not None:
                if m.source not in source_number:
                    source_number[m.source] = len(manifest.sources)
                    manifest.sources.append((m.source, index.size[m.source]))
                    old_digest.add(index.size[m.source], index.digest[m.source])
                entry.source = source_number[m.source]
            if m.method == tf.PATCH:
                entry.records, entry.diff_size = len(m.records), len(m.diff)
                streams[0].append(b"".join(tf.RECORD.pack(*r) for r in m.records))
            if m.method in (tf.PATCH, tf.LITERAL):
                streams[1].append(m.diff)
                streams[2].append(m.extra)
            elif m.method == tf.DELTA:
                entry.blob_size = len(m.blob)
                blobs.append(m.blob)
        manifest.removed = [(n.kind, n.path) for n in old_nodes if n.path not in new_paths]

        raws = [tf.encode_manifest(manifest)] + [b"".join(s) for s in streams]
        tell("compressing", 0, 0)
        stored = list(pool.map(lambda raw: tf.compress(codec, level, raw), raws))
    body_parts = stored + blobs
    body_digest = hashlib.sha256()
    for part in body_parts:
        body_digest.update(part)
    header = tf.Header(
        codec,
        tuple(len(r) for r in raws),  # type: ignore[arg-type]
        tuple(len(s) for s in stored),  # type: ignore[arg-type]
        sum(len(b) for b in blobs),
        old_digest.digest(),
        new_digest.digest(),
        body_digest.digest(),
    )
    return b"".join([tf.pack_header(header), *body_parts])


def make_tree_delta(
    old_dir: "str | os.PathLike[str]",
    new_dir: "str | os.PathLike[str]",
    delta_path: "str | os.PathLike[str]",
    *,
    codec: str = fmt.DEFAULT_CODEC,
    level: Optional[int] = None,
    threads: Optional[int] = None,
    overwrite: bool = False,
    progress: TreeProgress = None,
) -> TreeInfo:
    """Write a tree delta turning the folder ``old_dir`` into ``new_dir`` to ``delta_path``.

    Regular files (with their permission bits), symbolic links (never
    followed) and folders are kept; timestamps and owners are not. Other
    entry kinds raise OSError naming the path. Files are diffed on
    ``threads`` threads (None: the usable cores, at most 8; 0: all).
    ``progress(phase, done, total)`` hears "reading", "diffing" (files) and
    "compressing". The delta is written atomically; an existing
    ``delta_path`` raises FileExistsError unless ``overwrite`` is true.
    """
    level = fmt.check_codec(codec, level)
    workers = worker_count(threads)
    delta = os.fspath(delta_path)
    if not overwrite and os.path.lexists(delta):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), delta)
    data = build_delta(os.fspath(old_dir), os.fspath(new_dir), codec, level, workers, progress)
    write_atomically(delta, data, overwrite)
    return read_tree_info(delta)
