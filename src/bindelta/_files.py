"""Where bytes go and come from: outputs that never leave a partial file, and
inputs that are looked at before they are read."""

from __future__ import annotations

import errno
import io
import os
import secrets
import select
import signal
import stat
from types import TracebackType
from typing import IO, TYPE_CHECKING, BinaryIO, Iterable, Optional, Type, Union

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer

PathLike = Union[str, "os.PathLike[str]"]
Target = Union[PathLike, IO[bytes]]
Buffer = Union[bytes, bytearray, memoryview]

__all__ = ["Output", "PathLike", "Target", "input_stat", "interruptible_input", "open_output", "read_file"]


def _os_error(code: int, path: PathLike, message: Optional[str] = None) -> OSError:
    """An OSError of the subclass that ``code`` maps to, naming ``path``."""
    return OSError(code, message or os.strerror(code), os.fspath(path))


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _check_not_an_input(path: PathLike, target: os.stat_result, inputs: Iterable[PathLike]) -> None:
    for source in inputs:
        try:
            if _same_file(os.stat(source), target):
                raise _os_error(errno.EINVAL, path, "the output is also an input of this call")
        except FileNotFoundError:
            continue  # a missing input cannot be the output; reading it will say so


class Output:
    """One output being written: ``write`` pieces, then ``commit``.

    Leaving the ``with`` block without a commit, or with an exception,
    removes whatever a regular file's temporary copy holds so far; a stream
    or a special file keeps what was already written through to it.
    """

    replaced = False
    """True when nothing reaches the target before ``commit``: a regular
    file's temporary copy, renamed into place."""

    def __init__(self, name: str) -> None:
        self.name = name
        """The output as the caller named it, for messages."""
        self._done = False

    def write(self, chunk: Buffer) -> None:
        """Write one piece of the output."""
        try:
            self._write(memoryview(chunk))
        except OSError as exc:
            raise _os_error(exc.errno or errno.EIO, self.name, exc.strerror) from None

    def commit(self, *, mode: Optional[int] = None) -> None:
        """Make the output final; ``mode`` sets a regular file's permission bits."""
        if self._done:
            raise ValueError("the output is already committed or closed")
        self._done = True
        try:
            self._commit(mode)
        except OSError as exc:
            raise _os_error(exc.errno or errno.EIO, self.name, exc.strerror) from None

    def close(self) -> None:
        """Give up the output if not committed; releases what it holds."""
        self._done = True
        self._close()

    def __enter__(self) -> "Output":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def _write(self, view: memoryview) -> None:
        raise NotImplementedError

    def _commit(self, mode: Optional[int]) -> None:
        raise NotImplementedError

    def _close(self) -> None:
        raise NotImplementedError


# A signal whose handler raises, arriving between the creation of a temporary
# file and the with block that owns it, would leave the file behind. Such a
# handler asks hold_signal first; what it held is delivered again once the
# with block owns the file or the file is gone.
_holders = 0
_held: list[int] = []


def hold_signal(signum: int) -> bool:
    """For a signal handler: True when ``signum`` is held back for now."""
    if _holders:
        _held.append(signum)
        return True
    return False


def _hold_signals() -> None:
    global _holders
    _holders += 1


def _release_signals() -> None:
    global _holders
    _holders -= 1
    while _held and not _holders:
        signal.raise_signal(_held.pop(0))


def _write_all(fd: int, view: memoryview) -> None:
    while view:
        view = view[os.write(fd, view) :]


class _ReplacedFile(Output):
    """A regular file: a temporary file beside it, synced, then renamed over it."""

    replaced = True

    def __init__(self, name: str, real: str, overwrite: bool) -> None:
        super().__init__(name)
        self._real = real
        self._overwrite = overwrite
        folder, base = os.path.split(real)
        self._folder = folder or "."
        self._tmp: Optional[str] = None
        self._fd: Optional[int] = None
        _hold_signals()
        self._holding = True
        try:
            self._create_temporary(base)
        except BaseException:
            self._let_go()
            raise

    def _create_temporary(self, base: str) -> None:
        for _ in range(100):
            tmp = os.path.join(self._folder, f".{base}.{secrets.token_hex(4)}.tmp")
            try:
                # 0o666 lets the umask decide the mode, as for any new file.
                self._fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            except OSError as exc:
                raise _os_error(exc.errno or errno.EIO, self.name, exc.strerror) from None
            self._tmp = tmp
            return
        raise _os_error(errno.EEXIST, self._folder, "no free temporary name")

    def __enter__(self) -> "Output":
        try:
            self._let_go()
        except BaseException:
            self.close()
            raise
        return self

    def _let_go(self) -> None:
        """Ends this file's hold on signals, once."""
        if self._holding:
            self._holding = False
            _release_signals()

    def _write(self, view: memoryview) -> None:
        assert self._fd is not None, "write after commit or close"
        _write_all(self._fd, view)

    def _commit(self, mode: Optional[int]) -> None:
        assert self._fd is not None and self._tmp is not None
        fd, self._fd = self._fd, None
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        if mode is not None:
            os.chmod(self._tmp, mode)
        if self._overwrite:
            os.replace(self._tmp, self._real)
        else:
            self._link_into_place()
        self._tmp = None
        _sync_folder(self._folder)

    def _link_into_place(self) -> None:
        """Rename without replacing: a file that appeared meanwhile is kept."""
        assert self._tmp is not None
        try:
            os.link(self._tmp, self._real)
        except FileExistsError:
            raise _os_error(errno.EEXIST, self.name) from None
        except OSError:
            # File systems without hard links: check, then rename.
            if os.path.lexists(self._real):
                raise _os_error(errno.EEXIST, self.name) from None
            os.rename(self._tmp, self._real)
            return
        os.unlink(self._tmp)

    def _close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        if self._tmp is not None:
            try:
                os.unlink(self._tmp)
            except FileNotFoundError:
                pass
            self._tmp = None
        self._let_go()


class _WrittenThrough(Output):
    """A character device or a FIFO, opened and written in place."""

    def __init__(self, name: str, real: str) -> None:
        super().__init__(name)
        try:
            self._fd: Optional[int] = os.open(real, os.O_WRONLY | os.O_CLOEXEC)
        except OSError as exc:
            raise _os_error(exc.errno or errno.EIO, name, exc.strerror) from None

    def _write(self, view: memoryview) -> None:
        assert self._fd is not None, "write after commit or close"
        _write_all(self._fd, view)

    def _commit(self, mode: Optional[int]) -> None:
        self._close()

    def _close(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)


class _SocketOutput(Output):
    """A Unix socket in the file system: connected to and sent to."""

    def __init__(self, name: str, real: str) -> None:
        super().__init__(name)
        import socket  # only for an output that is a socket

        self._sock: Optional[socket.socket] = None
        for kind in (socket.SOCK_STREAM, socket.SOCK_SEQPACKET):
            sock = socket.socket(socket.AF_UNIX, kind)
            try:
                sock.connect(real)
            except OSError as exc:
                sock.close()
                if exc.errno == errno.EPROTOTYPE:
                    continue  # the listener has the other kind
                raise _os_error(exc.errno or errno.EIO, name, exc.strerror) from None
            self._sock = sock
            return
        raise _os_error(errno.EPROTOTYPE, name, "a socket that takes no stream of bytes")

    def _write(self, view: memoryview) -> None:
        assert self._sock is not None, "write after commit or close"
        self._sock.sendall(view)

    def _commit(self, mode: Optional[int]) -> None:
        import socket

        assert self._sock is not None
        self._sock.shutdown(socket.SHUT_WR)
        self._close()

    def _close(self) -> None:
        if self._sock is not None:
            self._sock.close()
            self._sock = None


class _StreamOutput(Output):
    """A writable binary file object (e.g. ``sys.stdout.buffer``): written
    through and flushed, never closed."""

    def __init__(self, stream: IO[bytes]) -> None:
        super().__init__(str(getattr(stream, "name", "<stream>")))
        self._stream = stream

    def _write(self, view: memoryview) -> None:
        self._stream.write(view)

    def _commit(self, mode: Optional[int]) -> None:
        self._stream.flush()

    def _close(self) -> None:
        pass


def _stream_stat(stream: IO[bytes]) -> Optional[os.stat_result]:
    """The file a stream writes to, when it has one."""
    try:
        return os.fstat(stream.fileno())
    except (AttributeError, OSError, ValueError):
        return None  # io.BytesIO and the like have no file behind them


def open_output(target: Target, *, overwrite: bool = False, inputs: Iterable[PathLike] = ()) -> Output:
    """Open ``target`` for writing one whole output; use it as a context manager.

    ``target`` is a path or a writable binary file object. A regular file (or
    a new name) gets a temporary file in the same folder that ``commit``
    syncs and renames into place; a symbolic link is followed and its target
    replaced that way, so the link stays a link. A character device, a FIFO
    or a Unix socket is written through and never replaced, whether or not
    ``overwrite`` is given; a file object is written and flushed.

    Refused: an existing regular file (or any existing name that would be
    replaced) without ``overwrite`` (FileExistsError), a folder
    (IsADirectoryError), and, even with ``overwrite``, an output that is the
    same file as one of the paths in ``inputs`` (OSError, errno EINVAL).
    """
    inputs = list(inputs)
    if not isinstance(target, (str, os.PathLike)):
        found = _stream_stat(target)
        if found is not None and stat.S_ISREG(found.st_mode):
            _check_not_an_input(str(getattr(target, "name", "<stream>")), found, inputs)
        return _StreamOutput(target)
    name = os.fspath(target)
    real = os.path.realpath(name)
    try:
        found = os.stat(real)
    except FileNotFoundError:
        if os.path.lexists(name) and not overwrite:
            raise _os_error(errno.EEXIST, name) from None  # a dangling link
        return _ReplacedFile(name, real, overwrite)
    except OSError as exc:
        raise _os_error(exc.errno or errno.EIO, name, exc.strerror) from None
    kind = found.st_mode
    if stat.S_ISDIR(kind):
        raise _os_error(errno.EISDIR, name)
    _check_not_an_input(name, found, inputs)
    if stat.S_ISREG(kind):
        if not overwrite:
            raise _os_error(errno.EEXIST, name)
        return _ReplacedFile(name, real, overwrite)
    if stat.S_ISCHR(kind) or stat.S_ISFIFO(kind):
        return _WrittenThrough(name, real)
    if stat.S_ISSOCK(kind):
        return _SocketOutput(name, real)
    raise _os_error(errno.EINVAL, name, "not a file that can be written (a block device?)")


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


def input_stat(path: PathLike) -> os.stat_result:
    """The status of an input that must be a regular file, looked at before
    it is opened: a folder raises IsADirectoryError, a device, FIFO or
    socket an OSError (errno EINVAL) naming it, so that nothing blocks or
    reads without end."""
    found = os.stat(path)
    if stat.S_ISDIR(found.st_mode):
        raise _os_error(errno.EISDIR, path)
    if not stat.S_ISREG(found.st_mode):
        raise _os_error(errno.EINVAL, path, "not a regular file")
    return found


# How long, in milliseconds, a read from a pipe waits at most before the
# interpreter runs the signal handlers that are due.
SIGNAL_POLL_MS = 50


class _PolledPipe(io.RawIOBase):
    """A pipe, socket or terminal read only once poll() finds data.

    A signal that arrives just before a blocking read starts is handled
    only once the read returns, which on an idle pipe may be never: poll
    with a timeout returns to the interpreter, and so to the handlers,
    several times a second. The descriptor is not closed with the object.
    """

    def __init__(self, fd: int) -> None:
        super().__init__()
        self._fd = fd
        self._ready = select.poll()
        self._ready.register(fd, select.POLLIN)

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._fd

    def isatty(self) -> bool:
        return os.isatty(self._fd)

    def readinto(self, buffer: "WriteableBuffer") -> int:
        while not self._ready.poll(SIGNAL_POLL_MS):
            pass
        return os.readv(self._fd, [buffer])


def interruptible_input(stream: BinaryIO) -> BinaryIO:
    """``stream`` (a process's unread stdin), or, when it is a pipe, socket
    or terminal, the same descriptor read so that signals interrupt a read
    that waits for data (see _PolledPipe)."""
    try:
        fd = stream.fileno()
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except (AttributeError, OSError, ValueError):
        return stream
    if regular:
        return stream
    return io.BufferedReader(_PolledPipe(fd))


# Streams are read in pieces of this size.
READ_PIECE = 1 << 18


def read_stream(f: BinaryIO, limit: int) -> bytes:
    """Up to ``limit`` bytes of a stream, fewer only at its end. Read in
    pieces: no buffer of ``limit`` bytes up front, and an endless stream
    costs at most ``limit``."""
    parts = []
    while limit > 0:
        part = f.read(min(limit, READ_PIECE))
        if not part:
            break
        parts.append(part)
        limit -= len(part)
    return b"".join(parts)


def read_file(path: PathLike) -> bytes:
    """The bytes of a regular file (see :func:`input_stat` for what is refused)."""
    input_stat(path)
    with open(path, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):  # replaced since the look
            raise _os_error(errno.EINVAL, path, "not a regular file")
        return f.read()
