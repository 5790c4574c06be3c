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
    The entries are coded against the old tree: without it (``read_tree_info``
    with no ``old_dir``) the counts and lists are None.
    """

    version: int
    codec: str
    delta_size: int
    old_sha256: str
    """SHA-256 over the old files the delta reads."""
    new_sha256: str
    """SHA-256 of the new tree (entries, modes, link targets, file digests)."""
    files: Optional[int] = None
    folders: Optional[int] = None
    links: Optional[int] = None
    new_size: Optional[int] = None
    """Bytes in the new tree's files."""
    added: Optional[Tuple[str, ...]] = None
    removed: Optional[Tuple[str, ...]] = None
    changed: Optional[Tuple[str, ...]] = None
    renamed: Optional[Tuple[Tuple[str, str], ...]] = None
    """(old path, new path) of files made from an old file that is gone from the new tree."""
    unchanged: Optional[Tuple[str, ...]] = None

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
            "added": _listed(self.added),
            "removed": _listed(self.removed),
            "changed": _listed(self.changed),
            "renamed": None if self.renamed is None else [{"from": a, "to": b} for a, b in self.renamed],
            "unchanged": _listed(self.unchanged),
        }
        return fields


@dataclass(frozen=True)
class TreeApplyResult(TreeInfo):
    already_up_to_date: bool = field(default=False)
    """True when the old tree already was the new one: nothing was rebuilt."""


def _listed(paths: Optional[Tuple[str, ...]]) -> Optional[List[str]]:
    return None if paths is None else list(paths)


def _shown(path: bytes, kind: int) -> str:
    return os.fsdecode(path) + ("/" if kind == tf.FOLDER else "")


def tree_info(header: tf.Header, m: Optional[tf.Manifest], cls: type = TreeInfo, **extra: Any) -> Any:
    """What the header says, and the entries of ``m`` if given."""
    facts = dict(
        version=tf.VERSION,
        codec=header.codec,
        delta_size=header.file_size,
        old_sha256=header.old_digest.hex(),
        new_sha256=header.new_digest.hex(),
    )
    if m is None:
        return cls(**facts, **extra)
    lists: Dict[int, List[str]] = {s: [] for s in range(len(tf.STATUS_NAMES))}
    renamed = []
    for e in m.entries:
        if e.status == tf.RENAMED and e.base == tf.OTHER_PATH:
            renamed.append((os.fsdecode(e.base_path), _shown(e.path, e.kind)))
        else:
            lists[e.status].append(_shown(e.path, e.kind))
    kinds = [e.kind for e in m.entries]
    return cls(
        **facts,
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
    """An open tree delta whose header and body digest have been checked."""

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
            self.stored = os.pread(self.fd, self.header.manifest_stored, tf.HEADER_SIZE)
        except BaseException:
            os.close(self.fd)
            raise

    def decode(self, old: tf.OldTree) -> tf.Manifest:
        """The manifest, every entry checked, decoded against the old tree it was made from."""
        if old.check != self.header.old_listing:
            raise _wrong_old(_ENTRIES_DIFFER)
        raw = tf.decompress(self.header.codec, self.stored, self.header.manifest_size, old.dictionary())
        return tf.decode_manifest(raw, self.header, old)

    def close(self) -> None:
        os.close(self.fd)

    def __enter__(self) -> "_Delta":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def read_tree_info(
    delta_path: "str | os.PathLike[str]", old_dir: "str | os.PathLike[str] | None" = None
) -> TreeInfo:
    """The delta's header after checking its digest, and with ``old_dir``
    (the old tree, which the entries are coded against) its entries, every
    one checked."""
    with _Delta(delta_path) as d:
        m = None if old_dir is None else d.decode(tf.OldTree(*scan_tree(_old_folder(old_dir))))
        info: TreeInfo = tree_info(d.header, m)
        return info


_ENTRIES_DIFFER = "its entries (names, kinds, modes, sizes or link targets) differ from those the delta was made from"


def _wrong_old(message: str) -> DeltaError:
    return DeltaError("wrong-old-file", f"wrong old tree: {message}")


def _check_sources(
    old_dir: str, old: tf.OldTree, m: tf.Manifest, header: tf.Header, tell: Callable[[str, int, int], None]
) -> None:
    """Every old file the delta reads: each size first (naming the first
    that differs since the tree was scanned), then one SHA-256 over all their contents."""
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
        if size != actual:
            raise _wrong_old(f"{os.fsdecode(path)} has {actual} bytes, the delta expects {size}")
        sizes.append(actual)
    digest = tf.SourceDigest(old)
    total = sum(sizes)
    done = 0
    for (path, _), size in zip(m.sources, sizes):
        h = hashlib.sha256()
        for piece in chunks_below(old_dir, path, size):
            h.update(piece)
            done += len(piece)
        digest.add(h.digest())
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

    def __init__(self, old_dir: str, d: _Delta, m: tf.Manifest) -> None:
        self.old_dir, self.d, self.m = old_dir, d, m
        self.blob_at = d.header.blob_offset
        self.next_group = 0
        self.shared: Tuple[bytes, int] = (b"", 0)  # output, offset of the next file

    def _open(self, e: tf.Entry) -> bytes:
        m = self.m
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
    old_dir: str, d: _Delta, m: tf.Manifest, sink: _Sink, tell: Callable[[str, int, int], None],
    copy_all: bool = False,
) -> None:
    """Make every entry of ``m`` into ``sink`` and check the new tree's digest.

    ``copy_all``: the old tree already is the new one; copy each file from its own path.
    """
    header = d.header
    groups = _Groups(old_dir, d, m)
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
            if copy_all:
                pieces = chunks_below(old_dir, e.path, e.size)
            elif e.method == tf.COPY:
                pieces = chunks_below(old_dir, e.source, e.size)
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


def _is_new(old_dir: str, d: _Delta, old: tf.OldTree) -> bool:
    """Whether the tree at ``old_dir``, as scanned, has the delta's new digest."""
    try:
        _rebuild(old_dir, d, old.as_manifest(), _Sink(), _quiet, copy_all=True)
    except (DeltaError, OSError):
        return False
    return True


def _same_entries(old: tf.OldTree, m: tf.Manifest) -> bool:
    if old.root_mode != m.root_mode or len(old.nodes) != len(m.entries):
        return False
    return all(
        (n.path, n.kind, n.mode, n.target) == (e.path, e.kind, e.mode, e.target) and (n.kind != tf.FILE or n.size == e.size)
        for n, e in zip(old.nodes, m.entries)
    )


def _open_against(old_dir: str, d: _Delta) -> Tuple[tf.OldTree, Optional[tf.Manifest], bool]:
    """The old tree as scanned, the manifest decoded against it and whether it
    already is the new tree. The manifest is None when the tree is the new one
    but not the one the delta was made from (the manifest is coded against that)."""
    old = tf.OldTree(*scan_tree(old_dir))
    if old.check == d.header.old_listing:
        m = d.decode(old)
        return old, m, _same_entries(old, m) and _is_new(old_dir, d, old)
    if _is_new(old_dir, d, old):
        return old, None, True
    raise _wrong_old(_ENTRIES_DIFFER)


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
    old_path = _old_folder(old_dir)
    with _Delta(delta_path) as d:
        old, m, up_to_date = _open_against(old_path, d)
        if m is not None and not up_to_date:
            _check_sources(old_path, old, m, d.header, _quiet)
            _rebuild(old_path, d, m, _Sink(), _quiet)
        return tree_info(d.header, m, TreeApplyResult, already_up_to_date=up_to_date)  # type: ignore[no-any-return]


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
    old_path, new = _old_folder(old_dir), os.fspath(new_dir)
    tell = progress or _quiet
    with _Delta(delta_path) as d:
        in_place, replaces = _target(old_path, new, overwrite)
        old, m, up_to_date = _open_against(old_path, d)
        if up_to_date and in_place:
            return tree_info(d.header, m, TreeApplyResult, already_up_to_date=True)  # type: ignore[no-any-return]
        if replaces and not overwrite:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), new)
        if m is not None and not up_to_date:
            _check_sources(old_path, old, m, d.header, tell)
        remove_stale_staging(new)
        staging = Staging(new)
        try:
            if up_to_date:
                _rebuild(old_path, d, old.as_manifest(), _FolderSink(staging.path), tell, copy_all=True)
            else:
                assert m is not None
                _rebuild(old_path, d, m, _FolderSink(staging.path), tell)
            if replaces:
                swap(staging.path, new)  # the replaced tree is now at the staging path
            else:
                place(staging.path, new)
        finally:
            staging.close()
        sync_folder(os.path.dirname(os.path.abspath(new)))
        return tree_info(d.header, m, TreeApplyResult, already_up_to_date=up_to_date)  # type: ignore[no-any-return]
