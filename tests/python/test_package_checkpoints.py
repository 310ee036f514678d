"""Checkpoints of several files: save_checkpoint's shards and index, loading
and opening directories, indexes and safetensors files with the package's own
readers, converting directories both ways, and the command line on them."""
import json
import os
import sys

import numpy as np
import pytest

import orvatensors
from orvatensors.checkpoints import save_checkpoint as checkpoint
from orvatensors.cli import sample
from orvatensors.formats.container import Container
from package_support import as_bytes, assert_same, cli, model_arrays


def layered_model(count=12, rows=64):
    """Tensors of a few KiB each, in a deliberate (unsorted) order."""
    rng = np.random.default_rng(5)
    return {f"layers.{(i * 7) % count}.w": rng.standard_normal((rows, 16)).astype(np.float32) for i in range(count)}


def index_of(directory, name="model.orva.index.json"):
    return json.loads((directory / name).read_text())


@pytest.fixture
def st_checkpoint(tmp_path):
    """The sample model as a 3-shard safetensors directory, as transformers lays one out."""
    directory = tmp_path / "st"
    sample.make_checkpoint_sample(str(directory), 3)
    return directory, sample.sample_model()


def test_save_checkpoint_writes_ordered_bounded_shards_and_their_index_last(tmp_path, monkeypatch):
    arrays = layered_model()
    arrays["big"] = np.arange(3000, dtype=np.float32)  # larger than a shard: a shard of its own
    arrays["after"] = np.ones(4, dtype=np.float16)
    written = []
    real_write = checkpoint.write_container
    monkeypatch.setattr(checkpoint, "write_container", lambda path, *a, known_as, **k: (
        written.append(os.path.basename(known_as)), real_write(path, *a, known_as=known_as, **k)))
    orvatensors.save_checkpoint(arrays, tmp_path / "ck", max_shard_size="10KB", compression="zstd",
                                checksum="crc32", metadata={"name": "m"})
    index = index_of(tmp_path / "ck")
    shards = sorted(set(index["weight_map"].values()))
    assert written == shards and len(shards) == 8  # two 4 KiB tensors a shard, then "big", then "after"
    assert shards == [f"model-{i:05d}-of-00008.orva" for i in range(1, 9)]
    assert sorted(os.listdir(tmp_path / "ck")) == shards + ["model.orva.index.json"]  # nothing staged left
    assert list(index["weight_map"]) == list(arrays)
    assert index["metadata"] == {"total_size": sum(a.nbytes for a in arrays.values())}
    assert [n for n, f in index["weight_map"].items() if f == shards[6]] == ["big"]
    for name in shards:
        with orvatensors.open(tmp_path / "ck" / name) as f:
            assert f.metadata() == {"name": "m"}
            nbytes = sum(f.get_tensor(k).nbytes for k in f.keys())
            assert nbytes <= 10_000 or f.keys() == ["big"]
    assert_same(orvatensors.load_file(tmp_path / "ck"), arrays)
    for name in shards:  # every shard carries the options
        with Container(tmp_path / "ck" / name) as container:
            assert {r.checksum_type for r in container.records} == {1}


@pytest.mark.parametrize("text, expected", [("5GB", 5 * 10**9), ("512MiB", 512 << 20), ("1.5kb", 1500),
                                            (4096, 4096), ("100", 100)])
def test_shard_sizes_read_like_transformers(text, expected):
    assert checkpoint.parse_shard_size(text) == expected


@pytest.mark.parametrize("text, error", [("lots", ValueError), (0, ValueError), ("-1GB", ValueError),
                                         (True, TypeError), (1.5, TypeError)])
def test_bad_shard_sizes_are_refused_before_anything_is_written(tmp_path, text, error):
    with pytest.raises(error, match="max_shard_size"):
        orvatensors.save_checkpoint({"x": np.zeros(2)}, tmp_path / "ck", max_shard_size=text)
    assert not (tmp_path / "ck").exists()


@pytest.mark.parametrize("renamed", [False, True])
def test_a_failed_resave_keeps_the_old_checkpoint_whole(tmp_path, monkeypatch, renamed):
    """A re-save onto the same shard names, or onto others, that fails part
    way leaves the old checkpoint as it was, and nothing of its own."""
    old = layered_model()
    orvatensors.save_checkpoint(old, tmp_path / "ck", max_shard_size="10KB")  # 6 shards
    before = sorted(os.listdir(tmp_path / "ck"))
    real_write, calls = checkpoint.write_container, []

    def failing_write(path, *args, **kwargs):
        calls.append(path)
        if len(calls) == 2:
            raise OSError("disk full")
        real_write(path, *args, **kwargs)

    monkeypatch.setattr(checkpoint, "write_container", failing_write)
    new = {name: value + 1 for name, value in old.items()}
    if renamed:
        new["extra"] = np.zeros(2000, dtype=np.float32)  # a seventh shard: every name changes
    with pytest.raises(OSError, match="disk full"):
        orvatensors.save_checkpoint(new, tmp_path / "ck", max_shard_size="10KB")
    assert_same(orvatensors.load_file(tmp_path / "ck"), old)
    assert sorted(os.listdir(tmp_path / "ck")) == before

    monkeypatch.setattr(checkpoint, "write_container", real_write)
    orvatensors.save_checkpoint(new, tmp_path / "ck", max_shard_size="10KB")
    assert_same(orvatensors.load_file(tmp_path / "ck"), new)
    named = set(index_of(tmp_path / "ck")["weight_map"].values())
    assert set(os.listdir(tmp_path / "ck")) == named | {"model.orva.index.json"}  # the old shards are gone


def test_directories_indexes_and_lone_files_load_alike(st_checkpoint, tmp_path):
    directory, arrays = st_checkpoint
    for path in (directory, directory / "model.safetensors.index.json"):
        assert_same(orvatensors.load_file(path), arrays)
        assert_same(orvatensors.load_file(path, framework="torch"), arrays)
        assert_same(orvatensors.load_file(path, framework="torch", mmap=True), arrays)
    lone = tmp_path / "lone"
    lone.mkdir()
    orvatensors.save_file(arrays, lone / "model.orva")
    (lone / "config.json").write_text("{}")
    assert_same(orvatensors.load_file(lone), arrays)


def test_tensors_and_shard_select_across_files(st_checkpoint):
    directory, arrays = st_checkpoint
    wanted = ["rope.freqs", "token_embd.weight", "empty"]  # in the last and the first shard
    loaded = orvatensors.load_file(directory, tensors=wanted)
    assert list(loaded) == [n for n in arrays if n in wanted]
    parts = [orvatensors.load_file(directory, shard=(rank, 3)) for rank in range(3)]
    assert [n for part in parts for n in part] == list(arrays)  # contiguous runs, each name once
    assert all(parts)
    with pytest.raises(KeyError, match=f"{directory}: no tensor named 'nope'"):
        orvatensors.load_file(directory, tensors=["nope"])


def test_a_directory_opens_as_one_handle(st_checkpoint):
    directory, arrays = st_checkpoint
    with orvatensors.open(directory, framework="torch") as f:
        assert isinstance(f, orvatensors.CheckpointHandle)
        assert f.keys() == list(arrays) and "rope.freqs" in f and "nope" not in f
        assert [os.path.basename(p) for p in f.files] == [f"model-0000{i}-of-00003.safetensors" for i in (1, 2, 3)]
        assert f.metadata() == {"format": "pt", "total_size": sum(a.nbytes for a in arrays.values())}
        assert as_bytes(f.get_tensor("position_ids")) == arrays["position_ids"].tobytes()
        rows = f.get_slice("token_embd.weight")[10:20, ::8]
        assert as_bytes(rows) == np.ascontiguousarray(arrays["token_embd.weight"][10:20, ::8]).tobytes()
        with pytest.raises(KeyError, match="no tensor named 'nope'"):
            f.get_tensor("nope")


def test_safetensors_files_load_directly_without_the_safetensors_library(tmp_path, monkeypatch):
    from safetensors.numpy import save_file as reference_save

    arrays = {k: v for k, v in model_arrays().items() if k not in ("f8_e8m0", "strided", "big_endian")}
    reference_save(arrays, tmp_path / "m.safetensors", metadata={"format": "np"})
    for name in ("safetensors", "safetensors.numpy", "safetensors.torch"):
        monkeypatch.setitem(sys.modules, name, None)  # any import of it now fails
    for options in ({}, {"framework": "torch", "threads": 1}, {"mmap": True}):
        loaded = orvatensors.load_file(tmp_path / "m.safetensors", **options)
        assert sorted(loaded) == sorted(arrays)  # in the file's order, which the writer chose
        assert_same(loaded, {name: arrays[name] for name in loaded})
    with orvatensors.open(tmp_path / "m.safetensors") as f:
        assert f.metadata() == {"format": "np"}
        assert np.array_equal(f.get_slice("u8")[1, :, 2:4], arrays["u8"][1, :, 2:4])


def test_every_tensor_lands_in_one_block_across_shards(st_checkpoint):
    directory, _ = st_checkpoint
    loaded = [array for array in orvatensors.load_file(directory).values() if array.nbytes]
    assert all(a.base is not None for a in loaded) and len({id(a.base) for a in loaded}) == 1


def write_checkpoint(directory, weight_map, files):
    directory.mkdir(exist_ok=True)
    for name, tensors in files.items():
        orvatensors.save_file(tensors, directory / name)
    (directory / "model.orva.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))


@pytest.mark.parametrize("case, error, message", [
    ("missing shard", FileNotFoundError, "missing, but .*model.orva.index.json names it: '.*/b.orva'"),
    ("short shard", RuntimeError, "a.orva"),
    ("tensor not in its shard", ValueError, "a.orva: holds no tensor 'y', which .*index.json places there"),
    ("path in the index", ValueError, "tensor x: '../a.orva' is not the name of a file beside the index"),
    ("absolute path", ValueError, "tensor x: '/etc/passwd' is not the name of a file beside the index"),
    ("duplicate key", ValueError, "invalid checkpoint index: duplicate key 'x'"),
    ("two indexes", ValueError, "holds several checkpoint indexes"),
    ("no weights", ValueError, "holds no checkpoint index"),
])
def test_broken_checkpoints_fail_naming_the_file(tmp_path, case, error, message):
    directory = tmp_path / "ck"
    x, y = np.arange(300, dtype=np.float32), np.ones(8, dtype=np.int64)
    write_checkpoint(directory, {"x": "a.orva", "y": "b.orva"}, {"a.orva": {"x": x}, "b.orva": {"y": y}})
    index = directory / "model.orva.index.json"
    if case == "missing shard":
        os.unlink(directory / "b.orva")
    elif case == "short shard":
        os.truncate(directory / "a.orva", os.path.getsize(directory / "a.orva") - 100)
    elif case == "tensor not in its shard":
        index.write_text(json.dumps({"weight_map": {"x": "a.orva", "y": "a.orva"}}))
    elif case == "path in the index":
        index.write_text(json.dumps({"weight_map": {"x": "../a.orva"}}))
    elif case == "absolute path":
        index.write_text(json.dumps({"weight_map": {"x": "/etc/passwd"}}))
    elif case == "duplicate key":
        index.write_text('{"weight_map": {"x": "a.orva", "x": "b.orva"}}')
    elif case == "two indexes":
        (directory / "model.safetensors.index.json").write_text(index.read_text())
    elif case == "no weights":
        for name in os.listdir(directory):
            os.unlink(directory / name)
    for attempt in (lambda: orvatensors.load_file(directory), lambda: orvatensors.open(directory)):
        with pytest.raises(error, match=message):
            attempt()


@pytest.mark.parametrize("options", [{}, {"compression": "zstd", "checksum": "sha256", "shuffle": "auto"}])
def test_directories_convert_both_ways_keeping_shards_and_other_files(st_checkpoint, tmp_path, options):
    directory, arrays = st_checkpoint
    (directory / "tokenizer.json").write_text('{"vocab": {}}')
    (directory / ".cache").mkdir()
    (directory / "stale.orva").write_bytes(b"not part of it")
    direction = orvatensors.convert_file(directory, tmp_path / "orva", **options)
    assert direction == "safetensors -> ORVA checkpoint, 3 shards"
    assert sorted(os.listdir(tmp_path / "orva")) == ["config.json", "model-00001-of-00003.orva",
                                                     "model-00002-of-00003.orva", "model-00003-of-00003.orva",
                                                     "model.orva.index.json", "tokenizer.json"]
    index = index_of(tmp_path / "orva")
    original = index_of(directory, "model.safetensors.index.json")
    assert index["metadata"] == original["metadata"]
    assert index["weight_map"] == {k: v.replace(".safetensors", ".orva") for k, v in original["weight_map"].items()}
    assert_same(orvatensors.load_file(tmp_path / "orva"), arrays)

    back = orvatensors.convert_file(tmp_path / "orva" / "model.orva.index.json", tmp_path / "back")
    assert back == "ORVA -> safetensors checkpoint, 3 shards"
    for name in os.listdir(directory):
        if not name.startswith(".") and name != "stale.orva":
            assert (tmp_path / "back" / name).read_bytes() == (directory / name).read_bytes(), name
    assert_same(orvatensors.load_file(tmp_path / "back"), arrays)

    again = orvatensors.convert_file(tmp_path / "orva", tmp_path / "again", to="orva", checksum="crc32")
    assert again == "ORVA -> ORVA checkpoint, 3 shards"
    assert_same(orvatensors.load_file(tmp_path / "again"), arrays)


@pytest.mark.parametrize("case, message", [
    ("into itself", "the checkpoint's own directory"),
    ("safetensors to safetensors", "already a safetensors checkpoint"),
    ("options to safetensors", "apply to ORVA targets only"),
    ("onto another index", "already holds the checkpoint index model.safetensors.index.json"),
    ("into a file", "not a directory"),
])
def test_directory_conversions_that_cannot_be_done_are_refused(st_checkpoint, tmp_path, case, message):
    directory, _ = st_checkpoint
    orvatensors.convert_file(directory, tmp_path / "orva")
    src, dst, options = tmp_path / "orva", tmp_path / "out", {}
    if case == "into itself":
        dst = src
    elif case == "safetensors to safetensors":
        src, options = directory, {"to": "safetensors"}
    elif case == "options to safetensors":
        options = {"compression": "zstd", "to": "safetensors"}
    elif case == "onto another index":
        src = directory
        dst.mkdir()
        (dst / "model.safetensors.index.json").write_text("{}")
    elif case == "into a file":
        dst.write_text("")
    before = sorted(os.listdir(tmp_path / "orva"))
    with pytest.raises(ValueError, match=message):
        orvatensors.convert_file(src, dst, **options)
    assert sorted(os.listdir(tmp_path / "orva")) == before


def run_cli(capsys, *args):
    """The command line in this process: (exit status, standard output, standard error)."""
    from orvatensors import cli as command_line

    status = command_line.main([str(arg) for arg in args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_the_command_line_on_directories(st_checkpoint, tmp_path, capsys):
    directory, arrays = st_checkpoint
    status, out, _ = run_cli(capsys, "sample", tmp_path / "made", "--shards", "2")
    assert status == 0 and "2 shards" in out
    converted = cli("convert", directory, tmp_path / "orva", "--compress", "zstd", "--checksum", "crc32")
    assert converted.returncode == 0, converted.stderr
    assert "(safetensors -> ORVA checkpoint, 3 shards)" in converted.stdout

    status, out, err = run_cli(capsys, "inspect", tmp_path / "orva")
    assert status == 0, err
    lines = out.splitlines()
    assert f"checkpoint: {tmp_path / 'orva'} (index model.orva.index.json, 3 shards, 9 tensors)" in lines
    assert [line for line in lines if line.startswith("== shard")] == [
        f"== shard {i} of 3: model-0000{i}-of-00003.orva" for i in (1, 2, 3)]
    total = sum(a.nbytes for a in arrays.values())
    assert lines[-1].startswith(f"total: 3 shards, 9 tensors, {total} logical bytes, ")
    document = json.loads(run_cli(capsys, "inspect", tmp_path / "orva", "--json")[1])
    assert [len(s["tensors"]) for s in document["shards"]] == [1, 2, 6] and document["total"]["tensors"] == 9

    status, out, err = run_cli(capsys, "verify", directory / "model.safetensors.index.json")
    assert status == 0, err
    assert out.splitlines()[-1] == "verify: 3 shards, 9 checked, 0 failed"
    assert "counts: 0 verified; 0 decoded, unverified; 9 raw, unverified; 0 FAILED" in out.splitlines()
    status, _, err = run_cli(capsys, "verify", directory, "--strict")
    assert status == 1 and err.count("\n") == 1 and "9 of 9 tensors unverified" in err
    status, out, _ = run_cli(capsys, "verify", tmp_path / "orva", "--strict")
    assert status == 0 and "counts: 9 verified; 0 decoded, unverified; 0 raw, unverified; 0 FAILED" in out
    status, out, err = run_cli(capsys, "load", tmp_path / "orva")
    assert status == 0, err
    assert out.splitlines()[0] == "  shard 1 of 3: model-00001-of-00003.orva: 1 tensors, 32768 bytes"
    assert out.splitlines()[-1].startswith(f"loaded 9 tensors, {total} bytes, from {tmp_path / 'orva'} "
                                           "(3 shards) into host memory (numpy)")

    shard = tmp_path / "orva" / "model-00001-of-00003.orva"
    data = bytearray(shard.read_bytes())
    data[-5] ^= 0xFF  # inside the compressed embedding's payload
    shard.write_bytes(bytes(data))
    status, out, _ = run_cli(capsys, "verify", tmp_path / "orva")
    assert status == 1
    assert "FAILED  token_embd.weight" in out and out.endswith("1 failed\n")
    status, _, err = run_cli(capsys, "load", tmp_path / "nowhere.index.json")
    assert status == 1 and err.startswith("orvatensors: error: ") and "nowhere.index.json" in err
