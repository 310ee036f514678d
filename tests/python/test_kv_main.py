"""The command line on DIDIRE files: recognised by their magic, inspected,
verified and every entry loaded."""
import hashlib
import os
import subprocess
import sys

from conftest import BUILD_DIR
from orvatensors.cli.sample import make_didire_sample


def cli(*args):
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    return subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=120)


def test_cache_file_is_inspected_verified_and_loaded(tmp_path):
    sample = tmp_path / "cache.kv"
    logical = make_didire_sample(str(sample))
    assert os.listdir(tmp_path) == ["cache.kv"]
    shown = cli("inspect", sample)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    header = next(line for line in lines if line.startswith("header:"))
    assert header.startswith("header: DIDIRE version 1, payload_offset ") and header.endswith(
        f", {len(logical)} entries, 5 metadata entries")
    table = lines[lines.index(f"entries ({len(logical)}):") + 1:]
    assert table[0].split() == ["id", "name", "layer", "role", "sequence", "tokens", "dtype", "shape", "offset",
                                "logical", "stored", "flags", "codec", "checksum"]
    row = table[2].split()  # layers.0.k.16: byte-shuffled, CRC-32
    assert row[:7] == ["1", "layers.0.k.16", "0", "0", "1", "[16,", "32)"]
    assert "shuffled/2" in table[2] and row[-1].startswith("crc32:")
    assert "compressed" in table[1] and " zstd " in table[1]

    verified = cli("verify", sample)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert f"verify: {len(logical)} checked, 0 failed" in verified.stdout

    from orvatensors import load_file
    entries = load_file(str(sample))
    assert {e.name: hashlib.sha256(e.tensor.tobytes()).hexdigest() for e in entries} == {
        name: hashlib.sha256(data).hexdigest() for name, data in logical.items()}


def test_damaged_cache_file_fails_with_its_message(tmp_path):
    sample = tmp_path / "cache.kv"
    make_didire_sample(str(sample))
    data = bytearray(sample.read_bytes())
    data[4] = 2
    sample.write_bytes(data)
    failed = cli("inspect", sample)
    assert failed.returncode == 1
    assert failed.stderr.strip() == f"orvatensors: error: {sample}: unsupported DIDIRE version"
