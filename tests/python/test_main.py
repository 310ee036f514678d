import os
import subprocess
import sys
import zlib

from conftest import BUILD_DIR


def main_job(*args):
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    return subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=120)


def test_sample_container_is_made_and_inspected(tmp_path):
    sample = tmp_path / "sample.orva"
    made = main_job("--make-sample", sample)
    assert made.returncode == 0, made.stderr
    assert not [p for p in os.listdir(tmp_path) if p != "sample.orva"]  # the payload source is gone

    shown = main_job("--make-sample", sample, sample)
    assert shown.returncode == 0, shown.stderr
    out = shown.stdout
    data = sample.read_bytes()
    header_line = next(line for line in out.splitlines() if line.startswith("header:"))
    header_length = int(header_line.split("header_length ")[1].split(",")[0])
    assert header_length % 64 == 0
    assert f"payload_end {len(data)}, 6 tensors, 8 metadata entries" in header_line
    assert "  general.alignment = 64" in out
    assert "  tokenizer.tokens = ['<s>', '</s>', 'hello', 'world']" in out
    assert "blk.0.attn_norm.weight" in out and "BF16" in out and "[32, 64]" in out and "crc32:" in out
    assert "compressed  zstd" in out and "shuffled/4" in out
    loaded = [line for line in out.splitlines() if line.endswith("bytes match the source")]
    assert len(loaded) == 6 and "DIFFER" not in out
    assert f"payload crc32: {zlib.crc32(data[header_length:]):08x}" in out


def test_files_that_are_no_containers(tmp_path):
    plain = tmp_path / "plain.bin"
    plain.write_bytes(b"HEADER123456789")
    failed = main_job(plain)
    assert failed.returncode == 1
    assert failed.stderr.strip() == "error: plain.bin: invalid ORVA magic"
    raw = main_job(plain, "--header-length", 6)
    assert raw.returncode == 0, raw.stderr
    assert "payload crc32: cbf43926" in raw.stdout
