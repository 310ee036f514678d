"""convert_file: one file (saving/convert_file.py), or a checkpoint
directory or index into a directory: every shard converted with its
boundaries kept, the other files beside them copied, and the checkpoint in
the target directory replaced as a whole (commit.py)."""
from __future__ import annotations

import os
import stat
import sys
from collections.abc import Callable
from typing import Any

from orvatensors.checkpoints.commit import FolderSave, refuse_other_indexes
from orvatensors.checkpoints.shards import Shards, index_unchanged, names_checkpoint, resolve
from orvatensors.formats.checkpoint_index import (INDEX_SUFFIX, INDEX_SUFFIXES, ORVA_SUFFIX, SAFETENSORS_SUFFIX,
                                                  WEIGHT_SUFFIXES)
from orvatensors.formats.escaping import escapes_messages, printable
from orvatensors.formats.safetensors_header import copy_range
from orvatensors.saving import file_conversion as convert
from orvatensors.saving.container_writer import DEFAULT_CHECKSUM, SaveOptions
from orvatensors.signing.bundle import BUNDLE_NAME
from orvatensors.signing.signer import Signer, sign_model, signer_of
from orvatensors.storage import atomic
from orvatensors.storage.regular_file import open_regular


@escapes_messages
def convert_file(src: str | os.PathLike[str], dst: str | os.PathLike[str], *, compression: str | None = None,
                 level: int = 3, checksum: str | None = DEFAULT_CHECKSUM, shuffle: bool | str = False,
                 chunk_size: int | None = None, progress: Callable[[str, int], None] | None = None,
                 to: str | None = None, durable: bool = True, threads: int | None = None, sign: Any = None) -> str:
    """Converts src into dst: to safetensors when dst ends in ".safetensors",
    else to ORVA with the given options (those of save_file); to="orva" or
    "safetensors" says so instead. A directory or an *.index.json converts
    into the directory dst, by default into the other format.
    Returns the direction, e.g. "safetensors -> ORVA". progress(stage,
    nbytes) is called as each stage starts, and with the bytes of tensors as
    they reach the target (from a thread of the package while the module
    writes), all of them once the conversion ends. dst is replaced as
    save_file replaces its target (durable=False skips the flushes to disk).
    threads, as for save_file, is the number of worker threads that compress
    and checksum (by default one per core this process may use); the files
    written are the same whatever it is.

    sign=(key, cert) or (key, cert, chain) signs dst as save_file and
    save_checkpoint do (DST.sig for a file, DST/model.sig for a directory,
    written last); a source's own bundle is never copied, since it does not
    cover the converted files."""
    signer = signer_of(sign)
    src, dst = os.fspath(src), os.fspath(dst)
    report = progress or (lambda stage, nbytes: None)
    options = SaveOptions(compression=compression, level=level, checksum=checksum, shuffle=shuffle,
                          chunk_size=chunk_size, threads=threads)
    options.check()
    if to not in (None, "orva", "safetensors"):
        raise ValueError(f"unknown target format {to!r}: use 'orva' or 'safetensors'")
    if names_checkpoint(src):
        return convert_checkpoint(src, dst, options, to, report, durable, signer)
    direction = convert.convert_one(src, dst, options, to, report, durable)
    if signer is not None:
        sign_model(signer, dst, durable=durable)
    return direction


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
    dot-files nor other weights or indexes, nor the signature bundle. A symbolic link that leads
    outside the directory, or to anything but a regular file, is skipped with
    a line on standard error: a conversion never copies what lies elsewhere."""
    inside = os.path.realpath(directory)
    kept = []
    for name in sorted(os.listdir(directory)):
        if name in skip or name == BUNDLE_NAME or name.startswith(".") or name.endswith(
                WEIGHT_SUFFIXES + (INDEX_SUFFIX,)):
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
                       report: Callable[[str, int], None], durable: bool = True, signer: Signer | None = None) -> str:
    """convert_file of a directory or an index into the directory dst: every
    shard converted (the boundaries kept), the other files of the source
    directory copied beside them, then the index rewritten for the new names."""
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
        refuse_other_indexes(dst, index_name, "convert into")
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
        if replaced or not index_unchanged(checkpoint):
            raise RuntimeError(f"{checkpoint.label}: the checkpoint was replaced while it was being converted; "
                               "nothing was written; convert it again")
        document = None
        if index_name:
            assert checkpoint.weight_map is not None
            document = {"metadata": {**checkpoint.index_metadata, "total_size": total},
                        "weight_map": {name: renamed[file_name] for name, file_name in checkpoint.weight_map.items()}}
        save.commit(document)
        if signer is not None:
            sign_model(signer, dst, durable=durable)
    shards_text = f"{len(checkpoint.files)} shard{'s' if len(checkpoint.files) != 1 else ''}"
    return f"{kind} -> {'ORVA' if target == 'orva' else 'safetensors'} checkpoint, {shards_text}"


def bytes_on_disk(directory: str) -> int:
    return sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory)
               if os.path.isfile(os.path.join(directory, name)))
