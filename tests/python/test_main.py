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
    payload_end = int(header_line.split("payload_end ")[1].split(",")[0])
    assert header_length % 64 == 0
    assert f"footer overlay: generation 1, {len(data) - payload_end - 68} bytes at {payload_end}" in out
    assert "7 tensors, 16 metadata entries" in header_line
    assert "  general.name = 'orvatensors sample, revised'" in out and "  sample.revision = 2" in out
    assert "chunked_raw_dense (4 chunks)" in out and "chunks of blk.0.ffn_down.weight (4):" in out
    assert "  1: tensors 1..2, layers 0-0" in out
    assert "  blk.0.ffn_up.weight: layer 0, expert 0, role 0, segment 1" in out
    assert "  general.alignment = 64" in out
    assert "  tokenizer.tokens = ['<s>', '</s>', 'hello', 'world']" in out
    assert "blk.0.attn_norm.weight" in out and "BF16" in out and "[32, 64]" in out and "crc32:" in out
    assert "compressed  zstd" in out and "shuffled/4" in out
    loaded = [line for line in out.splitlines() if line.endswith("bytes match the source")]
    assert len(loaded) == 7 and "DIFFER" not in out
    assert "blk.0.ffn_down.weight: 1" in out and "stored in 4 chunks -> 32768 bytes" in out
    assert f"payload crc32: {zlib.crc32(data[header_length:payload_end]):08x}" in out


def test_files_that_are_no_containers(tmp_path):
    plain = tmp_path / "plain.bin"
    plain.write_bytes(b"HEADER123456789")
    failed = main_job(plain)
    assert failed.returncode == 1
    assert failed.stderr.strip() == "error: plain.bin: invalid ORVA magic"
    raw = main_job(plain, "--header-length", 6)
    assert raw.returncode == 0, raw.stderr
    assert "payload crc32: cbf43926" in raw.stdout
