import hashlib
import os
import stat
import zlib

import pytest

from conftest import crc_field, current_umask, longest_stall, run_python
from orva_bytes import ARRAY, BOOL, STRING, U32, U64, container, parse_buffer, tensor
from orvatensors import cpp


def described(name, dtype, shape, offset, src, src_offset, **extra):
    return dict(name=name, logical_dtype=dtype, shape=shape, payload_offset=offset, src_filename=str(src),
                src_offset=src_offset, **extra)


@pytest.fixture
def source(tmp_path):
    data = bytes(range(256)) * 64
    path = tmp_path / "source.bin"
    path.write_bytes(data)
    return path, data


@pytest.mark.parametrize("metadata, entries", [
    ({}, []),
    ({"k": 4294967295, "l": 4294967296}, [("k", U32, 4294967295), ("l", U64, 4294967296)]),
    ({"t": True, "f": False}, [("t", BOOL, 1), ("f", BOOL, 0)]),
    ({"b": [True, False], "e": [], "u": ()}, [("b", ARRAY, (U32, [1, 0])), ("e", ARRAY, (STRING, [])),
                                               ("u", ARRAY, (STRING, []))]),
    ({"s": ["a", b"bc", bytearray(b"d")], "i": (1, 4294967295)},
     [("s", ARRAY, (STRING, ["a", "bc", "d"])), ("i", ARRAY, (U32, [1, 4294967295]))]),
    ({"b": "z", "a": "é", b"raw": ""}, [("b", STRING, "z"), ("a", STRING, "é"), ("raw", STRING, "")]),
])
def test_metadata_entries_are_written_byte_for_byte(tmp_path, metadata, entries):
    path = tmp_path / "m.orva"
    cpp.write_file(str(path), [], metadata, 32)
    assert path.read_bytes() == bytes(container(metadata=entries).data)


@pytest.mark.parametrize("value, message", [
    ([1, 4294967296], "DIDIRE metadata array integer exceeds UINT32"),
    (1.5, "unsupported DIDIRE metadata value type"),
    (b"x", "unsupported DIDIRE metadata value type"),
    (None, "unsupported DIDIRE metadata value type"),
    ({"a": 1}, "unsupported DIDIRE metadata value type"),
    ([1.5], "unsupported DIDIRE metadata value type"),
    ([[1]], "unsupported DIDIRE metadata value type"),
    (-1, None),
    (2**64, None),
    ([1, -1], None),
    ([1, "2"], None),
    (["a", 2], None),
])
def test_unwritable_metadata_fails_before_the_file_exists(tmp_path, value, message):
    path = tmp_path / "m.orva"
    with pytest.raises(RuntimeError) as error:
        cpp.write_file(str(path), [], {"ok": 1, "k": value}, 32)
    if message is not None:
        assert str(error.value) == message
    assert not path.exists()
    with pytest.raises(RuntimeError):
        cpp.write_file(str(path), [], {1: "key of another type"}, 32)


def test_equal_str_and_bytes_keys_make_a_file_the_parse_rejects(tmp_path):
    path = tmp_path / "m.orva"
    cpp.write_file(str(path), [], {"k": 1, b"k": 2}, 32)
    with pytest.raises(RuntimeError, match="duplicate metadata key: k$"):
        parse_buffer(cpp, path.read_bytes())


def test_records_padding_and_payload(tmp_path, source):
    src, data = source
    tensors = [
        described("x", "F32", [2, 3, 4], 0, src, 100),
        described("y", "U8", [5], 96, src, 7, storage_format="raw_dense", stored_nbytes=5, logical_nbytes=5),
        described("z", "F16", [8], 101, src, 0, storage_format="blob", stored_nbytes=3, tensor_flags=1,
                  compression_codec=1, shuffle_elem_size=2, checksum_type=2, checksum=bytes(range(32))),
        described("c", "U8", [4], 104, src, 9, checksum_type=1, checksum="\x01\x02\x03\x04" + "\0" * 28),
    ]
    expected = container(tensors=[
        tensor("x", "F32", [2, 3, 4], 0),
        tensor("y", "U8", [5], 96),
        tensor("z", "F16", [8], 101, storage_format="blob", stored_nbytes=3, tensor_flags=1, compression_codec=1,
               shuffle_elem_size=2, checksum=(2, bytes(range(32)))),
        tensor("c", "U8", [4], 104, checksum=(1, bytes([1, 2, 3, 4]) + bytes(28))),
    ], alignment=64, payload=data[100:196] + data[7:12] + data[0:3] + data[9:13]).data
    for alignment in (64, 1):
        path = tmp_path / f"out{alignment}.orva"
        cpp.write_file(str(path), tensors, {}, alignment)
        written = path.read_bytes()
        if alignment == 64:
            assert written == bytes(expected)
        else:
            header_end = len(written) - 108
            assert written[header_end:] == expected[-108:]
            assert bytes(expected[:header_end]) == written[:header_end]
            assert set(expected[header_end:len(expected) - 108]) == {0}
    assert stat.S_IMODE(os.stat(tmp_path / "out1.orva").st_mode) == 0o644 & ~current_umask()


def test_empty_container(tmp_path):
    path = tmp_path / "e.orva"
    cpp.write_file(str(path), [], {}, 32)
    assert path.read_bytes() == b"ORVA" + (1).to_bytes(4, "little") + bytes(24)
    assert parse_buffer(cpp, path.read_bytes())["header_length"] == 32


def test_round_trip_through_both_parses(tmp_path, open_fd):
    first = os.urandom(5000)
    second = os.urandom(3000)
    (tmp_path / "a.bin").write_bytes(first)
    (tmp_path / "b.bin").write_bytes(second)
    crc = crc_field(second[:2000])
    tensors = [
        described("embed", "BF16", [10, 50], 0, tmp_path / "a.bin", 0),
        described("norm", "F32", [], 1000, tmp_path / "b.bin", 0, checksum_type=1, checksum=crc),
        described("packed", "F4", [7], 1004, tmp_path / "a.bin", 1000),
        described("squeezed", "I64", [100, 5], 1008, tmp_path / "b.bin", 1000, stored_nbytes=2000,
                  tensor_flags=3, compression_codec=1, shuffle_elem_size=8, checksum_type=2,
                  checksum=hashlib.sha256(second[1000:]).digest()),
        described("empty", "U8", [0, 4], 3008, tmp_path / "b.bin", 0),
    ]
    metadata = {"general.alignment": 128, "general.name": "tiny", "tokens": ["<s>", "</s>"], "ids": [1, 2, 3],
                "big": 2**50, "yes": True}
    path = tmp_path / "model.orva"
    cpp.write_file(str(path), tensors, metadata, 128)
    data = path.read_bytes()
    fd = open_fd(path)
    parsed = cpp.parse_metadata_fd(fd, "model.orva", len(data))
    assert parsed == parse_buffer(cpp, data, label="model.orva")
    assert parsed["metadata"] == metadata
    assert parsed["header_length"] % 128 == 0
    assert data[parsed["header_length"]:] == first[:1000] + second[:4] + first[1000:1004] + second[1000:] + b""
    assert [r[:7] for r in parsed["tensor_records"]] == [
        ("embed", 0, "BF16", [10, 50], 0, 1000, 1000),
        ("norm", 1, "F32", [], 1000, 4, 4),
        ("packed", 2, "F4", [7], 1004, 4, 4),
        ("squeezed", 3, "I64", [100, 5], 1008, 4000, 2000),
        ("empty", 4, "U8", [0, 4], 3008, 0, 0),
    ]
    squeezed = parsed["tensor_records"][3]
    assert squeezed[7:12] == (3, 1, 8, 2, hashlib.sha256(second[1000:]).digest())
    assert parsed["tensor_records"][1][10:12] == (1, crc)
    assert cpp.payload_crc32_fd(fd, "m", parsed["header_length"], len(data)) == zlib.crc32(
        data[parsed["header_length"]:])


@pytest.mark.parametrize("change, error, message", [
    (dict(checksum_type=1, checksum=bytes(4) + b"\1" + bytes(27)), RuntimeError,
     "{path}: CRC32 tensor w checksum must use only the first 4 bytes"),
    (dict(checksum_type=0, checksum=b"\1" + bytes(31)), RuntimeError,
     "{path}: checksum-less tensor w must use a zero checksum field"),
    (dict(checksum_type=7), RuntimeError, "{path}: tensor w uses unknown checksum type"),
    (dict(checksum=bytes(31)), RuntimeError, "ORVA tensor checksum must be exactly 32 bytes"),
    (dict(logical_nbytes=10), RuntimeError, "ORVA tensor w logical_nbytes does not match dtype and shape"),
    (dict(logical_dtype="f32"), RuntimeError, "ORVA tensor uses unknown dtype: f32"),
    (dict(shape=[2**62, 8]), RuntimeError, "ORVA tensor element count overflows"),
    (dict(shape=[-1]), RuntimeError, None),
    (dict(shape=[1.0]), RuntimeError, None),
    (dict(tensor_flags=2**32), RuntimeError, None),
    (dict(payload_offset=-1), RuntimeError, None),
    (dict(name=5), RuntimeError, None),
    (dict(src_filename=None), RuntimeError, None),
    (dict(name=None, logical_dtype=None), KeyError, "'name'"),
    (dict(src_offset=None), KeyError, "'src_offset'"),
])
def test_invalid_descriptions_fail_before_the_file_exists(tmp_path, source, change, error, message):
    path = tmp_path / "out.orva"
    description = described("w", "F32", [3], 0, source[0], 0)
    description.update(change)
    for key in [k for k, v in change.items() if v is None and error is KeyError]:
        del description[key]
    with pytest.raises(error) as raised:
        cpp.write_file(str(path), [description], {}, 32)
    if message is not None:
        assert str(raised.value) == message.format(path=path)
    assert not path.exists()


def test_writer_level_failures(tmp_path, source):
    src, data = source
    path = tmp_path / "out.orva"
    with pytest.raises(RuntimeError, match="^ORVA alignment must be non-zero$"):
        cpp.write_file(str(path), [], {"checked later": 1.5}, 0)
    for item in ("not a dict", [("name", "w")]):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class '(str|list)'> to C"):
            cpp.write_file(str(path), [item], {}, 32)
    assert not path.exists()

    missing = tmp_path / "nowhere" / "out.orva"
    with pytest.raises(RuntimeError, match=f"^{missing}: failed to open ORVA file for writing$"):
        cpp.write_file(str(missing), [], {}, 32)
    # A NUL byte would silently cut the path short.
    with pytest.raises(RuntimeError) as error:
        cpp.write_file(str(path) + "\0.tmp", [], {}, 32)
    assert str(error.value) == f"{path}\\0.tmp: failed to open ORVA file for writing"
    assert not path.exists()
    with pytest.raises(RuntimeError, match="^/dev/full: failed to write DIDIRE file$"):
        cpp.write_file("/dev/full", [], {}, 32)

    # A missing source fails even when nothing is copied from it; what was
    # written so far stays.
    absent = tmp_path / "absent.bin"
    with pytest.raises(RuntimeError, match=f"^{absent}: failed to open tensor source file$"):
        cpp.write_file(str(path), [described("w", "U8", [0], 0, absent, 0)], {}, 32)
    assert path.stat().st_size == 64
    with pytest.raises(RuntimeError, match="^source file ended during ORVA payload copy$"):
        cpp.write_file(str(path), [described("w", "U8", [100], 0, src, len(data) - 10)], {}, 32)
    assert path.read_bytes()[-10:] == data[-10:]


def test_large_payloads_from_offsets(tmp_path):
    # Several megabytes from unaligned offsets, as large payloads are moved.
    data = os.urandom(3 << 20) + os.urandom(12345)
    src = tmp_path / "large.bin"
    src.write_bytes(data)
    n = (2 << 20) + 777
    tensors = [described("a", "U8", [n], 0, src, 3), described("b", "U8", [n], n, src, 1 << 20),
               described("c", "U8", [5], 2 * n, src, 0)]
    path = tmp_path / "large.orva"
    cpp.write_file(str(path), tensors, {"general.alignment": 4096}, 4096)
    written = path.read_bytes()
    header_length = parse_buffer(cpp, written)["header_length"]
    assert header_length == 4096
    assert written[header_length:] == data[3:3 + n] + data[1 << 20:(1 << 20) + n] + data[:5]
    with pytest.raises(RuntimeError, match="^source file ended during ORVA payload copy$"):
        cpp.write_file(str(path), [described("a", "U8", [n], 0, src, len(data) - n + 1)], {}, 32)


def test_one_descriptor_per_distinct_source(tmp_path):
    # Few descriptors may be opened: 300 tensors from two sources still fit.
    run_python(f"""
        import os, resource
        from orvatensors import cpp
        a, b = {str(tmp_path / "a.bin")!r}, {str(tmp_path / "b.bin")!r}
        for path in (a, b):
            with open(path, "wb") as f:
                f.write(bytes(range(256)) * 8192)
        tensors = [dict(name=f"t{{i}}", logical_dtype="U8", shape=[4096], payload_offset=4096 * i,
                        src_filename=(a, b)[i % 2], src_offset=4096 * (i % 7)) for i in range(300)]
        tensors[0]["shape"] = [2 << 20]  # large enough to be spliced through a pipe
        tensors[0]["src_offset"] = 0
        open_now = len(os.listdir("/proc/self/fd"))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_now + 6, hard))
        cpp.write_file({str(tmp_path / "many.orva")!r}, tensors, {{}}, 32)
    """)
    assert (tmp_path / "many.orva").stat().st_size > 300 * 4096


def test_copy_falls_back_to_reads_where_sendfile_fails(tmp_path):
    # Pseudo-files of /proc read with pread but cannot be spliced.
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = f.read()
    path = tmp_path / "out.orva"
    tensors = [described("a", "U8", [len(cmdline) - 1], 0, "/proc/self/cmdline", 1),
               described("b", "U8", [2], len(cmdline) - 1, "/proc/self/cmdline", 0)]
    cpp.write_file(str(path), tensors, {}, 32)
    written = path.read_bytes()
    parsed = parse_buffer(cpp, written)
    assert written[parsed["header_length"]:] == cmdline[1:] + cmdline[:2]
    assert [r[0] for r in parsed["tensor_records"]] == ["a", "b"]
    with pytest.raises(RuntimeError, match="^/proc/self/cmdline: failed to read ORVA tensor payload$"):
        cpp.write_file(str(path), [described("a", "U8", [len(cmdline) + 1], 0, "/proc/self/cmdline", 0)], {}, 32)


def test_file_work_runs_without_the_interpreter_lock(tmp_path):
    size = 256 << 20
    src = tmp_path / "big.bin"
    with open(src, "wb") as f:
        f.truncate(size)
    path = tmp_path / "big.orva"
    tensors = [described("w", "U8", [size], 0, src, 0)]
    duration, stall = longest_stall(lambda: cpp.write_file(str(path), tensors, {}, 32))
    assert stall < duration / 2, (duration, stall)
    assert path.stat().st_size == 64 + size
