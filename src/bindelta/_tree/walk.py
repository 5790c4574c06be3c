"""Reading a tree without following links, and the file system steps of apply."""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import secrets
import shutil
import stat
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Tuple

from bindelta._tree import format as tf

_OPEN_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


@dataclass(frozen=True)
class Node:
    """One entry of a tree on disk: its relative path with '/' between names."""

    path: bytes
    kind: int
    mode: int
    size: int = 0
    target: bytes = b""


def _kind_word(mode: int) -> str:
    for test, word in (
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return word
    return "an unknown kind of entry"


def unsupported(path: bytes, mode: int) -> OSError:
    return OSError(
        errno.EINVAL,
        f"{_kind_word(mode)}: only regular files, folders and symbolic links can be stored",
        os.fsdecode(path),
    )


def scan_tree(root: str) -> Tuple[int, List[Node]]:
    """The root folder's mode and every entry below it, each folder before what it holds.

    Links are read as links; devices, FIFOs and sockets raise OSError naming them.
    """
    root_b = os.fsencode(root)
    st = os.stat(root_b)
    if not stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), root)
    nodes: List[Node] = []
    _scan(root_b, b"", nodes)
    return stat.S_IMODE(st.st_mode) & tf.MODE_BITS, nodes


def _scan(root: bytes, rel: bytes, nodes: List[Node]) -> None:
    folder = os.path.join(root, rel) if rel else root
    with os.scandir(folder) as it:
        items = sorted(it, key=lambda d: d.name)
    for item in items:
        path = rel + b"/" + item.name if rel else item.name
        st = item.stat(follow_symlinks=False)
        mode = stat.S_IMODE(st.st_mode) & tf.MODE_BITS
        if stat.S_ISREG(st.st_mode):
            nodes.append(Node(path, tf.FILE, mode, st.st_size))
        elif stat.S_ISLNK(st.st_mode):
            nodes.append(Node(path, tf.LINK, 0, target=os.readlink(os.path.join(root, path))))
        elif stat.S_ISDIR(st.st_mode):
            nodes.append(Node(path, tf.FOLDER, mode))
            _scan(root, path, nodes)
        else:
            raise unsupported(os.path.join(root, path), st.st_mode)


def _open_folder(root: str, folder: bytes) -> int:
    """A descriptor of ``folder`` (b"" for ``root`` itself), opened one name at a
    time from ``root`` so that no link below it is followed."""
    fd = os.open(root, _OPEN_DIR & ~os.O_NOFOLLOW)
    try:
        for name in folder.split(b"/") if folder else ():
            nxt = os.open(name, _OPEN_DIR, dir_fd=fd)
            os.close(fd)
            fd = nxt
    except BaseException:
        os.close(fd)
        raise
    return fd


def _open_file(folder_fd: int, name: bytes, shown: str) -> int:
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=folder_fd)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", shown)
    return fd


def open_below(root: str, path: bytes) -> int:
    """A read-only descriptor of the regular file ``path`` below ``root``,
    opened one name at a time so that no link below ``root`` is followed
    (``root`` itself is the caller's to name, and may be a link)."""
    folder, _, name = path.rpartition(b"/")
    folder_fd = _open_folder(root, folder)
    try:
        return _open_file(folder_fd, name, os.path.join(root, os.fsdecode(path)))
    finally:
        os.close(folder_fd)


def read_below(root: str, path: bytes) -> bytes:
    fd = open_below(root, path)
    with os.fdopen(fd, "rb") as f:
        return f.read()


class BelowReader:
    """Reads files below ``root`` as read_below does, keeping the last folder
    open: the files of a tree come folder by folder, and opening each path
    name by name cost more than reading most files."""

    def __init__(self, root: str) -> None:
        self.root = root
        self._folder: Optional[bytes] = None
        self._fd = -1

    def read(self, path: bytes) -> bytes:
        folder, _, name = path.rpartition(b"/")
        if folder != self._folder:
            self.close()
            self._fd = _open_folder(self.root, folder)
            self._folder = folder
        fd = _open_file(self._fd, name, os.path.join(self.root, os.fsdecode(path)))
        try:
            pieces = [os.read(fd, os.fstat(fd).st_size + 1)]
            while pieces[-1]:
                pieces.append(os.read(fd, tf.CHUNK))
        finally:
            os.close(fd)
        return pieces[0] if len(pieces) == 2 else b"".join(pieces)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
        self._fd, self._folder = -1, None

    def __enter__(self) -> "BelowReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def chunks_below(root: str, path: bytes, size: Optional[int]) -> Iterator[bytes]:
    """The file's bytes in pieces; exactly ``size`` of them (None: as many as
    it had when opened) or OSError."""
    fd = open_below(root, path)
    with os.fdopen(fd, "rb") as f:
        left = os.fstat(fd).st_size if size is None else size
        while left:
            piece = f.read(min(left, tf.CHUNK * 4))
            if not piece:
                break
            left -= len(piece)
            yield piece
        if left or f.read(1):
            raise OSError(errno.EIO, "changed while being read", os.path.join(root, os.fsdecode(path)))


_STAGING_MARK = ".bindelta-"
_STAGING_TOKEN = 8  # hex digits after the mark


def _staging_prefix(target: str) -> Tuple[str, str]:
    parent, name = os.path.split(os.path.abspath(target))
    return parent, f".{name}{_STAGING_MARK}"


def _is_staging_name(entry: str, prefix: str) -> bool:
    token = entry[len(prefix) :]
    return (
        entry.startswith(prefix)
        and len(token) == _STAGING_TOKEN
        and all(c in "0123456789abcdef" for c in token)
    )


class Staging:
    """A new private folder beside a target, to build a tree in before it is
    renamed into place. It is locked (flock) for as long as it is open, so
    that another apply can tell a folder left by a killed apply, which it
    may remove, from one still in use."""

    def __init__(self, target: str) -> None:
        parent, prefix = _staging_prefix(target)
        for _ in range(100):
            self.path = os.path.join(parent, prefix + secrets.token_hex(_STAGING_TOKEN // 2))
            try:
                os.mkdir(self.path, 0o700)
            except FileExistsError:
                continue
            self._fd = os.open(self.path, _OPEN_DIR)
            fcntl.flock(self._fd, fcntl.LOCK_EX)
            # Another apply may have taken the folder for stale and removed it
            # before the lock was ours: then it has no links left.
            if os.fstat(self._fd).st_nlink:
                return
            os.close(self._fd)
        raise FileExistsError(errno.EEXIST, "no free staging folder name", parent)

    def close(self) -> None:
        """Remove whatever is at the staging path (the built tree, or the one it replaced), then unlock."""
        try:
            remove_tree(self.path)
        finally:
            os.close(self._fd)


def remove_stale_staging(target: str) -> List[str]:
    """Remove the staging folders beside ``target`` that applies killed before
    they finished left behind: only folders named as ours, owned by this
    user and locked by no running apply. Returns their paths."""
    parent, prefix = _staging_prefix(target)
    removed = []
    for entry in sorted(os.listdir(parent)):
        if not _is_staging_name(entry, prefix):
            continue
        path = os.path.join(parent, entry)
        try:
            fd = os.open(path, _OPEN_DIR)
        except OSError:
            continue  # gone meanwhile, or not a folder (a link is not followed)
        try:
            if os.fstat(fd).st_uid != os.geteuid():
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # an apply is building in it
            remove_tree(path)
            removed.append(path)
        finally:
            os.close(fd)
    return removed


def remove_tree(path: str) -> None:
    """Remove a tree we made or replaced, read-only folders included; links are not followed."""

    def unlock(func: Callable[..., object], failed: str, exc: object) -> None:
        if isinstance(exc, tuple) and isinstance(exc[1], FileNotFoundError):
            return  # removed meanwhile by another apply's clean-up of stale folders
        os.chmod(os.path.dirname(failed), 0o700)
        func(failed)

    if os.path.lexists(path):
        for folder, dirs, _files in os.walk(path):
            for d in dirs:
                full = os.path.join(folder, d)
                if not os.path.islink(full):
                    os.chmod(full, 0o700)
        shutil.rmtree(path, onerror=unlock)


_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2
_AT_FDCWD = -100


def _renameat2(src: str, dst: str, flags: int) -> Optional[bool]:
    """renameat2(2) where the C library has it: True done, None not available."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        func = libc.renameat2
    except (OSError, AttributeError):
        return None
    func.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if func(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), flags) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL):
        return None
    raise OSError(err, os.strerror(err), dst)


def place(staging: str, target: str) -> None:
    """Move the finished tree to ``target``, which must not exist (none may appear meanwhile)."""
    if _renameat2(staging, target, _RENAME_NOREPLACE) is None:
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
        os.rename(staging, target)


def swap(staging: str, target: str) -> None:
    """Put the finished tree at ``target`` in place of the folder there, which
    ends up at ``staging``: one atomic exchange where the system offers it."""
    if _renameat2(staging, target, _RENAME_EXCHANGE) is None:
        aside = staging + ".old"
        os.rename(target, aside)
        try:
            os.rename(staging, target)
        except BaseException:
            os.rename(aside, target)
            raise
        os.rename(aside, staging)


def sync_folder(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
