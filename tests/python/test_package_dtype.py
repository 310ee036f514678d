"""dtype= on load: F16, BF16, F32 and F64 tensors cast as they land, to the
value torch's own .to() gives (NaN, infinities, subnormals, overflow of F16
to infinity, ties rounded to even), whatever the storage; integer, bool and
8-bit float tensors as stored; no second copy of the model in memory."""
import mmap

import ml_dtypes
import numpy as np
import pytest
import torch

import orvatensors
from conftest import peak_memory
from orvatensors.formats import dtypes
from orvatensors.loading.destinations import numpy_to_framework

TORCH = {"F16": torch.float16, "BF16": torch.bfloat16, "F32": torch.float32, "F64": torch.float64}
# Long enough that raw reads and in-place widening take several pieces.
LONG = 1_100_000


def values(name):
    """The hard cases of every cast, then a long run of ordinary values, in the type `name`."""
    special = [float("nan"), -float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 65504.0, 65519.0, 65520.0,
               70000.0, -1e6, 3.4e38, 1e39, 6e-8, 3e-8, 2.9e-8, 1e-40, 1e-45, 1 + 2 ** -8, 1 + 3 * 2 ** -8,
               1 + 2 ** -11, 1 + 3 * 2 ** -11, 1 + 2 ** -8 + 2 ** -30, 1 + 2 ** -11 + 2 ** -40]
    generator = torch.Generator().manual_seed(len(name))
    ordinary = torch.randn(LONG, generator=generator, dtype=torch.float64) * 10.0 ** torch.randint(
        -9, 6, (LONG,), generator=generator)
    return torch.cat([torch.tensor(special, dtype=torch.float64), ordinary]).to(TORCH[name])


def as_numpy(tensor):
    """A torch tensor as the NumPy array of the same bytes and container type."""
    name = dtypes.name_of_torch(tensor.dtype)
    flat = tensor.contiguous().reshape(-1).view(torch.uint8).numpy().copy()
    return flat.view(dtypes.numpy_dtype(name)).reshape(tuple(tensor.shape))


def as_torch(loaded):
    if isinstance(loaded, torch.Tensor):
        return loaded
    return numpy_to_framework(loaded, dtypes.name_of_numpy(loaded.dtype), "torch")


def assert_same(got, expected):
    """Equal bits, NaNs equal as NaNs (torch itself gives NaNs of either sign and payload)."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    nan = expected.isnan() if expected.is_floating_point() else torch.zeros_like(expected, dtype=torch.bool)
    if expected.is_floating_point():
        assert torch.equal(got.isnan(), nan)
    kept = ~nan
    width = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}[expected.element_size()]
    assert torch.equal(got[kept].view(width), expected[kept].view(width))


@pytest.fixture(scope="module")
def model():
    """Every float type at its hard cases, beside tensors dtype= leaves alone."""
    tensors = {f"float.{name}": values(name) for name in TORCH}
    tensors["float.F32.matrix"] = values("F32")[:3000].reshape(50, 60)
    tensors["float.BF16.repeated"] = torch.arange(64, dtype=torch.bfloat16).repeat(4096)  # compresses
    tensors["float.F16.empty"] = torch.empty((0, 3), dtype=torch.float16)
    tensors["int.I32"] = torch.arange(-500, 500, dtype=torch.int32)
    tensors["int.U8"] = torch.arange(256, dtype=torch.uint8)
    tensors["bool"] = torch.arange(99) % 3 == 0
    tensors["f8.E4M3"] = torch.linspace(-400, 400, 128).to(torch.float8_e4m3fn)
    return tensors


@pytest.fixture(scope="module")
def files(model, tmp_path_factory):
    folder = tmp_path_factory.mktemp("dtype")
    arrays = {name: as_numpy(tensor) for name, tensor in model.items()}
    paths = {"raw": folder / "raw.orva", "compressed": folder / "compressed.orva",
             "chunked": folder / "chunked.orva", "safetensors": folder / "model.safetensors"}
    orvatensors.save_file(arrays, paths["raw"], checksum=None)
    orvatensors.save_file(arrays, paths["compressed"], compression="zstd", shuffle=True)
    orvatensors.save_file(arrays, paths["chunked"], compression="zstd", shuffle="auto", chunk_size=1 << 20)
    orvatensors.convert_file(paths["raw"], paths["safetensors"])
    orvatensors.save_checkpoint(arrays, folder / "checkpoint", max_shard_size="4MB")
    paths["checkpoint"] = folder / "checkpoint"
    return {kind: str(path) for kind, path in paths.items()}


def expected_of(tensor, target):
    return tensor.to(TORCH[target]) if target and tensor.dtype in TORCH.values() else tensor


# Each target in one of the spellings dtype= takes.
TARGETS = [("F16", torch.float16), ("BF16", ml_dtypes.bfloat16), ("F32", np.float32), ("F64", "float64")]


@pytest.mark.parametrize("target, spellings", [
    ("F16", [torch.float16, np.float16, np.dtype("<f2"), "float16", "F16"]),
    ("BF16", [torch.bfloat16, ml_dtypes.bfloat16, np.dtype(ml_dtypes.bfloat16), "bfloat16", "BF16"]),
    ("F32", [torch.float32, np.float32, np.dtype("float32"), "float32", "F32"]),
    ("F64", [torch.float64, np.float64, np.dtype("=f8"), "float64", "F64"]),
])
def test_dtype_is_named_by_torch_numpy_or_a_name(target, spellings):
    assert [dtypes.cast_target(spelling) for spelling in spellings] == [target] * len(spellings)


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("kind", ["raw", "compressed", "chunked", "safetensors", "checkpoint"])
@pytest.mark.parametrize("target, spelling", TARGETS)
def test_load_file_casts_floating_tensors_as_torch_does(model, files, kind, framework, target, spelling):
    loaded = orvatensors.load_file(files[kind], framework=framework, dtype=spelling)
    assert list(loaded) == list(model)
    for name, tensor in model.items():
        expected = expected_of(tensor, target)
        if framework == "numpy":
            assert isinstance(loaded[name], np.ndarray)
            assert loaded[name].dtype == dtypes.numpy_dtype(dtypes.name_of_torch(expected.dtype)), name
        assert_same(as_torch(loaded[name]), expected)


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("kind", ["raw", "chunked", "checkpoint"])
def test_get_tensor_casts_as_load_file_does(model, files, kind, framework):
    with orvatensors.open(files[kind], framework=framework) as handle:
        for index, (name, tensor) in enumerate(model.items()):
            for target, spelling in (TARGETS[index % 4], TARGETS[(index + 1) % 4]):
                assert_same(as_torch(handle.get_tensor(name, dtype=spelling)), expected_of(tensor, target))
            assert_same(as_torch(handle.get_tensor(name)), tensor)


def _mapped(array):
    while array is not None and not isinstance(array, mmap.mmap):
        array = array.obj if isinstance(array, memoryview) else getattr(array, "base", None)
    return array is not None


def test_mmap_maps_what_dtype_leaves_alone_and_loads_what_it_casts(model, files):
    loaded = orvatensors.load_file(files["raw"], mmap=True, dtype="F32")
    for name, tensor in model.items():
        assert_same(as_torch(loaded[name]), expected_of(tensor, "F32"))
        changed = tensor.dtype in (torch.float16, torch.bfloat16, torch.float64)
        assert _mapped(loaded[name]) == (not changed and tensor.numel() > 0), name


@pytest.mark.parametrize("dtype, shown", [
    (torch.int8, "torch.int8"), (torch.float8_e4m3fn, "torch.float8_e4m3fn"), (torch.complex64, "torch.complex64"),
    (np.int32, "numpy dtype int32"), (np.dtype(">f4"), "numpy dtype >f4"), (ml_dtypes.float8_e5m2, "numpy dtype float8_e5m2"),
    ("float", "'float'"), ("f32", "'f32'"), (float, "<class 'float'>"), (32, "32"),
])
def test_dtype_refuses_what_it_does_not_cast_to(files, dtype, shown):
    with pytest.raises(ValueError, match="dtype= casts floating tensors to float16, bfloat16, float32 or float64") as raised:
        orvatensors.load_file(files["raw"], dtype=dtype)
    assert str(raised.value).endswith(f"not {shown}")
    with orvatensors.open(files["checkpoint"]) as handle, pytest.raises(ValueError, match=f"not {shown}"):
        handle.get_tensor("int.I32", dtype=dtype)


def test_dtype_refuses_loads_it_cannot_cast_in_place(files, tmp_path):
    with pytest.raises(ValueError, match="dtype= casts tensors as they land in host memory; load with device='cpu'"):
        orvatensors.load_file(files["raw"], device="cuda:0", dtype=torch.float16)
    cache = tmp_path / "cache.kv"
    entry = orvatensors.KVEntry("k", 0, 0, 0, 0, 1, np.ones(4, dtype=np.float16))
    orvatensors.save_kv_file([entry], cache)
    with pytest.raises(ValueError, match="dtype= applies to ORVA containers, safetensors files and checkpoints, "
                                         "not DIDIRE files"):
        orvatensors.load_file(cache, dtype="F32")


# Eight 16 MiB tensors (8 MiB ones of BF16), loaded with two threads: beyond
# its result, a cast load adds what the same load without dtype= adds beyond
# its tensors (the decoders' own buffers, the fixed budget of any load) and
# each thread's scratch: a piece of 8 MiB, or a decoded tensor narrowed. A
# second copy of the model would add every stored byte more.
@pytest.mark.parametrize("stored, target, compression", [
    ("F32", "BF16", None), ("F32", "BF16", "zstd"), ("BF16", "F32", None), ("BF16", "F32", "zstd"),
])
def test_a_cast_load_adds_its_result_and_a_bounded_scratch(tmp_path, stored, target, compression):
    path = str(tmp_path / "model.orva")
    rng = np.random.default_rng(3)
    count = (16 << 20) // 4
    arrays = {f"w{i}": rng.standard_normal(count, dtype=np.float32).astype(dtypes.numpy_dtype(stored))
              for i in range(8)}
    orvatensors.save_file(arrays, path, compression=compression, shuffle=bool(compression),
                          checksum="crc32" if compression else None)
    stored_mib = sum(a.nbytes for a in arrays.values()) >> 20
    result_mib = stored_mib * dtypes.element_size(target) // dtypes.element_size(stored)
    grown = {}
    for dtype in (None, target):
        setup = f"""
            os.environ["ORVATENSORS_HOST_CACHE_BYTES"] = "4M"
            import orvatensors
            orvatensors.load_file({path!r}, tensors=["w0"], dtype={dtype!r})  # what a first load sets up
        """
        message, grown[dtype] = peak_memory(setup, f"orvatensors.load_file({path!r}, dtype={dtype!r}, threads=2)")
        assert message == "ok"
    overhead_mib = max(0, grown[None] - stored_mib)
    scratch_mib = 2 * (16 if stored == "F32" and compression else 8) + 4
    slack_mib = 12  # the two measurements swing by a few MiB each
    assert result_mib - 2 <= grown[target] <= result_mib + overhead_mib + scratch_mib + slack_mib
    assert result_mib + overhead_mib + scratch_mib + slack_mib < result_mib + stored_mib


@pytest.mark.parametrize("compression", [None, "zstd"])
def test_a_damaged_tensor_fails_a_cast_load_as_it_fails_any_load(tmp_path, compression):
    path = tmp_path / "damaged.orva"
    orvatensors.save_file({"w": np.repeat(np.arange(4096, dtype=np.float32), 64)}, path, compression=compression)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    failures = []
    for dtype in (None, "BF16", "F64"):
        with pytest.raises(Exception) as raised:
            orvatensors.load_file(path, dtype=dtype)
        failures.append((type(raised.value), str(raised.value)))
    assert "checksum" in failures[0][1].lower() and failures == [failures[0]] * 3, failures


def cast_rank(rank, world, port, cases, results, timeout):
    """One rank of a gloo group: each case's load, as digests of its tensors or its error."""
    import datetime
    import hashlib
    import json
    import os

    import torch.distributed as dist

    os.environ.update(USE_LIBUV="0", GLOO_SOCKET_IFNAME="lo")
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world,
                            timeout=datetime.timedelta(seconds=timeout))
    group = dist.new_group(list(range(world)))
    result = {"rank": rank}
    for case, (path, options) in cases.items():
        try:
            loaded = orvatensors.load_file(path, framework="torch", process_group=group, **options[rank])
            result[case] = {name: digest(tensor) for name, tensor in loaded.items()}
        except Exception as error:
            result[case] = f"{type(error).__name__}: {error}"
    dist.destroy_process_group()
    results.put(json.dumps(result))


def digest(tensor):
    """The dtype and bytes of a tensor, every NaN as one (torch's own casts give NaNs of either sign and payload)."""
    import hashlib

    if tensor.is_floating_point() and tensor.element_size() > 1:
        tensor = torch.where(tensor.isnan(), torch.tensor(float("nan"), dtype=tensor.dtype), tensor)
    return [str(tensor.dtype), hashlib.sha256(tensor.contiguous().reshape(-1).view(torch.uint8).numpy()
                                              .tobytes()).hexdigest()]


def test_a_process_group_load_casts_as_a_load_alone_does(model, files):
    from test_package_group import dist, run_group

    if not (dist.is_available() and dist.is_gloo_available()):
        pytest.skip("torch without gloo process groups")
    cases = {"all": (files["checkpoint"], [{"dtype": "F32"}, {"dtype": torch.float32}]),
             "share": (files["checkpoint"], [{"dtype": "BF16", "shard": (r, 2)} for r in range(2)]),
             "differ": (files["checkpoint"], [{"dtype": "F32"}, {"dtype": "F16"}])}
    results = run_group(2, cases, group_timeout=30, rank_main=cast_rank)
    every = {name: digest(expected_of(tensor, "F32")) for name, tensor in model.items()}
    halves = {name: digest(expected_of(tensor, "BF16")) for name, tensor in model.items()}
    for result in results:
        assert result["all"] == every
        assert result["share"] == {name: halves[name] for name in result["share"]}
        assert "or their dtype= does" in result["differ"]
    assert sorted(name for result in results for name in result["share"]) == sorted(model)
