"""Where the module's encoder and writer find bytes that are held in memory.

Both copy payload bytes out of files they are given by name. Bytes in this
process's memory are handed to them as the file /proc/self/mem at the bytes'
address: the writer's positioned reads then copy straight from the arrays,
with no staging copy and no scratch file (the kernel cannot splice from it,
so the writer reads it through its buffer). Where that file cannot be read
(no /proc mounted, a kernel that refuses it), the bytes are staged in a
scratch file beside the target instead, one without a name where the file
system allows (nothing stays behind a killed process)."""
from __future__ import annotations

import ctypes
import mmap
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

from orvatensors import atomic

MEMORY_FILE = "/proc/self/mem"

_probe_lock = threading.Lock()
_probe: list[bool] = []


def memory_file_works() -> bool:
    """Whether positioned reads of /proc/self/mem return this process's bytes."""
    with _probe_lock:
        if not _probe:
            marker = np.frombuffer(b"orvatensors memory source probe", dtype=np.uint8)
            try:
                fd = os.open(MEMORY_FILE, os.O_RDONLY | os.O_CLOEXEC)
                try:
                    _probe.append(os.pread(fd, marker.nbytes, marker.ctypes.data) == marker.tobytes())
                finally:
                    os.close(fd)
            except OSError:
                _probe.append(False)
        return _probe[0]


class MemorySink:
    """Hands out bytes in memory as ranges of /proc/self/mem, keeping the
    arrays alive until the sink goes."""

    def __init__(self) -> None:
        self.held: list[np.ndarray] = []

    def place(self, data: np.ndarray) -> tuple[str, int]:
        self.held.append(data)
        return MEMORY_FILE, data.ctypes.data

    def close(self) -> None:
        pass

    def remove(self) -> None:
        self.held.clear()


class ScratchFile:
    """A file in a directory (the target's) that stages bytes the writer must
    copy from a file; made at first use, gone after remove()."""

    def __init__(self, directory: str):
        self.scratch = atomic.Scratch(directory)
        self.size = 0

    def place(self, data: np.ndarray) -> tuple[str, int]:
        """Appends the bytes; returns where they are."""
        path = self.scratch.path
        offset, view = self.size, memoryview(data).cast("B")
        while view:
            view = view[os.write(self.scratch.fd, view):]
        self.size += data.nbytes
        return path, offset

    def close(self) -> None:
        pass  # unbuffered: what was placed can be read already

    def remove(self) -> None:
        self.scratch.close()
        self.size = 0


def sink(directory: str) -> MemorySink | ScratchFile:
    return MemorySink() if memory_file_works() else ScratchFile(directory)


class StoredBytes:
    """Zero-copy views of byte ranges that the writer will copy: process
    memory for /proc/self/mem ranges, a read-only mapping of just the range
    for real files, unmapped when the view is done with (so that no more
    than the ranges in use at once stay resident). Safe to use from several
    threads."""

    def __init__(self) -> None:
        self.files: dict[str, Any] = {}
        self.lock = threading.Lock()

    @contextmanager
    def view(self, path: str, offset: int, length: int) -> Iterator[memoryview]:
        if not length:
            yield memoryview(b"")
            return
        if path == MEMORY_FILE:
            yield memoryview((ctypes.c_char * length).from_address(offset)).cast("B")
            return
        with self.lock:
            if path not in self.files:
                self.files[path] = open(path, "rb", buffering=0)
            fd = self.files[path].fileno()
        start = offset - offset % mmap.ALLOCATIONGRANULARITY
        mapping = mmap.mmap(fd, offset + length - start, access=mmap.ACCESS_READ, offset=start)
        try:
            view = memoryview(mapping)[offset - start:]
            try:
                yield view
            finally:
                view.release()
        finally:
            mapping.close()

    def close(self) -> None:
        for file in self.files.values():
            file.close()
        self.files.clear()


def shuffled(data: np.ndarray, size: int) -> np.ndarray:
    """Byte planes: byte i of every element, for i in 0..size-1."""
    return np.ascontiguousarray(data.reshape(-1, size).T).reshape(-1)
