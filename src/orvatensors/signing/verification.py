"""Verifying a signed model: the bundle's certificate chain and signature by
the module's verify_x509_signature (its code-signing policy: the leaf must
allow digitalSignature and codeSigning), over DSSE's pre-authentication
encoding of the statement; then every listed file hashed again and
compared, and every file present and not listed reported as unsigned."""
from __future__ import annotations

import errno
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from orvatensors import cpp
from orvatensors.formats.escaping import printable
from orvatensors.signing import manifest
from orvatensors.signing.bundle import MAX_BUNDLE_BYTES, Bundle, Resource, check_relative_name, der_to_pem, parse_bundle
from orvatensors.storage.regular_file import open_regular

VERIFIED, MISMATCHED, MISSING, UNSIGNED = "verified", "mismatched", "missing", "unsigned"
_EC_KEY_REQUIRED = "signature algorithm requires an EC public key"
_RSA_KEY_REQUIRED = "signature algorithm requires an RSA public key"
MAX_ROOTS_BYTES = 16 << 20
OPEN_AT_ONCE = 256  # files held open while they are hashed


class SignatureError(ValueError):
    """A signature that does not hold, or that does not cover what is read."""


@dataclass
class FileCheck:
    """One file of the model (or one range with the shards method): its
    status (VERIFIED, MISMATCHED, MISSING, UNSIGNED) and what was found."""

    name: str
    status: str
    detail: str = ""
    regular: bool = True  # False for a link or another thing that is no regular file


@dataclass
class Verdict:
    """trusted: the chain reaches a trusted root, the leaf may sign code and
    the signature holds; subject and issuer: the signer's; files: each file
    checked; ok: trusted, and every file verified (unsigned regular files
    allowed when they were to be ignored)."""

    trusted: bool
    subject: str
    issuer: str
    files: list[FileCheck]
    signer: dict[str, Any] = field(default_factory=dict)  # verify_x509_signature's verdict
    unsigned_ignored: bool = False

    @property
    def ok(self) -> bool:
        return self.trusted and all(
            check.status == VERIFIED or (check.status == UNSIGNED and check.regular and self.unsigned_ignored)
            for check in self.files)


def _read_bounded(path: str | os.PathLike[str], limit: int, what: str) -> bytes:
    with open_regular(path) as file:
        data = file.read(limit + 1)
    if len(data) > limit:
        raise ValueError(f"{os.fspath(path)}: larger than {limit} bytes; not {what}")
    return data


def read_bundle(path: str | os.PathLike[str]) -> Bundle:
    return parse_bundle(_read_bounded(path, MAX_BUNDLE_BYTES, "a signature bundle"), os.fspath(path))


def read_roots(roots: str | os.PathLike[str]) -> str:
    """The PEM text of the trusted roots file."""
    data = _read_bounded(roots, MAX_ROOTS_BYTES, "a PEM file of certificates")
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        text = ""
    if "-----BEGIN CERTIFICATE-----" not in text:
        raise ValueError(f"{os.fspath(roots)}: not a PEM file of certificates (the trusted roots)")
    return text


def signer_trusted(verdict: dict[str, Any]) -> bool:
    """True only for a verdict of verify_x509_signature that holds on every count."""
    return (verdict.get("trusted") is True and verdict.get("risk") == "trusted"
            and all(verdict.get(key) is True
                    for key in ("chain_trusted", "certificate_policy_valid", "signature_valid")))


def check_signer(bundle: Bundle, roots_pem: str, label: str) -> dict[str, Any]:
    """verify_x509_signature's verdict on the bundle's signature over the
    encoded statement. The bundle does not name the scheme: ECDSA for an EC
    key; for an RSA key PKCS#1 v1.5, then PSS (a salt as long as the digest).
    A certificate that does not parse fails naming the bundle (label)."""
    leaf = der_to_pem(bundle.certificates[0])
    chain = "".join(der_to_pem(der) for der in bundle.certificates[1:])
    data = bundle.signed_bytes()

    def run(algorithm: str) -> dict[str, Any]:
        try:
            return cpp.verify_x509_signature(leaf, chain, roots_pem, data, bundle.signature, algorithm)
        except RuntimeError as error:
            raise ValueError(f"{label}: not a model signature bundle: {error}") from None

    verdict = run("sha256-ecdsa")
    if verdict["signature_error"] != _EC_KEY_REQUIRED:
        return verdict
    verdict = run("sha256-rsa-pkcs1")
    if verdict["signature_valid"] is not True:
        pss = run("sha256-rsa-pss")
        if pss["signature_valid"] is True or verdict["signature_error"] == _RSA_KEY_REQUIRED:
            return pss
    return verdict


def signer_problem(verdict: dict[str, Any]) -> str:
    """Why a signer's verdict does not hold, in one phrase."""
    for valid, error in (("chain_trusted", "chain_error"), ("certificate_policy_valid", "certificate_policy_error"),
                         ("signature_valid", "signature_error")):
        if verdict.get(valid) is not True:
            return printable(str(verdict.get(error) or verdict.get("risk", "untrusted")))
    return printable(str(verdict.get("risk")))


def trusted_bundle(signature: str | os.PathLike[str], roots: str | os.PathLike[str]) -> Bundle:
    """The bundle, once its chain and signature hold; SignatureError otherwise."""
    bundle = read_bundle(signature)
    verdict = check_signer(bundle, read_roots(roots), os.fspath(signature))
    if not signer_trusted(verdict):
        raise SignatureError(f"{os.fspath(signature)}: the signature is not trusted: {signer_problem(verdict)} "
                             f"(signer {printable(verdict.get('subject', ''))})")
    return bundle


def file_jobs(fd: int, label: str, resources: list[Resource],
              sha256_range: Callable[[int, str, int, int], bytes] = manifest.sha256_range,
              ) -> tuple[str | None, list[Callable[[], str | None]]]:
    """Why the open file cannot match its resources (one, or its ranges) at
    once, else None; and the jobs that hash it (with sha256_range(fd, label,
    start, end)), each returning why its part does not match, or None."""
    size = os.fstat(fd).st_size
    if resources[0].start is None:
        cuts = [(0, size)]
    else:
        if resources[-1].end != size:
            return f"{size} bytes, but the signature covers {resources[-1].end}", []
        cuts = [(r.start or 0, r.end or 0) for r in resources]

    def job(resource: Resource, start: int, end: int) -> Callable[[], str | None]:
        def run() -> str | None:
            if sha256_range(fd, label, start, end) == resource.digest:
                return None
            return "its SHA-256 is not the signed one" + ("" if resource.start is None else f" in bytes [{start}, {end})")
        return run

    return None, [job(resource, start, end) for resource, (start, end) in zip(resources, cuts)]


def check_files(files: list[tuple[str, int, str, list[Resource]]], threads: int) -> dict[str, str | None]:
    """For each (name, open descriptor, label, resources): why it does not
    match, or None; every file and range hashed on one pool of threads."""
    problems: dict[str, str | None] = {}
    jobs: list[tuple[str, Callable[[], str | None]]] = []
    for name, fd, label, resources in files:
        problems[name], parts = file_jobs(fd, label, resources)
        jobs += [(name, part) for part in parts]
    for (name, _), problem in zip(jobs, manifest.in_parallel([part for _, part in jobs], threads)):
        if problems[name] is None:
            problems[name] = problem
    return problems


def verify(path: str | os.PathLike[str], signature: str | os.PathLike[str], roots: str | os.PathLike[str], *,
           ignore_unsigned_files: bool = False, ignore: list[str] | tuple[str, ...] = (),
           threads: int | None = None) -> Verdict:
    """Checks the model at path (a folder, or one file) against the bundle
    at signature, trusting the certificates in the PEM file roots.

    Every file the statement lists is hashed (on `threads` threads, with
    payload_sha256_fd's bounded blocks) and compared; a folder's other files, links and other
    things that are not regular files are reported as unsigned, and make the
    verdict fail unless ignore_unsigned_files (links and other non-files
    fail always: they are never followed). ignore names further paths of the
    folder to leave out. Raises ValueError for a bundle that does not parse
    and OSError when it or roots cannot be read; a signature that does not
    hold is a verdict, not an exception."""
    for name in ignore:
        check_relative_name(name, "ignored path")
    model = manifest.model_at(path)
    bundle = read_bundle(signature)
    signer = check_signer(bundle, read_roots(roots), os.fspath(signature))
    skipped = manifest.exclusions(model, os.fspath(signature), [*ignore, *bundle.ignore_paths])
    listed = bundle.by_path()
    folder_fd = manifest.open_folder(model)
    try:
        checks = _check_listed(model, folder_fd, listed, manifest.hash_threads(threads))
        if model.single is None:
            present = manifest.walk(folder_fd, lambda n: manifest.excluded(n, skipped))
            for name, kind in present:
                if name not in listed:
                    checks.append(FileCheck(name, UNSIGNED, "" if kind == manifest.FILE else kind,
                                            kind == manifest.FILE))
        elif model.single not in listed:
            checks.append(FileCheck(model.single, UNSIGNED))
    finally:
        os.close(folder_fd)
    checks.sort(key=lambda check: check.name)
    return Verdict(signer_trusted(signer), str(signer.get("subject", "")), str(signer.get("issuer", "")), checks,
                   signer, ignore_unsigned_files)


def _check_listed(model: manifest.Model, folder_fd: int, listed: dict[str, list[Resource]],
                  threads: int) -> list[FileCheck]:
    """A check of every listed file, the files (and ranges) hashed on the threads."""
    if model.single is not None:
        listed = {name: ranges for name, ranges in listed.items() if name == model.single}
    checks: dict[str, FileCheck] = {}
    names = list(listed)
    for first in range(0, len(names), OPEN_AT_ONCE):
        opened: dict[str, int] = {}
        try:
            for name in names[first:first + OPEN_AT_ONCE]:
                label = os.path.join(model.folder, name)
                try:
                    opened[name] = manifest.open_beneath(folder_fd, name, label)
                except FileNotFoundError:
                    checks[name] = FileCheck(name, MISSING)
                except OSError as error:
                    if error.errno not in (errno.ELOOP, errno.EINVAL, errno.ENOTDIR):
                        raise
                    checks[name] = FileCheck(name, MISMATCHED, error.strerror or "", False)
            problems = check_files([(name, fd, os.path.join(model.folder, name), listed[name])
                                    for name, fd in opened.items()], threads)
            for name, problem in problems.items():
                checks[name] = FileCheck(name, VERIFIED if problem is None else MISMATCHED, problem or "")
        finally:
            for fd in opened.values():
                os.close(fd)
    return list(checks.values())
