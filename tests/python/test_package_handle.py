"""open(): one parse, lazy tensors, and slices that read only what they need."""
import json
import math
import os
import struct

import numpy as np
import pytest
import zstandard

import orvatensors
from conftest import crc_field
from orva_bytes import container, tensor
from orvatensors.loading import slicing
from package_support import as_bytes

CUBE = np.arange(6 * 5 * 4, dtype=np.float32).reshape(6, 5, 4)


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "m.orva"
    # Raw, without checksums: slices of those read only what they need.
    orvatensors.save_file({"cube": CUBE, "scalar": np.array(7, np.int64), "packed": CUBE * 2}, path,
                          metadata={"name": "cube model"}, checksum=None)
    orvatensors.save_file({"cube": CUBE}, tmp_path / "z.orva", compression="zstd", checksum="crc32")
    return path


@pytest.fixture
def bytes_read(monkeypatch):
    """Counts the bytes the slice reader asks the file for."""
    counted = []
    real = os.preadv

    def counting(fd, buffers, offset):
        counted.append(sum(memoryview(b).nbytes for b in buffers))
        return real(fd, buffers, offset)

    monkeypatch.setattr(slicing.os, "preadv", counting)
    return counted


def test_handle_lists_reads_and_closes(model):
    with orvatensors.open(model) as f:
        assert f.keys() == ["cube", "scalar", "packed"] and "cube" in f and "nope" not in f
        assert f.metadata() == {"name": "cube model"}
        assert np.array_equal(f.get_tensor("cube"), CUBE)
        assert f.get_tensor("scalar").shape == () and int(f.get_tensor("scalar")) == 7
        with pytest.raises(KeyError, match="no tensor named 'nope'"):
            f.get_tensor("nope")
        part = f.get_slice("cube")
        assert part.get_shape() == [6, 5, 4] and part.get_dtype() == "F32"
    with pytest.raises(ValueError, match="the handle is closed"):
        f.get_tensor("cube")
    with pytest.raises(ValueError, match="the handle is closed"):
        part[0]
    torch = pytest.importorskip("torch")
    with orvatensors.open(model, framework="torch") as f:
        assert torch.equal(f.get_slice("cube")[1:3, ::2], torch.from_numpy(CUBE[1:3, ::2].copy()))


@pytest.mark.parametrize("index", [
    np.s_[2], np.s_[1:4], np.s_[-1], np.s_[::2], np.s_[::-1], np.s_[5:1:-2], np.s_[:, 3], np.s_[:, 1:3],
    np.s_[2, 1:4, 3], np.s_[..., 1], np.s_[1, ...], np.s_[:, :, ::3], np.s_[3:3], np.s_[np.int64(4), -2],
    np.s_[:], np.s_[2, 3, 1],
])
def test_slices_match_numpy_indexing(model, index, bytes_read):
    with orvatensors.open(model) as f:
        got = f.get_slice("cube")[index]
    expected = CUBE[index]
    assert got.shape == expected.shape and np.array_equal(got, expected)
    assert sum(bytes_read) <= CUBE.nbytes


@pytest.mark.parametrize("index, elements_read", [
    (np.s_[2:4], 2 * 20), (np.s_[5], 20), (np.s_[1, 2], 4), (np.s_[:, 0, 0], 6), (np.s_[2, 1:3, 1], 2),
    (np.s_[1:5:3, 2:4], 2 * 2 * 4),
])
def test_slices_read_only_the_bytes_they_need(model, index, elements_read, bytes_read):
    with orvatensors.open(model) as f:
        f.get_slice("cube")[index]
    assert sum(bytes_read) == elements_read * 4


def test_many_small_blocks_are_read_as_whole_rows(monkeypatch, model, bytes_read):
    monkeypatch.setattr(slicing, "MAX_BLOCKS", 3)
    with orvatensors.open(model) as f:
        got = f.get_slice("cube")[:, 0, 0]  # six 4-byte blocks would be too many
    assert np.array_equal(got, CUBE[:, 0, 0]) and len(bytes_read) == 1


@pytest.mark.parametrize("index, error, message", [
    (np.s_[6], IndexError, "index 6 is out of bounds for dimension 0 with size 6"),
    (np.s_[0, 0, 0, 0], IndexError, "too many indices"),
    (np.s_[..., 0, ...], IndexError, "single ellipsis"),
    (np.s_[[0, 1]], TypeError, "take integers, slices and '...', not list"),
])
def test_bad_indices(model, index, error, message):
    with orvatensors.open(model) as f, pytest.raises(error, match=message):
        f.get_slice("cube")[index]


def test_compressed_tensors_are_decoded_whole_then_sliced(model):
    with orvatensors.open(model.parent / "z.orva") as f:
        assert np.array_equal(f.get_slice("cube")[1:3, 2], CUBE[1:3, 2])
        assert as_bytes(f.get_tensor("cube")) == CUBE.tobytes()


def safetensors_file(path, tensors):
    """A safetensors file written by hand: tensors are (name, dtype, shape, bytes)."""
    header, data = {}, b""
    for name, dtype, shape, payload in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    text = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(text)) + text + data)
    return path


def orva_file(path, tensors, storage):
    """An ORVA file of (name, dtype, shape, bytes) tensors, stored "raw", "crc32" or "zstd" (checksummed)."""
    records, payload = [], b""
    for name, dtype, shape, logical in tensors:
        stored, fields = logical, {}
        if storage == "zstd":
            stored = zstandard.ZstdCompressor().compress(logical)
            fields = dict(stored_nbytes=len(stored), tensor_flags=1, compression_codec=1)
        if storage != "raw":
            fields["checksum"] = (1, crc_field(stored))
        records.append(tensor(name, dtype, shape, len(payload), **fields))
        payload += stored
    path.write_bytes(bytes(container(records, payload=payload).data))
    return path


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("kind, shape", [
    ("orva", [1] * 65), ("safetensors", [1] * 65), ("safetensors", [1] * 40001), ("orva", [1] * 40000 + [0]),
], ids=["orva 65", "safetensors 65", "safetensors 40001", "orva 40001 empty"])
def test_slices_of_more_dimensions_than_an_array_holds_are_refused(tmp_path, kind, shape, framework):
    one = [("t", "U8", shape, bytes(math.prod(shape)))]
    path = orva_file(tmp_path / "t.orva", one, "raw") if kind == "orva" else safetensors_file(tmp_path / "t.st", one)
    with orvatensors.open(path, framework=framework) as f:
        with pytest.raises(ValueError) as raised:
            f.get_slice("t")[..., :1]
        assert str(raised.value).startswith(f"{path}: cannot slice tensor t: it has {len(shape)} dimensions, "
                                            "and a slice holds at most 64")
        if framework == "torch":  # torch holds them whole
            assert f.get_tensor("t").dim() == len(shape)


RANK_64 = tuple(2 if dim % 6 == 0 else 1 for dim in range(64))  # eleven dimensions of two


@pytest.mark.parametrize("max_blocks", [1024, 3])
@pytest.mark.parametrize("index", [
    np.s_[...], np.s_[1], np.s_[..., 0], np.s_[::-1, 0, ..., 1:],
    tuple((1, slice(None, None, -1), 0, slice(1, None))[dim % 4] if size == 2 else 0 for dim, size in
          enumerate(RANK_64)),
], ids=["all", "first", "last", "mixed", "every dimension"])
def test_slices_of_64_dimensions_match_numpy_indexing(tmp_path, monkeypatch, bytes_read, max_blocks, index):
    array = np.arange(2 ** 11, dtype=np.uint16).reshape(RANK_64)
    orvatensors.save_file({"t": array}, tmp_path / "t.orva", checksum=None)
    monkeypatch.setattr(slicing, "MAX_BLOCKS", max_blocks)
    with orvatensors.open(tmp_path / "t.orva") as f:
        got = f.get_slice("t")[index]
    assert got.shape == array[index].shape and np.array_equal(got, array[index])
    assert sum(bytes_read) <= array.nbytes


STORED_BOOLS = bytes([0x8A, 0x00, 0x7F, 0x01, 0xFF])


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("storage", ["safetensors", "raw", "crc32", "zstd"])
def test_bool_bytes_load_as_stored_through_every_read_path(tmp_path, storage, framework):
    """BOOL bytes other than 0 and 1 are what was saved: a copy, an index or a
    scalar of a bool array must not turn them into 1."""
    pytest.importorskip(framework)
    tensors = [("scalar", "BOOL", [], STORED_BOOLS[:1]), ("row", "BOOL", [5], STORED_BOOLS)]
    path = (safetensors_file(tmp_path / "b.st", tensors) if storage == "safetensors"
            else orva_file(tmp_path / "b.orva", tensors, storage))
    with orvatensors.open(path, framework=framework) as f:
        scalar, row = f.get_slice("scalar"), f.get_slice("row")
        got = {"get_tensor": [f.get_tensor("scalar"), f.get_tensor("row")],
               "get_slice": [scalar[...], scalar[()], row[0], row[-1], row[1:3], row[::-2], row[...]]}
    got["load_file"] = list(orvatensors.load_file(path, framework=framework).values())
    got["tensors="] = list(orvatensors.load_file(path, framework=framework, tensors=["scalar"]).values())
    got["mmap"] = list(orvatensors.load_file(path, framework=framework, mmap=True).values())
    b = STORED_BOOLS
    expected = {"get_tensor": [b[:1], b], "get_slice": [b[:1], b[:1], b[:1], b[-1:], b[1:3], b[::-2], b],
                "load_file": [b[:1], b], "tensors=": [b[:1]], "mmap": [b[:1], b]}
    assert {route: [as_bytes(value) for value in values] for route, values in got.items()} == expected
    for values in got.values():
        assert all(str(value.dtype) in ("bool", "torch.bool") for value in values)
    assert got["get_slice"][0].shape == got["get_slice"][1].shape == got["get_slice"][2].shape == ()


@pytest.mark.parametrize("kind", ["orva", "safetensors"])
def test_numpy_loads_of_more_dimensions_than_an_array_holds_are_refused_naming_the_tensor(tmp_path, kind,
                                                                                         monkeypatch):
    one = [("t", "U8", [1] * 65, b"\x01")]
    path = orva_file(tmp_path / "t.orva", one, "raw") if kind == "orva" else safetensors_file(tmp_path / "t.st", one)
    with pytest.raises(ValueError, match=rf"^{path}: tensor t of 65 dimensions cannot be held as a numpy array"):
        orvatensors.load_file(path)
    with orvatensors.open(path) as f, pytest.raises(ValueError, match="tensor t of 65 dimensions"):
        f.get_tensor("t")


def test_torch_bool_tensors_save_their_bytes_whatever_their_layout(tmp_path):
    torch = pytest.importorskip("torch")
    stored = torch.frombuffer(bytearray(STORED_BOOLS * 2), dtype=torch.uint8).view(torch.bool)
    strided = stored[::2]
    orvatensors.save_file({"t": strided}, tmp_path / "b.orva")
    loaded = orvatensors.load_file(tmp_path / "b.orva", framework="torch")["t"]
    assert as_bytes(loaded) == bytes(strided.view(torch.uint8).tolist())
