"""save_checkpoint: tensors as ORVA shards of a bounded size and their
index, replacing the checkpoint in a directory as a whole (commit.py)."""
from __future__ import annotations

import os
import re
from collections.abc import Mapping
from typing import Any

import numpy as np

from orvatensors.checkpoints.commit import FolderSave, refuse_other_indexes
from orvatensors.formats.checkpoint_index import ORVA_INDEX, ORVA_SUFFIX
from orvatensors.saving.container_writer import DEFAULT_CHECKSUM, SaveOptions, check_metadata, write_container
from orvatensors.saving.save_file import as_source
from orvatensors.signing.signer import sign_model, signer_of

SIZE_UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12,
              "KIB": 1 << 10, "MIB": 1 << 20, "GIB": 1 << 30, "TIB": 1 << 40}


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
                    shuffle: bool | str = False, chunk_size: int | None = None, durable: bool = True,
                    threads: int | None = None, sign: Any = None) -> None:
    """Writes the tensors, in the mapping's order, as ORVA shards of at most
    max_shard_size logical bytes (model-0000i-of-0000N.orva; a larger tensor
    gets a shard of its own) and their index, model.orva.index.json.

    The options are those of save_file (CRC-32 checksums by default, and
    `threads`); every
    shard carries the metadata. The checkpoint in the directory is replaced
    as a whole (commit.py): a crash at any moment leaves the old
    one or the new one, never a mix; saves of one directory wait for each
    other; the directory's other files are left alone.

    sign=(key, cert) or (key, cert, chain), PEM files, signs the directory
    once the checkpoint is committed, still holding its lock: the bundle
    model.sig (orvatensors.signing) covers the directory as the save left it
    and replaces the one an earlier save left. The key is read (its
    passphrase asked for) before anything is written."""
    signer = signer_of(sign)
    limit = parse_shard_size(max_shard_size)
    options = SaveOptions(compression=compression, level=level, checksum=checksum, shuffle=shuffle,
                          chunk_size=chunk_size, threads=threads)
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
        refuse_other_indexes(directory, ORVA_INDEX, "save into")
        weight_map = {}
        for run, file_name in zip(runs, file_names):
            path, known_as = save.stage(file_name)
            write_container(path, [as_source(names[i], tensors[names[i]]) for i in run], metadata, options,
                            durable=durable, known_as=known_as)
            weight_map.update((names[i], file_name) for i in run)
        save.commit({"metadata": {"total_size": sum(sizes)},
                     "weight_map": weight_map})
        if signer is not None:
            sign_model(signer, directory, durable=durable)
