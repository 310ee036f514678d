"""Replacing a file so that a crash or a power cut at any moment leaves the
old file or the new one under its name, never a third thing.

Every save goes through replace_file: the new contents are written to a file
in the target's own directory that has no name yet (O_TMPFILE, so that even
a killed process leaves nothing behind; a hidden temporary name where the
file system cannot), flushed to the disk, given the permission bits of the
file it replaces (a new file follows the umask, as open() does), and put in
place by one rename; then the directory is flushed so that the rename itself
survives a power cut. durable=False skips both flushes: the result is still
atomic for the running system, but a power cut may lose it. A symbolic link
is followed: the file it points at is replaced and the link stays. A
destination that is not a regular file (a directory, a device) is refused
before anything is written, and so is one whose directory is missing. A
write that fails (a full disk, a file size limit) is reported as WriteError,
naming the target, the format being written and the reason."""
from __future__ import annotations

import errno
import os
import secrets
import stat
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

PROC_FD = "/proc/self/fd"
# The module's text for every failed write, whatever the file or format.
NATIVE_WRITE_FAILURE = ": failed to write DIDIRE file"
# Failures that only a write gives: reported as the write's failure.
WRITE_ERRNOS = (errno.ENOSPC, errno.EFBIG, errno.EDQUOT)


class WriteError(OSError):
    """A write that failed: `filename` is the file the caller asked for,
    `kind` the format being written ("ORVA", "DIDIRE", "safetensors"), errno
    and strerror the reason where it is known. The failure underneath (the
    module's message, or the system call's error) is the __cause__."""

    def __init__(self, target: str, kind: str | None, code: int | None, detail: str = ""):
        super().__init__(code, os.strerror(code) if code else detail, target)
        self.kind = kind

    def __str__(self) -> str:
        what = f"{self.kind} file" if self.kind else "file"
        if self.errno:
            return f"{self.filename}: failed to write the {what}: {self.strerror}"
        return f"{self.filename}: failed to write the {what} ({self.strerror})"  # the reason is not known


def write_failure(error: BaseException, target: str, kind: str | None, written: int) -> WriteError | None:
    """The WriteError for `error` when it is a failed write, else None; its
    __cause__ is the failure underneath. The module's message carries no
    errno; a write of the same place of a new file beside the target
    (`written` bytes in) tells why it failed. That message names whatever
    file the module was given (a file without a name as /proc/self/fd/N, a
    scratch file, the source of a copy) and "DIDIRE" for every format: the
    cause says it of the target and its format."""
    if isinstance(error, OSError) and error.errno in WRITE_ERRNOS:
        failure = WriteError(target, kind, error.errno)
        failure.__cause__ = error
        return failure
    if not (isinstance(error, RuntimeError) and str(error).endswith(NATIVE_WRITE_FAILURE)):
        return None
    cause = RuntimeError(f"{target}: failed to write {kind or 'the'} file").with_traceback(error.__traceback__)
    failure = WriteError(target, kind, _write_errno(os.path.dirname(os.path.realpath(target)), written), str(cause))
    failure.__cause__ = cause
    return failure


def raise_write_failure(error: BaseException, target: str, kind: str | None, written: int) -> None:
    """Raises write_failure(...) from its cause when error is a failed write;
    returns otherwise."""
    failure = write_failure(error, target, kind, written)
    if failure is not None:
        raise failure from failure.__cause__


def _write_errno(directory: str, offset: int) -> int | None:
    try:
        fd, name = _create(directory, "probe")
    except OSError as error:
        return error.errno
    try:
        os.pwrite(fd, b"\0", offset)
        return None
    except OSError as error:
        return error.errno
    finally:
        os.close(fd)
        if name is not None:
            os.unlink(name)


@dataclass
class Staged:
    """The new contents' file while it is written: `path` opens it (for the
    module's writers, which take a name), `fd` is open on it for writing."""

    path: str
    fd: int


def destination(target: str | os.PathLike[str]) -> str:
    """The file a save to target replaces: symbolic links followed. Refuses a
    target that exists and is not a regular file, or whose directory is missing."""
    target = os.fspath(target)
    real = os.path.realpath(target)
    try:
        mode = os.stat(real).st_mode
    except FileNotFoundError:
        folder = os.path.dirname(real)
        if not os.path.isdir(folder):
            problem = "is not a directory" if os.path.exists(folder) else "does not exist"
            raise FileNotFoundError(errno.ENOENT, f"cannot save: the folder {folder} {problem}", target) from None
        return real
    if not stat.S_ISREG(mode):
        kind = "a directory" if stat.S_ISDIR(mode) else "not a regular file"
        raise ValueError(f"{target}: {kind}; a save replaces regular files only")
    return real


def replace_file(target: str | os.PathLike[str], write: Callable[[Staged], None], *, durable: bool = True,
                 kind: str | None = None, known_as: str | None = None, new_mode: int | None = None) -> None:
    """Calls write(staged) to fill a new file, then puts it in target's place
    atomically (see the module's description). On any failure the target is
    untouched and no temporary file remains; a failed write raises WriteError
    naming target and kind (the format written).

    known_as is the name users know a file by that is written under another
    (a checkpoint's staged shard): messages name it, and the file takes its
    permission bits and owner when it exists. new_mode gives the permission
    bits of a file that replaces nothing (default: those open() gives)."""
    target = os.fspath(target)
    final = destination(target)
    shown = known_as or target
    mode_of = destination(known_as) if known_as else final
    directory = os.path.dirname(final)
    fd, name = _create(directory, os.path.basename(final))
    staged = Staged(name or f"{PROC_FD}/{fd}", fd)
    linked = None
    try:
        try:
            write(staged)
        except (RuntimeError, OSError) as error:
            raise_write_failure(error, shown, kind, os.fstat(fd).st_size)
            if not isinstance(error, RuntimeError):
                raise
            # The module's messages name the file they wrote; the user knows it as the target.
            text = str(error).replace(staged.path + ":", shown + ":")
            if text == str(error):
                raise
            raise RuntimeError(text) from None
        _take_over_mode(fd, mode_of, new_mode)
        if durable:
            try:
                os.fsync(fd)  # a file system may report a full disk only now
            except OSError as error:
                raise_write_failure(error, shown, kind, 0)
                raise
        if name is None:
            linked = _link(fd, directory, final)
            if linked is not None:
                os.replace(linked, final)
        else:
            os.replace(name, final)
        name = linked = None
        if durable:
            sync_directory(directory)
    finally:
        os.close(fd)
        for leftover in (name, linked):
            if leftover is not None:
                try:
                    os.unlink(leftover)
                except FileNotFoundError:
                    pass


class Scratch:
    """A file for intermediate bytes (the encoder's payloads) in a directory,
    without a name where the file system allows; made on first use of
    `path`, gone after close()."""

    def __init__(self, directory: str):
        self.directory = directory
        self.fd = -1
        self.name: str | None = None

    @property
    def path(self) -> str:
        if self.fd < 0:
            self.fd, self.name = _create(self.directory, "scratch")
        return self.name or f"{PROC_FD}/{self.fd}"

    def size(self) -> int:
        return os.fstat(self.fd).st_size if self.fd >= 0 else 0

    def append(self, data: Any) -> int:
        """Writes the bytes at the end of the file; returns where they start."""
        self.path  # made on first use
        start = at = self.size()
        view = memoryview(data).cast("B")
        while view:
            written = os.pwrite(self.fd, view, at)
            view, at = view[written:], at + written
        return start

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)
        name, self.name = self.name, None
        if name is not None:
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass


def sync_directory(directory: str) -> None:
    """Flushes a directory's entries (a rename, a new or removed name)."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except PermissionError:
        return  # a directory this process may write but not read cannot be flushed
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP):  # file systems without directory flushes
            raise
    finally:
        os.close(fd)


def source_mode(source: str) -> int:
    """The permission bits a copy of source gets when it replaces nothing:
    the source's, less the umask, as cp gives them."""
    return stat.S_IMODE(os.stat(source).st_mode) & 0o777 & ~current_umask()


def current_umask() -> int:
    """The process's umask, read without changing it (os.umask would, for a
    moment, for every thread)."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _create(directory: str, base: str) -> tuple[int, str | None]:
    """A new empty file in directory, readable and writable by the owner only
    while it is written: (descriptor, None) for a file without a name, else
    (descriptor, its hidden temporary name)."""
    if hasattr(os, "O_TMPFILE") and os.path.isdir(PROC_FD):
        try:
            return os.open(directory, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600), None
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
    name = os.path.join(directory, f".{base}.{secrets.token_hex(6)}.tmp")
    return os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600), name


def _take_over_mode(fd: int, final: str, new_mode: int | None = None) -> None:
    """The replaced file's permission bits (and, where allowed, its owner and
    group); for a new file new_mode, or those open() would give it."""
    try:
        old = os.stat(final)
    except FileNotFoundError:
        os.fchmod(fd, (0o666 & ~current_umask()) if new_mode is None else new_mode & 0o777)
        return
    mine = os.fstat(fd)
    if (old.st_uid, old.st_gid) != (mine.st_uid, mine.st_gid):
        for owner in ((old.st_uid, old.st_gid), (-1, old.st_gid)):
            try:
                os.fchown(fd, *owner)
                break
            except PermissionError:
                pass
    os.fchmod(fd, stat.S_IMODE(old.st_mode) & 0o777)


def _link(fd: int, directory: str, final: str) -> str | None:
    """Gives the unnamed file a name: the final one when nothing is there
    (returns None), else a temporary name in the same directory (returned)
    for the rename over the old file."""
    source = f"{PROC_FD}/{fd}"
    try:
        os.link(source, final, follow_symlinks=True)
        return None
    except FileExistsError:
        pass
    while True:
        name = os.path.join(directory, f".{os.path.basename(final)}.{secrets.token_hex(6)}.tmp")
        try:
            os.link(source, name, follow_symlinks=True)
            return name
        except FileExistsError:
            continue
