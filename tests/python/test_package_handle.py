"""open(): one parse, lazy tensors, and slices that read only what they need."""
import os

import numpy as np
import pytest

import orvatensors
from orvatensors import slicing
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
