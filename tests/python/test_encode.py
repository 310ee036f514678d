import ctypes
import os

import pytest
import zstandard

from conftest import current_umask, longest_stall
from orvatensors import cpp

KEYS = ["name", "shape", "logical_dtype", "storage_format", "payload_offset", "logical_nbytes", "stored_nbytes",
        "tensor_flags", "compression_codec", "shuffle_elem_size", "src_filename", "src_offset"]


def description(name, src, offset, nbytes, **extra):
    d = {"name": name, "logical_dtype": "U8", "shape": [nbytes], "logical_nbytes": nbytes, "stored_nbytes": 12345,
         "src_filename": str(src), "src_offset": offset}
    d.update(extra)
    return d


def decode_back(result):
    dst = ctypes.create_string_buffer(max(result["logical_nbytes"], 1))
    fd = os.open(result["src_filename"], os.O_RDONLY)
    try:
        cpp.decode_payload_fd(fd, "enc", result["name"], result["payload_offset"], result["stored_nbytes"],
                              result["logical_nbytes"], result["tensor_flags"], result["compression_codec"],
                              result["shuffle_elem_size"], 0, bytes(32), ctypes.addressof(dst), False)
    finally:
        os.close(fd)
    return dst.raw[: result["logical_nbytes"]]


@pytest.fixture
def sources(tmp_path):
    compressible = bytes(5000)
    noise = os.urandom(3000)
    a = tmp_path / "a.bin"
    a.write_bytes(b"pad" + compressible + noise)
    return tmp_path, a, compressible, noise


def test_back_to_back_payloads_and_result_shape(sources):
    tmp, a, compressible, noise = sources
    out = tmp / "payload.bin"
    tensors = [description("zeros", a, 3, len(compressible), storage_format="blocked"),
               description("empty", a, 0, 0),
               description("noise", a, 3 + len(compressible), len(noise), shape=[3, 1000], other="ignored")]
    results = cpp.encode_file_tensors(str(out), tensors, 1, 3, 1.0)
    assert [list(r) for r in results] == [KEYS] * 3
    zeros, empty, noisy = results
    assert (zeros["tensor_flags"], zeros["compression_codec"]) == (1, 1)
    assert zeros["stored_nbytes"] < 100 and zeros["storage_format"] == "blocked"
    assert (empty["payload_offset"], empty["stored_nbytes"], empty["tensor_flags"]) == (zeros["stored_nbytes"], 0, 0)
    assert noisy["payload_offset"] == zeros["stored_nbytes"]
    assert (noisy["tensor_flags"], noisy["compression_codec"], noisy["stored_nbytes"]) == (0, 0, len(noise))
    assert noisy["shape"] == [3, 1000] and noisy["storage_format"] == "raw_dense"
    assert all(r["src_filename"] == str(out) and r["src_offset"] == r["payload_offset"] for r in results)
    assert all(r["shuffle_elem_size"] == 0 for r in results)
    assert os.path.getsize(out) == zeros["stored_nbytes"] + len(noise)
    assert [decode_back(r) for r in results] == [compressible, b"", noise]
    assert oct(os.stat(out).st_mode & 0o777) == oct(0o644 & ~current_umask())


def test_codec_zero_copies_unchanged(sources):
    tmp, a, compressible, noise = sources
    results = cpp.encode_file_tensors(str(tmp / "p.bin"), [description("z", a, 3, 5000)], 0, 3, 0.5)
    assert (results[0]["stored_nbytes"], results[0]["tensor_flags"], results[0]["compression_codec"]) == (5000, 0, 0)
    assert (tmp / "p.bin").read_bytes() == compressible


def test_keep_rule_at_the_ratio_boundary(tmp_path):
    data = (b"abcdefgh" * 50 + os.urandom(600)) * 2
    src = tmp_path / "s.bin"
    src.write_bytes(data)
    c = len(zstandard.ZstdCompressor(level=3, write_content_size=True).compress(data))
    for codec in (1, 2**32 - 1):
        kept = cpp.encode_file_tensors(str(tmp_path / "k.bin"), [description("t", src, 0, len(data))], codec, 3,
                                       c / len(data))
        assert kept[0]["tensor_flags"] == 1 and kept[0]["stored_nbytes"] == c
    stored = cpp.encode_file_tensors(str(tmp_path / "s2.bin"), [description("t", src, 0, len(data))], 1, 3,
                                     (c - 1) / len(data))
    assert stored[0]["tensor_flags"] == 0 and stored[0]["stored_nbytes"] == len(data)


def test_incompressible_never_kept(tmp_path):
    src = tmp_path / "r.bin"
    src.write_bytes(os.urandom(64))
    r = cpp.encode_file_tensors(str(tmp_path / "o.bin"), [description("t", src, 0, 64)], 1, 19, 1.0)
    assert (r[0]["tensor_flags"], r[0]["stored_nbytes"]) == (0, 64)


@pytest.mark.parametrize("codec, ratio, message", [
    (2, 0.0, "ORVA compression codec is unknown"),
    (1, 0.0, "ORVA compression min_ratio must be in (0, 1]"),
    (1, 1.0000001, "ORVA compression min_ratio must be in (0, 1]"),
    (0, float("nan"), "ORVA compression min_ratio must be in (0, 1]"),
    (0, -1.0, "ORVA compression min_ratio must be in (0, 1]"),
])
def test_option_checks_come_first(tmp_path, codec, ratio, message):
    out = tmp_path / "never.bin"
    with pytest.raises(RuntimeError) as error:
        cpp.encode_file_tensors(str(out), ["not even a dict"], codec, 3, ratio)
    assert str(error.value) == message
    assert not out.exists()


def test_description_errors(tmp_path, sources):
    tmp, a, _, _ = sources
    out = tmp_path / "never.bin"
    broken = description("t", a, 0, 1)
    del broken["src_offset"]
    with pytest.raises(KeyError):
        cpp.encode_file_tensors(str(out), [broken], 1, 3, 1.0)
    with pytest.raises(RuntimeError):  # the binding library's conversion error
        cpp.encode_file_tensors(str(out), [description("t", a, 0, -1)], 1, 3, 1.0)
    with pytest.raises(RuntimeError):
        cpp.encode_file_tensors(str(out), [[("name", "t")]], 1, 3, 1.0)
    assert not out.exists()  # nothing created before every description is read


def test_file_errors(tmp_path, sources):
    tmp, a, _, _ = sources
    missing = tmp_path / "missing.bin"
    with pytest.raises(RuntimeError, match=f"^{missing}: failed to open tensor source file$"):
        cpp.encode_file_tensors(str(tmp_path / "o.bin"), [description("t", missing, 0, 0)], 1, 3, 1.0)
    with pytest.raises(RuntimeError, match=f"^{a}: failed to read ORVA tensor payload$"):
        cpp.encode_file_tensors(str(tmp_path / "o.bin"), [description("t", a, 10, 10**6)], 1, 3, 1.0)
    bad_dir = tmp_path / "no" / "such" / "dir.bin"
    with pytest.raises(RuntimeError, match=f"^{bad_dir}: failed to open encoded ORVA payload file$"):
        cpp.encode_file_tensors(str(bad_dir), [], 1, 3, 1.0)


def test_invalid_utf8_name_fails_after_the_file_is_complete(tmp_path, sources):
    tmp, a, _, _ = sources
    out = tmp_path / "o.bin"
    with pytest.raises(UnicodeDecodeError):
        cpp.encode_file_tensors(str(out), [description(b"\xff\xfe", a, 3, 100)], 1, 3, 1.0)
    assert out.exists() and os.path.getsize(out) > 0


def test_encode_releases_the_interpreter_lock(tmp_path):
    src = tmp_path / "big.bin"
    src.write_bytes(os.urandom(1 << 20) * 96)
    duration, stall = longest_stall(lambda: cpp.encode_file_tensors(
        str(tmp_path / "o.bin"), [description("t", src, 0, 96 << 20)], 1, 3, 1.0))
    assert stall < duration / 2, (duration, stall)
