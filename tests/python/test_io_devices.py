"""Both readers, the device buffer and the file handle on their GPU paths,
over the project's doubles of the CUDA runtime and cuFile (each scenario in a
fresh interpreter: the loader's tables are process-wide)."""
import json
import textwrap

import pytest

from conftest import DATA
from gpu_doubles import run_with_doubles

pytestmark = pytest.mark.usefixtures("no_vendor_libraries")

# Shared head of the scenarios: `say` prints a result after flushing what the
# module printed, so the two streams keep their order.
PRELUDE = """
import ctypes, json, os, sys, threading, time
from orvatensors import cpp
from gpu_doubles import double_library
LIBC = ctypes.CDLL(None)
def say(value):
    LIBC.fflush(None)
    print("RESULT " + json.dumps(value), flush=True)
def wait_for(condition):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)
"""


def run(code, *variants, env=None):
    proc = run_with_doubles(PRELUDE + textwrap.dedent(code), *variants, env=env)
    results = [json.loads(line[7:]) for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    other = [line for line in proc.stdout.splitlines() if not line.startswith("RESULT ")]
    return results, other, proc.stderr


def test_buffered_reader_copies_through_the_runtime(data_path):
    results, printed, _ = run(f"""
        cpp.load_library_functions()
        rt = double_library("libcudart.so")
        data = open({data_path!r}, "rb").read()
        fd = os.open({data_path!r}, os.O_RDONLY)
        dev = cpp.gpu_malloc(len(data) + 8)
        dst = cpp.gds_device_buffer(dev, len(data) + 8, True)
        counts = []
        # bounce KiB, mmap, length: pieces of 64 KiB or less are followed by a synchronisation
        for kib, use_mmap, length in [(64, False, 65536), (65, False, 65537), (64, False, 65537),
                                      (128, True, 300_000), (64, True, 0)]:
            reader = cpp.nogds_file_reader(use_mmap, kib, 1, True, 0)
            rt.reset()
            result = reader.wait_read(reader.submit_read(fd, dst, 0, length, 8)) - dev
            assert cpp.read_buffer(dev + 8, length) == data[:length]
            del reader
            counts.append([result] + [rt.calls(s) for s in ("cudaMemcpy", "cudaDeviceSynchronize", "cudaSetDevice",
                                                            "cudaHostAlloc", "cudaFreeHost")])
        say(counts)

        # A failed allocation spends its identifier; the next request gets the one after it.
        reader = cpp.nogds_file_reader(False, 64, 2, True, -1)
        rt.fail("cudaHostAlloc", 2)
        say(reader.submit_read(fd, dst, 0, 10, 0))
        rt.fail("cudaHostAlloc", 0)
        second = reader.submit_read(fd, dst, 0, 10, 0)
        try:
            reader.wait_read(1)
        except IndexError:
            landed = reader.wait_read(second) - dev
            third = reader.submit_read(fd, dst, 0, 10, 0)
            say([second, landed, third, reader.wait_read(third) - dev])
        rt.fail("cudaMemcpy", 700)
        say(reader.wait_read(reader.submit_read(fd, dst, 0, 10, 0)))
        rt.fail("cudaMemcpy", 0)
        say([rt.live("host"), cpp.get_cpp_metrics().bounce_buffer_bytes])
        del reader
        say([rt.live("host"), cpp.get_cpp_metrics().bounce_buffer_bytes])
        cpp.gpu_free(dev)
    """, "cudart")
    # result, cudaMemcpy, cudaDeviceSynchronize, cudaSetDevice, cudaHostAlloc, cudaFreeHost
    assert results[0] == [[8, 1, 1, 1, 1, 1], [8, 1, 0, 1, 1, 1], [8, 2, 2, 1, 1, 1], [8, 3, 1, 1, 1, 1],
                          [8, 0, 0, 1, 1, 1]]
    assert results[1:] == [-1, [2, 0, 3, 0], 0, [1, 65536], [0, 0]]
    assert len(printed) == 2 and printed[0] == "nogds_file_reader.submit_read: cudaHostAlloc(65536) failed"
    assert printed[1].startswith("nogds_file_reader._thread: cudaMemcpy(0x")
    assert printed[1].endswith(", 0) failed, err=700")


def test_a_busy_slot_holds_back_the_next_submission(data_path):
    results, _, _ = run(f"""
        cpp.load_library_functions()
        rt, cufile = double_library("libcudart.so"), double_library("libcufile.so.0")
        fd = os.open({data_path!r}, os.O_RDONLY)
        dev = cpp.gpu_malloc(300_000)
        dst = cpp.gds_device_buffer(dev, 300_000, True)
        cpp.set_gil_release(True)

        def blocked_submission(symbol, calls_in_flight, submit):
            # The workers of the first requests are stopped inside symbol.
            wait_for(lambda: rt.calls(symbol) + cufile.calls(symbol) == calls_in_flight)
            done = []
            thread = threading.Thread(target=lambda: done.append(submit()))
            thread.start()
            thread.join(0.3)
            held = thread.is_alive()
            (rt if symbol.startswith("cuda") else cufile).release(symbol)
            thread.join()
            return [held, done[0]]

        rt.hold("cudaMemcpy")
        reader = cpp.nogds_file_reader(False, 64, 2, True, 0)
        first = [reader.submit_read(fd, dst, 0, 1000, 0), reader.submit_read(fd, dst, 1000, 1000, 1000)]
        say(blocked_submission("cudaMemcpy", 2, lambda: reader.submit_read(fd, dst, 2000, 1000, 2000))
            + [reader.wait_read(i) - dev for i in (1, 2, 3)])

        cufile.hold("cuFileRead")
        reader = cpp.gds_file_reader(1, True, 0)
        def submit(offset):
            fh = cpp.gds_file_handle({data_path!r}, False, True)
            return reader.submit_read(fh, dst, offset, 1000, offset, 300_000)
        first = submit(0)  # the Python handle is gone; the worker holds the file
        live = cufile.live("handles")
        say(blocked_submission("cuFileRead", 1, lambda: submit(1000))
            + [live, reader.wait_read(1), reader.wait_read(2)])
        del reader
        say(cufile.live("handles"))
        cpp.gpu_free(dev)
    """, "cudart", "cufile")
    assert results == [[True, 3, 0, 1000, 2000], [True, 2, 1, 1000, 1000], 0]


def test_direct_reader_reads_through_the_driver(data_path, tmp_path):
    log = tmp_path / "calls.log"
    results, printed, errors = run(f"""
        cpp.load_library_functions()
        cufile = double_library("libcufile.so.0")
        n = {len(DATA)}
        data = open({data_path!r}, "rb").read()
        dev = cpp.gpu_malloc(n)
        dst = cpp.gds_device_buffer(dev, n, True)
        fh = cpp.gds_file_handle({data_path!r}, False, True)
        reader = cpp.gds_file_reader(2, True, 0)
        out = []
        # read_limit, offset, length, file_size: short driver reads are continued
        for limit, offset, length, file_size in [(0, 0, n, n), (100_000, 0, n, n), (0, n - 600, 1000, 10**9),
                                                 (0, 10, 10, 10), (0, 0, 0, n)]:
            cufile.set("read_limit", limit)
            cufile.reset()
            got = reader.wait_read(reader.submit_read(fh, dst, offset, length, 0, file_size))
            landed = cpp.read_buffer(dev, max(got, 0)) == data[offset:offset + got]
            out.append([got, cufile.calls("cuFileRead"), landed])
        cufile.fail("cuFileRead", -5)
        out.append(reader.wait_read(reader.submit_read(fh, dst, 0, 10, 0, n)))
        cufile.fail("cuFileRead", 0)
        say(out)

        # Registration of the destination, and memmove through the runtime's copy.
        say([dst.cufile_register(0, n), dst.cufile_register(0, 16), dst.cufile_deregister(0),
             dst.cufile_deregister(0), cufile.live("buffers")])
        tmp_address = cpp.gpu_malloc(100)
        tmp = cpp.gds_device_buffer(tmp_address, 100, True)
        before = cpp.read_buffer(dev, 100)
        say([dst.memmove(1, 0, tmp, 100), cpp.read_buffer(dev + 1, 100) == before])
        del fh, reader
        say(cufile.live("handles"))
        cpp.gpu_free(tmp_address)
        cpp.gpu_free(dev)
    """, "cudart", "cufile", env={"ORVATENSORS_DOUBLE_LOG": str(log)})
    n = len(DATA)
    assert results == [[[n, 1, True], [n, 3, True], [600, 2, True], [0, 0, True], [0, 0, True], -1],
                       [0, -1, 0, -1, 0], [0, True], 0]
    errors = errors.splitlines()
    assert errors[:2] == ["gds_file_reader._thread: cuFileRead returned an error: errno=5",
                          "gds_device_buffer.cufile_register: cuFileBufRegister returned an error = 5003"]
    assert errors[2].startswith("gds_device_buffer.cufile_deregister: cuFileBufDeregister (0x")
    assert errors[2].endswith(") returned an error=5002") and len(errors) == 3
    assert printed == []
    calls = log.read_text().splitlines()
    reads = [line for line in calls if line.startswith("cuFileRead")]
    # Continued reads ask for the rest at the next file and buffer offsets.
    assert "size=200000 file_offset=100000 buffer_offset=100000" in reads[2]
    copies = [line for line in calls if line.startswith("cudaMemcpy ")]
    assert len(copies) == 2 and all("count=100 kind=4" in line for line in copies)


def test_gpu_objects_before_the_loader_has_run(data_path):
    results, printed, _ = run(f"""
        host = cpp.cpu_malloc(4096)
        dst = cpp.gds_device_buffer(host, 4096, True)
        fd = os.open({data_path!r}, os.O_RDONLY)
        reader = cpp.nogds_file_reader(False, 64, 1, True, -1)
        fh = cpp.gds_file_handle({data_path!r}, False, True)
        direct = cpp.gds_file_reader(1, True, -1)
        say([dst.cufile_register(0, 10), dst.memmove(0, 1, dst, 10), reader.submit_read(fd, dst, 0, 10, 0),
             direct.wait_read(direct.submit_read(fh, dst, 0, 4096, 0, 10**9)),
             cpp.read_buffer(host, 4096) == open({data_path!r}, "rb").read(4096)])
        cpp.cpu_free(host)
    """)
    assert results == [[0, -1, -1, 4096, True]]
    assert printed == ["gds_device_buffer.memmove: no GPU runtime is loaded",
                       "nogds_file_reader.submit_read: cudaHostAlloc(65536) failed: no GPU runtime is loaded"]
