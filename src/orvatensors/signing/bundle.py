"""The signature bundle of a model: a Sigstore bundle (certificate method)
around a DSSE envelope around an in-toto statement whose predicate lists a
digest for every file of the model, or for every shard_size range of it.

A bundle is input from strangers: parse_bundle reads it once into checked
records (Bundle, Resource) and nothing else looks at its JSON. Sizes, types,
base64, digests and names are checked there; a resource name that is
absolute, holds an empty, "." or ".." part, or is not sorted and unique is
refused."""
from __future__ import annotations

import base64
import binascii
import hashlib
import json
import re
import textwrap
from dataclasses import dataclass
from typing import Any

BUNDLE_MEDIA_TYPE = "application/vnd.dev.sigstore.bundle.v0.3+json"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://model_signing/signature/v1.0"
BUNDLE_NAME = "model.sig"
# Left out of every folder's manifest, at its top only (the bundle file as well).
DEFAULT_EXCLUSIONS = (".git", ".gitattributes", ".github", ".gitignore")
METHODS = ("files", "shards")
DEFAULT_SHARD_SIZE = 1_000_000_000
MAX_BUNDLE_BYTES = 64 << 20
MAX_CERTIFICATES = 16
_HEX_DIGEST = re.compile(r"[0-9a-f]{64}")
_OFFSET = re.compile(r"0|[1-9][0-9]{0,19}")


@dataclass(frozen=True)
class Resource:
    """One entry of the manifest: the file at `path` (relative, POSIX) or,
    for the shards method, its bytes [start, end); its SHA-256."""

    path: str
    digest: bytes
    start: int | None = None
    end: int | None = None

    @property
    def name(self) -> str:
        return self.path if self.start is None else f"{self.path}:{self.start}:{self.end}"


@dataclass(frozen=True)
class Bundle:
    """A parsed bundle: the certificates (DER, leaf first), the signature,
    the statement's bytes as signed, and what the statement says."""

    certificates: list[bytes]
    signature: bytes
    payload: bytes
    subject: str
    method: str
    shard_size: int | None
    ignore_paths: list[str]
    resources: list[Resource]

    def signed_bytes(self) -> bytes:
        return pre_authentication_encoding(PAYLOAD_TYPE, self.payload)

    def by_path(self) -> dict[str, list[Resource]]:
        """The resources of each file, in order (one, or its ranges)."""
        files: dict[str, list[Resource]] = {}
        for resource in self.resources:
            files.setdefault(resource.path, []).append(resource)
        for ranges in files.values():
            ranges.sort(key=lambda r: r.start or 0)
        return files


def pre_authentication_encoding(payload_type: str, body: bytes) -> bytes:
    kind = payload_type.encode()
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(body), body)


def root_digest(resources: list[Resource]) -> bytes:
    return hashlib.sha256(b"".join(r.digest for r in resources)).digest()


def check_relative_name(name: Any, what: str) -> str:
    """A relative POSIX path that stays in its folder, else ValueError."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"{what} {name!r}: not a file name")
    if name.startswith("/") or "\0" in name or any(part in ("", ".", "..") for part in name.split("/")):
        raise ValueError(f"{what} {name!r}: not a relative path inside the model's folder")
    return name


def statement(subject: str, resources: list[Resource], method: str, shard_size: int | None,
              ignore_paths: list[str]) -> bytes:
    """The in-toto statement of a manifest, as the bytes that get signed."""
    serialization: dict[str, Any] = {"method": method, "hash_type": "sha256", "allow_symlinks": False,
                                     "ignore_paths": ignore_paths}
    if method == "shards":
        serialization["shard_size"] = shard_size
    document = {
        "_type": STATEMENT_TYPE,
        "subject": [{"name": subject, "digest": {"sha256": root_digest(resources).hex()}}],
        "predicateType": PREDICATE_TYPE,
        "predicate": {"resources": [{"name": r.name, "algorithm": "sha256", "digest": r.digest.hex()}
                                    for r in resources],
                      "serialization": serialization},
    }
    return json.dumps(document, indent=2).encode()


def bundle_json(payload: bytes, signature: bytes, certificates: list[bytes]) -> bytes:
    encode = lambda data: base64.b64encode(data).decode()  # noqa: E731
    document = {
        "mediaType": BUNDLE_MEDIA_TYPE,
        "verificationMaterial": {"x509CertificateChain": {"certificates": [{"rawBytes": encode(c)}
                                                                            for c in certificates]},
                                 "tlogEntries": []},
        "dsseEnvelope": {"payload": encode(payload), "payloadType": PAYLOAD_TYPE,
                         "signatures": [{"sig": encode(signature), "keyid": ""}]},
    }
    return (json.dumps(document, indent=2) + "\n").encode()


def der_to_pem(der: bytes) -> str:
    body = "\n".join(textwrap.wrap(base64.b64encode(der).decode(), 64))
    return f"-----BEGIN CERTIFICATE-----\n{body}\n-----END CERTIFICATE-----\n"


class _Reader:
    """Field access on untrusted JSON, each failure a ValueError naming the bundle and the field."""

    def __init__(self, label: str):
        self.label = label

    def fail(self, problem: str) -> ValueError:
        return ValueError(f"{self.label}: not a model signature bundle: {problem}")

    def field(self, document: Any, key: str, kind: type, where: str) -> Any:
        if not isinstance(document, dict):
            raise self.fail(f"{where} is not a JSON object")
        if key not in document:
            raise self.fail(f"{where} has no {key!r}")
        value = document[key]
        if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
            raise self.fail(f"{where}.{key} has the wrong type ({type(value).__name__})")
        return value

    def text(self, document: Any, key: str, where: str, expected: str | None = None) -> str:
        value = self.field(document, key, str, where)
        if expected is not None and value != expected:
            raise self.fail(f"{where}.{key} is {value!r}, not {expected!r}")
        return value

    def base64(self, document: Any, key: str, where: str) -> bytes:
        value = self.text(document, key, where)
        for alphabet in (None, b"-_"):  # DSSE allows the URL-safe alphabet as well
            try:
                return base64.b64decode(value, altchars=alphabet, validate=True)
            except (binascii.Error, ValueError):
                continue
        raise self.fail(f"{where}.{key} is not base64")

    def name(self, name: Any, what: str) -> str:
        try:
            return check_relative_name(name, what)
        except ValueError as error:
            raise self.fail(str(error)) from None

    def json(self, data: bytes, what: str) -> Any:
        def unique(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
            document = dict(pairs)
            if len(document) != len(pairs):
                raise self.fail(f"{what} repeats a key")
            return document

        try:
            return json.loads(data.decode("utf-8"), object_pairs_hook=unique)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as error:
            raise self.fail(f"{what} is not JSON ({error.__class__.__name__})") from None


def parse_bundle(data: bytes, label: str) -> Bundle:
    """The checked records of a bundle's bytes; ValueError naming label and
    the problem for anything else."""
    read = _Reader(label)
    if len(data) > MAX_BUNDLE_BYTES:
        raise read.fail(f"larger than {MAX_BUNDLE_BYTES} bytes")
    top = read.json(data, "the bundle")
    read.text(top, "mediaType", "bundle", BUNDLE_MEDIA_TYPE)
    material = read.field(top, "verificationMaterial", dict, "bundle")
    if "x509CertificateChain" in material:
        listed = read.field(read.field(material, "x509CertificateChain", dict, "verificationMaterial"),
                            "certificates", list, "x509CertificateChain")
    else:
        listed = [read.field(material, "certificate", dict, "verificationMaterial")]
    if not listed or len(listed) > MAX_CERTIFICATES:
        raise read.fail(f"carries {len(listed)} certificates (1 to {MAX_CERTIFICATES} are taken)")
    certificates = [read.base64(item, "rawBytes", f"certificates[{i}]") for i, item in enumerate(listed)]
    envelope = read.field(top, "dsseEnvelope", dict, "bundle")
    payload = read.base64(envelope, "payload", "dsseEnvelope")
    read.text(envelope, "payloadType", "dsseEnvelope", PAYLOAD_TYPE)
    signatures = read.field(envelope, "signatures", list, "dsseEnvelope")
    if len(signatures) != 1:
        raise read.fail(f"the envelope carries {len(signatures)} signatures, not one")
    signature = read.base64(signatures[0], "sig", "signatures[0]")
    if signatures[0].get("keyid") is not None and not isinstance(signatures[0]["keyid"], str):
        raise read.fail("signatures[0].keyid is not a string")
    return _parse_statement(read, payload, certificates, signature)


def _parse_statement(read: _Reader, payload: bytes, certificates: list[bytes], signature: bytes) -> Bundle:
    document = read.json(payload, "the statement")
    read.text(document, "_type", "statement", STATEMENT_TYPE)
    read.text(document, "predicateType", "statement", PREDICATE_TYPE)
    subjects = read.field(document, "subject", list, "statement")
    if len(subjects) != 1:
        raise read.fail(f"the statement has {len(subjects)} subjects, not one")
    subject = read.text(subjects[0], "name", "subject[0]")
    subject_digest = read.text(read.field(subjects[0], "digest", dict, "subject[0]"), "sha256", "subject[0].digest")
    predicate = read.field(document, "predicate", dict, "statement")
    serialization = read.field(predicate, "serialization", dict, "predicate")
    method = read.text(serialization, "method", "serialization")
    if method not in METHODS:
        raise read.fail(f"serialization.method {method!r} is not one of {', '.join(METHODS)}")
    read.text(serialization, "hash_type", "serialization", "sha256")
    if read.field(serialization, "allow_symlinks", bool, "serialization"):
        raise read.fail("serialization.allow_symlinks is true; symbolic links are never followed")
    ignore_paths = read.field(serialization, "ignore_paths", list, "serialization") \
        if "ignore_paths" in serialization else []
    for path in ignore_paths:
        read.name(path, "ignored path")
    shard_size = None
    if method == "shards":
        shard_size = read.field(serialization, "shard_size", int, "serialization")
        if shard_size < 1:
            raise read.fail(f"serialization.shard_size {shard_size} is not positive")
    elif "shard_size" in serialization:
        raise read.fail("serialization.shard_size is given for the files method")
    items = read.field(predicate, "resources", list, "predicate")
    resources = [_resource(read, item, i, method) for i, item in enumerate(items)]
    names = [r.name for r in resources]
    for before, after in zip(names, names[1:]):
        if before >= after:
            raise read.fail(f"resource {after!r} is out of order or repeated")
    if method == "shards":
        _check_ranges(read, resources, shard_size or 0)
    if not _HEX_DIGEST.fullmatch(subject_digest) or bytes.fromhex(subject_digest) != root_digest(resources):
        raise read.fail("the subject's digest is not the digest of the resources")
    return Bundle(certificates, signature, payload, subject, method, shard_size, list(ignore_paths), resources)


def _resource(read: _Reader, item: Any, position: int, method: str) -> Resource:
    where = f"resources[{position}]"
    name = read.text(item, "name", where)
    read.text(item, "algorithm", where, "sha256")
    digest = read.text(item, "digest", where)
    if not _HEX_DIGEST.fullmatch(digest):
        raise read.fail(f"{where}.digest is not 64 lowercase hexadecimal digits")
    start = end = None
    path = name
    if method == "shards":
        parts = name.rsplit(":", 2)
        if len(parts) != 3 or not all(_OFFSET.fullmatch(p) for p in parts[1:]):
            raise read.fail(f"{where}.name {name!r} is not PATH:START:END")
        path, start, end = parts[0], int(parts[1]), int(parts[2])
    read.name(path, "resource")
    return Resource(path, bytes.fromhex(digest), start, end)


def _check_ranges(read: _Reader, resources: list[Resource], shard_size: int) -> None:
    """Each file's ranges follow each other from 0, each shard_size long but the last."""
    files: dict[str, list[Resource]] = {}
    for resource in resources:
        files.setdefault(resource.path, []).append(resource)
    for path, ranges in files.items():
        ranges.sort(key=lambda r: r.start or 0)
        for number, item in enumerate(ranges):
            start, end = item.start or 0, item.end or 0
            last = number == len(ranges) - 1
            if start != number * shard_size or not (start < end <= start + shard_size) or (
                    not last and end != start + shard_size):
                raise read.fail(f"the ranges of {path!r} do not cut it into shards of {shard_size} bytes")
