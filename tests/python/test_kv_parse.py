"""parse_kv_fd: the DIDIRE header, metadata and entry directory, every check
in its order with its message, and payload ranges against the file."""
import os

import pytest

from kv_bytes import ENTRY_KEYS, entry, kv_file, parse_kv
from orva_bytes import ARRAY, I64, STRING, U32, U64, outcome
from orvatensors import cpp

CRC_FIELD = b"\x01\x02\x03\x04" + bytes(28)


def test_header_alone_needs_its_padding():
    bare = kv_file(alignment=None).data
    assert len(bare) == 24
    assert outcome(lambda: parse_kv(cpp, bare)) == (RuntimeError, "c.kv: DIDIRE directory extends beyond file size")
    assert parse_kv(cpp, bare + bytes(8)) == {"version": 1, "metadata": {}, "entries": [], "payload_offset": 32}


def test_entries_come_back_as_stored():
    sha = bytes(range(32))
    entries = [
        entry("layers.0.k", "F16", [2, 3], 0, layer_id=7, kv_role=1, sequence_id=2**40, token_start=96,
              token_count=3, checksum_type=2, checksum=sha),
        entry("layers.0.v", "NOT_A_DTYPE", [5], 12, logical=10, stored=4, flags=3, codec=1, shuffle_elem_size=5,
              checksum_type=1, checksum=CRC_FIELD),
        entry("é", "BF16", [], 16, logical=0, stored=0),
    ]
    metadata = [("model", STRING, "m"), ("general.alignment", U64, 64), ("layers", ARRAY, (U32, [1, 2]))]
    data = kv_file(entries, metadata, payload=bytes(16), alignment=64).data
    parsed = parse_kv(cpp, data)
    assert list(parsed) == ["version", "metadata", "entries", "payload_offset"]
    assert parsed["metadata"] == {"model": "m", "general.alignment": 64, "layers": [1, 2]}
    assert parsed["payload_offset"] == len(data) - 16 and parsed["payload_offset"] % 64 == 0
    got = parsed["entries"]
    assert [list(e) for e in got] == [ENTRY_KEYS] * 3
    assert got[0] == dict(entry_id=0, name="layers.0.k", layer_id=7, kv_role=1, sequence_id=2**40, token_start=96,
                          token_count=3, shape=[2, 3], dtype="F16", payload_offset=0, logical_nbytes=12,
                          stored_nbytes=12, flags=0, codec=0, shuffle_elem_size=0, checksum_type=2, checksum=sha)
    assert (got[1]["dtype"], got[1]["shape"], got[1]["logical_nbytes"], got[1]["stored_nbytes"]) == \
        ("NOT_A_DTYPE", [5], 10, 4)
    assert (got[2]["entry_id"], got[2]["name"], got[2]["shape"], got[2]["checksum"]) == (2, "é", [], bytes(32))


def test_descriptor_is_read_positioned_only():
    data = kv_file([entry()], payload=bytes(4)).data
    fd = os.memfd_create("kv")
    try:
        os.write(fd, data)
        os.lseek(fd, 5, os.SEEK_SET)
        cpp.parse_kv_fd(fd, "c.kv", len(data))
        assert os.lseek(fd, 0, os.SEEK_CUR) == 5
    finally:
        os.close(fd)


def test_alignment_4096_rounds_the_payload_start_up():
    name = "n" * (5000 - 24 - 48 - 124)  # the record then ends at byte 5000
    metadata = [("general.alignment", U32, 4096)]
    head = kv_file([entry(name, stored=0, logical=0)], metadata, alignment=None).data
    assert len(head) == 5000
    assert parse_kv(cpp, head + bytes(8192 - 5000))["payload_offset"] == 8192


@pytest.mark.parametrize("ranges, message", [
    ([(0, 64), (64, 64)], None),
    ([(0, 64), (32, 64)], "c.kv: DIDIRE entry payload ranges overlap"),
    ([(32, 64), (0, 64)], "c.kv: DIDIRE entry payload ranges overlap"),
    ([(5, 0), (5, 0), (0, 5)], None),
    ([(64, 65)], "c.kv: DIDIRE entry payload range exceeds file size"),
    ([(0, 128)], None),
])
def test_payload_ranges(ranges, message):
    entries = [entry(f"e{i}", "U8", [n], offset, logical=n) for i, (offset, n) in enumerate(ranges)]
    result = outcome(lambda: parse_kv(cpp, kv_file(entries, payload=bytes(128)).data))
    if message is None:
        assert [e["payload_offset"] for e in result["entries"]] == [offset for offset, _ in ranges]
    else:
        assert result == (RuntimeError, message)


# Each row breaks one rule, and also every rule checked after it, so that the
# first message shows the order.
@pytest.mark.parametrize("fields, message", [
    (dict(name="", reserved=1, flags=9), "DIDIRE entry has empty name or dtype"),
    (dict(dtype="", reserved=1), "DIDIRE entry has empty name or dtype"),
    (dict(reserved=1, flags=4, codec=2), "DIDIRE entry has non-zero reserved field"),
    (dict(flags=4, codec=2), "DIDIRE entry has unknown flags"),
    (dict(flags=1, codec=2, checksum_type=9), "DIDIRE entry has unknown codec"),
    (dict(flags=1, codec=0, shuffle_elem_size=0), "compressed DIDIRE entry has NONE codec"),
    (dict(flags=0, codec=1), "uncompressed DIDIRE entry has non-NONE codec"),
    (dict(flags=2, shuffle_elem_size=0, payload_offset=2**64 - 1), "byte-shuffled DIDIRE entry has incompatible "
                                                                   "shuffle size"),
    (dict(flags=3, codec=1, shuffle_elem_size=3), "byte-shuffled DIDIRE entry has incompatible shuffle size"),
    (dict(payload_offset=2**64 - 1, checksum_type=7), "DIDIRE entry payload range overflows"),
    (dict(checksum_type=0, checksum=b"\x01" + bytes(31)), "checksum-less DIDIRE entry must use a zero checksum field"),
    (dict(checksum_type=1, checksum=CRC_FIELD[:4] + b"\x01" + bytes(27)),
     "CRC32 DIDIRE entry checksum must use only the first 4 bytes"),
    (dict(checksum_type=3), "DIDIRE entry uses unknown checksum type"),
    (dict(checksum_type=2**32 - 1), "DIDIRE entry uses unknown checksum type"),
])
def test_entry_checks_in_order(fields, message):
    e = entry(**{"name": "k", "dtype": "F16", "shape": [2], **fields})
    data = kv_file([e], payload=bytes(4)).data
    assert outcome(lambda: parse_kv(cpp, data)) == (RuntimeError, f"c.kv: {message}")


def test_accepted_descriptor_combinations():
    entries = [entry("a", "U8", [6], 0, logical=6, stored=3, flags=1, codec=1),
               entry("b", "U8", [6], 3, logical=6, stored=6, flags=2, shuffle_elem_size=3),
               entry("c", "U8", [6], 9, logical=6, stored=1, flags=0, shuffle_elem_size=4),  # size unused unshuffled
               entry("d", "U8", [1], 10, logical=1, checksum_type=1, checksum=CRC_FIELD),
               entry("e", "U8", [1], 11, logical=1, checksum_type=2, checksum=b"\xff" * 32)]
    assert len(parse_kv(cpp, kv_file(entries, payload=bytes(12)).data)["entries"]) == 5


def test_names_are_decoded_after_their_entry_is_checked_and_before_the_next():
    bad_name = entry(b"\xff\xfe", reserved=0)
    with pytest.raises(UnicodeDecodeError):
        parse_kv(cpp, kv_file([bad_name, entry(reserved=1)], payload=bytes(8)).data)
    bad_dtype = entry("k", b"F\xc3")
    with pytest.raises(UnicodeDecodeError):
        parse_kv(cpp, kv_file([bad_dtype], payload=bytes(8)).data)
    assert outcome(lambda: parse_kv(cpp, kv_file([entry(b"\xff", reserved=1)], payload=bytes(8)).data)) == \
        (RuntimeError, "c.kv: DIDIRE entry has non-zero reserved field")


@pytest.mark.parametrize("build, message", [
    (lambda: kv_file(magic=b"ORVA").data, "c.kv: invalid DIDIRE magic"),
    (lambda: kv_file(version=2).data, "c.kv: unsupported DIDIRE version"),
    (lambda: kv_file(version=0).data, "c.kv: unsupported DIDIRE version"),
    (lambda: kv_file(metadata=[("a", U32, 1), ("a", U32, 2)]).data, "c.kv: duplicate DIDIRE metadata key: a"),
    (lambda: kv_file(metadata=[("a", 13, 0)]).data, "c.kv: unknown DIDIRE value type"),
    (lambda: kv_file(metadata=[("general.alignment", U64, 0)]).data, "c.kv: general.alignment must be non-zero"),
    (lambda: kv_file(entry_count=1).data, "c.kv: unexpected EOF while parsing DIDIRE"),
    (lambda: kv_file(entry_count=2**64 - 1).data, "c.kv: unexpected EOF while parsing DIDIRE"),
    (lambda: kv_file(metadata_count=2**40).data, "c.kv: unexpected EOF while parsing DIDIRE"),
    (lambda: kv_file().data[:23], "c.kv: unexpected EOF while parsing DIDIRE"),
])
def test_file_level_failures(build, message):
    assert outcome(lambda: parse_kv(cpp, build())) == (RuntimeError, message)


def test_alignment_must_be_an_unsigned_integer():
    for tag, value in ((STRING, "64"), (I64, -32)):
        error = outcome(lambda: parse_kv(cpp, kv_file(metadata=[("general.alignment", tag, value)]).data))
        assert error[0] is RuntimeError and "cast" in error[1]


def test_stated_size_beyond_the_file_is_a_read_failure():
    data = kv_file([entry("k" * 100)], payload=bytes(4)).data
    assert outcome(lambda: parse_kv(cpp, data[:60], size=len(data))) == (RuntimeError, "c.kv: failed to read DIDIRE")
