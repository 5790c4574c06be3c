"""Reading, checking and applying a tree delta.

Order of work in apply: the header, the SHA-256 of the whole body and every
manifest entry are checked; then every old file the delta reads (size, then
one SHA-256 over all of them); only then is anything written, into a staging
folder beside the target, whose digest must match before it is renamed into
place.
"""

from __future__ import annotations

import errno
import hashlib
import os
import stat
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from bindelta import _api
from bindelta._errors import DeltaError
from bindelta._tree import format as tf
from bindelta._tree.walk import (
    Staging,
    chunks_below,
    open_below,
    place,
    read_below,
    remove_stale_staging,
    scan_tree,
    swap,
    sync_folder,
)

TreeProgress = Optional[Callable[[str, int, int], None]]


@dataclass(frozen=True)
class TreeInfo:
    """What a tree delta says: its header, and the new tree's entries against the old one.

    Entry lists hold paths relative to the tree's root; folders end in ``/``.
    """

    version: int
    codec: str
    delta_size: int
    old_sha256: str
    """SHA-256 over the old files the delta reads."""
    new_sha256: str
    """SHA-256 of the new tree (entries, modes, link targets, file digests)."""
    files: int
    folders: int
    links: int
    new_size: int
    """Bytes in the new tree's files."""
    added: Tuple[str, ...] = ()
    removed: Tuple[str, ...] = ()
    changed: Tuple[str, ...] = ()
    renamed: Tuple[Tuple[str, str], ...] = ()
    """(old path, new path) of files made from an old file that is gone from the new tree."""
    unchanged: Tuple[str, ...] = ()

    def to_json(self) -> Dict[str, Any]:
        fields: Dict[str, Any] = {
            "kind": "tree",
            "version": self.version,
            "codec": self.codec,
            "delta_size": self.delta_size,
            "old_sha256": self.old_sha256,
            "new_sha256": self.new_sha256,
            "files": self.files,
            "folders": self.folders,
            "links": self.links,
            "new_size": self.new_size,
            "added": list(self.added),
            "removed": list(self.removed),
            "changed": list(self.changed),
            "renamed": [{"from": a, "to": b} for a, b in self.renamed],
            "unchanged": list(self.unchanged),
        }
        return fields


@dataclass(frozen=True)
class TreeApplyResult(TreeInfo):
    already_up_to_date: bool = field(default=False)
    """True when the old tree already was the new one: nothing was rebuilt."""


def _shown(path: bytes, kind: int) -> str:
    return os.fsdecode(path) + ("/" if kind == tf.FOLDER else "")


def tree_info(header: tf.Header, m: tf.Manifest, cls: type = TreeInfo, **extra: Any) -> Any:
    lists: Dict[int, List[str]] = {s: [] for s in range(len(tf.STATUS_NAMES))}
    renamed = []
    for e in m.entries:
        if e.status == tf.RENAMED and e.base == tf.OTHER_PATH:
            renamed.append((os.fsdecode(e.base_path), _shown(e.path, e.kind)))
        else:
            lists[e.status].append(_shown(e.path, e.kind))
    kinds = [e.kind for e in m.entries]
    return cls(
        version=tf.VERSION,
        codec=header.codec,
        delta_size=header.file_size,
        old_sha256=header.old_digest.hex(),
        new_sha256=header.new_digest.hex(),
        files=kinds.count(tf.FILE),
        folders=kinds.count(tf.FOLDER),
        links=kinds.count(tf.LINK),
        new_size=m.new_size,
        added=tuple(lists[tf.ADDED]),
        removed=tuple(_shown(p, k) for k, p in m.removed),
        changed=tuple(lists[tf.CHANGED]),
        renamed=tuple(renamed),
        unchanged=tuple(lists[tf.UNCHANGED]),
        **extra,
    )


class _Delta:
    """An open tree delta whose header, body digest and manifest have been checked."""

    def __init__(self, path: "str | os.PathLike[str]") -> None:
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            st = os.fstat(self.fd)
            if not stat.S_ISREG(st.st_mode):
                raise OSError(errno.ESPIPE, "a tree delta must be a regular file", os.fspath(path))
            self.header = tf.parse_header(os.pread(self.fd, tf.HEADER_SIZE, 0), st.st_size)
            body = hashlib.sha256()
            at = tf.HEADER_SIZE
            while at < st.st_size:
                piece = os.pread(self.fd, tf.CHUNK, at)
                if not piece:
                    raise DeltaError("truncated", "truncated tree delta: the file shrank while being read")
                body.update(piece)
                at += len(piece)
            if body.digest() != self.header.body_digest:
                raise tf.damaged("the SHA-256 of its sections does not match its header")
            stored = os.pread(self.fd, self.header.manifest_stored, tf.HEADER_SIZE)
            raw = tf.decompress(self.header.codec, stored, self.header.manifest_size)
            self.manifest = tf.decode_manifest(raw, self.header)
        except BaseException:
            os.close(self.fd)
            raise

    def close(self) -> None:
        os.close(self.fd)

    def __enter__(self) -> "_Delta":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def read_tree_info(delta_path: "str | os.PathLike[str]") -> TreeInfo:
    """The delta's header and entries, after checking its digest and every entry."""
    with _Delta(delta_path) as d:
        info: TreeInfo = tree_info(d.header, d.manifest)
        return info


def _wrong_old(message: str) -> DeltaError:
    return DeltaError("wrong-old-file", f"wrong old tree: {message}")


def _check_sources(old_dir: str, m: tf.Manifest, header: tf.Header, tell: Callable[[str, int, int], None]) -> None:
    """Every old file the delta reads: each size first where the delta gives
    it (naming the first that differs), then one SHA-256 over all their contents."""
    sizes = []
    for path, size in m.sources:
        try:
            fd = open_below(old_dir, path)
        except OSError as exc:
            if exc.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP, errno.EINVAL):
                raise _wrong_old(f"{os.fsdecode(path)} is missing or not a regular file") from None
            raise
        actual = os.fstat(fd).st_size
        os.close(fd)
        if size not in (tf.UNKNOWN, actual):
            raise _wrong_old(f"{os.fsdecode(path)} has {actual} bytes, the delta expects {size}")
        sizes.append(actual)
    digest = tf.SourceDigest()
    total = sum(sizes)
    done = 0
    for (path, _), size in zip(m.sources, sizes):
        h = hashlib.sha256()
        for piece in chunks_below(old_dir, path, size):
            h.update(piece)
            done += len(piece)
        digest.add(size, h.digest())
        tell("checking", done, total)
    if digest.digest() != header.old_digest:
        raise _wrong_old("the files the delta reads differ from those it was made from")


class _Sink:
    """Where a rebuilt tree goes: nowhere (a check), or a staging folder."""

    def folder(self, path: bytes) -> None:
        pass

    def link(self, path: bytes, target: bytes) -> None:
        pass

    def file(self, path: bytes, mode: int, pieces: Iterable[bytes]) -> None:
        for _ in pieces:
            pass

    def finish(self, m: tf.Manifest) -> None:
        pass


class _FolderSink(_Sink):
    """Writes below a staging folder made by us. Every parent is a folder
    created before (the manifest guarantees it), nothing is replaced and no
    link is followed; folder modes are set last, so read-only folders can be filled."""

    def __init__(self, root: str) -> None:
        self.root = os.fsencode(root)

    def _at(self, path: bytes) -> bytes:
        return os.path.join(self.root, path)

    def folder(self, path: bytes) -> None:
        os.mkdir(self._at(path), 0o700)

    def link(self, path: bytes, target: bytes) -> None:
        os.symlink(target, self._at(path))

    def file(self, path: bytes, mode: int, pieces: Iterable[bytes]) -> None:
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        fd = os.open(self._at(path), flags, 0o600)
        try:
            for piece in pieces:
                view = memoryview(piece)
                while view:
                    view = view[os.write(fd, view) :]
            os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)

    def finish(self, m: tf.Manifest) -> None:
        for e in reversed(m.entries):
            if e.kind == tf.FOLDER:
                os.chmod(self._at(e.path), e.mode)
        os.chmod(self.root, m.root_mode)
        sync_folder(os.fsdecode(self.root))


class _Groups:
    """The groups' outputs as apply reaches their files: each group's delta is
    applied when its first file comes, and only the open shared group and the
    current one are held."""

    def __init__(self, old_dir: str, d: _Delta) -> None:
        self.old_dir, self.d = old_dir, d
        self.blob_at = d.header.blob_offset
        self.next_group = 0
        self.shared: Tuple[bytes, int] = (b"", 0)  # output, offset of the next file

    def _open(self, e: tf.Entry) -> bytes:
        m = self.d.manifest
        group = m.groups[self.next_group]
        self.next_group += 1
        old = b"".join(self._old(m.sources[s]) for s in group.bases)
        blob = os.pread(self.d.fd, group.blob_size, self.blob_at)
        self.blob_at += group.blob_size
        if len(blob) != group.blob_size:
            raise DeltaError("truncated", "truncated tree delta: the file shrank while being read")
        try:
            # Its own header must promise what the manifest does before any of it is decoded.
            declared = _api.read_info(blob)
            if (declared.old_size, declared.new_size) != (len(old), group.new_size):
                raise tf.damaged(
                    f"its delta makes {declared.new_size} bytes from {declared.old_size}, "
                    f"where the manifest says {group.new_size} from {len(old)}"
                )
            new = _api.apply_delta(old, blob)
        except DeltaError as exc:
            raise DeltaError(exc.reason, f"{os.fsdecode(e.path)}: {exc}") from None
        if len(new) != group.new_size:
            raise tf.damaged(f"the delta of {os.fsdecode(e.path)} makes {len(new)} bytes, not {group.new_size}")
        return new

    def _old(self, source: Tuple[bytes, int]) -> bytes:
        data = read_below(self.old_dir, source[0])
        if len(data) != source[1]:
            raise OSError(errno.EIO, "changed while being read", os.path.join(self.old_dir, os.fsdecode(source[0])))
        return data

    def content(self, e: tf.Entry) -> bytes:
        if e.method == tf.OWN:
            return self._open(e)
        if e.method == tf.SHARED_START:
            self.shared = (self._open(e), 0)
        output, at = self.shared
        self.shared = (output, at + e.size)
        return output[at : at + e.size]


def _rebuild(
    old_dir: str, d: _Delta, sink: _Sink, tell: Callable[[str, int, int], None], copy_all: bool = False
) -> None:
    """Make every entry into ``sink`` and check the new tree's digest.

    ``copy_all``: the old tree already is the new one; copy each file from its own path.
    """
    m, header = d.manifest, d.header
    groups = _Groups(old_dir, d)
    digest = tf.TreeDigest(m.root_mode)
    written = 0
    for done, e in enumerate(m.entries, 1):
        if e.kind == tf.FOLDER:
            sink.folder(e.path)
            digest.folder(e.path, e.mode)
        elif e.kind == tf.LINK:
            sink.link(e.path, e.target)
            digest.link(e.path, e.target)
        else:
            pieces: Iterable[bytes]
            size = None if e.size == tf.UNKNOWN else e.size
            if copy_all:
                pieces = chunks_below(old_dir, e.path, size)
            elif e.method == tf.COPY:
                pieces = chunks_below(old_dir, e.source, size)
            else:
                pieces = (groups.content(e),)
            tally = _Tally()
            sink.file(e.path, e.mode, tally.count(pieces))
            digest.file(e.path, e.mode, tally.size, tally.sha256.digest())
            written += tally.size
        tell("writing", done, len(m.entries))
    if digest.digest() != header.new_digest or written != m.new_size:
        raise DeltaError("result-mismatch", "the rebuilt tree does not match the SHA-256 recorded in the delta")
    sink.finish(m)


class _Tally:
    """The size and SHA-256 of a file's bytes as they pass."""

    def __init__(self) -> None:
        self.size = 0
        self.sha256 = hashlib.sha256()

    def count(self, pieces: Iterable[bytes]) -> Iterator[bytes]:
        for piece in pieces:
            self.size += len(piece)
            self.sha256.update(piece)
            yield piece


def _already_new(old_dir: str, d: _Delta) -> bool:
    """Whether the old tree already is the delta's new tree (entries, then contents)."""
    m = d.manifest
    try:
        root_mode, nodes = scan_tree(old_dir)
    except OSError:
        return False
    if root_mode != m.root_mode or len(nodes) != len(m.entries):
        return False
    for node, e in zip(nodes, m.entries):
        if (node.path, node.kind, node.target) != (e.path, e.kind, e.target):
            return False
        if e.size not in (tf.UNKNOWN, node.size):
            return False
        if node.kind != tf.LINK and node.mode != e.mode:
            return False
    try:
        _rebuild(old_dir, d, _Sink(), lambda *_: None, copy_all=True)
    except (DeltaError, OSError):
        return False
    return True


def _quiet(phase: str, done: int, total: int) -> None:
    pass


def _old_folder(old_dir: "str | os.PathLike[str]") -> str:
    old = os.fspath(old_dir)
    if not os.path.isdir(old):
        raise NotADirectoryError(errno.ENOTDIR, "not a folder (the delta is a tree delta)", old)
    return old


def check_tree_delta(old_dir: "str | os.PathLike[str]", delta_path: "str | os.PathLike[str]") -> TreeApplyResult:
    """Every check that apply makes, nothing written; DeltaError on failure.

    ``already_up_to_date`` is True when ``old_dir`` already is the new tree.
    """
    old = _old_folder(old_dir)
    with _Delta(delta_path) as d:
        if _already_new(old, d):
            return tree_info(d.header, d.manifest, TreeApplyResult, already_up_to_date=True)  # type: ignore[no-any-return]
        _check_sources(old, d.manifest, d.header, _quiet)
        _rebuild(old, d, _Sink(), _quiet)
        return tree_info(d.header, d.manifest, TreeApplyResult)  # type: ignore[no-any-return]


def _target(old: str, new: str, overwrite: bool) -> Tuple[bool, bool]:
    """(in place, replaces an existing folder) for applying to ``new``, or OSError."""
    if not os.path.lexists(new):
        if not os.path.isdir(os.path.dirname(os.path.abspath(new))):
            raise FileNotFoundError(errno.ENOENT, "its folder does not exist", new)
        replaces = False
    elif os.path.islink(new) or not os.path.isdir(new):
        raise NotADirectoryError(errno.ENOTDIR, "not a folder (a tree is written only as a folder)", new)
    else:
        replaces = True
    in_place = replaces and os.path.samefile(old, new)
    real_old, real_new = os.path.realpath(old), os.path.realpath(new)
    if not in_place and (
        os.path.commonpath([real_old, real_new]) in (real_old, real_new)
    ):
        raise OSError(errno.EINVAL, "the new tree may not lie inside the old one or hold it", new)
    return in_place, replaces


def apply_tree_delta(
    old_dir: "str | os.PathLike[str]",
    delta_path: "str | os.PathLike[str]",
    new_dir: "str | os.PathLike[str]",
    *,
    overwrite: bool = False,
    progress: TreeProgress = None,
) -> TreeApplyResult:
    """Rebuild the new tree at ``new_dir`` from ``old_dir`` and a tree delta.

    Everything is checked before anything is written (see the module text);
    the tree is built in a staging folder beside ``new_dir`` and renamed into
    place, or swapped with the folder there when ``overwrite`` is true
    (``new_dir`` may be ``old_dir``). A failure leaves ``old_dir`` as it was
    and no ``new_dir``. When ``old_dir`` already is the new tree nothing is
    rebuilt: ``new_dir`` becomes a copy of it, or is left alone when it is
    ``old_dir``, and ``already_up_to_date`` is True.
    """
    old, new = _old_folder(old_dir), os.fspath(new_dir)
    tell = progress or _quiet
    with _Delta(delta_path) as d:
        in_place, replaces = _target(old, new, overwrite)
        up_to_date = _already_new(old, d)
        if up_to_date and in_place:
            return tree_info(d.header, d.manifest, TreeApplyResult, already_up_to_date=True)  # type: ignore[no-any-return]
        if replaces and not overwrite:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), new)
        if not up_to_date:
            _check_sources(old, d.manifest, d.header, tell)
        remove_stale_staging(new)
        staging = Staging(new)
        try:
            _rebuild(old, d, _FolderSink(staging.path), tell, copy_all=up_to_date)
            if replaces:
                swap(staging.path, new)  # the replaced tree is now at the staging path
            else:
                place(staging.path, new)
        finally:
            staging.close()
        sync_folder(os.path.dirname(os.path.abspath(new)))
        return tree_info(d.header, d.manifest, TreeApplyResult, already_up_to_date=up_to_date)  # type: ignore[no-any-return]
