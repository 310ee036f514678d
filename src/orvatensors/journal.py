"""The record of a metadata edit in progress, which keeps every earlier edit
readable whatever happens to the append.

An edit appends a footer overlay to the end of the container. Cut off part
way (a crash, a kill, a full disk), the append would leave a tail that is not
a trailer, and the file would read with the metadata it was saved with. So
before it appends, an edit writes, beside the file, a small record of the
file's size and identity, and flushes it; it removes the record once the
appended bytes are on disk. Readers that find a record matching the file
parse only the size it recorded, which is the file as the previous edit left
it; the next edit first cuts the torn tail off.

The record ("." + file name + ".orva-edit"): magic, device, inode, size, the
SHA-256 of the file's last bytes before the append (up to TAIL_BYTES; they
tell this file from another that reused the inode), and the SHA-256 of all
that, so that a record cut short itself is recognised and ignored (it was
still being written, so the append had not begun)."""
from __future__ import annotations

import hashlib
import os
import struct
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

from orvatensors.atomic import PROC_FD, sync_directory

MAGIC = b"OVEDITJ1"
LAYOUT = struct.Struct("<8sQQQ32s")
TAIL_BYTES = 4096
SUFFIX = ".orva-edit"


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


def record_path(real_path: str) -> str:
    directory, name = os.path.split(real_path)
    return os.path.join(directory, f".{name}{SUFFIX}")


def read_record(real_path: str) -> Record | None:
    """The record beside the file, or None when there is none or it is not whole."""
    try:
        with open(record_path(real_path), "rb") as f:
            data = f.read(LAYOUT.size + 33)
    except OSError:  # none, or one this process may not read: the file is read whole, as ever
        return None
    if len(data) != LAYOUT.size + 32 or hashlib.sha256(data[:LAYOUT.size]).digest() != data[LAYOUT.size:]:
        return None
    magic, device, inode, size, tail = LAYOUT.unpack(data[:LAYOUT.size])
    return Record(device, inode, size, tail) if magic == MAGIC else None


def readable_size(fd: int, path: str) -> int:
    """The size to parse of an open container: the file's size, or, while an
    edit is unfinished (or was cut off), the size before it."""
    real = _real_path(fd, path)
    size = os.fstat(fd).st_size
    for _ in range(3):
        record = read_record(real) if real else None
        # An edit that finishes meanwhile removes its record after it has
        # grown the file: a size that moved is read again.
        now = os.fstat(fd).st_size
        if now == size:
            break
        size = now
    if record is not None and record.matches(fd):
        return record.size
    return size


def recover(real_path: str, durable: bool) -> None:
    """Cuts off what an unfinished edit appended to the file, then removes its
    record; a record that does not belong to the file is removed unused."""
    record = read_record(real_path)
    if record is not None:
        try:
            _cut_back(real_path, record, durable)
        except FileNotFoundError:
            pass
    _remove(real_path, durable)


@contextmanager
def recording(real_path: str, durable: bool) -> Iterator[None]:
    """Records the file's state for the append made in the block. The
    appended bytes are flushed and the record removed when the block ends; if
    it fails, the file is cut back to its recorded size first."""
    fd = os.open(real_path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        held = os.fstat(fd)
        record = Record(held.st_dev, held.st_ino, held.st_size, _tail(fd, held.st_size))
        _write_record(real_path, record, durable)
        try:
            yield
            if durable:
                os.fsync(fd)
        except BaseException:
            _cut_back(real_path, record, durable)
            _remove(real_path, durable)
            raise
        _remove(real_path, durable)
    finally:
        os.close(fd)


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


def _write_record(real_path: str, record: Record, durable: bool) -> None:
    path = record_path(real_path)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    except FileExistsError:
        raise RuntimeError(f"{real_path}: another edit of this file is in progress ({path} exists)") from None
    except PermissionError as error:
        raise PermissionError(error.errno, "metadata edits record their progress beside the file, and its "
                              f"directory is not writable ({error.strerror})", path) from None
    try:
        data = record.encode()
        while data:
            data = data[os.write(fd, data):]
        if durable:
            os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(path)
        raise
    os.close(fd)
    if durable:
        sync_directory(os.path.dirname(path))


def _remove(real_path: str, durable: bool) -> None:
    try:
        os.unlink(record_path(real_path))
    except FileNotFoundError:
        return
    if durable:
        sync_directory(os.path.dirname(real_path))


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
