"""Detached signatures over files: the native verdict over a signer
certificate, its intermediates and the caller's trusted roots, and the lines
that summarise it."""
import os
from pathlib import Path

from orvatensors import cpp

ALGORITHMS = ("sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-rsa", "sha256-ecdsa")
# SHA-256 with the usual scheme of the signer's key: ECDSA for an EC key,
# PKCS#1 v1.5 for an RSA key. RSA-PSS is always named.
BY_KEY = "sha256"
_EC_KEY_REQUIRED = "signature algorithm requires an EC public key"


def _read(path):
    return b"" if path is None else Path(path).read_bytes()


def verify_detached_signature(data_path, signature_path, cert_path, chain_path=None, roots_path=None,
                              algorithm=BY_KEY):
    """The verdict dictionary of cpp.verify_x509_signature for the signature
    in signature_path over the bytes of data_path. cert_path holds the signer
    certificate (PEM), chain_path its intermediates and roots_path the trusted
    roots; a missing chain or root file counts as none. The data is read in
    blocks, never whole. Raises OSError when a file cannot be opened and
    RuntimeError when a certificate does not parse or the data cannot be read."""
    leaf, chain, roots = _read(cert_path), _read(chain_path), _read(roots_path)
    signature = Path(signature_path).read_bytes()
    fd = os.open(data_path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        label = os.fsdecode(data_path)
        if algorithm != BY_KEY:
            return cpp.verify_x509_signature_fd(leaf, chain, roots, fd, label, signature, algorithm)
        # The key's kind is judged before any byte is read, so a second try
        # with the other scheme reads the file only once.
        verdict = cpp.verify_x509_signature_fd(leaf, chain, roots, fd, label, signature, "sha256-ecdsa")
        if verdict["signature_error"] != _EC_KEY_REQUIRED:
            return verdict
        return cpp.verify_x509_signature_fd(leaf, chain, roots, fd, label, signature, "sha256-rsa-pkcs1")
    finally:
        os.close(fd)


def verdict_ok(verdict):
    """True only for a verdict that holds on every count."""
    return (verdict.get("trusted") is True and verdict.get("risk") == "trusted"
            and all(verdict.get(key) is True
                    for key in ("chain_trusted", "certificate_policy_valid", "signature_valid")))


def _outcome(valid, reason):
    if valid:
        return "valid"
    return f"invalid: {reason}" if reason else "not checked"


def verdict_summary(verdict):
    """The printed lines: the one-word verdict, the signer, and each check
    with its reason when it failed."""
    chain = "trusted" if verdict["chain_trusted"] else f"not trusted: {verdict['chain_error']}"
    return [
        f"signature verdict: {verdict['risk']}",
        f"  signer: {verdict['subject']}",
        f"  issuer: {verdict['issuer']}",
        f"  validity: {verdict['not_before']} to {verdict['not_after']}",
        f"  chain: {chain}",
        "  certificate policy: " + _outcome(verdict["certificate_policy_valid"],
                                            verdict.get("certificate_policy_error", "")),
        "  signature: " + _outcome(verdict["signature_valid"], verdict["signature_error"]),
    ]
