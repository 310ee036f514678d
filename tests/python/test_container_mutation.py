"""Damaged containers: every truncation, single-byte changes and extreme
length and count fields go through both parse entries, which must agree and
may only raise the parse's own errors."""
import ctypes
import os
import random

import pytest

from orva_bytes import (ARRAY, BOOL, F32, F64, I8, I16, I32, I64, STRING, U8, U16, U32, U64, container,
                        tensor)
from orvatensors import cpp

EXTREME_U32 = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
EXTREME_U64 = [0, 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1]


def rich_container():
    metadata = [
        ("general.alignment", U32, 64), ("u8", U8, 7), ("i8", I8, -7), ("u16", U16, 700), ("i16", I16, -700),
        ("i32", I32, -70000), ("u64", U64, 2**40), ("i64", I64, -2**40), ("f32", F32, 1.5), ("f64", F64, 0.25),
        ("bool", BOOL, 1), ("name", STRING, "tiny ✓"),
        ("tokens", ARRAY, (STRING, ["<s>", "", "é"])),
        ("grid", ARRAY, (ARRAY, [(U32, [1, 2]), (ARRAY, [(I8, [-1])]), (STRING, [])])),
    ]
    tensors = [
        tensor("embed", "BF16", [4, 3], 0),
        tensor("packed", "F16", [6], 24, storage_format="zstd_blob", stored_nbytes=9, tensor_flags=3,
               compression_codec=1, shuffle_elem_size=2, checksum=(2, bytes(range(32)))),
        tensor("scalar", "F4", [], 33, checksum=(1, b"\x01\x02\x03\x04" + bytes(28))),
        tensor("void", "U8", [0, 5], 34, storage_format="chunked_raw_dense"),
    ]
    return container(tensors=tensors, metadata=metadata, alignment=64, payload=bytes(range(34)))


def written_container(tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(bytes(range(40)))
    tensors = [dict(name="a", logical_dtype="I32", shape=[2, 2], payload_offset=0, src_filename=str(src),
                    src_offset=0),
               dict(name="b", logical_dtype="U8", shape=[8], payload_offset=16, src_filename=str(src), src_offset=3,
                    stored_nbytes=5, tensor_flags=1, compression_codec=1, checksum_type=1,
                    checksum=b"\x09" * 4 + bytes(28))]
    path = tmp_path / "w.orva"
    cpp.write_file(str(path), tensors, {"s": "x", "n": 2**33, "t": True, "l": ["p", "q"], "i": [1, 2]}, 32)
    return path.read_bytes()


class Parser:
    """Parses many variants through one memory buffer and one descriptor."""

    def __init__(self, capacity):
        self.buffer = ctypes.create_string_buffer(capacity)
        self.fd = os.memfd_create("orva-mutation")

    def close(self):
        os.close(self.fd)

    def outcome(self, call):
        try:
            result = call()
        except (RuntimeError, UnicodeDecodeError) as error:
            return type(error), str(error)
        # Whatever parses is consistent with itself.
        region = result["payload_end"] - result["header_length"]
        assert 0 <= region
        for record in result["tensor_records"]:
            if record[12] != "chunked_raw_dense" and record[6]:
                assert record[4] + record[6] <= region
        return result

    def check(self, data, real_size=None):
        ctypes.memmove(self.buffer, data, len(data))
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        address = ctypes.addressof(self.buffer)
        from_buffer = self.outcome(lambda: cpp.parse_metadata_buffer(address, len(data), "m"))
        from_fd = self.outcome(lambda: cpp.parse_metadata_fd(self.fd, "m", len(data)))
        assert repr(from_buffer) == repr(from_fd), data  # repr: a damaged float may be NaN
        if real_size is not None:
            # The descriptor is told of more bytes than the file holds.
            self.outcome(lambda: cpp.parse_metadata_fd(self.fd, "m", real_size))
        return from_buffer


def variants(data, fields):
    for i in range(len(data)):
        for value in sorted({0x00, 0xFF, data[i] ^ 0x01, data[i] ^ 0x80} - {data[i]}):
            changed = bytearray(data)
            changed[i] = value
            yield bytes(changed)
    for offset, width in fields:
        left = len(data) - offset - width
        for value in (EXTREME_U32 if width == 4 else EXTREME_U64) + [left, left + 1]:
            changed = bytearray(data)
            changed[offset:offset + width] = (value % (1 << (8 * width))).to_bytes(width, "little")
            yield bytes(changed)
    # A few bytes changed at once, the same ones on every run.
    rng = random.Random(len(data))
    for _ in range(3000):
        changed = bytearray(data)
        for _ in range(rng.randint(2, 4)):
            changed[rng.randrange(len(data))] = rng.randrange(256)
        yield bytes(changed)


@pytest.mark.parametrize("seed", ["rich", "small", "written"])
def test_damaged_containers_fail_cleanly(tmp_path, seed):
    if seed == "rich":
        b = rich_container()
        data, fields = bytes(b.data), b.fields
    elif seed == "small":
        b = container(tensors=[tensor("w", "F32", [2], 0)], payload=bytes(8))
        data, fields = bytes(b.data), b.fields
    else:
        data, fields = written_container(tmp_path), []
    parser = Parser(len(data))
    try:
        assert isinstance(parser.check(data), dict)
        for cut in range(len(data)):
            parser.check(data[:cut], real_size=len(data))
        for changed in variants(data, fields):
            parser.check(changed)
    finally:
        parser.close()
