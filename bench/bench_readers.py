"""The readers against plain file reads, over the same page-cached file
(1 GiB by default) into host memory (a cpu_malloc block, faulted in before
timing), all alternated in one run:
- gds_file_reader on the host table (positioned reads straight into the
  destination) with 1, 2 and 4 threads, one request per thread;
- nogds_file_reader with a 16 MiB bounce buffer and 1, 2 and 4 threads, with
  positioned reads and with the memory-mapped path;
- peers: one readinto into the same memory (the ratios are against it: where
  the destination lies against the page cache's pages changes the copy's
  speed by 10-20%, so every contender fills the same bytes), numpy.fromfile,
  and a single-threaded memcpy as the bandwidth ceiling.
By median of alternated rounds (at least 5). The goals: gds_file_reader with
one thread at least 1.0x readinto, the buffered reader with pread 0.9x."""
import ctypes
import os

import numpy as np

from common import GIB, alternate_times, figure_of_times, random_file, read_into, report_times, warm
from orvatensors import cpp

BOUNCE_KIB = 16 * 1024
THREADS = (1, 2, 4)


def split(size, parts):
    step = -(-size // parts)
    return [(off, min(step, size - off)) for off in range(0, size, step)]


def run(args):
    size = args.size or GIB
    path = random_file(args.workdir, size)
    warm(path)
    fd = os.open(path, os.O_RDONLY)
    address = cpp.cpu_malloc(size)
    try:
        ctypes.memset(address, 0, size)
        dst = cpp.gds_device_buffer(address, size, False)
        expected = np.fromfile(path, dtype=np.uint8)
        landed = np.ctypeslib.as_array((ctypes.c_uint8 * size).from_address(address))
        handle = cpp.gds_file_handle(path, False, False)

        def direct(reader, ranges):
            ids = [reader.submit_read(handle, dst, off, n, off, size) for off, n in ranges]
            assert [reader.wait_read(i) for i in ids] == [n for _, n in ranges]

        def buffered(reader, ranges):
            ids = [reader.submit_read(fd, dst, off, n, off) for off, n in ranges]
            assert [reader.wait_read(i) for i in ids] == [address + off for off, _ in ranges]

        ours = {}
        for threads in THREADS:
            reader = cpp.gds_file_reader(threads, False, -1)
            ours[f"gds-{threads}"] = (f"gds_file_reader, {threads} thread(s)",
                                      lambda r=reader, s=split(size, threads): direct(r, s))
        for use_mmap in (False, True):
            kind = "mmap" if use_mmap else "pread"
            for threads in THREADS:
                reader = cpp.nogds_file_reader(use_mmap, BOUNCE_KIB, threads, False, -1)
                ours[f"nogds-{kind}-{threads}"] = (f"nogds_file_reader {kind}, 16 MiB, {threads} thread(s)",
                                                   lambda r=reader, s=split(size, threads): buffered(r, s))
        for _, read in ours.values():
            landed[:1] ^= 1
            read()
            assert np.array_equal(landed, expected)

        contenders = {name: read for name, (_, read) in ours.items()}
        contenders["readinto"] = lambda: read_into(path, landed)
        contenders["fromfile"] = lambda: np.fromfile(path, dtype=np.uint8)
        contenders["memcpy"] = lambda: ctypes.memmove(address, expected.ctypes.data, size)
        t = alternate_times(contenders, max(args.repeat, 5))

        print(f"  {size / GIB:.2f} GiB page-cached file into host memory; ratios against one readinto")
        report_times("readinto (the same memory)", size, t["readinto"])
        report_times("numpy.fromfile", size, t["fromfile"])
        report_times("memcpy, one thread (ceiling)", size, t["memcpy"])
        for name, (label, _) in ours.items():
            figure_of_times(f"readers/{name}", label, size, t[name], t["readinto"], "readinto")
        del handle
    finally:
        cpp.cpu_free(address)
        os.close(fd)
