"""The readers against plain file reads, over the same page-cached 1 GiB file
into host memory (a cpu_malloc block, faulted in before timing), in one run:
- gds_file_reader on the host table (positioned reads straight into the
  destination) with 1, 2 and 4 threads, one request per thread;
- nogds_file_reader with a 16 MiB bounce buffer and 1, 2 and 4 threads, with
  positioned reads and with the memory-mapped path;
- peers: numpy.fromfile, readinto of a preallocated buffer, and a
  single-threaded memcpy of 1 GiB as the bandwidth ceiling.
"""
import ctypes
import os

import numpy as np

from common import GIB, MIB, best_time, make_file, report, warm
from orvatensors import cpp

BOUNCE_KIB = 16 * 1024


def split(size, parts):
    step = -(-size // parts)
    return [(off, min(step, size - off)) for off in range(0, size, step)]


def run(args):
    path = make_file(os.path.join(args.workdir, "payload-1g.bin"), GIB)
    warm(path)
    size = os.path.getsize(path)
    fd = os.open(path, os.O_RDONLY)
    address = cpp.cpu_malloc(size)
    try:
        ctypes.memset(address, 0, size)
        dst = cpp.gds_device_buffer(address, size, False)
        expected = np.fromfile(path, dtype=np.uint8)
        landed = np.ctypeslib.as_array((ctypes.c_uint8 * size).from_address(address))

        # Peers.
        preallocated = np.zeros(size, dtype=np.uint8)

        def readinto():
            with open(path, "rb", buffering=0) as f:
                view = memoryview(preallocated)
                done = 0
                while done < size:
                    done += f.readinto(view[done:])

        t_fromfile = best_time(lambda: np.fromfile(path, dtype=np.uint8), args.repeat)
        t_readinto = best_time(readinto, args.repeat)
        t_memcpy = best_time(lambda: ctypes.memmove(address, expected.ctypes.data, size), args.repeat)
        best_peer = min(t_fromfile, t_readinto)
        peer = "numpy.fromfile" if t_fromfile < t_readinto else "readinto"
        print(f"  {size / GIB:.0f} GiB page-cached file into host memory; ratios against the best peer ({peer})")
        report("numpy.fromfile", size, t_fromfile)
        report("readinto (preallocated)", size, t_readinto)
        report("memcpy 1 GiB, one thread (ceiling)", size, t_memcpy, best_peer, peer)

        fh = cpp.gds_file_handle(path, False, False)
        for threads in (1, 2, 4):
            reader = cpp.gds_file_reader(threads, False, -1)
            ranges = split(size, threads)

            def direct():
                ids = [reader.submit_read(fh, dst, off, n, off, size) for off, n in ranges]
                assert [reader.wait_read(i) for i in ids] == [n for _, n in ranges]

            landed[:1] ^= 1
            direct()
            assert np.array_equal(landed, expected)
            report(f"gds_file_reader, {threads} thread(s)", size, best_time(direct, args.repeat), best_peer, peer)
        del fh

        for use_mmap in (False, True):
            for threads in (1, 2, 4):
                reader = cpp.nogds_file_reader(use_mmap, BOUNCE_KIB, threads, False, -1)
                ranges = split(size, threads)

                def buffered():
                    ids = [reader.submit_read(fd, dst, off, n, off) for off, n in ranges]
                    assert [reader.wait_read(i) for i in ids] == [address + off for off, _ in ranges]

                landed[:1] ^= 1
                buffered()
                assert np.array_equal(landed, expected)
                label = f"nogds_file_reader {'mmap' if use_mmap else 'pread'}, 16 MiB, {threads} thread(s)"
                report(label, size, best_time(buffered, args.repeat), best_peer, peer)
                del reader
    finally:
        cpp.cpu_free(address)
        os.close(fd)
