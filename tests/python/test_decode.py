import hashlib
import os

import pytest
import zstandard

from conftest import HostMemory, byte_shuffle, crc_field, longest_stall, peak_memory
from orvatensors import cpp

ZERO = bytes(32)


def decode(fd, offset, stored, logical, flags=0, codec=0, elem=0, ctype=0, field=ZERO, dst=None, gpu=False,
           name="w"):
    address = dst.address if dst is not None else 0
    return cpp.decode_payload_fd(fd, "file.orva", name, offset, stored, logical, flags, codec, elem, ctype, field,
                                 address, gpu)


@pytest.fixture
def payload_file(write_bytes, open_fd):
    def make(stored, prefix=b"HDR!"):
        return open_fd(write_bytes(prefix + stored, name=f"p{len(stored)}.bin")), len(prefix)
    return make


def test_round_trips(payload_file):
    logical = os.urandom(1000) + bytes(3000)
    frame = zstandard.ZstdCompressor(level=3).compress(logical)
    planes = byte_shuffle(logical, 4)
    cases = [
        # stored, flags, codec, elem, checksum type, field
        (logical, 0, 0, 0, 1, crc_field(logical)),
        (logical, 0, 0, 7, 0, ZERO),  # the element size is ignored when not shuffled
        (frame, 1, 1, 0, 2, hashlib.sha256(frame).digest()),
        (logical, 1, 0, 0, 0, ZERO),  # compressed flag with codec NONE passes through
        (planes, 2, 0, 4, 1, crc_field(planes)),
        (zstandard.ZstdCompressor().compress(planes), 3, 1, 4, 0, ZERO),
        (logical, 2, 0, 1, 0, ZERO),
    ]
    for stored, flags, codec, elem, ctype, field in cases:
        fd, offset = payload_file(stored)
        dst = HostMemory(len(logical))
        decode(fd, offset, len(stored), len(logical), flags, codec, elem, ctype, field, dst)
        assert dst.bytes() == logical, (flags, codec, elem)


@pytest.mark.parametrize("e", [2, 3, 4, 8, 16])
def test_unshuffle_matches_definition(payload_file, e):
    logical = os.urandom(e * 1037)
    fd, offset = payload_file(byte_shuffle(logical, e))
    dst = HostMemory(len(logical))
    decode(fd, offset, len(logical), len(logical), 2, 0, e, dst=dst)
    assert dst.bytes() == logical


def test_unshuffle_example(payload_file):
    fd, offset = payload_file(b"AaBbCcDd")
    dst = HostMemory(8)
    decode(fd, offset, 8, 8, 2, 0, 4, dst=dst)
    assert dst.bytes() == b"ABCDabcd"


def test_empty_payload_touches_nothing(payload_file):
    fd, offset = payload_file(b"")
    # Null destination, offset past the end, a GPU destination without a
    # runtime: nothing is read, written or asked of a runtime.
    assert decode(fd, 10**9, 0, 0) is None
    assert decode(fd, offset, 0, 0, gpu=True) is None
    dst = HostMemory(8)
    decode(fd, 10**9, 0, 0, dst=dst)
    assert dst.bytes() == b"\xee" * 8


def test_errors_in_order(payload_file):
    data = bytes(range(8))
    frame = zstandard.ZstdCompressor().compress(data)
    unsized = zstandard.ZstdCompressor(write_content_size=False).compress(data)
    fd, offset = payload_file(data)
    frames = {"sized": payload_file(frame), "unsized": payload_file(unsized)}
    dst = HostMemory(8)
    L = "file.orva: tensor w "
    cases = [
        (dict(flags=4, offset=10**9), L + "has unknown tensor flags"),
        (dict(flags=0, codec=1, offset=10**9), L + "is uncompressed but has a non-NONE codec"),
        (dict(flags=2, elem=0, offset=10**9), L + "has zero shuffle element size"),
        (dict(offset=offset + 1, ctype=7), "file.orva: failed to read ORVA tensor payload"),
        (dict(ctype=7), "file.orva: payload uses unknown checksum type"),
        (dict(ctype=1, field=crc_field(data)[:4] + b"\1" + bytes(27)),
         "file.orva: CRC32 payload checksum must use only the first 4 bytes"),
        (dict(ctype=0, field=b"\1" + bytes(31)), "file.orva: checksum-less payload must use a zero checksum field"),
        (dict(ctype=1, field=crc_field(data, big_endian=True)), L + "payload checksum mismatch"),
        (dict(ctype=2, field=hashlib.sha256(data + b"x").digest()), L + "payload checksum mismatch"),
        (dict(flags=1, codec=2), "ORVA payload uses unknown compression codec; only ZSTD is supported"),
        (dict(flags=1, codec=1), "ORVA ZSTD payload decompression failed: *"),
        (dict(flags=1, codec=0, logical=7), L + "decoded size differs from logical size"),
        (dict(flags=0, logical=7), L + "stored size differs from logical size"),
        (dict(flags=2, elem=3), "ORVA byte-shuffled payload length is not divisible by element size"),
        (dict(null=True), "ORVA decode destination pointer is null"),
        (dict(gpu=True), "ORVA decode destination is GPU but GPU runtime is not loaded"),
        # A frame of 8 bytes for a record of 9 or 7: too short, too long. One
        # that declares its size fails before its output exists, with the
        # words of decompressing it into the record's size.
        (dict(frame="sized", flags=1, codec=1, logical=9, stored=len(frame)),
         "ORVA ZSTD payload decompression failed: decoded length mismatch"),
        (dict(frame="sized", flags=1, codec=1, logical=7, stored=len(frame)),
         "ORVA ZSTD payload decompression failed: Destination buffer is too small"),
        (dict(frame="unsized", flags=1, codec=1, logical=9, stored=len(unsized)),
         "ORVA ZSTD payload decompression failed: decoded length mismatch"),
        (dict(frame="unsized", flags=1, codec=1, logical=7, stored=len(unsized)),
         "ORVA ZSTD payload decompression failed: Destination buffer is too small"),
        (dict(frame="sized", flags=1, codec=1, logical=7, stored=3),
         "ORVA ZSTD payload decompression failed: *"),
    ]
    for case, message in cases:
        use_fd, use_offset = frames[case["frame"]] if "frame" in case else (fd, offset)
        dst.memory.raw = b"\xee" * 8
        with pytest.raises(RuntimeError) as error:
            decode(use_fd, case.get("offset", use_offset), case.get("stored", 8), case.get("logical", 8),
                   case.get("flags", 0), case.get("codec", 0), case.get("elem", 0), case.get("ctype", 0),
                   case.get("field", ZERO), None if case.get("null") else dst, case.get("gpu", False))
        if message.endswith("*"):  # zstd's own error name follows
            assert str(error.value).startswith(message[:-1]) and len(str(error.value)) > len(message), case
        else:
            assert str(error.value) == message, case
        assert dst.bytes() == b"\xee" * 8, case  # nothing written unless every check passed


@pytest.mark.parametrize("field", [bytes(31), bytes(33)])
def test_checksum_field_length_checked_first(field):
    with pytest.raises(RuntimeError, match="^ORVA tensor checksum field must be 32 bytes$"):
        cpp.decode_payload_fd(-1, "f", "w", 0, 0, 0, 4, 0, 0, 0, field, 0, False)


def test_decode_releases_the_interpreter_lock(payload_file):
    logical = os.urandom(1 << 20) * 192
    frame = zstandard.ZstdCompressor(level=1).compress(logical)
    fd, offset = payload_file(frame)
    dst = HostMemory(len(logical))
    duration, stall = longest_stall(
        lambda: decode(fd, offset, len(frame), len(logical), 1, 1, 0, 2, hashlib.sha256(frame).digest(), dst))
    assert stall < duration / 2, (duration, stall)
    assert dst.bytes()[:4096] == logical[:4096]


def test_sizes_from_a_record_commit_no_memory_the_file_cannot_fill(tmp_path):
    # A record claiming 2 GiB over a 16-byte file fails on the read; the buffer
    # it reserved must never have been faulted in.
    path = tmp_path / "tiny.bin"
    path.write_bytes(b"x" * 16)
    message, grown_mib = peak_memory(
        f"fd = os.open({str(path)!r}, os.O_RDONLY)",
        "cpp.decode_payload_fd(fd, 'tiny.bin', 'w', 0, 2 << 30, 2 << 30, 0, 0, 0, 0, bytes(32), 0, False)")
    assert message == "RuntimeError: tiny.bin: failed to read ORVA tensor payload"
    assert int(grown_mib) < 64
