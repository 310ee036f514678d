"""The command line as a user runs it: sample, inspect, verify, load,
convert and edit, with their output and exit statuses."""
import importlib.util
import json
import os
import zlib

import numpy as np
import pytest

import orvatensors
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


def test_inspect_shows_header_metadata_tensors_and_checksums(sample):
    shown = cli("inspect", sample)
    assert shown.returncode == 0, shown.stderr
    out, data = shown.stdout, sample.read_bytes()
    assert "gpu runtime: none (host fallback)" in out and "module entries (" in out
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

    document = json.loads(cli("inspect", sample, "--json").stdout)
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
    assert "ok      blk.0.attn_q.weight     decoded, crc32" in good.stdout

    fd = os.open(sample, os.O_RDONLY)
    parsed = cpp.parse_metadata_fd(fd, "s", os.fstat(fd).st_size)
    os.close(fd)
    record = next(r for r in parsed["tensor_records"] if r[0] == "blk.0.attn_q.weight")
    damaged = bytearray(sample.read_bytes())
    damaged[parsed["header_length"] + record[4] + 5] ^= 0x40
    (tmp_path / "damaged.orva").write_bytes(damaged)
    bad = cli("verify", tmp_path / "damaged.orva")
    assert bad.returncode == 1
    failed = [line for line in bad.stdout.splitlines() if "FAILED" in line]
    assert len(failed) == 1 and "blk.0.attn_q.weight" in failed[0]
    assert "tensor blk.0.attn_q.weight payload checksum mismatch" in failed[0]
    assert "verify: 7 checked, 1 failed" in bad.stdout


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
    (("inspect", "{plain}"), "orvatensors: error: {plain}: invalid ORVA magic"),
    (("load", "{orva}", "--device", "cuda:0"), "orvatensors: error: cannot load onto cuda:0: no GPU runtime"),
    (("load", "{orva}", "--device", "gpu"), "orvatensors: error: unknown device 'gpu'"),
    (("convert", "{plain}", "{tmp}/x.orva"), "orvatensors: error: {plain}: neither an ORVA container nor a "
                                             "safetensors file"),
    (("convert", "{st}", "{tmp}/y.safetensors"), "orvatensors: error: {st}: already a safetensors file"),
    (("verify", "{plain}", "--signature", "{plain}"), "orvatensors: error: --signature needs --cert and --roots"),
    (("edit", "{plain}", "novalue"), "orvatensors: error: expected KEY=VALUE, got 'novalue'"),
    (("frobnicate",), "orvatensors: error: argument COMMAND: invalid choice: 'frobnicate'"),
])
def test_user_errors_are_one_line_and_exit_1(tmp_path, args, message):
    names = {"missing": tmp_path / "missing.orva", "plain": tmp_path / "plain.bin", "tmp": tmp_path,
             "st": tmp_path / "ref.safetensors", "orva": tmp_path / "m.orva"}
    names["plain"].write_bytes(b"HEADER123456789")
    orvatensors.save_file({"x": np.zeros(2)}, names["orva"])
    assert cli("convert", names["orva"], names["st"]).returncode == 0
    proc = cli(*(arg.format(**names) for arg in args))
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(message.format(**names)), proc.stderr


@pytest.mark.skipif(not hasattr(cpp, "append_footer_overlay_file"), reason="needs append_footer_overlay_file")
def test_edit_appends_an_overlay_that_keeps_earlier_edits(tmp_path):
    path = tmp_path / "m.orva"
    orvatensors.save_file({"x": np.arange(4, dtype=np.int32)}, path, metadata={"name": "before", "n": 1})
    payload = path.read_bytes()
    first = cli("edit", path, "name=after", "epochs=12", 'tags=["a","b"]')
    assert first.returncode == 0, first.stderr
    assert "footer overlay generation 1" in first.stdout
    second = cli("edit", path, "note=0.5")
    assert second.returncode == 0, second.stderr
    with orvatensors.open(path) as f:
        assert f.metadata() == {"name": "after", "n": 1, "epochs": 12, "tags": ["a", "b"], "note": "0.5"}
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


HAS_SIGNATURE = importlib.util.find_spec("orvatensors.signature") is not None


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


@pytest.mark.skipif(not HAS_SIGNATURE, reason="needs orvatensors.signature (verify_x509_signature)")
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


@pytest.mark.skipif(HAS_SIGNATURE, reason="orvatensors.signature is present")
def test_verify_without_the_signature_module_fails_clearly(sample):
    proc = cli("verify", sample, "--signature", sample, "--cert", sample, "--roots", sample)
    assert proc.returncode == 1
    assert proc.stderr.strip() == ("orvatensors: error: signature verification needs orvatensors.signature, "
                                   "which this build lacks")
