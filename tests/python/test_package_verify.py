"""orvatensors verify agrees with load_file: a record that load_file refuses
fails verify with the same message, under a memory limit far below what the
record claims, while the records beside it are checked; safetensors files and
checkpoints list their tensors as unverified, with the conversion that adds
checksums."""
import re
import shlex

import pytest
import zstandard

import orvatensors
from conftest import crc_field, run_python
from kv_bytes import entry, kv_file
from orva_bytes import container, tensor
from package_support import cli

TB = 1 << 40
HUGE = (1 << 64) - 1
ONE_BYTE_FRAME = zstandard.ZstdCompressor().compress(b"x")
GOOD = b"good"

# The command run under an address-space limit of what the process holds plus 768 MiB.
LIMITED_VERIFY = """
import resource, sys
from orvatensors import cli
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (768 << 20),) * 2)
sys.exit(cli.main(["verify", {path!r}]))
"""

# kind, the hostile record (beside a good one holding GOOD at offset 0, its payload at 8), its payload
HOSTILE = {
    "zstd frame of 1 byte claiming 16 TiB": (
        "orva", tensor("bad", "U8", [16 * TB], 8, stored_nbytes=len(ONE_BYTE_FRAME), tensor_flags=1,
                       compression_codec=1), ONE_BYTE_FRAME),
    "65 dimensions": ("orva", tensor("bad", "U8", [1] * 65, 8), b"x"),
    "65 dimensions, one of them zero": ("orva", tensor("bad", "U8", [1] * 64 + [0], 8), b""),
    "zero beside 2**64 - 1": ("orva", tensor("bad", "F32", [0, HUGE], 8), b""),
    "zero beside 2**63": ("orva", tensor("bad", "F32", [2, 0, 1 << 63], 8), b""),
    "didire entry of 4 bytes claiming 1 TiB": ("kv", entry("bad", "U8", [TB], 8, logical=TB, stored=4), b"abcd"),
    "didire entry of 65 dimensions": ("kv", entry("bad", "U8", [1] * 65, 8, logical=1), b"x"),
}


def hostile_file(path, kind, record, payload):
    checksum = crc_field(GOOD)
    if kind == "kv":
        data = kv_file([entry("ok", "U8", [4], 0, logical=4, checksum_type=1, checksum=checksum), record],
                       payload=GOOD + bytes(4) + payload).data
    else:
        data = container([tensor("ok", "U8", [4], 0, checksum=(1, checksum)), record],
                         payload=GOOD + bytes(4) + payload).data
    path.write_bytes(bytes(data))
    return str(path)


@pytest.mark.parametrize("case, layout", [(case, "file") for case in HOSTILE] + [
    (case, "checkpoint") for case, (kind, *_) in HOSTILE.items() if kind == "orva"])
def test_a_record_load_file_refuses_fails_verify_and_the_others_are_checked(tmp_path, case, layout):
    if layout == "file":
        path = hostile_file(tmp_path / "hostile.bin", *HOSTILE[case])
    else:  # a directory holding the file as its one shard
        (tmp_path / "checkpoint").mkdir()
        hostile_file(tmp_path / "checkpoint" / "model.orva", *HOSTILE[case])
        path = str(tmp_path / "checkpoint")
    with pytest.raises((RuntimeError, ValueError)) as refused:
        orvatensors.load_file(path)
    proc = run_python(LIMITED_VERIFY.format(path=path), check=False)
    assert proc.returncode == 1 and proc.stderr == "", proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    failed = [line for line in lines if line.startswith("  FAILED")]
    assert len(failed) == 1 and failed[0].split()[1] == "bad", proc.stdout
    assert str(refused.value) in failed[0]
    assert re.search(r"\n  verified +ok +crc32\n", proc.stdout), proc.stdout
    assert "counts: 1 verified; 0 decoded, unverified; 0 raw, unverified; 1 FAILED" in lines
    assert lines[-1] == ("verify: 2 checked, 1 failed" if layout == "file" else "verify: 1 shard, 2 checked, 1 failed")


@pytest.fixture(params=["file", "checkpoint"])
def safetensors_model(request, tmp_path):
    """(what verify is given, the target the advice names, the title line)."""
    if request.param == "file":
        path = tmp_path / "a model.safetensors"
        assert cli("sample", path).returncode == 0
        return path, "OUT.orva", f"file: {path} (safetensors, 9 tensors)"
    path = tmp_path / "checkpoint"
    assert cli("sample", path, "--shards", "3").returncode == 0
    return path, "OUT_DIR", f"checkpoint: {path} (index model.safetensors.index.json, 3 shards, 9 tensors)"


def test_safetensors_tensors_are_unverified_and_the_conversion_that_adds_checksums_is_advised(
        safetensors_model, tmp_path):
    path, target, title = safetensors_model
    shown = cli("verify", path)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert lines[0] == title
    listed = [line for line in lines if line.startswith("  ")]
    assert len(listed) == 9 and all(line.startswith("  raw, unverified  ") for line in listed)
    advice = (f"note: safetensors files store no checksums; convert to ORVA to add them: "
              f"orvatensors convert {shlex.quote(str(path))} {target} --checksum crc32")
    assert advice in lines and "save_kv_file" not in shown.stdout
    strict = cli("verify", path, "--strict")
    assert strict.returncode == 1 and strict.stdout == shown.stdout.replace(advice + "\n", "")
    assert strict.stderr == f"orvatensors: error: {path}: 9 of 9 tensors unverified: no checksum covers them " \
                            "(--strict)\n"
    # The advised command, run as printed, gives what passes --strict.
    program, *arguments = shlex.split(advice.split(": ", 2)[2])
    assert program == "orvatensors" and arguments[2] == target
    arguments[2] = str(tmp_path / target)
    converted = cli(*arguments)
    assert converted.returncode == 0, converted.stderr
    assert cli("verify", tmp_path / target, "--strict").returncode == 0


def test_a_decode_buffer_beyond_memory_fails_its_record_only(tmp_path):
    """40 KB of ZSTD can decode to 1 GiB, so admission lets the claim pass;
    under the limit its buffer cannot be had."""
    frame = zstandard.ZstdCompressor(write_content_size=False).compress(bytes(range(256)) * 160)
    frame += bytes(40_000 - len(frame))
    record = tensor("bad", "U8", [1 << 30], 8, stored_nbytes=len(frame), tensor_flags=1, compression_codec=1)
    path = hostile_file(tmp_path / "hostile.orva", "orva", record, frame)
    proc = run_python(LIMITED_VERIFY.format(path=path), check=False)
    assert proc.returncode == 1 and proc.stderr == "", proc.stdout + proc.stderr
    assert f"  FAILED    bad  {path}: tensor bad: cannot allocate the {1 << 30} bytes it decodes to" in proc.stdout
    assert re.search(r"\n  verified +ok +crc32\n", proc.stdout) and proc.stdout.endswith("2 checked, 1 failed\n")
