"""Signed models: folders and files signed into a bundle, verified whole and
by the loads that read them, tampered with in every way a model is, and
checked against a minimal verifier and signer of the same layout written
here with python3-cryptography alone."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID

import orvatensors
import orvatensors.signing
from conftest import BUILD_DIR
from make_test_pki import make_certificate, name, pem, private_pem
from orvatensors.signing import SignatureError
from package_support import cli

NOW = datetime.now(timezone.utc)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A root with a code-signing intermediate, leaves of RSA, P-256 and
    P-384 keys, and the leaves that break one rule each; PEM files by name."""
    directory = tmp_path_factory.mktemp("signing-pki")
    root_key, other_key, inter_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    root = make_certificate(name("Root"), root_key.public_key(), name("Root"), root_key, ca=True)
    other = make_certificate(name("Other root"), other_key.public_key(), name("Other root"), other_key, ca=True)
    inter = make_certificate(name("Intermediate"), inter_key.public_key(), root.subject, root_key, ca=True,
                             extended=(ExtendedKeyUsageOID.CODE_SIGNING,))
    keys = {"rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ec": ec.generate_private_key(ec.SECP256R1()), "ec384": ec.generate_private_key(ec.SECP384R1())}

    def leaf(common_name, key, issuer=inter, issuer_key=inter_key, **options):
        return make_certificate(name(common_name), key.public_key(), issuer.subject, issuer_key, **options)

    leaves = {
        "rsa": (leaf("RSA signer", keys["rsa"]), "rsa"),
        "ec": (leaf("P-256 signer", keys["ec"]), "ec"),
        "ec384": (leaf("P-384 signer", keys["ec384"]), "ec384"),
        "expired": (leaf("Expired signer", keys["ec"], not_before=NOW - timedelta(days=9),
                         not_after=NOW - timedelta(days=1)), "ec"),
        "no_code_signing": (leaf("TLS server", keys["ec"], extended=(ExtendedKeyUsageOID.SERVER_AUTH,)), "ec"),
        "other_root": (leaf("Signer of another root", keys["ec"], issuer=other, issuer_key=other_key), "ec"),
    }
    paths = {}
    for label, text in [("root", pem(root)), ("other", pem(other)), ("inter", pem(inter)),
                        *((f"{label}.pem", pem(cert)) for label, (cert, _) in leaves.items())]:
        paths[label] = directory / (label if label.endswith(".pem") else f"{label}.pem")
        paths[label].write_text(text)
    for label, key in keys.items():
        paths[f"{label}.key"] = directory / f"{label}.key"
        paths[f"{label}.key"].write_bytes(private_pem(key))
    encrypted = keys["ec"].private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.BestAvailableEncryption(b"open sesame"))
    paths["encrypted.key"] = directory / "encrypted.key"
    paths["encrypted.key"].write_bytes(encrypted)
    return SimpleNamespace(path=paths, root=root, inter=inter, keys=keys,
                           leaf={label: cert for label, (cert, _) in leaves.items()},
                           key_of={label: key for label, (_, key) in leaves.items()})


def signer(pki, leaf="ec", chain=True):
    """The (key, cert, chain) paths of a leaf, as sign= takes them."""
    return (pki.path[f"{pki.key_of[leaf]}.key"], pki.path[f"{leaf}.pem"], pki.path["inter"] if chain else None)


def make_model(folder):
    """A checkpoint of three shards with the files a model folder holds beside them."""
    tensors = {f"layer{i}.weight": np.arange(i * 600, (i + 1) * 600, dtype=np.float32).reshape(20, 30)
               for i in range(3)}
    orvatensors.save_checkpoint(tensors, folder, max_shard_size=2400, durable=False)
    (folder / "config.json").write_text('{"model_type": "tiny"}')
    (folder / "tokenizer.json").write_text('{"vocab": {"a": 0}}')
    (folder / "sub").mkdir()
    (folder / "sub" / "notes.txt").write_text("kept with the model")
    return tensors


@pytest.fixture
def model(tmp_path):
    folder = tmp_path / "model"
    return SimpleNamespace(folder=folder, tensors=make_model(folder), bundle=folder / "model.sig")


def shard(folder, number):
    return folder / f"model-0000{number}-of-00003.orva"


def flip_byte(path, offset=-1):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


def statuses(verdict):
    return {check.name: check.status for check in verdict.files}


def test_a_signed_folder_verifies_with_each_kind_of_key(pki, model):
    names = ["config.json", "model-00001-of-00003.orva", "model-00002-of-00003.orva", "model-00003-of-00003.orva",
             "model.orva.index.json", "sub/notes.txt", "tokenizer.json"]
    for leaf, options in [("rsa", {}), ("rsa", {"padding": "pss"}), ("ec", {}), ("ec384", {}),
                          ("ec", {"method": "shards", "shard_size": 1000})]:
        written = orvatensors.signing.sign(model.folder, *signer(pki, leaf), **options)
        assert written == str(model.bundle)
        verdict = orvatensors.signing.verify(model.folder, model.bundle, pki.path["root"])
        assert verdict.ok and verdict.trusted, verdict
        assert verdict.subject == pki.leaf[leaf].subject.rfc4514_string()
        assert verdict.issuer == pki.inter.subject.rfc4514_string()
        listed = sorted({n.split(":")[0] for n in statuses(verdict)})
        assert listed == names and set(statuses(verdict).values()) == {"verified"}


def replace_shard_by_another(m, pki):
    shutil.copyfile(shard(m.folder, 2), shard(m.folder, 1))


def edit_payload(m, pki):
    bundle = json.loads(m.bundle.read_text())
    statement = json.loads(base64.b64decode(bundle["dsseEnvelope"]["payload"]))
    statement["predicate"]["resources"][0]["digest"] = "0" * 64
    digests = b"".join(bytes.fromhex(r["digest"]) for r in statement["predicate"]["resources"])
    statement["subject"][0]["digest"]["sha256"] = hashlib.sha256(digests).hexdigest()
    bundle["dsseEnvelope"]["payload"] = base64.b64encode(json.dumps(statement).encode()).decode()
    m.bundle.write_text(json.dumps(bundle))


def add_file(m, pki):
    (m.folder / "sub" / "extra.bin").write_bytes(b"not signed")


def add_link(m, pki):
    os.symlink("config.json", m.folder / "link.json")


def link_over_a_shard(m, pki):
    path = shard(m.folder, 3)
    shutil.move(path, m.folder / "elsewhere.bin")
    os.symlink("elsewhere.bin", path)


SHARD_1, SHARD_3 = "model-00001-of-00003.orva", "model-00003-of-00003.orva"


@pytest.mark.parametrize("signed_by, sign_options, tamper, verify_options, ok, expected", [
    ("ec", {}, lambda m, pki: flip_byte(shard(m.folder, 1)), {}, False, {SHARD_1: "mismatched"}),
    ("ec", {}, replace_shard_by_another, {}, False, {SHARD_1: "mismatched"}),
    ("ec", {}, add_file, {}, False, {"sub/extra.bin": "unsigned"}),
    ("ec", {}, add_file, {"ignore_unsigned_files": True}, True, {"sub/extra.bin": "unsigned"}),
    ("ec", {}, lambda m, pki: (m.folder / "tokenizer.json").unlink(), {}, False, {"tokenizer.json": "missing"}),
    ("ec", {}, edit_payload, {}, False, {"risk": "signature_invalid"}),
    ("other_root", {}, None, {}, False, {"risk": "untrusted_issuer"}),
    ("expired", {}, None, {}, False, {"risk": "expired"}),
    ("no_code_signing", {}, None, {}, False, {"risk": "certificate_policy_invalid"}),
    ("ec-without-chain", {}, None, {}, False, {"risk": "untrusted_issuer"}),
    ("ec", {"method": "shards", "shard_size": 1000}, lambda m, pki: flip_byte(shard(m.folder, 3), 1500), {}, False,
     {SHARD_3: "mismatched", "detail": "its SHA-256 is not the signed one in bytes [1000, 2000)"}),
    ("ec", {}, add_link, {"ignore_unsigned_files": True}, False, {"link.json": "unsigned"}),
    ("ec", {}, link_over_a_shard, {"ignore_unsigned_files": True}, False, {SHARD_3: "mismatched"}),
    ("ec", {"ignore": ["sub"]}, add_file, {}, True, {"config.json": "verified"}),
], ids=["byte-flipped", "shard-replaced", "file-added", "file-added-ignored", "file-removed", "payload-edited",
        "untrusted-root", "expired-leaf", "leaf-without-code-signing", "intermediate-missing", "shards-method",
        "symlink-added", "symlink-over-a-shard", "ignored-folder"])
def test_tampering_fails_the_verdict(pki, model, signed_by, sign_options, tamper, verify_options, ok, expected):
    leaf = signed_by.removesuffix("-without-chain")
    orvatensors.signing.sign(model.folder, *signer(pki, leaf, chain=leaf == signed_by), **sign_options)
    if tamper:
        tamper(model, pki)
    verdict = orvatensors.signing.verify(model.folder, model.bundle, pki.path["root"], **verify_options)
    assert verdict.ok is ok
    found = statuses(verdict)
    details = [check.detail for check in verdict.files if check.detail]
    for key, value in expected.items():
        if key == "detail":
            assert details == [value]
        else:
            assert (verdict.signer["risk"] if key == "risk" else found.get(key)) == value, verdict
    if "risk" in expected:
        assert not verdict.trusted
    else:
        assert verdict.trusted


def test_signing_refuses_a_link_and_names_it(pki, model):
    add_link(model, pki)
    with pytest.raises(ValueError, match=r"link\.json: a symbolic link; a signed model holds regular files only"):
        orvatensors.signing.sign(model.folder, *signer(pki))
    assert not model.bundle.exists()


def bundle_with(base, change):
    """The bundle's JSON with change(document, statement) applied, the statement re-encoded."""
    document = json.loads(base)
    statement = json.loads(base64.b64decode(document["dsseEnvelope"]["payload"]))
    change(document, statement)
    if statement is not None:
        document["dsseEnvelope"]["payload"] = base64.b64encode(json.dumps(statement).encode()).decode()
    return json.dumps(document).encode()


def resource_name(value):
    def change(document, statement):
        statement["predicate"]["resources"][0]["name"] = value
    return change


@pytest.mark.parametrize("change, problem", [
    (resource_name("../escape"), r"'\.\./escape': not a relative path inside the model's folder"),
    (resource_name("/etc/passwd"), r"'/etc/passwd': not a relative path"),
    (resource_name("a//b"), "not a relative path"),
    (resource_name(7), r"resources\[0\]\.name has the wrong type"),
    (lambda d, s: s["predicate"]["resources"].reverse(), "out of order or repeated"),
    (lambda d, s: s["predicate"]["resources"].append(s["predicate"]["resources"][-1]), "out of order or repeated"),
    (lambda d, s: s.update(_type="https://in-toto.io/Statement/v0.1"), r"statement\._type is"),
    (lambda d, s: s.update(predicateType="https://example.com/other"), r"statement\.predicateType is"),
    (lambda d, s: s["predicate"]["serialization"].update(allow_symlinks=True), "allow_symlinks is true"),
    (lambda d, s: s["subject"][0]["digest"].update(sha256="0" * 64), "subject's digest is not the digest"),
    (lambda d, s: d.update(mediaType="application/json"), r"mediaType is 'application/json'"),
    (lambda d, s: d["dsseEnvelope"]["signatures"][0].update(sig="not base64!"), r"sig is not base64"),
    (lambda d, s: d["dsseEnvelope"]["signatures"].append({"sig": ""}), "carries 2 signatures, not one"),
    (lambda d, s: d["verificationMaterial"]["x509CertificateChain"].update(certificates=[]), "carries 0 certif"),
    (lambda d, s: d["dsseEnvelope"].update(payloadType="text/plain"), "payloadType is 'text/plain'"),
    (lambda d, s: d["verificationMaterial"]["x509CertificateChain"]["certificates"][0].update(
        rawBytes=base64.b64encode(b"no certificate").decode()), "failed to parse leaf certificate PEM"),
])
def test_a_hostile_bundle_is_refused_before_anything_uses_it(pki, model, change, problem):
    orvatensors.signing.sign(model.folder, *signer(pki))
    model.bundle.write_bytes(bundle_with(model.bundle.read_bytes(), change))
    with pytest.raises(ValueError, match=f"{model.bundle}: not a model signature bundle: .*{problem}"):
        orvatensors.signing.verify(model.folder, model.bundle, pki.path["root"])
    with pytest.raises(ValueError, match=problem):
        orvatensors.load_file(model.folder, signature=model.bundle, roots=pki.path["root"])


@pytest.mark.parametrize("data, problem", [
    (b'{"mediaType": 1, "mediaType": 2}', "the bundle repeats a key"),
    (b"[" * 100000, "the bundle is not JSON"),
    (b"\xff\xfe", "the bundle is not JSON"),
    (b"[]", "bundle is not a JSON object"),
    (b" " * (64 << 20) + b"{}", "larger than"),
])
def test_bundle_bytes_that_are_no_bundle_are_refused(pki, model, data, problem):
    model.bundle.write_bytes(data)
    with pytest.raises(ValueError, match=problem):
        orvatensors.signing.verify(model.folder, model.bundle, pki.path["root"])


def test_a_signed_load_checks_what_it_reads(pki, model):
    orvatensors.signing.sign(model.folder, *signer(pki))
    roots = pki.path["root"]
    loaded = orvatensors.load_file(model.folder, signature=model.bundle, roots=roots)
    assert list(loaded) == list(model.tensors)
    assert all(np.array_equal(loaded[k], v) for k, v in model.tensors.items())
    with pytest.raises(ValueError, match="mmap=True maps files without reading them"):
        orvatensors.load_file(model.folder, mmap=True, signature=model.bundle, roots=roots)
    with pytest.raises(ValueError, match="signature= and roots= go together"):
        orvatensors.load_file(model.folder, signature=model.bundle)
    with pytest.raises(SignatureError, match=f"{model.bundle}: the signature is not trusted"):
        orvatensors.load_file(model.folder, signature=model.bundle, roots=pki.path["other"])
    with pytest.raises(ValueError, match="config.json: not a PEM file of certificates"):
        orvatensors.load_file(model.folder, signature=model.bundle, roots=model.folder / "config.json")

    flip_byte(shard(model.folder, 3), 200)
    with pytest.raises(SignatureError, match=f"{shard(model.folder, 3)}: does not match the signature"):
        orvatensors.load_file(model.folder, signature=model.bundle, roots=roots)
    only = orvatensors.load_file(model.folder, tensors=["layer0.weight"], signature=model.bundle, roots=roots)
    assert np.array_equal(only["layer0.weight"], model.tensors["layer0.weight"])
    with pytest.raises(SignatureError, match="model-00003-of-00003.orva: does not match"):
        orvatensors.load_file(model.folder, shard=(1, 2), signature=model.bundle, roots=roots)

    with orvatensors.open(model.folder, signature=model.bundle, roots=roots) as handle:
        assert np.array_equal(handle.get_tensor("layer1.weight"), model.tensors["layer1.weight"])
        assert np.array_equal(handle.get_slice("layer0.weight")[2:4], model.tensors["layer0.weight"][2:4])
        with pytest.raises(SignatureError, match="model-00003-of-00003.orva: does not match"):
            handle.get_tensor("layer2.weight")
        with pytest.raises(SignatureError, match="model-00003-of-00003.orva: does not match"):
            handle.get_slice("layer2.weight")[0]


@pytest.mark.parametrize("cores", [1, 2])
def test_a_signed_load_with_more_files_than_hashing_threads_hashes_each(pki, model, monkeypatch, cores):
    monkeypatch.setattr(os, "process_cpu_count", lambda: cores)
    orvatensors.signing.sign(model.folder, *signer(pki))
    options = dict(signature=model.bundle, roots=pki.path["root"], threads=4)
    assert list(orvatensors.load_file(model.folder, **options)) == list(model.tensors)
    flip_byte(shard(model.folder, 3), 200)
    with pytest.raises(SignatureError, match=f"{shard(model.folder, 3)}: does not match the signature"):
        orvatensors.load_file(model.folder, **options)


# Each row: ranges announced, those that land (with bytes unlike the file's, to
# tell where a digest took them from), and the range [start, end) hashed.
@pytest.mark.parametrize("announced, landing, start, end", [
    ([], [], 0, 100),
    ([(10, 30)], [(10, 30)], 0, 100),
    ([(10, 30), (40, 20)], [(40, 20)], 0, 100),  # one never lands: read from the file
    ([(0, 50), (50, 50)], [(0, 50), (50, 50)], 0, 100),
    ([(10, 30), (20, 30)], [(10, 30), (20, 30)], 0, 100),  # the overlapping one is left to the file
    ([(10, 60)], [(10, 60)], 25, 55),  # a range of the shards method inside a landed one
    ([(10, 60)], [(10, 60)], 60, 100),
])
def test_landed_ranges_are_hashed_from_their_memory_and_the_rest_from_the_file(tmp_path, announced, landing, start,
                                                                               end):
    from orvatensors.signing.landings import Landings

    stored = bytes(range(100))
    path = tmp_path / "file"
    path.write_bytes(stored)
    expected = bytearray(stored)
    landings, memories = Landings(), []
    fd = os.open(path, os.O_RDONLY)
    try:
        landings.expect(fd, announced)
        for offset, nbytes in landing:
            memory = np.full(nbytes, 0xEE - len(memories), dtype=np.uint8)
            memories.append(memory)
            landings.landed(fd, offset, memory.ctypes.data, nbytes, memory)
            if not any(offset < o + n and o < offset + nbytes for o, n in landing[:len(memories) - 1]):
                expected[offset:offset + nbytes] = memory.tobytes()
        landings.over()
        assert landings.sha256_range(fd, "file", start, end) == hashlib.sha256(expected[start:end]).digest()
    finally:
        os.close(fd)


@pytest.mark.parametrize("save, sign, load", [
    ({"checksum": None}, {}, {}),
    ({"checksum": None}, {"method": "shards", "shard_size": 1000}, {"framework": "torch"}),
    ({}, {"method": "shards", "shard_size": 1000}, {"dtype": np.float16}),
    ({"compression": "zstd"}, {}, {}),
])
def test_a_signed_load_hashes_what_lands_and_what_does_not(pki, tmp_path, save, sign, load):
    tensors = {f"layer{i}.weight": np.arange(i * 600, (i + 1) * 600, dtype=np.float32).reshape(20, 30)
               for i in range(3)}
    folder = tmp_path / "model"
    orvatensors.save_checkpoint(tensors, folder, max_shard_size=4800, durable=False, **save)
    orvatensors.signing.sign(folder, *signer(pki), **sign)
    options = dict(signature=folder / "model.sig", roots=pki.path["root"], **load)
    loaded = orvatensors.load_file(folder, **options)
    assert all(np.array_equal(np.asarray(loaded[k]), v.astype(load.get("dtype", v.dtype))) for k, v in tensors.items())
    flip_byte(folder / "model-00002-of-00002.orva", -5)
    with pytest.raises(SignatureError, match="model-00002-of-00002.orva: does not match the signature"):
        orvatensors.load_file(folder, **options)


@pytest.mark.parametrize("tamper, problem", [
    (lambda m: (m.folder / "model.orva.index.json").write_text(
        (m.folder / "model.orva.index.json").read_text().replace("{", "{ ", 1)), "model.orva.index.json: does not"),
    (lambda m: link_over_a_shard(m, None), "model-00003-of-00003.orva: reached through a symbolic link"),
    (lambda m: orvatensors.save_checkpoint({"x": np.zeros(3)}, m.folder, durable=False),
     "model.orva.index.json: does not match the signature"),
    (lambda m: orvatensors.save_file({"x": np.zeros(3)}, m.folder / "extra.orva"),
     "extra.orva: not covered by the signature"),
])
def test_a_signed_load_refuses_an_index_link_or_file_the_signature_does_not_cover(pki, model, tamper, problem):
    orvatensors.signing.sign(model.folder, *signer(pki))
    tamper(model)
    path = model.folder / "extra.orva" if "extra" in problem else model.folder
    with pytest.raises(SignatureError, match=problem):
        orvatensors.load_file(path, signature=model.bundle, roots=pki.path["root"])


def test_the_savers_sign_what_they_committed(pki, tmp_path):
    roots = pki.path["root"]
    folder = tmp_path / "saved"
    for values in (np.zeros(1000, np.float32), np.ones(3000, np.float32)):  # the second save replaces the bundle
        orvatensors.save_checkpoint({"a": values, "b": values * 2}, folder, max_shard_size=4000, sign=signer(pki))
        verdict = orvatensors.signing.verify(folder, folder / "model.sig", roots)
        assert verdict.ok, verdict
        assert np.array_equal(orvatensors.load_file(folder, signature=folder / "model.sig", roots=roots)["a"],
                              values)
    single = tmp_path / "one.orva"
    orvatensors.save_file({"x": np.arange(5)}, single, sign=signer(pki, "rsa"))
    assert orvatensors.signing.verify(single, tmp_path / "one.orva.sig", roots).ok
    assert orvatensors.load_file(single, signature=tmp_path / "one.orva.sig", roots=roots)["x"].tolist() == [0, 1, 2,
                                                                                                             3, 4]
    converted = tmp_path / "converted"
    orvatensors.convert_file(folder, converted, to="safetensors", sign=signer(pki, "ec384"))
    verdict = orvatensors.signing.verify(converted, converted / "model.sig", roots)
    assert verdict.ok and "model.safetensors.index.json" in statuses(verdict)
    orvatensors.convert_file(single, tmp_path / "one.safetensors", sign=signer(pki))
    assert orvatensors.signing.verify(tmp_path / "one.safetensors", tmp_path / "one.safetensors.sig", roots).ok
    with pytest.raises(ValueError, match="not the key of the certificate"):
        orvatensors.save_file({"x": np.arange(5)}, tmp_path / "never.orva",
                              sign=(pki.path["rsa.key"], pki.path["ec.pem"], None))
    assert not (tmp_path / "never.orva").exists()


def test_save_pretrained_signs_the_folder_with_its_configuration(pki, tmp_path):
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    import orvatensors.transformers

    torch.manual_seed(0)
    config = transformers.GPT2Config(n_embd=32, n_layer=1, n_head=2, vocab_size=64, n_positions=16)
    model = transformers.GPT2LMHeadModel(config).eval()
    orvatensors.transformers.save_pretrained(model, tmp_path / "gpt2", sign=signer(pki))
    verdict = orvatensors.signing.verify(tmp_path / "gpt2", tmp_path / "gpt2" / "model.sig", pki.path["root"])
    assert verdict.ok and "config.json" in statuses(verdict)


def test_an_encrypted_key_takes_its_passphrase_from_the_environment_only_unshown(pki, model):
    args = ("sign", model.folder, "--key", pki.path["encrypted.key"], "--cert", pki.path["ec.pem"], "--chain",
            pki.path["inter"])
    environment = {k: v for k, v in os.environ.items() if k != "ORVATENSORS_KEY_PASSPHRASE"}
    asked = subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120,
                           env=dict(environment, PYTHONPATH=str(BUILD_DIR / "python")))
    assert asked.returncode == 1 and "set ORVATENSORS_KEY_PASSPHRASE to its passphrase" in asked.stderr
    wrong = cli(*args, env={"ORVATENSORS_KEY_PASSPHRASE": "wrong horse"})
    assert wrong.returncode == 1 and "the passphrase does not decrypt the key" in wrong.stderr
    assert "wrong horse" not in wrong.stderr + wrong.stdout
    right = cli(*args, env={"ORVATENSORS_KEY_PASSPHRASE": "open sesame"})
    assert right.returncode == 0, right.stderr
    assert "open sesame" not in right.stderr + right.stdout
    assert orvatensors.signing.verify(model.folder, model.bundle, pki.path["root"]).ok


def test_the_command_line_signs_and_verifies(pki, model):
    signed = cli("sign", model.folder, "--key", pki.path["rsa.key"], "--cert", pki.path["rsa.pem"], "--chain",
                 pki.path["inter"], "--method", "shards", "--shard-size", "1024", "--padding", "pss")
    assert signed.returncode == 0, signed.stderr
    assert f"wrote {model.bundle}" in signed.stdout
    good = cli("verify", model.folder, "--signature", model.bundle, "--roots", pki.path["root"])
    assert good.returncode == 0, good.stdout + good.stderr
    assert "signature: trusted" in good.stdout and "files: 7 verified; 0 mismatched; 0 missing; 0 unsigned" in good.stdout
    add_file(model, pki)
    extra = cli("verify", model.folder, "--signature", model.bundle, "--roots", pki.path["root"])
    assert extra.returncode == 1 and re.search(r"^  UNSIGNED +sub/extra\.bin$", extra.stdout, re.M)
    ignored = cli("verify", model.folder, "--signature", model.bundle, "--roots", pki.path["root"],
                  "--ignore-unsigned-files")
    assert ignored.returncode == 0 and "1 unsigned (ignored)" in ignored.stdout
    untrusted = cli("verify", model.folder, "--signature", model.bundle, "--roots", pki.path["other"])
    assert untrusted.returncode == 1 and "signature: NOT TRUSTED" in untrusted.stdout
    refused = cli("verify", model.folder, "--signature", model.bundle)
    assert refused.returncode == 1 and "--signature needs" in refused.stderr


# A minimal verifier and signer of the layout, independent of the package.

def pae(kind, body):
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind.encode(), len(body), body)


def independent_verify(folder, bundle_bytes, root):
    """Whether the folder is what the bundle signs, chained to root."""
    bundle = json.loads(bundle_bytes)
    assert bundle["mediaType"] == "application/vnd.dev.sigstore.bundle.v0.3+json"
    chain = [x509.load_der_x509_certificate(base64.b64decode(c["rawBytes"]))
             for c in bundle["verificationMaterial"]["x509CertificateChain"]["certificates"]]
    leaf = chain[0]
    for child, parent in zip(chain, chain[1:] + [root]):
        child.verify_directly_issued_by(parent)
    assert leaf.not_valid_before_utc <= NOW <= leaf.not_valid_after_utc
    assert ExtendedKeyUsageOID.CODE_SIGNING in leaf.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    envelope = bundle["dsseEnvelope"]
    body, signature = base64.b64decode(envelope["payload"]), base64.b64decode(envelope["signatures"][0]["sig"])
    signed = pae(envelope["payloadType"], body)
    key = leaf.public_key()
    if isinstance(key, ec.EllipticCurvePublicKey):
        key.verify(signature, signed, ec.ECDSA(hashes.SHA256()))
    else:
        try:
            key.verify(signature, signed, padding.PKCS1v15(), hashes.SHA256())
        except Exception:
            key.verify(signature, signed, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    statement = json.loads(body)
    assert statement["_type"] == "https://in-toto.io/Statement/v1"
    assert statement["predicateType"] == "https://model_signing/signature/v1.0"
    resources = statement["predicate"]["resources"]
    serialization_ = statement["predicate"]["serialization"]
    ignored = set(serialization_["ignore_paths"]) | {".git", ".gitignore", ".gitattributes", ".github", "model.sig"}
    expected = {}
    for path in sorted(Path(folder).rglob("*")):
        relative = path.relative_to(folder).as_posix()
        if path.is_symlink() or not path.is_file() or relative.split("/")[0] in ignored:
            continue
        data = path.read_bytes()
        if serialization_["method"] == "files":
            expected[relative] = hashlib.sha256(data).hexdigest()
        else:
            size = serialization_["shard_size"]
            for start in range(0, len(data), size):
                chunk = data[start:start + size]
                expected[f"{relative}:{start}:{start + len(chunk)}"] = hashlib.sha256(chunk).hexdigest()
    listed = {r["name"]: r["digest"] for r in resources}
    root_digest = hashlib.sha256(b"".join(bytes.fromhex(r["digest"]) for r in resources)).hexdigest()
    return (listed == expected and [r["name"] for r in resources] == sorted(listed)
            and statement["subject"][0]["digest"]["sha256"] == root_digest)


def independent_sign(folder, key, leaf, inter):
    resources = []
    for path in sorted(Path(folder).rglob("*")):
        if path.is_file() and path.name != "model.sig":
            resources.append({"name": path.relative_to(folder).as_posix(), "algorithm": "sha256",
                              "digest": hashlib.sha256(path.read_bytes()).hexdigest()})
    resources.sort(key=lambda r: r["name"])
    root_digest = hashlib.sha256(b"".join(bytes.fromhex(r["digest"]) for r in resources)).hexdigest()
    statement = json.dumps({
        "_type": "https://in-toto.io/Statement/v1", "predicateType": "https://model_signing/signature/v1.0",
        "subject": [{"name": Path(folder).name, "digest": {"sha256": root_digest}}],
        "predicate": {"serialization": {"method": "files", "hash_type": "sha256", "allow_symlinks": False,
                                        "ignore_paths": ["model.sig"]}, "resources": resources}},
        separators=(",", ":")).encode()
    signature = key.sign(pae("application/vnd.in-toto+json", statement), ec.ECDSA(hashes.SHA256()))
    der = lambda c: base64.b64encode(c.public_bytes(serialization.Encoding.DER)).decode()  # noqa: E731
    return json.dumps({"mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json",
                       "verificationMaterial": {"x509CertificateChain": {"certificates": [{"rawBytes": der(leaf)},
                                                                                          {"rawBytes": der(inter)}]}},
                       "dsseEnvelope": {"payload": base64.b64encode(statement).decode(),
                                        "payloadType": "application/vnd.in-toto+json",
                                        "signatures": [{"sig": base64.b64encode(signature).decode()}]}}).encode()


@pytest.mark.parametrize("leaf, options", [("rsa", {}), ("rsa", {"padding": "pss"}), ("ec384", {}),
                                           ("ec", {"method": "shards", "shard_size": 777})])
def test_an_independent_verifier_accepts_the_package_bundles(pki, model, leaf, options):
    orvatensors.signing.sign(model.folder, *signer(pki, leaf), **options)
    assert independent_verify(model.folder, model.bundle.read_bytes(), pki.root)
    flip_byte(model.folder / "config.json")
    assert not independent_verify(model.folder, model.bundle.read_bytes(), pki.root)


def test_the_package_accepts_an_independently_made_bundle(pki, model):
    model.bundle.write_bytes(independent_sign(model.folder, pki.keys["ec"], pki.leaf["ec"], pki.inter))
    assert orvatensors.signing.verify(model.folder, model.bundle, pki.path["root"]).ok
    loaded = orvatensors.load_file(model.folder, signature=model.bundle, roots=pki.path["root"])
    assert np.array_equal(loaded["layer2.weight"], model.tensors["layer2.weight"])
