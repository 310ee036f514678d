"""An open container file, parsed once by the module: ORVA tensor containers
and DIDIRE key/value-cache files, told apart by their magic."""
from __future__ import annotations

import os
import struct
from typing import Any, NamedTuple

from orvatensors import cpp
from orvatensors.storage import edit_record
from orvatensors.formats import native
from orvatensors.storage.regular_file import open_regular

ORVA_MAGIC = b"ORVA"
DIDIRE_MAGIC = b"OVKV"
RAW_FORMAT = "raw_dense"
CHUNKED_FORMAT = "chunked_raw_dense"
FLAG_COMPRESSED = 1
FLAG_SHUFFLED = 2
CHECKSUM_NAMES = {0: "-", 1: "crc32", 2: "sha256"}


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
        self.path = os.fspath(path)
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


def looks_like_safetensors(head: bytes, size: int) -> bool:
    """An 8-byte little-endian header length that fits the file, then "{",
    after JSON whitespace as the safetensors library allows (a head that ends
    in that whitespace counts: the header's parse tells)."""
    if len(head) < 9:
        return False
    (length,) = struct.unpack_from("<Q", head)
    start = head[8:8 + length].lstrip(b" \t\n\r")
    return 2 <= length <= size - 8 and (start[:1] == b"{" or (not start and len(head) < 8 + length))
