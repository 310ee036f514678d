"""The files of a model as its manifest sees them, and their digests.

A model is a folder (every regular file beneath it but the exclusions) or
one file. Nothing here follows a symbolic link: a folder is walked through
descriptors of its subfolders opened with O_NOFOLLOW, and each file is
opened beneath its folder's descriptor the same way. Files are hashed by the
module (payload_sha256_fd reads a few small blocks ahead and releases the
interpreter lock) on a pool of threads, one file or one range a job, so
memory stays at a block a thread whatever the size of the files."""
from __future__ import annotations

import errno
import os
import stat
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TypeVar

from orvatensors import cpp
from orvatensors.signing.bundle import DEFAULT_EXCLUSIONS, Resource
from orvatensors.storage.cores import process_cores

T = TypeVar("T")
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY
LINK, OTHER, FILE = "symbolic link", "not a regular file", "file"


@dataclass(frozen=True)
class Model:
    """Where a model's names start (`folder`), and for a one-file model that
    file's name in it."""

    folder: str
    single: str | None = None

    @property
    def label(self) -> str:
        return os.path.join(self.folder, self.single) if self.single else self.folder


def model_at(path: str | os.PathLike[str]) -> Model:
    """The model a path names: a folder, or one file (the path itself may be a link)."""
    text = os.fspath(path)
    if os.path.isdir(text):
        return Model(text)
    if not os.path.exists(text):
        raise FileNotFoundError(errno.ENOENT, "no such file or folder", text)
    return Model(os.path.dirname(text) or ".", os.path.basename(text))


def relative_name(model: Model, path: str) -> str | None:
    """path's name in the model (POSIX, relative), or None when it lies outside."""
    relative = os.path.relpath(os.path.abspath(path), os.path.abspath(model.folder))
    if relative == "." or relative.split(os.sep)[0] == os.pardir:
        return None
    return relative.replace(os.sep, "/")


def excluded(name: str, ignore_paths: Iterable[str]) -> bool:
    """Whether a name is an ignored path or lies beneath one."""
    return any(name == ignored or name.startswith(ignored.rstrip("/") + "/") for ignored in ignore_paths)


def exclusions(model: Model, bundle_path: str | None, ignore: Iterable[str]) -> list[str]:
    """The paths a folder's manifest leaves out: the default ones, the bundle
    when it lies in the folder, and those asked for."""
    if model.single is not None:
        return sorted(set(ignore))
    names = set(DEFAULT_EXCLUSIONS) | set(ignore)
    if bundle_path is not None and (inside := relative_name(model, bundle_path)) is not None:
        names.add(inside)
    return sorted(names)


def open_folder(model: Model) -> int:
    return os.open(model.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def open_beneath(folder_fd: int, name: str, label: str) -> int:
    """A descriptor of the regular file `name` beneath the folder, reached
    without following a link; OSError naming it (label) otherwise."""
    parts = name.split("/")
    opened: list[int] = []
    where = folder_fd
    try:
        for part in parts[:-1]:
            opened.append(os.open(part, _DIRECTORY_FLAGS, dir_fd=where))
            where = opened[-1]
        fd = os.open(parts[-1], _FILE_FLAGS, dir_fd=where)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise OSError(errno.ELOOP, "a symbolic link (links are not followed)", label) from None
        raise OSError(error.errno, error.strerror, label) from None
    finally:
        for descriptor in opened:
            os.close(descriptor)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", label)
    return fd


def walk(folder_fd: int, skip: Callable[[str], bool]) -> list[tuple[str, str]]:
    """(name, kind) of everything beneath the folder but what skip(name)
    says, subfolders entered through descriptors; kind is FILE, LINK or OTHER."""
    found: list[tuple[str, str]] = []

    def visit(fd: int, prefix: str) -> None:
        with os.scandir(fd) as entries:
            listed = sorted((entry.name, entry) for entry in entries)
        for base, entry in listed:
            name = prefix + base
            if skip(name):
                continue
            if entry.is_symlink():
                found.append((name, LINK))
            elif entry.is_dir(follow_symlinks=False):
                inner = os.open(base, _DIRECTORY_FLAGS, dir_fd=fd)
                try:
                    visit(inner, name + "/")
                finally:
                    os.close(inner)
            elif entry.is_file(follow_symlinks=False):
                found.append((name, FILE))
            else:
                found.append((name, OTHER))

    visit(folder_fd, "")
    return found


def shard_ranges(size: int, shard_size: int) -> list[tuple[int, int]]:
    return [(start, min(start + shard_size, size)) for start in range(0, size, shard_size)]


def sha256_range(fd: int, label: str, start: int, end: int) -> bytes:
    return cpp.payload_sha256_fd(fd, label, start, end)


def in_parallel(jobs: Sequence[Callable[[], T]], threads: int) -> list[T]:
    """Every job's result, in order, run on up to `threads` threads; the
    first failure is raised once every job has ended."""
    if len(jobs) <= 1 or threads <= 1:
        return [job() for job in jobs]
    with ThreadPoolExecutor(min(threads, len(jobs)), thread_name_prefix="orvatensors-hash") as pool:
        futures = [pool.submit(job) for job in jobs]
        return [future.result() for future in futures]


def hash_threads(threads: int | None) -> int:
    """`threads`, else one a core this process may run on (its affinity,
    not the machine's count), from 2 to 16."""
    return threads or max(2, min(process_cores(), 16))


def threads_beside_a_load(jobs: int, load_threads: int) -> int:
    """Threads that hash `jobs` files or ranges while a load runs on
    `load_threads` threads of its own. Each digest is one serial stream, so
    while the jobs fit in the cores each has a thread and the longest one
    alone sets the end; beyond that, the cores the load leaves (at least 2),
    evened out so that no round runs with threads to spare."""
    cores = hash_threads(None)
    if jobs <= cores:
        return max(jobs, 1)
    threads = max(2, cores - load_threads)
    return -(-jobs // -(-jobs // threads))


def manifest(model: Model, ignore_paths: list[str], method: str, shard_size: int,
             threads: int | None = None) -> list[Resource]:
    """The resources of the model's files as they are now, sorted by name:
    refuses a link or anything else that is not a regular file."""
    folder_fd = open_folder(model)
    try:
        if model.single is not None:
            names = [model.single]
        else:
            names = []
            for name, kind in walk(folder_fd, lambda n: excluded(n, ignore_paths)):
                if kind != FILE:
                    raise ValueError(f"{os.path.join(model.folder, name)}: a {kind}; a signed model holds "
                                     "regular files only (leave it out with an ignored path)")
                names.append(name)
        for name in names:
            try:
                name.encode("utf-8")
            except UnicodeEncodeError:
                raise ValueError(f"{os.path.join(model.folder, name)!r}: the name is not UTF-8") from None

        sizes = {}
        for name in names:
            fd = open_beneath(folder_fd, name, os.path.join(model.folder, name))
            try:
                sizes[name] = os.fstat(fd).st_size
            finally:
                os.close(fd)
        # The shards method hashes one range a job, so that one large file is hashed on many threads.
        cuts = {name: [(0, sizes[name])] if method == "files" else shard_ranges(sizes[name], shard_size)
                for name in names}
        jobs = [_range_job(folder_fd, model, name, start, end, sizes[name], method == "shards")
                for name in names for start, end in cuts[name]]
        resources = in_parallel(jobs, hash_threads(threads))
    finally:
        os.close(folder_fd)
    return sorted(resources, key=lambda r: r.name)


def _range_job(folder_fd: int, model: Model, name: str, start: int, end: int, size: int,
               as_range: bool) -> Callable[[], Resource]:
    def run() -> Resource:
        label = os.path.join(model.folder, name)
        fd = open_beneath(folder_fd, name, label)
        try:
            if os.fstat(fd).st_size != size:
                raise RuntimeError(f"{label}: the file changed size while it was being signed")
            digest = sha256_range(fd, label, start, end)
        finally:
            os.close(fd)
        return Resource(name, digest, start, end) if as_range else Resource(name, digest)
    return run
