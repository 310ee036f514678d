"""Damaged DIDIRE files: every truncation, single-byte changes, extreme
counts, lengths and offsets, and seeded multi-byte changes. The parse may
only raise its own errors, whatever parses is consistent, and every entry it
returns decodes or fails cleanly. Headers that claim far more than the file
holds commit no memory for the claim."""
import ctypes
import hashlib
import os
import zlib

import pytest
import zstandard

from kv_bytes import decode_args, entry, kv_file
from orva_bytes import ARRAY, BOOL, F64, I8, STRING, U32, U64
from orvatensors import cpp
from test_container_mutation import variants
from conftest import peak_memory

DECODE_LIMIT = 1 << 20


def rich_file():
    logical = bytes(range(32)) * 8
    frame = zstandard.ZstdCompressor().compress(logical)
    planes = bytes(logical[j * 4 + i] for i in range(4) for j in range(64))
    payload = frame + planes + logical[:16]
    entries = [
        entry("layers.0.k", "F16", [8, 16], 0, logical=256, stored=len(frame), flags=1, codec=1,
              checksum_type=2, checksum=hashlib.sha256(frame).digest(), layer_id=0, kv_role=0, token_count=8),
        entry("layers.0.v", "F32", [64], len(frame), logical=256, stored=256, flags=2, shuffle_elem_size=4,
              checksum_type=1, checksum=zlib.crc32(planes).to_bytes(4, "little") + bytes(28), kv_role=1),
        entry("layers.1.k", "U8", [16], len(frame) + 256, logical=16, layer_id=1, sequence_id=3, token_start=8),
        entry("é", "BF16", [], len(frame) + 272, logical=0, stored=0),
    ]
    metadata = [("general.alignment", U32, 64), ("i8", I8, -3), ("f64", F64, 0.5), ("b", BOOL, 1),
                ("name", STRING, "cache ✓"), ("heads", ARRAY, (U32, [8, 8])),
                ("nested", ARRAY, (ARRAY, [(STRING, ["a"]), (U64, [])]))]
    b = kv_file(entries, metadata, payload=payload, alignment=64)
    return bytes(b.data), b.fields


def written_file(tmp_path):
    logical = bytes(16) + bytes(range(48))
    frame = zstandard.ZstdCompressor().compress(logical)
    entries = [dict(logical_dtype="F16", data=frame, shape=[2, 16], logical_nbytes=64, flags=1, codec=1),
               dict(name="v", logical_dtype="F16", data=logical, shape=[32], checksum_type=1, kv_role=1),
               dict(logical_dtype="F16", data=b"", shape=[0], checksum_type=0)]
    path = tmp_path / "w.kv"
    cpp.write_kv_file(str(path), entries, {"model": "m", "n": 2**33, "tokens": ["a", "b"]}, 32)
    return path.read_bytes()


class Checker:
    """Parses many variants through one descriptor and decodes what parses."""

    def __init__(self):
        self.fd = os.memfd_create("kv-mutation")
        self.destination = ctypes.create_string_buffer(DECODE_LIMIT)

    def close(self):
        os.close(self.fd)

    def parse(self, size):
        try:
            return cpp.parse_kv_fd(self.fd, "m", size)
        except (RuntimeError, UnicodeDecodeError):
            return None

    def check(self, data, stated=None):
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        parsed = self.parse(len(data) if stated is None else stated)
        if parsed is None or stated is not None:
            return parsed
        start = parsed["payload_offset"]
        alignment = parsed["metadata"].get("general.alignment", 32)
        assert start % alignment == 0 and start <= len(data)
        for e in parsed["entries"]:
            if e["stored_nbytes"]:
                assert start + e["payload_offset"] + e["stored_nbytes"] <= len(data)
            small = e["logical_nbytes"] <= DECODE_LIMIT
            if start + e["payload_offset"] >= 2**64:
                continue  # an empty entry may name any offset; the absolute one no longer fits the call
            try:
                cpp.decode_kv_entry_fd(self.fd, "m", *decode_args(parsed, e),
                                       ctypes.addressof(self.destination) if small else 0, False)
            except RuntimeError:
                pass
        return parsed


@pytest.mark.parametrize("seed", ["rich", "small", "written"])
def test_damaged_files_fail_cleanly(tmp_path, seed):
    if seed == "rich":
        data, fields = rich_file()
    elif seed == "small":
        b = kv_file([entry("k", "F16", [2])], payload=bytes(4))
        data, fields = bytes(b.data), b.fields
    else:
        data, fields = written_file(tmp_path), []
    checker = Checker()
    try:
        assert checker.check(data) is not None
        for cut in range(len(data)):
            checker.check(data[:cut])
            checker.check(data[:cut], stated=len(data))
        for changed in variants(data, fields):
            checker.check(changed)
    finally:
        checker.close()


def claims(field_offset, width, value, file_bytes=1 << 16):
    """The small file with one field set to an extreme value, padded."""
    data = bytearray(kv_file([entry("k" * 8, "F16", [2])], payload=bytes(4)).data)
    data[field_offset:field_offset + width] = value.to_bytes(width, "little")
    return bytes(data + bytes(file_bytes - len(data)))


# Offsets in the small file: entry count 8, metadata count 16, name length
# 24, rank 72.
@pytest.mark.parametrize("offset, width, value", [
    (8, 8, 2**63), (16, 8, 2**63), (24, 8, 2**40), (72, 4, 2**32 - 1),
])
def test_claims_beyond_the_file_commit_no_memory(tmp_path, offset, width, value):
    path = tmp_path / "claims.kv"
    path.write_bytes(claims(offset, width, value))
    message, grown = peak_memory(f"fd = os.open({str(path)!r}, os.O_RDONLY)",
                                 f"cpp.parse_kv_fd(fd, 'claims.kv', {2**62})")
    assert message.startswith("RuntimeError: claims.kv: "), message
    assert grown < 64


def test_entry_sizes_beyond_the_file_commit_no_memory(tmp_path):
    path = tmp_path / "sizes.kv"
    path.write_bytes(kv_file([entry("k", "U8", [4], logical=4)], payload=bytes(4)).data)
    message, grown = peak_memory(
        f"fd = os.open({str(path)!r}, os.O_RDONLY)",
        f"cpp.decode_kv_entry_fd(fd, 'sizes.kv', 'k', 160, {2**40}, {2**40}, 0, 0, 0, 0, bytes(32), 0, False)")
    assert message == "RuntimeError: sizes.kv: failed to read ORVA tensor payload"
    assert grown < 64
