"""save_file and load_file over real files: every option round trips with
NumPy and torch, saves are atomic, and tensors= / shard= / mmap= select and
map what one process loads."""
import os
import threading
import types

import numpy as np
import pytest

import orvatensors
from orvatensors import cpp
from package_support import as_bytes, assert_same, model_arrays

OPTIONS = [
    {},
    {"compression": "zstd"},
    {"compression": "zstd", "level": 19},
    {"checksum": None},
    {"checksum": "crc32"},
    {"checksum": "sha256"},
    {"shuffle": True},
    {"compression": "zstd", "shuffle": True, "checksum": "crc32"},
    {"compression": "zstd", "shuffle": "auto", "checksum": "sha256"},
]


def parse(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, str(path), os.fstat(fd).st_size)
    finally:
        os.close(fd)


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()) or "raw")
def test_every_option_loads_back_identically(tmp_path, options):
    arrays = model_arrays()
    path = tmp_path / "model.orva"
    orvatensors.save_file(arrays, path, metadata={"name": "m", "epochs": 3}, **options)
    assert os.listdir(tmp_path) == ["model.orva"]  # nothing staged is left behind

    assert_same(orvatensors.load_file(path), arrays)
    assert_same(orvatensors.load_file(path, framework="torch", threads=1), arrays)

    records = {r[0]: r for r in parse(path)["tensor_records"]}
    flags = {name: r[7] for name, r in records.items()}
    checksums = {r[10] for r in records.values()}
    assert checksums == {{None: 0, "crc32": 1, "sha256": 2}[options.get("checksum", "crc32")]}  # CRC-32 by default
    assert bool(flags["f32"] & 1) == ("compression" in options)  # the repetitive tensor compresses
    if options.get("shuffle") is True:
        assert flags["f64"] & 2 and records["f64"][9] == 8 and not flags["u8"] & 2
    if options.get("shuffle") == "auto":
        assert all(f in (0, 1, 3) for f in flags.values()) and flags["f32"] == 3  # shuffled only when compressed


@pytest.mark.parametrize("options", [
    {"checksum": "sha256"},
    {"checksum": "crc32", "compression": "zstd"},
    {"checksum": "sha256", "shuffle": True},
    {"checksum": "crc32", "compression": "zstd", "shuffle": "auto"},
    {"checksum": "sha256", "compression": "zstd", "chunk_size": 1 << 20},
], ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()))
def test_checksummed_saves_of_arrays_that_change_meanwhile_always_load(tmp_path, options):
    # Asynchronous checkpointing: another thread keeps updating the arrays
    # (NumPy runs the update without the interpreter lock) while they are
    # saved. Whatever bytes a save catches, its checksums are those of the
    # bytes in the file.
    arrays = {"noise": np.random.default_rng(1).integers(0, 2**32, 1 << 20, dtype=np.uint32),
              "flat": np.zeros(1 << 20, dtype=np.uint32)}  # compresses whatever it holds
    stop = threading.Event()

    def train():
        while not stop.is_set():
            for array in arrays.values():
                np.add(array, 1, out=array)

    trainer = threading.Thread(target=train)
    trainer.start()
    try:
        for attempt in range(6):
            path = tmp_path / f"step{attempt}.orva"
            orvatensors.save_file(arrays, path, **options)
            loaded = orvatensors.load_file(path)
            assert {k: (v.dtype, v.shape) for k, v in loaded.items()} == {k: (v.dtype, v.shape)
                                                                          for k, v in arrays.items()}
    finally:
        stop.set()
        trainer.join()


def test_torch_tensors_are_saved_with_their_dtypes(tmp_path):
    torch = pytest.importorskip("torch")
    tensors = {"bf16": torch.linspace(-2, 2, 30).to(torch.bfloat16).reshape(5, 6),
               "f8": torch.linspace(-2, 2, 16).to(torch.float8_e4m3fn), "i64": torch.arange(7),
               "t": torch.arange(12.0).reshape(3, 4).t(), "flag": torch.tensor(True)}
    orvatensors.save_file(tensors, tmp_path / "t.orva", compression="zstd", checksum="crc32")
    loaded = orvatensors.load_file(tmp_path / "t.orva", framework="torch")
    assert {k: v.dtype for k, v in loaded.items()} == {k: v.dtype for k, v in tensors.items()}
    assert_same(loaded, tensors)
    assert orvatensors.load_file(tmp_path / "t.orva")["bf16"].dtype.name == "bfloat16"


def test_failed_save_leaves_the_old_file_and_no_debris(tmp_path, monkeypatch):
    path = tmp_path / "model.orva"
    path.write_bytes(b"previous contents")

    def failing_write(target, *args):
        with open(target, "wb") as f:
            f.write(b"half")
        raise RuntimeError("disk full")

    monkeypatch.setattr(cpp, "write_file", failing_write)
    with pytest.raises(RuntimeError, match="disk full"):
        orvatensors.save_file(model_arrays(), path, compression="zstd", shuffle=True)
    assert path.read_bytes() == b"previous contents"
    assert os.listdir(tmp_path) == ["model.orva"]


@pytest.mark.parametrize("arguments, error, message", [
    ({"metadata": {"lr": 0.5}}, TypeError, "metadata 'lr': float 0.5 cannot be stored typed .* quote it, as a "
                                           "str, to store it as text"),
    ({"metadata": {"neg": -3}}, TypeError, "metadata 'neg': int -3 cannot be stored typed"),
    ({"metadata": {"none": None}}, TypeError, "metadata 'none': NoneType None cannot be stored typed"),
    ({"metadata": {"o": {"a": 1}}}, TypeError, r"metadata 'o': dict \{'a': 1\} cannot be stored typed"),
    ({"metadata": {"general.alignment": 0}}, ValueError, "general.alignment must be a positive integer"),
    # Keys the parse reads as the container's layout, or in a form it refuses.
    ({"metadata": {"general.alignment": "64"}}, TypeError, "'general.alignment' must be an int, not str"),
    ({"metadata": {"general.alignment": True}}, TypeError, "'general.alignment' must be an int, not bool"),
    ({"metadata": {"orva.moe.n_experts": "3"}}, TypeError, "'orva.moe.n_experts' must be an int, not str"),
    ({"metadata": {"orva.moe.n_experts": [3]}}, TypeError, "'orva.moe.n_experts' must be an int, not list"),
    ({"metadata": {"orva.tensor_info.format": "v1"}}, ValueError, "'orva.tensor_info.format' is reserved"),
    ({"metadata": {"orva.chunk_directory.count": 0}}, ValueError, "'orva.chunk_directory.count' is reserved"),
    ({"metadata": {"orva.chunk_directory.format": "v1"}}, ValueError, "'orva.chunk_directory.format' is reserved"),
    ({"metadata": {"orva.segment_directory.format": "v1"}}, ValueError,
     "'orva.segment_directory.format' is reserved"),
    ({"metadata": {"orva.segment_directory.count": 1}}, ValueError, "'orva.segment_directory.count' is reserved"),
    ({"metadata": {"orva.moe.expert_table.count": 2}}, ValueError, "'orva.moe.expert_table.count' is reserved"),
    ({"metadata": {"orva.moe.expert_table.format": "v1"}}, ValueError,
     "'orva.moe.expert_table.format' is reserved"),
    ({"metadata": {"name\udc80": "m"}}, ValueError, "lone surrogates cannot be stored as UTF-8"),
    ({"metadata": {"names": ["a", "\ud800"]}}, ValueError, "'names': text with lone surrogates"),
    ({"compression": "lz4"}, ValueError, "unknown compression 'lz4'"),
    ({"checksum": "md5"}, ValueError, "unknown checksum 'md5'"),
    ({"chunk_size": 0}, ValueError, "chunk_size must be a positive number"),
    ({"compression": "zstd", "level": 0}, ValueError, "level must be a ZSTD level from 1 to 22, not 0"),
    ({"compression": "zstd", "level": 23}, ValueError, "level must be a ZSTD level from 1 to 22, not 23"),
    ({"shuffle": True, "chunk_size": 1001}, ValueError, "tensor x: chunk_size 1001 does not hold whole 8-byte "
                                                        "elements"),
])
def test_bad_save_arguments_fail_before_any_file(tmp_path, arguments, error, message):
    with pytest.raises(error, match=message):
        orvatensors.save_file({"x": np.zeros(3)}, tmp_path / "m.orva", **arguments)
    assert os.listdir(tmp_path) == []


def test_numeric_layout_keys_of_the_right_type_are_kept(tmp_path):
    metadata = {"general.alignment": 4096, "orva.moe.n_experts": 3}
    orvatensors.save_file({"x": np.arange(5.0)}, tmp_path / "m.orva", metadata=metadata, chunk_size=16)
    parsed = parse(tmp_path / "m.orva")
    assert parsed["header_length"] == 4096
    assert {key: parsed["metadata"][key] for key in metadata} == metadata
    assert_same(orvatensors.load_file(tmp_path / "m.orva"), {"x": np.arange(5.0)})


def test_unstorable_arrays_are_refused(tmp_path):
    with pytest.raises(ValueError, match="complex64 cannot be stored"):
        orvatensors.save_file({"c": np.zeros(2, np.complex64)}, tmp_path / "m.orva")


def test_tensors_and_shards_select_what_one_process_loads(tmp_path):
    arrays = {f"layer.{i}": np.full(100 * (i % 3 + 1), i, dtype=np.float32) for i in range(10)}
    arrays["empty"] = np.zeros(0, np.float32)
    orvatensors.save_file(arrays, tmp_path / "m.orva")

    chosen = orvatensors.load_file(tmp_path / "m.orva", tensors=["layer.7", "layer.2"])
    assert list(chosen) == ["layer.2", "layer.7"]  # file order
    with pytest.raises(KeyError, match="no tensor named 'layer.99'"):
        orvatensors.load_file(tmp_path / "m.orva", tensors=["layer.1", "layer.99"])

    world = 3
    shards = [orvatensors.load_file(tmp_path / "m.orva", shard=(rank, world)) for rank in range(world)]
    names = [name for shard in shards for name in shard]
    assert sorted(names) == sorted(arrays) and len(names) == len(set(names))
    total = sum(a.nbytes for a in arrays.values())
    assert all(abs(sum(a.nbytes for a in shard.values()) - total / world) <= 1200 for shard in shards)
    for shard in shards:
        assert_same(shard, {name: arrays[name] for name in shard})
    part = orvatensors.load_file(tmp_path / "m.orva", tensors=["layer.0", "layer.1"], shard=(1, 2))
    assert list(part) == ["layer.1"]
    with pytest.raises(ValueError, match="0 <= rank < world_size"):
        orvatensors.load_file(tmp_path / "m.orva", shard=(2, 2))


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_mmap_gives_copy_on_write_views_of_raw_tensors(tmp_path, framework):
    # "odd" leaves the F32 tensor after it at an offset that is not a multiple of 4.
    arrays = {"odd": np.arange(3, dtype=np.float16), "f32": np.arange(10, dtype=np.float32),
              "packed": np.arange(64, dtype=np.float32).reshape(8, 8), "none": np.zeros(0, np.int8)}
    path = tmp_path / "m.orva"
    orvatensors.save_file(arrays, path)
    orvatensors.save_file({"z": np.zeros(4096, np.float32)}, tmp_path / "z.orva", compression="zstd")
    before = path.read_bytes()

    mapped = orvatensors.load_file(path, framework=framework, mmap=True)
    assert_same(mapped, arrays)
    packed = mapped["packed"]
    if framework == "numpy":
        assert isinstance(packed.base, (np.ndarray, memoryview)) or packed.base is not None
    packed[0, 0] = 99  # private mapping: the file does not change
    assert path.read_bytes() == before
    compressed = orvatensors.load_file(tmp_path / "z.orva", framework=framework, mmap=True)
    assert as_bytes(compressed["z"]) == bytes(4 * 4096)
    with pytest.raises(ValueError, match="cannot be combined with a device"):
        orvatensors.load_file(path, mmap=True, device="cuda:0")


def test_load_refuses_what_it_cannot_load(tmp_path, write_bytes):
    with pytest.raises(RuntimeError, match="invalid ORVA magic"):
        orvatensors.load_file(write_bytes(b"not a container at all"))
    with pytest.raises(FileNotFoundError):
        orvatensors.load_file(tmp_path / "missing.orva")
    orvatensors.save_file({"x": np.zeros(2)}, tmp_path / "m.orva")
    with pytest.raises(ValueError, match="unknown framework 'jax'"):
        orvatensors.load_file(tmp_path / "m.orva", framework="jax")
    with pytest.raises(ValueError, match="unknown device 'tpu'"):
        orvatensors.load_file(tmp_path / "m.orva", device="tpu")


@pytest.mark.parametrize("options", [{"checksum": "crc32"}, {"checksum": "sha256", "compression": "zstd"}])
def test_damaged_payloads_fail_the_load_naming_the_tensor(tmp_path, options):
    path = tmp_path / "m.orva"
    orvatensors.save_file({"a": np.arange(4096, dtype=np.int32), "b": np.zeros(4096, np.int32)}, path, **options)
    parsed = parse(path)
    start = parsed["header_length"] + next(r for r in parsed["tensor_records"] if r[0] == "b")[4]
    damaged = bytearray(path.read_bytes())
    damaged[start + 3] ^= 0x10
    path.write_bytes(damaged)
    with pytest.raises(RuntimeError, match="tensor b payload checksum mismatch"):
        orvatensors.load_file(path, framework="torch")
    assert np.array_equal(orvatensors.load_file(path, tensors=["a"])["a"], np.arange(4096, dtype=np.int32))


def test_framework_pt_is_torch_and_a_bad_shard_is_a_type_error(tmp_path):
    torch = pytest.importorskip("torch")
    path = tmp_path / "m.orva"
    orvatensors.save_file({"x": np.arange(6, dtype=np.float32)}, path)
    assert isinstance(orvatensors.load_file(path, framework="pt")["x"], torch.Tensor)
    assert isinstance(orvatensors.load_file(path, framework="pt", mmap=True)["x"], torch.Tensor)
    with orvatensors.open(path, framework="pt") as f:
        assert isinstance(f.get_tensor("x"), torch.Tensor) and isinstance(f.get_slice("x")[1:3], torch.Tensor)
    for shard in ("0,2", (0,), 2):
        with pytest.raises(TypeError, match=r"shard must be a \(rank, world_size\) pair of ints"):
            orvatensors.load_file(path, shard=shard)


def test_the_namespace_holds_the_api_and_the_package_modules():
    public = {name for name in dir(orvatensors) if not name.startswith("_")}
    assert set(orvatensors.__all__) <= public and "WriteError" in public
    assert all(isinstance(getattr(orvatensors, name), types.ModuleType) for name in public - set(orvatensors.__all__))


@pytest.mark.skipif(not hasattr(cpp, "append_footer_overlay_file"), reason="needs append_footer_overlay_file")
def test_an_edit_refuses_no_changes_and_values_it_cannot_store(tmp_path):
    path = tmp_path / "m.orva"
    orvatensors.save_file({"x": np.zeros(2)}, path)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="no metadata changes given"):
        orvatensors.edit_metadata(path, {})
    with pytest.raises(TypeError, match="metadata 'lr': float 0.1 cannot be stored typed"):
        orvatensors.edit_metadata(path, {"lr": 0.1})
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["m.orva"]


def test_tensors_that_share_memory_are_each_stored_in_full(tmp_path):
    torch = pytest.importorskip("torch")
    embedding = torch.arange(24, dtype=torch.float32).reshape(6, 4)
    tensors = {"embed": embedding, "lm_head": embedding, "rows": embedding[1:3], "cols": embedding[:, 1]}
    orvatensors.save_file(tensors, tmp_path / "m.orva")
    loaded = orvatensors.load_file(tmp_path / "m.orva", framework="torch")
    assert_same(loaded, tensors)
    loaded["embed"][0, 0] = 99  # independent copies: the sharing is not restored
    assert loaded["lm_head"][0, 0] == 0
