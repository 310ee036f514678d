"""decode_kv_entry_fd and the round trip: entries written by write_kv_file
(raw, ZSTD, byte-shuffled, with every checksum type) parse back and decode
to their original bytes, in host memory and in device memory through the
doubles. Nothing reaches the destination unless the decode succeeded."""
import ctypes
import hashlib
import os
import random
import textwrap
import zlib

import pytest
import zstandard

from conftest import longest_stall
from gpu_doubles import run_with_doubles, skip_if_vendor_libraries_installed
from kv_bytes import decode_args
from orvatensors import cpp


def shuffled(data, elem_size):
    m = len(data) // elem_size
    return bytes(data[j * elem_size + i] for i in range(elem_size) for j in range(m))


def cache_entries():
    """(description, logical bytes) of a small cache: two layers, keys and
    values, in several stored forms."""
    rng = random.Random(11)
    out = []
    forms = [(0, 0), (1, 0), (2, 2), (3, 2), (0, 1), (1, 2)]  # (flags, checksum_type)
    for i, (flags, checksum_type) in enumerate(forms):
        tokens = 16 + i
        logical = b"".join(rng.randrange(8).to_bytes(2, "little") * 4 for _ in range(tokens * 4))  # F16 [tokens, 16]
        stored = shuffled(logical, 2) if flags & 2 else logical
        if flags & 1:
            stored = zstandard.ZstdCompressor(level=3).compress(stored)
        out.append((dict(logical_dtype="F16", data=stored, shape=[tokens, 16], logical_nbytes=len(logical),
                         layer_id=i // 2, kv_role=i % 2, sequence_id=7, token_start=32 * i, token_count=tokens,
                         flags=flags, codec=flags & 1, shuffle_elem_size=2 if flags & 2 else 0,
                         checksum_type=checksum_type), logical))
    out.append((dict(name="empty", logical_dtype="F16", data=b"", shape=[0, 16], checksum_type=1), b""))
    return out


@pytest.fixture
def cache_file(tmp_path):
    entries = cache_entries()
    path = tmp_path / "cache.kv"
    cpp.write_kv_file(str(path), (d for d, _ in entries), {"general.alignment": 256, "model": "tiny"}, 256)
    fd = os.open(path, os.O_RDONLY)
    yield fd, cpp.parse_kv_fd(fd, "cache.kv", os.fstat(fd).st_size), [logical for _, logical in entries]
    os.close(fd)


def decode_into(fd, args, destination, is_gpu=False):
    cpp.decode_kv_entry_fd(fd, "cache.kv", *args, destination, is_gpu)


def test_round_trip_into_host_memory(cache_file):
    fd, parsed, originals = cache_file
    assert parsed["payload_offset"] % 256 == 0
    assert [e["flags"] for e in parsed["entries"]] == [0, 1, 2, 3, 0, 1, 0]
    for e, logical in zip(parsed["entries"], originals):
        assert e["logical_nbytes"] == len(logical)
        buffer = ctypes.create_string_buffer(max(len(logical), 1))
        decode_into(fd, decode_args(parsed, e), ctypes.addressof(buffer))
        assert buffer.raw[:len(logical)] == logical


def test_round_trip_into_device_memory_through_the_doubles(tmp_path):
    skip_if_vendor_libraries_installed()
    proc = run_with_doubles(textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from gpu_doubles import double_library
        from kv_bytes import decode_args
        from test_kv_decode import cache_entries
        from orvatensors import cpp
        cpp.load_library_functions()
        cudart = double_library("libcudart.so")
        entries = cache_entries()
        path = {str(tmp_path / "device.kv")!r}
        cpp.write_kv_file(path, (d for d, _ in entries), {{}}, 32)
        fd = os.open(path, os.O_RDONLY)
        parsed = cpp.parse_kv_fd(fd, "device.kv", os.fstat(fd).st_size)
        cudart.reset()
        for e, (_, logical) in zip(parsed["entries"], entries):
            dst = cpp.gpu_malloc(max(len(logical), 1))
            cpp.decode_kv_entry_fd(fd, "device.kv", *decode_args(parsed, e), dst, True)
            assert cpp.read_buffer(dst, len(logical)) == logical
            cpp.gpu_free(dst)
        print(cudart.calls("cudaMemcpy"), cudart.calls("cudaDeviceSynchronize"))
    """), "cudart")
    assert proc.stdout.split() == ["6", "6"]  # the empty entry copies nothing


def test_device_destination_needs_a_loaded_runtime():
    proc = run_with_doubles("""
        import ctypes, os, tempfile
        from orvatensors import cpp
        path = os.path.join(tempfile.mkdtemp(), "g.bin")
        with open(path, "wb") as f:
            f.write(b"abcd")
        fd = os.open(path, os.O_RDONLY)
        host = ctypes.create_string_buffer(4)
        try:
            cpp.decode_kv_entry_fd(fd, "g.bin", "k", 0, 4, 4, 0, 0, 0, 0, bytes(32), ctypes.addressof(host), True)
        except RuntimeError as e:
            print(e)
        print(host.raw == bytes(4))
    """)
    assert proc.stdout.splitlines() == ["ORVA decode destination is GPU but GPU runtime is not loaded", "True"]


@pytest.fixture
def stored(tmp_path):
    """Writes bytes at offset 100 of a file and returns its descriptor."""
    fds = []

    def make(data):
        path = tmp_path / f"s{len(fds)}.bin"
        path.write_bytes(bytes(100) + data)
        fds.append(os.open(path, os.O_RDONLY))
        return fds[-1]
    yield make
    for fd in fds:
        os.close(fd)


LOGICAL = bytes(range(64)) * 4
FRAME = zstandard.ZstdCompressor().compress(LOGICAL)
UNSIZED_FRAME = zstandard.ZstdCompressor(write_content_size=False).compress(LOGICAL)
TOO_SMALL = "ORVA ZSTD payload decompression failed: Destination buffer is too small"
CRC = zlib.crc32(LOGICAL).to_bytes(4, "little") + bytes(28)


@pytest.mark.parametrize("data, args, message", [
    (LOGICAL, (0, 256, 256, 4, 0, 0, 0, bytes(32)), "f: tensor k has unknown tensor flags"),
    (LOGICAL, (100, 256, 256, 0, 1, 0, 0, bytes(32)), "f: tensor k is uncompressed but has a non-NONE codec"),
    (LOGICAL, (100, 256, 256, 2, 0, 0, 0, bytes(32)), "f: tensor k has zero shuffle element size"),
    (LOGICAL, (100, 257, 256, 0, 0, 0, 0, bytes(32)), "f: failed to read ORVA tensor payload"),
    (LOGICAL, (100, 256, 256, 0, 0, 0, 1, CRC[:4] + b"\x01" + bytes(27)),
     "f: CRC32 DIDIRE entry checksum must use only the first 4 bytes"),
    (LOGICAL, (100, 256, 256, 0, 0, 0, 0, b"\x01" + bytes(31)),
     "f: checksum-less DIDIRE entry must use a zero checksum field"),
    (LOGICAL, (100, 256, 256, 0, 0, 0, 5, bytes(32)), "f: DIDIRE entry uses unknown checksum type"),
    (LOGICAL, (100, 256, 256, 0, 0, 0, 1, CRC[:3] + b"\x00" + bytes(28)), "f: tensor k DIDIRE entry checksum mismatch"),
    (LOGICAL, (100, 256, 256, 0, 0, 0, 2, hashlib.sha256(b"x").digest()), "f: tensor k DIDIRE entry checksum mismatch"),
    # The relative offset, without the payload start: the wrong bytes.
    (LOGICAL, (0, 256, 256, 0, 0, 0, 1, CRC), "f: tensor k DIDIRE entry checksum mismatch"),
    (LOGICAL, (100, 256, 255, 0, 0, 0, 0, bytes(32)), "f: tensor k stored size differs from logical size"),
    (LOGICAL, (100, 256, 255, 1, 0, 0, 0, bytes(32)), "f: tensor k decoded size differs from logical size"),
    (LOGICAL, (100, 256, 256, 1, 2, 0, 0, bytes(32)),
     "ORVA payload uses unknown compression codec; only ZSTD is supported"),
    # A frame of 256 bytes for an entry of 257 or 255, declaring its size or not.
    (FRAME, (100, len(FRAME), 257, 1, 1, 0, 0, bytes(32)),
     "ORVA ZSTD payload decompression failed: decoded length mismatch"),
    (FRAME, (100, len(FRAME), 255, 1, 1, 0, 0, bytes(32)), TOO_SMALL),
    (UNSIZED_FRAME, (100, len(UNSIZED_FRAME), 257, 1, 1, 0, 0, bytes(32)),
     "ORVA ZSTD payload decompression failed: decoded length mismatch"),
    (UNSIZED_FRAME, (100, len(UNSIZED_FRAME), 255, 1, 1, 0, 0, bytes(32)), TOO_SMALL),
    (b"not a frame", (100, 11, 256, 1, 1, 0, 0, bytes(32)), None),
    (LOGICAL[:255], (100, 255, 255, 2, 0, 2, 0, bytes(32)),
     "ORVA byte-shuffled payload length is not divisible by element size"),
])
def test_failures_leave_the_destination_untouched(stored, data, args, message):
    fd = stored(data)
    destination = ctypes.create_string_buffer(b"\xaa" * 512, 512)
    with pytest.raises(RuntimeError) as error:
        cpp.decode_kv_entry_fd(fd, "f", "k", *args, ctypes.addressof(destination), False)
    if message is None:
        assert str(error.value).startswith("ORVA ZSTD payload decompression failed: ")
    else:
        assert str(error.value) == message
    assert destination.raw == b"\xaa" * 512


@pytest.mark.parametrize("checksum_type", [0, 1, 2])
@pytest.mark.parametrize("length", [31, 33, 0])
def test_checksum_field_must_be_32_bytes(stored, checksum_type, length):
    fd = stored(LOGICAL)
    with pytest.raises(RuntimeError, match="^DIDIRE checksum field must be 32 bytes$"):
        cpp.decode_kv_entry_fd(fd, "f", "k", 100, 256, 256, 0, 0, 0, checksum_type, bytes(length), 0, False)


def test_empty_entry_touches_no_destination(stored):
    fd = stored(b"")
    cpp.decode_kv_entry_fd(fd, "f", "k", 100, 0, 0, 0, 0, 0, 1, bytes(32), 0, False)
    with pytest.raises(RuntimeError, match="^ORVA decode destination pointer is null$"):
        cpp.decode_kv_entry_fd(fd, "f", "k", 0, 4, 4, 0, 0, 0, 0, bytes(32), 0, False)


def test_decode_releases_the_interpreter_lock(stored):
    logical = os.urandom(1 << 20) * 192
    frame = zstandard.ZstdCompressor(level=1).compress(logical)
    fd = stored(frame)
    destination = ctypes.create_string_buffer(len(logical))
    duration, stall = longest_stall(lambda: cpp.decode_kv_entry_fd(
        fd, "f", "k", 100, len(frame), len(logical), 1, 1, 0, 2, hashlib.sha256(frame).digest(),
        ctypes.addressof(destination), False))
    assert stall < duration / 2, (duration, stall)
    assert destination.raw[:4096] == logical[:4096]
