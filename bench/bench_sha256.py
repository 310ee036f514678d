"""payload_sha256_fd over a page-cached file (1 GiB by default) against
hashlib.sha256 over the same bytes already in memory (the goal: 1.0x or
more), and against hashlib.sha256 reading the file in 16 MiB blocks; by
median of alternated rounds (at least 5)."""
import hashlib
import os

from common import GIB, MIB, alternate_times, figure_of_times, random_file, read_into, report_times, warm
from orvatensors import cpp

BLOCK = 16 * MIB


def hashlib_over_file(path):
    h = hashlib.sha256()
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(view[:n])
    return h.digest()


def run(args):
    size = args.size or GIB
    path = random_file(args.workdir, size)
    in_memory = bytearray(size)
    read_into(path, in_memory)
    warm(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert cpp.payload_sha256_fd(fd, "bench", 0, size) == hashlib.sha256(in_memory).digest() \
            == hashlib_over_file(path)
        t = alternate_times({"ours": lambda: cpp.payload_sha256_fd(fd, "bench", 0, size),
                             "memory": lambda: hashlib.sha256(in_memory).digest(),
                             "file": lambda: hashlib_over_file(path)}, max(args.repeat, 5))
    finally:
        os.close(fd)
    report_times("hashlib.sha256 (bytes in memory)", size, t["memory"])
    report_times("hashlib.sha256 (readinto 16 MiB blocks)", size, t["file"])
    figure_of_times("sha256/payload_sha256_fd", "payload_sha256_fd", size, t["ours"], t["memory"],
                    "hashlib.sha256 in memory")
    figure_of_times("sha256/payload_sha256_fd-vs-file", "payload_sha256_fd", size, t["ours"], t["file"],
                    "hashlib.sha256 over the file")
