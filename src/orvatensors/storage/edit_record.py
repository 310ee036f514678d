"""The record of a metadata edit in progress, which keeps every earlier edit
readable whatever happens to the append, and the lock that makes the edits
of one file take turns.

An edit appends a footer overlay to the end of the container. Cut off part
way (a crash, a kill, a full disk), the append would leave a tail that is not
a trailer, and the file would read with the metadata it was saved with. So
before it appends, an edit writes, beside the file, a small record of the
file's size and identity, and flushes it; it removes the record once the
appended bytes are on disk. Readers that find a record matching the file
parse only the size it recorded, which is the file as the previous edit left
it; the next edit first cuts the torn tail off.

Editors of one file hold an exclusive flock() of the file for the whole
edit, so a record found by the holder belongs to an edit that died. Anyone
who may create files in the directory can put a record there, so one is
honoured only if it is a regular file of the file's owner that nobody else
may write, and claims no less than the base size the file's trailer names;
any other is ignored and left alone.

The record ("." + file name + ".orva-edit"): magic, device, inode, size, the
SHA-256 of the file's last bytes before the append (up to TAIL_BYTES; they
tell this file from another that reused the inode), and the SHA-256 of all
that, so that a record cut short itself is recognised and ignored (it was
still being written, so the append had not begun)."""
from __future__ import annotations

import fcntl
import hashlib
import os
import stat
import struct
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

from orvatensors.storage.atomic import PROC_FD, sync_directory

MAGIC = b"OVEDITJ1"
LAYOUT = struct.Struct("<8sQQQ32s")
TAIL_BYTES = 4096
SUFFIX = ".orva-edit"
TRAILER = struct.Struct("<4s24xQ32x")  # the footer overlay trailer's magic and base size
TRAILER_MAGIC = b"OVTF"


@dataclass(frozen=True)
class Record:
    device: int
    inode: int
    size: int
    tail: bytes

    def encode(self) -> bytes:
        fields = LAYOUT.pack(MAGIC, self.device, self.inode, self.size, self.tail)
        return fields + hashlib.sha256(fields).digest()

    def matches(self, fd: int) -> bool:
        """Whether the record describes the open file (same file, its recorded
        bytes in place)."""
        held = os.fstat(fd)
        return ((held.st_dev, held.st_ino) == (self.device, self.inode) and held.st_size >= self.size
                and _tail(fd, self.size) == self.tail)


@dataclass(frozen=True)
class Found:
    """A record file beside a container: `trusted` when it may be acted on,
    `record` None when it is not whole."""

    trusted: bool
    record: Record | None


def record_path(real_path: str) -> str:
    directory, name = os.path.split(real_path)
    return os.path.join(directory, f".{name}{SUFFIX}")


def read_record(real_path: str, fd: int) -> Found | None:
    """The record beside the open file, or None when there is none or this
    process may not read it."""
    try:
        record_fd = os.open(record_path(real_path), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:  # none, a symbolic link, or one this process may not read
        return None
    try:
        info = os.fstat(record_fd)
        data = os.read(record_fd, LAYOUT.size + 33) if stat.S_ISREG(info.st_mode) else b""
    finally:
        os.close(record_fd)
    held = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != held.st_uid or info.st_mode & 0o022:
        return Found(False, None)
    record = _decode(data)
    if record is not None and record.size < _base_size(fd, held.st_size):
        return Found(False, None)
    return Found(True, record)


def readable_size(fd: int, path: str) -> int:
    """The size to parse of an open container: the file's size, or, while an
    edit is unfinished (or was cut off), the size before it."""
    real = _real_path(fd, path)
    size = os.fstat(fd).st_size
    for _ in range(3):
        found = read_record(real, fd) if real else None
        # An edit that finishes meanwhile removes its record after it has
        # grown the file: a size that moved is read again.
        now = os.fstat(fd).st_size
        if now == size:
            break
        size = now
    if found is not None and found.trusted and found.record is not None and found.record.matches(fd):
        return found.record.size
    return size


@contextmanager
def locked(path: str) -> Iterator[tuple[int, str]]:
    """Holds the edit lock of the file that path names, waiting for it as
    long as another edit holds it; yields the file's descriptor and real path."""
    while True:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            held = os.fstat(fd)
            named = os.stat(path)
            real = _real_path(fd, path)
        except BaseException:
            os.close(fd)
            raise
        if (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino) and real:
            break
        os.close(fd)  # replaced (a save) while this waited: the new file is the one to lock
    try:
        yield fd, real
    finally:
        os.close(fd)


def recover(real_path: str, fd: int, durable: bool) -> None:
    """Cuts off what an unfinished edit appended to the locked file, then
    removes its record; a record that does not belong to the file is removed
    unused, and one that is not trusted is left alone."""
    found = read_record(real_path, fd)
    if found is None or not found.trusted:
        return
    if found.record is not None:
        try:
            _cut_back(real_path, found.record, durable)
        except FileNotFoundError:
            pass
    _remove(real_path, durable)


@contextmanager
def recording(real_path: str, fd: int, durable: bool) -> Iterator[None]:
    """Records the locked file's state for the append made in the block. The
    appended bytes are flushed and the record removed when the block ends; if
    it fails, the file is cut back to its recorded size first."""
    held = os.fstat(fd)
    record = Record(held.st_dev, held.st_ino, held.st_size, _tail(fd, held.st_size))
    record_fd = _write_record(real_path, record, held.st_uid, durable)
    try:
        try:
            yield
            if durable:
                os.fsync(fd)
        except BaseException:
            _cut_back(real_path, record, durable)
            _discard(record_fd, real_path, durable)
            raise
        _discard(record_fd, real_path, durable)
    finally:
        if record_fd is not None:
            os.close(record_fd)


def _cut_back(real_path: str, record: Record, durable: bool) -> None:
    """Truncates the file to its recorded size if it is the recorded file and
    has grown (opening it for writing only then: a failed open appended nothing)."""
    fd = os.open(real_path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if not record.matches(fd) or os.fstat(fd).st_size == record.size:
            return
    finally:
        os.close(fd)
    fd = os.open(real_path, os.O_RDWR | os.O_CLOEXEC)
    try:
        if record.matches(fd):
            os.ftruncate(fd, record.size)
            if durable:
                os.fsync(fd)
    finally:
        os.close(fd)


def _write_record(real_path: str, record: Record, owner: int, durable: bool) -> int | None:
    """Writes the record, made the file owner's; returns its open descriptor,
    or None where none can be written that readers would trust: the name is
    taken (holding the lock, by a record that is not trusted) or the record
    cannot be given to the file's owner."""
    path = record_path(real_path)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    except FileExistsError:
        return None
    except PermissionError as error:
        raise PermissionError(error.errno, "metadata edits record their progress beside the file, and its "
                              f"directory is not writable ({error.strerror})", path) from None
    try:
        if os.fstat(fd).st_uid != owner:
            try:
                os.fchown(fd, owner, -1)
            except PermissionError:
                os.close(fd)
                os.unlink(path)
                return None
        data = record.encode()
        while data:
            data = data[os.write(fd, data):]
        if durable:
            os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(path)
        raise
    if durable:
        sync_directory(os.path.dirname(path))
    return fd


def _discard(record_fd: int | None, real_path: str, durable: bool) -> None:
    """Removes the record written, emptied first: a name linked to it
    elsewhere and put back later is no record."""
    if record_fd is not None:
        os.ftruncate(record_fd, 0)
        _remove(real_path, durable)


def _remove(real_path: str, durable: bool) -> None:
    try:
        os.unlink(record_path(real_path))
    except FileNotFoundError:
        return
    if durable:
        sync_directory(os.path.dirname(real_path))


def _decode(data: bytes) -> Record | None:
    if len(data) != LAYOUT.size + 32 or hashlib.sha256(data[:LAYOUT.size]).digest() != data[LAYOUT.size:]:
        return None
    magic, device, inode, size, tail = LAYOUT.unpack(data[:LAYOUT.size])
    return Record(device, inode, size, tail) if magic == MAGIC else None


def _base_size(fd: int, size: int) -> int:
    """The base size that the trailer ending the file names; 0 when the file
    does not end with a trailer (a torn append, or no overlay at all)."""
    data = os.pread(fd, TRAILER.size, size - TRAILER.size) if size >= TRAILER.size else b""
    if len(data) != TRAILER.size:
        return 0
    magic, base = TRAILER.unpack(data)
    return base if magic == TRAILER_MAGIC else 0


def _tail(fd: int, size: int) -> bytes:
    start = max(0, size - TAIL_BYTES)
    data = os.pread(fd, size - start, start)
    return hashlib.sha256(data).digest()


def _real_path(fd: int, path: str) -> str | None:
    """Where the open file lives (the record lies beside it), or None for a
    file that has no name any more."""
    try:
        real = os.readlink(f"{PROC_FD}/{fd}")
    except OSError:
        return os.path.realpath(path)
    return None if real.endswith(" (deleted)") or not real.startswith("/") else real
