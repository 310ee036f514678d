import ctypes
import ctypes.util
import json
import os
import re
import struct
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import BUILD_DIR, needs_the_package
from orvatensors import cpp
from orvatensors.cli import signature



def orva_bytes(note):
    """A container without tensors whose one metadata string is `note`."""
    header = b"ORVA" + struct.pack("<IQQ", 1, 0, 1) + struct.pack("<Q", 4) + b"note"
    header += struct.pack("<IQ", 11, len(note)) + note
    return header + bytes(-len(header) % 32)


# Signed bytes that are also a container, for the command line's verify.
DATA = orva_bytes(b"container bytes signed in detached form " * 16)
ALTERED = orva_bytes(b"container bytes signed in detached form " * 15 + b"container bytes signet in detached form ")
OK = "sha256-rsa-pkcs1"
NO_START_LINE = re.compile(r"error:[0-9A-F]{8}:PEM routines::no start line")


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The test certificates and signatures over DATA, made once by a process
    that runs without the sanitizer (make_test_pki.py says why)."""
    directory = tmp_path_factory.mktemp("pki")
    (directory / "data.bin").write_bytes(DATA)
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    made = subprocess.run([sys.executable, str(Path(__file__).with_name("make_test_pki.py")), str(directory)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stderr
    pki = json.loads((directory / "pki.json").read_text())
    return SimpleNamespace(pem=pki["pem"], info=pki["info"],
                           signature={scheme: bytes.fromhex(sig) for scheme, sig in pki["signature"].items()})


def expected_verdict(pki, leaf, **changes):
    """The whole verdict of a check that holds, in key order, with changes."""
    info = pki.info[leaf.split("+")[0]]
    verdict = {"trusted": True, "chain_trusted": True, "certificate_policy_valid": True, "signature_valid": True,
               "risk": "trusted", "subject": info["subject"], "issuer": info["issuer"],
               "not_before": info["not_before"], "not_after": info["not_after"], "chain_error": "",
               "signature_error": ""}
    verdict.update(changes)
    if "certificate_policy_error" in changes:  # last, and only when the policy failed
        verdict["certificate_policy_error"] = verdict.pop("certificate_policy_error")
    return verdict


def signature_fails(reason, **changes):
    return dict(trusted=False, signature_valid=False, risk="signature_invalid", signature_error=reason, **changes)


def chain_fails(risk, reason, **changes):
    return dict(trusted=False, chain_trusted=False, risk=risk, chain_error=reason, **changes)


def policy_fails(reason, **changes):
    return dict(trusted=False, certificate_policy_valid=False, risk="certificate_policy_invalid",
                certificate_policy_error=reason, **changes)


MISMATCH = signature_fails("signature mismatch")
EKU = "leaf certificate must include extendedKeyUsage=codeSigning"
KEY_USAGE = "leaf certificate must include keyUsage=digitalSignature"
# Chains that are refused although every signature in them verifies.
WEAK_DIGEST = chain_fails("untrusted_issuer", "CA signature digest algorithm too weak")
WEAK_KEY = chain_fails("untrusted_issuer", "EE certificate key too weak")
NOT_FOR_CODE = chain_fails("untrusted_issuer", "unsuitable certificate purpose")


# leaf, intermediates, roots, signature, algorithm, signed bytes, how the verdict differs from "trusted"
@pytest.mark.parametrize("leaf, chain, roots, sig, algorithm, data, changes", [
    pytest.param("rsa", "inter", "root", "pkcs1", "sha256-rsa-pkcs1", DATA, {}, id="rsa-pkcs1"),
    pytest.param("rsa", "inter", "root", "pkcs1", "sha256-rsa", DATA, {}, id="rsa-pkcs1-short-name"),
    pytest.param("rsa", "inter", "root", "pss", "sha256-rsa-pss", DATA, {}, id="rsa-pss-salt-32"),
    pytest.param("ec", "inter", "root", "ecdsa", "sha256-ecdsa", DATA, {}, id="ecdsa-der"),
    pytest.param("pss_key", "inter", "root", "pss-key", "sha256-rsa-pss", DATA, {}, id="rsa-pss-key-type"),
    pytest.param("rsa", "inter", "root+root", "pkcs1", OK, DATA, {}, id="duplicated-root"),
    pytest.param("rsa", "inter+root", "root", "pkcs1", OK, DATA, {}, id="root-also-in-chain"),
    pytest.param("rsa+ec", "inter", "root", "pkcs1", OK, DATA, {}, id="only-first-leaf-counts"),
    pytest.param("rsa", "inter", "root", "pss-salt64", "sha256-rsa-pss", DATA, MISMATCH, id="pss-salt-64"),
    pytest.param("rsa", "inter", "root", "pkcs1", "sha256-rsa-pss", DATA, MISMATCH, id="pkcs1-checked-as-pss"),
    pytest.param("rsa", "inter", "root", "pss", OK, DATA, MISMATCH, id="pss-checked-as-pkcs1"),
    pytest.param("rsa", "inter", "root", "pkcs1", OK, ALTERED, MISMATCH, id="one-data-bit-altered"),
    pytest.param("ec", "inter", "root", "ecdsa", "sha256-ecdsa", ALTERED, MISMATCH, id="ecdsa-data-altered"),
    pytest.param("rsa", "inter", "root", "pkcs1-short", OK, DATA, MISMATCH, id="rsa-signature-too-short"),
    pytest.param("ec", "inter", "root", "empty", "sha256-ecdsa", DATA, MISMATCH, id="empty-signature"),
    # OpenSSL 3 fails the final step on a signature that is not DER and queues no reason.
    pytest.param("ec", "inter", "root", "ecdsa-raw", "sha256-ecdsa", DATA,
                 signature_fails("OpenSSL EVP_DigestVerifyFinal failed: unknown OpenSSL error"), id="ecdsa-not-der"),
    pytest.param("rsa", "inter", "root", "pkcs1", "sha256-ecdsa", DATA,
                 signature_fails("signature algorithm requires an EC public key"), id="ecdsa-with-rsa-key"),
    pytest.param("ec", "inter", "root", "ecdsa", "sha256-rsa-pss", DATA,
                 signature_fails("signature algorithm requires an RSA public key"), id="pss-with-ec-key"),
    pytest.param("pss_key", "inter", "root", "pss-key", "sha256-rsa-pkcs1", DATA,
                 signature_fails("signature algorithm requires an RSA public key"), id="pkcs1-with-pss-key"),
    pytest.param("rsa", "inter", "root", "pkcs1", "SHA256-RSA-PKCS1", DATA,
                 signature_fails("unsupported signature algorithm: SHA256-RSA-PKCS1"), id="name-in-upper-case"),
    pytest.param("expired", "inter", "root", "pkcs1", OK, DATA,
                 chain_fails("expired", "certificate has expired"), id="expired"),
    pytest.param("not_yet_valid", "inter", "root", "pkcs1", OK, DATA,
                 chain_fails("not_yet_valid", "certificate is not yet valid or the system clock is incorrect"),
                 id="not-yet-valid"),
    pytest.param("other_leaf", "", "root", "pkcs1", OK, DATA,
                 chain_fails("untrusted_issuer", "unable to get local issuer certificate"), id="another-root"),
    pytest.param("rsa", "", "root", "pkcs1", OK, DATA,
                 chain_fails("untrusted_issuer", "unable to get local issuer certificate"), id="no-intermediate"),
    pytest.param("rsa", "", "inter", "pkcs1", OK, DATA,
                 chain_fails("untrusted_issuer", "unable to get issuer certificate"), id="intermediate-as-root"),
    pytest.param("no_eku", "inter", "root", "pkcs1", OK, DATA, policy_fails(EKU), id="no-extended-key-usage"),
    pytest.param("server_eku", "inter", "root", "pkcs1", OK, DATA, policy_fails(EKU), id="server-auth-only"),
    pytest.param("no_digital_signature", "inter", "root", "pkcs1", OK, DATA, policy_fails(KEY_USAGE),
                 id="no-digital-signature-bit"),
    pytest.param("no_key_usage", "inter", "root", "pkcs1", OK, DATA, policy_fails(KEY_USAGE), id="no-key-usage"),
    pytest.param("many_eku", "inter", "root", "pkcs1", OK, DATA, {}, id="code-signing-beside-other-usages"),
    # Weak digests and keys; intermediates whose usages leave out code signing.
    pytest.param("sha256_by_rsa_inter", "rsa_inter", "root", "pkcs1", OK, DATA, {}, id="rsa-intermediate-sha256"),
    pytest.param("sha1", "rsa_inter", "root", "pkcs1", OK, DATA, WEAK_DIGEST, id="leaf-signed-with-sha1"),
    pytest.param("md5", "rsa_inter", "root", "pkcs1", OK, DATA, WEAK_DIGEST, id="leaf-signed-with-md5"),
    pytest.param("rsa1024", "inter", "root", "pkcs1-rsa1024", OK, DATA, WEAK_KEY, id="rsa-1024-key"),
    pytest.param("dsa1024", "inter", "root", "pkcs1", OK, DATA,
                 dict(WEAK_KEY, **signature_fails("signature algorithm requires an RSA public key")),
                 id="dsa-1024-key"),
    pytest.param("via_tls_inter", "tls_inter", "root", "pkcs1", OK, DATA, NOT_FOR_CODE,
                 id="intermediate-for-tls-servers-only"),
    pytest.param("via_code_inter", "code_inter", "root", "pkcs1", OK, DATA, {},
                 id="intermediate-for-tls-and-code-signing"),
    pytest.param("via_any_inter", "any_inter", "root", "pkcs1", OK, DATA, {}, id="intermediate-for-any-usage"),
    pytest.param("via_tls_inter", "tls_inter", "root", "pkcs1", OK, ALTERED, dict(NOT_FOR_CODE, **MISMATCH),
                 id="intermediate-for-tls-and-altered"),
    pytest.param("sha1", "rsa_inter", "", "pkcs1", OK, DATA,
                 dict(chain_fails("untrusted_issuer", "no trusted root certificates supplied"),
                      certificate_policy_valid=False, signature_valid=False), id="sha1-without-roots"),
    # The last failing check names the risk: signature over policy over chain.
    pytest.param("expired", "inter", "root", "pkcs1", OK, ALTERED,
                 dict(chain_fails("expired", "certificate has expired"), **MISMATCH), id="expired-and-altered"),
    pytest.param("no_eku", "", "root", "pkcs1", OK, DATA,
                 dict(chain_fails("untrusted_issuer", "unable to get local issuer certificate"), **policy_fails(EKU)),
                 id="untrusted-and-no-eku"),
    pytest.param("no_eku", "inter", "root", "pkcs1", OK, ALTERED, dict(policy_fails(EKU), **MISMATCH),
                 id="no-eku-and-altered"),
    # Without roots neither the policy nor the signature is examined.
    pytest.param("no_eku", "inter", "", "pkcs1", OK, DATA,
                 dict(chain_fails("untrusted_issuer", "no trusted root certificates supplied"),
                      certificate_policy_valid=False, signature_valid=False), id="no-roots"),
])
def test_verdict(pki, leaf, chain, roots, sig, algorithm, data, changes):
    verdict = cpp.verify_x509_signature(pki.pem[leaf], pki.pem[chain], pki.pem[roots], data, pki.signature[sig],
                                        algorithm)
    assert list(verdict.items()) == list(expected_verdict(pki, leaf, **changes).items())
    assert (verdict["risk"] == "trusted") == verdict["trusted"] == signature.verdict_ok(verdict)


def test_names_and_times_in_openssl_form(pki):
    verdict = cpp.verify_x509_signature(pki.pem["ec"], pki.pem["inter"], pki.pem["root"], DATA,
                                        pki.signature["ecdsa"], "sha256-ecdsa")
    assert verdict["subject"] == "CN=EC signer\\, P-256,O=orvatensors tests"
    assert verdict["issuer"] == "CN=Test Intermediate,O=orvatensors tests"
    assert verdict["not_before"] == "Mar  5 06:07:08 2024 GMT"
    assert verdict["not_after"] == "Nov  2 23:59:01 2051 GMT"


def encrypted(pem_text):
    lines = pem_text.splitlines(True)
    return lines[0] + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" + \
        "".join(lines[1:])


@pytest.mark.parametrize("leaf, chain, roots, message", [
    ("", "", "root", "failed to parse leaf certificate PEM: " + NO_START_LINE.pattern),
    ("not a certificate", "", "root", "failed to parse leaf certificate PEM: " + NO_START_LINE.pattern),
    ("-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n", "", "root",
     r"failed to parse leaf certificate PEM: error:\w+:PEM routines::bad base64 decode"),
    # A password-protected block is refused at once; nothing asks the terminal.
    ("encrypted", "", "root", r"failed to parse leaf certificate PEM: error:\w+:PEM routines::bad password read"),
    ("rsa", "garbage", "root", "failed to parse intermediate chain certificate PEM: " + NO_START_LINE.pattern),
    ("rsa", "inter", "garbage", "failed to parse trusted roots certificate PEM: " + NO_START_LINE.pattern),
])
def test_input_that_does_not_parse_raises(pki, leaf, chain, roots, message):
    texts = {**pki.pem, "garbage": "# no certificate in here\n", "encrypted": encrypted(pki.pem["rsa"])}
    with pytest.raises(RuntimeError) as raised:
        cpp.verify_x509_signature(texts.get(leaf, leaf), texts[chain], texts[roots], DATA, b"", OK)
    assert re.fullmatch(message, str(raised.value))


def libcrypto():
    return ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")


def test_each_message_carries_the_error_of_its_own_step(pki):
    # A wrong-length RSA signature makes OpenSSL queue "wrong signature length";
    # the call leaves nothing queued for the next one, or for other code.
    for _ in range(2):
        verdict = cpp.verify_x509_signature(pki.pem["rsa"], pki.pem["inter"], pki.pem["root"], DATA,
                                            pki.signature["pkcs1-short"], OK)
        assert verdict["signature_error"] == "signature mismatch"
        assert libcrypto().ERR_peek_error() == 0
    with pytest.raises(RuntimeError, match=r"^failed to parse leaf certificate PEM: [^,]+no start line$"):
        cpp.verify_x509_signature("", "", "", DATA, b"", OK)


def test_an_error_queued_by_other_code_is_not_reported(pki):
    crypto = libcrypto()
    crypto.ERR_new()
    crypto.ERR_set_error(4, 119, None)  # RSA: wrong signature length, left by someone else
    with pytest.raises(RuntimeError) as raised:
        cpp.verify_x509_signature("", "", "", DATA, b"", OK)
    assert re.fullmatch("failed to parse leaf certificate PEM: " + NO_START_LINE.pattern, str(raised.value))
    assert crypto.ERR_peek_error() == 0


@pytest.mark.parametrize("args", [
    ("", "", "", "data as str", b"", OK),
    ("", "", "", b"", bytearray(b"sig"), OK),
    ("", "", "", b"", b"", None),
    ("", "", "", b"", b""),
])
def test_arguments_that_do_not_convert_raise_type_error(args):
    with pytest.raises(TypeError):
        cpp.verify_x509_signature(*args)


def test_pem_text_and_algorithm_may_be_bytes(pki):
    verdict = cpp.verify_x509_signature(pki.pem["rsa"].encode(), pki.pem["inter"].encode(),
                                        pki.pem["root"].encode(), DATA, pki.signature["pkcs1"], OK.encode())
    assert verdict["risk"] == "trusted"



# The file form reads in blocks of 1 MiB: the same bytes give the same verdict
# whether they end inside the first block, on a block boundary or beyond it.
@pytest.mark.parametrize("leaf, sig, algorithm, data", [
    pytest.param("rsa", "pkcs1", OK, DATA, id="rsa-pkcs1"),
    pytest.param("rsa", "pss", "sha256-rsa-pss", DATA, id="rsa-pss"),
    pytest.param("ec", "ecdsa", "sha256-ecdsa", DATA, id="ecdsa"),
    pytest.param("pss_key", "pss-key", "sha256-rsa-pss", DATA, id="rsa-pss-key-type"),
    pytest.param("rsa", "pkcs1", OK, ALTERED, id="rsa-data-altered"),
    pytest.param("ec", "ecdsa", "sha256-ecdsa", ALTERED, id="ecdsa-data-altered"),
    pytest.param("rsa", "pkcs1", OK, DATA * 2, id="rsa-data-repeated"),
    pytest.param("ec", "ecdsa", "sha256-ecdsa", bytes(1 << 20), id="one-whole-block"),
    pytest.param("rsa", "pkcs1", OK, DATA + bytes(3 << 20), id="beyond-three-blocks"),
    pytest.param("ec", "ecdsa", "sha256-ecdsa", b"", id="empty-file"),
    pytest.param("rsa", "pss", OK, DATA, id="pss-checked-as-pkcs1"),
    pytest.param("rsa", "pkcs1", "sha256-ecdsa", DATA, id="ecdsa-with-rsa-key"),
    pytest.param("ec", "ecdsa", "sha256-rsa-pss", DATA, id="pss-with-ec-key"),
    pytest.param("rsa", "pkcs1", "sha256-RSA", DATA, id="unsupported-algorithm"),
    pytest.param("expired", "pkcs1", OK, ALTERED, id="expired-and-altered"),
])
def test_file_form_agrees_with_the_bytes_form(pki, tmp_path, leaf, sig, algorithm, data):
    path = tmp_path / "signed.bin"
    path.write_bytes(data)
    args = (pki.pem[leaf], pki.pem["inter"], pki.pem["root"])
    expected = cpp.verify_x509_signature(*args, data, pki.signature[sig], algorithm)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.lseek(fd, 7, os.SEEK_SET)  # positioned reads: the file offset does not matter
        verdict = cpp.verify_x509_signature_fd(*args, fd, str(path), pki.signature[sig], algorithm)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 7
    finally:
        os.close(fd)
    assert list(verdict.items()) == list(expected.items())


@pytest.mark.parametrize("source, reason", [
    pytest.param("directory", "Is a directory", id="directory"),
    pytest.param("closed", "Bad file descriptor", id="closed-descriptor"),
])
def test_file_form_names_the_file_it_cannot_read(pki, tmp_path, source, reason):
    fd = os.open(tmp_path, os.O_RDONLY)
    if source == "closed":
        os.close(fd)
    try:
        with pytest.raises(RuntimeError, match=f"^weights/shard.orva: failed to read signed file: {reason}$"):
            cpp.verify_x509_signature_fd(pki.pem["rsa"], pki.pem["inter"], pki.pem["root"], fd,
                                         "weights/shard.orva", pki.signature["pkcs1"], OK)
    finally:
        if source != "closed":
            os.close(fd)
    assert libcrypto().ERR_peek_error() == 0


@pytest.fixture(scope="session")
def signed_files(pki, tmp_path_factory):
    """The signed bytes and every certificate and signature as files."""
    files = tmp_path_factory.mktemp("signed")
    (files / "model.orva").write_bytes(DATA)
    (files / "altered.orva").write_bytes(ALTERED)
    for name in ("rsa", "ec", "pss_key", "inter", "root", "other_root", "expired"):
        (files / f"{name}.pem").write_text(pki.pem[name])
    for name in ("pkcs1", "pss", "ecdsa", "pss-key"):
        (files / f"{name}.sig").write_bytes(pki.signature[name])
    return files


@pytest.mark.parametrize("leaf, sig, algorithm, risk", [
    ("rsa", "pkcs1", signature.BY_KEY, "trusted"),
    ("ec", "ecdsa", signature.BY_KEY, "trusted"),
    ("rsa", "pss", "sha256-rsa-pss", "trusted"),
    ("rsa", "pss", signature.BY_KEY, "signature_invalid"),
    ("ec", "ecdsa", "sha256-rsa-pkcs1", "signature_invalid"),
])
def test_verify_detached_signature_reads_the_files(signed_files, leaf, sig, algorithm, risk):
    f = signed_files
    verdict = signature.verify_detached_signature(f / "model.orva", f / f"{sig}.sig", f / f"{leaf}.pem",
                                                  f / "inter.pem", f / "root.pem", algorithm)
    assert verdict["risk"] == risk
    assert signature.verdict_ok(verdict) == (risk == "trusted")


def test_summary_lines(pki):
    trusted = cpp.verify_x509_signature(pki.pem["rsa"], pki.pem["inter"], pki.pem["root"], DATA,
                                        pki.signature["pkcs1"], OK)
    assert signature.verdict_summary(trusted) == [
        "signature verdict: trusted",
        "  signer: CN=RSA signer,O=orvatensors tests",
        "  issuer: CN=Test Intermediate,O=orvatensors tests",
        "  validity: Mar  5 06:07:08 2024 GMT to Nov  2 23:59:01 2051 GMT",
        "  chain: trusted",
        "  certificate policy: valid",
        "  signature: valid",
    ]
    failing = cpp.verify_x509_signature(pki.pem["no_eku"], "", pki.pem["root"], ALTERED, pki.signature["pkcs1"], OK)
    assert signature.verdict_summary(failing)[0] == "signature verdict: signature_invalid"
    assert signature.verdict_summary(failing)[4:] == [
        "  chain: not trusted: unable to get local issuer certificate",
        f"  certificate policy: invalid: {EKU}",
        "  signature: invalid: signature mismatch",
    ]
    unchecked = cpp.verify_x509_signature(pki.pem["rsa"], "", "", DATA, pki.signature["pkcs1"], OK)
    assert signature.verdict_summary(unchecked)[4:] == [
        "  chain: not trusted: no trusted root certificates supplied",
        "  certificate policy: not checked",
        "  signature: not checked",
    ]
    assert not signature.verdict_ok(dict(trusted, risk="untrusted_issuer"))
    assert not signature.verdict_ok(dict(trusted, chain_trusted=False))


def cli(*args):
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    return subprocess.run([sys.executable, "-m", "orvatensors", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=120)


@needs_the_package
def test_verify_command_checks_a_detached_signature(signed_files):
    f = signed_files
    common = ("--chain", f / "inter.pem", "--roots", f / "root.pem")
    trusted = cli("verify", f / "model.orva", "--signature", f / "ecdsa.sig", "--cert", f / "ec.pem", *common)
    assert trusted.returncode == 0, trusted.stdout + trusted.stderr
    assert "signature: trusted" in trusted.stdout
    assert "  signature verdict: trusted" in trusted.stdout.splitlines()

    pss = cli("verify", f / "model.orva", "--signature", f / "pss-key.sig", "--cert", f / "pss_key.pem",
              "--algorithm", "sha256-rsa-pss", *common)
    assert pss.returncode == 0, pss.stdout + pss.stderr

    altered = cli("verify", f / "altered.orva", "--signature", f / "pkcs1.sig", "--cert", f / "expired.pem", *common)
    assert altered.returncode == 1
    lines = altered.stdout.splitlines()
    assert "  signature verdict: signature_invalid" in lines
    assert "    chain: not trusted: certificate has expired" in lines
    assert "    signature: invalid: signature mismatch" in lines

    foreign = cli("verify", f / "model.orva", "--signature", f / "pkcs1.sig", "--cert", f / "rsa.pem",
                  "--chain", f / "inter.pem", "--roots", f / "other_root.pem")
    assert foreign.returncode == 1
    assert "  signature verdict: untrusted_issuer" in foreign.stdout.splitlines()


@needs_the_package
def test_verify_command_signature_errors(signed_files, tmp_path):
    f = signed_files
    roots = ("--roots", f / "root.pem")
    missing = cli("verify", f / "model.orva", "--signature", f / "pkcs1.sig", "--cert", tmp_path / "none.pem", *roots)
    assert missing.returncode == 1 and missing.stderr.startswith("orvatensors: error: ")
    assert "none.pem" in missing.stderr and "Traceback" not in missing.stderr
    (tmp_path / "bad.pem").write_text("not a certificate\n")
    bad = cli("verify", f / "model.orva", "--signature", f / "pkcs1.sig", "--cert", tmp_path / "bad.pem", *roots)
    assert bad.returncode == 1
    assert re.fullmatch("orvatensors: error: failed to parse leaf certificate PEM: " + NO_START_LINE.pattern,
                        bad.stderr.strip()), bad.stderr
    usage = cli("verify", f / "model.orva", "--signature", f / "pkcs1.sig")
    assert usage.returncode == 1 and "--signature needs --cert and --roots" in usage.stderr
