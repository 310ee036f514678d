"""The command line as a user runs it: sample, inspect, verify, load,
convert and edit, with their output and exit statuses."""
import importlib.util
import json
import os
import re
import resource
import signal
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest

import orvatensors
from conftest import BUILD_DIR
from orva_bytes import container, tensor
from orvatensors import cpp
from package_support import cli


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "sample.orva"
    made = cli("sample", path)
    assert made.returncode == 0, made.stderr
    assert "7 tensors; 7 load back identical to the bytes they were made from" in made.stdout
    assert os.listdir(tmp_path) == ["sample.orva"]  # the staging files are gone
    return path


def test_inspect_shows_the_header_and_digests_chunks_and_runtime_on_request(sample):
    brief = cli("inspect", sample)
    assert brief.returncode == 0, brief.stderr
    assert brief.stdout.startswith(f"file: {sample} (")  # no runtime lines first
    assert "chunks: 4 in 1 chunked tensor (--chunks lists them)" in brief.stdout
    assert "chunks of" not in brief.stdout and "payload crc32" not in brief.stdout
    assert "crc32:056d29dc" in brief.stdout  # checksums as the header stores them

    shown = cli("inspect", sample, "--verbose", "--digest", "--chunks")
    assert shown.returncode == 0, shown.stderr
    out, data = shown.stdout, sample.read_bytes()
    assert out.startswith("gpu runtime: none (host fallback)") and "module entries (" in out
    header_line = next(line for line in out.splitlines() if line.startswith("header:"))
    header_length = int(header_line.split("header_length ")[1].split(",")[0])
    assert header_length % 64 == 0
    payload_end = int(header_line.split("payload_end ")[1].split(",")[0])
    assert payload_end < len(data) and ", 7 tensors, 16 metadata entries" in header_line
    assert f"footer overlay: generation 1, {len(data) - payload_end - 68} bytes at {payload_end}" in out  # body, then a 68-byte trailer
    assert "  general.name = 'orvatensors sample, revised'" in out and "  sample.revision = 2" in out
    assert "chunks of blk.0.ffn_down.weight (4):" in out and "segments (2):" in out and "MoE experts (2):" in out
    assert "  general.alignment = 64" in out
    assert "  tokenizer.tokens = ['<s>', '</s>', 'hello', 'world']" in out
    assert "blk.0.attn_norm.weight" in out and "BF16" in out and "[32, 64]" in out and "crc32:" in out
    assert "compressed  zstd" in out and "shuffled/4" in out
    assert f"payload crc32: {zlib.crc32(data[header_length:payload_end]):08x}" in out

    assert "crc32" not in json.loads(cli("inspect", sample, "--json").stdout)["payload"]
    document = json.loads(cli("inspect", sample, "--json", "--digest").stdout)
    assert document["format"] == "ORVA" and document["metadata"]["general.alignment"] == 64
    assert [t["name"] for t in document["tensors"]][-1] == "blk.0.attn_q.weight"
    assert document["tensors"][-1]["shuffle_elem_size"] == 4
    assert document["payload"]["crc32"] == f"{zlib.crc32(data[header_length:payload_end]):08x}"
    assert document["footer_overlay"]["present"] is True and document["footer_overlay"]["generation"] == 1


def test_inspect_checksums_any_file_from_an_offset(write_bytes):
    raw = cli("inspect", write_bytes(b"HEADER123456789"), "--header-length", 6)
    assert raw.returncode == 0, raw.stderr
    assert "payload crc32: cbf43926" in raw.stdout


def test_verify_names_the_damaged_tensor(sample, tmp_path):
    good = cli("verify", sample)
    assert good.returncode == 0, good.stderr
    assert "verify: 7 checked, 0 failed" in good.stdout
    assert re.search(r"\n  verified +blk\.0\.attn_q\.weight +shuffled, crc32\n", good.stdout)

    fd = os.open(sample, os.O_RDONLY)
    parsed = cpp.parse_metadata_fd(fd, "s", os.fstat(fd).st_size)
    os.close(fd)
    record = next(r for r in parsed["tensor_records"] if r[0] == "blk.0.attn_q.weight")
    damaged = bytearray(sample.read_bytes())
    damaged[parsed["header_length"] + record[4] + 5] ^= 0x40
    (tmp_path / "damaged.orva").write_bytes(damaged)
    bad = cli("verify", tmp_path / "damaged.orva")
    assert bad.returncode == 1
    failed = [line for line in bad.stdout.splitlines() if line.startswith("  FAILED")]
    assert len(failed) == 1 and "blk.0.attn_q.weight" in failed[0]
    assert "tensor blk.0.attn_q.weight payload checksum mismatch" in failed[0]
    assert "verify: 7 checked, 1 failed" in bad.stdout and "; 1 FAILED" in bad.stdout


def test_verify_says_what_each_check_proves_and_strict_wants_all_verified(sample, tmp_path):
    shown = cli("verify", sample)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert lines[1:8] == [
        "  decoded, unverified  token_embd.weight       compressed",
        "  verified             blk.0.attn_norm.weight  compressed, sha256",
        "  decoded, unverified  blk.0.ffn_up.weight     compressed",
        "  raw, unverified      blk.0.ffn_up.mask",
        "  raw, unverified      output.scales",
        "  verified             blk.0.ffn_down.weight   4 chunks, compressed, crc32",
        "  verified             blk.0.attn_q.weight     shuffled, crc32"]
    assert "counts: 3 verified; 2 decoded, unverified; 2 raw, unverified; 0 FAILED" in lines
    strict = cli("verify", sample, "--strict")
    assert strict.returncode == 1 and strict.stdout == shown.stdout.replace(
        "note: 4 tensors carry no checksum; convert adds them (it stores CRC-32 by default)\n", "")
    assert strict.stderr == f"orvatensors: error: {sample}: 4 of 7 tensors unverified: no checksum covers them " \
                            "(--strict)\n"

    # What a save or a conversion writes by default passes --strict.
    for name, options in (("saved.orva", {}), ("bare.orva", {"checksum": None, "compression": "zstd"})):
        orvatensors.save_file({"w": np.zeros(4096, np.float32), "b": np.arange(3)}, tmp_path / name, **options)
    converted = cli("convert", tmp_path / "bare.orva", tmp_path / "converted.orva")
    assert converted.returncode == 0, converted.stderr
    for name, status, counts in (("saved.orva", 0, "2 verified; 0 decoded, unverified; 0 raw"),
                                 ("converted.orva", 0, "2 verified; 0 decoded, unverified; 0 raw"),
                                 ("bare.orva", 1, "0 verified; 1 decoded, unverified; 1 raw")):
        proc = cli("verify", tmp_path / name, "--strict")
        assert proc.returncode == status and counts in proc.stdout, proc.stdout + proc.stderr


def test_load_reports_its_throughput(sample):
    for framework in ("numpy", "torch"):
        loaded = cli("load", sample, "--framework", framework)
        assert loaded.returncode == 0, loaded.stderr
        assert loaded.stdout.startswith("loaded 7 tensors, 41283 bytes, from ") and "GB/s" in loaded.stdout
        assert loaded.stderr == ""  # no progress bar off a terminal


def test_convert_round_trips_a_safetensors_reference_file(tmp_path):
    from safetensors.numpy import load_file as st_load, save_file as st_save
    from safetensors import safe_open

    arrays = {"w": np.arange(120, dtype=np.float16).reshape(10, 12), "b": np.ones(7, np.float32),
              "ids": np.arange(5, dtype=np.int64), "mask": np.array([True, False])}
    st_save(arrays, tmp_path / "ref.safetensors", metadata={"format": "np", "note": "reference"})
    to_orva = cli("convert", tmp_path / "ref.safetensors", tmp_path / "m.orva", "--compress", "zstd",
                  "--checksum", "sha256", "--shuffle", "auto")
    assert to_orva.returncode == 0, to_orva.stderr
    assert "(safetensors -> ORVA)" in to_orva.stdout
    loaded = orvatensors.load_file(tmp_path / "m.orva")
    assert all(np.array_equal(loaded[k], v) and loaded[k].dtype == v.dtype for k, v in arrays.items())

    back = cli("convert", tmp_path / "m.orva", tmp_path / "back.safetensors")
    assert back.returncode == 0, back.stderr
    again = st_load(tmp_path / "back.safetensors")
    assert set(again) == set(arrays) and all(np.array_equal(again[k], v) for k, v in arrays.items())
    with safe_open(tmp_path / "back.safetensors", "np") as f:
        assert f.metadata() == {"format": "np", "note": "reference"}


@pytest.mark.parametrize("args, message", [
    (("load", "{missing}"), "orvatensors: error: {missing}: No such file or directory"),
    (("inspect", "{tmp}"), "orvatensors: error: {tmp}: holds several weights files"),
    (("inspect", "{overflow}"), "orvatensors: error: {overflow}: ORVA tensor element count overflows"),
    (("inspect", "{orva}", "--header-length", "-1"), "orvatensors: error: argument --header-length: expected a byte "
                                                     "offset of at least 0, got '-1'"),
    (("inspect", "{orva}", "--header-length", "x"), "orvatensors: error: argument --header-length: expected a byte "
                                                    "offset of at least 0, got 'x'"),
    (("inspect", "{orva}", "--header-length", str(2**64)), "orvatensors: error: argument --header-length: expected a "
                                                           "byte offset of at most 18446744073709551615"),
    (("load", "{orva}", "--threads", "0"), "orvatensors: error: argument --threads: expected a thread count of at "
                                           "least 1, got '0'"),
    (("convert", "{st}", "{tmp}/x.orva", "--compress", "zstd", "--level", "99"),
     "orvatensors: error: argument --level: expected a ZSTD level from 1 (fastest) to 22 (smallest), got '99'"),
    (("convert", "{st}", "{tmp}/x.orva", "--compress", "zstd", "--level", "-5"),
     "orvatensors: error: argument --level: expected a ZSTD level from 1 (fastest) to 22 (smallest), got '-5'"),
    (("convert", "{st}", "{tmp}/x.orva", "--level", "5"),
     "orvatensors: error: --level 5 sets the ZSTD level; it needs --compress zstd"),
    (("convert", "{st}", "{tmp}/x.orva", "--chunk-size", "0"),
     "orvatensors: error: argument --chunk-size: expected a byte count of at least 1, got '0'"),
    (("convert", "{st}", "{tmp}/x.orva", "--shuffle", "on", "--chunk-size", "1001"),
     "orvatensors: error: tensor x: chunk_size 1001 does not hold whole 8-byte elements, which a byte shuffle "
     "needs; choose a multiple of 8"),
    (("convert", "{st}", "{tmp}/none/x.orva"), "orvatensors: error: {tmp}/none/x.orva: cannot save: the folder "
                                               "{tmp}/none does not exist"),
    (("convert", "{st}", "/dev/full"), "orvatensors: error: /dev/full: not a regular file; a save replaces regular "
                                       "files only"),
    (("convert", "{tmp}", "{tmp}/x.orva"), "orvatensors: error: {tmp}: holds several weights files"),
    (("inspect", "{plain}"), "orvatensors: error: {plain}: invalid ORVA magic"),
    (("load", "{orva}", "--device", "cuda:0"), "orvatensors: error: cannot load onto cuda:0: no GPU runtime"),
    (("load", "{orva}", "--device", "gpu"), "orvatensors: error: unknown device 'gpu'"),
    (("convert", "{plain}", "{tmp}/x.orva"), "orvatensors: error: {plain}: neither an ORVA container nor a "
                                             "safetensors file"),
    (("convert", "{st}", "{tmp}/y.safetensors"), "orvatensors: error: {st}: already a safetensors file"),
    (("verify", "{plain}", "--signature", "{plain}"), "orvatensors: error: --signature needs --cert and --roots"),
    (("edit", "{plain}", "novalue"), "orvatensors: error: expected KEY=VALUE, got 'novalue'"),
    (("edit", "{orva}"), "orvatensors: error: the following arguments are required: KEY=JSON"),
    (("edit", "{orva}", "name=after"), """orvatensors: error: name=after: the value is not JSON; quote it to store it \
as text: 'name="after"'"""),
    (("edit", "{orva}", "lr=0.001"), """orvatensors: error: lr=0.001: a float cannot be stored typed (metadata holds \
text, true/false, integers in [0, 2**64) and lists of text or of integers in [0, 2**32)); quote it to store it as \
text: 'lr="0.001"'"""),
    (("edit", "{orva}", "neg=-3"), "orvatensors: error: neg=-3: a negative integer cannot be stored typed"),
    (("edit", "{orva}", "big=18446744073709551616"), "orvatensors: error: big=18446744073709551616: an integer of "
                                                     "2**64 or more cannot be stored typed"),
    (("edit", "{orva}", "none=null"), "orvatensors: error: none=null: null cannot be stored typed"),
    (("edit", "{orva}", 'o={{"a": 1}}'), "orvatensors: error: o={{\"a\": 1}}: an object cannot be stored typed"),
    (("edit", "{orva}", 'mixed=[1, "a"]'), "orvatensors: error: mixed=[1, \"a\"]: this list cannot be stored typed"),
    (("frobnicate",), "orvatensors: error: argument COMMAND: invalid choice: 'frobnicate'"),
])
def test_user_errors_are_one_line_and_exit_1(tmp_path, args, message):
    names = {"missing": tmp_path / "missing.orva", "plain": tmp_path / "plain.bin", "tmp": tmp_path,
             "st": tmp_path / "ref.safetensors", "orva": tmp_path / "m.orva", "overflow": tmp_path / "overflow.orva"}
    names["plain"].write_bytes(b"HEADER123456789")
    names["overflow"].write_bytes(container([tensor("w", "F32", [2**32, 2**32])]).data)
    orvatensors.save_file({"x": np.zeros(2)}, names["orva"])
    assert cli("convert", names["orva"], names["st"]).returncode == 0
    before = sorted(os.listdir(tmp_path))
    proc = cli(*(arg.format(**names) for arg in args))
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(message.format(**names)), proc.stderr
    assert sorted(os.listdir(tmp_path)) == before and proc.stdout == ""


@pytest.mark.skipif(not hasattr(cpp, "append_footer_overlay_file"), reason="needs append_footer_overlay_file")
def test_edit_appends_an_overlay_that_keeps_earlier_edits(tmp_path):
    path = tmp_path / "m.orva"
    orvatensors.save_file({"x": np.arange(4, dtype=np.int32)}, path, metadata={"name": "before", "n": 1})
    payload = path.read_bytes()
    first = cli("edit", path, 'name="after"', "epochs=12", 'tags=["a","b"]', "ok=true", "ids=[]")
    assert first.returncode == 0, first.stderr
    assert "footer overlay generation 1" in first.stdout
    second = cli("edit", path, 'note="0.5"', 'step="12"')
    assert second.returncode == 0, second.stderr
    with orvatensors.open(path) as f:
        assert f.metadata() == {"name": "after", "n": 1, "epochs": 12, "tags": ["a", "b"], "ok": True, "ids": [],
                                "note": "0.5", "step": "12"}
        assert np.array_equal(f.get_tensor("x"), np.arange(4, dtype=np.int32))
    assert path.read_bytes().startswith(payload)  # the payload was never rewritten
    refused = cli("edit", path, "general.alignment=64")
    assert refused.returncode == 1 and "cannot be changed by an overlay" in refused.stderr


@pytest.mark.skipif(hasattr(cpp, "append_footer_overlay_file"), reason="the entry is present")
def test_edit_without_the_overlay_writer_fails_clearly(tmp_path):
    orvatensors.save_file({"x": np.zeros(2)}, tmp_path / "m.orva")
    proc = cli("edit", tmp_path / "m.orva", "a=b")
    assert proc.returncode == 1
    assert proc.stderr.strip() == ("orvatensors: error: editing metadata needs "
                                   "orvatensors.cpp.append_footer_overlay_file, which this build of the module lacks")


HAS_SIGNATURE = importlib.util.find_spec("orvatensors.cli.signature") is not None


def code_signing_files(directory):
    """A root CA and an ECDSA code-signing leaf it issued, as PEM files."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    now = datetime.datetime.now(datetime.timezone.utc)
    root_key, leaf_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())

    def certificate(subject, key, issuer, issuer_key, extensions):
        builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=9)))
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical)
        return builder.sign(issuer_key, hashes.SHA256())

    usage = dict(content_commitment=False, key_encipherment=False, data_encipherment=False, key_agreement=False,
                 encipher_only=False, decipher_only=False)
    root = certificate("root", root_key, "root", root_key, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (x509.KeyUsage(digital_signature=False, key_cert_sign=True, crl_sign=True, **usage), True)])
    leaf = certificate("signer", leaf_key, "root", root_key, [
        (x509.KeyUsage(digital_signature=True, key_cert_sign=False, crl_sign=False, **usage), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False)])
    paths = {kind: directory / f"{kind}.pem" for kind in ("root", "leaf")}
    paths["root"].write_bytes(root.public_bytes(serialization.Encoding.PEM))
    paths["leaf"].write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
    return paths, leaf_key


@pytest.mark.skipif(not HAS_SIGNATURE, reason="needs orvatensors.cli.signature (verify_x509_signature)")
def test_verify_checks_a_detached_signature(sample, tmp_path):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec

    paths, key = code_signing_files(tmp_path)
    signature = tmp_path / "sample.sig"
    signature.write_bytes(key.sign(sample.read_bytes(), ec.ECDSA(hashes.SHA256())))
    args = ("verify", sample, "--signature", signature, "--cert", paths["leaf"], "--roots", paths["root"])
    good = cli(*args)
    assert good.returncode == 0, good.stdout + good.stderr
    assert "signature: trusted" in good.stdout
    signature.write_bytes(key.sign(b"other bytes", ec.ECDSA(hashes.SHA256())))
    bad = cli(*args)
    assert bad.returncode == 1 and "signature: NOT TRUSTED" in bad.stdout


@pytest.mark.skipif(not HAS_SIGNATURE, reason="needs orvatensors.cli.signature (verify_x509_signature)")
def test_verify_streams_a_signed_file_larger_than_a_read_block(tmp_path, monkeypatch, capsys):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from pathlib import Path

    from orvatensors.cli import commands

    payload = bytes(range(256)) * (5 << 12)  # 5 MiB: several blocks
    data = tmp_path / "large.orva"
    data.write_bytes(container([tensor("w", "U8", [len(payload)])], payload=payload).data)
    paths, key = code_signing_files(tmp_path)
    signature = tmp_path / "large.sig"
    signature.write_bytes(key.sign(data.read_bytes(), ec.ECDSA(hashes.SHA256())))
    whole_reads, verified = [], []
    read_bytes, verify_fd = Path.read_bytes, cpp.verify_x509_signature_fd

    def guarded_read_bytes(path):
        whole_reads.append(path.name)
        return read_bytes(path)

    def counted_verify_fd(*args):
        verified.append(args[4])
        return verify_fd(*args)

    monkeypatch.setattr(Path, "read_bytes", guarded_read_bytes)
    monkeypatch.setattr(cpp, "verify_x509_signature_fd", counted_verify_fd)
    monkeypatch.setattr(cpp, "verify_x509_signature", None)  # the bytes form is not used for files
    args = ["verify", str(data), "--signature", str(signature), "--cert", str(paths["leaf"]),
            "--roots", str(paths["root"])]
    assert commands.main(args) == 0, capsys.readouterr()
    assert "signature: trusted" in capsys.readouterr().out
    assert "large.orva" not in whole_reads and verified == [str(data)]
    with data.open("r+b") as f:  # one byte in the last block
        f.seek(-3, os.SEEK_END)
        f.write(b"?")
    assert commands.main(args) == 1
    assert "signature: NOT TRUSTED" in capsys.readouterr().out


@pytest.mark.skipif(HAS_SIGNATURE, reason="orvatensors.cli.signature is present")
def test_verify_without_the_signature_module_fails_clearly(sample):
    proc = cli("verify", sample, "--signature", sample, "--cert", sample, "--roots", sample)
    assert proc.returncode == 1
    assert proc.stderr.strip() == ("orvatensors: error: signature verification needs orvatensors.cli.signature, "
                                   "which this build lacks")


def reference_model(path):
    """A safetensors model whose F32 tensor compresses (and shuffles) well."""
    from safetensors.numpy import save_file as st_save

    arrays = {"w": np.repeat(np.arange(64, dtype=np.float32), 64).reshape(64, 64),
              "ids": np.arange(700, dtype=np.int64), "mask": np.ones(9, np.bool_)}
    st_save(arrays, path)
    return arrays


@pytest.mark.parametrize("args, checksum, shuffled", [
    ((), 1, False),
    (("--checksum", "none"), 0, False),
    (("--checksum", "sha256", "--compress", "zstd", "--level", "19"), 2, False),
    (("--compress", "zstd", "--shuffle", "on", "--chunk-size", "4096"), 1, True),
    (("--compress", "zstd", "--shuffle", "auto", "--chunk-size", "4096"), 1, True),
    (("--shuffle", "on", "--chunk-size", "1000"), 1, True),
])
def test_convert_stores_checksums_by_default_and_shuffles_chunks(tmp_path, args, checksum, shuffled):
    arrays = reference_model(tmp_path / "m.safetensors")
    proc = cli("convert", tmp_path / "m.safetensors", tmp_path / "m.orva", *args)
    assert proc.returncode == 0, proc.stderr
    loaded = orvatensors.load_file(tmp_path / "m.orva")
    assert all(np.array_equal(loaded[k], v) and loaded[k].dtype == v.dtype for k, v in arrays.items())
    with orvatensors.open(tmp_path / "m.orva") as f:
        assert np.array_equal(f.get_slice("w")[3:5], arrays["w"][3:5])
    fd = os.open(tmp_path / "m.orva", os.O_RDONLY)
    records = {r[0]: r for r in cpp.parse_metadata_fd(fd, "m", os.fstat(fd).st_size)["tensor_records"]}
    os.close(fd)
    w, mask = records["w"], records["mask"]
    pieces = w[13] or [w]  # the chunks (their checksum type at 8, flags at 7), or the tensor
    assert {piece[8 if w[13] else 10] for piece in pieces} == {checksum}
    if w[13]:
        assert all(bool(chunk[7] & 2) == shuffled for chunk in w[13]) and w[9] == (4 if shuffled else 0)
        assert not any(chunk[7] & 2 for chunk in mask[13])  # one-byte elements stay as they are
    verified = cli("verify", tmp_path / "m.orva", "--strict")
    assert verified.returncode == (0 if checksum else 1), verified.stdout


def limited_cli(limit, *args):
    """The command with its files limited to `limit` bytes (ulimit -f): writes
    past it fail with EFBIG, "File too large"."""
    def limit_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python")), preexec_fn=limit_files,
                          timeout=120)


@pytest.mark.parametrize("args, target, kind", [
    (("convert", "{st}", "{tmp}/out.orva"), "{tmp}/out.orva", "ORVA"),
    (("convert", "{st}", "{tmp}/out.orva", "--compress", "zstd", "--level", "1"), "{tmp}/out.orva", "ORVA"),
    (("convert", "{orva}", "{tmp}/out.orva", "--shuffle", "on"), "{tmp}/out.orva", "ORVA"),
    (("convert", "{orva}", "{tmp}/out.safetensors"), "{tmp}/out.safetensors", "safetensors"),
    (("edit", "{orva}", 'note="' + "n" * 100_000 + '"'), "{orva}", "ORVA"),
])
def test_a_failed_write_names_the_target_its_format_and_the_reason(tmp_path, args, target, kind):
    rng = np.random.default_rng(5)
    names = {"tmp": tmp_path, "st": tmp_path / "m.safetensors", "orva": tmp_path / "m.orva"}
    from safetensors.numpy import save_file as st_save

    st_save({"w": rng.standard_normal(60_000).astype(np.float32)}, names["st"])
    orvatensors.convert_file(names["st"], names["orva"])
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    proc = limited_cli(os.path.getsize(names["orva"]) // 2, *(arg.format(**names) for arg in args))
    assert proc.returncode == 1
    assert proc.stderr == f"orvatensors: error: {target.format(**names)}: failed to write the {kind} file: File too " \
                          "large\n"
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before


def test_a_failed_save_raises_write_error_with_the_module_text_as_cause(tmp_path):
    from conftest import run_python

    proc = run_python(f"""
        import resource
        import numpy as np
        import orvatensors
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        for save in (lambda: orvatensors.save_file({{"w": np.ones(40_000)}}, {str(tmp_path / "m.orva")!r}),
                     lambda: orvatensors.save_kv_file([orvatensors.KVEntry("k", 0, 0, 0, 0, 1, np.ones(40_000))],
                                                      {str(tmp_path / "c.kv")!r})):
            try:
                save()
            except OSError as error:
                print(type(error).__name__, error.errno == 27, error)
                print(type(error.__cause__).__name__, error.__cause__)
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == f"WriteError True {tmp_path / 'm.orva'}: failed to write the ORVA file: File too large"
    # The module's text names the file it was given and DIDIRE whatever it wrote: the cause names the target.
    assert lines[1] == f"RuntimeError {tmp_path / 'm.orva'}: failed to write ORVA file"
    assert lines[2] == f"WriteError True {tmp_path / 'c.kv'}: failed to write the DIDIRE file: File too large"
    assert os.listdir(tmp_path) == []


def test_a_reader_that_goes_away_ends_the_output_quietly(tmp_path):
    orvatensors.save_file({f"layer.{i}.weight": np.zeros(2, np.float16) for i in range(3000)}, tmp_path / "m.orva")
    proc = subprocess.Popen([sys.executable, "-m", "orvatensors", "inspect", str(tmp_path / "m.orva")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python")))
    assert proc.stdout.readline().startswith(b"file: ")
    proc.stdout.close()  # as `| head -1` does
    assert proc.wait(timeout=120) == 128 + signal.SIGPIPE
    assert proc.stderr.read() == b""
    proc.stderr.close()


def test_a_killed_conversion_leaves_nothing_behind(tmp_path):
    from safetensors.numpy import save_file as st_save

    noise = np.random.default_rng(2).standard_normal(4 << 20).astype(np.float16)
    st_save({"w": noise}, tmp_path / "m.safetensors")
    proc = subprocess.Popen([sys.executable, "-m", "orvatensors", "convert", str(tmp_path / "m.safetensors"),
                             str(tmp_path / "m.orva"), "--compress", "zstd", "--level", "19", "--shuffle", "on"],
                            env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python")),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    unnamed = f"{tmp_path}/#"  # how the kernel names a file made without a name
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            held = [os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{proc.pid}/fd")]
        except OSError:
            held = []
        if any(name.startswith(unnamed) for name in held):
            break
        time.sleep(0.002)
    proc.kill()
    proc.wait()
    assert proc.returncode == -signal.SIGKILL  # killed while it wrote
    assert os.listdir(tmp_path) == ["m.safetensors"]
