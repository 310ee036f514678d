"""write_file and encode_file_tensors with bytes the caller holds in memory
("data", any C-contiguous buffer) and with checksums the writers compute
over exactly the bytes they write ("compute_checksum")."""
import array
import ctypes
import hashlib
import os
import zlib

import pytest

from conftest import needs_the_package
from orva_bytes import parse_buffer
from orvatensors import cpp

RAW = bytes(range(16)) * 64  # 1024 bytes that compress: F32 [16, 16]


def numpy_data(kind, raw=RAW):
    """A NumPy array of the raw bytes; NumPy is loaded only where these cases
    run (not in the sanitized runs)."""
    def make():
        import ml_dtypes
        import numpy as np
        floats = np.frombuffer(raw, np.uint8).copy().view(np.float32)
        return {"2d": floats.reshape(16, -1), "u8-view": floats.view(np.uint8),
                "bfloat16": floats.view(ml_dtypes.bfloat16),  # NumPy exports no element format for it
                "strided": floats.view(np.uint8)[::2], "fortran": np.asfortranarray(floats.reshape(16, -1))}[kind]
    return make


BUFFER_KINDS = [
    pytest.param(lambda: RAW, id="bytes"),
    pytest.param(lambda: bytearray(RAW), id="bytearray"),
    pytest.param(lambda: memoryview(RAW), id="memoryview"),
    pytest.param(lambda: memoryview(b"xx" + RAW + b"yy")[2:-2], id="memoryview-slice"),
    pytest.param(lambda: memoryview(RAW).cast("B", [32, 32]), id="memoryview-2d"),
    pytest.param(lambda: array.array("I", RAW), id="array"),
    *(pytest.param(numpy_data(kind), id=f"numpy-{kind}", marks=needs_the_package)
      for kind in ("2d", "u8-view", "bfloat16")),
]


def in_memory(name, data, nbytes, **extra):
    return dict(name=name, logical_dtype="U8", shape=[nbytes], payload_offset=0, logical_nbytes=nbytes,
                stored_nbytes=nbytes, data=data, **extra)


def in_file(name, path, offset, nbytes, **extra):
    return dict(name=name, logical_dtype="U8", shape=[nbytes], payload_offset=0, logical_nbytes=nbytes,
                stored_nbytes=nbytes, src_filename=str(path), src_offset=offset, **extra)


def field(kind, stored):
    if kind == 1:
        return zlib.crc32(stored).to_bytes(4, "little") + bytes(28)
    return hashlib.sha256(stored).digest() if kind == 2 else bytes(32)


def decode(path, header_length, record):
    name, _, _, _, offset, logical, stored, flags, codec, shuffle, kind, checksum = record[:12]
    out = ctypes.create_string_buffer(max(logical, 1))
    fd = os.open(path, os.O_RDONLY)
    try:
        cpp.decode_payload_fd(fd, "w", name, header_length + offset, stored, logical, flags, codec, shuffle, kind,
                              checksum, ctypes.addressof(out), False)
    finally:
        os.close(fd)
    return out.raw[:logical]


def with_offsets(descriptions):
    offset = 0
    for description in descriptions:
        description["payload_offset"] = offset
        offset += description["stored_nbytes"]
    return descriptions


@pytest.mark.parametrize("make", BUFFER_KINDS)
def test_data_of_every_buffer_kind_is_written_as_it_is(tmp_path, make):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(100))
    path = tmp_path / "w.orva"
    cpp.write_file(str(path), with_offsets([in_memory("m", make(), len(RAW)), in_file("f", source, 5, 16)]),
                   {}, 32)
    written = path.read_bytes()
    assert written[parse_buffer(cpp, written)["header_length"]:] == RAW + source.read_bytes()[5:21]

    # The encoder stores a frame of the bytes or, at codec 0, the bytes.
    for codec in (1, 0):
        payload = tmp_path / f"payload{codec}.bin"
        [encoded] = cpp.encode_file_tensors(str(payload), [in_memory("m", make(), len(RAW))], codec, 3, 1.0)
        assert (encoded["tensor_flags"], encoded["src_filename"]) == (codec, str(payload))
        cpp.write_file(str(path), [encoded], {}, 32)
        parsed = parse_buffer(cpp, path.read_bytes())
        assert decode(path, parsed["header_length"], parsed["tensor_records"][0]) == RAW


NOT_CONTIGUOUS = "ORVA tensor t data must be a C-contiguous buffer"


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda: memoryview(bytes(2048))[::2], NOT_CONTIGUOUS, id="memoryview-strided"),
    pytest.param(numpy_data("strided", bytes(4096)), NOT_CONTIGUOUS, id="numpy-strided", marks=needs_the_package),
    pytest.param(numpy_data("fortran"), NOT_CONTIGUOUS, id="numpy-fortran", marks=needs_the_package),
    pytest.param(lambda: "text" * 256, "Unable to cast Python instance of type <class 'str'> to C++ type 'bytes'",
                 id="str"),
    pytest.param(lambda: bytes(1023), "ORVA tensor t data holds 1023 bytes, not its 1024 {what} bytes", id="short"),
])
@pytest.mark.parametrize("writer", ["write_file", "encode_file_tensors"])
def test_data_that_cannot_be_written_is_refused_before_the_file_exists(tmp_path, writer, make, message):
    out = tmp_path / "never"
    description = in_memory("t", make(), 1024)
    with pytest.raises(RuntimeError) as error:
        if writer == "write_file":
            cpp.write_file(str(out), [description], {}, 32)
        else:
            cpp.encode_file_tensors(str(out), [description], 1, 3, 1.0)
    assert str(error.value) == message.format(what="stored" if writer == "write_file" else "logical")
    assert not out.exists()


@pytest.mark.parametrize("kind", [1, 2])
def test_write_file_computes_checksums_over_the_bytes_it_writes(tmp_path, kind):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3 << 20))  # several blocks of a checksummed copy
    noise = bytearray(os.urandom((3 << 20) + 7))
    tensors = with_offsets([in_memory("memory", noise, len(noise), compute_checksum=kind),
                            in_file("file", source, 11, (3 << 20) - 11, compute_checksum=kind, checksum_type=kind),
                            in_memory("empty", b"", 0, compute_checksum=kind),
                            in_memory("plain", b"abc", 3)])
    path = tmp_path / "c.orva"
    cpp.write_file(str(path), tensors, {}, 32)
    written = path.read_bytes()
    parsed = parse_buffer(cpp, written)
    payload = written[parsed["header_length"]:]
    stored = [bytes(noise), source.read_bytes()[11:], b"", b"abc"]
    assert payload == b"".join(stored)
    assert [(r[10], r[11]) for r in parsed["tensor_records"]] == [(kind, field(kind, s)) for s in stored[:3]] + [
        (0, bytes(32))]
    for record in parsed["tensor_records"]:
        decode(path, parsed["header_length"], record)  # every checksum verifies


@pytest.mark.parametrize("source_kind", ["memory", "file"])
def test_encoder_checksums_what_it_stores(tmp_path, source_kind):
    noise = os.urandom(5000)
    source = tmp_path / "source.bin"
    source.write_bytes(RAW + noise)
    if source_kind == "memory":
        tensors = [in_memory("zeros", RAW, len(RAW), compute_checksum=1),
                   in_memory("noise", noise, len(noise), compute_checksum=2),
                   in_memory("chunked", RAW + noise, len(RAW) + len(noise), chunk_size=1000, chunk_checksum_type=2),
                   in_memory("plain", noise, len(noise))]
    else:
        tensors = [in_file("zeros", source, 0, len(RAW), compute_checksum=1),
                   in_file("noise", source, len(RAW), len(noise), compute_checksum=2),
                   in_file("chunked", source, 0, len(RAW) + len(noise), chunk_size=1000, chunk_checksum_type=2),
                   in_file("plain", source, len(RAW), len(noise))]
    payload = tmp_path / "payload.bin"
    encoded = cpp.encode_file_tensors(str(payload), tensors, 1, 3, 1.0)
    stored = payload.read_bytes()
    zeros, noisy, chunked, plain = encoded
    assert (zeros["tensor_flags"], noisy["tensor_flags"]) == (1, 0)
    for result, kind in ((zeros, 1), (noisy, 2)):
        piece = stored[result["payload_offset"]:result["payload_offset"] + result["stored_nbytes"]]
        assert (result["checksum_type"], result["checksum"]) == (kind, field(kind, piece))
    for chunk in chunked["chunks"]:
        piece = stored[chunk["payload_offset"]:chunk["payload_offset"] + chunk["stored_size"]]
        assert chunk["checksum"] == field(2, piece)
    assert "checksum" not in plain and "checksum" not in chunked

    path = tmp_path / "e.orva"
    cpp.write_file(str(path), encoded, {}, 32)
    parsed = parse_buffer(cpp, path.read_bytes())
    for record, logical in zip(parsed["tensor_records"][:2], (RAW, noise)):
        assert decode(path, parsed["header_length"], record) == logical


@pytest.mark.parametrize("writer, extra, message", [
    ("write_file", dict(compute_checksum=3), "ORVA tensor t compute_checksum must be 0 (none), 1 (CRC-32) or 2 "
                                             "(SHA-256)"),
    ("encode_file_tensors", dict(compute_checksum=3), "ORVA tensor t compute_checksum must be 0 (none), 1 (CRC-32) "
                                                      "or 2 (SHA-256)"),
    ("write_file", dict(compute_checksum=2, checksum=bytes(32)),
     "ORVA tensor t both carries a checksum and asks for one to be computed"),
    ("write_file", dict(compute_checksum=2, checksum_type=1),
     "ORVA tensor t both carries a checksum and asks for one to be computed"),
    ("encode_file_tensors", dict(compute_checksum=2, chunk_size=100),
     "ORVA tensor t is chunked: its chunks are checksummed by chunk_checksum_type"),
])
def test_checksums_to_compute_are_checked_before_the_file_exists(tmp_path, writer, extra, message):
    out = tmp_path / "never"
    description = in_memory("t", RAW, len(RAW), **extra)
    with pytest.raises(RuntimeError) as error:
        if writer == "write_file":
            cpp.write_file(str(out), [description], {}, 32)
        else:
            cpp.encode_file_tensors(str(out), [description], 1, 3, 1.0)
    assert str(error.value) == message
    assert not out.exists()
