"""Checking every payload of a container: each tensor (or DIDIRE entry) that
carries a checksum, or must be decoded, is decoded by the module, which
verifies the checksum field, the checksum, the decompression and the sizes.
Raw tensors without a checksum have nothing to verify beyond the parse.

Every record first passes what load_file asks of it before it reads
anything (admission.py, NumPy in host memory): a record refused there fails
its check with load_file's message, and nothing is allocated for what it
claims; the others are checked as usual.

Each check says what held: "verified" (a checksum covers every stored byte
and matched), "decoded, unverified" (it decoded, but nothing could tell
other bytes that decode as well) or "raw, unverified" (stored as it is,
without a checksum)."""
from __future__ import annotations

import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvatensors.loading import admission
from orvatensors.formats import dtypes
from orvatensors.formats.container import CHECKSUM_NAMES, Container, TensorRecord
from orvatensors.loading.execute import decode_entry, decode_record, needs_decoder, run_decodes


VERIFIED, DECODED, RAW = "verified", "decoded, unverified", "raw, unverified"


@dataclass
class PayloadCheck:
    name: str
    ok: bool
    detail: str  # how it is stored and checked, or why it failed
    status: str = VERIFIED  # VERIFIED, DECODED or RAW, when ok


class _Buffers(threading.local):
    """One growing host buffer per decoding thread."""

    buffer: np.ndarray = np.empty(0, dtype=np.uint8)

    def address(self, nbytes: int) -> int:
        if self.buffer.nbytes < nbytes:
            self.buffer = np.empty(nbytes, dtype=np.uint8)
        return self.buffer.ctypes.data


def _what(record: TensorRecord) -> tuple[str, str]:
    """(status if the checks pass, what is stored and checked)."""
    if record.is_chunked:
        flags = 0
        for chunk in record.chunks:
            flags |= chunk[7]
        covered = sum(1 for chunk in record.chunks if chunk[8])
        kinds = "+".join(sorted({CHECKSUM_NAMES.get(chunk[8], "?") for chunk in record.chunks} - {"-"}))
        parts = [f"{len(record.chunks)} chunks", *_encoding(flags)]
        if covered:
            parts.append(kinds if covered == len(record.chunks) else f"{kinds} on {covered} of them")
        return (VERIFIED if covered == len(record.chunks) else DECODED), ", ".join(parts)
    parts = _encoding(record.tensor_flags)
    if record.checksum_type:
        return VERIFIED, ", ".join([*parts, CHECKSUM_NAMES.get(record.checksum_type, "?")])
    return (DECODED if needs_decoder(record) else RAW), ", ".join(parts)


def _encoding(flags: int) -> list[str]:
    return [name for bit, name in ((1, "compressed"), (2, "shuffled")) if flags & bit]


def admit_record(container: Container, record: TensorRecord) -> None:
    """Refuses what load_file refuses of a tensor before reading it: sizes
    its payload cannot produce, a shape a NumPy array cannot take."""
    admission.check_records(container, [record])
    if dtypes.is_known(record.dtype):
        admission.check_shape(container.label, record.name, record.dtype, record.shape, "numpy")


def admit_entry(container: Container, entry: dict[str, Any]) -> None:
    """The same for a DIDIRE entry; one whose dtype and shape do not match
    its size loads as its bytes, which any array holds."""
    admission.check_entries(container, [entry])
    dtype, shape = entry["dtype"], entry["shape"]
    if dtypes.is_known(dtype) and dtypes.logical_nbytes(dtype, shape) == entry["logical_nbytes"]:
        admission.check_shape(container.label, entry["name"], dtype, shape, "numpy")


def check_payloads(container: Container, threads: int,
                   progress: Callable[[int], None] | None = None) -> list[PayloadCheck]:
    """One PayloadCheck per tensor or entry, in file order."""
    buffers = _Buffers()
    if container.kind == "DIDIRE":
        items = [(e["name"], e["logical_nbytes"], _entry_what(e), lambda e=e: admit_entry(container, e),
                  lambda address, e=e: decode_entry(container, e, address, False)) for e in container.entries]
    else:
        items = [(r.name, r.logical_nbytes, _what(r), lambda r=r: admit_record(container, r),
                  (lambda address, r=r: decode_record(container, r, address, False)) if needs_decoder(r) else None)
                 for r in container.records]
    checks: list[PayloadCheck] = []
    for name, _nbytes, (status, detail), admit, _decode in items:
        try:
            admit()
            checks.append(PayloadCheck(name, True, detail, status))
        except (RuntimeError, ValueError) as error:
            checks.append(PayloadCheck(name, False, str(error)))

    def job(index: int) -> Callable[[], int]:
        name, nbytes, _what_text, _admit, decode = items[index]

        def run() -> int:
            try:
                address = buffers.address(nbytes)
            except MemoryError:
                checks[index] = PayloadCheck(name, False, f"{container.label}: tensor {name}: cannot allocate the "
                                                          f"{nbytes} bytes it decodes to")
                return nbytes
            try:
                decode(address)
            except (RuntimeError, ValueError) as error:
                checks[index] = PayloadCheck(name, False, str(error))
            return nbytes
        return run

    run_decodes([job(i) for i, item in enumerate(items) if item[4] is not None and checks[i].ok], threads, progress)
    return checks


def _entry_what(entry: dict) -> tuple[str, str]:
    parts = _encoding(entry["flags"])
    if entry["checksum_type"]:
        return VERIFIED, ", ".join([*parts, CHECKSUM_NAMES.get(entry["checksum_type"], "?")])
    return (DECODED if entry["flags"] else RAW), ", ".join(parts)
