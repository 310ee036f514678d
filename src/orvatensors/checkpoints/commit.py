"""Replacing the checkpoint in a folder as a whole.

A checkpoint is several files that its index names, so no one rename can put
a new one in place. A save into a folder (save_checkpoint, convert_file of a
checkpoint) therefore:

1. locks the folder: an advisory lock (flock) of the directory itself, held
   for the whole save, so that savers of one folder run one after the other
   (a second one waits) and a save never meets another's files half made;
2. writes every new file under a hidden name of its own, unique to the save
   (".NAME.TOKEN.orva-staged"), as every save writes a file (atomic.py):
   flushed, with the permission bits of the file it will replace;
3. commits: replaces the index by one that names the staged shards. That
   rename is the one moment at which the folder turns from the old checkpoint
   into the new one: before it, the old index and every file it names are as
   they were; after it, every file the index names is complete;
4. removes the shards that only the old index named, gives each new file its
   own name (a staged shard is linked to it, a staged side file such as
   config.json renamed over it), replaces the index by one that names the
   shards by those names, and removes the staged names.

So a crash, a kill or a power cut leaves the old checkpoint (and staged files,
which the next save of the folder removes) or the new one (perhaps still
under staged names, which the next save of the folder finishes giving their
own names before it starts). Ctrl-C is held back from the commit to the end
of step 4. Only the files named by the old index with a weights ending, and
staged files, are ever removed: the folder's other files (a configuration,
tokenizer files, notes) are never touched by save_checkpoint; convert_file
replaces the side files it copies.

Readers (shards.py) open every shard, then check that the index is still
the one they read; a reader that lost a race reads it again."""
from __future__ import annotations

import errno
import fcntl
import os
import re
import secrets
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from orvatensors.storage import atomic
from orvatensors.formats.checkpoint_index import INDEX_SUFFIXES, WEIGHT_SUFFIXES, read_index, write_index

STAGED_SUFFIX = ".orva-staged"
_STAGED = re.compile(r"\.(?P<name>.+)\.(?P<token>[0-9a-f]{12})" + re.escape(STAGED_SUFFIX))
_LINK = re.compile(r"\..+\.[0-9a-f]{12}\.link")  # a second name on its way to a shard's own


def staged_name(name: str, token: str) -> str:
    return f".{name}.{token}{STAGED_SUFFIX}"


def unstaged(file_name: str) -> tuple[str, str] | None:
    """(the file's own name, the save's token) of a staged name, else None."""
    match = _STAGED.fullmatch(file_name)
    return (match["name"], match["token"]) if match else None


@contextmanager
def folder_lock(directory: str) -> Iterator[None]:
    """Holds the advisory lock of a checkpoint folder, waiting for it."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # releases the lock


@contextmanager
def interrupts_held() -> Iterator[None]:
    """Ctrl-C (SIGINT) is held back in the block and raised after it."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread receives KeyboardInterrupt
        return
    caught: list[Any] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught and callable(previous):
        previous(signal.SIGINT, None)
    elif caught and previous == signal.SIG_DFL:
        os.kill(os.getpid(), signal.SIGINT)


def _indexes(directory: str) -> list[str]:
    return sorted(name for name in os.listdir(directory)
                  if not name.startswith(".") and name.endswith(INDEX_SUFFIXES))


def _named_weights(index: str) -> set[str]:
    """The files an index names that a save may remove: those with a
    weights ending (an index naming config.json does not make it a shard)."""
    try:
        checkpoint = read_index(index, index)
    except (ValueError, OSError):
        return set()  # an unreadable index describes nothing; it is replaced all the same
    return {os.path.basename(path) for path in checkpoint.files
            if path.endswith(WEIGHT_SUFFIXES) or unstaged(os.path.basename(path))}


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _link_over(source: str, final: str, token: str) -> None:
    """Gives final the contents of source (a second name of the same file),
    atomically: over a file that is there, or where none is."""
    directory, name = os.path.split(final)
    link = os.path.join(directory, f".{name}.{token}.link")
    _unlink(link)
    os.link(source, link)
    try:
        os.replace(link, final)
    except BaseException:
        _unlink(link)
        raise


def _give_names(directory: str, index_name: str | None, document: dict[str, Any] | None,
                staged: dict[str, str], token: str, durable: bool) -> None:
    """Step 4 after the commit: the staged files under their own names, then
    the index naming them."""
    shards = set(document["weight_map"].values()) if document else set()
    linked = True
    for name, path in staged.items():
        final = os.path.join(directory, name)
        if name not in shards:
            os.replace(path, final)
        elif linked:
            try:
                _link_over(path, final, token)
            except OSError as error:
                if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK, errno.ENOSYS):
                    raise
                linked = False  # no hard links here: the shards keep their staged names
    if linked and document is not None and index_name is not None:
        write_index(os.path.join(directory, index_name), document, durable)
        for name in shards & set(staged):
            _unlink(staged[name])
    if durable:
        atomic.sync_directory(directory)


def finish_earlier_saves(directory: str, durable: bool) -> None:
    """Finishes a save that committed and was cut off before its files had
    their own names; removes the staged files of saves that never committed."""
    named: set[str] = set()
    present = os.listdir(directory)
    for index_name in _indexes(directory):
        try:
            checkpoint = read_index(os.path.join(directory, index_name), index_name)
        except (ValueError, OSError):
            continue
        assert checkpoint.weight_map is not None
        tokens = {found[1] for found in map(unstaged, checkpoint.weight_map.values()) if found}
        if len(tokens) == 1:
            token = tokens.pop()
            weight_map = {tensor: (unstaged(file_name) or (file_name, ""))[0]
                          for tensor, file_name in checkpoint.weight_map.items()}
            document = {"metadata": checkpoint.index_metadata, "weight_map": weight_map}
            pending = {found[0]: os.path.join(directory, file_name) for file_name in present
                       if (found := unstaged(file_name)) and found[1] == token}
            if not set(weight_map.values()) <= set(pending):
                named |= set(checkpoint.weight_map.values())
                continue  # a shard it names is gone: nothing to finish
            with interrupts_held():
                _give_names(directory, index_name, document, pending, token, durable)
            present = os.listdir(directory)
            checkpoint = read_index(os.path.join(directory, index_name), index_name)
            assert checkpoint.weight_map is not None
        named |= set(checkpoint.weight_map.values())
    for file_name in present:
        found = unstaged(file_name)
        if (found and file_name not in named) or _LINK.fullmatch(file_name):
            _unlink(os.path.join(directory, file_name))


def refuse_other_indexes(directory: str, index_name: str | None, verb: str) -> None:
    """A directory holding another checkpoint's index would hold two."""
    for name in sorted(os.listdir(directory)):
        if name.endswith(INDEX_SUFFIXES) and not name.startswith(".") and name != index_name:
            raise ValueError(f"{directory}: already holds the checkpoint index {name}; {verb} another directory")


class FolderSave:
    """One save of a checkpoint into a folder (see the module's description):

        with FolderSave(directory, index_name, durable) as save:
            path, known_as = save.stage(name)    # write each file at path
            save.commit(document)                # the index, naming files by their own names

    Leaving the block before the commit removes the staged files."""

    def __init__(self, directory: str, index_name: str | None, durable: bool = True):
        self.directory = directory
        self.index_name = index_name
        self.durable = durable
        self.token = secrets.token_hex(6)
        self._staged: dict[str, str] = {}  # own name -> staged path, shards first
        self._committed = False
        self._lock: Any = None

    def __enter__(self) -> FolderSave:
        os.makedirs(self.directory, exist_ok=True)
        lock = folder_lock(self.directory)
        lock.__enter__()
        try:
            finish_earlier_saves(self.directory, self.durable)
        except BaseException as error:
            lock.__exit__(type(error), error, error.__traceback__)
            raise
        self._lock = lock
        return self

    def __exit__(self, *exc: Any) -> None:
        try:
            if not self._committed:
                for path in self._staged.values():
                    _unlink(path)
        finally:
            self._lock.__exit__(*exc)

    def stage(self, name: str) -> tuple[str, str]:
        """(where to write the file `name`, the path users know it by)."""
        path = os.path.join(self.directory, staged_name(name, self.token))
        self._staged[name] = path
        return path, os.path.join(self.directory, name)

    def commit(self, document: dict[str, Any] | None) -> None:
        """Puts the staged files in place: with an index document (its
        weight_map naming files by their own names) through the index;
        without one (a checkpoint of one file), by renaming them."""
        directory = self.directory
        with interrupts_held():
            if document is None or self.index_name is None:
                self._committed = True
                _give_names(directory, None, None, self._staged, self.token, self.durable)
                return
            index = os.path.join(directory, self.index_name)
            old = _named_weights(index) if os.path.exists(index) else set()
            shards = set(document["weight_map"].values())
            staged_map = {tensor: os.path.basename(self._staged[file_name])
                          for tensor, file_name in document["weight_map"].items()}
            write_index(index, {**document, "weight_map": staged_map}, self.durable)
            self._committed = True
            for name in sorted(old - shards):
                _unlink(os.path.join(directory, name))
            _give_names(directory, self.index_name, document, self._staged, self.token, self.durable)
