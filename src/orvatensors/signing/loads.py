"""Loads that check a signature: the bundle is checked first (chain and
signature, verification.py); then every file the load reads is hashed in full
while the load reads it, on threads of its own: what a load announces
(landings.py) from the memory it landed in, the rest through the very
descriptor the load reads (from the page cache the load fills, or filling
it for the load). A file the statement does not list, one reached
through a symbolic link, one whose digest differs, or one that changed
(size, modification or change time, or another file under its name) between
the start of its hashing and the end of the load, fails the load with a
SignatureError naming it, and no tensor is returned.

What a returned load has checked: the whole of each file it read (the
index as well, when it read one) was, from one moment while the load ran,
the bytes the signer's statement lists, and no write to the file was seen
from then to the end of the load. Files of the model it did not read are not
looked at."""
from __future__ import annotations

import errno
import os
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any

from orvatensors.formats.checkpoint_index import file_identity
from orvatensors.signing import manifest
from orvatensors.signing.bundle import Resource
from orvatensors.signing.landings import Landings
from orvatensors.signing.verification import SignatureError, check_files, file_jobs, trusted_bundle


def check_options(signature: Any, roots: Any, mmap: bool = False) -> bool:
    """Whether a load is signed; refuses half of the pair, and mmap=True."""
    if signature is None and roots is None:
        return False
    if signature is None or roots is None:
        raise ValueError("signature= and roots= go together: the bundle, and the PEM file of the roots it "
                         "must lead to")
    if mmap:
        raise ValueError("mmap=True maps files without reading them, so nothing would be hashed; a load with "
                         "signature= reads its files")
    return True


def model_folder(path: str | os.PathLike[str]) -> str:
    """The folder whose names the statement of a load's path lists: a
    checkpoint folder itself, else the folder of the index or the file."""
    text = os.fspath(path)
    return text if os.path.isdir(text) else (os.path.dirname(text) or ".")


class SignedLoad:
    """The checked bundle of a load and its model folder; files are checked
    by reading() (a load) or, once each, by checked() (a handle)."""

    def __init__(self, path: str | os.PathLike[str], signature: str | os.PathLike[str],
                 roots: str | os.PathLike[str]):
        self.model = manifest.Model(model_folder(path))
        self.signature = os.fspath(signature)
        self.listed = trusted_bundle(signature, roots).by_path()
        self._folder_fd = manifest.open_folder(self.model)
        self._checked: dict[int, tuple[int, ...]] = {}  # fd -> the identity of the file once it matched

    def close(self) -> None:
        fd, self._folder_fd = self._folder_fd, -1
        if fd >= 0:
            os.close(fd)

    def __del__(self) -> None:
        if "_folder_fd" in self.__dict__:
            self.close()

    def _fail(self, label: str, problem: str) -> SignatureError:
        return SignatureError(f"{label}: {problem} (signature {self.signature})")

    def resources_of(self, path: str, fd: int, label: str) -> list[Resource]:
        """The listed resources of the file open at fd as path; refuses one
        not listed or not the file its name reaches without links."""
        name = manifest.relative_name(self.model, path)
        if name is None or name not in self.listed:
            raise self._fail(label, "not covered by the signature")
        try:
            beneath = manifest.open_beneath(self._folder_fd, name, label)
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
            raise self._fail(label, "reached through a symbolic link, which a signed load does not follow") from None
        try:
            found, held = os.fstat(beneath), os.fstat(fd)
        finally:
            os.close(beneath)
        if (found.st_dev, found.st_ino) != (held.st_dev, held.st_ino):
            raise self._fail(label, "was replaced while it was being loaded")
        return self.listed[name]

    def check_index(self, index: str | None, identity: tuple[int, ...] | None) -> None:
        """Hashes the index a load read (None: there was none)."""
        if index is None:
            return
        fd = os.open(index, os.O_RDONLY | os.O_CLOEXEC)
        try:
            if file_identity(os.fstat(fd)) != identity:
                raise self._fail(index, "was replaced while it was being read; load again")
            self._check_now([(index, fd, index)])
        finally:
            os.close(fd)

    def _check_now(self, files: list[tuple[str, int, str]]) -> None:
        listed = [(label, fd, label, self.resources_of(path, fd, label)) for path, fd, label in files]
        for label, problem in check_files(listed, manifest.hash_threads(None)).items():
            if problem is not None:
                raise self._fail(label, f"does not match the signature: {problem}")

    @contextmanager
    def reading(self, files: list[tuple[str, int, str]], load_threads: int = 0,
                landing: bool = False) -> Iterator[Landings | None]:
        """Around a load of the files (path, descriptor, label) on
        load_threads threads: hashes them on threads of their own (their
        number from manifest.threads_beside_a_load) as the load runs; on
        leaving the block without an exception, raises SignatureError unless
        each one matched and did not change. Files already checked by this
        object and unchanged since are not hashed again.

        With landing, the block gets a Landings: the load announces there
        what it reads into host memory as stored, and the hashing of a file
        starts once its ranges are announced (Landings.begin) and takes them
        from memory as they land; otherwise it gets None, and the files are
        hashed from the page cache from the start."""
        pending: list[tuple[str, int, tuple[int, ...], list[Callable[[], str | None]]]] = []
        landings = Landings() if landing else None
        sha256_range = landings.sha256_range if landings is not None else manifest.sha256_range
        for path, fd, label in files:
            identity = file_identity(os.fstat(fd))
            if self._checked.get(fd) == identity:
                continue
            problem, jobs = file_jobs(fd, label, self.resources_of(path, fd, label), sha256_range)
            if problem is not None:
                raise self._fail(label, f"does not match the signature: {problem}")
            pending.append((label, fd, identity, jobs))
        jobs = [job for *_, parts in pending for job in parts]
        if not jobs:
            yield None
            self._unchanged(files)
            return
        pool = ThreadPoolExecutor(manifest.threads_beside_a_load(len(jobs), load_threads),
                                  thread_name_prefix="orvatensors-hash")
        futures: dict[int, list[Future[str | None]]] = {}
        submitting = threading.Lock()

        def submit(fd: int) -> None:
            with submitting:
                if fd not in futures:
                    futures[fd] = [pool.submit(job) for _, held, _, parts in pending if held == fd for job in parts]

        def submit_all() -> None:
            for _, fd, _, _ in pending:
                submit(fd)

        if landings is None:
            submit_all()
        else:
            landings.on_begin = submit
        try:
            yield landings
        except Exception as error:
            # A file that does not match is the reason a load of it failed (its checksums, say).
            _end_hashing(pool, landings, submit_all, cancel=False)
            for label, problem in _mismatches(pending, futures):
                raise self._fail(label, f"does not match the signature: {problem}") from error
            raise
        except BaseException:
            _end_hashing(pool, landings, submit_all, cancel=True)
            raise
        _end_hashing(pool, landings, submit_all, cancel=False)
        for label, problem in _mismatches(pending, futures):
            raise self._fail(label, f"does not match the signature: {problem}")
        for label, fd, identity, _ in pending:
            if file_identity(os.fstat(fd)) != identity:
                raise self._fail(label, "changed while it was being loaded")
            self._checked[fd] = identity

    def _unchanged(self, files: list[tuple[str, int, str]]) -> None:
        for _, fd, label in files:
            if self._checked.get(fd) != file_identity(os.fstat(fd)):
                self._checked.pop(fd, None)
                raise self._fail(label, "changed since it was checked")


def _end_hashing(pool: ThreadPoolExecutor, landings: Landings | None, submit_all: Callable[[], None],
                 cancel: bool) -> None:
    """Lets every file's hashing run to its end (what never landed is read
    from the file) and waits for it: the descriptors, and the memory the
    landed ranges lie in, must outlive it. With cancel, hashing not begun is dropped."""
    if landings is not None:
        landings.over()
    if not cancel:
        submit_all()  # files whose load never began are hashed from the file
    pool.shutdown(wait=True, cancel_futures=cancel)
    if landings is not None:
        landings.on_begin = None
        landings.clear()


def _mismatches(pending: list[tuple[str, int, tuple[int, ...], list[Any]]],
                futures: dict[int, list[Future[str | None]]]) -> Iterator[tuple[str, str]]:
    """(label, problem) of each file whose hashing found a mismatch (or failed)."""
    for label, fd, *_ in pending:
        for future in futures.get(fd, []):
            if future.cancelled():
                continue
            failure = future.exception()
            problem = f"it could not be hashed: {failure}" if failure is not None else future.result()
            if problem is not None:
                yield label, problem
                break


def container_files(containers: list[Any]) -> list[tuple[str, int, str]]:
    """(path, descriptor, label) of each open container, once each."""
    unique = {id(c): c for c in containers}
    return [(c.path, c.fd, c.label) for c in unique.values()]
