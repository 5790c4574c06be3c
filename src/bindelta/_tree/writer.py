"""Making a tree delta: scan both trees, match files, diff groups of them on a thread pool, write."""

from __future__ import annotations

import concurrent.futures
import errno
import hashlib
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, FrozenSet, List, Optional, Set, Tuple

from bindelta import _api
from bindelta._container import codecs, header
from bindelta._files import open_output
from bindelta._tree import format as tf
from bindelta._tree.match import OldIndex, fingerprint
from bindelta._tree.reader import TreeInfo, tree_info
from bindelta._tree.walk import BelowReader, Node, read_below, scan_tree

TreeProgress = Optional[Callable[[str, int, int], None]]
_BATCH_BYTES = 4 << 20
_BATCH_FILES = 128
# Reading a file is mostly interpreter work between short waits: beyond two
# threads they queue for the interpreter lock and read slower (both trees of
# a pip wheel: 0.16 s with two, 0.27 s with four; of pandas: 0.8 s and 1.1 s).
_READERS = 2


def worker_count(threads: Optional[int]) -> int:
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 0):
        raise ValueError("threads must be None or an int >= 0")
    cores = len(os.sched_getaffinity(0))
    if threads is None:
        return min(cores, 8)
    return threads or cores


@dataclass
class _Choice:
    """What a new file is made from, as its job decided."""

    node: Node
    sha256: bytes
    source: Optional[bytes]  # the old file copied, or diffed against
    copy: bool
    data: Optional[bytes] = None  # kept for small files, which go into a shared group
    samples: FrozenSet[int] = frozenset()  # of a file that has no counterpart by path or name


@dataclass
class _Group:
    own: bool
    members: List[_Choice] = field(default_factory=list)
    bases: List[bytes] = field(default_factory=list)
    new_size: int = 0
    old_size: int = 0


def _fits_engine(old_size: int, new_size: int) -> bool:
    return old_size <= header.MAX_OLD_SIZE and old_size + new_size <= header.MAX_TOTAL_SIZE


def _read_checked(root: str, path: bytes, size: int, digest: bytes) -> bytes:
    data = read_below(root, path)
    if len(data) != size or hashlib.sha256(data).digest() != digest:
        raise OSError(errno.EIO, "changed while the delta was being made", os.path.join(root, os.fsdecode(path)))
    return data


Hashed = Tuple[bytes, int, bytes]  # an old file's path, size and SHA-256


def _hash_old(old_dir: str, nodes: List[Node]) -> List[Hashed]:
    hashed = []
    with BelowReader(old_dir) as reader:
        for node in nodes:
            data = reader.read(node.path)
            hashed.append((node.path, len(data), hashlib.sha256(data).digest()))
    return hashed


def _batches(nodes: List[Node]) -> List[List[Node]]:
    """Files in runs of about ``_BATCH_BYTES`` (or ``_BATCH_FILES``) for one job
    each: a job per small file costs more in thread hand-offs than its reading."""
    batches: List[List[Node]] = []
    size = 0
    for node in nodes:
        if not batches or size + node.size > _BATCH_BYTES or len(batches[-1]) >= _BATCH_FILES:
            batches.append([])
            size = 0
        batches[-1].append(node)
        size += node.size
    return batches


def _old_samples(old_dir: str, path: bytes) -> Tuple[bytes, FrozenSet[int]]:
    return path, fingerprint(read_below(old_dir, path))


def _read_new(
    new_dir: str, old_dir: str, nodes: List[Node], paired: Set[bytes], index: OldIndex
) -> Tuple[List[_Choice], List[Hashed]]:
    """New files read and their counterparts by path or name found; whether
    one is a copy is decided once every old file's digest is known. The old
    file at a path in ``paired`` (of the new file's size) is read and hashed
    along: most are equal, and then one SHA-256 serves both."""
    choices, hashed = [], []
    with BelowReader(new_dir) as new_files, BelowReader(old_dir) as old_files:
        for node in nodes:
            new = new_files.read(node.path)
            choice = _choice(node, new, index)
            choices.append(choice)
            if node.path in paired:
                old = old_files.read(node.path)
                hashed.append((node.path, len(old), choice.sha256 if old == new else hashlib.sha256(old).digest()))
    return choices, hashed


def _choice(node: Node, new: bytes, index: OldIndex) -> _Choice:
    digest = hashlib.sha256(new).digest()
    base = index.base(node.path, len(new)) if new else None
    samples = fingerprint(new) if new and base is None else frozenset()
    return _Choice(node, digest, base, False, new if len(new) < tf.SHARED_MAX else None, samples)


def _as_copy(c: _Choice, index: OldIndex) -> None:
    same = index.same_content(c.node.path, c.sha256)
    if same is not None:
        c.source, c.copy, c.data, c.samples = same, True, None, frozenset()


def _match_by_content(
    old_dir: str, unmatched: List[_Choice], index: OldIndex, pool: concurrent.futures.Executor
) -> None:
    """Bases for the files that found none by path or name: the old file
    sharing the most content samples (old files are sampled only when needed)."""
    if not unmatched:
        return
    for path, samples in pool.map(lambda p: _old_samples(old_dir, p), sorted(index.size)):
        index.add_samples(path, samples)
    for c in unmatched:
        c.source = index.most_similar(c.node.size, c.samples)


def _groups(choices: List[_Choice], index: OldIndex) -> List[_Group]:
    """Large files alone; small ones in runs of up to half the shared limit,
    each run with the old counterparts of its files as its bases."""
    groups: List[_Group] = []
    shared: Optional[_Group] = None
    for c in choices:
        size = c.node.size
        if size >= tf.SHARED_MAX:
            group = _Group(own=True)
            groups.append(group)
        else:
            if shared is None or shared.new_size + size > tf.SHARED_GROUP_MAX // 2:
                shared = _Group(own=False)
                groups.append(shared)
            group = shared
        group.members.append(c)
        group.new_size += size
        if c.source is not None and c.source not in group.bases:
            base_size = index.size[c.source]
            if _fits_engine(group.old_size + base_size, group.new_size) and (
                group.own or group.old_size + base_size <= tf.SHARED_GROUP_MAX
            ):
                group.bases.append(c.source)
                group.old_size += base_size
            else:
                c.source = None
    return groups


def _group_delta(
    old_dir: str, new_dir: str, group: _Group, index: OldIndex, codec: str, level: Optional[int]
) -> bytes:
    old = b"".join(_read_checked(old_dir, p, index.size[p], index.digest[p]) for p in group.bases)
    new = b"".join(
        c.data if c.data is not None else _read_checked(new_dir, c.node.path, c.node.size, c.sha256)
        for c in group.members
    )
    return _api.make_delta(old, new, codec=codec, level=level, threads=1)


def build_delta(
    old_dir: str, new_dir: str, codec: str, level: Optional[int], workers: int, progress: TreeProgress
) -> Tuple[bytes, TreeInfo]:
    """The whole tree delta as bytes, and what it says (``level`` None: the codec's default)."""
    tell = progress or (lambda phase, done, total: None)
    old_root_mode, old_nodes = scan_tree(old_dir)
    old_tree = tf.OldTree(old_root_mode, old_nodes)
    new_root_mode, new_nodes = scan_tree(new_dir)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(workers, _READERS)) as readers:
        old_files = [n for n in old_nodes if n.kind == tf.FILE]
        new_files = [n for n in new_nodes if n.kind == tf.FILE]
        index = OldIndex((n.path, n.size) for n in old_files)
        # Both trees are read at once; only the copies wait for all old digests.
        paired = {n.path for n in new_files if index.size.get(n.path) == n.size}
        old_alone = [n for n in old_files if n.path not in paired]
        old_jobs = [readers.submit(_hash_old, old_dir, batch) for batch in _batches(old_alone)]
        new_jobs = [readers.submit(_read_new, new_dir, old_dir, batch, paired, index) for batch in _batches(new_files)]
        reading: List["concurrent.futures.Future[Any]"] = [*old_jobs, *new_jobs]
        done, total = 0, len(old_files) + len(new_files)
        for batch_job in concurrent.futures.as_completed(reading):
            result = batch_job.result()
            done += len(result) if batch_job in old_jobs else len(result[0]) + len(result[1])
            tell("reading", done, total)
        old_hashed: Dict[bytes, Tuple[int, bytes]] = {}
        for hashed in [*(job.result() for job in old_jobs), *(job.result()[1] for job in new_jobs)]:
            old_hashed.update((path, (size, digest)) for path, size, digest in hashed)
        for n in old_files:  # in path order: the first path of a content is the one copied
            index.add_digest(n.path, *old_hashed[n.path])
        choices: Dict[bytes, _Choice] = {}
        for read in new_jobs:
            for choice in read.result()[0]:
                _as_copy(choice, index)
                choices[choice.node.path] = choice
        _match_by_content(old_dir, [c for c in choices.values() if c.samples], index, readers)
        groups = _groups([choices[n.path] for n in new_files if not choices[n.path].copy], index)
        # Largest first, so that the long diffs overlap the short ones.
        order = sorted(range(len(groups)), key=lambda i: -groups[i].new_size - groups[i].old_size)
        jobs = {pool.submit(_group_delta, old_dir, new_dir, groups[i], index, codec, level): i for i in order}
        done, total = 0, sum(len(g.members) for g in groups)
        try:
            for job in concurrent.futures.as_completed(jobs):
                job.result()
                done += len(groups[jobs[job]].members)
                tell("diffing", done, total)
        except BaseException:
            # The first failure (or Ctrl-C) ends the make: start no more diffs.
            for job in jobs:
                job.cancel()
            raise
        blobs = [job.result() for job in sorted(jobs, key=jobs.__getitem__)]
    first_of = {g.members[0].node.path: (g, blob) for g, blob in zip(groups, blobs)}

    manifest = tf.Manifest(root_mode=new_root_mode)
    new_digest = tf.TreeDigest(new_root_mode)
    old_digest = tf.SourceDigest(old_tree)
    sources: Set[bytes] = set()
    for node in new_nodes:
        c = choices.get(node.path)
        entry = tf.Entry(node.path, node.kind, tf.UNCHANGED, node.mode, node.target)
        manifest.entries.append(entry)
        if node.kind == tf.FOLDER:
            new_digest.folder(node.path, node.mode)
            continue
        if node.kind == tf.LINK:
            new_digest.link(node.path, node.target)
            continue
        assert c is not None
        entry.size = node.size
        new_digest.file(node.path, node.mode, node.size, c.sha256)
        if c.source is not None:
            entry.base = tf.SAME_PATH if c.source == node.path else tf.OTHER_PATH
            entry.base_path, entry.base_size = c.source, index.size[c.source]
            if c.source not in sources:
                sources.add(c.source)
                old_digest.add(index.digest[c.source])
        if c.copy:
            entry.method = tf.COPY
        elif node.path in first_of:
            group, blob = first_of[node.path]
            entry.method = tf.OWN if group.own else tf.SHARED_START
            entry.blob_size = len(blob)
        else:
            entry.method = tf.SHARED_NEXT
    manifest.new_size = sum(n.size for n in new_files)
    tf.mark_statuses(manifest, old_tree)
    tell("compressing", 0, 0)
    raw = tf.encode_manifest(manifest, old_tree)
    stored = tf.compress(codec, raw, old_tree.dictionary())
    body = hashlib.sha256(stored)
    for blob in blobs:
        body.update(blob)
    header = tf.Header(
        codec, len(raw), len(stored), sum(map(len, blobs)), old_tree.check, old_digest.digest(), new_digest.digest(),
        body.digest(),
    )
    return b"".join([tf.pack_header(header), stored, *blobs]), tree_info(header, manifest)


def make_tree_delta(
    old_dir: "str | os.PathLike[str]",
    new_dir: "str | os.PathLike[str]",
    delta_path: "str | os.PathLike[str]",
    *,
    codec: str = codecs.DEFAULT_CODEC,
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
    ``progress(phase, done, total)`` hears "reading" (files of both trees),
    "diffing" (the files that need a delta) and "compressing". The delta is written atomically; an existing
    ``delta_path`` raises FileExistsError unless ``overwrite`` is true.
    """
    codecs.check_codec(codec, level)
    workers = worker_count(threads)
    delta = os.fspath(delta_path)
    # Opened first, so that a refused output fails before the long work.
    with open_output(delta, overwrite=overwrite) as out:
        data, info = build_delta(os.fspath(old_dir), os.fspath(new_dir), codec, level, workers, progress)
        out.write(data)
        out.commit()
    return info
