"""The main job on DIDIRE files: recognised by their magic, inspected, and
every entry decoded and reported."""
import hashlib
import os
import subprocess
import sys

from conftest import BUILD_DIR
from orvatensors.__main__ import is_kv_file, make_kv_sample


def main_job(*args):
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    return subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=120)


def test_cache_file_is_inspected_and_every_entry_decoded(tmp_path, capsys):
    sample = tmp_path / "cache.kv"
    logical = make_kv_sample(str(sample))
    capsys.readouterr()
    assert is_kv_file(sample) and os.listdir(tmp_path) == ["cache.kv"]
    shown = main_job(sample)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    header = next(line for line in lines if line.startswith("header:"))
    assert header.startswith("header: DIDIRE version 1, payload_offset ") and header.endswith(
        f", {len(logical)} entries, 5 metadata entries")
    assert "  kv.roles = ['k', 'v']" in lines
    table = lines[lines.index(f"entries ({len(logical)}):") + 1:]
    assert table[0].split() == ["id", "name", "layer", "role", "sequence", "tokens", "dtype", "shape", "offset",
                                "logical", "stored", "flags", "codec", "checksum"]
    row = table[2].split()  # layers.0.k.16: byte-shuffled, CRC-32
    assert row[:7] == ["1", "layers.0.k.16", "0", "0", "1", "[16,", "32)"]
    assert "shuffled/2" in row and row[-1].startswith("crc32:")
    assert "compressed" in table[1] and " zstd " in table[1]
    loaded = {line.split(":")[0].strip(): line.split("sha256 ")[1] for line in lines
              if line.startswith("  layers.") and "stored ->" in line}
    assert loaded == {name: hashlib.sha256(data).hexdigest()[:16] for name, data in logical.items()}
    assert f"loading {len(logical)} entries into host memory:" in lines


def test_damaged_cache_file_fails_with_its_message(tmp_path):
    sample = tmp_path / "cache.kv"
    make_kv_sample(str(sample))
    data = bytearray(sample.read_bytes())
    data[4] = 2
    sample.write_bytes(data)
    failed = main_job(sample)
    assert failed.returncode == 1
    assert failed.stderr.strip() == "error: cache.kv: unsupported DIDIRE version"
