"""Checksummed tensors stored as their logical bytes are read straight into
their memory (around the page cache where it lacks them) and verified
there: the same bytes, and the same failures with the
same texts, as the decoders give."""
import hashlib
import os

import numpy as np
import pytest

import orvatensors
from conftest import HostMemory, crc_field
from package_support import corrupt
from orvatensors import cpp
from orvatensors.formats.container import Container
from orvatensors.loading import execute
from test_package_storage_reads import disk_dir, drop_cache, odd_tensors, read_without_read_ahead, use_mode  # noqa: F401

PAYLOAD = np.random.default_rng(3).integers(0, 256, (1 << 20) + 77, dtype=np.uint8).tobytes()
SHA = hashlib.sha256(PAYLOAD).digest()


def as_decoded(call):
    """What a call gives: None, or the type and text of its failure."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the failure is what is compared
        return type(error), str(error)
    return None


@pytest.mark.parametrize("case, offset, nbytes, ctype, field", [
    ("crc32", 0, len(PAYLOAD), 1, crc_field(PAYLOAD)),
    ("sha256", 0, len(PAYLOAD), 2, SHA),
    ("crc32 mismatch", 0, len(PAYLOAD), 1, crc_field(PAYLOAD[:-1])),
    ("sha256 mismatch", 0, len(PAYLOAD), 2, SHA[::-1]),
    ("crc32 field with a tail", 0, len(PAYLOAD), 1, crc_field(PAYLOAD)[:4] + b"\x01" + bytes(27)),
    ("unknown checksum type", 0, len(PAYLOAD), 7, SHA),
    ("range past the end", 4096, len(PAYLOAD), 1, crc_field(PAYLOAD)),
    ("empty, crc32 of nothing", 0, 0, 1, crc_field(b"")),
    ("empty, wrong crc32", 0, 0, 1, crc_field(b"x")),
])
@pytest.mark.parametrize("cached", [False, True])
def test_checked_reads_and_checks_give_what_the_decoder_gives(disk_dir, case, offset, nbytes, ctype, field, cached):
    path = disk_dir / "payload.bin"
    path.write_bytes(PAYLOAD)
    fd = os.open(path, os.O_RDONLY)
    try:
        decoded, checked = HostMemory(nbytes), HostMemory(nbytes)
        expected = as_decoded(lambda: cpp.decode_payload_fd(fd, "file.orva", "w", offset, nbytes, nbytes, 0, 0, 0,
                                                            ctype, field, decoded.address, False))
        if not cached:
            drop_cache(path)
        got = as_decoded(lambda: cpp.read_checked_payload_fd(fd, "file.orva", "w", offset, nbytes, ctype, field,
                                                             checked.address))
        assert got == expected
        assert as_decoded(lambda: cpp.verify_payload_fd(fd, "file.orva", "w", offset, nbytes, ctype, field)) == expected
        if offset + nbytes <= len(PAYLOAD):  # the same check of the bytes where they lie in memory
            held = np.frombuffer(bytearray(PAYLOAD), np.uint8)
            assert as_decoded(lambda: cpp.verify_payload_buffer(held.ctypes.data + offset, "file.orva", "w", nbytes,
                                                                ctype, field)) == expected
        if expected is None:
            assert checked.bytes() == decoded.bytes() == PAYLOAD[offset:offset + nbytes]
    finally:
        os.close(fd)


@pytest.mark.parametrize("args, message", [
    ((0, "f", "w", 0, 0, 1, bytes(31), 0), "ORVA tensor checksum field must be 32 bytes"),
    ((0, "f", "w", 0, 8, 1, bytes(32), 0), "ORVA decode destination pointer is null"),
])
def test_checked_reads_refuse_bad_arguments(args, message):
    with pytest.raises((RuntimeError, ValueError), match=message):
        cpp.read_checked_payload_fd(*args)


@pytest.fixture(params=["crc32", "sha256"])
def checked_file(request, disk_dir):
    tensors = odd_tensors()
    path = disk_dir / "checked.orva"
    orvatensors.save_file(tensors, path, checksum=request.param)
    return path, tensors


def put_in_state(path, state):
    drop_cache(path)
    if state != "uncached":  # every other MiB, or all of it
        step = 2 << 20 if state == "mixed" else 1 << 20
        read_without_read_ahead(path, [(offset, 1 << 20) for offset in range(0, os.path.getsize(path), step)])


@pytest.mark.parametrize("mode", ["auto", "always", "never"])
@pytest.mark.parametrize("state", ["uncached", "mixed", "cached"])
def test_checked_loads_are_exact_and_report_a_corrupt_tensor(checked_file, monkeypatch, mode, state):
    path, tensors = checked_file
    use_mode(monkeypatch, mode)
    put_in_state(path, state)
    loaded = orvatensors.load_file(path)
    assert sorted(loaded) == sorted(tensors)
    for name, array in tensors.items():
        assert loaded[name].dtype == array.dtype and loaded[name].tobytes() == array.tobytes(), name
    corrupt(path, "u8_4")
    put_in_state(path, state)
    with pytest.raises(RuntimeError, match=f"^{path}: tensor u8_4 payload checksum mismatch$"):
        orvatensors.load_file(path)


@pytest.mark.parametrize("state", ["uncached", "cached"])
def test_verified_mappings_check_every_mapped_tensor(checked_file, state):
    path, tensors = checked_file
    put_in_state(path, state)
    mapped = orvatensors.load_file(path, mmap="verified", threads=3)
    for name, array in tensors.items():
        assert mapped[name].dtype == array.dtype and mapped[name].tobytes() == array.tobytes(), name
    del mapped
    corrupt(path, "u8_4")
    put_in_state(path, state)
    with pytest.raises(RuntimeError, match=f"^{path}: tensor u8_4 payload checksum mismatch$"):
        orvatensors.load_file(path, mmap="verified")
    assert orvatensors.load_file(path, mmap=True)["u8_4"].tobytes() != tensors["u8_4"].tobytes()  # unchecked
    with pytest.raises(ValueError, match="mmap='checked': use False, True or \"verified\""):
        orvatensors.load_file(path, mmap="checked")


def test_verified_mappings_of_a_checkpoint_check_every_shard(disk_dir):
    tensors = odd_tensors()
    folder = disk_dir / "ckpt"
    orvatensors.save_checkpoint(tensors, folder, max_shard_size=4 << 20)
    shards = sorted(folder.glob("*.orva"))
    assert len(shards) > 2
    mapped = orvatensors.load_file(folder, mmap="verified")
    assert all(mapped[name].tobytes() == array.tobytes() for name, array in tensors.items())
    del mapped
    with Container(shards[-1]) as container:
        name = max(container.records, key=lambda r: r.stored_nbytes).name
    corrupt(shards[-1], name)
    with pytest.raises(RuntimeError, match=f"^{shards[-1]}: tensor {name} payload checksum mismatch$"):
        orvatensors.load_file(folder, mmap="verified")


@pytest.mark.parametrize("damage", ["corrupt", "cut"])
def test_load_failures_read_as_the_decoders_do(checked_file, monkeypatch, damage):
    path, _ = checked_file
    use_mode(monkeypatch, "auto")
    if damage == "corrupt":
        corrupt(path, "last")
    else:
        os.truncate(path, os.path.getsize(path) - 1000)

    def failure():
        drop_cache(path)
        return as_decoded(lambda: orvatensors.load_file(path))

    checked = failure()
    monkeypatch.setattr(execute, "reads_then_checks", lambda record: False)
    assert checked is not None and checked == failure()
