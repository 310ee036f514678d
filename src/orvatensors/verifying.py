"""Checking every payload of a container: each tensor (or DIDIRE entry) that
carries a checksum, or must be decoded, is decoded by the module, which
verifies the checksum field, the checksum, the decompression and the sizes.
Raw tensors without a checksum have nothing to verify beyond the parse."""
from __future__ import annotations

import threading
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from orvatensors.container import Container, TensorRecord
from orvatensors.reading import decode_entry, decode_record, needs_decoder, run_decodes
from orvatensors.report import CHECKSUM_NAMES


@dataclass
class PayloadCheck:
    name: str
    ok: bool
    detail: str  # what was verified, or why it failed


class _Buffers(threading.local):
    """One growing host buffer per decoding thread."""

    buffer: np.ndarray = np.empty(0, dtype=np.uint8)

    def address(self, nbytes: int) -> int:
        if self.buffer.nbytes < nbytes:
            self.buffer = np.empty(nbytes, dtype=np.uint8)
        return self.buffer.ctypes.data


def _what(record: TensorRecord) -> str:
    if record.is_chunked:
        kinds = sorted({CHECKSUM_NAMES.get(chunk[8], "?") for chunk in record.chunks} - {"-"})
        return f"{len(record.chunks)} chunks decoded" + (f", {'+'.join(kinds)}" if kinds else "")
    parts = ["decoded"] if record.tensor_flags else []
    if record.checksum_type:
        parts.append(CHECKSUM_NAMES.get(record.checksum_type, "?"))
    return ", ".join(parts)


def check_payloads(container: Container, threads: int,
                   progress: Callable[[int], None] | None = None) -> list[PayloadCheck]:
    """One PayloadCheck per tensor or entry, in file order."""
    buffers = _Buffers()
    if container.kind == "DIDIRE":
        items = [(e["name"], e["logical_nbytes"], _entry_what(e),
                  lambda address, e=e: decode_entry(container, e, address, False)) for e in container.entries]
    else:
        items = [(r.name, r.logical_nbytes, _what(r),
                  (lambda address, r=r: decode_record(container, r, address, False)) if needs_decoder(r) else None)
                 for r in container.records]
    checks = [PayloadCheck(name, True, what if decode else "raw, no checksum")
              for name, _nbytes, what, decode in items]

    def job(index: int) -> Callable[[], int]:
        name, nbytes, _what_text, decode = items[index]

        def run() -> int:
            try:
                decode(buffers.address(nbytes))
            except (RuntimeError, ValueError) as error:
                checks[index] = PayloadCheck(name, False, str(error))
            return nbytes
        return run

    run_decodes([job(i) for i, item in enumerate(items) if item[3] is not None], threads, progress)
    return checks


def _entry_what(entry: dict) -> str:
    parts = ["decoded"]
    if entry["checksum_type"]:
        parts.append(CHECKSUM_NAMES.get(entry["checksum_type"], "?"))
    return ", ".join(parts)
