"""The safetensors layout, read and written directly: an 8-byte little-endian
header length, a JSON header ({"__metadata__": {str: str}, name: {"dtype",
"shape", "data_offsets": [begin, end]}}), then the raw bytes, offsets
counted from the end of the header."""
from __future__ import annotations

import json
import errno
import os
import struct
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from orvatensors import atomic, dtypes
from orvatensors.escaping import printable

MAX_HEADER_BYTES = 100 << 20
HEADER_ALIGNMENT = 8


@dataclass
class SafetensorsTensor:
    name: str
    dtype: str
    shape: list[int]
    offset: int  # absolute offset of the first byte in the file
    nbytes: int


def unique_object(pairs: list[tuple[str, Any]], where: str = "") -> dict[str, Any]:
    """A JSON object that names no key twice (json's object_pairs_hook)."""
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"duplicate key {key!r}{where}")
        result[key] = value
    return result


def read_header(path: str) -> tuple[dict[str, str], list[SafetensorsTensor]]:
    """The metadata and the tensors (in file order) of a safetensors file, checked
    against the file's size; dtypes without an ORVA counterpart are refused."""
    with open(path, "rb") as f:
        return read_header_fd(f.fileno(), path, os.fstat(f.fileno()).st_size)


def read_header_fd(fd: int, label: str, size: int) -> tuple[dict[str, str], list[SafetensorsTensor]]:
    """read_header of the file open on fd, of size bytes; messages begin with label."""
    head = os.pread(fd, 8, 0)
    if len(head) < 8:
        raise ValueError(f"{label}: too short for a safetensors file")
    (length,) = struct.unpack("<Q", head)
    if length > MAX_HEADER_BYTES or length > size - 8:
        raise ValueError(f"{label}: safetensors header length {length} exceeds the file or the 100 MiB limit")
    text = _read_exact(fd, length, 8, label)
    try:
        header = json.loads(text.decode("utf-8"), object_pairs_hook=lambda pairs: unique_object(pairs, " in the header"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ValueError(f"{label}: invalid safetensors header: {error}") from None
    if not isinstance(header, dict):
        raise ValueError(f"{label}: invalid safetensors header: not a JSON object")
    metadata = header.pop("__metadata__", None) or {}
    if not isinstance(metadata, dict) or not all(isinstance(v, str) for v in metadata.values()):
        raise ValueError(f"{label}: invalid safetensors header: __metadata__ must map strings to strings")
    data_start, data_size = 8 + length, size - 8 - length
    tensors = []
    for name, info in header.items():
        tensors.append(_checked_tensor(label, name, info, data_start, data_size))
    tensors.sort(key=lambda t: t.offset)
    return metadata, tensors


def _read_exact(fd: int, length: int, offset: int, label: str) -> bytes:
    parts, done = [], 0
    while done < length:
        part = os.pread(fd, length - done, offset + done)
        if not part:
            raise ValueError(f"{label}: the file ended inside the safetensors header")
        parts.append(part)
        done += len(part)
    return b"".join(parts)


def parse_as_container(fd: int, label: str, size: int) -> dict[str, Any]:
    """The header in the shape of the module's ORVA parse: tensor records of
    raw tensors without checksums, payload offsets counted from the end of
    the header."""
    metadata, tensors = read_header_fd(fd, label, size)
    header_length = 8 + struct.unpack("<Q", os.pread(fd, 8, 0))[0]
    records = [(t.name, index, t.dtype, list(t.shape), t.offset - header_length, t.nbytes, t.nbytes, 0, 0, 0, 0,
                bytes(32), "raw_dense", []) for index, t in enumerate(tensors)]
    return {"version": None, "header_length": header_length, "payload_end": size, "metadata": dict(metadata),
            "tensor_records": records, "footer_overlay": {"present": False}, "segments": [], "moe_experts": []}


def _checked_tensor(path: str, name: str, info: Any, data_start: int, data_size: int) -> SafetensorsTensor:
    def bad(problem: str) -> ValueError:
        return ValueError(f"{path}: tensor {printable(name)}: {problem}")

    if not isinstance(info, dict):
        raise bad("header entry is not an object")
    dtype, shape, offsets = info.get("dtype"), info.get("shape"), info.get("data_offsets")
    if not isinstance(dtype, str):
        raise bad("dtype missing")
    if not dtypes.is_known(dtype):
        raise bad(f"dtype {printable(dtype)} has no ORVA counterpart")
    if not isinstance(shape, list) or not all(isinstance(d, int) and not isinstance(d, bool) and d >= 0
                                              for d in shape):
        raise bad("shape must be a list of non-negative integers")
    if (not isinstance(offsets, list) or len(offsets) != 2
            or not all(isinstance(o, int) and not isinstance(o, bool) for o in offsets)
            or not 0 <= offsets[0] <= offsets[1] <= data_size):
        raise bad(f"data_offsets {offsets!r} outside the data region of {data_size} bytes")
    nbytes = offsets[1] - offsets[0]
    if dtype == "F4" and _count(shape) % 2 == 0:
        expected = _count(shape) // 2
    elif dtype == "F4":
        raise bad("an odd number of F4 elements does not fill whole bytes")
    else:
        expected = dtypes.logical_nbytes(dtype, shape)
    if nbytes != expected:
        raise bad(f"{nbytes} bytes do not match dtype {dtype} and shape {shape}")
    return SafetensorsTensor(name, dtype, list(shape), data_start + offsets[0], nbytes)


def _count(shape: list[int]) -> int:
    count = 1
    for dim in shape:
        count *= dim
    return count


def header_bytes(metadata: dict[str, str], tensors: list[tuple[str, str, list[int], int]]) -> bytes:
    """Length field and JSON header for tensors (name, dtype, shape, nbytes)
    laid out back to back in the given order; padded with blanks so that the
    data starts at a multiple of 8."""
    header: dict[str, Any] = {"__metadata__": metadata} if metadata else {}
    offset = 0
    for name, dtype, shape, nbytes in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + nbytes]}
        offset += nbytes
    text = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    text += b" " * (-len(text) % HEADER_ALIGNMENT)
    return struct.pack("<Q", len(text)) + text


def write_file(target: str, metadata: dict[str, str], tensors: list[tuple[str, str, list[int], int]],
               fill: Callable[[int, int], None], *, durable: bool = True, known_as: str | None = None,
               new_mode: int | None = None) -> None:
    """Writes a safetensors file as every save replaces its target (atomic.py;
    known_as and new_mode as there); fill(fd, index) appends the bytes of
    tensor index."""
    def write(staged: atomic.Staged) -> None:
        _write_all(staged.fd, header_bytes(metadata, tensors))
        for index in range(len(tensors)):
            fill(staged.fd, index)

    atomic.replace_file(target, write, durable=durable, kind="safetensors", known_as=known_as, new_mode=new_mode)


def _write_all(fd: int, data: Any) -> int:
    view = memoryview(data).cast("B")
    total = len(view)
    while view:
        view = view[os.write(fd, view):]
    return total


def copy_range(source_fd: int, target_fd: int, offset: int, nbytes: int, label: str) -> None:
    """Appends nbytes of the source at offset to the target, inside the kernel."""
    done = 0
    while done < nbytes:
        try:
            copied = os.copy_file_range(source_fd, target_fd, nbytes - done, offset + done)
        except OSError as error:
            if error.errno not in (errno.EXDEV, errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                raise
            # File systems without in-kernel copies: through a host buffer.
            copied = _write_all(target_fd, os.pread(source_fd, min(nbytes - done, 16 << 20), offset + done))
        if copied == 0:
            raise RuntimeError(f"{label}: the file ended while copying tensor bytes")
        done += copied


append_bytes = _write_all
