"""Arrays of every storable dtype, byte-level comparison for NumPy and torch,
and the command line run as a user runs it."""
import os
import subprocess
import sys

import ml_dtypes
import numpy as np

from conftest import BUILD_DIR, run_python

# Preloaded into a fresh interpreter, it kills the process once k bytes have
# reached regular files (tests/doubles/write_cut.c).
WRITE_CUT = BUILD_DIR / "doubles" / "write-cut" / "libwrite_cut.so"


def model_arrays(seed=3):
    """One array per NumPy-representable dtype, plus the awkward shapes: a
    scalar, an empty tensor, a non-contiguous and a big-endian input."""
    rng = np.random.default_rng(seed)
    floats = rng.standard_normal((24, 10))
    return {
        "f16": floats.astype(np.float16),
        "bf16": floats.astype(ml_dtypes.bfloat16),
        "f32": np.repeat(rng.integers(0, 3, (40, 1)), 16, axis=1).astype(np.float32),  # compresses well
        "f64": rng.standard_normal(33),
        "f8_e5m2": floats.astype(ml_dtypes.float8_e5m2),
        "f8_e4m3": floats.astype(ml_dtypes.float8_e4m3fn),
        "f8_e8m0": np.abs(floats).astype(ml_dtypes.float8_e8m0fnu),
        "i8": rng.integers(-128, 128, 77, dtype=np.int8),
        "u8": rng.integers(0, 256, (3, 5, 7), dtype=np.uint8),
        "i16": rng.integers(-1000, 1000, 50, dtype=np.int16),
        "u16": rng.integers(0, 65535, 50, dtype=np.uint16),
        "i32": np.arange(1000, dtype=np.int32),
        "u32": rng.integers(0, 2**32, 9, dtype=np.uint32),
        "i64": rng.integers(-2**62, 2**62, 9, dtype=np.int64),
        "u64": rng.integers(0, 2**63, 9, dtype=np.uint64),
        "bool": rng.integers(0, 2, (4, 4)).astype(np.bool_),
        "scalar": np.array(2.5, dtype=np.float32),
        "empty": np.zeros((0, 3), dtype=np.float16),
        "strided": np.arange(60, dtype=np.int32).reshape(6, 10)[:, ::3],
        "big_endian": np.arange(12, dtype=">f4").reshape(3, 4),
    }


def as_bytes(value):
    """The little-endian C-order bytes of an array or tensor."""
    if type(value).__module__.startswith("torch"):
        import torch
        return value.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()
    array = np.asarray(value)
    if array.dtype.byteorder == ">":
        array = array.astype(array.dtype.newbyteorder("<"))
    return np.ascontiguousarray(array).tobytes()


def assert_same(loaded, expected):
    assert list(loaded) == list(expected)
    for name, value in expected.items():
        assert tuple(loaded[name].shape) == tuple(np.shape(value)), name
        assert as_bytes(loaded[name]) == as_bytes(value), name


def cli(*args, env=None, timeout=120):
    """python -m orvatensors ARGS, as a user runs it."""
    full_env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], env=full_env,
                          capture_output=True, text=True, timeout=timeout)


def run_cut(code, cut_after=None, log=None):
    """Runs code in a fresh interpreter with the write-cut library preloaded:
    cut off after cut_after bytes written, logging to log."""
    env = {"LD_PRELOAD": str(WRITE_CUT), "PYTHONDONTWRITEBYTECODE": "1"}
    if cut_after is not None:
        env["ORVATENSORS_CUT_AFTER"] = str(cut_after)
    if log is not None:
        env["ORVATENSORS_CUT_LOG"] = str(log)
    return run_python(code, env=env, check=False)


def corrupt(path, name):
    """Flips a byte in the middle of the tensor's stored bytes."""
    from orvatensors.formats.container import Container

    with Container(path) as container:
        record = next(r for r in container.records if r.name == name)
        at = container.payload_start + record.payload_offset + record.stored_nbytes // 2
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0x40]))
