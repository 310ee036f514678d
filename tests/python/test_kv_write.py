"""write_kv_file: layout, defaults and checksums, the checks made before the
file exists (including those the reader would make), and the lock."""
import hashlib
import os
import subprocess
import zlib

import pytest

from conftest import longest_stall
from kv_bytes import parse_kv
from orvatensors import cpp


def read_back(path):
    data = path.read_bytes()
    return data, parse_kv(cpp, data, label=path.name)


def test_empty_file_is_the_header_and_its_padding(tmp_path):
    path = tmp_path / "empty.kv"
    cpp.write_kv_file(str(path), iter(()), {}, 32)
    data, parsed = read_back(path)
    assert data == b"OVKV" + (1).to_bytes(4, "little") + bytes(16) + bytes(8)
    assert parsed == {"version": 1, "metadata": {}, "entries": [], "payload_offset": 32}


def test_defaults_names_offsets_and_checksums(tmp_path):
    given = hashlib.sha256(b"something else").digest()
    entries = [
        dict(logical_dtype="F16", data=b"\x01" * 5, shape=[5]),
        dict(name="named", logical_dtype="F16", data=b"\x02" * 7, shape=[7], checksum_type=1),
        dict(logical_dtype="U8", data=b"", shape=[0], checksum_type=1),
        dict(logical_dtype="U8", data=b"abc", shape=[3], checksum=given),
        dict(logical_dtype="U8", data=b"abc", shape=[3], checksum_type=0, layer_id=31, kv_role=1,
             sequence_id=2**64 - 1, token_start=4096, token_count=16, logical_nbytes=9),
    ]
    path = tmp_path / "d.kv"
    cpp.write_kv_file(str(path), (e for e in entries), {"general.alignment": 64, "model": "m"}, 64)
    data, parsed = read_back(path)
    got = parsed["entries"]
    assert [e["name"] for e in got] == ["kv.0", "named", "kv.2", "kv.3", "kv.4"]
    assert [e["payload_offset"] for e in got] == [0, 5, 12, 12, 15]
    assert [e["checksum_type"] for e in got] == [2, 1, 1, 2, 0]
    assert got[0]["checksum"] == hashlib.sha256(b"\x01" * 5).digest()
    assert got[1]["checksum"] == zlib.crc32(b"\x02" * 7).to_bytes(4, "little") + bytes(28)
    assert got[2]["checksum"] == bytes(32)
    assert got[3]["checksum"] == given  # taken as given, not compared with the data
    assert got[4] | {"checksum": None} == dict(
        entry_id=4, name="kv.4", layer_id=31, kv_role=1, sequence_id=2**64 - 1, token_start=4096, token_count=16,
        shape=[3], dtype="U8", payload_offset=15, logical_nbytes=9, stored_nbytes=3, flags=0, codec=0,
        shuffle_elem_size=0, checksum_type=0, checksum=None)
    assert parsed["metadata"] == {"general.alignment": 64, "model": "m"}
    start = parsed["payload_offset"]
    assert start % 64 == 0 and data[start:] == b"\x01" * 5 + b"\x02" * 7 + b"abcabc"


@pytest.mark.parametrize("alignment", [1, 7, 64, 4096])
def test_padding_is_zeros_up_to_the_alignment(tmp_path, alignment):
    path = tmp_path / "a.kv"
    entries = [dict(logical_dtype="U8", data=b"xy", shape=[2])]
    cpp.write_kv_file(str(path), entries, {"general.alignment": 1}, 1)
    header_length = path.stat().st_size - 2  # no padding at alignment 1
    cpp.write_kv_file(str(path), entries, {"general.alignment": alignment}, alignment)
    data, parsed = read_back(path)
    start = parsed["payload_offset"]
    assert start == header_length + -header_length % alignment
    assert data[header_length:start] == bytes(start - header_length) and data[start:] == b"xy"


def test_bytes_like_data(tmp_path):
    path = tmp_path / "b.kv"
    cpp.write_kv_file(str(path), [dict(logical_dtype="U8", data=bytearray(b"ab"), shape=[2]),
                                  dict(logical_dtype="U8", data=memoryview(b"cde"), shape=[3])], {}, 32)
    data, parsed = read_back(path)
    assert data[parsed["payload_offset"]:] == b"abcde"


def base(**changes):
    entry = dict(name="k", logical_dtype="F16", data=bytes(10), shape=[5])
    entry.update(changes)
    return entry


def without(key):
    entry = base()
    del entry[key]
    return entry


@pytest.mark.parametrize("entries, metadata, alignment, error, message", [
    ([base()], {}, 0, RuntimeError, "DIDIRE alignment must be non-zero"),
    ([base(stored_nbytes=11)], {}, 32, RuntimeError, "DIDIRE stored_nbytes must match data length"),
    ([base(checksum=bytes(31), checksum_type=0)], {}, 32, RuntimeError, "DIDIRE checksum must be exactly 32 bytes"),
    ([base(checksum_type=3)], {}, 32, RuntimeError, "unsupported DIDIRE checksum type"),
    ([base(checksum_type=1, checksum=bytes(4) + b"\x01" + bytes(27))], {}, 32, RuntimeError,
     "{path}: CRC32 DIDIRE entry checksum must use only the first 4 bytes"),
    ([base(checksum_type=9, checksum=bytes(32))], {}, 32, RuntimeError, "{path}: DIDIRE entry uses unknown checksum type"),
    ([without("logical_dtype")], {}, 32, KeyError, "'logical_dtype'"),
    ([without("data")], {}, 32, KeyError, "'data'"),
    ([without("shape")], {}, 32, KeyError, "'shape'"),
    ([base(layer_id=-1)], {}, 32, RuntimeError, None),
    ([base(kv_role=2**32)], {}, 32, RuntimeError, None),
    ([base(data="text")], {}, 32, RuntimeError, "Unable to cast Python instance of type <class 'str'> to C++ type 'bytes'"),
    ([base(data=memoryview(bytes(20))[::2])], {}, 32, RuntimeError, "DIDIRE entry k data must be a C-contiguous buffer"),
    ([[("name", "k")]], {}, 32, RuntimeError, "Unable to cast Python instance of type <class 'list'> to C++ type 'dict'"),
    ([base()], {"x": 1.5}, 32, RuntimeError, "unsupported DIDIRE metadata value type"),
    # What the reader would refuse, refused with its words before the file exists.
    ([base(name="")], {}, 32, RuntimeError, "{path}: DIDIRE entry has empty name or dtype"),
    ([base(logical_dtype="")], {}, 32, RuntimeError, "{path}: DIDIRE entry has empty name or dtype"),
    ([base(flags=4)], {}, 32, RuntimeError, "{path}: DIDIRE entry has unknown flags"),
    ([base(flags=1, codec=2)], {}, 32, RuntimeError, "{path}: DIDIRE entry has unknown codec"),
    ([base(flags=1)], {}, 32, RuntimeError, "{path}: compressed DIDIRE entry has NONE codec"),
    ([base(codec=1)], {}, 32, RuntimeError, "{path}: uncompressed DIDIRE entry has non-NONE codec"),
    ([base(flags=2)], {}, 32, RuntimeError, "{path}: byte-shuffled DIDIRE entry has incompatible shuffle size"),
    ([base(flags=2, shuffle_elem_size=4)], {}, 32, RuntimeError,
     "{path}: byte-shuffled DIDIRE entry has incompatible shuffle size"),
    ([base(flags=2, shuffle_elem_size=4, logical_nbytes=12)] * 2, {}, 32, None, None),
    ([base()], {"general.alignment": 0}, 32, RuntimeError, "{path}: general.alignment must be non-zero"),
    ([base()], {"general.alignment": "64"}, 32, RuntimeError, None),
    ([base()], {"k": 1, b"k": 2}, 32, RuntimeError, "{path}: duplicate DIDIRE metadata key: k"),
    ([base(name=b"\xff")], {}, 32, UnicodeDecodeError, None),
    ([base(logical_dtype=b"F\xc3")], {}, 32, UnicodeDecodeError, None),
])
def test_failures_leave_an_existing_file_untouched(tmp_path, entries, metadata, alignment, error, message):
    path = tmp_path / "out.kv"
    path.write_bytes(b"previous")
    if error is None:
        cpp.write_kv_file(str(path), entries, metadata, alignment)
        read_back(path)
        return
    with pytest.raises(error) as raised:
        cpp.write_kv_file(str(path), entries, metadata, alignment)
    if message is not None:
        text = str(raised.value) if error is not KeyError else repr(raised.value.args[0])
        assert text == message.format(path=path)
    assert path.read_bytes() == b"previous"


def test_failures_create_no_file(tmp_path):
    path = tmp_path / "never.kv"

    def failing():
        yield base()
        raise ValueError("iterator broke")
    with pytest.raises(ValueError, match="iterator broke"):
        cpp.write_kv_file(str(path), failing(), {}, 32)
    with pytest.raises(RuntimeError):
        cpp.write_kv_file(str(path), [base(), base(flags=7)], {}, 32)
    assert not path.exists()


def test_unwritable_paths(tmp_path):
    with pytest.raises(RuntimeError) as error:
        cpp.write_kv_file(str(tmp_path / "missing" / "x.kv"), [base()], {}, 32)
    assert str(error.value) == f"{tmp_path}/missing/x.kv: failed to open DIDIRE file for writing"
    with pytest.raises(RuntimeError) as error:
        cpp.write_kv_file("/dev/full", [base()], {}, 32)
    assert str(error.value) == "/dev/full: failed to write DIDIRE file"


def test_file_is_created_with_mode_0644(tmp_path):
    path = tmp_path / "m.kv"
    old = os.umask(0)
    try:
        cpp.write_kv_file(str(path), [base()], {}, 32)
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o644


def test_file_work_runs_without_the_interpreter_lock(tmp_path):
    # The open of a FIFO blocks until its reader arrives, half a second later.
    fifo = tmp_path / "slow.kv"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["sh", "-c", f"sleep 0.5; cat '{fifo}' > /dev/null"])
    try:
        duration, stall = longest_stall(lambda: cpp.write_kv_file(str(fifo), [base()], {}, 32))
    finally:
        reader.wait(timeout=30)
    assert duration >= 0.4 and stall < duration / 2, (duration, stall)
