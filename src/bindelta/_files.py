"""Atomic output files: a temporary file in the target folder, then a rename."""

from __future__ import annotations

import errno
import os
import secrets
from types import TracebackType
from typing import Optional, Type, Union

PathLike = Union[str, "os.PathLike[str]"]


class AtomicOutput:
    """Write one file so that readers see either the old state or the whole new file.

    The temporary file is created on entry, so an unwritable folder or an
    existing output (without ``overwrite``) fails before any long work starts.
    ``commit`` writes, syncs and renames it into place; leaving the ``with``
    block without a commit, or with an exception, removes it.
    """

    def __init__(self, path: PathLike, *, overwrite: bool = False) -> None:
        self.path = os.fspath(path)
        self.overwrite = overwrite
        self._tmp: Optional[str] = None
        self._fd: Optional[int] = None

    def __enter__(self) -> "AtomicOutput":
        if not self.overwrite and os.path.lexists(self.path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), self.path)
        if os.path.isdir(self.path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), self.path)
        folder, name = os.path.split(os.path.abspath(self.path))
        for _ in range(100):
            tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
            try:
                # 0o666 lets the umask decide the mode, as for any new file.
                self._fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            except FileExistsError:
                continue
            except OSError as exc:
                # Report the output path, not the temporary name.
                raise type(exc)(exc.errno, exc.strerror, self.path) from None
            self._tmp = tmp
            return self
        raise FileExistsError(errno.EEXIST, "no free temporary name", folder)

    def commit(self, data: bytes, *, mode: Optional[int] = None) -> None:
        """Write ``data`` and move it into place (``mode`` sets permission bits)."""
        assert self._fd is not None and self._tmp is not None, "commit outside the with block"
        fd, self._fd = self._fd, None
        try:
            view = memoryview(data)
            while view:
                written = os.write(fd, view)
                view = view[written:]
            os.fsync(fd)
        finally:
            os.close(fd)
        if mode is not None:
            os.chmod(self._tmp, mode)
        if self.overwrite:
            os.replace(self._tmp, self.path)
        else:
            self._link_into_place()
        self._tmp = None
        _sync_folder(os.path.dirname(os.path.abspath(self.path)))

    def _link_into_place(self) -> None:
        """Rename without replacing: a file that appeared meanwhile is kept."""
        assert self._tmp is not None
        try:
            os.link(self._tmp, self.path)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), self.path) from None
        except OSError:
            # File systems without hard links: check, then rename.
            if os.path.lexists(self.path):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), self.path) from None
            os.rename(self._tmp, self.path)
            return
        os.unlink(self._tmp)

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        if self._tmp is not None:
            try:
                os.unlink(self._tmp)
            except FileNotFoundError:
                pass
            self._tmp = None


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def read_file(path: PathLike) -> bytes:
    with open(path, "rb") as f:
        return f.read()
