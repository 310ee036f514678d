"""payload_crc32_fd against zlib.crc32 and payload_sha256_fd against hashlib.sha256,
over the same page-cached 1 GiB file, each peer reading it in 16 MiB blocks."""
import hashlib
import os
import zlib

from common import GIB, MIB, best_time, make_file, report, warm
from orvatensors import cpp

BLOCK = 16 * MIB


def peer_over_file(path, update, start):
    state = start
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            state = update(state, view[:n])
    return state


def run(args):
    path = make_file(os.path.join(args.workdir, "payload-1g.bin"), GIB)
    warm(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        ours = cpp.payload_crc32_fd(fd, "bench", 0, size)
        peer = peer_over_file(path, lambda s, b: zlib.crc32(b, s), 0)
        assert ours == peer, (hex(ours), hex(peer))
        t_ours = best_time(lambda: cpp.payload_crc32_fd(fd, "bench", 0, size), args.repeat)
        t_peer = best_time(lambda: peer_over_file(path, lambda s, b: zlib.crc32(b, s), 0), args.repeat)
        report("zlib.crc32 (readinto 16 MiB blocks)", size, t_peer)
        report("payload_crc32_fd", size, t_ours, t_peer, "zlib.crc32")

        def hashlib_file():
            h = hashlib.sha256()
            peer_over_file(path, lambda s, b: h.update(b), None)
            return h.digest()

        assert cpp.payload_sha256_fd(fd, "bench", 0, size) == hashlib_file()
        t_ours = best_time(lambda: cpp.payload_sha256_fd(fd, "bench", 0, size), args.repeat)
        t_peer = best_time(hashlib_file, args.repeat)
        report("hashlib.sha256 (readinto 16 MiB blocks)", size, t_peer)
        report("payload_sha256_fd", size, t_ours, t_peer, "hashlib.sha256")
    finally:
        os.close(fd)
