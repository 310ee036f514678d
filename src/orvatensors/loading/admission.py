"""What a record's own fields imply about its payload, checked before any
destination memory exists.

A file of a few hundred bytes can describe a tensor of a terabyte. The
decoders refuse such a record before they write anything, but a load
allocates its destinations first, so it would reserve what only the record
claims. Here the sizes a payload can really produce are checked from the
record and at most the first bytes of a ZSTD frame; a record that fails is
handed to its decoder with no destination, which refuses it with its own
message. Only records that are sure to fail are refused: whatever passes is
decoded and checked in full as usual."""
from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import numpy as np

from orvatensors import cpp
from orvatensors.formats import dtypes
from orvatensors.formats import native
from orvatensors.formats.container import FLAG_COMPRESSED, FLAG_SHUFFLED, Container, TensorRecord, chunk_dicts

CODEC_NONE, CODEC_ZSTD = 0, 1
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
ZSTD_HEADER_MAX = 18  # magic, descriptor, window, dictionary id, content size
ZSTD_BLOCK_MAX = 128 << 10
# The least a frame spends: magic, descriptor and one more header byte, and
# per block a 3-byte block header and at least one byte of content.
ZSTD_FRAME_MIN, ZSTD_BLOCK_MIN = 6, 4


def zstd_declared_size(head: bytes) -> int | None:
    """The content size the first frame of `head` declares, or None when it
    declares none (or is no frame this check understands)."""
    if len(head) < 5 or head[:4] != ZSTD_MAGIC:
        return None
    descriptor = head[4]
    size_flag, single_segment, dictionary_flag = descriptor >> 6, (descriptor >> 5) & 1, descriptor & 3
    field = (1 if single_segment else 0, 2, 4, 8)[size_flag]
    if not field:
        return None
    start = 5 + (0 if single_segment else 1) + (0, 1, 2, 4)[dictionary_flag]
    if len(head) < start + field:
        return None
    value = int.from_bytes(head[start:start + field], "little")
    return value + 256 if field == 2 else value


def zstd_output_bound(stored_nbytes: int) -> int:
    """The most that any ZSTD payload of this many bytes can decode to."""
    if stored_nbytes < ZSTD_FRAME_MIN:
        return 0
    return (stored_nbytes - ZSTD_FRAME_MIN) // ZSTD_BLOCK_MIN * ZSTD_BLOCK_MAX


def payload_fails(fd: int, offset: int, stored: int, logical: int, flags: int, codec: int, shuffle: int) -> bool:
    """Whether decoding this payload is sure to fail on its sizes alone."""
    if flags > (FLAG_COMPRESSED | FLAG_SHUFFLED):
        return True
    if flags & FLAG_SHUFFLED and (shuffle == 0 or logical % shuffle):
        return True
    if not flags & FLAG_COMPRESSED:
        return codec != CODEC_NONE or stored != logical
    if codec == CODEC_NONE:
        return stored != logical
    if codec != CODEC_ZSTD:
        return True
    if logical > zstd_output_bound(stored):
        return True
    declared = zstd_declared_size(os.pread(fd, min(stored, ZSTD_HEADER_MAX), offset)) if stored else None
    # Frames after the first only add to what it declares.
    return declared is not None and declared > logical


def _refused(label: str, name: str, decode: Callable[[], None]) -> RuntimeError:
    """The decoder's own refusal of a record that cannot decode."""
    try:
        decode()
    except (RuntimeError, ValueError) as error:
        return error if isinstance(error, RuntimeError) else RuntimeError(str(error))
    return RuntimeError(f"{label}: tensor {name} cannot decode to its logical size")


def payload_offset(start: int, offset: int, stored_nbytes: int) -> int:
    """The absolute offset to read a payload at; an empty payload is read
    nowhere, and its offset (which may hold any value) is never added."""
    return start + offset if stored_nbytes else 0


def check_records(container: Container, records: list[TensorRecord]) -> None:
    """Refuses the first record of an ORVA container that cannot produce its
    logical bytes, before anything is allocated for any of them."""
    start = container.payload_start
    for record in records:
        if record.is_chunked:
            _check_chunks(container, record)
            continue
        offset = payload_offset(start, record.payload_offset, record.stored_nbytes)
        if payload_fails(container.fd, offset, record.stored_nbytes, record.logical_nbytes, record.tensor_flags,
                         record.compression_codec, record.shuffle_elem_size):
            raise _refused(container.label, record.name, lambda: cpp.decode_payload_fd(
                container.fd, container.label, record.name, offset, record.stored_nbytes, record.logical_nbytes,
                record.tensor_flags, record.compression_codec, record.shuffle_elem_size, record.checksum_type,
                record.checksum, 0, False))


def _check_chunks(container: Container, record: TensorRecord) -> None:
    chunks = chunk_dicts(record)
    covered = sum(chunk["logical_size"] for chunk in chunks)
    if covered != record.logical_nbytes:
        decode_chunks = native.entry("decode_chunks_fd", f"{container.label}: loading chunked tensor {record.name}")
        raise _refused(container.label, record.name, lambda: decode_chunks(
            container.fd, container.label, record.name, container.payload_start, chunks, record.logical_nbytes,
            record.shuffle_elem_size, 0, False))
    for chunk in chunks:
        offset = payload_offset(container.payload_start, chunk["payload_offset"], chunk["stored_size"])
        if payload_fails(container.fd, offset, chunk["stored_size"], chunk["logical_size"], chunk["flags"],
                         chunk["codec"], record.shuffle_elem_size):
            raise _refused(container.label, record.name, lambda: cpp.decode_payload_fd(
                container.fd, container.label, record.name, offset, chunk["stored_size"], chunk["logical_size"],
                chunk["flags"], chunk["codec"], record.shuffle_elem_size, chunk["checksum_type"], chunk["checksum"], 0, False))


def check_entries(container: Container, entries: list[dict[str, Any]]) -> None:
    """The same for the entries of a DIDIRE file."""
    decode = native.entry("decode_kv_entry_fd", f"{container.label}: loading DIDIRE entries")
    for entry in entries:
        offset = payload_offset(container.payload_start, entry["payload_offset"], entry["stored_nbytes"])
        if payload_fails(container.fd, offset, entry["stored_nbytes"], entry["logical_nbytes"], entry["flags"],
                         entry["codec"], entry["shuffle_elem_size"]):
            raise _refused(container.label, entry["name"], lambda: decode(
                container.fd, container.label, entry["name"], offset, entry["stored_nbytes"], entry["logical_nbytes"],
                entry["flags"], entry["codec"], entry["shuffle_elem_size"], entry["checksum_type"],
                entry["checksum"], 0, False))


def check_shape(label: str, name: str, dtype: str, shape: list[int], framework: str) -> None:
    """Refuses a shape the framework cannot hold (more dimensions than it
    takes, a zero beside a dimension of 2**63 or more, or a product with the
    element size that overflows), naming the tensor. NumPy is asked about a
    view over one element: no shape makes it allocate."""
    try:
        if framework == "torch":
            import torch

            torch.empty(dtypes.array_shape(dtype, shape), dtype=dtypes.torch_dtype(dtype))
        else:
            np.broadcast_to(np.empty((), dtype=dtypes.numpy_dtype(dtype)), dtypes.array_shape(dtype, shape))
    except (ValueError, OverflowError, RuntimeError, TypeError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        what = f"shape {list(shape)}" if len(shape) <= NUMPY_MAX_DIMS else f"{len(shape)} dimensions"
        raise ValueError(f"{label}: tensor {name} of {what} cannot be held as a {framework} array "
                         f"({reason})") from None


NUMPY_MAX_DIMS = 64


def check_empty_shapes(label: str, items: list[tuple[str, str, list[int], int]], framework: str) -> None:
    """check_shape for every (name, dtype, shape, logical bytes) without
    bytes, and, for NumPy, of more dimensions than an array holds: refused
    before anything is read."""
    for name, dtype, shape, nbytes in items:
        if (nbytes == 0 or (framework == "numpy" and len(shape) > NUMPY_MAX_DIMS)) and dtypes.is_known(dtype):
            check_shape(label, name, dtype, shape, framework)
