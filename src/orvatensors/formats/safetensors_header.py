"""The safetensors layout, read and written directly: an 8-byte little-endian
header length, a JSON header ({"__metadata__": {str: str}, name: {"dtype",
"shape", "data_offsets": [begin, end]}}), then the raw bytes, offsets
counted from the end of the header.

As the safetensors library reads them: JSON whitespace may stand before the
header's "{" and after its "}"; sorted by their offsets (begin, then end),
the tensors cover the data back to back, the first from 0 and the last to the
end of the file, so no two share a byte (zero-size tensors sit at any
boundary). Where this reader is stricter: a key named twice in one object is
refused (the library keeps the last), and a header whose layout is not that
of a safetensors header is refused before it is parsed into objects: tensor
entries may hold strings, numbers, true, false, null and lists of numbers
(the library ignores unknown keys of any type), "__metadata__" strings only
(or null). The layout check keeps a hostile header's cost near its size; a
header that passes costs what its entries cost. Headers of at most 64 KiB
are parsed as they are, whatever their layout, for json's own messages."""
from __future__ import annotations

import errno
import json
import os
import struct
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvatensors.storage import atomic
from orvatensors.formats import dtypes
from orvatensors.formats.escaping import printable
from orvatensors.storage.regular_file import open_regular

MAX_HEADER_BYTES = 100 << 20
HEADER_ALIGNMENT = 8


@dataclass
class SafetensorsTensor:
    name: str
    dtype: str
    shape: list[int]
    offset: int  # absolute offset of the first byte in the file
    nbytes: int


JSON_WHITESPACE = b" \t\n\r"
METADATA_KEY = b'"__metadata__"'
_CHUNK = 1 << 18  # bytes of a layout check step: bounds its scratch arrays (a few MiB)
SMALL_DOCUMENT = 64 << 10  # parsed as it is, whatever its layout: its objects fit a small fixed budget


def unique_object(pairs: list[tuple[str, Any]], where: str = "") -> dict[str, Any]:
    """A JSON object that names no key twice (json's object_pairs_hook)."""
    result = dict(pairs)
    if len(result) != len(pairs):
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise ValueError(f"duplicate key {key!r}{where}")
            seen.add(key)
    return result


def _byte_set(chars: bytes) -> np.ndarray:
    table = np.zeros(256, dtype=bool)
    table[list(chars)] = True
    return table


_DELTA = np.zeros(256, dtype=np.int8)
_DELTA[list(b"{[")], _DELTA[list(b"}]")] = 1, -1
_NUMBER = b"0123456789-+.eE"
_SCALAR = _NUMBER + b"truefalsn" + b'"M'  # a string is one '"' in the outline, "__metadata__" an M
_IN_OBJECT = {  # what may stand at depth 1 and 2 besides brackets, by document kind
    "safetensors": (_byte_set(b'"M:,}nul'), _byte_set(_SCALAR + b":,]}")),
    "index": (_byte_set(_SCALAR + b":,}"), _byte_set(_SCALAR + b":,}")),
}
_IN_LIST = _byte_set(_NUMBER + b",[")


def _outline(text: bytes, metadata_key: bool) -> bytes:
    """The document without its whitespace, each string reduced to one '"'
    (a "__metadata__" string to M): brackets and scalars left in order."""
    text = text.translate(None, JSON_WHITESPACE)  # inside strings too: they are reduced anyway
    if b"\\\\" in text:
        text = text.replace(b"\\\\", b"__")
    if b'\\"' in text:
        text = text.replace(b'\\"', b"__")  # no quote is left inside a string
    if metadata_key and METADATA_KEY in text:
        text = text.replace(METADATA_KEY, b"M")
    parts, quotes, chunk = [], 0, None
    view = memoryview(text)
    for start in range(0, len(text), _CHUNK):
        chunk = np.frombuffer(view[start:start + _CHUNK], dtype=np.uint8)
        quote = chunk == 34
        before = np.cumsum(quote, dtype=np.int32)
        before -= quote
        before += quotes  # the quotes before each byte: odd inside a string and on its closing quote
        quotes = int(before[-1]) + int(quote[-1])
        before &= 1
        parts.append(chunk[before == 0].tobytes())
    del text, view, chunk  # the copies go before the outline is joined
    return b"".join(parts)


def layout_fits(text: bytes, kind: str) -> tuple[bool, bool]:
    """Whether a JSON document has the layout of its kind, checked at array
    speed before json builds any object (so nesting and breadth cost no more
    than the text): a safetensors header is an object of objects whose values
    are scalars or lists of numbers, its "__metadata__" an object of strings
    or null; an index ({"metadata": ..., "weight_map": ...}) an object whose
    values are scalars or objects of scalars. Returns (fits, metadata fits)."""
    outline_bytes = _outline(text, kind == "safetensors")
    outline = np.frombuffer(outline_bytes, dtype=np.uint8)
    if len(outline) < 2 or outline[0] != ord("{") or outline[-1] != ord("}"):
        return False, True
    if kind == "safetensors":
        # "__metadata__" with an object for value: one, of strings only.
        first = outline_bytes.find(b"M:{")
        if first >= 0:
            if outline_bytes.find(b"M:{", first + 3) >= 0:
                return False, True
            close = outline_bytes.find(b"}", first + 3)
            if close < 0:
                return False, True
            if outline_bytes[first + 3:close].translate(None, b'"M:,'):
                return True, False
    at_one, at_two = _IN_OBJECT[kind]
    max_depth = 3 if kind == "safetensors" else 2
    depth, last = 0, ord("{")
    for start in range(0, len(outline), _CHUNK):
        c = outline[start:start + _CHUNK]
        d = np.cumsum(_DELTA.take(c), dtype=np.int32)
        d += depth
        end = len(outline) - start
        if (d[:end - 1] < 1).any() or d.max() > max_depth:
            return False, True
        after_colon = np.concatenate((np.array([last], dtype=np.uint8), c[:-1])) == ord(":")
        opens_object, opens_list, one = c == ord("{"), c == ord("["), d == 1
        if (opens_object & ~(((d == 2) & after_colon) | one)).any() or (opens_list & ~((d == 3) & after_colon)).any():
            return False, True
        if (one & ~opens_object & ~at_one.take(c)).any():
            return False, True
        # A tensor entry is an object; the null of "__metadata__" is the scalar allowed there.
        if kind == "safetensors" and (one & after_colon & (c != ord("n"))).any():
            return False, True
        two = d == 2
        if (two & ~opens_object & ~opens_list & ~at_two.take(c)).any() or ((d == 3) & ~_IN_LIST.take(c)).any():
            return False, True
        depth, last = int(d[-1]), int(c[-1])
    return depth == 0, True


def read_header(path: str) -> tuple[dict[str, str], list[SafetensorsTensor]]:
    """The metadata and the tensors (in file order) of a safetensors file, checked
    against the file's size; dtypes without an ORVA counterpart are refused."""
    with open_regular(path) as f:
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
    if len(text) > SMALL_DOCUMENT:
        fits, metadata_fits = layout_fits(text, "safetensors")
        if not metadata_fits:
            raise ValueError(f"{label}: {METADATA_PROBLEM}")
        if not fits:
            raise ValueError(f"{label}: invalid safetensors header: not the layout of one (an object of tensor "
                             "entries holding strings, numbers and lists of numbers, and \"__metadata__\" of strings)")
    try:
        header = json.loads(text.decode("utf-8"), object_pairs_hook=lambda pairs: unique_object(pairs, " in the header"))
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise ValueError(f"{label}: invalid safetensors header: {error}") from None
    del text
    if not isinstance(header, dict):
        raise ValueError(f"{label}: invalid safetensors header: not a JSON object")
    metadata = header.pop("__metadata__", None) or {}
    if not isinstance(metadata, dict) or not all(isinstance(v, str) for v in metadata.values()):
        raise ValueError(f"{label}: {METADATA_PROBLEM}")
    data_start, data_size = 8 + length, size - 8 - length
    tensors = [_checked_tensor(label, name, info, data_start, data_size) for name, info in header.items()]
    tensors.sort(key=lambda t: (t.offset, t.nbytes))
    _check_back_to_back(label, tensors, data_start, size)
    return metadata, tensors


METADATA_PROBLEM = "invalid safetensors header: __metadata__ must map strings to strings"


def _check_back_to_back(label: str, tensors: list[SafetensorsTensor], data_start: int, size: int) -> None:
    """Tensors sorted by offset cover the data from its first byte to the
    file's end, each beginning where the one before ends."""
    end, previous = data_start, None
    for tensor in tensors:
        if tensor.offset != end:
            begin = tensor.offset - data_start
            if previous is None:
                problem = f"its data begins at offset {begin}, not at 0 where the first tensor's must"
            elif tensor.offset < end:
                problem = f"its data at offset {begin} overlaps that of tensor {printable(previous)}"
            else:
                problem = (f"its data at offset {begin} leaves {tensor.offset - end} bytes unused after that of "
                           f"tensor {printable(previous)}")
            raise ValueError(f"{label}: tensor {printable(tensor.name)}: {problem}")
        end, previous = tensor.offset + tensor.nbytes, tensor.name
    if end != size:
        after = f"the data of tensor {printable(previous)}" if previous is not None else "the header"
        raise ValueError(f"{label}: {size - end} bytes after {after} belong to no tensor")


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
    if not isinstance(info, dict):
        raise _bad_tensor(path, name, "header entry is not an object")
    dtype, shape, offsets = info.get("dtype"), info.get("shape"), info.get("data_offsets")
    if not isinstance(dtype, str):
        raise _bad_tensor(path, name, "dtype missing")
    if not dtypes.is_known(dtype):
        raise _bad_tensor(path, name, f"dtype {printable(dtype)} has no ORVA counterpart")
    # Types compared whole (a bool is no dimension): one pass in C per list.
    if type(shape) is not list or (shape and (not set(map(type, shape)) <= _INTEGERS or min(shape) < 0)):
        raise _bad_tensor(path, name, "shape must be a list of non-negative integers")
    if (type(offsets) is not list or len(offsets) != 2 or not set(map(type, offsets)) <= _INTEGERS
            or not 0 <= offsets[0] <= offsets[1] <= data_size):
        raise _bad_tensor(path, name, f"data_offsets {offsets!r} outside the data region of {data_size} bytes")
    nbytes = offsets[1] - offsets[0]
    if dtype == "F4" and _count(shape) % 2 == 0:
        expected = _count(shape) // 2
    elif dtype == "F4":
        raise _bad_tensor(path, name, "an odd number of F4 elements does not fill whole bytes")
    else:
        expected = dtypes.logical_nbytes(dtype, shape)
    if nbytes != expected:
        raise _bad_tensor(path, name, f"{nbytes} bytes do not match dtype {dtype} and shape {shape}")
    return SafetensorsTensor(name, dtype, shape, data_start + offsets[0], nbytes)


_INTEGERS = {int}


def _bad_tensor(path: str, name: str, problem: str) -> ValueError:
    return ValueError(f"{path}: tensor {printable(name)}: {problem}")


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
