"""Writing an ORVA container from tensor bytes in memory or in other files,
with the module's encoder and writer, atomically and durably (atomic.py): a
failure or a crash never leaves a half-written file under the target's name.

The writer copies payload bytes from files: bytes already in a file (a
converted safetensors file) are copied from there, bytes held in memory (and
byte-shuffled forms) are handed over as described in staging.py. Checksums
are computed here over the stored bytes, the shuffle is done here (NumPy,
one tensor or chunk in memory at a time, into a scratch file without a name),
compression by the module's encoder."""
from __future__ import annotations

import hashlib
import os
import zlib
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvatensors import atomic, cpp, dtypes, staging
from orvatensors.reading import default_threads

CODEC_NONE, CODEC_ZSTD = 0, 1
CHECKSUM_TYPES = {None: 0, "crc32": 1, "sha256": 2}
MIN_RATIO = 0.95  # a compressed form is kept only when it saves at least 5%
DEFAULT_CHECKSUM = "crc32"  # saves store a checksum of every payload unless told not to
ZSTD_LEVELS = range(1, 23)  # the encoder's levels, fastest to smallest
DEFAULT_ALIGNMENT = 32
Sink = staging.MemorySink | staging.ScratchFile
STAGES = ("stage", "encode", "checksum", "write")


@dataclass
class TensorSource:
    """A tensor to write: its logical bytes either in memory (a flat uint8
    array) or at an offset of a file."""

    name: str
    dtype: str
    shape: list[int]
    data: np.ndarray | None = None
    path: str | None = None
    offset: int = 0

    @property
    def nbytes(self) -> int:
        return dtypes.logical_nbytes(self.dtype, self.shape)

    def piece(self, start: int, size: int) -> np.ndarray:
        """size logical bytes from `start` on: a view of bytes in memory, or a
        fresh read of the file (no mapping stays behind)."""
        if self.data is not None:
            return self.data[start:start + size]
        buffer = np.empty(size, dtype=np.uint8)
        view, done = memoryview(buffer), 0
        with open(self.path, "rb", buffering=0) as f:
            while done < size:
                got = os.preadv(f.fileno(), [view[done:]], self.offset + start + done)
                if not got:
                    raise RuntimeError(f"{self.path}: the file ended inside tensor {self.name}")
                done += got
        return buffer

    def logical_bytes(self) -> np.ndarray:
        if self.data is not None:
            return self.data
        if self.nbytes == 0:
            return np.empty(0, dtype=np.uint8)
        return np.memmap(self.path, dtype=np.uint8, mode="r", offset=self.offset, shape=(self.nbytes,))


@dataclass
class SaveOptions:
    compression: str | None = None
    level: int = 3
    checksum: str | None = DEFAULT_CHECKSUM
    shuffle: bool | str = False
    chunk_size: int | None = None
    threads: int = field(default_factory=default_threads)

    def check(self) -> None:
        if self.compression not in (None, "zstd"):
            raise ValueError(f"unknown compression {self.compression!r}: use None or 'zstd'")
        if self.compression and (type(self.level) is not int or self.level not in ZSTD_LEVELS):
            raise ValueError(f"level must be a ZSTD level from {ZSTD_LEVELS[0]} to {ZSTD_LEVELS[-1]}, "
                             f"not {self.level!r}")
        if self.checksum not in CHECKSUM_TYPES:
            raise ValueError(f"unknown checksum {self.checksum!r}: use None, 'crc32' or 'sha256'")
        if self.shuffle not in (True, False, "auto"):
            raise ValueError(f"shuffle must be True, False or 'auto', not {self.shuffle!r}")
        if self.chunk_size is not None and (not isinstance(self.chunk_size, int)
                                            or not 0 < self.chunk_size < 1 << 64):
            raise ValueError(f"chunk_size must be a positive number of bytes, not {self.chunk_size!r}")

    def shuffle_size(self, source: TensorSource) -> int:
        """The element size to byte-shuffle the tensor with, or 0. Chunks are
        shuffled one by one, so each must hold whole elements."""
        wanted = self.shuffle is True or (self.shuffle == "auto" and self.compression)
        size = dtypes.element_size(source.dtype)
        if not (wanted and size > 1 and source.nbytes):
            return 0
        if self.chunk_size and self.chunk_size % size:
            raise ValueError(f"tensor {source.name}: chunk_size {self.chunk_size} does not hold whole {size}-byte "
                             "elements, which a byte shuffle needs; choose a multiple of 8")
        return size


def check_metadata(metadata: dict[str, Any]) -> None:
    """Refuses what the container's metadata cannot hold, naming the key."""
    def storable(value: Any) -> bool:
        if isinstance(value, (str, bool)):
            return True
        if isinstance(value, int):
            return 0 <= value < 1 << 64
        if isinstance(value, (list, tuple)):
            return (all(isinstance(v, str) for v in value)
                    or all(isinstance(v, int) and 0 <= v < 1 << 32 for v in value))
        return False

    for key, value in metadata.items():
        if not isinstance(key, str):
            raise TypeError(f"metadata keys must be str, not {type(key).__name__}")
        if not storable(value):
            raise TypeError(f"metadata {key!r}: {_shown(value)} cannot be stored typed (metadata holds str, bool, "
                            "int in [0, 2**64), and lists of str or of int in [0, 2**32)); quote it, as a str, "
                            "to store it as text")


def _shown(value: Any) -> str:
    text = repr(value)
    return f"{type(value).__name__} {text if len(text) <= 40 else text[:37] + '...'}"


def write_container(target: str, sources: list[TensorSource], metadata: dict[str, Any] | None,
                    options: SaveOptions, progress: Callable[[str], None] | None = None, *,
                    durable: bool = True) -> None:
    """Writes the container; progress, when given, is called with the name of
    each stage as it starts (STAGES). durable=False skips the flushes to disk."""
    options.check()
    report = progress or (lambda stage: None)
    metadata = dict(metadata or {})
    check_metadata(metadata)
    alignment = metadata.get("general.alignment", DEFAULT_ALIGNMENT)
    if isinstance(alignment, bool) or not isinstance(alignment, int) or alignment <= 0:
        raise ValueError(f"general.alignment must be a positive integer, not {alignment!r}")
    target = os.fspath(target)
    directory = os.path.dirname(atomic.destination(target))
    scratch = staging.sink(directory)
    shuffles = staging.ScratchFile(directory)
    encoded = atomic.Scratch(directory)
    try:
        report("stage")
        descriptions, shuffled = _stage(sources, options, scratch, shuffles)
        report("encode")
        if options.compression or options.chunk_size:
            codec = CODEC_ZSTD if options.compression else CODEC_NONE
            descriptions = encode_tensors(encoded.path, descriptions, codec, options.level, options.chunk_size)
        _mark_shuffles(descriptions, sources, shuffled, options, scratch)
        scratch.close()
        report("checksum")
        if options.checksum:
            _add_checksums(descriptions, CHECKSUM_TYPES[options.checksum], options.threads)
        report("write")
        atomic.replace_file(target, lambda staged: cpp.write_file(staged.path, descriptions, metadata, alignment),
                            durable=durable, kind="ORVA")
    except (RuntimeError, OSError) as error:  # the scratch files' and the encoder's writes
        failure = None if isinstance(error, atomic.WriteError) else atomic.write_failure(error, target, "ORVA",
                                                                                          encoded.size())
        if failure is None:
            raise
        raise failure from error
    finally:
        scratch.remove()
        shuffles.remove()
        encoded.close()


def encode_tensors(payload_path: str, descriptions: list[dict[str, Any]], codec: int, level: int,
                   chunk_size: int | None) -> list[dict[str, Any]]:
    """The one call of the module's encoder; with a chunk size every tensor
    description asks the encoder to split that tensor into chunks."""
    if chunk_size is not None:
        descriptions = [dict(description, chunk_size=chunk_size) for description in descriptions]
    return cpp.encode_file_tensors(payload_path, descriptions, codec, level, MIN_RATIO)


def _stage(sources: list[TensorSource], options: SaveOptions, scratch: Sink,
           shuffles: staging.ScratchFile) -> tuple[list[dict[str, Any]], list[int]]:
    descriptions, shuffled, offset = [], [], 0
    for source in sources:
        size = options.shuffle_size(source)
        if size:
            place = _place_shuffled(source, size, options.chunk_size, shuffles)
        elif source.data is not None:
            place = scratch.place(source.data)
        else:
            place = (source.path, source.offset)
        descriptions.append({"name": source.name, "logical_dtype": source.dtype, "shape": list(source.shape),
                             "payload_offset": offset, "logical_nbytes": source.nbytes,
                             "stored_nbytes": source.nbytes, "src_filename": place[0], "src_offset": place[1]})
        shuffled.append(size)
        offset += source.nbytes
    scratch.close()  # the encoder and writer read the staged bytes from here on
    return descriptions, shuffled


def _place_shuffled(source: TensorSource, size: int, chunk_size: int | None,
                    shuffles: staging.ScratchFile) -> tuple[str, int]:
    """The tensor's bytes, byte-shuffled, appended to the scratch file: each
    chunk on its own (chunks are decoded one by one), one in memory at a time."""
    step = chunk_size or source.nbytes
    first = shuffles.place(staging.shuffled(source.piece(0, min(step, source.nbytes)), size))
    for start in range(step, source.nbytes, step):
        shuffles.place(staging.shuffled(source.piece(start, min(step, source.nbytes - start)), size))
    return first


def _mark_shuffles(descriptions: list[dict[str, Any]], sources: list[TensorSource], shuffled: list[int],
                   options: SaveOptions, scratch: Sink) -> None:
    """Flags the shuffled payloads (and every chunk of a chunked one); with
    shuffle "auto" a tensor that stayed uncompressed (all of its chunks) is
    stored unshuffled instead (it then loads without unshuffling)."""
    for description, source, size in zip(descriptions, sources, shuffled):
        if not size:
            continue
        chunks = description.get("chunks", [])
        compressed = any(chunk["flags"] & 1 for chunk in chunks) or description.get("tensor_flags", 0) & 1
        if options.shuffle == "auto" and not compressed:
            if source.data is None:
                description["src_filename"], description["src_offset"] = source.path, source.offset
            else:
                description["src_filename"], description["src_offset"] = scratch.place(source.data)
            continue
        description["tensor_flags"] = description.get("tensor_flags", 0) | 2
        description["shuffle_elem_size"] = size
        for chunk in chunks:
            chunk["flags"] |= 2
    offset = 0
    for description in descriptions:
        if "chunks" not in description:
            description["payload_offset"] = offset
        offset += description["stored_nbytes"]


def _checksum_field(kind: int, data: Any) -> bytes:
    if kind == 1:
        return zlib.crc32(data).to_bytes(4, "little") + bytes(28)
    return hashlib.sha256(data).digest()


def _add_checksums(descriptions: list[dict[str, Any]], kind: int, threads: int) -> None:
    """Checksums over the stored bytes, where the writer will copy them from
    (tensors, or each chunk of a chunked tensor), on several threads."""
    stored = staging.StoredBytes()
    jobs = []  # (owner of the checksum, file, offset, size)
    for description in descriptions:
        if "chunks" in description:
            base = description["src_offset"] - description["payload_offset"]
            for chunk in description["chunks"]:
                jobs.append((chunk, description["src_filename"], base + chunk["payload_offset"], chunk["stored_size"]))
        else:
            jobs.append((description, description["src_filename"], description["src_offset"],
                         description["stored_nbytes"]))

    def field(job: tuple[dict[str, Any], str, int, int]) -> bytes:
        with stored.view(*job[1:]) as data:
            return _checksum_field(kind, data)

    try:
        with ThreadPoolExecutor(threads) as pool:
            fields = list(pool.map(field, jobs))
    finally:
        stored.close()
    for (owner, *_), value in zip(jobs, fields):
        owner["checksum_type"], owner["checksum"] = kind, value
