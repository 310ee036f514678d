import hashlib
import os
import zlib

import pytest

from conftest import longest_stall
from orvatensors import cpp

BLOCK = 4 * 1024 * 1024  # the block the file checksums read at once


def checksums(fd, header_length, file_size):
    return (cpp.payload_crc32_fd(fd, "f", header_length, file_size),
            cpp.payload_sha256_fd(fd, "f", header_length, file_size))


def test_check_value_and_region(write_bytes, open_fd):
    fd = open_fd(write_bytes(b"HEADER123456789"))
    crc, sha = checksums(fd, 6, 15)
    assert crc == 0xCBF43926
    assert sha == hashlib.sha256(b"123456789").digest()
    assert os.lseek(fd, 0, os.SEEK_CUR) == 0  # the file position is never used


def test_empty_region_reads_nothing(write_bytes, open_fd):
    fd = open_fd(write_bytes(b"abc"))
    assert checksums(fd, 3, 3) == (0, hashlib.sha256(b"").digest())
    # Nothing is read, so even a range past the end is fine when it is empty.
    assert checksums(fd, 10, 10) == (0, hashlib.sha256(b"").digest())


@pytest.mark.parametrize("size", [BLOCK, BLOCK + 1, 2 * BLOCK + 5])
def test_block_boundaries(write_bytes, open_fd, size):
    data = os.urandom(1024) * (size // 1024) + os.urandom(size % 1024)
    fd = open_fd(write_bytes(b"H" + data))
    crc, sha = checksums(fd, 1, 1 + size)
    assert crc == zlib.crc32(data)
    assert sha == hashlib.sha256(data).digest()


@pytest.mark.parametrize("func", [cpp.payload_crc32_fd, cpp.payload_sha256_fd])
def test_errors(write_bytes, open_fd, func):
    fd = open_fd(write_bytes(b"x" * 100))
    with pytest.raises(RuntimeError, match="^lbl: header length exceeds file size$"):
        func(fd, "lbl", 11, 10)
    with pytest.raises(RuntimeError, match="^lbl: failed to read ORVA tensor payload$"):
        func(fd, "lbl", 0, 101)
    with pytest.raises(RuntimeError, match="^lbl: failed to read ORVA tensor payload$"):
        func(-1, "lbl", 0, 1)


def test_short_file_fails_even_after_full_blocks(write_bytes, open_fd):
    fd = open_fd(write_bytes(b"\0" * (BLOCK + 10)))
    for func in (cpp.payload_crc32_fd, cpp.payload_sha256_fd):
        with pytest.raises(RuntimeError, match="failed to read ORVA tensor payload"):
            func(fd, "big", 0, 2 * BLOCK)


def test_sha256_releases_the_interpreter_lock_and_crc32_holds_it(write_bytes, open_fd):
    size = 512 << 20
    fd = open_fd(write_bytes(os.urandom(1 << 20) * (size >> 20)))
    duration, stall = longest_stall(lambda: cpp.payload_sha256_fd(fd, "f", 0, size))
    assert stall < duration / 2, (duration, stall)
    duration, stall = longest_stall(lambda: cpp.payload_crc32_fd(fd, "f", 0, size))
    assert stall > duration / 2, (duration, stall)
