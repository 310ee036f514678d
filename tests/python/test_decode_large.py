"""Frames large enough to be decoded while they are read: the same bytes and
the same failures, in the same order, as the one-step decode, and the
destination untouched by any failure."""
import hashlib
import os

import pytest
import zstandard

from orvatensors import cpp
from conftest import HostMemory, crc_field
from test_decode import ZERO, decode, payload_file  # noqa: F401 (fixture)

LOGICAL = 24 << 20


@pytest.fixture(scope="module")
def large():
    # Mostly incompressible, so that the frame itself is past the read-ahead size.
    data = os.urandom(LOGICAL - (2 << 20)) + bytes(2 << 20)
    return data, zstandard.ZstdCompressor(level=1).compress(data)


@pytest.fixture
def frame_fd(payload_file, large):
    return payload_file(large[1])


def test_large_frames_decode_with_either_checksum(frame_fd, large):
    data, frame = large
    fd, offset = frame_fd
    for ctype, field in ((0, ZERO), (1, crc_field(frame)), (2, hashlib.sha256(frame).digest())):
        dst = HostMemory(LOGICAL)
        decode(fd, offset, len(frame), LOGICAL, 1, 1, 0, ctype, field, dst)
        assert dst.bytes() == data


def test_shuffled_large_frame(payload_file):
    data = os.urandom(LOGICAL // 2) * 2
    planes = b"".join(data[i::4] for i in range(4))
    frame = zstandard.ZstdCompressor(level=1).compress(planes)
    assert len(frame) >= 16 << 20
    fd, offset = payload_file(frame)
    dst = HostMemory(LOGICAL)
    decode(fd, offset, len(frame), LOGICAL, 3, 1, 4, 1, crc_field(frame), dst)
    assert dst.bytes() == data


def corrupt(frame, at):
    return frame[:at] + bytes([frame[at] ^ 0xFF]) + frame[at + 1:]


@pytest.mark.parametrize("case, message", [
    ("crc mismatch", "file.orva: tensor w payload checksum mismatch"),
    ("sha mismatch", "file.orva: tensor w payload checksum mismatch"),
    ("bad field", "file.orva: CRC32 payload checksum must use only the first 4 bytes"),
    ("truncated file", "file.orva: failed to read ORVA tensor payload"),
    ("corrupt data", "ORVA ZSTD payload decompression failed: *"),
    ("longer frame", "ORVA ZSTD payload decompression failed: Destination buffer is too small"),
    ("shorter frame", "ORVA ZSTD payload decompression failed: decoded length mismatch"),
    ("trailing bytes", "ORVA ZSTD payload decompression failed: *"),
])
def test_large_frame_failures(payload_file, large, case, message):
    data, frame = large
    logical, ctype, field, stored = LOGICAL, 1, None, frame
    if case == "crc mismatch":
        field = crc_field(frame[:-1])
    elif case == "sha mismatch":
        ctype, field = 2, hashlib.sha256(frame[1:]).digest()
    elif case == "bad field":
        field = crc_field(frame)[:4] + b"\x01" + bytes(27)
    elif case == "truncated file":
        stored = frame[: len(frame) // 2]
    elif case == "corrupt data":
        # The frame's own content checksum finds the changed byte at its end.
        checked = zstandard.ZstdCompressor(level=1, write_checksum=True).compress(data)
        stored = corrupt(checked, len(checked) // 2)
        ctype, field = 0, ZERO
    elif case == "longer frame":
        logical = LOGICAL - 1
    elif case == "shorter frame":
        logical = LOGICAL + 1
    elif case == "trailing bytes":
        stored = frame + b"junk" * 8
    fd, offset = payload_file(stored)
    length = len(frame) if case == "truncated file" else len(stored)
    assert length >= 16 << 20
    dst = HostMemory(logical)
    with pytest.raises(RuntimeError) as error:
        decode(fd, offset, length, logical, 1, 1, 0, ctype, field if field is not None else crc_field(stored), dst)
    if message.endswith("*"):
        assert str(error.value).startswith(message[:-1]), str(error.value)
    else:
        assert str(error.value) == message
    assert dst.bytes() == b"\xee" * logical
