"""convert_file: safetensors to ORVA, ORVA to safetensors, and ORVA to ORVA
(re-encoded with other options). Raw tensor bytes are copied from file to
file inside the kernel; only compressed, shuffled, chunked or checksummed
tensors pass through memory (decoded, and so verified), one at a time: the
decoded bytes wait in a scratch file without a name beside the target."""
from __future__ import annotations

import dataclasses
import json
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from orvatensors.loading import admission
from orvatensors.storage import atomic
from orvatensors.formats import safetensors_header as st
from orvatensors.formats.container import DIDIRE_MAGIC, ORVA_MAGIC, Container, TensorRecord, looks_like_safetensors
from orvatensors.formats.escaping import escapes_messages, printable
from orvatensors.loading.execute import decode_record, needs_decoder
from orvatensors.storage.regular_file import open_regular
# The layout keys are not carried into or out of other formats (the writer
# sets what a new file needs).
from orvatensors.saving.container_writer import DEFAULT_CHECKSUM, STRUCTURAL_KEYS, SaveOptions, TensorSource, write_container


def source_format(path: str) -> str:
    """"ORVA" or "safetensors", from the file's first bytes."""
    with open_regular(path) as f:
        head = f.read(16)
        size = os.fstat(f.fileno()).st_size
    if head[:4] == ORVA_MAGIC:
        return "ORVA"
    if head[:4] == DIDIRE_MAGIC:
        raise ValueError(f"{path}: a DIDIRE file; only ORVA and safetensors files convert")
    if looks_like_safetensors(head, size):
        return "safetensors"
    raise ValueError(f"{path}: neither an ORVA container nor a safetensors file")


def convert_one(src: str, dst: str, options: SaveOptions, to: str | None, report: Callable[[str, int], None],
                durable: bool, known_as: str | None = None) -> str:
    """convert_file of one file; a new target takes the source's permission
    bits less the umask, as cp gives them."""
    kind = source_format(src)
    place = {"durable": durable, "known_as": known_as, "new_mode": atomic.source_mode(src)}
    if to == "safetensors" or (to is None and dst.endswith(".safetensors")):
        if kind == "safetensors":
            raise ValueError(f"{src}: already a safetensors file")
        # A safetensors file stores no checksums: the default, or none, is fine.
        if dataclasses.replace(options, checksum=options.checksum or DEFAULT_CHECKSUM) != SaveOptions():
            raise ValueError("compression, checksum, shuffle and chunk size apply to ORVA targets only")
        orva_to_safetensors(src, dst, report, place)
        return "ORVA -> safetensors"
    if kind == "safetensors":
        metadata, tensors = st.read_header(src)
        for key in STRUCTURAL_KEYS:
            if key in metadata:
                raise ValueError(f"{src}: metadata key {key!r} is reserved for the ORVA layout")
        sources = [TensorSource(t.name, t.dtype, t.shape, path=src, offset=t.offset) for t in tensors]
        write_container(dst, sources, dict(metadata), options, report, **place)
        return "safetensors -> ORVA"
    _orva_to_orva(src, dst, options, report, place)
    return "ORVA -> ORVA"


def orva_to_safetensors(src: str, dst: str, report: Callable[[str, int], None], place: dict[str, Any],
                        defaults: dict[str, str] | None = None) -> None:
    """An ORVA file as a safetensors file; place holds replace_file's
    durable, known_as and new_mode; defaults are metadata entries the file
    keeps unless it sets them."""
    with Container(src) as container:
        metadata = {key: value if isinstance(value, str) else json.dumps(value)
                    for key, value in container.metadata.items() if key not in STRUCTURAL_KEYS}
        metadata = {**(defaults or {}), **metadata}
        records = container.records
        admission.check_records(container, records)
        for record in records:
            if record.dtype == "F4" and record.logical_nbytes * 2 != _count(record.shape):
                raise ValueError(f"{src}: tensor {printable(record.name)}: an odd number of F4 elements does not "
                                 "fit the safetensors layout")
        layout = [(r.name, r.dtype, list(r.shape), r.logical_nbytes) for r in records]

        def fill(fd: int, index: int) -> None:
            record = records[index]
            if needs_decoder(record):
                st.append_bytes(fd, _decoded(container, record))
            else:
                st.copy_range(container.fd, fd, container.payload_start + record.payload_offset,
                              record.logical_nbytes, container.label)
            report("copy", record.logical_nbytes)

        st.write_file(dst, metadata, layout, fill, **place)


def _orva_to_orva(src: str, dst: str, options: SaveOptions, report: Callable[[str, int], None],
                  place: dict[str, Any]) -> None:
    with Container(src) as container:
        if container.parsed["segments"] or container.parsed["moe_experts"]:
            raise ValueError(f"{src}: containers with segment or expert directories cannot be re-encoded")
        metadata = {key: value for key, value in container.metadata.items()
                    if key == "general.alignment" or key not in STRUCTURAL_KEYS}
        admission.check_records(container, container.records)
        decoded = atomic.Scratch(os.path.dirname(atomic.destination(dst)))
        try:
            sources = []
            for record in container.records:
                if needs_decoder(record):
                    try:
                        offset = decoded.append(_decoded(container, record))
                        path = decoded.path
                    except OSError as error:
                        atomic.raise_write_failure(error, place["known_as"] or dst, "ORVA", 0)
                        raise
                else:
                    path, offset = container.path, container.payload_start + record.payload_offset
                sources.append(TensorSource(record.name, record.dtype, list(record.shape), path=path, offset=offset))
                report("decode", 0)  # the bytes count once, as they reach the target
            write_container(dst, sources, metadata, options, report, **place)
        finally:
            decoded.close()


def _decoded(container: Container, record: TensorRecord) -> np.ndarray:
    buffer = np.empty(record.logical_nbytes, dtype=np.uint8)
    decode_record(container, record, buffer.ctypes.data, False)
    return buffer


def _count(shape: Any) -> int:
    count = 1
    for dim in shape:
        count *= dim
    return count
