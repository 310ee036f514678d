"""Saves and conversions on several worker threads write the very file that
one thread writes: tensors and chunks are compressed and checksummed on the
workers and reach the file in order; a failure is the one a single thread
meets first."""
import os
import subprocess
import sys

import pytest

from conftest import needs_the_package
from orvatensors import cpp

pytestmark = needs_the_package

MIB = 1 << 20
THREADS = [1, 2, 5]


def model():
    """Tensors of several sizes and kinds: one spans several blocks of a
    checksummed copy, one is empty, some compress and some do not."""
    import numpy as np

    rng = np.random.default_rng(5)
    return {
        "embed": (rng.standard_normal((9 * MIB // 4 + 3,), dtype=np.float32) * 0.02).astype(np.float32),
        "empty": np.zeros((0, 4), np.float16),
        "noise": rng.integers(0, 256, 3 * MIB + 17, dtype=np.uint8),
        **{f"layer.{i}": (rng.standard_normal((64, 300 + i), dtype=np.float32) * 0.02).astype(np.float16)
           for i in range(12)},
        "ones": np.ones(5000, np.int64),
        "flag": np.array(True),
    }


OPTIONS = [
    pytest.param({}, id="raw-crc32"),
    pytest.param({"checksum": "sha256"}, id="raw-sha256"),
    pytest.param({"checksum": None}, id="raw-none"),
    pytest.param({"compression": "zstd", "level": 5}, id="zstd-crc32"),
    pytest.param({"compression": "zstd", "checksum": "sha256", "shuffle": True}, id="zstd-sha256-shuffle"),
    pytest.param({"compression": "zstd", "shuffle": "auto", "chunk_size": MIB, "checksum": "sha256"},
                 id="zstd-chunks-sha256"),
    pytest.param({"chunk_size": 3 * MIB // 2}, id="raw-chunks-crc32"),
]


@pytest.mark.parametrize("options", OPTIONS)
def test_save_file_writes_the_same_bytes_whatever_the_thread_count(tmp_path, options):
    import numpy as np
    import orvatensors

    tensors = model()
    written = []
    for threads in THREADS:
        path = tmp_path / f"t{threads}.orva"
        orvatensors.save_file(tensors, path, durable=False, threads=threads, **options)
        written.append(path.read_bytes())
    assert all(data == written[0] for data in written[1:])
    loaded = orvatensors.load_file(tmp_path / "t5.orva")
    assert list(loaded) == list(tensors)
    for name, array in tensors.items():
        assert np.array_equal(loaded[name], array), name


@pytest.mark.parametrize("options", [
    pytest.param({}, id="raw-crc32"),
    pytest.param({"compression": "zstd", "level": 9, "checksum": "sha256"}, id="zstd-sha256"),
    pytest.param({"compression": "zstd", "shuffle": "auto", "chunk_size": MIB}, id="zstd-chunks-shuffle"),
])
def test_convert_file_writes_the_same_bytes_whatever_the_thread_count(tmp_path, options):
    import orvatensors
    from safetensors.numpy import load_file as st_load, save_file as st_save

    tensors = {name: array for name, array in model().items() if array.dtype != bool}
    source = tmp_path / "model.safetensors"
    st_save(tensors, str(source))
    written = []
    for threads in THREADS:
        path = tmp_path / f"t{threads}.orva"
        orvatensors.convert_file(source, path, durable=False, threads=threads, **options)
        written.append(path.read_bytes())
    assert all(data == written[0] for data in written[1:])
    orvatensors.convert_file(tmp_path / "t2.orva", tmp_path / "back.safetensors", durable=False, threads=2)
    back = st_load(str(tmp_path / "back.safetensors"))
    assert all((back[name] == array).all() for name, array in tensors.items())


def test_cli_convert_takes_a_thread_count(tmp_path):
    import orvatensors
    from safetensors.numpy import save_file as st_save

    tensors = {name: array for name, array in model().items() if array.dtype != bool}
    source = tmp_path / "model.safetensors"
    st_save(tensors, str(source))
    orvatensors.convert_file(source, tmp_path / "one.orva", compression="zstd", threads=1)
    run = subprocess.run([sys.executable, "-m", "orvatensors", "convert", str(source), str(tmp_path / "cli.orva"),
                          "--compress", "zstd", "--threads", "3"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "cli.orva").read_bytes() == (tmp_path / "one.orva").read_bytes()
    refused = subprocess.run([sys.executable, "-m", "orvatensors", "convert", str(source), str(tmp_path / "x.orva"),
                              "--threads", "0"], capture_output=True, text=True, timeout=60)
    assert refused.returncode != 0 and "--threads" in refused.stderr


@pytest.mark.parametrize("threads", [0, -1, 1025, 2.0, True, "4"])
def test_a_thread_count_that_is_not_one_is_refused(tmp_path, threads):
    import numpy as np
    import orvatensors

    with pytest.raises(ValueError, match="threads must be a number of threads from 1 to 1024"):
        orvatensors.save_file({"t": np.zeros(4)}, tmp_path / "t.orva", threads=threads)
    assert not (tmp_path / "t.orva").exists()


def described(name, path, offset, size, **extra):
    return {"name": name, "logical_dtype": "U8", "shape": [size], "logical_nbytes": size, "stored_nbytes": size,
            "payload_offset": 0, "src_filename": str(path), "src_offset": offset, **extra}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("writer, extra", [
    ("encode", {}),
    ("encode", {"chunk_size": 4096, "chunk_checksum_type": 2}),
    ("write", {"compute_checksum": 1}),
    ("write", {"compute_checksum": 2}),
])
def test_the_first_failing_tensor_is_the_one_reported(tmp_path, threads, writer, extra):
    """Tensors after a missing source and after a short one fail too; the
    message names the first in order, as one thread reports it."""
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(64 * 1024))
    missing = tmp_path / "missing.bin"
    tensors = [described(f"t{i}", source, 4096 * i, 4096, **extra) for i in range(6)]
    tensors += [described("short", source, 60 * 1024, 8192, **extra), described("gone", missing, 0, 10, **extra)]
    tensors += [described(f"u{i}", source, 0, 4096, **extra) for i in range(6)]
    out = tmp_path / "out.bin"
    with pytest.raises(RuntimeError) as failure:
        if writer == "encode":
            cpp.encode_file_tensors(str(out), tensors, 1, 3, 1.0, threads)
        else:
            cpp.write_file(str(out), tensors, {}, 32, threads)
    assert str(failure.value) == f"{source}: failed to read ORVA tensor payload"
    if writer == "encode" and "chunk_size" not in extra:
        assert os.path.getsize(out) <= 6 * 4096  # what came before the failing tensor, and nothing after it


def test_save_checkpoint_writes_the_same_shards_whatever_the_thread_count(tmp_path):
    import orvatensors

    tensors = model()
    for threads in (1, 4):
        orvatensors.save_checkpoint(tensors, tmp_path / f"t{threads}", max_shard_size="4MiB", compression="zstd",
                                    checksum="sha256", durable=False, threads=threads)
    names = sorted(os.listdir(tmp_path / "t1"))
    assert len(names) > 2 and names == sorted(os.listdir(tmp_path / "t4"))
    for name in names:
        assert (tmp_path / "t1" / name).read_bytes() == (tmp_path / "t4" / name).read_bytes(), name
