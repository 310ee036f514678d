"""Signing a model: its manifest (manifest.py) in a statement, the
statement signed with the private key in a DSSE envelope, written as the
bundle (bundle.py) by one atomic replace. python3-cryptography does the
private-key operation and is imported here only, when a key is loaded:
loading and verifying never need it.

Keys: RSA (PKCS#1 v1.5, or PSS with a salt as long as the digest), ECDSA on
P-256 or P-384; the signature always takes SHA-256, which is what the
module's verifier checks. An encrypted key takes its passphrase from the
environment variable ORVATENSORS_KEY_PASSPHRASE, else asks for it on the
terminal; it is never shown, logged or kept."""
from __future__ import annotations

import getpass
import os
import sys
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from orvatensors.signing import manifest
from orvatensors.signing.bundle import (BUNDLE_NAME, DEFAULT_SHARD_SIZE, METHODS, PAYLOAD_TYPE, bundle_json,
                                        check_relative_name, pre_authentication_encoding, statement)
from orvatensors.storage.atomic import replace_file
from orvatensors.storage.regular_file import open_regular

PASSPHRASE_VARIABLE = "ORVATENSORS_KEY_PASSPHRASE"
PADDINGS = ("pkcs1", "pss")
MAX_PEM_BYTES = 1 << 20


@dataclass
class Signer:
    """A private key with its certificates: the leaf and the intermediates (DER)."""

    key: Any
    certificates: list[bytes]
    padding: str = "pkcs1"
    label: str = ""

    def sign(self, data: bytes) -> bytes:
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

        if isinstance(self.key, rsa.RSAPrivateKey):
            scheme = (padding.PKCS1v15() if self.padding == "pkcs1"
                      else padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32))
            return self.key.sign(data, scheme, hashes.SHA256())
        assert isinstance(self.key, ec.EllipticCurvePrivateKey)
        return self.key.sign(data, ec.ECDSA(hashes.SHA256()))


def _read_pem(path: str | os.PathLike[str], what: str) -> bytes:
    with open_regular(path) as file:
        data = file.read(MAX_PEM_BYTES + 1)
    if len(data) > MAX_PEM_BYTES:
        raise ValueError(f"{os.fspath(path)}: larger than {MAX_PEM_BYTES} bytes; not {what}")
    return data


def _passphrase(key_path: str) -> bytes:
    given = os.environ.get(PASSPHRASE_VARIABLE)
    if given is not None:
        return given.encode()
    if not sys.stdin.isatty():
        raise ValueError(f"{key_path}: the key is encrypted; set {PASSPHRASE_VARIABLE} to its passphrase, or "
                         "sign from a terminal to be asked for it")
    return getpass.getpass(f"passphrase of {key_path}: ").encode()


def _load_key(path: str, passphrase: str | bytes | None) -> Any:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa

    data = _read_pem(path, "a private key")
    secret = passphrase.encode() if isinstance(passphrase, str) else passphrase
    try:
        key = serialization.load_pem_private_key(data, password=secret)
    except TypeError:  # encrypted, and no passphrase given (or one given for a key that has none)
        if secret is not None:
            raise ValueError(f"{path}: the key is not encrypted; give no passphrase") from None
        secret = _passphrase(path)
        try:
            key = serialization.load_pem_private_key(data, password=secret)
        except ValueError:
            raise ValueError(f"{path}: the passphrase does not decrypt the key") from None
    except ValueError:
        problem = "the passphrase does not decrypt the key" if secret is not None else "not a PEM private key"
        raise ValueError(f"{path}: {problem}") from None
    if isinstance(key, ec.EllipticCurvePrivateKey):
        if key.curve.name not in ("secp256r1", "secp384r1"):
            raise ValueError(f"{path}: an EC key on {key.curve.name}; models are signed with P-256 or P-384 keys")
    elif not isinstance(key, rsa.RSAPrivateKey):
        raise ValueError(f"{path}: a {type(key).__name__}; models are signed with RSA or ECDSA keys")
    return key


def load_signer(key: str | os.PathLike[str], cert: str | os.PathLike[str],
                chain: str | os.PathLike[str] | None = None, *, passphrase: str | bytes | None = None,
                padding: str = "pkcs1") -> Signer:
    """The signer of the key and its certificates (PEM files): refuses a key
    that is not the leaf certificate's. Self-signed certificates in the
    chain file (roots) are left out of the bundle, which never carries the root."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    if padding not in PADDINGS:
        raise ValueError(f"padding {padding!r}: use one of {', '.join(PADDINGS)}")
    key_path, cert_path = os.fspath(key), os.fspath(cert)
    private = _load_key(key_path, passphrase)
    try:
        leaf = x509.load_pem_x509_certificates(_read_pem(cert_path, "a certificate"))[0]
        chained = x509.load_pem_x509_certificates(_read_pem(chain, "certificates")) if chain is not None else []
    except ValueError:
        raise ValueError(f"{cert_path if chain is None else f'{cert_path} or {os.fspath(chain)}'}: "
                         "not PEM certificates") from None
    public = serialization.PublicFormat.SubjectPublicKeyInfo
    if (leaf.public_key().public_bytes(serialization.Encoding.DER, public)
            != private.public_key().public_bytes(serialization.Encoding.DER, public)):
        raise ValueError(f"{key_path}: not the key of the certificate in {cert_path}")
    if padding == "pss" and not isinstance(private, rsa.RSAPrivateKey):
        raise ValueError(f"{key_path}: padding='pss' needs an RSA key")
    intermediates = [c for c in chained if c.subject != c.issuer]
    der = serialization.Encoding.DER
    return Signer(private, [leaf.public_bytes(der)] + [c.public_bytes(der) for c in intermediates], padding, key_path)


def default_output(path: str | os.PathLike[str]) -> str:
    """Where a model's bundle goes by default: model.sig in a folder, FILE.sig beside one file."""
    text = os.fspath(path)
    return os.path.join(text, BUNDLE_NAME) if os.path.isdir(text) else text + ".sig"


def sign_model(signer: Signer, path: str | os.PathLike[str], *, output: str | os.PathLike[str] | None = None,
               method: str = "files", shard_size: int = DEFAULT_SHARD_SIZE, ignore: Iterable[str] = (),
               threads: int | None = None, durable: bool = True) -> str:
    """Signs the model at path (a folder, or one file) and writes its bundle
    (default_output) atomically; returns the bundle's path."""
    if method not in METHODS:
        raise ValueError(f"method {method!r}: use one of {', '.join(METHODS)}")
    if method == "shards" and (not isinstance(shard_size, int) or isinstance(shard_size, bool) or shard_size < 1):
        raise ValueError(f"shard_size must be a positive number of bytes, not {shard_size!r}")
    ignored = [check_relative_name(name, "ignored path") for name in ignore]
    model = manifest.model_at(path)
    target = os.fspath(output) if output is not None else default_output(path)
    ignore_paths = manifest.exclusions(model, target, ignored)
    resources = manifest.manifest(model, ignore_paths, method, shard_size, threads)
    subject = model.single or os.path.basename(os.path.abspath(model.folder))
    payload = statement(subject, resources, method, shard_size if method == "shards" else None, ignore_paths)
    signature = signer.sign(pre_authentication_encoding(PAYLOAD_TYPE, payload))
    document = bundle_json(payload, signature, signer.certificates)
    replace_file(target, lambda staged: _write_all(staged.fd, document), durable=durable, kind="signature bundle")
    return target


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def sign(path: str | os.PathLike[str], key: str | os.PathLike[str], cert: str | os.PathLike[str],
         chain: str | os.PathLike[str] | None = None, *, output: str | os.PathLike[str] | None = None,
         method: str = "files", shard_size: int = DEFAULT_SHARD_SIZE, ignore: Iterable[str] = (),
         passphrase: str | bytes | None = None, padding: str = "pkcs1", threads: int | None = None) -> str:
    """Signs the model at path (a folder, or one file) with the private key
    (PEM) of the certificate cert, its intermediates in chain, and writes
    the bundle to output (default: PATH/model.sig for a folder, PATH.sig for
    a file) atomically; returns its path.

    method "files" lists a digest a file; "shards" one a shard_size range.
    ignore leaves paths of the folder (relative to it) out. An encrypted key
    takes passphrase, else ORVATENSORS_KEY_PASSPHRASE, else asks. padding
    ("pkcs1" or "pss") is the RSA scheme."""
    signer = load_signer(key, cert, chain, passphrase=passphrase, padding=padding)
    return sign_model(signer, path, output=output, method=method, shard_size=shard_size, ignore=ignore,
                      threads=threads)


def signer_of(sign: Any) -> Signer | None:
    """The signer of a saver's sign= argument: None, or (key, cert) or (key, cert, chain) paths."""
    if sign is None:
        return None
    if isinstance(sign, Signer):
        return sign
    if not isinstance(sign, (tuple, list)) or len(sign) not in (2, 3):
        raise TypeError(f"sign must be (key, cert) or (key, cert, chain) paths, not {sign!r}")
    return load_signer(*sign)
