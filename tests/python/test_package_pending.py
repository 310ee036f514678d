"""Package features built on module entries that arrive separately: DIDIRE
files (parse_kv_fd, write_kv_file, decode_kv_entry_fd) and chunked
containers (decode_chunks_fd, encode_file_tensors with a chunk size). Each
test runs once its entry is present; until then the feature fails clearly."""
import re

import numpy as np
import pytest

import orvatensors
from orvatensors import cpp
from package_support import assert_same, cli, model_arrays

HAS_KV = all(hasattr(cpp, name) for name in ("parse_kv_fd", "write_kv_file", "decode_kv_entry_fd"))
HAS_CHUNKS = hasattr(cpp, "decode_chunks_fd")


def write_kv(path):
    import zstandard

    keys = np.arange(2 * 8 * 4, dtype=np.float16).reshape(2, 8, 4)
    values = np.ones((2, 8, 4), np.float16)
    packed = zstandard.ZstdCompressor().compress(values.tobytes())
    entries = [
        {"name": "layer0.k", "logical_dtype": "F16", "shape": [2, 8, 4], "data": keys.tobytes(), "layer_id": 0,
         "kv_role": 0, "sequence_id": 7, "token_start": 0, "token_count": 8},
        {"name": "layer0.v", "logical_dtype": "F16", "shape": [2, 8, 4], "data": packed, "layer_id": 0, "kv_role": 1,
         "sequence_id": 7, "token_start": 0, "token_count": 8, "logical_nbytes": values.nbytes, "flags": 1,
         "codec": 1, "checksum_type": 1},
    ]
    cpp.write_kv_file(str(path), entries, {"model": "sample"}, 32)
    return {"layer0.k": keys, "layer0.v": values}


@pytest.mark.skipif(not HAS_KV, reason="needs parse_kv_fd, write_kv_file and decode_kv_entry_fd")
def test_didire_entries_load_inspect_and_verify(tmp_path):
    path = tmp_path / "cache.didire"
    expected = write_kv(path)
    for framework in ("numpy", "torch"):
        entries = orvatensors.load_file(path, framework=framework)
        assert [(e.name, e.layer_id, e.kv_role, e.sequence_id, e.token_start, e.token_count) for e in entries] == [
            ("layer0.k", 0, 0, 7, 0, 8), ("layer0.v", 0, 1, 7, 0, 8)]
        assert_same({e.name: e.tensor for e in entries}, expected)
    assert [e.name for e in orvatensors.load_file(path, tensors=["layer0.v"])] == ["layer0.v"]

    shown = cli("inspect", path)
    assert shown.returncode == 0, shown.stderr
    assert "header: DIDIRE version 1" in shown.stdout and "layer0.v" in shown.stdout
    verified = cli("verify", path)
    assert verified.returncode == 0 and "verify: 2 checked, 0 failed" in verified.stdout
    assert re.search(r"\n  verified  layer0\.k +sha256\n  verified  layer0\.v +compressed, crc32\n", verified.stdout)

    damaged = bytearray(path.read_bytes())
    damaged[-3] ^= 1  # inside the compressed, checksummed entry
    (tmp_path / "bad.didire").write_bytes(damaged)
    bad = cli("verify", tmp_path / "bad.didire")
    assert bad.returncode == 1 and re.search(r"FAILED +layer0\.v", bad.stdout)


@pytest.mark.skipif(HAS_KV, reason="the DIDIRE entries are present")
def test_didire_without_its_entries_fails_clearly(tmp_path):
    path = tmp_path / "cache.didire"
    path.write_bytes(b"OVKV" + bytes(60))
    proc = cli("load", path)
    assert proc.returncode == 1
    assert proc.stderr.strip().endswith("needs orvatensors.cpp.parse_kv_fd, which this build of the module lacks")


@pytest.mark.skipif(not HAS_CHUNKS, reason="needs decode_chunks_fd and the chunked encoder")
@pytest.mark.parametrize("options", [{"chunk_size": 256}, {"chunk_size": 4096, "compression": "zstd"},
                                     {"chunk_size": 1000, "compression": "zstd", "checksum": "crc32"},
                                     {"chunk_size": 1024, "compression": "zstd", "shuffle": True},
                                     {"chunk_size": 1024, "compression": "zstd", "shuffle": "auto", "checksum": None}])
def test_chunked_containers_round_trip(tmp_path, options):
    arrays = model_arrays()
    orvatensors.save_file(arrays, tmp_path / "c.orva", **options)
    assert_same(orvatensors.load_file(tmp_path / "c.orva"), arrays)
    assert_same(orvatensors.load_file(tmp_path / "c.orva", framework="torch"), arrays)
    with orvatensors.open(tmp_path / "c.orva") as f:
        assert np.array_equal(f.get_slice("i32")[10:20], arrays["i32"][10:20])
    shown = cli("inspect", tmp_path / "c.orva", "--chunks")
    assert "chunks of i32" in shown.stdout
    assert ("compressed+shuffled/4" in shown.stdout) == bool(options.get("shuffle"))  # chunks of f32
    verified = cli("verify", tmp_path / "c.orva")
    assert verified.returncode == 0, verified.stdout
    back = cli("convert", tmp_path / "c.orva", tmp_path / "c.safetensors")
    assert back.returncode == 0, back.stderr


@pytest.mark.skipif(HAS_CHUNKS, reason="the chunked entries are present")
def test_chunked_saving_without_its_entries_fails_clearly(tmp_path):
    with pytest.raises(orvatensors.MissingEntryError, match="chunked saving needs"):
        orvatensors.save_file({"x": np.zeros(100)}, tmp_path / "c.orva", chunk_size=64)
    assert list(tmp_path.iterdir()) == []
