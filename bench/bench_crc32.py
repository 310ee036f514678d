"""payload_crc32_fd against zlib.crc32 over the same page-cached file (1 GiB
by default), the peer reading it in 16 MiB blocks."""
import os
import zlib

from common import GIB, MIB, alternate, figure, random_file, report, warm
from orvatensors import cpp

BLOCK = 16 * MIB


def zlib_over_file(path):
    crc = 0
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            crc = zlib.crc32(view[:n], crc)
    return crc


def run(args):
    size = args.size or GIB
    path = random_file(args.workdir, size)
    warm(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert cpp.payload_crc32_fd(fd, "bench", 0, size) == zlib_over_file(path)
        t = alternate({"ours": lambda: cpp.payload_crc32_fd(fd, "bench", 0, size),
                       "zlib": lambda: zlib_over_file(path)}, args.repeat)
    finally:
        os.close(fd)
    report("zlib.crc32 (readinto 16 MiB blocks)", size, t["zlib"])
    figure("crc32/payload_crc32_fd", "payload_crc32_fd", size, t["ours"], t["zlib"], "zlib.crc32")
