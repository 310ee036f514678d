"""Checkpoints of several files, as people keep them: a directory holding
shards and their index, or holding one weights file.

An index (model.orva.index.json, or model.safetensors.index.json as
transformers writes it) is {"metadata": {"total_size": bytes, ...},
"weight_map": {tensor name: file name}}; its files sit beside it. Shards are
ORVA containers or safetensors files, both read by the package's own readers.
Tensors come in shard order (file names sorted), then in each file's order.

save_checkpoint writes ORVA shards and then their index; load() is load_file's
path for checkpoints (and process groups, distributed.py); CheckpointHandle is
open() of a checkpoint; convert_checkpoint is convert_file of one."""
from __future__ import annotations

import errno
import os
import re
import stat
import threading
from collections import deque
from collections.abc import Callable, Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from orvatensors import admission, atomic
from orvatensors.checkpoint_commit import FolderSave
from orvatensors.checkpoint_index import (INDEX_SUFFIX, INDEX_SUFFIXES, ORVA_INDEX, ORVA_SUFFIX, SAFETENSORS_SUFFIX,
                                          WEIGHT_SUFFIXES, Checkpoint, file_identity, read_index, write_index)
from orvatensors.container import Container, TensorRecord
from orvatensors.handle import ContainerHandle, TensorSlice
from orvatensors.loading import _map_records, select
from orvatensors.reading import load_records
from orvatensors.regular_file import open_regular
from orvatensors.safetensors_format import copy_range
from orvatensors.saving import as_source
from orvatensors.writing import DEFAULT_CHECKSUM, SaveOptions, check_metadata, write_container

SIZE_UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12,
              "KIB": 1 << 10, "MIB": 1 << 20, "GIB": 1 << 30, "TIB": 1 << 40}
# How often a reader reads the index again when a save replaced it while the
# shards were being opened.
OPEN_ATTEMPTS = 8
Progress = Callable[[int], None]


def names_checkpoint(path: str | os.PathLike[str]) -> bool:
    """Whether the path names a checkpoint (a directory or an index) rather than one file."""
    text = os.fspath(path)
    return isinstance(text, str) and (text.endswith(INDEX_SUFFIX) or os.path.isdir(text))


def resolve(path: str | os.PathLike[str]) -> Checkpoint:
    """The checkpoint a directory, an index or a single weights file names."""
    text = os.fspath(path)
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


def _index_unchanged(checkpoint: Checkpoint) -> bool:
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
            if _index_unchanged(checkpoint):
                raise
            continue  # the shards it named were removed by a save that replaced it
        if _index_unchanged(checkpoint):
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


class _Slots:
    """A destination that hands out memory allocated beforehand, in order:
    one file's share of a load whose tensors share one block."""

    def __init__(self, destination: Any, slots: list[tuple[Any, int]]):
        self._destination = destination
        self._slots = deque(slots)
        self.is_gpu = destination.is_gpu
        self.device = destination.device
        self.framework = getattr(destination, "framework", None)

    def allocate(self, dtype: str, shape: list[int]) -> tuple[Any, int]:
        return self._slots.popleft()

    def byte_view(self, owner: Any) -> np.ndarray:
        return self._destination.byte_view(owner)

    def finish(self, owner: Any, dtype: str, shape: list[int]) -> Any:
        return self._destination.finish(owner, dtype, shape)


def admit(entries: list[tuple[Container, TensorRecord]], destination: Any) -> None:
    """Refuses, before any memory exists for them, records that cannot
    produce their logical bytes or shapes the framework cannot hold."""
    for container, record in entries:
        admission.check_records(container, [record])
        if not destination.is_gpu:
            admission.check_empty_shapes(container.label, [(record.name, record.dtype, record.shape,
                                                            record.logical_nbytes)], destination.framework)


def allocate(destination: Any, records: list[TensorRecord]) -> list[tuple[Any, int]]:
    """Memory for every record, in order: one block in host memory."""
    if hasattr(destination, "reserve"):
        destination.reserve([record.logical_nbytes for record in records])
    return [destination.allocate(record.dtype, record.shape) for record in records]


def read_entries(entries: list[tuple[Container, TensorRecord]], destination: Any, threads: int,
                 progress: Progress | None, slots: list[tuple[Any, int]] | None = None) -> dict[str, Any]:
    """Loads the entries into their slots (fresh memory when None), the files
    in parallel, each with its share of the threads; returned in entry order."""
    if slots is None:
        admit(entries, destination)
        slots = allocate(destination, [record for _, record in entries])
    by_file: dict[int, tuple[Container, list[int]]] = {}
    for position, (container, _) in enumerate(entries):
        by_file.setdefault(id(container), (container, []))[1].append(position)
    files = list(by_file.values())
    lock = threading.Lock()

    def advance(nbytes: int) -> None:
        if progress is not None:
            with lock:
                progress(nbytes)

    parallel = max(1, min(len(files), threads))
    per_file = max(1, threads // parallel)

    def load(container: Container, positions: list[int]) -> dict[str, Any]:
        return load_records(container, [entries[i][1] for i in positions],
                            _Slots(destination, [slots[i] for i in positions]), per_file, advance)

    if parallel == 1:
        loaded = [load(container, positions) for container, positions in files]
    else:
        with ThreadPoolExecutor(parallel, thread_name_prefix="orvatensors-shard") as pool:
            futures = [pool.submit(load, container, positions) for container, positions in files]
            # Every file ends before the first failure is raised: their memory must outlive the reads.
            errors = [future.exception() for future in futures]
            for error in errors:
                if error is not None:
                    raise error
            loaded = [future.result() for future in futures]
    merged: dict[str, Any] = {}
    for part in loaded:
        merged.update(part)
    return {record.name: merged[record.name] for _, record in entries}


def load(path: str | os.PathLike[str], destination: Any, framework: str, names: Iterable[str] | None,
         shard: tuple[int, int] | None, mmap: bool, threads: int, progress: Progress | None,
         process_group: Any, refusal: Exception | None = None) -> dict[str, Any]:
    """load_file of a checkpoint, or of any file with a process group
    (refusal: why load_file refused its arguments, which the group must hear)."""
    if process_group is not None:
        from orvatensors import distributed

        return distributed.load(path, destination, framework, names, shard, mmap, threads, progress, process_group,
                                refusal)
    with Shards(path) as shards:
        entries = select(shards.entries, lambda e: e[1].name, names, shard, lambda e: e[1].logical_nbytes,
                         shards.label)
        if not mmap:
            return read_entries(entries, destination, threads, progress)
        loaded: dict[str, Any] = {}
        for container in shards.containers:
            records = [record for owner, record in entries if owner is container]
            loaded.update(_map_records(container, records, framework, threads, progress))
        return {record.name: loaded[record.name] for _, record in entries}


class CheckpointHandle:
    """An open checkpoint: every file parsed once and held open, one handle
    over all of them (keys, metadata, get_tensor, get_slice). Close it, or
    use it as a context manager."""

    def __init__(self, path: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu"):
        self._checkpoint, self._opened = open_checkpoint(path, lambda p: ContainerHandle(p, framework, device),
                                                         lambda h: h.keys(), lambda h: h._container.kind)
        self._where = {name: handle for handle, names in self._opened for name in names}

    @property
    def files(self) -> list[str]:
        """The paths of the checkpoint's files, in order."""
        return list(self._checkpoint.files)

    def keys(self) -> list[str]:
        """Tensor names, in shard order."""
        return list(self._where)

    def metadata(self) -> dict[str, Any]:
        """The metadata every file agrees on, then the index's own entries
        (total_size) that no file sets."""
        common: dict[str, Any] | None = None
        for handle, _ in self._opened:
            entries = handle.metadata()
            common = entries if common is None else {k: v for k, v in common.items()
                                                       if k in entries and entries[k] == v}
        common = common or {}
        return {**common, **{k: v for k, v in self._checkpoint.index_metadata.items() if k not in common}}

    def get_tensor(self, name: str) -> Any:
        return self._handle_of(name).get_tensor(name)

    def get_slice(self, name: str) -> TensorSlice:
        return self._handle_of(name).get_slice(name)

    def close(self) -> None:
        for handle, _ in self._opened:
            handle.close()

    def __enter__(self) -> CheckpointHandle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __contains__(self, name: object) -> bool:
        return name in self._where

    def _handle_of(self, name: str) -> ContainerHandle:
        try:
            return self._where[name]
        except KeyError:
            raise KeyError(f"{self._checkpoint.label}: no tensor named {name!r}") from None


def parse_shard_size(size: int | str) -> int:
    """A shard size in bytes: an int, or text such as "5GB" (10**9 bytes a
    GB) or "512MiB" (2**20 bytes a MiB)."""
    if isinstance(size, int) and not isinstance(size, bool):
        value = size
    elif isinstance(size, str):
        match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]I?B|B)?\s*", size.upper())
        if not match:
            raise ValueError(f"max_shard_size {size!r}: use a number of bytes or text such as '5GB' or '512MiB'")
        value = int(float(match.group(1)) * SIZE_UNITS[match.group(2) or ""])
    else:
        raise TypeError(f"max_shard_size must be an int or a str, not {type(size).__name__}")
    if value <= 0:
        raise ValueError(f"max_shard_size must be positive, not {size!r}")
    return value


def _nbytes(value: Any) -> int:
    if type(value).__module__.startswith("torch"):
        return value.numel() * value.element_size()
    return int(np.asarray(value).nbytes)


def plan_shards(sizes: list[int], limit: int) -> list[list[int]]:
    """Consecutive runs of positions whose sizes stay within limit; a larger
    tensor gets a run of its own. At least one run, empty when there is nothing."""
    runs: list[list[int]] = [[]]
    used = 0
    for position, size in enumerate(sizes):
        if runs[-1] and used + size > limit:
            runs.append([])
            used = 0
        runs[-1].append(position)
        used += size
    return runs


def save_checkpoint(tensors: Mapping[str, Any], directory: str | os.PathLike[str], *,
                    max_shard_size: int | str = "5GB", metadata: dict[str, Any] | None = None,
                    compression: str | None = None, level: int = 3, checksum: str | None = DEFAULT_CHECKSUM,
                    shuffle: bool | str = False, chunk_size: int | None = None, durable: bool = True) -> None:
    """Writes the tensors, in the mapping's order, as ORVA shards of at most
    max_shard_size logical bytes (model-0000i-of-0000N.orva; a larger tensor
    gets a shard of its own) and their index, model.orva.index.json.

    The options are those of save_file (CRC-32 checksums by default); every
    shard carries the metadata. The checkpoint in the directory is replaced
    as a whole (checkpoint_commit.py): a crash at any moment leaves the old
    one or the new one, never a mix; saves of one directory wait for each
    other; the directory's other files are left alone."""
    limit = parse_shard_size(max_shard_size)
    options = SaveOptions(compression=compression, level=level, checksum=checksum, shuffle=shuffle,
                          chunk_size=chunk_size)
    options.check()
    metadata = dict(metadata or {})
    check_metadata(metadata)
    names = list(tensors)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"tensor names must be str, not {type(name).__name__}")
    sizes = [_nbytes(tensors[name]) for name in names]
    runs = plan_shards(sizes, limit)
    file_names = [f"model-{i + 1:05d}-of-{len(runs):05d}{ORVA_SUFFIX}" for i in range(len(runs))]
    directory = os.fspath(directory)
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise ValueError(f"{directory}: not a directory; a checkpoint is saved into a directory")
    with FolderSave(directory, ORVA_INDEX, durable) as save:
        _refuse_other_indexes(directory, ORVA_INDEX, "save into")
        weight_map = {}
        for run, file_name in zip(runs, file_names):
            path, known_as = save.stage(file_name)
            write_container(path, [as_source(names[i], tensors[names[i]]) for i in run], metadata, options,
                            durable=durable, known_as=known_as)
            weight_map.update((names[i], file_name) for i in run)
        save.commit({"metadata": {"total_size": sum(sizes)},
                     "weight_map": weight_map})


def _refuse_other_indexes(directory: str, index_name: str | None, verb: str) -> None:
    """A directory holding another checkpoint's index would hold two."""
    for name in sorted(os.listdir(directory)):
        if name.endswith(INDEX_SUFFIXES) and not name.startswith(".") and name != index_name:
            raise ValueError(f"{directory}: already holds the checkpoint index {name}; {verb} another directory")


def _renamed(name: str, suffix: str) -> str:
    """A shard or index name with the other format's ending."""
    for ending in INDEX_SUFFIXES:
        if name.endswith(ending):
            return name[:-len(ending)] + suffix + INDEX_SUFFIX
    for ending in WEIGHT_SUFFIXES:
        if name.endswith(ending):
            return name[:-len(ending)] + suffix
    return name + suffix


def _side_files(directory: str, skip: set[str]) -> list[str]:
    """The files beside a checkpoint's shards that a conversion copies (a
    configuration, a tokenizer): regular files inside the directory, not
    dot-files nor other weights or indexes. A symbolic link that leads
    outside the directory, or to anything but a regular file, is skipped with
    a line on standard error: a conversion never copies what lies elsewhere."""
    import sys

    from orvatensors.escaping import printable

    inside = os.path.realpath(directory)
    kept = []
    for name in sorted(os.listdir(directory)):
        if name in skip or name.startswith(".") or name.endswith(WEIGHT_SUFFIXES + (INDEX_SUFFIX,)):
            continue
        source = os.path.join(directory, name)
        try:
            found = os.lstat(source)
        except FileNotFoundError:
            continue
        if stat.S_ISLNK(found.st_mode):
            real = os.path.realpath(source)
            if os.path.commonpath([inside, real]) != inside or not os.path.isfile(real):
                print(printable(f"orvatensors: {source}: not copied: a symbolic link to {real}, "
                                "which is not a file inside the checkpoint's directory"), file=sys.stderr)
                continue
        elif not stat.S_ISREG(found.st_mode):
            continue
        kept.append(name)
    return kept


def _copy_file(source: str, target: str, durable: bool, known_as: str) -> None:
    """A copy of a file beside the shards, put in place as every save is;
    opened without waiting on anything but a regular file (a FIFO put there
    meanwhile is refused, not waited on)."""
    with open_regular(source, buffering=0) as f:
        found = os.fstat(f.fileno())
        mode = stat.S_IMODE(found.st_mode) & 0o777 & ~atomic.current_umask()
        atomic.replace_file(target, lambda staged: copy_range(f.fileno(), staged.fd, 0, found.st_size, source),
                            durable=durable, known_as=known_as, new_mode=mode)


def convert_checkpoint(src: str, dst: str, options: SaveOptions, to: str | None,
                       report: Callable[[str, int], None], durable: bool = True) -> str:
    """convert_file of a directory or an index into the directory dst: every
    shard converted (the boundaries kept), the other files of the source
    directory copied beside them, then the index rewritten for the new names."""
    from orvatensors import convert

    checkpoint = resolve(src)
    if os.path.exists(dst) and not os.path.isdir(dst):
        raise ValueError(f"{dst}: not a directory; a checkpoint converts into a directory")
    kinds = {convert.source_format(path) for path in checkpoint.files if os.path.exists(path)}
    if len(kinds) > 1:
        raise ValueError(f"{checkpoint.label}: mixes ORVA and safetensors files")
    kind = kinds.pop() if kinds else ("safetensors" if (checkpoint.index or "").endswith(INDEX_SUFFIXES[1])
                                      else "ORVA")
    target = to or ("safetensors" if kind == "ORVA" else "orva")
    if target not in ("orva", "safetensors"):
        raise ValueError(f"unknown target format {target!r}: use 'orva' or 'safetensors'")
    if target == "safetensors" and kind == "safetensors":
        raise ValueError(f"{checkpoint.label}: already a safetensors checkpoint")
    if target == "safetensors" and options != SaveOptions():
        raise ValueError("compression, checksum, shuffle and chunk size apply to ORVA targets only")
    suffix = SAFETENSORS_SUFFIX if target == "safetensors" else ORVA_SUFFIX
    index_name = _renamed(os.path.basename(checkpoint.index), suffix) if checkpoint.index else None
    os.makedirs(dst, exist_ok=True)
    if os.path.samefile(checkpoint.directory, dst):
        raise ValueError(f"{dst}: the checkpoint's own directory; convert into another one")
    renamed = {os.path.basename(path): _renamed(os.path.basename(path), suffix) for path in checkpoint.files}
    with FolderSave(dst, index_name, durable) as save:
        _refuse_other_indexes(dst, index_name, "convert into")
        # Every shard must be there before anything is written.
        with Shards(src) as shards:
            total = sum(record.logical_nbytes for _, record in shards.entries)
            replaced = (shards.checkpoint.files, shards.checkpoint.weight_map) != (checkpoint.files,
                                                                                   checkpoint.weight_map)
            checkpoint = shards.checkpoint
        for path in checkpoint.files:
            staged, known_as = save.stage(renamed[os.path.basename(path)])
            if target == "safetensors":
                # transformers reads safetensors shards only with a "format" entry.
                place = {"durable": durable, "known_as": known_as, "new_mode": atomic.source_mode(path)}
                convert.orva_to_safetensors(path, staged, report, place, {"format": "pt"})
            else:
                convert.convert_one(path, staged, options, "orva", report, durable, known_as)
        for name in _side_files(checkpoint.directory, set(renamed) | {os.path.basename(checkpoint.index or "")}):
            staged, known_as = save.stage(name)
            _copy_file(os.path.join(checkpoint.directory, name), staged, durable, known_as)
        if replaced or not _index_unchanged(checkpoint):
            raise RuntimeError(f"{checkpoint.label}: the checkpoint was replaced while it was being converted; "
                               "nothing was written; convert it again")
        document = None
        if index_name:
            assert checkpoint.weight_map is not None
            document = {"metadata": {**checkpoint.index_metadata, "total_size": total},
                        "weight_map": {name: renamed[file_name] for name, file_name in checkpoint.weight_map.items()}}
        save.commit(document)
    shards_text = f"{len(checkpoint.files)} shard{'s' if len(checkpoint.files) != 1 else ''}"
    return f"{kind} -> {'ORVA' if target == 'orva' else 'safetensors'} checkpoint, {shards_text}"


def bytes_on_disk(directory: str) -> int:
    return sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory)
               if os.path.isfile(os.path.join(directory, name)))
