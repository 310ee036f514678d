"""Device buffer, file handle and both readers over host memory (the host
function table): no GPU library is involved."""
import ctypes
import os
import threading

import pytest

from conftest import DATA, HostMemory, longest_stall
from orvatensors import cpp

LIBC = ctypes.CDLL(None)


class Destination(HostMemory):
    """Host memory that the readers fill, named by a device buffer."""

    def __init__(self, size, fill=0xEE):
        super().__init__(size, fill)
        self.buffer = cpp.gds_device_buffer(self.address, size, False)


def printed(capfd):
    """Everything printed so far, C library buffers included."""
    LIBC.fflush(None)
    captured = capfd.readouterr()
    return captured.out + captured.err


@pytest.fixture
def data_fd(write_bytes, open_fd):
    path = write_bytes(DATA)
    return open_fd(path)


def nogds_read(reader, fd, dst, offset, length, ptr_off=0):
    return reader.wait_read(reader.submit_read(fd, dst.buffer, offset, length, ptr_off))


# --- device buffer ---------------------------------------------------------

@pytest.mark.parametrize("dst_off, src_off, length", [(1, 0, 100), (0, 1, 100), (10, 10, 50), (0, 150, 150)])
def test_memmove_matches_a_host_memmove(dst_off, src_off, length):
    region = Destination(300)
    ctypes.memmove(region.address, DATA, 300)
    tmp = Destination(length)
    assert region.buffer.memmove(dst_off, src_off, tmp.buffer, length) == 0
    expected = bytearray(DATA[:300])
    expected[dst_off:dst_off + length] = DATA[src_off:src_off + length]
    assert region.bytes() == bytes(expected)


@pytest.mark.parametrize("size, dst_off, src_off, tmp_size, length, message", [
    (0, 1, 0, 0, 0, "length is smaller than request dst_off, tmp.length=0, _dst_off=1"),
    (100, 0, 101, 64, 0, "length is smaller than request dst_off, tmp.length=64, _src_off=101"),
    (100, 0, 0, 10, 11, "tmp is smaller than request length, tmp.length=10, length=11"),
    (100, 90, 0, 64, 20, "range runs past the end of the buffer"),
    (100, 50, 0, 2**64 - 1, 2**64 - 10, "range runs past the end of the buffer"),  # the sum would wrap
])
def test_memmove_refusals(capfd, size, dst_off, src_off, tmp_size, length, message):
    region = Destination(size)
    before = region.bytes()
    tmp = cpp.gds_device_buffer(0, tmp_size, False)  # refused before it is touched
    assert region.buffer.memmove(dst_off, src_off, tmp, length) == -1
    assert f"gds_device_buffer.memmove: {message}" in printed(capfd)
    assert region.bytes() == before


def test_buffer_accessors_and_host_registration(capfd):
    empty = cpp.gds_device_buffer(0, 0, False)
    assert empty.memmove(0, 0, empty, 0) == 0
    dst = Destination(64)
    assert (dst.buffer.get_base_address(), dst.buffer.get_length()) == (dst.address, 64)
    assert dst.buffer.cufile_register(10**12, 10**12) == 0
    assert dst.buffer.cufile_deregister(7) == 0
    assert printed(capfd) == ""
    cpp.set_debug_log(True)
    try:
        dst.buffer.cufile_register(8, 16)
    finally:
        cpp.set_debug_log(False)
    assert f"[DEBUG] gds_device_buffer.cufile_register: addr={hex(dst.address + 8)}, offset=8, length=16, register=" \
        in printed(capfd)


# --- file handle -----------------------------------------------------------

def test_file_handle_open_failures(tmp_path):
    with pytest.raises(RuntimeError, match=r"^raw_gds_file_handle: open returned an error = 2$"):
        cpp.gds_file_handle(str(tmp_path / "missing"), False, False)
    with pytest.raises(RuntimeError, match=r"= 22$"):  # a NUL would name another file
        cpp.gds_file_handle(str(tmp_path / "x") + "\0ignored", False, False)


def test_file_handle_closes_its_descriptor(data_path):
    before = set(os.listdir("/proc/self/fd"))
    fh = cpp.gds_file_handle(data_path, False, False)
    assert len(set(os.listdir("/proc/self/fd")) - before) == 1
    del fh
    assert set(os.listdir("/proc/self/fd")) == before


# --- constructors ----------------------------------------------------------

@pytest.mark.parametrize("make, message", [
    (lambda: cpp.nogds_file_reader(False, 1024, 0, False, -1), "max_threads must be at least 1, got 0"),
    (lambda: cpp.nogds_file_reader(False, 1024, -3, False, -1), "max_threads must be at least 1, got -3"),
    (lambda: cpp.nogds_file_reader(False, 0, 2, False, -1), "bounce_buffer_kib must be at least 1, got 0"),
    (lambda: cpp.nogds_file_reader(False, 2**64 - 1, 1, False, -1), "too large"),
    (lambda: cpp.gds_file_reader(0, False, -1), "max_threads must be at least 1, got 0"),
])
def test_constructors_refuse_meaningless_sizes(make, message):
    with pytest.raises(ValueError, match=message):
        make()


# --- readers over host memory ----------------------------------------------

@pytest.mark.parametrize("use_mmap, kib, threads", [(False, 64, 3), (True, 64, 3), (False, 1, 1), (True, 1000, 2)])
def test_buffered_reader_fills_host_memory(data_fd, use_mmap, kib, threads):
    dst = Destination(len(DATA) + 100)
    reader = cpp.nogds_file_reader(use_mmap, kib, threads, False, -1)
    # Unaligned offsets, pieces of several slots, the last range up to the end of the file.
    ranges = [(0, 7, 100), (7, 50_001, 107), (50_008, 4093, 50_108), (54_101, len(DATA) - 54_101, 54_201)]
    ids = [reader.submit_read(data_fd, dst.buffer, off, n, ptr) for off, n, ptr in ranges]
    assert ids == [1, 2, 3, 4]
    assert [reader.wait_read(i) for i in ids] == [dst.address + ptr for _, _, ptr in ranges]
    assert dst.bytes() == b"\xee" * 100 + DATA


def test_direct_reader_fills_host_memory(data_path):
    dst = Destination(len(DATA))
    fh = cpp.gds_file_handle(data_path, False, False)
    reader = cpp.gds_file_reader(2, False, -1)
    cut = 123_457
    ids = [reader.submit_read(fh, dst.buffer, 0, cut, 0, len(DATA)),
           reader.submit_read(fh, dst.buffer, cut, len(DATA) - cut, cut, len(DATA)),
           reader.submit_read(fh, dst.buffer, 0, 0, 0, len(DATA))]
    assert ids == [1, 2, 3]
    del fh  # the workers hold the file
    assert [reader.wait_read(i) for i in ids] == [cut, len(DATA) - cut, 0]
    assert dst.bytes() == DATA


@pytest.mark.parametrize("use_mmap, offset, length, ptr_off, dst_size, ok, line", [
    (False, 100, 0, 5, 10, True, None),
    (True, 100, 0, 5, 10, True, None),  # an empty mapping would fail; an empty read does not
    (True, len(DATA), 0, 0, 0, True, None),
    (False, len(DATA) - 600, 1000, 0, 1000, False, f"offset={len(DATA) - 600}, count=0, l=1000), c=600"),
    (True, len(DATA) - 600, 1000, 0, 1000, False, "runs past the end of the file"),
    (True, 2**62, 1, 0, 10, False, "runs past the end of the file"),
    (False, 0, 100, 11, 110, False, "destination refused: out of bound access: 0x"),
    (True, 0, 100, 2**64 - 1, 110, False, "request offset=18446744073709551615, request length=100"),
    (False, -1, 10, 0, 10, False, f"offset={2**64 - 1}, count=0, l=10), c=-1"),
    (True, 0, -10, 0, 10, False, None),
])
def test_buffered_reader_edges(capfd, data_fd, use_mmap, offset, length, ptr_off, dst_size, ok, line):
    dst = Destination(dst_size)
    reader = cpp.nogds_file_reader(use_mmap, 64, 2, False, -1)
    assert nogds_read(reader, data_fd, dst, offset, length, ptr_off) == (dst.address + ptr_off if ok else 0)
    out = printed(capfd)
    if line is None:
        assert out == ""
    else:
        assert line in out and len(out.splitlines()) == 1, out


@pytest.mark.parametrize("offset, length, ptr_off, file_size, dst_size, result, line", [
    (100, 50, 0, 100, 50, 0, None),                     # offset at the end the caller knows
    (len(DATA) - 600, 1000, 0, 10**9, 1000, 600, None),  # the file ends first
    (0, 0, 0, 10, 0, 0, None),
    (0, 100, 1, 10**9, 100, -1, "gds_file_reader._thread: destination refused: out of bound access: 0x"),
])
def test_direct_reader_edges(capfd, data_path, offset, length, ptr_off, file_size, dst_size, result, line):
    dst = Destination(dst_size)
    fh = cpp.gds_file_handle(data_path, False, False)
    reader = cpp.gds_file_reader(1, False, -1)
    assert reader.wait_read(reader.submit_read(fh, dst.buffer, offset, length, ptr_off, file_size)) == result
    out = printed(capfd)
    assert (out == "") if line is None else (line in out and len(out.splitlines()) == 1), out
    if result > 0:
        assert dst.bytes()[:result] == DATA[offset:offset + result]


def test_unknown_identifiers_are_refused_at_once(data_fd, data_path):
    dst = Destination(len(DATA))
    nogds = cpp.nogds_file_reader(False, 64, 2, False, -1)
    first = nogds.submit_read(data_fd, dst.buffer, 0, 10, 0)
    assert nogds.wait_read(first) == dst.address
    fh = cpp.gds_file_handle(data_path, False, False)
    gds = cpp.gds_file_reader(2, False, -1)
    gds_first = gds.submit_read(fh, dst.buffer, 0, 10, 0, len(DATA))
    assert gds.wait_read(gds_first) == 10
    for thread_id in (first, 0, -1, -(2**31), 2, 2**31 - 1):
        with pytest.raises(IndexError, match=r"^nogds_file_reader.wait_read: no pending or finished request"):
            nogds.wait_read(thread_id)
        with pytest.raises(IndexError, match=r"^map::at$"):
            gds.wait_read(thread_id)


def test_bounce_buffer_size_is_counted_while_the_reader_lives(data_fd):
    base = cpp.get_cpp_metrics().bounce_buffer_bytes
    reader = cpp.nogds_file_reader(False, 1000, 3, False, -1)
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == base
    dst = Destination(10)
    reader.wait_read(reader.submit_read(data_fd, dst.buffer, 0, 10, 0))
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == base + 1026048  # 3 slots of 334 KiB
    del reader
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == base


def test_debug_lines_of_the_readers(capfd, data_fd, data_path):
    cpp.set_debug_log(True)
    try:
        dst = Destination(70_000)
        reader = cpp.nogds_file_reader(True, 64, 1, False, -1)
        assert nogds_read(reader, data_fd, dst, 0, 70_000) == dst.address
        del reader
        fh = cpp.gds_file_handle(data_path, False, False)
        reader = cpp.gds_file_reader(1, False, -1)
        assert reader.wait_read(reader.submit_read(fh, dst.buffer, 5, 9, 0, len(DATA))) == 9
        del fh, reader
    finally:
        cpp.set_debug_log(False)
    lines = printed(capfd).splitlines()
    # The submission's own line and its worker's lines may interleave.
    nogds, gds = sorted(lines[:7]), lines[7:]
    assert [line.split(",")[0] for line in nogds[:3]] == [
        "[DEBUG] cudaFreeHost", "[DEBUG] nogds_file_reader._thread: mmap",
        "[DEBUG] nogds_file_reader._thread: read (mmap=1)"]
    assert ", count=65536, c=65536, copy=" in nogds[2] and ", count=70000, c=4464, copy=" in nogds[3]
    assert nogds[4].startswith("[DEBUG] nogds_file_reader.submit_read #3, thread_id=1")
    assert nogds[5].startswith("[DEBUG] nogds_file_reader.submit_read: cudaHostAlloc, addr=0x")
    assert ", size=65536, elapsed=" in nogds[5]
    assert nogds[6].startswith("[DEBUG] ~nogds_file_reader: elapsed=") and lines[6] == nogds[6]
    assert [line.split(":")[0] for line in gds] == [
        "[DEBUG] raw_gds_file_handle", "[DEBUG] gds_file_reader._thread", "[DEBUG] gds_file_reader._thread",
        "[DEBUG] ~raw_gds_file_handle", "[DEBUG] ~raw_gds_file_handle"], lines
    assert "cuFileRead(fh, " in gds[1] and "length=9, off=5, ptr_off=0, count=0)=9" in gds[1]
    assert ", offset=5, length=9, count=9, read=" in gds[2]
    # Deregistration before the close.
    assert gds[3].startswith("[DEBUG] ~raw_gds_file_handle: cuFileHandleDeregister: cf_handle=0x")
    assert gds[4].startswith("[DEBUG] ~raw_gds_file_handle: close: fd=")


# --- the interpreter lock and concurrent callers ---------------------------

@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    # Slow reads (about 300 MB/s) that cost neither disk space nor page cache.
    path = "/dev/urandom"
    size = 64 << 20
    fd = os.open(path, os.O_RDONLY)
    address = cpp.cpu_malloc(size)
    yield str(path), fd, size, cpp.gds_device_buffer(address, size, False)
    cpp.cpu_free(address)
    os.close(fd)


@pytest.mark.parametrize("switch", [False, True])
@pytest.mark.parametrize("kind", ["nogds", "gds"])
def test_reader_calls_release_the_lock_only_with_the_switch(large_file, kind, switch):
    path, fd, size, dst = large_file
    if kind == "nogds":
        reader = cpp.nogds_file_reader(False, 64, 1, False, -1)  # small pieces: a slow request

        def submit():
            return reader.submit_read(fd, dst, 0, size, 0)
    else:
        fh = cpp.gds_file_handle(path, False, False)
        reader = cpp.gds_file_reader(1, False, -1)

        def submit():
            return reader.submit_read(fh, dst, 0, size, 0, size)
    ids = [submit()]
    cpp.set_gil_release(switch)
    try:
        # With one slot the second submission waits for the first request.
        for work in (lambda: ids.append(submit()), lambda: reader.wait_read(ids[1])):
            duration, stall = longest_stall(work)
            assert (stall < duration / 2) if switch else (stall > duration / 2), (kind, duration, stall)
    finally:
        cpp.set_gil_release(False)
    reader.wait_read(ids[0])


@pytest.mark.parametrize("kind", ["nogds", "nogds-mmap", "gds"])
def test_concurrent_python_callers_of_one_reader(data_fd, data_path, kind):
    piece = 1000
    dst = Destination(len(DATA))
    if kind == "gds":
        fh = cpp.gds_file_handle(data_path, False, False)
        reader = cpp.gds_file_reader(3, False, -1)

        def read(off):
            return reader.wait_read(reader.submit_read(fh, dst.buffer, off, piece, off, len(DATA))) == piece
    else:
        reader = cpp.nogds_file_reader(kind.endswith("mmap"), 12, 3, False, -1)

        def read(off):
            return nogds_read(reader, data_fd, dst, off, piece, off) == dst.address + off
    failures = []

    def caller(first):
        for off in range(first * piece, len(DATA) - piece + 1, 4 * piece):
            if not read(off):
                failures.append(off)

    cpp.set_gil_release(True)
    try:
        threads = [threading.Thread(target=caller, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        cpp.set_gil_release(False)
    assert failures == []
    assert dst.bytes() == DATA
