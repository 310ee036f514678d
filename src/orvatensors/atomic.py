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
before anything is written."""
from __future__ import annotations

import errno
import os
import secrets
import stat
from collections.abc import Callable
from dataclasses import dataclass

PROC_FD = "/proc/self/fd"


@dataclass
class Staged:
    """The new contents' file while it is written: `path` opens it (for the
    module's writers, which take a name), `fd` is open on it for writing."""

    path: str
    fd: int


def destination(target: str | os.PathLike[str]) -> str:
    """The file a save to target replaces: symbolic links followed. Refuses a
    target that exists and is not a regular file."""
    target = os.fspath(target)
    real = os.path.realpath(target)
    try:
        mode = os.stat(real).st_mode
    except FileNotFoundError:
        return real
    if not stat.S_ISREG(mode):
        kind = "a directory" if stat.S_ISDIR(mode) else "not a regular file"
        raise ValueError(f"{target}: {kind}; a save replaces regular files only")
    return real


def replace_file(target: str | os.PathLike[str], write: Callable[[Staged], None], *, durable: bool = True) -> None:
    """Calls write(staged) to fill a new file, then puts it in target's place
    atomically (see the module's description). On any failure the target is
    untouched and no temporary file remains."""
    target = os.fspath(target)
    final = destination(target)
    directory = os.path.dirname(final)
    fd, name = _create(directory, os.path.basename(final))
    staged = Staged(name or f"{PROC_FD}/{fd}", fd)
    linked = None
    try:
        try:
            write(staged)
        except RuntimeError as error:
            # The module's messages name the file they wrote; the user knows it as the target.
            text = str(error).replace(staged.path + ":", target + ":")
            if text == str(error):
                raise
            raise RuntimeError(text) from None
        _take_over_mode(fd, final)
        if durable:
            os.fsync(fd)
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


def _take_over_mode(fd: int, final: str) -> None:
    """The replaced file's permission bits (and, where allowed, its owner and
    group); for a new file those open() would give it."""
    try:
        old = os.stat(final)
    except FileNotFoundError:
        os.fchmod(fd, 0o666 & ~current_umask())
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
