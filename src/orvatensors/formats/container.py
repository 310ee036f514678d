"""An open container file, parsed once by the module: ORVA tensor containers
and DIDIRE key/value-cache files, told apart by their magic."""
from __future__ import annotations

import os
import struct
from typing import Any, NamedTuple

from orvatensors import cpp
from orvatensors.storage import edit_record
from orvatensors.formats import native
from orvatensors.formats.escaping import printable
from orvatensors.storage.regular_file import open_regular

ORVA_MAGIC = b"ORVA"
DIDIRE_MAGIC = b"OVKV"
RAW_FORMAT = "raw_dense"
CHUNKED_FORMAT = "chunked_raw_dense"
FLAG_COMPRESSED = 1
FLAG_SHUFFLED = 2
CHECKSUM_NAMES = {0: "-", 1: "crc32", 2: "sha256"}
PATH_MAX = 4096  # bytes of a path with its terminating NUL (Linux)
PAST_THE_END = "tensor payload range exceeds file size"  # the module's sentence for a cut-off file
HEAD_COPY_LIMIT = 256 << 20  # bytes of a header copied to tell which tensors a cut-off file lacks


def file_path(path: str | os.PathLike[str]) -> str:
    """os.fspath(path), refusing bytes that cannot name a file: a file's
    contents passed where its path belongs."""
    text = os.fspath(path)
    if isinstance(text, bytes) and (b"\0" in text or len(text) >= PATH_MAX):
        why = "hold a NUL byte" if b"\0" in text else f"are longer than a path ({PATH_MAX - 1} bytes at most)"
        raise TypeError(f"expected the path of a file, got {len(text)} bytes that {why}: pass the file's path, "
                        "not its contents")
    return text


class TensorRecord(NamedTuple):
    """One tensor of the ORVA tensor directory, as the parse returns it."""

    name: str
    tensor_id: int
    dtype: str
    shape: list[int]
    payload_offset: int
    logical_nbytes: int
    stored_nbytes: int
    tensor_flags: int
    compression_codec: int
    shuffle_elem_size: int
    checksum_type: int
    checksum: bytes
    storage_format: str
    chunks: list[tuple]

    @property
    def is_chunked(self) -> bool:
        return self.storage_format == CHUNKED_FORMAT

    @property
    def is_raw(self) -> bool:
        """Stored as its logical bytes in one range, readable without decoding."""
        return self.storage_format == RAW_FORMAT and self.tensor_flags == 0


CHUNK_FIELDS = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset", "stored_size",
                "codec", "flags", "checksum_type", "checksum")


def chunk_dicts(record: TensorRecord) -> list[dict[str, Any]]:
    """The chunk tuples of a record as the chunked decoder takes them."""
    return [dict(zip(CHUNK_FIELDS, chunk)) for chunk in record.chunks]


class Container:
    """A container file held open by one descriptor and parsed once.

    kind is "ORVA", "DIDIRE" or "safetensors"; `parsed` is the module's parse
    result (for safetensors, the same fields built from its JSON header);
    `payload_start` the absolute offset that payload offsets count from;
    `size` the bytes parsed: the file's size, or for an ORVA file whose
    metadata edit is unfinished or was cut off, its size before that edit
    (storage/edit_record.py)."""

    def __init__(self, path: str | os.PathLike[str]):
        self.path = file_path(path)
        self.label = self.path
        # A file object owns the descriptor from the moment it exists: one
        # returned as a bare number is lost if an interrupt lands first.
        self._file = open_regular(self.path, buffering=0)
        self.fd = self._file.fileno()
        try:
            self.size = os.fstat(self.fd).st_size
            head = os.pread(self.fd, 16, 0)
            if head[:4] == DIDIRE_MAGIC:
                self.kind = "DIDIRE"
                parse = native.entry("parse_kv_fd", f"{self.label}: reading DIDIRE files")
                self.parsed: dict[str, Any] = parse(self.fd, self.label, self.size)
                self.payload_start: int = self.parsed["payload_offset"]
                self.records: list[TensorRecord] = []
            elif head[:4] != ORVA_MAGIC and looks_like_safetensors(head, self.size):
                self.kind = "safetensors"  # raw tensors only: read like an ORVA container's raw tensors
                # Imported on first use: ORVA loads need neither JSON nor the header checks.
                from orvatensors.formats.safetensors_header import parse_as_container

                self.parsed = parse_as_container(self.fd, self.label, self.size)
                self.payload_start = self.parsed["header_length"]
                self.records = [TensorRecord(*record) for record in self.parsed["tensor_records"]]
            else:
                self.kind = "ORVA"
                self.size = edit_record.readable_size(self.fd, self.path)
                self.parsed = cpp.parse_metadata_fd(self.fd, self.label, self.size)
                self.payload_start = self.parsed["header_length"]
                self.records = [TensorRecord(*record) for record in self.parsed["tensor_records"]]
        except RuntimeError as error:
            if str(error) == f"{self.label}: {PAST_THE_END}":
                beyond = tensors_past_the_end(self.fd, self.label, self.size)
                if beyond:
                    self.close()
                    raise RuntimeError(f"{error}: {beyond}") from None
            self.close()
            if str(error).startswith(f"{self.label}: "):
                raise
            # Some of the module's messages ("ORVA tensor element count overflows") name no file.
            raise RuntimeError(f"{self.label}: {error}") from error
        except BaseException:
            self.close()
            raise
        self.by_name = {record.name: record for record in self.records}

    @property
    def metadata(self) -> dict[str, Any]:
        return self.parsed["metadata"]

    @property
    def entries(self) -> list[dict[str, Any]]:
        return self.parsed.get("entries", [])

    def record(self, name: str) -> TensorRecord:
        try:
            return self.by_name[name]
        except KeyError:
            raise KeyError(f"{self.label}: no tensor named {name!r}") from None

    def close(self) -> None:
        self.fd = -1
        if hasattr(self, "_file"):
            self._file.close()

    def __enter__(self) -> Container:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def tensors_past_the_end(fd: int, label: str, size: int) -> str | None:
    """Which tensors of an ORVA file cut off after size bytes end past it, in
    words; None when that cannot be told. The module's parse names none: the
    file's head is parsed again as the start of a file long enough for every
    range (a sparse copy in memory, of as much of the head as the records
    need, up to HEAD_COPY_LIMIT)."""
    copied, limit = 0, min(size, HEAD_COPY_LIMIT)
    try:
        with open(os.memfd_create("orva-head", os.MFD_CLOEXEC), "r+b", buffering=0) as copy:
            while copied < limit:
                wanted = min(limit, max(1 << 20, copied * 8))
                while copied < wanted:
                    part = os.pread(fd, min(wanted - copied, 8 << 20), copied)
                    if not part:
                        return None
                    copy.write(part)
                    copied += len(part)
                os.ftruncate(copy.fileno(), 1 << 62)
                try:
                    parsed = cpp.parse_metadata_fd(copy.fileno(), label, 1 << 62)
                except RuntimeError:
                    continue  # the records run on past the bytes copied
                if parsed["header_length"] <= copied:
                    break
            else:
                return None
    except OSError:
        return None
    region = size - parsed["header_length"]
    ends = []
    for record in map(TensorRecord._make, parsed["tensor_records"]):
        ranges = ([(chunk[4], chunk[5]) for chunk in record.chunks] if record.is_chunked
                  else [(record.payload_offset, record.stored_nbytes)] if record.stored_nbytes else [])
        end = max((start + length for start, length in ranges), default=0)
        if end > region:
            ends.append((min(start for start, _ in ranges), end, record.name))
    if not ends:
        return None
    _, end, name = min(ends)
    more = f"; {len(ends) - 1} more tensor{'s' if len(ends) > 2 else ''} past it too" if len(ends) > 1 else ""
    return (f"tensor {printable(name)} ends at byte {parsed['header_length'] + end}, past the file's end at {size} "
            f"(the file is cut off){more}")


def looks_like_safetensors(head: bytes, size: int) -> bool:
    """An 8-byte little-endian header length that fits the file, then "{",
    after JSON whitespace as the safetensors library allows (a head that ends
    in that whitespace counts: the header's parse tells)."""
    if len(head) < 9:
        return False
    (length,) = struct.unpack_from("<Q", head)
    start = head[8:8 + length].lstrip(b" \t\n\r")
    return 2 <= length <= size - 8 and (start[:1] == b"{" or (not start and len(head) < 8 + length))
