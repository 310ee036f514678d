"""Faults that hostile files, changing files and hostile callers could once
cause: memory committed for sizes only a header claims, a writer that
destroys its own source, a changing description list, a shrinking mapped
file, messages that lost their text, and a waiter that held up every other
thread."""
import json
import os
import struct
import textwrap
import threading

import pytest

from conftest import peak_memory
from gpu_doubles import run_with_doubles, skip_if_vendor_libraries_installed
from orva_bytes import ARRAY, U8, container, parse_buffer, parse_fd, tensor
from orvatensors import cpp

def test_frame_header_alone_commits_no_memory(tmp_path):
    # A frame header announcing 2 GiB with no block behind it: the decode
    # fails without faulting in the 2 GiB its header promised.
    logical = 2 << 30
    frame = struct.pack("<IB", 0xFD2FB528, 0xC0) + struct.pack("<Q", logical)  # single segment, 8-byte size
    path = tmp_path / "frame.bin"
    path.write_bytes(frame)
    message, grown = peak_memory(
        f"fd = os.open({str(path)!r}, os.O_RDONLY)",
        f"cpp.decode_payload_fd(fd, 'frame.bin', 'w', 0, {len(frame)}, {logical}, 1, 1, 0, 0, bytes(32), 0, False)")
    assert message.startswith("RuntimeError: ORVA ZSTD payload decompression failed"), message
    assert grown < 64


def test_encoder_checks_the_source_range_before_allocating(tmp_path):
    source = tmp_path / "small.bin"
    source.write_bytes(b"0123456789")
    for claimed in (2**40, 2**33):
        message, grown = peak_memory("", (
            f"cpp.encode_file_tensors({str(tmp_path / 'out.bin')!r}, [dict(name='t', logical_dtype='U8', "
            f"shape=[{claimed}], logical_nbytes={claimed}, stored_nbytes=0, src_filename={str(source)!r}, "
            f"src_offset=0)], 1, 3, 1.0)"))
        assert message == f"RuntimeError: {source}: failed to read ORVA tensor payload"
        assert grown < 64


def nested_arrays(levels, file_bytes):
    """Metadata whose arrays nest `levels` deep, each announcing as many
    elements as the bytes left could hold, padded to file_bytes."""
    count = file_bytes // 12
    body = bytearray()
    for _ in range(levels):
        body += struct.pack("<IQ", ARRAY, count)
    data = bytearray(container(metadata_count=1).data[:24])
    data += struct.pack("<Q", 1) + b"k" + struct.pack("<I", ARRAY) + body
    return bytes(data + bytes(file_bytes - len(data)))


def test_nested_array_reservations_are_bounded_together(tmp_path):
    path = tmp_path / "nested.orva"
    path.write_bytes(nested_arrays(65, 12 << 20))
    message, grown = peak_memory(
        f"fd = os.open({str(path)!r}, os.O_RDONLY)",
        f"cpp.parse_metadata_fd(fd, 'nested.orva', {12 << 20})")
    assert message == "RuntimeError: nested.orva: ORVA metadata arrays are nested deeper than 64 levels"
    assert grown < 100


def describe(name, source, nbytes=4, offset=0):
    return dict(name=name, logical_dtype="U8", shape=[nbytes], logical_nbytes=nbytes, stored_nbytes=nbytes,
                payload_offset=offset, src_filename=str(source), src_offset=offset)


@pytest.mark.parametrize("writer", ["write_file", "encode_file_tensors"])
def test_writers_refuse_to_overwrite_their_own_source(tmp_path, writer):
    path = tmp_path / "model.orva"
    original = b"payload!" * 4
    path.write_bytes(original)
    link = tmp_path / "alias.orva"
    os.link(path, link)
    for output in (path, link):
        if writer == "write_file":
            call = lambda: cpp.write_file(str(output), [describe("t", path)], {}, 32)  # noqa: E731
        else:
            call = lambda: cpp.encode_file_tensors(str(output), [describe("t", path)], 1, 3, 1.0)  # noqa: E731
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == f"{output}: output file is also the tensor source {path}"
        assert path.read_bytes() == original


def test_encoder_reads_a_snapshot_of_a_list_that_changes(tmp_path):
    source = tmp_path / "src.bin"
    source.write_bytes(bytes(range(16)))
    tensors = []

    class Clearing(dict):
        def __getitem__(self, key):
            tensors.clear()
            tensors.extend([None] * 1000)
            return super().__getitem__(key)

    tensors += [Clearing(describe("a", source, 8)), describe("b", source, 8, 8)]
    out = tmp_path / "out.bin"
    result = cpp.encode_file_tensors(str(out), tensors, 0, 3, 1.0)
    assert [d["name"] for d in result] == ["a", "b"]
    assert out.read_bytes() == bytes(range(16))


@pytest.mark.parametrize("name, shown", [
    (b"a\0b", "a\0b"),
    (b"bad\xff\xfe", "bad\\xff\\xfe"),
])
@pytest.mark.parametrize("parse", [parse_buffer, parse_fd])
def test_messages_keep_names_with_nul_and_invalid_bytes(parse, name, shown):
    data = container([tensor(name), tensor(name)]).data
    with pytest.raises(RuntimeError) as error:
        parse(cpp, data)
    assert str(error.value) == f"t.orva: duplicate tensor name: {shown}"


def test_writer_message_keeps_a_name_with_nul(tmp_path):
    source = tmp_path / "src.bin"
    source.write_bytes(bytes(4))
    bad = dict(describe("a\0b", source), logical_nbytes=5)
    with pytest.raises(RuntimeError) as error:
        cpp.write_file(str(tmp_path / "out.orva"), [bad], {}, 32)
    assert str(error.value) == "ORVA tensor a\0b logical_nbytes does not match dtype and shape"


PRELUDE = """
import ctypes, json, os, threading, time
from orvatensors import cpp
from gpu_doubles import double_library
def wait_for(condition):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)
"""


@pytest.fixture
def no_vendor_libraries():
    skip_if_vendor_libraries_installed()


def run_doubles(code, *variants):
    proc = run_with_doubles(PRELUDE + textwrap.dedent(code), *variants)
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith(("[", "{"))], proc.stdout


def test_mapped_file_that_shrinks_fails_the_request(no_vendor_libraries, tmp_path):
    path = tmp_path / "shrinking.bin"
    path.write_bytes(os.urandom(256 << 10))
    results, printed = run_doubles(f"""
        cpp.load_library_functions()
        rt = double_library("libcudart.so")
        fd = os.open({str(path)!r}, os.O_RDONLY)
        dev = cpp.gpu_malloc(256 << 10)
        dst = cpp.gds_device_buffer(dev, 256 << 10, True)
        reader = cpp.nogds_file_reader(True, 64, 1, True, -1)
        rt.hold("cudaMemcpy")
        request = reader.submit_read(fd, dst, 0, 256 << 10, 0)
        wait_for(lambda: rt.calls("cudaMemcpy") >= 1)
        os.truncate({str(path)!r}, 0)
        rt.release("cudaMemcpy")
        print(json.dumps([reader.wait_read(request)]), flush=True)
        del reader, dst
        cpp.gpu_free(dev)
    """, "cudart")
    assert results == [[0]]
    assert "could not be read at count=65536: the file no longer holds it" in printed


def test_waiting_for_a_slow_request_holds_up_no_other_thread(no_vendor_libraries, tmp_path):
    path = tmp_path / "data.bin"
    data = os.urandom(4096)
    path.write_bytes(data)
    results, _ = run_doubles(f"""
        cpp.load_library_functions()
        cpp.set_gil_release(True)
        driver = double_library("libcufile.so.0")
        handle = cpp.gds_file_handle({str(path)!r}, False, True)
        dev = cpp.gpu_malloc(8192)
        dst = cpp.gds_device_buffer(dev, 8192, True)
        reader = cpp.gds_file_reader(2, True, -1)
        finished = reader.submit_read(handle, dst, 0, 4096, 0, 4096)
        wait_for(lambda: driver.calls("cuFileRead") >= 1)
        driver.hold("cuFileRead")
        slow = reader.submit_read(handle, dst, 0, 4096, 4096, 4096)
        wait_for(lambda: driver.calls("cuFileRead") >= 2)
        waiter = threading.Thread(target=lambda: reader.wait_read(slow))
        waiter.start()
        time.sleep(0.1)  # the waiter is now joining the held worker
        t0 = time.monotonic()
        got = reader.wait_read(finished)
        quick = time.monotonic() - t0 < 5
        driver.release("cuFileRead")
        waiter.join()
        print(json.dumps([got, quick]), flush=True)
        del reader, dst, handle
        cpp.gpu_free(dev)
    """, "cudart", "cufile")
    assert results == [[4096, True]]


@pytest.mark.parametrize("writer", ["write_file", "encode_file_tensors"])
def test_writers_hold_their_data_while_the_bytes_move(tmp_path, writer):
    # The output is a pipe that nobody drains, so the writer stays blocked
    # in the middle of the payload, without the interpreter lock, until the
    # test reads. Meanwhile the bytearray it writes cannot be resized.
    data = bytearray(os.urandom(1 << 20))
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    description = dict(describe("t", "", len(data)), data=data)
    del description["src_filename"], description["src_offset"]
    if writer == "write_file":
        call = lambda: cpp.write_file(str(fifo), [description], {}, 32)  # noqa: E731
    else:
        call = lambda: cpp.encode_file_tensors(str(fifo), [description], 0, 3, 1.0)  # noqa: E731
    failures = []
    thread = threading.Thread(target=lambda: run_catching(call, failures, fifo))
    thread.start()
    with open(fifo, "rb", buffering=0) as pipe:
        received = pipe.read(1)  # the writer has taken the data and is writing
        with pytest.raises(BufferError):
            data.append(0)
        while chunk := pipe.read(1 << 16):
            received += chunk
    thread.join()
    assert failures == []
    assert received.endswith(bytes(data))
    data.append(0)  # released at the end of the call


def run_catching(work, failures, fifo):
    try:
        work()
    except Exception as error:  # noqa: BLE001 - the test reports it
        failures.append(error)
        with open(fifo, "wb"):  # the reader sees the end instead of waiting
            pass
