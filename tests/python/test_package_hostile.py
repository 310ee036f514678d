"""Hostile files through the package: records that claim more than their
payload can produce are refused before anything is allocated, with the
decoder's own message; empty payloads never use their offsets; shapes with a
zero beside huge dimensions; and a mutation run through load_file, slices and
the command line, under a memory limit."""
import hashlib
import os
import zlib

import numpy as np
import pytest
import zstandard

import orvatensors
from conftest import run_python
from kv_bytes import entry, kv_file
from orva_bytes import container, tensor
from orvatensors import cpp

TB = 1 << 40
HUGE = (1 << 64) - 1
ONE_BYTE_FRAME = zstandard.ZstdCompressor().compress(b"x")
UNSIZED_FRAME = zstandard.ZstdCompressor(write_content_size=False).compress(b"y" * 100)


def orva_file(path, tensors, payload=b""):
    path.write_bytes(bytes(container(tensors, payload=payload).data))
    return str(path)


def didire_file(path, entries, payload=b""):
    path.write_bytes(bytes(kv_file(entries, payload=payload).data))
    return str(path)


CLAIMS = {
    "didire raw entry of 4 bytes claiming 2**40": (
        "kv", [entry("k", "U8", [TB], 0, logical=TB, stored=4)], b"abcd",
        "tensor k stored size differs from logical size"),
    "orva zstd frame of 1 byte claiming 2**40": (
        "orva", [tensor("t", "U8", [TB], 0, stored_nbytes=len(ONE_BYTE_FRAME), tensor_flags=1, compression_codec=1)],
        ONE_BYTE_FRAME,
        "ORVA ZSTD payload decompression failed: decoded length mismatch"),
    "orva raw record shorter than its shape": (
        "orva", [tensor("r", "F32", [TB], 0, stored_nbytes=8)], bytes(8),
        "raw_dense tensor r stored_nbytes != logical_nbytes"),
    "orva zstd frame declaring more than the shape": (
        "orva", [tensor("z", "U8", [4], 0, stored_nbytes=len(zstandard.ZstdCompressor().compress(bytes(64))),
                        tensor_flags=1, compression_codec=1)],
        zstandard.ZstdCompressor().compress(bytes(64)),
        "ORVA ZSTD payload decompression failed: Destination buffer is too small"),
    "didire zstd entry without a content size claiming 2**40": (
        "kv", [entry("e", "U8", [TB], 0, logical=TB, stored=len(UNSIZED_FRAME), flags=1, codec=1)], UNSIZED_FRAME,
        "ORVA ZSTD payload decompression failed: decoded length mismatch"),
}


@pytest.mark.parametrize("case", CLAIMS)
def test_claims_are_refused_before_allocating(tmp_path, case):
    kind, records, payload, message = CLAIMS[case]
    make = didire_file if kind == "kv" else orva_file
    path = make(tmp_path / "claim", records, payload)
    with pytest.raises(RuntimeError) as raised:
        orvatensors.load_file(path)
    assert message in str(raised.value)
    if kind == "orva":
        with pytest.raises(RuntimeError) as sliced, orvatensors.open(path) as handle:
            handle.get_slice(handle.keys()[0])[:1]
        assert message in str(sliced.value)
    # The command line: one line, the same message, status 1.
    proc = run_python(f"import sys; from orvatensors import cli; sys.exit(cli.main(['load', {path!r}]))",
                      check=False)
    assert proc.returncode == 1
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("orvatensors: error:")
    assert message in proc.stderr


def test_empty_payloads_never_use_their_offsets(tmp_path):
    crc_of_nothing = (1, bytes(32))
    orva = orva_file(tmp_path / "e.orva", [tensor("empty", "F32", [0, 3], HUGE, checksum=crc_of_nothing),
                                           tensor("zstd", "F32", [0], HUGE - 7, stored_nbytes=0, tensor_flags=1,
                                                  compression_codec=1)])
    loaded = orvatensors.load_file(orva)
    assert loaded["empty"].shape == (0, 3) and loaded["zstd"].shape == (0,)
    kv = didire_file(tmp_path / "e.kv", [entry("k", "F16", [0, 8], HUGE, logical=0, stored=0)])
    (cache,) = orvatensors.load_file(kv)
    assert cache.tensor.shape == (0, 8)


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("shape", [[0, HUGE], [HUGE, 0], [0, 1 << 63], [2, 0, 1 << 62]])
def test_zero_beside_huge_dimensions(tmp_path, framework, shape):
    path = orva_file(tmp_path / "z.orva", [tensor("z", "F32", shape, 0)])
    try:
        loaded = orvatensors.load_file(path, framework=framework)["z"]
    except ValueError as error:
        assert "z" in str(error)
    else:
        assert list(loaded.shape) == shape
        assert (loaded.numel() if framework == "torch" else loaded.size) == 0
    with orvatensors.open(path, framework=framework) as handle:
        try:
            part = handle.get_slice("z")[..., :1]
        except ValueError as error:
            assert "tensor z" in str(error) or "'z'" in str(error)
        else:
            assert 0 in tuple(part.shape)


def sample_files(directory):
    """A small ORVA file of every storage kind and a small DIDIRE file."""
    rng = np.random.default_rng(5)
    tensors = {"raw": rng.standard_normal((8, 4)).astype(np.float32), "ints": np.arange(40, dtype=np.int16),
               "empty": np.zeros((0, 4), np.float16), "scalar": np.array(3, dtype=np.uint8)}
    orvatensors.save_file(tensors, directory / "raw.orva", metadata={"k": "v"}, checksum="crc32")
    orvatensors.save_file(tensors, directory / "zstd.orva", compression="zstd", shuffle=True, checksum="sha256")
    orvatensors.save_file(tensors, directory / "chunks.orva", compression="zstd", chunk_size=64, checksum="crc32")
    logical = bytes(range(64))
    frame = zstandard.ZstdCompressor().compress(logical)
    cpp.write_kv_file(str(directory / "cache.kv"), [
        dict(name="k", logical_dtype="F16", data=frame, shape=[2, 16], logical_nbytes=64, flags=1, codec=1,
             checksum_type=2, checksum=hashlib.sha256(frame).digest()),
        dict(name="v", logical_dtype="F16", data=logical, shape=[32], checksum_type=1,
             checksum=zlib.crc32(logical).to_bytes(4, "little") + bytes(28)),
        dict(name="e", logical_dtype="F16", data=b"", shape=[0])], {"m": "x"}, 32)
    return [directory / name for name in ("raw.orva", "zstd.orva", "chunks.orva", "cache.kv")]


MUTATION_RUN = r"""
import io, os, random, resource, sys, contextlib
import numpy as np
import orvatensors
from orvatensors import cli

ALLOWED = (RuntimeError, ValueError, IndexError, KeyError)
files, rounds, seed, work = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
budget = vm + (768 << 20)
resource.setrlimit(resource.RLIMIT_AS, (budget, budget))
rng = random.Random(seed)
EXTREMES = [0, 1, 0xFF, 0xFFFF_FFFF, 1 << 40, (1 << 63) - 1, (1 << 64) - 1]

def mutate(data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        at = rng.randrange(len(data))
        if kind < 0.5:
            data[at] = rng.randrange(256)
        elif kind < 0.8:
            width = rng.choice((4, 8))
            data[at:at + width] = rng.choice(EXTREMES).to_bytes(8, "little")[:width]
        else:
            del data[rng.randrange(len(data)):]
            if not data:
                data = bytearray(b"O")
    return bytes(data)

def exercise(path):
    try:
        loaded = orvatensors.load_file(path)
        if isinstance(loaded, dict):
            with orvatensors.open(path) as handle:
                for name in handle.keys():
                    part = handle.get_slice(name)
                    part[...]
                    if part.get_shape():
                        part[:1]
    except ALLOWED:
        pass
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(["load", path])
    text = err.getvalue()
    if status:
        assert status == 1 and text.count("\n") == 1 and text.startswith("orvatensors: error:"), repr(text)
        assert not any(ord(c) < 32 and c != "\n" or 0x7f <= ord(c) < 0xa0 for c in text), repr(text)

for index in range(rounds):
    original = files[index % len(files)]
    with open(original, "rb") as f:
        data = mutate(f.read())
    path = os.path.join(work, "m" + os.path.splitext(original)[1])
    with open(path, "wb") as f:
        f.write(data)
    try:
        exercise(path)
    except BaseException as error:
        with open(os.path.join(work, "failing.bin"), "wb") as f:
            f.write(data)
        print(f"round {index} ({original}): {type(error).__name__}: {error}")
        raise
print("ok")
"""


def test_mutated_files_fail_cleanly_within_memory(tmp_path):
    """ORVATENSORS_MUTATION_ROUNDS raises the count for a longer run by hand."""
    files = sample_files(tmp_path)
    rounds = int(os.environ.get("ORVATENSORS_MUTATION_ROUNDS", "400"))
    seed = int(os.environ.get("ORVATENSORS_MUTATION_SEED", "1"))
    work = tmp_path / "work"
    work.mkdir()
    script = tmp_path / "mutate.py"
    script.write_text(MUTATION_RUN)
    proc = run_python(f"import runpy, sys; sys.argv = ['m', {','.join(map(str, files))!r}, '{rounds}', '{seed}', "
                      f"{str(work)!r}]; runpy.run_path({str(script)!r}, run_name='__main__')",
                      env={"MALLOC_ARENA_MAX": "2"}, check=False, timeout=600)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout[-2000:] + proc.stderr[-3000:]


@pytest.mark.parametrize("tensors", [
    [tensor("t", "F32\n\x1b[31mforged line", [1], 0)],
    [tensor("a\nb", "U8", [1], 0), tensor("a\nb", "U8", [1], 1)],
], ids=["unknown dtype", "duplicate name"])
def test_messages_quoting_file_bytes_are_escaped(tmp_path, tensors):
    path = orva_file(tmp_path / "forged.orva", tensors, bytes(8))
    for call in (lambda: orvatensors.load_file(path), lambda: orvatensors.open(path)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value).isprintable() and "\\n" in str(raised.value)
