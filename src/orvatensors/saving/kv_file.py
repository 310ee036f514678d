"""save_kv_file: key/value-cache entries into a DIDIRE file, the counterpart
of save_file (load_file gives the same list of KVEntry back)."""
from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from orvatensors import cpp
from orvatensors.storage import atomic
from orvatensors.formats import native
from orvatensors.loading.kv_entries import KVEntry
from orvatensors.saving.save_file import as_source
from orvatensors.saving.container_writer import (CHECKSUM_TYPES, CODEC_NONE, CODEC_ZSTD, MIN_RATIO, SaveOptions, TensorSource,
                                 byte_planes)

KV_ALIGNMENT = 32  # the alignment the reader assumes without a "general.alignment" key
TAG_BITS = {"layer_id": 32, "kv_role": 32, "sequence_id": 64, "token_start": 64, "token_count": 64}


def save_kv_file(entries: Sequence[KVEntry], path: str | os.PathLike[str], *, compression: str | None = None,
                 level: int = 3, checksum: str | None = "sha256", shuffle: bool | str = False,
                 durable: bool = True) -> None:
    """Writes the entries, in order, to a DIDIRE key/value-cache file.

    Each KVEntry's tensor (NumPy array or torch tensor) is stored with its
    name, layer, role, sequence and token range. compression, level, checksum
    and shuffle are those of save_file (here SHA-256 checksums by default).
    The file replaces `path` as save_file replaces its target: atomically,
    flushed to disk (durable=False skips the flushes), keeping the permission
    bits of the file it replaces and a symbolic link at `path`."""
    write = native.entry("write_kv_file", "saving DIDIRE files")
    options = SaveOptions(compression=compression, level=level, checksum=checksum, shuffle=shuffle)
    options.check()
    entries = list(entries)
    for index, entry in enumerate(entries):
        _check_entry(index, entry)
    sources = [as_source(entry.name, entry.tensor) for entry in entries]
    final = atomic.destination(path)
    encoded = atomic.Scratch(os.path.dirname(final))
    try:
        stored = _stored_forms(sources, options, encoded)
        descriptions = []
        for entry, source, (data, flags, codec, shuffle_size) in zip(entries, sources, stored):
            descriptions.append({
                "name": entry.name, "logical_dtype": source.dtype, "data": data, "shape": list(source.shape),
                "logical_nbytes": source.nbytes, "checksum_type": CHECKSUM_TYPES[options.checksum],
                **{field: int(getattr(entry, field)) for field in TAG_BITS}, "flags": flags, "codec": codec,
                "shuffle_elem_size": shuffle_size})
        atomic.replace_file(path, lambda staged: write(staged.path, descriptions, {}, KV_ALIGNMENT),
                            durable=durable, kind="DIDIRE")
    except (RuntimeError, OSError) as error:  # the scratch files' writes
        if not isinstance(error, atomic.WriteError):
            atomic.raise_write_failure(error, os.fspath(path), "DIDIRE", encoded.size())
        raise
    finally:
        encoded.close()


def _check_entry(index: int, entry: Any) -> None:
    if not isinstance(entry, KVEntry):
        raise TypeError(f"entries must be KVEntry objects, not {type(entry).__name__}")
    if not isinstance(entry.name, str) or not entry.name:
        raise ValueError(f"entry {index}: the name must be a non-empty str, not {entry.name!r}")
    for field, bits in TAG_BITS.items():
        value = getattr(entry, field)
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"entry {entry.name!r}: {field} must be an int, not {type(value).__name__}")
        if not 0 <= value < 1 << bits:
            raise ValueError(f"entry {entry.name!r}: {field} {value} is outside [0, 2**{bits})")


def _stored_forms(sources: list[TensorSource], options: SaveOptions,
                  encoded: atomic.Scratch) -> list[tuple[Any, int, int, int]]:
    """(stored bytes, flags, codec, shuffle element size) of each entry; a
    compressed form is kept where it saves at least 5%, and with shuffle
    "auto" an entry that stays uncompressed is stored unshuffled."""
    staged = []
    for source in sources:
        size = options.shuffle_size(source)
        staged.append((byte_planes(source.logical_bytes(), size) if size else source.logical_bytes(), size))
    if not options.compression:
        return [(data, 2 if size else 0, CODEC_NONE, size) for data, size in staged]
    frames = _compress([data for data, _ in staged], options.level, encoded)
    forms = []
    for (data, size), (frame, compressed), source in zip(staged, frames, sources):
        if not compressed and options.shuffle == "auto":
            data, size = source.logical_bytes(), 0
        flags = (1 if compressed else 0) | (2 if size else 0)
        forms.append((frame if compressed else data, flags, CODEC_ZSTD if compressed else CODEC_NONE, size))
    return forms


def _compress(blocks: list[np.ndarray], level: int, encoded: atomic.Scratch) -> list[tuple[bytes | None, bool]]:
    """Each block as one ZSTD frame through the module's encoder, which takes
    the blocks as data and writes the frames to a scratch file without a name."""
    descriptions = [{"name": f"kv.{index}", "logical_dtype": "U8", "shape": [block.nbytes],
                     "logical_nbytes": block.nbytes, "stored_nbytes": block.nbytes, "data": block}
                    for index, block in enumerate(blocks)]
    results = cpp.encode_file_tensors(encoded.path, descriptions, CODEC_ZSTD, level, MIN_RATIO)
    frames = []
    with open(encoded.path, "rb") as payloads:
        for result in results:
            if not result["tensor_flags"] & 1:
                frames.append((None, False))
                continue
            payloads.seek(result["payload_offset"])
            frames.append((payloads.read(result["stored_nbytes"]), True))
    return frames
