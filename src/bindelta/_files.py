"""Outputs written in pieces (atomically for paths) and whole-file reads."""

from __future__ import annotations

import errno
import os
import secrets
from types import TracebackType
from typing import BinaryIO, Iterable, Optional, Type, Union

PathLike = Union[str, "os.PathLike[str]"]


Target = Union[PathLike, BinaryIO]


def _is_path(target: object) -> bool:
    return isinstance(target, (str, bytes, os.PathLike))


class Output:
    """One output written in pieces: to a writable binary file object as it
    comes, or for a path to a temporary file beside it that ``commit``
    syncs and renames into place, so that readers see either the old state
    or the whole new file.

    The temporary file is created on entry, so an unwritable folder or an
    existing output (without ``overwrite``) fails before any long work
    starts. Leaving the ``with`` block without a commit, or with an
    exception, removes it.
    """

    def __init__(self, target: Target, *, overwrite: bool = False, inputs: Iterable[object] = ()) -> None:
        self._target = target
        self._overwrite = overwrite
        self._inputs = [os.fsdecode(i) for i in inputs if isinstance(i, (str, bytes, os.PathLike))]
        self._file: Optional[BinaryIO] = None
        self._tmp: Optional[str] = None
        self.path: Optional[str] = None

    def __enter__(self) -> "Output":
        if not _is_path(self._target):
            self._file = self._target  # type: ignore[assignment]
            return self
        path = os.fsdecode(os.fspath(self._target))  # type: ignore[arg-type]
        self.path = path
        self._refuse_inputs(path)
        if not self._overwrite and os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        folder, name = os.path.split(os.path.abspath(path))
        for _ in range(100):
            tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
            try:
                # 0o666 lets the umask decide the mode, as for any new file.
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            except FileExistsError:
                continue
            except OSError as exc:
                # Report the output path, not the temporary name.
                raise type(exc)(exc.errno, exc.strerror, path) from None
            self._tmp = tmp
            self._file = os.fdopen(fd, "wb")
            return self
        raise FileExistsError(errno.EEXIST, "no free temporary name", folder)

    def _refuse_inputs(self, path: str) -> None:
        try:
            out = os.stat(path)
        except OSError:
            return
        for name in self._inputs:
            try:
                same = os.stat(name)
            except OSError:
                continue
            if (same.st_dev, same.st_ino) == (out.st_dev, out.st_ino):
                raise OSError(errno.EINVAL, f"the output is the input {name}", path)

    def write(self, chunk: bytes) -> None:
        assert self._file is not None, "write outside the with block"
        self._file.write(chunk)

    def commit(self, *, mode: Optional[int] = None) -> None:
        """Makes the output final (``mode`` sets a new file's permission bits)."""
        assert self._file is not None, "commit outside the with block"
        if self._tmp is None:
            self._file.flush()
            return
        f, self._file = self._file, None
        try:
            f.flush()
            os.fsync(f.fileno())
        finally:
            f.close()
        if mode is not None:
            os.chmod(self._tmp, mode)
        assert self.path is not None
        if self._overwrite:
            os.replace(self._tmp, self.path)
        else:
            self._link_into_place(self.path)
        self._tmp = None
        _sync_folder(os.path.dirname(os.path.abspath(self.path)))

    def _link_into_place(self, path: str) -> None:
        """Rename without replacing: a file that appeared meanwhile is kept."""
        assert self._tmp is not None
        try:
            os.link(self._tmp, path)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
        except OSError:
            # File systems without hard links: check, then rename.
            if os.path.lexists(path):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
            os.rename(self._tmp, path)
            return
        os.unlink(self._tmp)

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        if self._tmp is not None:
            if self._file is not None:
                self._file.close()
            try:
                os.unlink(self._tmp)
            except FileNotFoundError:
                pass
            self._tmp = None
        self._file = None


def open_output(target: Target, *, overwrite: bool = False, inputs: Iterable[object] = ()) -> Output:
    """An Output for ``target``, a path or a writable binary file object (see Output).

    Refused: an existing output without ``overwrite`` (FileExistsError), a
    folder (IsADirectoryError), and an output that is one of the paths in
    ``inputs`` (OSError with errno EINVAL), even with ``overwrite``.
    """
    return Output(target, overwrite=overwrite, inputs=inputs)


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
