"""The files of a checkpoint, as people keep them: a directory holding
shards and their index, or holding one weights file; a single file is a
checkpoint of one shard.

An index (formats/checkpoint_index.py) names the files beside it. Shards are
ORVA containers or safetensors files, both read by the package's own
readers. Tensors come in shard order (file names sorted), then in each
file's order. open_checkpoint opens every file of one save: a save that
replaces the index meanwhile (commit.py) makes it open them again."""
from __future__ import annotations

import errno
import os
from collections.abc import Callable, Iterable
from typing import Any

from orvatensors.formats.checkpoint_index import (INDEX_SUFFIX, INDEX_SUFFIXES, ORVA_SUFFIX, SAFETENSORS_SUFFIX,
                                                  WEIGHT_SUFFIXES, Checkpoint, file_identity, read_index)
from orvatensors.formats.container import Container, file_path

# How often a reader reads the index again when a save replaced it while the
# shards were being opened.
OPEN_ATTEMPTS = 8


def names_checkpoint(path: str | os.PathLike[str]) -> bool:
    """Whether the path names a checkpoint (a directory or an index) rather than one file."""
    text = file_path(path)
    return isinstance(text, str) and (text.endswith(INDEX_SUFFIX) or os.path.isdir(text))


def resolve(path: str | os.PathLike[str]) -> Checkpoint:
    """The checkpoint a directory, an index or a single weights file names."""
    text = file_path(path)
    if text.endswith(INDEX_SUFFIX) and not os.path.isdir(text):
        return read_index(text, text)
    if not os.path.isdir(text):
        return Checkpoint(text, os.path.dirname(os.path.abspath(text)), [text])
    names = sorted(n for n in os.listdir(text) if not n.startswith(".") and n.endswith(INDEX_SUFFIXES + WEIGHT_SUFFIXES)
                   and os.path.isfile(os.path.join(text, n)))
    indexes = [n for n in names if n.endswith(INDEX_SUFFIXES)]
    if len(indexes) > 1:
        raise ValueError(f"{text}: holds several checkpoint indexes ({', '.join(indexes)}); name the one to use")
    if indexes:
        return read_index(os.path.join(text, indexes[0]), text)
    weights = [n for n in names if n.endswith(WEIGHT_SUFFIXES)]
    if len(weights) == 1:
        return Checkpoint(text, text, [os.path.join(text, weights[0])])
    if weights:
        raise ValueError(f"{text}: holds several weights files ({', '.join(weights)}) and no index naming them")
    raise ValueError(f"{text}: holds no checkpoint index (*{INDEX_SUFFIXES[0]}, *{INDEX_SUFFIXES[1]}) "
                     f"and no weights file (*{ORVA_SUFFIX}, *{SAFETENSORS_SUFFIX})")


def _open_each(checkpoint: Checkpoint, opener: Callable[[str], Any], names_in: Callable[[Any], Iterable[str]],
               kind_of: Callable[[Any], str]) -> list[tuple[Any, list[str]]]:
    """Each file opened, with the tensors of the checkpoint it holds (in its
    order); a missing file, a DIDIRE file, or a tensor the index places in a
    file that lacks it fails naming the file."""
    opened: list[tuple[Any, list[str]]] = []
    try:
        wanted = _names_by_file(checkpoint)
        for path in checkpoint.files:
            try:
                item = opener(path)
            except FileNotFoundError:
                if checkpoint.index is None:
                    raise
                raise FileNotFoundError(errno.ENOENT, f"missing, but {checkpoint.index} names it", path) from None
            opened.append((item, []))
            if kind_of(item) == "DIDIRE":
                raise ValueError(f"{path}: a DIDIRE file; checkpoints and process-group loads take ORVA and "
                                 "safetensors files")
            present = list(names_in(item))
            names = wanted.get(os.path.basename(path))
            if names is not None:
                absent = sorted(names - set(present))
                if absent:
                    raise ValueError(f"{path}: holds no tensor {absent[0]!r}, which {checkpoint.index} places there")
                present = [name for name in present if name in names]
            opened[-1] = (item, present)
    except BaseException:
        for item, _ in opened:
            item.close()
        raise
    return opened


def index_unchanged(checkpoint: Checkpoint) -> bool:
    """Whether the index is still the file that was read (or there is none)."""
    if checkpoint.index is None:
        return True
    try:
        return file_identity(os.stat(checkpoint.index)) == checkpoint.index_identity
    except FileNotFoundError:
        return False


def open_checkpoint(path: str | os.PathLike[str], opener: Callable[[str], Any], names_in: Callable[[Any], Iterable[str]],
                    kind_of: Callable[[Any], str]) -> tuple[Checkpoint, list[tuple[Any, list[str]]]]:
    """The checkpoint a path names with its files opened (_open_each), all of
    one save: when the index was replaced meanwhile (a save committed, its
    shards may be others), everything is opened again, a bounded number of
    times. Once open, files are never changed by later saves, which write new ones."""
    for _ in range(OPEN_ATTEMPTS):
        checkpoint = resolve(path)
        try:
            opened = _open_each(checkpoint, opener, names_in, kind_of)
        except (FileNotFoundError, ValueError, RuntimeError):
            if index_unchanged(checkpoint):
                raise
            continue  # the shards it named were removed by a save that replaced it
        if index_unchanged(checkpoint):
            return checkpoint, opened
        for item, _ in opened:
            item.close()
    raise RuntimeError(f"{os.fspath(path)}: the checkpoint was replaced {OPEN_ATTEMPTS} times while its files were "
                       "being opened; try again once the saves writing it have ended")


def _names_by_file(checkpoint: Checkpoint) -> dict[str, set[str]]:
    by_file: dict[str, set[str]] = {}
    for name, file_name in (checkpoint.weight_map or {}).items():
        by_file.setdefault(file_name, set()).add(name)
    return by_file


class Shards:
    """The files of a checkpoint (or one file), open and parsed; entries are
    (container, record) for every tensor of the checkpoint, in order."""

    def __init__(self, path: str | os.PathLike[str]):
        self.checkpoint, self.opened = open_checkpoint(path, Container, lambda c: (r.name for r in c.records),
                                                       lambda c: c.kind)
        self._set_entries()

    @classmethod
    def of_file(cls, container: Container) -> Shards:
        """The one-shard checkpoint of a file already open."""
        shards = cls.__new__(cls)
        shards.checkpoint = Checkpoint(container.label, os.path.dirname(os.path.abspath(container.path)),
                                       [container.path])
        shards.opened = [(container, [record.name for record in container.records])]
        shards._set_entries()
        return shards

    def _set_entries(self) -> None:
        self.label = self.checkpoint.label
        self.containers = [container for container, _ in self.opened]
        self.entries = [(container, container.by_name[name]) for container, names in self.opened for name in names]

    def close(self) -> None:
        for container in self.containers:
            container.close()

    def __enter__(self) -> Shards:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
