"""The bytes a load read into host memory, hashed from there.

A load announces, per file, the byte ranges it will read as stored into
host memory, then tells each range as it lands. A file's digests are taken
in file order by the signed load's hashing threads: a landed range from the
memory it landed in (the load read it once; hashing it costs no second
read), every other byte (headers, gaps, what a decoder or a device read)
from the file. A range that never lands, because the load failed or ended
without it, is read from the file, so a digest always comes to an end."""
from __future__ import annotations

import bisect
import threading
from typing import Any

from orvatensors import cpp

# How long a hashing thread waits for a landing before it looks at `over`
# again: over() takes no lock (see there).
OVER_CHECK_SECONDS = 0.05


class _File:
    def __init__(self) -> None:
        self.starts: list[int] = []  # of the announced ranges, sorted, none overlapping another
        self.ends: list[int] = []
        self.landed: dict[int, tuple[int, Any]] = {}  # range start -> (address, what keeps it alive)
        # One per file: a landing wakes only the threads hashing its file.
        self.changed = threading.Condition()


class Landings:
    """Ranges of the files of one load that land in host memory as stored."""

    def __init__(self) -> None:
        self._files: dict[int, _File] = {}  # by descriptor
        self._over = False
        self.on_begin: Any = None  # called with a descriptor once its ranges are all announced

    def expect(self, fd: int, ranges: list[tuple[int, int]]) -> None:
        """Announces the (offset, nbytes) ranges of fd that will land; ranges
        that overlap one announced before are left to the file."""
        file = self._files.setdefault(fd, _File())
        for offset, nbytes in sorted(ranges):
            if nbytes <= 0:
                continue
            at = bisect.bisect_right(file.starts, offset)
            if (at and file.ends[at - 1] > offset) or (at < len(file.starts) and file.starts[at] < offset + nbytes):
                continue
            file.starts.insert(at, offset)
            file.ends.insert(at, offset + nbytes)

    def begin(self, fd: int) -> None:
        """Every range of fd is announced: its hashing may start."""
        if self.on_begin is not None:
            self.on_begin(fd)

    def landed(self, fd: int, offset: int, address: int, nbytes: int, keep: Any) -> None:
        """The announced range at offset holds its stored bytes at address;
        `keep` keeps that memory alive while it is held here."""
        file = self._files.get(fd)
        if file is None:
            return
        at = bisect.bisect_left(file.starts, offset)
        if at == len(file.starts) or file.starts[at] != offset or file.ends[at] != offset + nbytes:
            return
        with file.changed:
            file.landed[offset] = (address, keep)
            file.changed.notify_all()

    def over(self) -> None:
        """Nothing more lands: ranges still waited for are read from the file.
        Called by the thread that ends the load, which an interrupt may reach:
        it takes no lock the hashing threads need (one taken just as an
        interrupt lands stays held), and they see the flag within
        OVER_CHECK_SECONDS."""
        self._over = True

    def clear(self) -> None:
        """Lets go of the memory of every landed range (once no hashing runs)."""
        for file in self._files.values():
            file.landed.clear()

    def _wait(self, file: _File, start: int) -> tuple[int, Any] | None:
        with file.changed:
            while start not in file.landed and not self._over:
                file.changed.wait(OVER_CHECK_SECONDS)
            return file.landed.get(start)

    def sha256_range(self, fd: int, label: str, start: int, end: int) -> bytes:
        """The SHA-256 of the bytes [start, end) of fd, each landed range taken
        from memory as soon as it lands, in order."""
        stream = cpp.sha256_stream()
        file = self._files.get(fd) or _File()
        at = bisect.bisect_right(file.ends, start)
        cursor = start
        while cursor < end:
            if at < len(file.starts) and file.starts[at] <= cursor:
                stop = min(file.ends[at], end)
                held = self._wait(file, file.starts[at])
                if held is None:
                    stream.update_fd(fd, label, cursor, stop - cursor)
                else:
                    stream.update(held[0] + cursor - file.starts[at], stop - cursor)
                at += 1
            else:
                stop = min(end, file.starts[at]) if at < len(file.starts) else end
                stream.update_fd(fd, label, cursor, stop - cursor)
            cursor = stop
        return stream.digest()
