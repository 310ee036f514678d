"""decode_chunks_fd: the chunk list is validated before any byte is read,
each chunk is decoded and placed on its own, host destinations are filled on
several threads with the bytes and the first message of a decode in order."""
import ctypes
import hashlib
import os
import zlib

import pytest
import zstandard

from conftest import longest_stall, run_python
from gpu_doubles import run_with_doubles, skip_if_vendor_libraries_installed
from orva_directory_bytes import CHUNK_KEYS
from orvatensors import cpp

HEADER = 40  # the payload region starts here in the files below


def crc_field(data):
    return zlib.crc32(data).to_bytes(4, "little") + bytes(28)


def shuffled(data, e):
    return bytes(data[j * e + i] for i in range(e) for j in range(len(data) // e))


class ChunkFile:
    """Chunks stored back to back after HEADER junk bytes, with the chunk
    descriptions of decode_chunks_fd and the logical bytes they decode to."""

    def __init__(self, path):
        self.path = path
        self.stored = bytearray(b"\xee" * HEADER)
        self.logical = bytearray()
        self.chunks = []

    def add(self, logical, kind="raw", checksum_type=0, chunk_id=None, **overrides):
        stored = shuffled(logical, 4) if "shuffled" in kind else logical
        flags = 2 if "shuffled" in kind else 0
        if "zstd" in kind:
            stored = zstandard.ZstdCompressor(write_content_size="nosize" not in kind).compress(stored)
            flags |= 1
        checksum = {0: bytes(32), 1: crc_field(stored), 2: hashlib.sha256(stored).digest()}[checksum_type]
        values = [0, len(self.chunks) if chunk_id is None else chunk_id, len(self.logical), len(logical),
                  len(self.stored) - HEADER, len(stored), 1 if "zstd" in kind else 0, flags, checksum_type, checksum]
        chunk = dict(zip(CHUNK_KEYS, values))
        chunk.update(overrides)
        self.chunks.append(chunk)
        self.stored += stored
        self.logical += logical
        return self

    def write(self):
        with open(self.path, "wb") as f:
            f.write(self.stored)
        return self


@pytest.fixture
def chunk_file(tmp_path):
    return ChunkFile(tmp_path / "chunks.bin")


def pattern(n, seed=0):
    """Compressible bytes, different for each seed."""
    block = bytes((i * 31 // 7 + seed) & 0xFF for i in range(4096))
    return (block * (n // 4096 + 1))[:n]


def decode(path, chunks, logical_nbytes, dst, shuffle=4, header=HEADER, gpu=False, name="w"):
    fd = os.open(path, os.O_RDONLY)
    try:
        cpp.decode_chunks_fd(fd, "t", name, header, chunks, logical_nbytes, shuffle, dst, gpu)
    finally:
        os.close(fd)


def decoded(chunk_file, logical_nbytes=None, **kwargs):
    n = len(chunk_file.logical) if logical_nbytes is None else logical_nbytes
    out = ctypes.create_string_buffer(b"\xaa" * max(n, 1), max(n, 1))
    decode(chunk_file.path, chunk_file.chunks, n, ctypes.addressof(out), **kwargs)
    return out.raw[:n]


def test_every_kind_of_chunk_lands_in_place(chunk_file):
    chunk_file.add(pattern(1000, 1), "zstd", 1).add(pattern(64, 2), "raw", 2).add(pattern(400, 3), "shuffled", 1)
    chunk_file.add(pattern(800, 4), "zstd+shuffled", 2).add(pattern(333, 5), "zstd+nosize").write()
    del chunk_file.chunks[4]["checksum"]  # absent: a zero field, fine for type 0
    chunk_file.chunks[1]["checksum"] = bytearray(chunk_file.chunks[1]["checksum"])
    assert decoded(chunk_file) == chunk_file.logical


def test_large_tensors_decode_on_threads_to_identical_bytes(chunk_file):
    for i in range(9):
        chunk_file.add(os.urandom(1000) * 300, "zstd+shuffled" if i % 2 else "zstd", i % 3)
    chunk_file.write()
    assert decoded(chunk_file) == chunk_file.logical


def test_the_first_bad_chunk_speaks_on_threads_too(chunk_file):
    for i in range(12):
        chunk_file.add(pattern(300_000, i), "zstd", 1)
    chunk_file.chunks[3]["checksum"] = bytes(32)  # a CRC of 0: mismatch
    chunk_file.chunks[7]["stored_size"] -= 9      # a cut frame
    chunk_file.write()
    for _ in range(5):
        with pytest.raises(RuntimeError) as error:
            decoded(chunk_file)
        assert str(error.value) == "t: tensor w chunk 3 checksum mismatch"
    out = ctypes.create_string_buffer(len(chunk_file.logical))
    with pytest.raises(RuntimeError):
        decode(chunk_file.path, chunk_file.chunks, len(chunk_file.logical), ctypes.addressof(out))
    assert out.raw[:900_000] == chunk_file.logical[:900_000]  # every chunk before the failure is in place


def chunk(logical_offset, logical_size, flags=0, **fields):
    values = dict(zip(CHUNK_KEYS, [0, 0, logical_offset, logical_size, 0, logical_size, 0, flags, 0, bytes(32)]))
    values.update(fields)
    return values


@pytest.mark.parametrize("chunks, logical_nbytes, shuffle, message", [
    ([], 5, 4, "chunks do not cover logical tensor bytes"),
    ([chunk(4, 4), chunk(0, 4)], 8, 4, "has non-contiguous chunk logical ranges"),
    ([chunk(0, 4), chunk(5, 3)], 8, 4, "has non-contiguous chunk logical ranges"),
    ([chunk(0, 5), chunk(4, 4)], 8, 4, "has non-contiguous chunk logical ranges"),
    ([chunk(0, 4), chunk(4, 0)], 8, 4, "has zero-sized chunk"),
    ([chunk(0, 4), chunk(4, 2**64 - 4)], 8, 4, "chunk logical range overflows"),
    ([chunk(0, 8, flags=2)], 8, 0, "chunk has incompatible shuffle size"),
    ([chunk(0, 6, flags=2)], 6, 4, "chunk has incompatible shuffle size"),
    ([chunk(0, 4)], 8, 4, "chunks do not cover logical tensor bytes"),
])
def test_lists_are_refused_before_anything_is_read_or_written(tmp_path, chunks, logical_nbytes, shuffle, message):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")  # any read would fail
    out = ctypes.create_string_buffer(b"\xaa" * 8, 8)
    with pytest.raises(RuntimeError) as error:
        decode(empty, chunks, logical_nbytes, ctypes.addressof(out), shuffle=shuffle)
    assert str(error.value) == "t: tensor w " + message
    assert out.raw == b"\xaa" * 8


def test_empty_list_of_an_empty_tensor_does_nothing(tmp_path):
    decode(tmp_path, [], 0, 0)  # not even the descriptor is read


@pytest.mark.parametrize("change, message", [
    (dict(chunk_id=4294967295, checksum_type=1, checksum=bytes(32)),
     "t: tensor w chunk 4294967295 checksum mismatch"),
    (dict(checksum_type=1), "t: tensor w chunk 0 checksum mismatch"),
    (dict(flags=5), "t: tensor w has unknown tensor flags"),
    (dict(stored_size=999), "t: tensor w stored size differs from logical size"),
    (dict(payload_offset=2**64 - HEADER), "t: tensor w chunk 0 payload range overflows"),
    (dict(payload_offset=2**64 - HEADER - 500), "t: tensor w chunk 0 payload range overflows"),
    (dict(payload_offset=2**62), "t: failed to read ORVA tensor payload"),
])
def test_each_chunk_is_checked_before_it_is_placed(chunk_file, change, message):
    chunk_file.add(pattern(1000)).write()
    chunk_file.chunks[0].update(change)
    out = ctypes.create_string_buffer(b"\xaa" * 1000, 1000)
    with pytest.raises(RuntimeError) as error:
        decode(chunk_file.path, chunk_file.chunks, 1000, ctypes.addressof(out))
    assert str(error.value) == message
    assert out.raw == b"\xaa" * 1000


def test_frames_that_disagree_with_their_chunk(chunk_file):
    chunk_file.add(pattern(1000), "zstd").write()
    chunk_file.chunks[0]["logical_size"] = 999
    too_small = "^ORVA ZSTD payload decompression failed: Destination buffer is too small$"
    with pytest.raises(RuntimeError, match=too_small):
        decoded(chunk_file, 999)


def test_destinations_that_are_no_memory(chunk_file):
    chunk_file.add(pattern(100)).add(pattern(100)).write()
    for dst, message in [(0, "ORVA decode destination pointer is null"),
                         (2**64 - 50, "t: tensor w destination pointer overflows")]:
        with pytest.raises(RuntimeError) as error:
            decode(chunk_file.path, chunk_file.chunks, 200, dst)
        assert str(error.value) == message


def test_description_errors(chunk_file):
    chunk_file.add(pattern(10)).write()
    with pytest.raises(RuntimeError, match="^ORVA chunk checksum field must be 32 bytes$"):
        decode(chunk_file.path, [dict(chunk_file.chunks[0], checksum=bytes(31))], 10, 1)
    with pytest.raises(KeyError, match="stored_size"):
        decode(chunk_file.path, [{k: v for k, v in chunk_file.chunks[0].items() if k != "stored_size"}], 10, 1)
    with pytest.raises(RuntimeError, match="dict"):
        decode(chunk_file.path, [list(chunk_file.chunks[0].items())], 10, 1)
    with pytest.raises(TypeError):
        decode(chunk_file.path, chunk_file.chunks, -1, 1)
    # Tensor ids are read, not judged.
    assert decoded(chunk_file) == chunk_file.logical
    chunk_file.chunks[0]["tensor_id"] = 7
    assert decoded(chunk_file) == chunk_file.logical


def test_claimed_sizes_commit_no_memory(chunk_file):
    # A frame without a declared size, and a stored range, each claiming a
    # terabyte of a file that holds a few hundred bytes.
    chunk_file.add(pattern(300), "zstd+nosize").write()
    frame_chunk = dict(chunk_file.chunks[0], logical_size=2**40)
    stored_chunk = dict(chunk_file.chunks[0], logical_size=2**40, stored_size=2**40, flags=0, codec=0)
    proc = run_python(f"""
        import resource
        from orvatensors import cpp
        import os
        fd = os.open({str(chunk_file.path)!r}, os.O_RDONLY)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for chunk in ({frame_chunk!r}, {stored_chunk!r}):
            try:
                cpp.decode_chunks_fd(fd, "t", "w", {HEADER}, [chunk], 2**40, 0, 4096, False)
            except RuntimeError as error:
                print(error)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    frame_message, stored_message, grown_mib = proc.stdout.splitlines()
    assert frame_message == "ORVA ZSTD payload decompression failed: decoded length mismatch"
    assert stored_message == "t: failed to read ORVA tensor payload"
    assert int(grown_mib) < 64


def test_the_interpreter_runs_meanwhile(chunk_file):
    for i in range(16):
        chunk_file.add(pattern(2 << 20, i), "zstd")
    chunk_file.write()
    out = ctypes.create_string_buffer(len(chunk_file.logical))
    duration, stall = longest_stall(
        lambda: decode(chunk_file.path, chunk_file.chunks, len(chunk_file.logical), ctypes.addressof(out)))
    assert stall < max(duration / 2, 0.01)


def test_device_destinations_get_one_copy_per_chunk(chunk_file):
    skip_if_vendor_libraries_installed()
    for i in range(4):
        chunk_file.add(pattern(400_000, i), "zstd", 1)
    chunk_file.write()
    proc = run_with_doubles(f"""
        import os
        from orvatensors import cpp
        from gpu_doubles import double_library
        cpp.load_library_functions()
        cudart = double_library("libcudart.so")
        chunks, n = {chunk_file.chunks!r}, {len(chunk_file.logical)}
        dst = cpp.gpu_malloc(n)
        fd = os.open({str(chunk_file.path)!r}, os.O_RDONLY)
        cudart.reset()
        cpp.decode_chunks_fd(fd, "t", "w", {HEADER}, chunks, n, 0, dst, True)
        print(cudart.calls("cudaMemcpy"), cudart.calls("cudaDeviceSynchronize"))
        print(cpp.read_buffer(dst, n).hex())
        cpp.gpu_free(dst)
    """, "cudart")
    counts, data = proc.stdout.splitlines()
    assert counts.split() == ["4", "4"]
    assert bytes.fromhex(data) == chunk_file.logical
