"""Writing an ORVA container from tensor bytes in memory or in other files,
with the module's encoder and writer, atomically and durably (atomic.py): a
failure or a crash never leaves a half-written file under the target's name.

Bytes in memory (and byte-shuffled forms, made here with NumPy) reach the
encoder and writer as the "data" of their descriptions, which they hold for
the call; bytes already in a file (a converted safetensors file) are copied
from there. Checksums are computed by the module over exactly the bytes it
writes, so an array that another thread changes meanwhile still gives a
file whose checksums hold; compression is done by the module's encoder."""
from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import closing, contextmanager
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvatensors import cpp
from orvatensors.storage import atomic
from orvatensors.storage.cores import process_cores
from orvatensors.formats import dtypes

CODEC_NONE, CODEC_ZSTD = 0, 1
CHECKSUM_TYPES = {None: 0, "crc32": 1, "sha256": 2}
MIN_RATIO = 0.95  # a compressed form is kept only when it saves at least 5%
DEFAULT_CHECKSUM = "crc32"  # saves store a checksum of every payload unless told not to
ZSTD_LEVELS = range(1, 23)  # the encoder's levels, fastest to smallest
DEFAULT_ALIGNMENT = 32
STAGES = ("stage", "encode", "write")
MAX_THREADS = 1024

# Metadata keys that describe the container's own layout: the writer sets the
# directory announcements itself, and general.alignment is the one a caller
# may choose (for save_file, the alignment written).
STRUCTURAL_KEYS = ("general.alignment", "orva.tensor_info.format", "orva.chunk_directory.format",
                   "orva.chunk_directory.count", "orva.segment_directory.format", "orva.segment_directory.count",
                   "orva.moe.expert_table.format", "orva.moe.expert_table.count")
# Keys the parse reads as a number; any other type makes the file unreadable.
NUMERIC_KEYS = ("general.alignment", "orva.moe.n_experts")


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

    def logical_bytes(self) -> np.ndarray:
        if self.data is not None:
            return self.data
        if self.nbytes == 0:
            return np.empty(0, dtype=np.uint8)
        return np.memmap(self.path, dtype=np.uint8, mode="r", offset=self.offset, shape=(self.nbytes,))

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


@dataclass
class SaveOptions:
    compression: str | None = None
    level: int = 3
    checksum: str | None = DEFAULT_CHECKSUM
    shuffle: bool | str = False
    chunk_size: int | None = None
    # Workers of the encoder and writer; None: the cores this process may
    # use. The file is the same whatever the count, so it is no option of the
    # format and compares equal.
    threads: int | None = field(default=None, compare=False)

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
        if self.threads is not None and (type(self.threads) is not int or not 0 < self.threads <= MAX_THREADS):
            raise ValueError(f"threads must be a number of threads from 1 to {MAX_THREADS}, not {self.threads!r}")

    def workers(self) -> int:
        return self.threads or process_cores()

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
    """Refuses what the container's metadata cannot hold, or holds in a form
    the parse refuses, naming the key."""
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
        if key in NUMERIC_KEYS and (isinstance(value, bool) or not isinstance(value, int)):
            raise TypeError(f"metadata {key!r} must be an int, not {type(value).__name__}")
        for text in [key, *(value if isinstance(value, (list, tuple)) else [value])]:
            if isinstance(text, str) and not _is_utf8(text):
                raise ValueError(f"metadata {key!r}: text with lone surrogates cannot be stored as UTF-8")


def _shown(value: Any) -> str:
    text = repr(value)
    return f"{type(value).__name__} {text if len(text) <= 40 else text[:37] + '...'}"


def check_layout(metadata: dict[str, Any]) -> int:
    """The alignment a save writes with; refuses the layout keys that the
    writer sets itself."""
    for key in metadata:
        if key in STRUCTURAL_KEYS and key != "general.alignment":
            raise ValueError(f"metadata key {key!r} is reserved for the ORVA layout")
    alignment = metadata.get("general.alignment", DEFAULT_ALIGNMENT)
    if alignment <= 0:
        raise ValueError(f"general.alignment must be a positive integer, not {alignment!r}")
    return alignment


def _is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def write_container(target: str, sources: list[TensorSource], metadata: dict[str, Any] | None,
                    options: SaveOptions, progress: Callable[[str, int], None] | None = None, *,
                    durable: bool = True, known_as: str | None = None, new_mode: int | None = None) -> None:
    """Writes the container; progress, when given, is called with the name of
    each stage as it starts (STAGES) and 0, then, while the file is written,
    with "write" and the tensor bytes that reached it since the last call
    (all of them once the write ends). durable=False skips the flushes to
    disk; known_as and new_mode are those of atomic.replace_file."""
    options.check()
    report = progress or (lambda stage, nbytes: None)
    metadata = dict(metadata or {})
    check_metadata(metadata)
    alignment = check_layout(metadata)
    checksum = CHECKSUM_TYPES[options.checksum]
    target = os.fspath(target)
    directory = os.path.dirname(atomic.destination(target))
    encoded = atomic.Scratch(directory)
    shuffles = atomic.Scratch(directory)
    try:
        report("stage", 0)
        descriptions, shuffle_sizes = _describe(sources, options, checksum, shuffles)
        report("encode", 0)
        logical = payload = sum(source.nbytes for source in sources)
        if options.compression or options.chunk_size:
            codec = CODEC_ZSTD if options.compression else CODEC_NONE
            descriptions = encode_tensors(encoded.path, descriptions, codec, options.level, options.chunk_size,
                                          options.workers())
            payload = encoded.size()  # every stored payload, back to back
        _mark_shuffles(descriptions, sources, shuffle_sizes, options, checksum)
        report("write", 0)

        def write(staged: atomic.Staged) -> None:
            with _growth_reported(staged.fd, payload, logical, lambda nbytes: report("write", nbytes)):
                cpp.write_file(staged.path, descriptions, metadata, alignment, options.workers())

        atomic.replace_file(target, write, durable=durable, kind="ORVA", known_as=known_as, new_mode=new_mode)
    except (RuntimeError, OSError) as error:  # the scratch files' and the encoder's writes
        if not isinstance(error, atomic.WriteError):
            atomic.raise_write_failure(error, known_as or target, "ORVA", encoded.size())
        raise
    finally:
        shuffles.close()
        encoded.close()


REPORT_INTERVAL = 0.1  # seconds between two looks at a file the module writes


@contextmanager
def _growth_reported(fd: int, payload: int, logical: int, report: Callable[[int], None]) -> Iterator[None]:
    """While the block writes the file open on fd (the module's writer, which
    releases the interpreter), reports its growth as tensor bytes, from a
    thread of its own: of the `logical` bytes of the tensors, the share of
    their `payload` bytes that the file holds; all that is left once the
    block ends without failing. A report that fails fails the block's caller."""
    done = threading.Event()
    reported = 0
    failed: list[BaseException] = []

    def look() -> None:
        nonlocal reported
        try:
            while not done.wait(REPORT_INTERVAL):
                grown = min(logical, logical * os.fstat(fd).st_size // max(payload, 1))
                if grown > reported:
                    report(grown - reported)
                    reported = grown
        except BaseException as error:  # raised again by the thread that waits for the write
            failed.append(error)

    watcher = threading.Thread(target=look, name="orvatensors-write-progress", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        done.set()
        watcher.join()
    if failed:
        raise failed[0]
    if logical > reported:
        report(logical - reported)


def encode_tensors(payload_path: str, descriptions: list[dict[str, Any]], codec: int, level: int,
                   chunk_size: int | None, threads: int = 1) -> list[dict[str, Any]]:
    """The one call of the module's encoder, on `threads` workers; with a
    chunk size every tensor description asks the encoder to split that tensor
    into chunks, each checksummed as the tensor would have been."""
    if chunk_size is not None:
        descriptions = [_chunked(description, chunk_size) for description in descriptions]
    return cpp.encode_file_tensors(payload_path, descriptions, codec, level, MIN_RATIO, threads)


def _chunked(description: dict[str, Any], chunk_size: int) -> dict[str, Any]:
    chunked = dict(description, chunk_size=chunk_size)
    checksum = chunked.pop("compute_checksum", 0)
    if checksum:
        chunked["chunk_checksum_type"] = checksum
    return chunked


def _source_of(source: TensorSource, data: np.ndarray | None = None) -> dict[str, Any]:
    """Where the writer finds a tensor's stored bytes: `data` (shuffled
    bytes), the source's array, or its file."""
    if data is None:
        data = source.data
    if data is not None:
        return {"data": data}
    return {"src_filename": source.path, "src_offset": source.offset}


def _describe(sources: list[TensorSource], options: SaveOptions, checksum: int,
              shuffles: atomic.Scratch) -> tuple[list[dict[str, Any]], list[int]]:
    sizes = [options.shuffle_size(source) for source in sources]
    starts = _append_planes(shuffles, sources, sizes, options.chunk_size, options.workers())
    descriptions, offset = [], 0
    for index, (source, size) in enumerate(zip(sources, sizes)):
        where = {"src_filename": shuffles.path, "src_offset": starts[index]} if size else _source_of(source)
        description = {"name": source.name, "logical_dtype": source.dtype, "shape": list(source.shape),
                       "payload_offset": offset, "logical_nbytes": source.nbytes, "stored_nbytes": source.nbytes,
                       **where}
        if checksum:
            description["compute_checksum"] = checksum
        descriptions.append(description)
        offset += source.nbytes
    return descriptions, sizes


def _append_planes(shuffles: atomic.Scratch, sources: list[TensorSource], sizes: list[int], chunk_size: int | None,
                   workers: int) -> dict[int, int]:
    """Appends the bytes of every tensor with a shuffle size, byte-shuffled,
    to the scratch file in order, each chunk on its own (chunks are decoded
    one by one); returns where each one starts, by its index. Pieces are
    shuffled on `workers` threads (NumPy copies without the interpreter
    lock), at most two per worker in memory, and appended in order."""
    pieces = [(index, start, min(chunk_size or source.nbytes, source.nbytes - start), size)
              for index, (source, size) in enumerate(zip(sources, sizes)) if size
              for start in range(0, source.nbytes, chunk_size or source.nbytes)]

    def shuffled(piece: tuple[int, int, int, int]) -> np.ndarray:
        index, start, length, size = piece
        return byte_planes(sources[index].piece(start, length), size)

    starts: dict[int, int] = {}
    with closing(in_order(shuffled, pieces, workers)) as made:
        for (index, start, _, _), planes in zip(pieces, made):
            at = shuffles.append(planes)
            if start == 0:
                starts[index] = at
    return starts


def in_order(make: Callable[[Any], Any], items: list[Any], workers: int) -> Iterator[Any]:
    """make(item) of every item, made on `workers` threads and yielded in
    order, at most two per worker made and not yet taken. A failure is
    raised where its item would have been yielded; what was queued behind it
    is dropped."""
    if workers < 2 or len(items) < 2:
        yield from map(make, items)
        return
    pool = ThreadPoolExecutor(min(workers, len(items)), thread_name_prefix="orvatensors-encode")
    pending: deque[Future[Any]] = deque()
    try:
        for item in items:
            pending.append(pool.submit(make, item))
            if len(pending) >= 2 * workers:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _mark_shuffles(descriptions: list[dict[str, Any]], sources: list[TensorSource], shuffled: list[int],
                   options: SaveOptions, checksum: int) -> None:
    """Flags the shuffled payloads; with shuffle "auto" a tensor that stayed
    uncompressed is stored unshuffled instead (it then loads without decoding),
    its checksum taken by the writer over those bytes."""
    for index, (description, source, size) in enumerate(zip(descriptions, sources, shuffled)):
        if not size:
            continue
        if "chunks" in description:  # each chunk was shuffled on its own, compressed or not
            description["tensor_flags"] = description.get("tensor_flags", 0) | 2
            description["shuffle_elem_size"] = size
            for chunk in description["chunks"]:
                chunk["flags"] |= 2
            continue
        if options.shuffle == "auto" and not description.get("tensor_flags", 0) & 1:
            unshuffled = {key: value for key, value in description.items()
                          if key not in ("src_filename", "src_offset", "data", "checksum_type", "checksum")}
            unshuffled.update(_source_of(source))
            if checksum:
                unshuffled["compute_checksum"] = checksum
            descriptions[index] = unshuffled
            continue
        description["tensor_flags"] = description.get("tensor_flags", 0) | 2
        description["shuffle_elem_size"] = size
    offset = 0
    for description in descriptions:
        if "chunks" not in description:
            description["payload_offset"] = offset
        offset += description["stored_nbytes"]


def byte_planes(data: np.ndarray, size: int) -> np.ndarray:
    """Byte planes: byte i of every element, for i in 0..size-1."""
    return np.ascontiguousarray(data.reshape(-1, size).T).reshape(-1)
