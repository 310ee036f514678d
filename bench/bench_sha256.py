"""payload_sha256_fd over a page-cached file (1 GiB by default) against
hashlib.sha256 over the same bytes already in memory, and against
hashlib.sha256 reading the file in 16 MiB blocks."""
import hashlib
import os

from common import GIB, MIB, alternate, figure, random_file, read_into, report, warm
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
        t = alternate({"ours": lambda: cpp.payload_sha256_fd(fd, "bench", 0, size),
                       "memory": lambda: hashlib.sha256(in_memory).digest(),
                       "file": lambda: hashlib_over_file(path)}, args.repeat)
    finally:
        os.close(fd)
    report("hashlib.sha256 (bytes in memory)", size, t["memory"])
    report("hashlib.sha256 (readinto 16 MiB blocks)", size, t["file"])
    figure("sha256/payload_sha256_fd", "payload_sha256_fd", size, t["ours"], t["memory"],
           "hashlib.sha256 in memory")
    figure("sha256/payload_sha256_fd-vs-file", "payload_sha256_fd", size, t["ours"], t["file"],
           "hashlib.sha256 over the file")
